// The alert record that programs hand to the alert handler, its serialised form (the data of
// ALERT_MSG_SEND), and the functions that build and deliver that message.
//
// Serialised form, little-endian, no padding, fields in the order of AlertRecord: every 16-bit
// field as 2 bytes; every text as a 32-bit length L and L bytes, where a null text is L = 0 and a
// text of b bytes is L = b + 4 followed by the b bytes, its NUL and three zero bytes; `args` as the
// argCount texts right after argCount. The short form (size 34) ends after auxWord; the full form
// (size 42) adds extText1 and extText2.
#ifndef COMMON_AGENTCLIENT_ALERT_RECORD_H_
#define COMMON_AGENTCLIENT_ALERT_RECORD_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "broker/agentmsg/agentmsg.h"
#include "suite/lib/agentlib/agentlib.h"

// AlertRecord.size values. Wire constants: the record's size in the 32-bit layout of the peers
// that define it, not the size of the struct below.
inline constexpr uint16_t kAlertRecordFull = 42;
inline constexpr uint16_t kAlertRecordShort = 34;

// AlertSeverity.
enum AlertSeverity : uint16_t {
  kAlertInformational = 1,
  kAlertWarning = 2,
  kAlertError = 3,
  kAlertFatal = 4,
  kAlertSecurity = 5,
};

// AlertDeliver modes.
inline constexpr int kAlertModeSend = 0;
inline constexpr int kAlertModePost = 1;

// Texts are NUL-terminated in the ANSI code page; null means absent. The record and its texts
// belong to the caller; the functions below only read them. `args` must hold argCount pointers
// when argCount is not 0.
//
// Packed, in the published field order (sourceOid at 2, productName 10, alertCode 18, severity 20,
// auxText 22, reportFile 30, argCount 38, args 40, text 48, auxWord 56, extText1 58, extText2 66;
// 74 bytes with this build's pointers). A short record (size 34) ends after auxWord: its holder may
// have only the first 58 bytes, so extText1 and extText2 are read only when size is 42. Fields are
// misaligned: read them by value or memcpy, never through a pointer or reference to a member.
#pragma pack(push, 1)
struct AlertRecord {
  uint16_t size;            // kAlertRecordFull or kAlertRecordShort
  const char* sourceOid;    // dotted identifier of the sending module or product
  const char* productName;
  uint16_t alertCode;
  uint16_t severity;        // AlertSeverity
  const char* auxText;
  const char* reportFile;   // a text file whose contents belong to the alert
  uint16_t argCount;
  const char* const* args;  // insertion texts for %1, %2, ...
  const char* text;
  uint16_t auxWord;
  const char* extText1;     // full form only
  const char* extText2;     // full form only
};
#pragma pack(pop)

// How many bytes of a record of the given form its holder must provide.
inline constexpr size_t kAlertRecordShortBytes = offsetof(AlertRecord, extText1);

// The serialised size. AGENT_E_FAILED for a null record or out pointer (or args null while
// argCount is not 0, or a size past 2 GB); AGENT_E_BAD_FORMAT when record->size is neither 42 nor
// 34; AGENT_S_OK otherwise. Thread-safe.
StatusCode AlertMessageSize(const AlertRecord* record, uint32_t* size);

// Writes the serialised form into `out` (replacing its contents). Same failures as
// AlertMessageSize; AGENT_E_NO_MEMORY when the bytes cannot be had.
StatusCode AlertSerialize(const AlertRecord* record, std::vector<uint8_t>* out);

// A record read back from its serialised form, owning its texts. Absent texts are empty with
// their `has` flag false.
struct AlertRecordData {
  uint16_t size = 0;
  std::string sourceOid, productName, auxText, reportFile, text, extText1, extText2;
  bool hasSourceOid = false, hasProductName = false, hasAuxText = false, hasReportFile = false,
       hasText = false, hasExtText1 = false, hasExtText2 = false;
  uint16_t alertCode = 0;
  uint16_t severity = 0;
  uint16_t auxWord = 0;
  std::vector<std::string> args;
};

// Reads a serialised record. AGENT_E_BAD_FORMAT when the size field is neither 42 nor 34, a
// length runs past the data, a text length is 1 to 3, or bytes are left over; AGENT_E_FAILED for
// null arguments; AGENT_E_NO_MEMORY. `out` is unspecified on failure.
StatusCode AlertParse(const void* data, size_t length, AlertRecordData* out);

// A new ALERT_MSG_SEND message whose data is the serialised record, in *message. AGENT_E_FAILED
// for a null argument; the AlertMessageSize failure; AGENT_E_NO_MEMORY when the buffer or the
// message cannot be made (a message that was made is still handed out for the caller to delete);
// otherwise the status of setting the data. The serialisation buffer never outlives the call.
StatusCode AlertBuildMessage(MVMA_MESSAGE* message, const AlertRecord* record);

// Sends (mode kAlertModeSend) or posts (kAlertModePost) the record to the alert handler
// "1.3.6.1.4.1.7392.11.1.18" from `agent`. AGENT_E_INVALID_ARG for a null handle or record;
// AGENT_E_FAILED when the handler's identifier cannot be made or for another mode; otherwise the
// builder's failure, the handler's status (send) or the broker's. Deletes its message in every
// case. Thread-safe.
StatusCode AlertDeliver(MVMA_MODULE agent, const AlertRecord* record, int32_t timeoutMs, int mode);

// AlertDeliver in send mode; senders use kAgentMessageTimeoutMs.
StatusCode AlertSend(MVMA_MODULE agent, const AlertRecord* record, int32_t timeoutMs);

#endif  // COMMON_AGENTCLIENT_ALERT_RECORD_H_
