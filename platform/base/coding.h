// The one home for byte coding. Every wire and file record of the system has a fixed layout written
// with these helpers, never by copying a native struct (the system's records were laid out for a
// 32-bit little-endian machine; we build 64-bit).
//
// - PutLE16/GetLE16 ... : fixed-width stores and loads on raw bytes; the caller has checked room.
// - AppendLE16 ...     : append to a growing byte string (std::string or std::vector<uint8_t>).
// - ByteReader         : bounds-checked reads over a byte range. A read past the end fails once and
//                        the reader stays failed (every later read fails too, outputs zeroed), so a
//                        parser may read a whole record and check `ok()` once at the end.
#ifndef PLATFORM_BASE_CODING_H_
#define PLATFORM_BASE_CODING_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// ---- Raw stores and loads -------------------------------------------------------------------------
inline void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void PutBE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
}
inline void PutBE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (7 - i)));
}

inline uint16_t GetLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t GetLE64(const uint8_t* p) {
  return static_cast<uint64_t>(GetLE32(p)) | (static_cast<uint64_t>(GetLE32(p + 4)) << 32);
}
// Three bytes, as in a 24-bit pixel (blue, green, red in memory) or a 0xRRGGBB colour.
inline uint32_t GetLE24(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16);
}
inline uint16_t GetBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t GetBE24(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) |
         static_cast<uint32_t>(p[2]);
}
inline uint32_t GetBE32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline uint64_t GetBE64(const uint8_t* p) {
  return (static_cast<uint64_t>(GetBE32(p)) << 32) | static_cast<uint64_t>(GetBE32(p + 4));
}

// The little-endian value of four characters as they lie in memory (a four-character code such as
// a pool tag); usable in constant expressions.
constexpr uint32_t FourCharCode(const char (&text)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}

// Signed views of the same bits (two's complement on the wire).
inline int16_t GetLE16s(const uint8_t* p) { return static_cast<int16_t>(GetLE16(p)); }
inline int32_t GetLE32s(const uint8_t* p) { return static_cast<int32_t>(GetLE32(p)); }
inline int64_t GetLE64s(const uint8_t* p) { return static_cast<int64_t>(GetLE64(p)); }

// ---- Appending to a byte string ---------------------------------------------------------------------
// `Bytes` is std::string or std::vector<uint8_t> (anything with size(), resize() and data()).
template <typename Bytes>
inline uint8_t* AppendRoom(Bytes* out, size_t n) {
  const size_t at = out->size();
  out->resize(at + n);
  return reinterpret_cast<uint8_t*>(out->data()) + at;
}
template <typename Bytes>
inline void AppendU8(Bytes* out, uint8_t v) { *AppendRoom(out, 1) = v; }
template <typename Bytes>
inline void AppendLE16(Bytes* out, uint16_t v) { PutLE16(AppendRoom(out, 2), v); }
template <typename Bytes>
inline void AppendLE32(Bytes* out, uint32_t v) { PutLE32(AppendRoom(out, 4), v); }
template <typename Bytes>
inline void AppendLE64(Bytes* out, uint64_t v) { PutLE64(AppendRoom(out, 8), v); }
template <typename Bytes>
inline void AppendBE16(Bytes* out, uint16_t v) { PutBE16(AppendRoom(out, 2), v); }
template <typename Bytes>
inline void AppendBE32(Bytes* out, uint32_t v) { PutBE32(AppendRoom(out, 4), v); }
template <typename Bytes>
inline void AppendBE64(Bytes* out, uint64_t v) { PutBE64(AppendRoom(out, 8), v); }
template <typename Bytes>
inline void AppendBytes(Bytes* out, const void* data, size_t n) {
  if (n != 0) std::memcpy(AppendRoom(out, n), data, n);
}

// ---- Bounds-checked reading -------------------------------------------------------------------------
// Not thread-safe; cheap to copy (it holds a pointer and two sizes, never the bytes).
class ByteReader {
 public:
  ByteReader(const void* data, size_t size)
      : data_(static_cast<const uint8_t*>(data)), size_(size) {}
  explicit ByteReader(std::string_view bytes) : ByteReader(bytes.data(), bytes.size()) {}
  explicit ByteReader(const std::vector<uint8_t>& bytes)
      : ByteReader(bytes.data(), bytes.size()) {}

  bool ok() const { return ok_; }
  size_t offset() const { return pos_; }
  size_t remaining() const { return ok_ ? size_ - pos_ : 0; }
  bool AtEnd() const { return ok_ && pos_ == size_; }

  bool ReadU8(uint8_t* v) { return Fixed(1, v, [](const uint8_t* p) { return p[0]; }); }
  bool ReadLE16(uint16_t* v) { return Fixed(2, v, GetLE16); }
  bool ReadLE32(uint32_t* v) { return Fixed(4, v, GetLE32); }
  bool ReadLE64(uint64_t* v) { return Fixed(8, v, GetLE64); }
  bool ReadBE16(uint16_t* v) { return Fixed(2, v, GetBE16); }
  bool ReadBE32(uint32_t* v) { return Fixed(4, v, GetBE32); }
  bool ReadBE64(uint64_t* v) { return Fixed(8, v, GetBE64); }

  // Copies `n` bytes out. Fails (copying nothing) when fewer remain.
  bool ReadBytes(void* out, size_t n) {
    const uint8_t* p = Take(n);
    if (p == nullptr) return false;
    if (n != 0) std::memcpy(out, p, n);
    return true;
  }
  // Points at the next `n` bytes (valid while the underlying bytes are) and moves past them;
  // nullptr when fewer remain. A take of 0 bytes succeeds with a non-null pointer while ok().
  const uint8_t* Take(size_t n) {
    if (!ok_ || n > size_ - pos_) {
      ok_ = false;
      return nullptr;
    }
    const uint8_t* p = data_ + pos_;
    pos_ += n;
    return p == nullptr ? reinterpret_cast<const uint8_t*>("") : p;
  }
  bool Skip(size_t n) { return Take(n) != nullptr; }
  // Marks the reader failed, as a parser does when a value it read is out of range.
  void Fail() { ok_ = false; }

 private:
  template <typename T, typename Load>
  bool Fixed(size_t n, T* v, Load load) {
    const uint8_t* p = Take(n);
    *v = p == nullptr ? T{} : static_cast<T>(load(p));
    return p != nullptr;
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace platform

#endif  // PLATFORM_BASE_CODING_H_
