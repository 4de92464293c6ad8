// The broker's local RPC interface on the wire: its identity, its endpoint, the procedure numbers
// and the encoders of every argument list, shared by the broker's server stubs and by agentlib.
//
// Each procedure's input and output are written in declaration order with the lrpc Writer:
// 32-bit integers little-endian; an [in, size_is(n)] array as its own 32-bit size n followed by a
// conformant array (u32 count, bytes) whose count must equal n; an [out] pointer to an array as
// its size followed by a unique-pointer array (absent when the size is 0 or less); a context handle
// as its 64-bit number. The procedure's StatusCode comes last in every output. Nothing is read or
// written through the layout of a native struct.
#ifndef BROKER_WIRE_BROKER_INTERFACE_H_
#define BROKER_WIRE_BROKER_INTERFACE_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "broker/agentmsg/agentmsg.h"
#include "platform/lrpc/lrpc.h"

namespace broker::rpc {

inline constexpr char kBrokerInterfaceUuid[] = "7c41e2a9-3b58-11d2-9d07-0a6e5f18c3b4";
inline constexpr std::uint16_t kBrokerInterfaceMajor = 1;
inline constexpr std::uint16_t kBrokerInterfaceMinor = 0;
inline constexpr char kBrokerEndpoint[] = "MessageBroker";

// The interface's identity (never fails: the UUID text is fixed).
platform::lrpc::InterfaceId BrokerInterfaceId();

// Procedure numbers.
enum Opnum : std::uint32_t {
  kOpRegisterModule = 0,
  kOpUnregisterModule = 1,
  kOpSendMessage = 2,
  kOpPostMessage = 3,
  kOpGetMessage = 4,
  kOpReplyMessage = 5,
  // A pump's round in one call: the reply to the message it handled last (when that one needs a
  // reply), then a get that may return several queued messages at once.
  kOpReplyAndGetMessages = 6,
  kOpCount = 7,
};

// Most messages one kOpReplyAndGetMessages hands back, and the data size after which it takes no
// further message (a single message may be larger).
inline constexpr std::int32_t kMaxMessagesPerGet = 64;
inline constexpr std::size_t kGetBatchBytes = 256u * 1024u;

// Kind tag of the module context handle in the server's handle table.
inline constexpr std::uint32_t kModuleContextKind = 0x4D4F4455;  // "MODU"

// ---- Argument lists ----------------------------------------------------------------------------
// Each struct holds one procedure's [in] or [out] arguments. Encode appends them to a Writer;
// Decode reads them and fails (false) for truncated or inconsistent input (a size that does not
// match its array, a negative size with data). Views returned by Decode point into the reader's
// buffer; an empty array is an empty view with a non-null data pointer.

struct RegisterIn {
  std::int32_t oidSize = 0;
  std::span<const std::uint8_t> oid;
  void Encode(platform::lrpc::Writer& w) const;
  bool Decode(platform::lrpc::Reader& r);
};
struct RegisterOut {
  std::uint64_t module = 0;
  StatusCode result = 0;
  void Encode(platform::lrpc::Writer& w) const;
  bool Decode(platform::lrpc::Reader& r);
};

struct UnregisterIn {
  std::uint64_t module = 0;
  void Encode(platform::lrpc::Writer& w) const;
  bool Decode(platform::lrpc::Reader& r);
};
struct UnregisterOut {
  std::uint64_t module = 0;
  StatusCode result = 0;
  void Encode(platform::lrpc::Writer& w) const;
  bool Decode(platform::lrpc::Reader& r);
};

struct SendIn {
  std::uint64_t module = 0;
  std::int32_t oidSize = 0;
  std::span<const std::uint8_t> recipientOid;
  std::int32_t dataSize = 0;
  std::span<const std::uint8_t> data;
  MessageId messageId = 0;
  std::int32_t timeoutMs = 0;
  void Encode(platform::lrpc::Writer& w) const;
  bool Decode(platform::lrpc::Reader& r);
};
struct SendOut {
  std::int32_t responseSize = 0;
  std::vector<std::uint8_t> response;  // responseSize bytes, empty when responseSize <= 0
  StatusCode responseStatus = 0;
  StatusCode result = 0;
  void Encode(platform::lrpc::Writer& w) const;
  bool Decode(platform::lrpc::Reader& r);
};

// A post carries the same [in] arguments as a send, in the same order.
using PostIn = SendIn;
struct PostOut {
  StatusCode result = 0;
  void Encode(platform::lrpc::Writer& w) const;
  bool Decode(platform::lrpc::Reader& r);
};

struct GetIn {
  std::uint64_t module = 0;
  std::int32_t timeoutMs = 0;
  void Encode(platform::lrpc::Writer& w) const;
  bool Decode(platform::lrpc::Reader& r);
};
struct GetOut {
  std::int32_t senderSize = 0;
  std::vector<std::uint8_t> senderOid;  // senderSize bytes, the NUL included
  std::int32_t dataSize = 0;
  std::vector<std::uint8_t> data;
  MessageId messageId = 0;
  DeliveryNumber deliveryNumber = kNoDeliveryNumber;
  std::int32_t needsReply = 0;
  // The user (uid) of the process that handed the message to the broker, as the kernel reported
  // it to the broker: a module may share what it keeps for others by user.
  std::uint32_t senderUser = 0;
  StatusCode result = 0;
  void Encode(platform::lrpc::Writer& w) const;
  bool Decode(platform::lrpc::Reader& r);
};

struct ReplyIn {
  std::uint64_t module = 0;
  std::int32_t dataSize = 0;
  std::span<const std::uint8_t> data;
  DeliveryNumber deliveryNumber = kNoDeliveryNumber;
  StatusCode status = 0;
  void Encode(platform::lrpc::Writer& w) const;
  bool Decode(platform::lrpc::Reader& r);
};
struct ReplyOut {
  StatusCode result = 0;
  void Encode(platform::lrpc::Writer& w) const;
  bool Decode(platform::lrpc::Reader& r);
};

// kOpReplyAndGetMessages. When hasReply is not 0 the reply fields are those of ReplyIn and the
// reply is stored first, exactly as kOpReplyMessage would (replyResult tells how it went); the get
// runs whatever that result. The get waits as kOpGetMessage does for the first message, then takes
// without waiting the messages queued behind it, in queue order, until maxMessages (at most
// kMaxMessagesPerGet) are taken, kGetBatchBytes of data are reached, or a message that needs a
// reply was taken: such a message is always the last of a batch. result is the first get's
// result; messages is empty unless it succeeded.
struct ReplyAndGetIn {
  std::uint64_t module = 0;
  std::int32_t hasReply = 0;
  std::int32_t dataSize = 0;
  std::span<const std::uint8_t> data;
  DeliveryNumber deliveryNumber = kNoDeliveryNumber;
  StatusCode status = 0;
  std::int32_t timeoutMs = 0;
  std::int32_t maxMessages = 1;
  void Encode(platform::lrpc::Writer& w) const;
  bool Decode(platform::lrpc::Reader& r);
};
struct ReplyAndGetOut {
  StatusCode replyResult = 0;
  std::vector<GetOut> messages;  // each with result AGENT_S_OK
  StatusCode result = 0;
  void Encode(platform::lrpc::Writer& w) const;
  bool Decode(platform::lrpc::Reader& r);
};

// An identifier as it travels: the text and its NUL.
std::vector<std::uint8_t> OidWireBytes(const std::string& oid);

// The identifier in a received block: the text up to its first NUL, or the whole block.
std::string OidFromWire(std::span<const std::uint8_t> bytes);

}  // namespace broker::rpc

#endif  // BROKER_WIRE_BROKER_INTERFACE_H_
