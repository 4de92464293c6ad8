#include "agentui/dbcs_string.h"

#include <string.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/text/text.h"
#include "platform/ui/ui.h"

namespace agentui {

void CountDbcs(const char* text, int32_t max_characters, uint32_t* characters, uint32_t* bytes) {
  uint32_t c = 0, b = 0;
  if (text != nullptr) {
    while (text[b] != '\0' && (max_characters < 0 || c < static_cast<uint32_t>(max_characters))) {
      const bool lead = platform::text::IsDBCSLeadByte(static_cast<uint8_t>(text[b]));
      b += lead && text[b + 1] != '\0' ? 2 : 1;
      ++c;
    }
  }
  *characters = c;
  *bytes = b;
}

CDbcsString::CDbcsString() { Allocate(0, 0); }
CDbcsString::CDbcsString(const char* text) : CDbcsString() { Assign(text); }
CDbcsString::CDbcsString(const char* text, int32_t characters) : CDbcsString() {
  Assign(text, characters);
}
CDbcsString::CDbcsString(const CDbcsString& other) : CDbcsString() { Assign(other.data_); }
CDbcsString& CDbcsString::operator=(const CDbcsString& other) {
  if (this != &other) Assign(other.data_);
  return *this;
}
CDbcsString& CDbcsString::operator=(const char* text) {
  Assign(text);
  return *this;
}
CDbcsString::~CDbcsString() { Release(); }

void CDbcsString::Release() {
  if (data_ != nullptr) {
    explicit_bzero(data_, capacity_);
    std::free(data_);
  }
  data_ = nullptr;
  capacity_ = 0;
  length_ = 0;
}

void CDbcsString::Allocate(uint32_t characters, uint32_t bytes) {
  Release();
  uint32_t capacity = bytes == 0 ? 2 * characters + 1 : std::max(characters, bytes) + 1;
  if (characters == 0 && bytes == 0) capacity = 1;  // the empty string's 1-byte buffer
  data_ = static_cast<char*>(std::calloc(capacity, 1));
  if (data_ == nullptr) std::abort();
  capacity_ = capacity;
}

void CDbcsString::Assign(const char* text, int32_t characters) {
  uint32_t c = 0, b = 0;
  CountDbcs(text, characters, &c, &b);
  if (text == data_ && b == std::strlen(data_)) return;
  if (std::max(c, b) >= capacity_) {
    // The source may be our own buffer: copy it out before it is released.
    std::string copy(text != nullptr ? text : "", b);
    Allocate(c, b);
    std::memcpy(data_, copy.data(), b);
    explicit_bzero(copy.data(), copy.size());
  } else {
    std::memmove(data_, text, b);
    std::memset(data_ + b, 0, capacity_ - b);
  }
  data_[b] = '\0';
  length_ = c;
}

CDbcsString& CDbcsString::operator+=(const char* text) {
  uint32_t c = 0, b = 0;
  CountDbcs(text, -1, &c, &b);
  const uint32_t own = static_cast<uint32_t>(std::strlen(data_));
  if (own + b < capacity_) {
    std::memmove(data_ + own, text, b);
    data_[own + b] = '\0';
  } else {
    char* grown = static_cast<char*>(std::calloc(own + b + 1, 1));
    if (grown == nullptr) std::abort();
    std::memcpy(grown, data_, own);
    std::memcpy(grown + own, text, b);
    explicit_bzero(data_, capacity_);
    std::free(data_);
    data_ = grown;
    capacity_ = own + b + 1;
  }
  length_ += c;
  return *this;
}

CDbcsString operator+(const CDbcsString& a, const CDbcsString& b) {
  CDbcsString out(a);
  out += b;
  return out;
}
CDbcsString operator+(const CDbcsString& a, const char* b) {
  CDbcsString out(a);
  out += b;
  return out;
}
CDbcsString operator+(const char* a, const CDbcsString& b) {
  CDbcsString out(a);
  out += b;
  return out;
}

char* CDbcsString::GetBuffer(int32_t characters) {
  uint32_t wanted = characters < 0 ? length_ : static_cast<uint32_t>(characters);
  // Room for `wanted` double-byte characters and the NUL.
  if (2 * wanted + 1 > capacity_) {
    const uint32_t own = static_cast<uint32_t>(std::strlen(data_));
    char* grown = static_cast<char*>(std::calloc(2 * wanted + 1, 1));
    if (grown == nullptr) std::abort();
    std::memcpy(grown, data_, own);
    explicit_bzero(data_, capacity_);
    std::free(data_);
    data_ = grown;
    capacity_ = 2 * wanted + 1;
  }
  return data_;
}

void CDbcsString::ReleaseBuffer(int32_t characters) {
  data_[capacity_ - 1] = '\0';
  uint32_t c = 0, b = 0;
  CountDbcs(data_, characters, &c, &b);
  std::memset(data_ + b, 0, capacity_ - b);
  length_ = c;
}

uint32_t CDbcsString::ByteOffset(int32_t i) const {
  if (i <= 0) return 0;
  uint32_t c = 0, b = 0;
  CountDbcs(data_, i, &c, &b);
  return b;
}

CDbcsString CDbcsString::Left(int32_t n) const {
  n = std::clamp<int32_t>(n, 0, static_cast<int32_t>(length_));
  return CDbcsString(data_, n);
}

CDbcsString CDbcsString::Right(int32_t n) const {
  n = std::clamp<int32_t>(n, 0, static_cast<int32_t>(length_));
  return CDbcsString(data_ + ByteOffset(static_cast<int32_t>(length_) - n));
}

uint8_t CDbcsString::CharAt(int32_t i) const {
  if (length_ == 0) return 0;
  i = std::clamp<int32_t>(i, 0, static_cast<int32_t>(length_) - 1);
  return static_cast<uint8_t>(data_[ByteOffset(i)]);
}

bool CDbcsString::IsLeadByte(int32_t i) const {
  if (length_ == 0) return false;
  i = std::clamp<int32_t>(i, 0, static_cast<int32_t>(length_) - 1);
  const uint32_t at = ByteOffset(i);
  return platform::text::IsDBCSLeadByte(static_cast<uint8_t>(data_[at])) && data_[at + 1] != '\0';
}

uint8_t CDbcsString::TrailByte(int32_t i) const {
  if (!IsLeadByte(i)) return 0;
  i = std::clamp<int32_t>(i, 0, static_cast<int32_t>(length_) - 1);
  return static_cast<uint8_t>(data_[ByteOffset(i) + 1]);
}

int32_t CDbcsString::ReverseFind(uint8_t byte, int32_t before) const {
  const int32_t end =
      before < 0 || before > static_cast<int32_t>(length_) ? static_cast<int32_t>(length_) : before;
  int32_t found = -1;
  uint32_t at = 0;
  for (int32_t i = 0; i < end; ++i) {
    const uint8_t first = static_cast<uint8_t>(data_[at]);
    if (first == byte) found = i;
    at += platform::text::IsDBCSLeadByte(first) && data_[at + 1] != '\0' ? 2 : 1;
  }
  return found;
}

int32_t CDbcsString::Find(const char* text, int32_t after) const {
  if (text == nullptr || *text == '\0' || length_ == 0) return -1;
  if (after >= static_cast<int32_t>(length_)) return -1;
  if (after < -1) after = -1;
  const size_t needle = std::strlen(text);
  uint32_t at = ByteOffset(after + 1);
  for (int32_t i = after + 1; i < static_cast<int32_t>(length_); ++i) {
    // Matching starts only at character boundaries; every byte, trail bytes included, compares.
    if (std::strncmp(data_ + at, text, needle) == 0) return i;
    const uint8_t first = static_cast<uint8_t>(data_[at]);
    at += platform::text::IsDBCSLeadByte(first) && data_[at + 1] != '\0' ? 2 : 1;
  }
  return -1;
}

void CDbcsString::MakeLower() { platform::text::CharLowerA(data_); }

void DdxText(bool save, platform::HWND dialog, int control_id, CDbcsString* value) {
  platform::HWND control = platform::GetDlgItem(dialog, control_id);
  if (!save) {
    platform::SetWindowTextA(control, value->c_str());
    return;
  }
  const int length = platform::GetWindowTextLengthA(control);
  char* buffer = value->GetBuffer(length);
  platform::GetWindowTextA(control, buffer, length + 1);
  value->ReleaseBuffer(-1);
}

}  // namespace agentui
