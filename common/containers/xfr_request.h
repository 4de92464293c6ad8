// The transfer request record and its form in the typed-value stream.
#ifndef COMMON_CONTAINERS_XFR_REQUEST_H_
#define COMMON_CONTAINERS_XFR_REQUEST_H_

#include <cstdint>

#include "common/containers/value_stream.h"

// The record's own size as written in `size`. A wire constant shared with every peer that reads
// the record; it has nothing to do with the in-memory size of the struct below.
inline constexpr std::uint16_t kXfrRequestSize = 26;

// `flags` bits.
inline constexpr std::uint16_t kXfrFlagUpload = 0x01;       // else download
inline constexpr std::uint16_t kXfrFlagMaySpool = 0x02;     // a failed upload may be spooled
inline constexpr std::uint16_t kXfrFlagNewName = 0x04;      // the target name must be new
inline constexpr std::uint16_t kXfrFlagFromService = 0x10;  // from the spool or the service

// `retryMode` values and bit.
inline constexpr std::uint16_t kXfrRetryUntilSuccess = 1;
inline constexpr std::uint16_t kXfrRetryRepeat = 2;
inline constexpr std::uint16_t kXfrRetryOnce = 3;
inline constexpr std::uint16_t kXfrRetryKeepListed = 0x04;

// What a module asks the transfer service to move. A record filled by ReadRequest owns its texts
// and identity array (new[]) and is released with XfrRequestFree; a record filled by hand may
// point to the caller's own memory and is then not passed to XfrRequestFree.
//
// Packed, in the field order that callers of the transfer library written against its published
// layout use (fileName at 2, flags 10, type 12, identityCount 14, identities 16, signatureKind 24,
// retryInterval 28, retryMode 32; 34 bytes with this build's pointers). Its fields are misaligned:
// read and write them by value or memcpy, never through a pointer or reference to a member.
#pragma pack(push, 1)
struct XfrRequest {
  std::uint16_t size;
  const char* fileName;
  std::uint16_t flags;
  std::uint16_t type;
  std::uint16_t identityCount;
  const char** identities;  // identityCount texts
  std::int32_t signatureKind;
  std::uint32_t retryInterval;  // hundredths of a second
  std::uint16_t retryMode;
};
#pragma pack(pop)

// When record is not null: size = kXfrRequestSize, every other field 0 or null. Frees nothing.
void XfrRequestInit(XfrRequest* record);

// When record is not null: deletes fileName, each identity and the identity array, then
// XfrRequestInit. Safe on a record that a failed ReadRequest left partly filled.
void XfrRequestFree(XfrRequest* record);

// A value stream that holds one record; no fields of its own.
class CRecordStream : public CValueStream {};

class CXfrRequestStream : public CRecordStream {
 public:
  // Clears the stream and writes: TAG_WORD size, TAG_STRING fileName, TAG_WORD flags,
  // TAG_WORD type, TAG_WORD identityCount, one TAG_STRING per identity, TAG_INT signatureKind,
  // TAG_DWORD retryInterval, TAG_WORD retryMode. False when an element cannot be written (for
  // instance identities null while identityCount is not 0); the stream's contents are then
  // undefined.
  bool WriteRequest(const XfrRequest* record);

  // Reads the elements written by WriteRequest from the start of the stream into record, which
  // is first set as by XfrRequestInit (its previous contents are not freed: pass a fresh or freed
  // record). Texts are new copies. False when an element is missing, has another tag or cannot
  // be copied; the record then holds what was read so far, consistently (identityCount counts
  // the allocated, zero-filled identity array), and must be released with XfrRequestFree.
  // Elements after retryMode are ignored; `size` is not checked.
  bool ReadRequest(XfrRequest* record);
};

#endif  // COMMON_CONTAINERS_XFR_REQUEST_H_
