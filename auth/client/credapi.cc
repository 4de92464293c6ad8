// credapi: each export becomes one procedure of the authentication RPC interface over the local
// RPC layer. See credapi.h.
#include "auth/client/credapi.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "auth/common/credwarden_wire.h"
#include "auth/common/system_error.h"
#include "platform/base/base.h"
#include "platform/lrpc/lrpc.h"
#include "platform/text/text.h"
#include "platform/version/version.h"

namespace {

using platform::lrpc::Binding;
using platform::lrpc::Reader;
using platform::lrpc::RpcStatus;
using platform::lrpc::Writer;
namespace wire = credwarden;

constexpr char kLibraryVersion[] = "2.00.125";
constexpr size_t kTextBuffer = 1024;

// The process's binding, shared by its connections and released with the last of them. A forked
// child does not use its parent's: it makes its own at its first Initialize.
struct SharedBinding {
  std::mutex mutex;
  std::shared_ptr<Binding> binding;
  unsigned connections = 0;
  pid_t owner = 0;
};
SharedBinding& Shared() {
  static SharedBinding* shared = new SharedBinding;
  return *shared;
}

std::atomic<uint32_t> g_last_status{0};
std::atomic<CREDWARDEN_GINA_CALLBACK> g_callback{nullptr};
std::atomic<uint32_t> g_callback_value{0};
credwarden_buffer* g_cursor = nullptr;
char g_error_text[kTextBuffer];
char g_version_text[kTextBuffer];

RpcStatus CallbackProcedure(Reader& in, Writer& out) {
  uint32_t value = 0;
  if (!in.U32(&value)) return in.status();
  CREDWARDEN_GINA_CALLBACK fn = g_callback.load();
  out.U32(fn != nullptr ? fn(value, g_callback_value.load()) : 0u);
  return platform::lrpc::RPC_S_OK;
}

// The binding of this process (made when `create`), or null.
std::shared_ptr<Binding> CurrentBinding(bool create, RpcStatus* status) {
  SharedBinding& s = Shared();
  std::lock_guard<std::mutex> hold(s.mutex);
  const pid_t self = ::getpid();
  if (s.owner != self) {
    // The parent's binding is not ours to close: its sockets stay the parent's.
    if (s.binding != nullptr) new std::shared_ptr<Binding>(std::move(s.binding));
    s.binding.reset();
    s.connections = 0;
    s.owner = self;
  }
  if (s.binding == nullptr && create) {
    std::unique_ptr<Binding> made;
    // Requests and answers carry PINs, passphrases and credential values: the runtime's buffers
    // are wiped as they go.
    platform::lrpc::BindingOptions options;
    options.wipe_buffers = true;
    *status = Binding::Create(wire::kEndpoint, wire::InterfaceIdentity(), &made, options);
    if (*status != platform::lrpc::RPC_S_OK) return nullptr;
    made->RegisterCallback(wire::kGinaCallback, CallbackProcedure);
    s.binding = std::move(made);
  }
  if (s.binding == nullptr) *status = platform::lrpc::RPC_S_INVALID_BINDING;
  return s.binding;
}

void ConnectionOpened() {
  std::lock_guard<std::mutex> hold(Shared().mutex);
  ++Shared().connections;
}

// Drops the binding when no connection of the process is left.
void ConnectionClosed(bool counted) {
  SharedBinding& s = Shared();
  std::shared_ptr<Binding> last;
  {
    std::lock_guard<std::mutex> hold(s.mutex);
    if (s.owner != ::getpid()) return;
    if (counted && s.connections > 0) --s.connections;
    if (s.connections == 0) last = std::move(s.binding);
  }
}

// One call: 0 with the reply, or the RPC status (kept as the last RPC status). Without a binding
// the process holds no connection: RPC_S_INVALID_BINDING, which CallFailed tells apart.
RpcStatus Call(uint32_t opnum, const Writer& in, std::vector<uint8_t>* reply) {
  RpcStatus status = platform::lrpc::RPC_S_OK;
  std::shared_ptr<Binding> binding = CurrentBinding(false, &status);
  if (binding == nullptr) return status;
  status = binding->Call(opnum, in, reply);
  if (status != platform::lrpc::RPC_S_OK) g_last_status = status;
  return status;
}

// The result of a call with `handle` that did not reach the agent: a handle that a process without
// connections still passes was released, and is answered as the agent answers a released handle
// (2); an RPC failure, and a null handle that the RPC layer refuses, are 3.
uint32_t CallFailed(RpcStatus status, uint64_t handle) {
  if (status == platform::lrpc::RPC_S_INVALID_BINDING && handle != 0)
    return CREDWARDEN_NOT_INITIALIZED;
  g_last_status = status;
  return CREDWARDEN_INTERNAL_ERROR;
}

// Reply decoding failures count as RPC failures.
uint32_t Failed(const Reader& r) {
  g_last_status = r.status();
  return CREDWARDEN_INTERNAL_ERROR;
}

uint64_t Wire(CREDWARDEN_HANDLE h) { return static_cast<uint64_t>(h); }

// Bytes out of a reply: a malloc'ed copy (none for an empty array).
bool TakeBytes(Reader& r, uint8_t** out, uint32_t* length) {
  std::span<const uint8_t> bytes;
  uint32_t n = 0;
  if (!r.Bytes(&bytes) || !r.U32(&n) || n != bytes.size()) return false;
  uint8_t* copy = nullptr;
  if (n != 0) {
    copy = static_cast<uint8_t*>(std::malloc(n));
    if (copy == nullptr) return false;
    std::memcpy(copy, bytes.data(), n);
  }
  *out = copy;
  *length = n;
  return true;
}

// A procedure whose inputs are the handle and what `write` adds; decodes the result code and
// hands the rest of the reply to `read` on success of the call.
template <typename WriteFn, typename ReadFn>
uint32_t Simple(uint32_t opnum, uint64_t handle, WriteFn write, ReadFn read) {
  Writer in;
  in.WipeOnRelease();
  in.ContextHandle(handle);
  write(in);
  std::vector<uint8_t> reply;
  // Requests and replies may carry passphrases and credential values: no copy stays behind.
  struct Wipe {
    Writer& in;
    std::vector<uint8_t>& reply;
    ~Wipe() {
      if (in.size() != 0) OPENSSL_cleanse(in.mutable_data().data(), in.size());
      if (!reply.empty()) OPENSSL_cleanse(reply.data(), reply.size());
    }
  } wipe{in, reply};
  if (RpcStatus st = Call(opnum, in, &reply); st != platform::lrpc::RPC_S_OK)
    return CallFailed(st, handle);
  Reader r(reply);
  uint32_t result = 0;
  if (!r.U32(&result)) return Failed(r);
  if (!read(r, result)) return Failed(r);
  return result;
}

const auto kNoInput = [](Writer&) {};
const auto kNoOutput = [](Reader&, uint32_t) { return true; };

uint32_t BytesOut(uint32_t opnum, uint64_t handle, uint64_t key, uint8_t** out, uint32_t* length) {
  return Simple(
      opnum, handle, [&](Writer& in) { in.ContextHandle(key); },
      [&](Reader& r, uint32_t) { return TakeBytes(r, out, length); });
}

// The copy helpers of the error text.
void CopyCut(char* buffer, const std::string& text) {
  const size_t n = text.size() < kTextBuffer - 1 ? text.size() : kTextBuffer - 1;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

bool AnsiToUtf8(const std::string& ansi, std::string* utf8) {
  if (platform::IsWindowsNT()) return platform::text::AnsiToUtf8(ansi, utf8);
  std::u16string wide;
  if (!platform::text::AnsiToWide(ansi, &wide)) return false;
  // The 9x conversion fails past 65535 bytes.
  return platform::text::WideToUtf8ByUnit(wide, utf8, 65535);
}

std::string RpcText(uint32_t status) {
  return "RPC: " + credwarden::SystemErrorText(status != 0 ? status : platform::GetLastError());
}

}  // namespace

extern "C" {

uint32_t CREDWARDEN_Initialize(const char* module_identifier, uint32_t,
                               CREDWARDEN_HANDLE* out_handle) {
  g_last_status = 0;
  RpcStatus status = platform::lrpc::RPC_S_OK;
  std::shared_ptr<Binding> binding = CurrentBinding(true, &status);
  auto fail = [](RpcStatus st) {
    g_last_status = st;
    ConnectionClosed(false);
    return st == platform::lrpc::RPC_S_SERVER_UNAVAILABLE ? CREDWARDEN_NOT_AVAILABLE
                                                          : CREDWARDEN_INTERNAL_ERROR;
  };
  if (binding == nullptr) return fail(status);
  Writer in;
  in.String(module_identifier != nullptr ? module_identifier : "");
  in.String(kLibraryVersion);
  in.U32(static_cast<uint32_t>(::getpid()));
  std::vector<uint8_t> reply;
  status = binding->Call(wire::kInitialize, in, &reply);
  if (status != platform::lrpc::RPC_S_OK) return fail(status);
  Reader r(reply);
  uint32_t result = 0;
  uint64_t handle = 0;
  if (!r.U32(&result) || !r.ContextHandle(&handle)) return fail(r.status());
  if (result == CREDWARDEN_OK) ConnectionOpened();
  else ConnectionClosed(false);
  if (out_handle != nullptr) *out_handle = static_cast<CREDWARDEN_HANDLE>(handle);
  return result;
}

uint32_t CREDWARDEN_Uninitialize(CREDWARDEN_HANDLE handle) {
  g_last_status = 0;
  if (handle == 0) return CREDWARDEN_NOT_INITIALIZED;
  Writer in;
  in.ContextHandle(Wire(handle));
  std::vector<uint8_t> reply;
  if (RpcStatus st = Call(wire::kUninitialize, in, &reply); st != platform::lrpc::RPC_S_OK)
    return CallFailed(st, Wire(handle));
  Reader r(reply);
  uint32_t result = 0;
  if (!r.U32(&result)) return Failed(r);
  ConnectionClosed(result == CREDWARDEN_OK);
  return result;
}

const char* CREDWARDEN_VersionStr(CREDWARDEN_HANDLE handle) {
  if (handle == 0) return kLibraryVersion;
  Writer in;
  in.ContextHandle(Wire(handle));
  std::vector<uint8_t> reply;
  RpcStatus status = platform::lrpc::RPC_S_OK;
  std::shared_ptr<Binding> binding = CurrentBinding(false, &status);
  if (binding == nullptr || binding->Call(wire::kGetVersion, in, &reply) != 0)
    return kLibraryVersion;
  Reader r(reply);
  uint32_t result = 0;
  std::string version;
  bool present = false;
  if (!r.U32(&result) || !r.OptionalString(&version, &present) || result != CREDWARDEN_OK)
    return kLibraryVersion;
  std::snprintf(g_version_text, sizeof g_version_text, "credwarden %s: api %s", version.c_str(),
                kLibraryVersion);
  return g_version_text;
}

const char* CREDWARDEN_ErrorToString(CREDWARDEN_HANDLE handle, uint32_t code) {
  std::memset(g_error_text, 0, sizeof g_error_text);
  std::string text;
  if (handle == 0) {
    text = RpcText(g_last_status.load());
  } else {
    Writer in;
    in.ContextHandle(Wire(handle));
    std::vector<uint8_t> reply;
    RpcStatus status = platform::lrpc::RPC_S_OK;
    std::shared_ptr<Binding> binding = CurrentBinding(false, &status);
    if (binding != nullptr) status = binding->Call(wire::kGetErrorTrace, in, &reply);
    Reader r(reply);
    uint32_t result = 0;
    credwarden_error_trace* trace = nullptr;
    if (binding == nullptr) {
      // No connection left: the handle was released, and the agent keeps no trace for it.
      text = g_last_status.load() != 0 ? RpcText(g_last_status.load())
                                       : credwarden_result_name(code);
    } else if (status != 0 || !r.U32(&result) || !wire::ReadErrorTrace(r, &trace)) {
      text = "CREDWARDEN_INTERNAL_ERROR";
    } else if (trace != nullptr) {
      for (credwarden_error_trace* e = trace; e != nullptr; e = e->next) {
        if (e != trace) text += "\n";
        if (e->text != nullptr && e->length > 0)
          text.append(reinterpret_cast<const char*>(e->text), strnlen(reinterpret_cast<const char*>(e->text), e->length));
      }
      wire::FreeErrorTrace(trace);
    } else if (result != CREDWARDEN_OK) {
      // The name of the code the caller asks about, as the result-code table gives it.
      text = g_last_status.load() != 0 ? RpcText(g_last_status.load())
                                       : credwarden_result_name(code);
    }
  }
  CopyCut(g_error_text, text);
  std::string utf8;
  if (AnsiToUtf8(g_error_text, &utf8)) CopyCut(g_error_text, utf8);
  return g_error_text;
}

void CREDWARDEN_DelayloadInitialize(void) { g_last_status = 0; }

uint32_t CREDWARDEN_SetPincodeExplanation(CREDWARDEN_HANDLE handle, const char* text,
                                          uint32_t value) {
  g_last_status = 0;
  if (handle == 0) return CREDWARDEN_NOT_INITIALIZED;
  return Simple(
      wire::kSetExplanation, Wire(handle),
      [&](Writer& in) {
        in.String(text != nullptr ? text : "");
        in.U32(value);
      },
      kNoOutput);
}

uint32_t CREDWARDEN_GetStatus(CREDWARDEN_HANDLE handle, uint32_t* status) {
  g_last_status = 0;
  if (handle == 0) return CREDWARDEN_NOT_INITIALIZED;
  uint32_t v = 0;
  uint32_t result = Simple(wire::kGetStatus, Wire(handle), kNoInput,
                           [&](Reader& r, uint32_t) { return r.U32(&v); });
  if (result != CREDWARDEN_INTERNAL_ERROR || g_last_status.load() == 0) {
    if (status != nullptr) *status = v;
  }
  return result;
}

uint32_t CREDWARDEN_GetUsage(CREDWARDEN_HANDLE handle, uint32_t* usage) {
  g_last_status = 0;
  if (handle == 0) return CREDWARDEN_NOT_INITIALIZED;
  uint32_t v = 0;
  uint32_t result = Simple(wire::kGetUsage, Wire(handle), kNoInput,
                           [&](Reader& r, uint32_t) { return r.U32(&v); });
  if (result != CREDWARDEN_INTERNAL_ERROR || g_last_status.load() == 0) {
    if (usage != nullptr) *usage = v;
  }
  return result;
}

uint32_t CREDWARDEN_RegisterEvent(CREDWARDEN_HANDLE handle, uint32_t event_mask) {
  g_last_status = 0;
  if (handle == 0) return CREDWARDEN_NOT_INITIALIZED;
  return Simple(wire::kRegisterEvent, Wire(handle), [&](Writer& in) { in.U32(event_mask); },
                kNoOutput);
}

uint32_t CREDWARDEN_GetKeyContext(CREDWARDEN_HANDLE handle, uint32_t key_type, uint32_t usage,
                                  const credwarden_buffer* key_id, CREDWARDEN_HANDLE* out_key) {
  g_last_status = 0;
  if (handle == 0) return CREDWARDEN_NOT_INITIALIZED;
  const credwarden_buffer none{0, nullptr, nullptr};
  uint64_t key = 0;
  bool got = false;
  uint32_t result = Simple(
      wire::kGetKeyContext, Wire(handle),
      [&](Writer& in) {
        in.U32(key_type);
        in.U32(usage);
        wire::WriteBufferNode(in, key_id != nullptr ? key_id : &none);
      },
      [&](Reader& r, uint32_t) { return got = r.ContextHandle(&key); });
  if (got && out_key != nullptr) *out_key = static_cast<CREDWARDEN_HANDLE>(key);
  return result;
}

uint32_t CREDWARDEN_FreeKeyContext(CREDWARDEN_HANDLE handle, CREDWARDEN_HANDLE key) {
  g_last_status = 0;
  if (handle == 0) return CREDWARDEN_NOT_INITIALIZED;
  return Simple(wire::kFreeKeyContext, Wire(handle),
                [&](Writer& in) { in.ContextHandle(Wire(key)); }, kNoOutput);
}

uint32_t CREDWARDEN_GetCertificate(CREDWARDEN_HANDLE handle, CREDWARDEN_HANDLE key,
                                   uint8_t** out, uint32_t* out_length) {
  g_last_status = 0;
  if (handle == 0) return CREDWARDEN_NOT_INITIALIZED;
  return BytesOut(wire::kGetCertificate, Wire(handle), Wire(key), out, out_length);
}

uint32_t CREDWARDEN_GetPublicKey(CREDWARDEN_HANDLE handle, CREDWARDEN_HANDLE key, uint8_t** out,
                                 uint32_t* out_length) {
  g_last_status = 0;
  if (handle == 0) return CREDWARDEN_NOT_INITIALIZED;
  return BytesOut(wire::kGetPublicKey, Wire(handle), Wire(key), out, out_length);
}

uint32_t CREDWARDEN_GetCertificateId(CREDWARDEN_HANDLE handle, CREDWARDEN_HANDLE key,
                                     uint8_t** out, uint32_t* out_length) {
  g_last_status = 0;
  if (handle == 0) return CREDWARDEN_NOT_INITIALIZED;
  return BytesOut(wire::kGetCertificateId, Wire(handle), Wire(key), out, out_length);
}

uint32_t CREDWARDEN_Sign(CREDWARDEN_HANDLE handle, CREDWARDEN_HANDLE key, const uint8_t* data,
                         uint32_t length, uint8_t** signature, uint32_t* signature_length) {
  g_last_status = 0;
  if (handle == 0) return CREDWARDEN_NOT_INITIALIZED;
  return Simple(
      wire::kSign, Wire(handle),
      [&](Writer& in) {
        in.ContextHandle(Wire(key));
        in.Bytes(data, data != nullptr ? length : 0);
        in.U32(data != nullptr ? length : 0);
      },
      [&](Reader& r, uint32_t) { return TakeBytes(r, signature, signature_length); });
}

uint32_t CREDWARDEN_Verify(CREDWARDEN_HANDLE handle, CREDWARDEN_HANDLE key, const uint8_t* data,
                           uint32_t length, const uint8_t* signature, uint32_t signature_length) {
  g_last_status = 0;
  if (handle == 0) return CREDWARDEN_NOT_INITIALIZED;
  return Simple(
      wire::kVerify, Wire(handle),
      [&](Writer& in) {
        in.ContextHandle(Wire(key));
        in.Bytes(data, data != nullptr ? length : 0);
        in.U32(data != nullptr ? length : 0);
        in.Bytes(signature, signature != nullptr ? signature_length : 0);
        in.U32(signature != nullptr ? signature_length : 0);
      },
      kNoOutput);
}

uint32_t CREDWARDEN_ReadData(CREDWARDEN_HANDLE handle, const char* label, const char* application,
                             uint8_t** out, uint32_t* out_length) {
  g_last_status = 0;
  if (handle == 0) return CREDWARDEN_NOT_INITIALIZED;
  return Simple(
      wire::kReadData, Wire(handle),
      [&](Writer& in) {
        in.String(label != nullptr ? label : "");
        in.String(application != nullptr ? application : "");
      },
      [&](Reader& r, uint32_t) { return TakeBytes(r, out, out_length); });
}

uint32_t CREDWARDEN_GetEntries(CREDWARDEN_HANDLE handle, const char* service, const char* user,
                               uint32_t flags, credwarden_buffer** out_list) {
  g_last_status = 0;
  if (out_list != nullptr) *out_list = nullptr;
  if (handle == 0) return CREDWARDEN_NOT_INITIALIZED;
  return Simple(
      wire::kGetEntries, Wire(handle),
      [&](Writer& in) {
        in.String(service != nullptr ? service : "");
        in.String(user != nullptr ? user : "");
        in.U32(flags);
      },
      [&](Reader& r, uint32_t) {
        credwarden_buffer* list = nullptr;
        if (!wire::ReadBufferList(r, &list)) return false;
        if (out_list != nullptr) *out_list = list;
        else wire::FreeBufferList(list);
        return true;
      });
}

static uint32_t EntryCall(uint32_t opnum, CREDWARDEN_HANDLE handle, const char* service,
                          const char* user, uint32_t flags, const uint8_t* value,
                          uint32_t length) {
  g_last_status = 0;
  if (handle == 0) return CREDWARDEN_NOT_INITIALIZED;
  return Simple(
      opnum, Wire(handle),
      [&](Writer& in) {
        in.String(service != nullptr ? service : "");
        in.String(user != nullptr ? user : "");
        in.U32(flags);
        in.Bytes(value, value != nullptr ? length : 0);
        in.U32(value != nullptr ? length : 0);
      },
      kNoOutput);
}

uint32_t CREDWARDEN_AddEntry(CREDWARDEN_HANDLE handle, const char* service, const char* user,
                             uint32_t flags, const uint8_t* value, uint32_t length) {
  return EntryCall(wire::kAddEntry, handle, service, user, flags, value, length);
}

uint32_t CREDWARDEN_RemoveEntry(CREDWARDEN_HANDLE handle, const char* service, const char* user,
                                uint32_t flags, const uint8_t* value, uint32_t length) {
  return EntryCall(wire::kRemoveEntry, handle, service, user, flags, value, length);
}

uint32_t CREDWARDEN_FreePtr(CREDWARDEN_HANDLE, void* pointer, uint32_t length) {
  if (length != 0 && pointer != nullptr) {
    OPENSSL_cleanse(pointer, length);  // may be a credential value
    std::free(pointer);
  }
  return 0;
}

uint32_t CREDWARDEN_FreeBuffer(CREDWARDEN_HANDLE, credwarden_buffer* list) {
  wire::FreeBufferList(list);
  return 0;
}

credwarden_buffer* CREDWARDEN_BufferInit(void) {
  return static_cast<credwarden_buffer*>(std::calloc(1, sizeof(credwarden_buffer)));
}

uint32_t CREDWARDEN_BufferAdd(credwarden_buffer* list, const void* data, uint32_t size) {
  if (list == nullptr) return 0;
  credwarden_buffer* node = list;
  credwarden_buffer* last_full = nullptr;
  while (node != nullptr && node->size != 0) {
    last_full = node;
    node = node->next;
  }
  if (node == nullptr) {
    node = CREDWARDEN_BufferInit();
    if (node == nullptr) return 0;
    last_full->next = node;
  }
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(size != 0 ? size : 1));
  if (copy == nullptr) return 0;
  if (size != 0 && data != nullptr) std::memcpy(copy, data, size);
  if (node->data != nullptr) std::free(node->data);
  node->data = copy;
  node->size = size;
  return 1;
}

static uint32_t Deliver(uint8_t** data, uint32_t* size) {
  if (g_cursor == nullptr || g_cursor->data == nullptr) return CREDWARDEN_NOT_FOUND;
  if (data != nullptr) *data = g_cursor->data;
  if (size != nullptr) *size = g_cursor->size;
  g_cursor = g_cursor->next;
  return 0;
}

uint32_t CREDWARDEN_BufferFirst(credwarden_buffer* list, uint8_t** data, uint32_t* size) {
  g_cursor = list;
  return Deliver(data, size);
}

uint32_t CREDWARDEN_BufferNext(uint32_t, uint8_t** data, uint32_t* size) {
  return Deliver(data, size);
}

uint32_t CREDWARDEN_GinaRegisterCallback(CREDWARDEN_GINA_CALLBACK callback, uint32_t user_value) {
  g_callback_value = user_value;
  g_callback = callback;
  return 0;
}

uint32_t CREDWARDEN_InitHookCredwarden(CREDWARDEN_HANDLE handle, CREDWARDEN_HANDLE* out_hook) {
  g_last_status = 0;
  uint64_t hook = 0;
  bool got = false;
  uint32_t result = Simple(wire::kGinaInitHook, Wire(handle), kNoInput,
                           [&](Reader& r, uint32_t) { return got = r.ContextHandle(&hook); });
  if (got && out_hook != nullptr) *out_hook = static_cast<CREDWARDEN_HANDLE>(hook);
  return result;
}

uint32_t CREDWARDEN_GinaHookCredwarden(CREDWARDEN_HANDLE hook) {
  g_last_status = 0;
  return Simple(wire::kGinaHookCredwarden, Wire(hook), kNoInput, kNoOutput);
}

uint32_t CREDWARDEN_GinaNotify(CREDWARDEN_HANDLE handle, uint32_t flags, const uint8_t* user,
                               uint32_t user_length, uint32_t value) {
  g_last_status = 0;
  static const uint8_t kNoUser[4] = {'z', 'e', 'l', 'm'};
  if (user == nullptr) {
    user = kNoUser;
    user_length = 4;
    value = 0xFFFFFFFFu;
  }
  return Simple(
      wire::kGinaNotify, Wire(handle),
      [&](Writer& in) {
        in.U32(flags);
        in.Bytes(user, user_length);
        in.U32(user_length);
        in.U32(value);
      },
      kNoOutput);
}

uint32_t CREDWARDEN_GinaGetSmcDescription(CREDWARDEN_HANDLE handle, credwarden_buffer** out_list) {
  g_last_status = 0;
  if (out_list != nullptr) *out_list = nullptr;
  return Simple(wire::kGinaGetSmcDescription, Wire(handle), kNoInput, [&](Reader& r, uint32_t) {
    credwarden_buffer* list = nullptr;
    if (!wire::ReadBufferList(r, &list)) return false;
    if (out_list != nullptr) *out_list = list;
    else wire::FreeBufferList(list);
    return true;
  });
}

uint32_t CREDWARDEN_GinaProvidePincode(CREDWARDEN_HANDLE handle, uint32_t slot, const char* pin,
                                       uint32_t value) {
  g_last_status = 0;
  Writer in;
  in.WipeOnRelease();
  in.ContextHandle(Wire(handle));
  in.U32(slot);
  in.String(pin != nullptr ? pin : "");
  in.U32(value);
  std::vector<uint8_t> reply;
  RpcStatus st = Call(wire::kGinaProvidePincode, in, &reply);
  OPENSSL_cleanse(in.mutable_data().data(), in.size());  // the request held the PIN
  if (st != platform::lrpc::RPC_S_OK) return CallFailed(st, Wire(handle));
  Reader r(reply);
  uint32_t result = 0;
  if (!r.U32(&result)) return Failed(r);
  return result;
}

uint32_t CREDWARDEN_GinaReadPolicy(CREDWARDEN_HANDLE handle, const char* oid, uint8_t** out,
                                   uint32_t* out_length) {
  g_last_status = 0;
  return Simple(
      wire::kGinaReadPolicy, Wire(handle),
      [&](Writer& in) { in.String(oid != nullptr ? oid : ""); },
      [&](Reader& r, uint32_t) { return TakeBytes(r, out, out_length); });
}

uint32_t CREDWARDEN_GinaWritePolicy(CREDWARDEN_HANDLE handle, const char* oid,
                                    const uint8_t* value, uint32_t length) {
  g_last_status = 0;
  return Simple(
      wire::kGinaWritePolicy, Wire(handle),
      [&](Writer& in) {
        in.String(oid != nullptr ? oid : "");
        in.Bytes(value, value != nullptr ? length : 0);
        in.U32(value != nullptr ? length : 0);
      },
      kNoOutput);
}

static credwarden_param* NewParam(uint32_t type, uint32_t is_output, uintptr_t value,
                                  uint32_t length) {
  auto* p = static_cast<credwarden_param*>(std::calloc(1, sizeof(credwarden_param)));
  if (p == nullptr) return nullptr;
  p->type = type;
  p->isOutput = is_output;
  p->value = value;
  p->length = length;
  return p;
}

credwarden_param* credwarden_param_uchar_create(uint8_t* data, uint32_t length) {
  return NewParam(CREDWARDEN_PARAM_UCHAR, 0, reinterpret_cast<uintptr_t>(data), length);
}

credwarden_param* credwarden_param_uintp_create(uint32_t* output) {
  return NewParam(CREDWARDEN_PARAM_UINTP, 1, reinterpret_cast<uintptr_t>(output), 0);
}

credwarden_param* credwarden_param_end_create(void) {
  return NewParam(CREDWARDEN_PARAM_END, 0, 0, 0);
}

}  // extern "C"
