// CDbcsString: a growable string of the ANSI code page whose lengths and positions count
// characters (a double-byte character counts as one). Its buffer is wiped whenever it is given
// up, because pages keep passwords in these strings.
#ifndef AGENTUI_DBCS_STRING_H_
#define AGENTUI_DBCS_STRING_H_

#include <cstdint>
#include <string>

#include "platform/window/window.h"

namespace agentui {

class CDbcsString {
 public:
  CDbcsString();
  CDbcsString(const char* text);  // NOLINT: strings are made from texts everywhere
  CDbcsString(const char* text, int32_t characters);
  CDbcsString(const CDbcsString& other);
  CDbcsString& operator=(const CDbcsString& other);
  CDbcsString& operator=(const char* text);
  ~CDbcsString();

  // Assigns the first `characters` characters of `text` (negative: all).
  void Assign(const char* text, int32_t characters = -1);
  CDbcsString& operator+=(const char* text);
  CDbcsString& operator+=(const CDbcsString& other) { return *this += other.data_; }
  friend CDbcsString operator+(const CDbcsString& a, const CDbcsString& b);
  friend CDbcsString operator+(const CDbcsString& a, const char* b);
  friend CDbcsString operator+(const char* a, const CDbcsString& b);

  // Room for `characters` characters (negative: the current length), content kept.
  char* GetBuffer(int32_t characters);
  // Recounts the length from the buffer (at most `characters`; negative: up to the NUL).
  void ReleaseBuffer(int32_t characters = -1);

  CDbcsString Left(int32_t n) const;
  CDbcsString Right(int32_t n) const;
  uint8_t CharAt(int32_t i) const;
  uint8_t TrailByte(int32_t i) const;
  bool IsLeadByte(int32_t i) const;
  // The last character before position `before` (negative or beyond the end: all) whose first
  // byte is `byte`; -1 when none.
  int32_t ReverseFind(uint8_t byte, int32_t before = -1) const;
  // The first occurrence of `text` starting after position `after`; -1 when absent.
  int32_t Find(const char* text, int32_t after = -1) const;
  bool IsEmpty() const { return length_ == 0; }
  void MakeLower();

  const char* c_str() const { return data_; }
  uint32_t length() const { return length_; }
  uint32_t capacity() const { return capacity_; }
  // The byte offset of character `i` (clamped to the end).
  uint32_t ByteOffset(int32_t i) const;

 private:
  void Allocate(uint32_t characters, uint32_t bytes);
  void Release();

  char* data_ = nullptr;
  uint32_t length_ = 0;    // characters
  uint32_t capacity_ = 0;  // bytes of data_
};

// Counts up to `max_characters` characters (negative: to the NUL) of `text`.
void CountDbcs(const char* text, int32_t max_characters, uint32_t* characters, uint32_t* bytes);

// Dialog data exchange with an edit control: loading sets the control's text from `value`;
// saving reads it back (length, buffer of that many characters, text with its NUL, recount).
void DdxText(bool save, platform::HWND dialog, int control_id, CDbcsString* value);

}  // namespace agentui

#endif  // AGENTUI_DBCS_STRING_H_
