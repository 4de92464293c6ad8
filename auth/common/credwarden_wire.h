// The authentication RPC interface as both sides speak it: its identity, its procedure numbers
// and the encoders of its compound wire types (buffer lists, single buffer nodes, error-trace
// lists, key properties). Scalars, texts and byte arrays are the lrpc layer's own (Writer/Reader).
//
// Wire forms (little-endian, as lrpc writes them):
// - buffer node (unique pointer): u8 present; when present u32 size, then the data as an optional
//   byte array (u8 present, u32 count, bytes) whose count must equal size.
// - buffer list: nodes one after another, each with u8 1, closed by u8 0.
// - error-trace list: per entry u8 1, u32 code, u32 length, the text as an optional byte array of
//   `length` bytes that ends with its NUL; closed by u8 0.
// - key properties: u32 value, buffer list.
// Lists are read into malloc'ed chains of the plug-in interface's records (credwarden_plugin.h)
// and released with the Free functions below, which wipe the bytes first (buffer lists carry
// credential values).
#ifndef AUTH_COMMON_CREDWARDEN_WIRE_H_
#define AUTH_COMMON_CREDWARDEN_WIRE_H_

#include <cstdint>

#include "auth/common/credwarden_plugin.h"
#include "platform/lrpc/lrpc.h"

namespace credwarden {

inline constexpr char kInterfaceUuid[] = "e35d0f6c-5a92-11d3-b874-0c2d61a7e940";
inline constexpr uint16_t kInterfaceMajor = 1;
inline constexpr uint16_t kInterfaceMinor = 0;
inline constexpr char kEndpoint[] = "MorvaskAuthenticationAgent";
inline constexpr unsigned kMaxCalls = 20;
inline constexpr unsigned kMinThreads = 1;

// The interface identity; never fails for the constant above.
platform::lrpc::InterfaceId InterfaceIdentity();

// Context handle kinds.
enum ContextKind : uint32_t {
  kClientHandle = 0,
  kKeyHandle = 1,
  kHookHandle = 2,
};

enum Opnum : uint32_t {
  kShutdown = 0,
  kInitialize = 1,
  kGetKeyContextByUsage = 2,
  kFreeKeyContext = 3,
  kGetCertificate = 4,
  kGetPublicKey = 5,
  kSign = 6,
  kVerify = 7,
  kReadData = 8,
  kGetStatus = 9,
  kRegisterEvent = 10,
  kGetUsage = 11,
  kGetCertificateId = 12,
  kGetEntries = 13,
  kAddEntry = 14,
  kRemoveEntry = 15,
  kEncrypt = 16,
  kGinaGetSmcDescription = 17,
  kGinaProvidePincode = 18,
  kExecParams = 19,
  kUninitialize = 20,
  kGinaInitHook = 21,
  kGinaHookCredwarden = 22,
  kGinaNotify = 23,
  kGinaReadPolicy = 24,
  kGinaWritePolicy = 25,
  kGetErrorTrace = 26,
  kGetVersion = 27,
  kSetExplanation = 28,
  kGenerateKeys = 29,
  kGetKeyContext = 30,
  kInsertCertificate = 31,
  kGetKeyIdList = 32,
  kGetKeyProperties = 33,
  kDecrypt = 34,
  kWriteData = 35,
  kGetKeyId = 36,
  kOpnumCount = 37,
};

// The one callback from server to client.
inline constexpr uint32_t kGinaCallback = 0;

// Buffer lists.
void WriteBufferList(platform::lrpc::Writer& out, const credwarden_buffer* list);
// Reads a list into *list (null for an empty one). False, with *list null and nothing allocated,
// for malformed input or when memory is short.
bool ReadBufferList(platform::lrpc::Reader& in, credwarden_buffer** list);
void FreeBufferList(credwarden_buffer* list);

// A single node (null: none).
void WriteBufferNode(platform::lrpc::Writer& out, const credwarden_buffer* node);
bool ReadBufferNode(platform::lrpc::Reader& in, credwarden_buffer** node);

// Error-trace lists.
void WriteErrorTrace(platform::lrpc::Writer& out, const credwarden_error_trace* list);
bool ReadErrorTrace(platform::lrpc::Reader& in, credwarden_error_trace** list);
void FreeErrorTrace(credwarden_error_trace* list);

// Key properties (the list inside is the caller's to free with FreeBufferList).
void WriteKeyProperties(platform::lrpc::Writer& out, const credwarden_key_properties& props);
bool ReadKeyProperties(platform::lrpc::Reader& in, credwarden_key_properties* props);

}  // namespace credwarden

#endif  // AUTH_COMMON_CREDWARDEN_WIRE_H_
