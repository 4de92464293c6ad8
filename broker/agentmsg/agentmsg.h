// The agent message catalog: the numbers that every module of the suite exchanges through the
// broker (message identifiers, status codes, module identifiers) and the small data layouts that
// travel inside messages.
//
// Everything here is a wire value shared with modules outside this tree, so it is written as
// named constants and explicit little-endian encoders; nothing depends on the layout of a native
// struct.
#ifndef BROKER_AGENTMSG_AGENTMSG_H_
#define BROKER_AGENTMSG_AGENTMSG_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/coding.h"

// ---------------------------------------------------------------------------------------------
// Shared scalar types.

// 32-bit message identifier: priority (bits 31-28), family (27-24), facility (23-16), code (15-0).
using MessageId = std::uint32_t;
// 32-bit result of every broker call and message handler.
using StatusCode = std::uint32_t;
// Per-recipient number of a sent message; -1 for a posted one.
using DeliveryNumber = std::int32_t;
// Token for one registration with the broker; 0 is never handed out.
using ModuleHandle = std::uint32_t;

inline constexpr DeliveryNumber kNoDeliveryNumber = -1;
inline constexpr ModuleHandle kInvalidModuleHandle = 0;
// A timeout of -1 waits without limit.
inline constexpr std::int32_t kInfiniteTimeout = -1;

// ---------------------------------------------------------------------------------------------
// Status codes.

// The one success test of the system. Success is any value below 0x40000000 when the code is
// read as an unsigned 32-bit number. Status values often travel as signed 32-bit integers, where
// every failure (0x84..., 0xC4...) is negative; a signed "< 0x40000000" would take those for
// successes, so the parameter is unsigned and a signed value converts modulo 2^32.
constexpr bool StatusSucceeded(StatusCode status) { return status < 0x40000000u; }

// Field accessors of a status code.
constexpr std::uint32_t StatusFacility(StatusCode status) { return (status >> 16) & 0xFFu; }
constexpr std::uint32_t StatusCodeNumber(StatusCode status) { return status & 0xFFFFu; }
// A severe failure has both top bits set (top byte 0xC4).
constexpr bool StatusIsSevere(StatusCode status) { return (status >> 30) == 3u; }

// Agent family: broker, client libraries, module handlers.
inline constexpr StatusCode AGENT_S_OK = 0x04000000u;
inline constexpr StatusCode AGENT_E_FAILED = 0x84000001u;
inline constexpr StatusCode AGENT_E_INVALID_CALL = 0x84000002u;
inline constexpr StatusCode AGENT_E_INVALID_ARG = 0x84000003u;
inline constexpr StatusCode AGENT_E_NO_MEMORY = 0x84000004u;
inline constexpr StatusCode AGENT_E_BAD_FORMAT = 0x84000005u;
inline constexpr StatusCode AGENT_E_STOPPING = 0x84000006u;
inline constexpr StatusCode AGENT_E_WRONG_STATE = 0x84000008u;
inline constexpr StatusCode AGENT_E_ALREADY_REGISTERED = 0x84000009u;
inline constexpr StatusCode AGENT_E_SENDER_UNKNOWN = 0x8400000Au;
inline constexpr StatusCode AGENT_E_NOT_FOUND = 0x8400000Bu;
inline constexpr StatusCode AGENT_E_TIMEOUT = 0x8400000Cu;
inline constexpr StatusCode AGENT_E_UNKNOWN_NUMBER = 0x8400000Du;
inline constexpr StatusCode AGENT_E_UNSUPPORTED_MESSAGE = 0x8400000Fu;
inline constexpr StatusCode AGENT_E_QUEUE_FULL = 0x84000010u;

// Transfer service family (answers to the transfer messages).
inline constexpr StatusCode XFR_S_OK = 0x04040000u;
inline constexpr StatusCode XFR_E_REQUEST = 0x84040001u;
inline constexpr StatusCode XFR_E_BAD_REQUEST = 0x84040002u;
inline constexpr StatusCode XFR_E_FAILED = 0x84040004u;
inline constexpr StatusCode XFR_E_BUSY = 0x84040005u;
inline constexpr StatusCode XFR_E_RESOURCES = 0x84040006u;

// Certificate interface results (0 is success).
inline constexpr StatusCode CERTLINK_S_OK = 0u;
inline constexpr StatusCode CERTLINK_E_CM = 0x84090001u;
inline constexpr StatusCode CERTLINK_E_CM_SEVERE = 0xC4090001u;
inline constexpr StatusCode CERTLINK_E_FAILED = 0x84090005u;
inline constexpr StatusCode CERTLINK_E_POST = 0x84090010u;
inline constexpr StatusCode CERTLINK_E_READ_FILE = 0x84090011u;
inline constexpr StatusCode CERTLINK_E_NO_PUBLIC_KEY = 0x84090012u;
inline constexpr StatusCode CERTLINK_E_PUBLIC_KEY = 0x84090013u;

// ---------------------------------------------------------------------------------------------
// Message identifiers.

inline constexpr std::uint32_t kMaxMessagePriority = 15;

// Facilities (bits 23-16 of a message identifier and of a status code).
inline constexpr std::uint32_t kFacilityAgentControl = 0x00;
inline constexpr std::uint32_t kFacilityModuleLifeCycle = 0x01;
inline constexpr std::uint32_t kFacilityPolicy = 0x03;
inline constexpr std::uint32_t kFacilityTransfer = 0x04;
inline constexpr std::uint32_t kFacilityAlert = 0x06;
inline constexpr std::uint32_t kFacilityCertHandler = 0x09;
inline constexpr std::uint32_t kFacilityAuthAgent = 0x0B;

// Families (bits 27-24): 4 for agent, policy, transfer and alert, 0 for the certificate handler
// and the authentication agent. The broker ignores them.
inline constexpr std::uint32_t kFamilyAgent = 4;
inline constexpr std::uint32_t kFamilyApplication = 0;

constexpr std::uint32_t MessagePriority(MessageId id) { return id >> 28; }
constexpr std::uint32_t MessageFamily(MessageId id) { return (id >> 24) & 0xFu; }
constexpr std::uint32_t MessageFacility(MessageId id) { return (id >> 16) & 0xFFu; }
constexpr std::uint32_t MessageCode(MessageId id) { return id & 0xFFFFu; }
// Builds an identifier from its fields; each field is cut to its width.
constexpr MessageId MakeMessageId(std::uint32_t priority, std::uint32_t family,
                                  std::uint32_t facility, std::uint32_t code) {
  return ((priority & 0xFu) << 28) | ((family & 0xFu) << 24) | ((facility & 0xFFu) << 16) |
         (code & 0xFFFFu);
}

inline constexpr MessageId AGENT_MSG_QUERY_VERSION = 0x04000001u;
inline constexpr MessageId AGENT_MSG_TIMER_TICK = 0x04000002u;
inline constexpr MessageId AGENT_MSG_PREPARE_STOP = 0x04000003u;
inline constexpr MessageId AGENT_MSG_STOP = 0x04000004u;
inline constexpr MessageId BROKER_CMD_CLOSE_REGISTRATION = 0x04000100u;
inline constexpr MessageId BROKER_CMD_UNREGISTER_MODULE = 0x04000101u;
inline constexpr MessageId BROKER_CMD_STOP = 0x04000102u;
inline constexpr MessageId AGENT_MSG_MODULE_STARTED = 0x04010100u;
inline constexpr MessageId AGENT_MSG_MODULE_STOPPED = 0x04010101u;
inline constexpr MessageId AGENT_MSG_MODULE_STARTED_NOTICE = 0x14010100u;
inline constexpr MessageId CRH_MSG_API_REQUEST = 0x20090001u;
inline constexpr MessageId CRH_MSG_API_REPLY = 0x20090002u;
inline constexpr MessageId AUTH_MSG_TOKEN_STATE = 0x200B0064u;
inline constexpr MessageId AGENT_MSG_RESERVED_APP = 0x24000000u;
inline constexpr MessageId POLICY_MSG_GET = 0x24030001u;
inline constexpr MessageId POLICY_MSG_SET = 0x24030002u;
inline constexpr MessageId POLICY_MSG_GET_BLOCK = 0x24030004u;
inline constexpr MessageId POLICY_MSG_SUBSCRIBE = 0x24030005u;
inline constexpr MessageId POLICY_MSG_UNSUBSCRIBE = 0x24030006u;
inline constexpr MessageId POLICY_MSG_CHANGED = 0x24030007u;
inline constexpr MessageId POLICY_MSG_IMPORT_FILE = 0x2403000Au;
inline constexpr MessageId POLICY_MSG_GROUP_SET = 0x2403000Bu;
inline constexpr MessageId XFR_MSG_SUBMIT = 0x24040000u;
inline constexpr MessageId XFR_MSG_CANCEL = 0x24040001u;
inline constexpr MessageId XFR_MSG_STATUS = 0x24040002u;
inline constexpr MessageId XFR_MSG_HOST_INFO = 0x24040003u;
inline constexpr MessageId XFR_MSG_JOB_NOTICE = 0x24040005u;
inline constexpr MessageId XFR_MSG_JOB_CONFIRM = 0x24040006u;
inline constexpr MessageId XFR_MSG_POLL_NOW = 0x24040007u;
inline constexpr MessageId ALERT_MSG_SEND = 0x24060000u;

// Customary timeouts of the senders, in milliseconds.
inline constexpr std::int32_t kAgentMessageTimeoutMs = 2000;
inline constexpr std::int32_t kPolicyMessageTimeoutMs = 15000;

// ---------------------------------------------------------------------------------------------
// Module identifiers (dotted text; on the wire NUL-terminated).

namespace agentmsg {

// Root of the suite's own modules and of the management agent's.
inline constexpr std::string_view kAgentModuleRoot = "1.3.6.1.4.1.7392.11.1";

inline constexpr std::string_view kOidAgentUi = "1.3.6.1.4.1.7392.11.1.13.1";
inline constexpr std::string_view kOidTransferService = "1.3.6.1.4.1.7392.11.1.14";
inline constexpr std::string_view kOidPolicyManager = "1.3.6.1.4.1.7392.11.1.15";
inline constexpr std::string_view kOidCertHandler = "1.3.6.1.4.1.7392.11.1.16";
inline constexpr std::string_view kOidAlertHandler = "1.3.6.1.4.1.7392.11.1.18";
inline constexpr std::string_view kOidAgentController = "1.3.6.1.4.1.7392.11.1.22";
inline constexpr std::string_view kOidBrokerControl = "1.3.6.1.4.1.7392.11.1.23";
inline constexpr std::string_view kOidAuthAgent = "1.3.6.1.4.1.7392.11.1.24";

// Identifiers that travel in messages but are not registered by this system's modules.
inline constexpr std::string_view kOidAlertBridge = "1.3.6.1.4.1.7392.11.1.18.1.2";
inline constexpr std::string_view kOidLanguageValue = "1.3.6.1.4.1.7392.11.1.2";
inline constexpr std::string_view kOidAuthClientLogonHook = "1.3.6.1.4.1.7392.11.2.24.20";
inline constexpr std::string_view kOidAuthClientNetworkProvider = "1.3.6.1.4.1.7392.11.2.24.25";
inline constexpr std::string_view kOidAuthParty = "1.3.6.1.4.1.7392.17";
inline constexpr std::string_view kOidAlertSourceAuthAgent = "1.3.6.1.4.1.7392.11.2.24.30";

// True for the root of the suite's modules and every identifier below it ("<root>.<arcs>").
// Such identifiers may be registered only by privileged callers.
constexpr bool IsAgentModuleOid(std::string_view oid) {
  if (oid.size() < kAgentModuleRoot.size()) return false;
  if (oid.substr(0, kAgentModuleRoot.size()) != kAgentModuleRoot) return false;
  return oid.size() == kAgentModuleRoot.size() || oid[kAgentModuleRoot.size()] == '.';
}

// True for an identifier in canonical dotted form, the only form the broker registers: one or more
// arcs of decimal digits separated by single dots, no arc empty or with a leading zero ("0" alone
// is an arc), no blank, sign or other character, and no arc above 4294967295 (an arc is 32 bits
// wherever identifiers are packed). So no two spellings name one identifier: "1.3.6.01" and
// "1.3.6.1." are not canonical, and the broker compares what it registered as bytes. At most
// kMaxOidArcs arcs, as the packed form holds, so a canonical identifier is at most
// kMaxCanonicalOidBytes long.
inline constexpr std::size_t kMaxOidArcs = 128;
inline constexpr std::size_t kMaxCanonicalOidBytes = kMaxOidArcs * 10 + (kMaxOidArcs - 1);
constexpr bool IsCanonicalOid(std::string_view oid) {
  if (oid.empty() || oid.size() > kMaxCanonicalOidBytes) return false;
  std::size_t at = 0;
  std::size_t arcs = 0;
  while (true) {
    if (++arcs > kMaxOidArcs) return false;
    const std::size_t start = at;
    std::uint64_t value = 0;
    while (at < oid.size() && oid[at] >= '0' && oid[at] <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(oid[at] - '0');
      if (value > 0xFFFFFFFFull) return false;
      ++at;
    }
    const std::size_t digits = at - start;
    if (digits == 0) return false;                     // empty arc, or a character not a digit
    if (digits > 1 && oid[start] == '0') return false;  // leading zero
    if (at == oid.size()) return true;
    if (oid[at] != '.') return false;
    ++at;  // a dot must be followed by another arc
  }
}

// ---------------------------------------------------------------------------------------------
// Record sizes and fixed values carried in message data.

// `XfrRequest.size`; the transfer service refuses submit data shorter than this.
inline constexpr std::uint16_t kXfrRequestRecordSize = 26;
inline constexpr std::size_t kXfrSubmitMinDataSize = 26;
// `AlertRecord.size`: full form and short form (without the last two texts).
inline constexpr std::uint16_t kAlertRecordSizeFull = 42;
inline constexpr std::uint16_t kAlertRecordSizeShort = 34;

// Versions answered to AGENT_MSG_QUERY_VERSION.
inline constexpr std::uint32_t kVersionTransferService = 512;
inline constexpr std::uint32_t kVersionCertHandler = 1;
inline constexpr std::uint32_t kVersionAgentUi = 0;

// Selector carried by POLICY_MSG_GET_BLOCK.
inline constexpr std::uint32_t kPolicyBlockSelector = 48;

// A recipient holding more than this many queued messages refuses further ones.
inline constexpr std::uint32_t kMailboxQueueLimit = 1000;

// ---------------------------------------------------------------------------------------------
// Little-endian encoders and decoders.

// The one byte-coding home of the tree; named here too so that the catalog's users write
// agentmsg::PutLE32 beside the catalog's other encoders.
using platform::GetLE16;
using platform::GetLE32;
using platform::PutLE16;
using platform::PutLE32;

// One 32-bit value as message data: the version reply, job numbers (XFR_MSG_SUBMIT reply,
// XFR_MSG_CANCEL, XFR_MSG_STATUS), token-state bits, the POLICY_MSG_GET_BLOCK selector and the
// 32-bit results of policy requests.
inline std::vector<std::uint8_t> EncodeU32(std::uint32_t value) {
  std::vector<std::uint8_t> out(4);
  PutLE32(out.data(), value);
  return out;
}
// False when fewer than 4 bytes are given; bytes after the first 4 are ignored.
inline bool DecodeU32(const void* data, std::size_t length, std::uint32_t* value) {
  if (data == nullptr || value == nullptr || length < 4) return false;
  *value = GetLE32(static_cast<const std::uint8_t*>(data));
  return true;
}

// One 16-bit value: the XFR_MSG_JOB_CONFIRM reply (nonzero = go on).
inline std::vector<std::uint8_t> EncodeU16(std::uint16_t value) {
  std::vector<std::uint8_t> out(2);
  PutLE16(out.data(), value);
  return out;
}
inline bool DecodeU16(const void* data, std::size_t length, std::uint16_t* value) {
  if (data == nullptr || value == nullptr || length < 2) return false;
  *value = GetLE16(static_cast<const std::uint8_t*>(data));
  return true;
}

// The POLICY_MSG_GROUP_SET reply: 32-bit result, then 32-bit index.
inline std::vector<std::uint8_t> EncodeGroupSetReply(std::uint32_t result, std::uint32_t index) {
  std::vector<std::uint8_t> out(8);
  PutLE32(out.data(), result);
  PutLE32(out.data() + 4, index);
  return out;
}
inline bool DecodeGroupSetReply(const void* data, std::size_t length, std::uint32_t* result,
                                std::uint32_t* index) {
  if (data == nullptr || result == nullptr || index == nullptr || length < 8) return false;
  const auto* p = static_cast<const std::uint8_t*>(data);
  *result = GetLE32(p);
  *index = GetLE32(p + 4);
  return true;
}

// A module identifier as message data (BROKER_CMD_UNREGISTER_MODULE,
// AGENT_MSG_MODULE_STARTED_NOTICE): the text and its terminating NUL.
inline std::vector<std::uint8_t> EncodeOidData(std::string_view oid) {
  std::vector<std::uint8_t> out(oid.begin(), oid.end());
  out.push_back(0);
  return out;
}
// The identifier is the text up to the first NUL within `length`; data without a NUL is taken
// whole. Null or empty data gives an empty text, which names no module.
inline std::string DecodeOidData(const void* data, std::size_t length) {
  if (data == nullptr || length == 0) return std::string();
  const char* p = static_cast<const char*>(data);
  std::size_t n = 0;
  while (n < length && p[n] != '\0') ++n;
  return std::string(p, n);
}

}  // namespace agentmsg

#endif  // BROKER_AGENTMSG_AGENTMSG_H_
