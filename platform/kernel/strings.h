// Kernel support: the driver's own containers in paged pool (wide strings, pointer arrays) and its
// decimal number helpers.
#ifndef PLATFORM_KERNEL_STRINGS_H_
#define PLATFORM_KERNEL_STRINGS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {
namespace kernel {

// ---- Wide strings -------------------------------------------------------------------------------
// A growable, always zero-terminated string of 16-bit characters in paged pool. An empty string
// uses one shared constant buffer and allocates nothing. Operations that grow the string return
// false when memory runs out and leave the string as it was. Not thread-safe.
class WideString {
 public:
  WideString() = default;
  ~WideString();
  WideString(WideString&& other) noexcept;
  WideString& operator=(WideString&& other) noexcept;
  WideString(const WideString&) = delete;
  WideString& operator=(const WideString&) = delete;

  const char16_t* c_str() const { return chars_; }
  size_t length() const { return length_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return length_ == 0; }
  std::u16string_view view() const { return std::u16string_view(chars_, length_); }
  char16_t operator[](size_t i) const { return chars_[i]; }

  bool assign(std::u16string_view text);
  bool append(std::u16string_view text);
  bool append(char16_t c) { return append(std::u16string_view(&c, 1)); }
  // ASCII or UTF-8 text; invalid UTF-8 is refused (false, string unchanged).
  bool assignUtf8(std::string_view text);
  bool appendUtf8(std::string_view text);
  // Makes sure `capacity` characters fit without another allocation.
  bool reserve(size_t capacity);
  // Drops characters past `length` (REQUIRES: length <= this->length()).
  void truncate(size_t length);
  // Frees the buffer; the string is empty again.
  void clear();
  // The text as UTF-8 ("" when it holds an unpaired surrogate).
  std::string toUtf8() const;

 private:
  char16_t* chars_ = const_cast<char16_t*>(kEmpty);
  size_t length_ = 0;
  size_t capacity_ = 0;  // 0: the shared empty buffer
  static constexpr char16_t kEmpty[1] = {0};
};

// ---- Pointer arrays -----------------------------------------------------------------------------
// A growable array of pointers in paged pool: pushing doubles the capacity (from 1), inserting at a
// position grows it by one. The array does not own what its items point to. Growth returns false
// when memory runs out and leaves the array as it was. Not thread-safe.
class PointerArray {
 public:
  PointerArray() = default;
  ~PointerArray();
  PointerArray(PointerArray&& other) noexcept;
  PointerArray& operator=(PointerArray&& other) noexcept;
  PointerArray(const PointerArray&) = delete;
  PointerArray& operator=(const PointerArray&) = delete;

  size_t count() const { return count_; }
  size_t capacity() const { return capacity_; }
  void* at(size_t i) const { return i < count_ ? items_[i] : nullptr; }
  void** items() const { return items_; }

  bool push(void* item);
  // Inserts before `index` (index == count() appends). False also when index > count().
  bool insertAt(size_t index, void* item);
  // Removes and returns the item at `index` (nullptr when out of range).
  void* removeAt(size_t index);
  void set(size_t index, void* item) {
    if (index < count_) items_[index] = item;
  }
  void clear();

 private:
  bool grow(size_t capacity);

  void** items_ = nullptr;
  size_t count_ = 0;
  size_t capacity_ = 0;
};

// ---- Numbers ------------------------------------------------------------------------------------
// Decimal digits (nothing else) to a 32-bit number; false on empty text, another character, or a
// value above 4294967295.
bool decimalToU32(std::string_view text, uint32_t* value);
// The decimal text of `value` ("%lu").
std::string u32ToDecimal(uint32_t value);

}  // namespace kernel
}  // namespace platform

#endif  // PLATFORM_KERNEL_STRINGS_H_
