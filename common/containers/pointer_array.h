// Growable arrays of pointers and of bytes.
#ifndef COMMON_CONTAINERS_POINTER_ARRAY_H_
#define COMMON_CONTAINERS_POINTER_ARRAY_H_

#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "common/containers/errcode.h"

// A growable array of trivially copyable elements (pointers in the lists, bytes in the buffers).
// The array owns its block, never what pointer elements point to. The block grows in fixed
// steps of `growBy` elements and only shrinks through Reserve.
//
// Misuse and allocation failures are thrown as `errcode`; the array is then left exactly as it
// was. Operations returning bool report refusals with false and change nothing.
//
// Not thread-safe: an array belongs to one thread at a time. Not copyable.
template <typename T>
class CPointerArray {
  static_assert(std::is_trivially_copyable_v<T>, "elements are moved as raw bytes");

 public:
  // Throws errcode_range unless growBy > 0.
  explicit CPointerArray(std::int32_t growBy) : growBy_(growBy) {
    if (growBy <= 0) throw errcode_range;
  }
  virtual ~CPointerArray() { delete[] items_; }
  CPointerArray(const CPointerArray&) = delete;
  CPointerArray& operator=(const CPointerArray&) = delete;

  // Copies n elements starting at pos into dst. False when pos is not an element, n is negative,
  // the range runs past the end, or dst is null. n = 0 at a valid pos copies nothing.
  virtual bool CopyOut(std::int32_t pos, T* dst, std::int32_t n) const {
    if (pos < 0 || pos >= count_ || n < 0 || n > count_ - pos || dst == nullptr) return false;
    if (n > 0) std::memcpy(dst, items_ + pos, sizeof(T) * static_cast<std::size_t>(n));
    return true;
  }

  // The element at pos. Throws errcode_range unless 0 <= pos < count.
  virtual T& At(std::int32_t pos) {
    if (pos < 0 || pos >= count_) throw errcode_range;
    return items_[pos];
  }

  // Appends one element, growing by growBy when the block is full.
  virtual void Append(T value) {
    if (count_ >= capacity_) Reserve(Grown(count_, growBy_));
    items_[count_++] = value;
  }

  // Inserts every element of `other` at pos (-1: at the end). `other` may be this array.
  virtual void InsertArray(const CPointerArray& other, std::int32_t pos) {
    InsertRange(other.items_, other.count_, pos);
  }

  // Inserts n elements from src at pos (-1: at the end), moving the elements from pos up.
  // Nothing for n < 0. Grows to count + n + growBy when count + n reaches the capacity.
  // Throws errcode_range for a pos outside 0..count other than -1 or for null src with n > 0.
  virtual void InsertRange(const T* src, std::int32_t n, std::int32_t pos = -1) {
    if (n < 0) return;
    if (pos == -1) pos = count_;
    if (pos < 0 || pos > count_ || (n > 0 && src == nullptr)) throw errcode_range;
    T* copy = nullptr;
    // The source may live inside this array's block, which Reserve is about to free.
    if (n > 0 && items_ != nullptr && src >= items_ && src < items_ + capacity_) {
      copy = new (std::nothrow) T[static_cast<std::size_t>(n)];
      if (copy == nullptr) throw errcode_memory;
      std::memcpy(copy, src, sizeof(T) * static_cast<std::size_t>(n));
      src = copy;
    }
    try {
      if (static_cast<std::int64_t>(n) + count_ >= capacity_)
        Reserve(Grown(static_cast<std::int64_t>(n) + count_, growBy_));
    } catch (...) {
      delete[] copy;
      throw;
    }
    if (n > 0) {
      std::memmove(items_ + pos + n, items_ + pos,
                   sizeof(T) * static_cast<std::size_t>(count_ - pos));
      std::memcpy(items_ + pos, src, sizeof(T) * static_cast<std::size_t>(n));
    }
    count_ += n;
    delete[] copy;
  }

  // Inserts one element at pos (-1: at the end). Throws errcode_range for a pos outside
  // 0..count other than -1.
  virtual void InsertAt(T value, std::int32_t pos = -1) {
    if (pos == -1) pos = count_;
    if (pos < 0 || pos > count_) throw errcode_range;
    if (count_ >= capacity_) Reserve(Grown(count_, growBy_));
    std::memmove(items_ + pos + 1, items_ + pos,
                 sizeof(T) * static_cast<std::size_t>(count_ - pos));
    items_[pos] = value;
    ++count_;
  }

  // Copies n elements from src over the elements from pos. False when n < 1, pos is negative,
  // the range runs past the last element, or src is null. A range ending exactly at the last
  // element is accepted.
  virtual bool Overwrite(const T* src, std::int32_t n, std::int32_t pos) {
    if (n < 1 || pos < 0 || pos >= count_ || n > count_ - pos || src == nullptr) return false;
    std::memmove(items_ + pos, src, sizeof(T) * static_cast<std::size_t>(n));
    return true;
  }

  // Stores value at pos. False when pos is outside 0..count-1.
  virtual bool SetAt(T value, std::int32_t pos) {
    if (pos < 0 || pos >= count_) return false;
    items_[pos] = value;
    return true;
  }

  // Removes n elements from pos, or up to the end when fewer follow. False when pos is not an
  // element or n is negative.
  virtual bool RemoveRange(std::int32_t pos, std::int32_t n) {
    if (pos < 0 || pos >= count_ || n < 0) return false;
    if (n > count_ - pos) n = count_ - pos;
    std::memmove(items_ + pos, items_ + pos + n,
                 sizeof(T) * static_cast<std::size_t>(count_ - pos - n));
    count_ -= n;
    return true;
  }

  // Count 0; the block is kept.
  virtual void RemoveAll() { count_ = 0; }

  virtual std::int32_t GetCount() const { return count_; }
  virtual std::int32_t GetCapacity() const { return capacity_; }
  virtual std::int32_t GetGrowBy() const { return growBy_; }

  // False when n <= 0; otherwise the new grow step.
  virtual bool SetGrowBy(std::int32_t n) {
    if (n <= 0) return false;
    growBy_ = n;
    return true;
  }

  // Sets the capacity to n elements. n equal to the capacity does nothing; n below the count
  // throws errcode_range; n = 0 frees the block. When the allocation fails the old block stays
  // and errcode_memory is thrown.
  void Reserve(std::int32_t n) {
    if (n == capacity_) return;
    if (n < count_) throw errcode_range;
    if (n == 0) {
      delete[] items_;
      items_ = nullptr;
      capacity_ = 0;
      return;
    }
    T* block = new (std::nothrow) T[static_cast<std::size_t>(n)];
    if (block == nullptr) throw errcode_memory;
    if (count_ > 0) std::memcpy(block, items_, sizeof(T) * static_cast<std::size_t>(count_));
    delete[] items_;
    items_ = block;
    capacity_ = n;
  }

  // The first element, null when the array is empty.
  T* GetData() { return count_ > 0 ? items_ : nullptr; }
  const T* GetData() const { return count_ > 0 ? items_ : nullptr; }

 protected:
  // A grown capacity that still fits the 32-bit count; beyond it growing fails as memory.
  static std::int32_t Grown(std::int64_t base, std::int64_t step) {
    const std::int64_t n = base + step;
    if (n > INT32_MAX) throw errcode_memory;
    return static_cast<std::int32_t>(n);
  }

  std::int32_t count_ = 0;
  std::int32_t capacity_ = 0;
  std::int32_t growBy_;
  T* items_ = nullptr;
};

// The byte instantiation, which carries the typed-value stream.
class CByteBuffer : public CPointerArray<std::uint8_t> {
 public:
  // Throws errcode_range unless growBy > 0.
  explicit CByteBuffer(std::int32_t growBy) : CPointerArray<std::uint8_t>(growBy) {}

  // Sets the count to n, growing the block to exactly n when needed; new bytes are not cleared.
  // Throws errcode_range for n < 0 and errcode_memory when the block cannot grow.
  void SetLength(std::int32_t n) {
    if (n < 0) throw errcode_range;
    if (n > capacity_) Reserve(n);
    count_ = n;
  }
};

#endif  // COMMON_CONTAINERS_POINTER_ARRAY_H_
