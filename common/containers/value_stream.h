// Typed values and the typed-value stream in which records travel in message data and spool
// files.
//
// Wire format: elements back to back, no header, no alignment, every number little-endian. An
// element is a 32-bit tag and its payload:
//   1, 2: 1 byte; 6, 7 (TAG_WORD): 2 bytes; 8 (TAG_INT), 9, 10, 11 (TAG_DWORD), 12: 4 bytes;
//   13: 8 bytes; 3 (TAG_STRING): 32-bit L = text length + 1 (0 for a null text), then the text
//   and its NUL; 14 (TAG_BLOB): a block whose first 32-bit word is its own length in bytes.
//   Other tags have no wire size and can be neither written nor read.
#ifndef COMMON_CONTAINERS_VALUE_STREAM_H_
#define COMMON_CONTAINERS_VALUE_STREAM_H_

#include <cstdint>

#include "common/containers/errcode.h"
#include "common/containers/pointer_array.h"

inline constexpr std::uint32_t TAG_STRING = 3;
inline constexpr std::uint32_t TAG_WORD = 7;
inline constexpr std::uint32_t TAG_INT = 8;
inline constexpr std::uint32_t TAG_DWORD = 11;
inline constexpr std::uint32_t TAG_BLOB = 14;

// Payload size of a fixed-size tag: 1, 2, 4 or 8; 0 for TAG_STRING and TAG_BLOB, whose payload
// carries its own length; -1 for a tag without a wire size.
int TypedValuePayloadSize(std::uint32_t tag);

// One element in memory. It never owns what it points to: a text set by a writer stays the
// caller's; a text or block read from a stream points into the stream's bytes and lives as long
// as the stream is neither changed nor destroyed. Copyable.
class CTypedValue {
 public:
  CTypedValue() = default;
  virtual ~CTypedValue() = default;
  CTypedValue(const CTypedValue&) = default;
  CTypedValue& operator=(const CTypedValue&) = default;

  void SetString(const char* text);  // tag 3; null is a null text
  void SetWord(std::uint16_t value);  // tag 7
  void SetInt(std::int32_t value);   // tag 8
  void SetDword(std::uint32_t value);  // tag 11
  // A block whose first 32-bit little-endian word is its length including that word (tag 14).
  void SetBlob(const void* block);
  // Any fixed-size tag with its raw value (the low bytes are the payload). Throws errcode_type
  // for a tag without a fixed wire size.
  void SetRaw(std::uint32_t tag, std::uint64_t bits);

  std::uint32_t GetTag() const { return tag_; }

  // The value; errcode_type unless the tag is 7, 8 or 11 respectively.
  std::uint16_t GetWord() const;
  std::int32_t GetInt() const;
  std::uint32_t GetDword() const;
  // A new copy of the text (allocated with new[], the caller deletes it with delete[]); null
  // for a null text. errcode_type unless the tag is 3; errcode_memory when the copy fails.
  char* GetString() const;
  // The text pointer itself; errcode_type unless the tag is 3.
  const char* GetStringPtr() const;
  // The block pointer; errcode_type unless the tag is 14.
  const std::uint8_t* GetBlobPtr() const;
  // The raw value of a fixed-size tag; errcode_type for a string, a block or no tag.
  std::uint64_t GetRaw() const;

 private:
  friend class CValueStream;

  std::uint32_t tag_ = 0;
  union {
    std::uint64_t bits;
    const char* text;
    const std::uint8_t* block;
  } value_{0};
};

// A byte buffer with a read cursor: WriteValue appends elements at the end, ReadValue reads them
// back in order from the cursor. Not thread-safe; not copyable.
class CValueStream : public CByteBuffer {
 public:
  CValueStream() : CByteBuffer(10) {}

  // Replaces the contents with a copy of length bytes and sets the cursor to 0. False for null
  // data or a negative length (the contents are then unchanged). Throws errcode_memory when the
  // copy cannot be made.
  bool Load(const void* data, std::int32_t length);

  // Cursor 0.
  void Rewind() { cursor_ = 0; }

  std::int32_t GetCursor() const { return cursor_; }

  // Appends the element's tag and payload at the end of the buffer, whatever the cursor. Throws
  // errcode_type for a tag without a wire size, errcode_range for a text or block too long for
  // the stream or a block whose length word is below 4, errcode_memory when growing fails.
  // Returns true otherwise.
  bool WriteValue(const CTypedValue& element);

  // Reads the element at the cursor and moves the cursor past it. False when the cursor is at or
  // beyond the end of the data (the normal end of a record). Throws errcode_type for a tag
  // without a wire size and errcode_range when the element runs past the end of the data, a
  // text lacks its NUL, a block's length word is below 4, or the stream was never loaded or
  // rewound. After a throw the cursor is undefined.
  bool ReadValue(CTypedValue& element);

 private:
  void AppendLE32(std::uint32_t v);
  std::int32_t cursor_ = -1;
};

#endif  // COMMON_CONTAINERS_VALUE_STREAM_H_
