/*
 * Turns tagged values into a packed little-endian byte stream and back. CTypedValue holds one tag
 * with either raw bits or a borrowed pointer, and its getters throw when the tag is not the one
 * they expect. WriteValue sizes and checks a whole element before appending it at the end, while
 * ReadValue decodes at cursor_, which appends do not move. Both ask TypedValuePayloadSize about
 * the tag, so they accept the same set. A stream needs Load or Rewind before its first read.
 */
#include "common/containers/value_stream.h"

#include <cstring>
#include <new>

#include "platform/base/coding.h"

// The sign of the result sorts the tags: WriteValue and ReadValue refuse a result below 0, while
// SetRaw and GetRaw refuse 0 as well, because a string or block keeps a pointer in the union, not
// bits.
int TypedValuePayloadSize(std::uint32_t tag) {
  switch (tag) {
    case 1:
    case 2:
      return 1;
    case 6:
    case TAG_WORD:
      return 2;
    case TAG_INT:
    case 9:
    case 10:
    case TAG_DWORD:
    case 12:
      return 4;
    case 13:
      return 8;
    case TAG_STRING:
    case TAG_BLOB:
      return 0;
    default:
      return -1;
  }
}

void CTypedValue::SetString(const char* text) {
  tag_ = TAG_STRING;
  value_.text = text;
}

void CTypedValue::SetWord(std::uint16_t value) {
  tag_ = TAG_WORD;
  value_.bits = value;
}

void CTypedValue::SetInt(std::int32_t value) {
  tag_ = TAG_INT;
  // The cast through uint32_t keeps the upper half of bits zero: -2 is held as 0xFFFFFFFE, not
  // sign-extended to 64 bits, and GetInt narrows it back to -2.
  value_.bits = static_cast<std::uint32_t>(value);
}

void CTypedValue::SetDword(std::uint32_t value) {
  tag_ = TAG_DWORD;
  value_.bits = value;
}

void CTypedValue::SetBlob(const void* block) {
  tag_ = TAG_BLOB;
  value_.block = static_cast<const std::uint8_t*>(block);
}

void CTypedValue::SetRaw(std::uint32_t tag, std::uint64_t bits) {
  if (TypedValuePayloadSize(tag) <= 0) throw errcode_type;
  tag_ = tag;
  value_.bits = bits;
}

std::uint16_t CTypedValue::GetWord() const {
  if (tag_ != TAG_WORD) throw errcode_type;
  return static_cast<std::uint16_t>(value_.bits);
}

std::int32_t CTypedValue::GetInt() const {
  if (tag_ != TAG_INT) throw errcode_type;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value_.bits));
}

std::uint32_t CTypedValue::GetDword() const {
  if (tag_ != TAG_DWORD) throw errcode_type;
  return static_cast<std::uint32_t>(value_.bits);
}

char* CTypedValue::GetString() const {
  if (tag_ != TAG_STRING) throw errcode_type;
  if (value_.text == nullptr) return nullptr;
  // The count includes the NUL, so an empty text gives a one-byte copy, distinct from the null
  // returned for a null text.
  const std::size_t n = std::strlen(value_.text) + 1;
  char* copy = new (std::nothrow) char[n];
  if (copy == nullptr) throw errcode_memory;
  std::memcpy(copy, value_.text, n);
  return copy;
}

const char* CTypedValue::GetStringPtr() const {
  if (tag_ != TAG_STRING) throw errcode_type;
  return value_.text;
}

const std::uint8_t* CTypedValue::GetBlobPtr() const {
  if (tag_ != TAG_BLOB) throw errcode_type;
  return value_.block;
}

std::uint64_t CTypedValue::GetRaw() const {
  if (TypedValuePayloadSize(tag_) <= 0) throw errcode_type;
  return value_.bits;
}

bool CValueStream::Load(const void* data, std::int32_t length) {
  if (data == nullptr || length < 0) return false;
  // Copy first so a failed allocation leaves the old contents in place.
  if (length > capacity_) Reserve(length);
  if (length > 0) std::memmove(items_, data, static_cast<std::size_t>(length));
  count_ = length;
  cursor_ = 0;
  return true;
}

void CValueStream::AppendLE32(std::uint32_t v) {
  std::uint8_t b[4];
  platform::PutLE32(b, v);
  InsertRange(b, 4);
}

bool CValueStream::WriteValue(const CTypedValue& element) {
  const std::uint32_t tag = element.tag_;
  const int size = TypedValuePayloadSize(tag);
  if (size < 0) throw errcode_type;

  // Work out the whole element first, so a refused element leaves nothing behind.
  const std::uint8_t* payload = nullptr;
  std::uint32_t payloadLength = 0;
  std::uint32_t stringLength = 0;
  std::uint8_t fixed[8];
  if (tag == TAG_STRING) {
    if (element.value_.text != nullptr) {
      const std::size_t len = std::strlen(element.value_.text) + 1;
      // The bound leaves room for the tag and the length word, so 4 + 4 + len still fits in an
      // int32_t.
      if (len > static_cast<std::size_t>(INT32_MAX) - 8) throw errcode_range;
      stringLength = static_cast<std::uint32_t>(len);
      payload = reinterpret_cast<const std::uint8_t*>(element.value_.text);
      payloadLength = stringLength;
    }
  } else if (tag == TAG_BLOB) {
    if (element.value_.block == nullptr) throw errcode_range;
    const std::uint32_t m = platform::GetLE32(element.value_.block);
    // m counts its own word, hence the minimum of 4. The caller's block must have m readable
    // bytes, since that many are copied.
    if (m < 4 || m > static_cast<std::uint32_t>(INT32_MAX) - 4) throw errcode_range;
    payload = element.value_.block;
    payloadLength = m;
  } else {
    // Shifting makes the byte order independent of the host: a TAG_WORD of 0x1234 yields 34 12,
    // and bits above the tag's size are dropped.
    for (int i = 0; i < size; ++i)
      fixed[i] = static_cast<std::uint8_t>(element.value_.bits >> (8 * i));
    payload = fixed;
    payloadLength = static_cast<std::uint32_t>(size);
  }
  // Grow once for the whole element, so a failed growth leaves nothing half-written.
  const std::int64_t total =
      4 + (tag == TAG_STRING ? 4 : 0) + static_cast<std::int64_t>(payloadLength);
  // The text "ab" makes total 4 + 4 + 3 = 11. An element that would push count_ past INT32_MAX is
  // refused here, before any of its bytes are written.
  if (total > static_cast<std::int64_t>(INT32_MAX) - count_) throw errcode_memory;

  if (static_cast<std::int64_t>(count_) + total >= capacity_)
    Reserve(Grown(static_cast<std::int64_t>(count_) + total, growBy_));
  AppendLE32(tag);
  if (tag == TAG_STRING) AppendLE32(stringLength);
  if (payloadLength > 0) InsertRange(payload, static_cast<std::int32_t>(payloadLength));
  return true;
}

bool CValueStream::ReadValue(CTypedValue& element) {
  // cursor_ starts at -1, so a read before Load or Rewind fails instead of looking like the end of
  // an empty stream.
  if (cursor_ < 0) throw errcode_range;
  if (cursor_ >= count_) return false;
  // Every length below is compared, unsigned, with what is left after the cursor, so a huge or
  // "negative" length can never move a read outside the data.
  auto remaining = [this]() { return static_cast<std::uint32_t>(count_ - cursor_); };
  // One to three stray bytes after the last element are an error, not a normal end.
  if (remaining() < 4) throw errcode_range;
  const std::uint32_t tag = platform::GetLE32(items_ + cursor_);
  const int size = TypedValuePayloadSize(tag);
  if (size < 0) throw errcode_type;
  cursor_ += 4;

  // Decoding into a local leaves the caller's element untouched when a later check throws.
  CTypedValue value;
  value.tag_ = tag;
  if (tag == TAG_STRING) {
    if (remaining() < 4) throw errcode_range;
    const std::uint32_t len = platform::GetLE32(items_ + cursor_);
    cursor_ += 4;
    // A stored length of 0 means a null text; an empty text is stored with length 1, its NUL
    // alone.
    if (len == 0) {
      value.value_.text = nullptr;
    } else {
      if (len > remaining()) throw errcode_range;
      // The last byte must be NUL so that strlen on the returned pointer stops inside the stream.
      // The range test just before also ensures that len fits the int32_t cast.
      if (items_[cursor_ + static_cast<std::int32_t>(len) - 1] != 0) throw errcode_range;
      value.value_.text = reinterpret_cast<const char*>(items_ + cursor_);
      cursor_ += static_cast<std::int32_t>(len);
    }
  } else if (tag == TAG_BLOB) {
    if (remaining() < 4) throw errcode_range;
    const std::uint32_t m = platform::GetLE32(items_ + cursor_);
    // The cursor has not moved past the length word, because that word belongs to the block:
    // remaining() still counts it, and the returned pointer starts at it.
    if (m < 4 || m > remaining()) throw errcode_range;
    value.value_.block = items_ + cursor_;
    cursor_ += static_cast<std::int32_t>(m);
  } else {
    if (remaining() < static_cast<std::uint32_t>(size)) throw errcode_range;
    std::uint64_t bits = 0;
    for (int i = 0; i < size; ++i)
      bits |= static_cast<std::uint64_t>(items_[cursor_ + i]) << (8 * i);
    value.value_.bits = bits;
    cursor_ += size;
  }
  element = value;
  return true;
}
