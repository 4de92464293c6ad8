// Local RPC: procedure calls between processes of one machine, in place of RPC over "ncalrpc".
//
// A server claims an endpoint (a Unix stream socket at MachinePath("run/<endpoint>")), registers
// one or more interfaces (a UUID, a version and a table of numbered procedures) and listens. A
// client makes a Binding to an endpoint and an interface and calls procedures by number; the input
// and the output of a call are byte strings written with Writer and read with Reader, every number
// little-endian, every length checked.
//
// Connection and association model
// --------------------------------
// * A connection carries one call at a time. A Binding keeps a pool of connections: a call takes
//   an idle connection (or opens one) and gives it back when the call is over, so any number of
//   threads of one client can have calls outstanding at once (a blocking "get" on one thread while
//   another thread sends).
// * All connections of one Binding form one association. The first connection's bind makes the
//   association and the server hands back a random 128-bit association key; the Binding's further
//   connections present the key. The server admits a connection to an association only when the
//   kernel reports the same process (pid) and user (uid) for it (SO_PEERCRED) as for the
//   association's first connection, so another process cannot join even if it learns the key.
// * Context handles live in the association's table on the server, each with a kind tag. A handle
//   is a 64-bit number on the wire (0 is the null handle); a number that is not in the calling
//   association's table, or has another kind, is refused (RPC_X_SS_CONTEXT_MISMATCH). Handles can
//   therefore be used from every thread of the client process that owns the Binding, never from
//   another process or another Binding.
// * The association ends when its last connection closes (the Binding was destroyed, or the client
//   process died: the kernel closes its sockets). The rundown routine of every handle left in the
//   table then runs, once, on a server call thread. A handle made by a call that completes after its
//   association ended is run down when that call finishes. When the server itself shuts down the
//   handles left are dropped without rundown (their objects are released).
// * Callbacks: while a procedure runs, it can call back a procedure that the client registered on
//   its Binding (ServerCall::Callback). The request travels on the call's connection and the
//   callback runs on the client thread that is blocked in Binding::Call; its result goes back to the
//   server procedure.
// * Caller identity comes from the kernel (SO_PEERCRED of the connection), never from the payload.
// * Threads: at any moment one of the server's threads reads every connection (so a client's
//   death is seen at once, even while its call still runs); the others run procedures. The reader
//   runs the first request it reads itself and hands reading on to an idle thread, so a call
//   does not wait for another thread to wake; a procedure with an inline form that never blocks
//   runs on the reader without any hand-over. Threads: `min_threads` from Listen on, more when
//   calls need them, kept until the server ends. Calls are never serialised, not even two calls
//   of one client on one context handle.
// * A call may be answered later (ServerCall::Defer): it then holds no thread while it waits,
//   and whichever thread completes it writes the answer.
// * A Binding keeps its idle connections open, so once it has made a call its association (and
//   its handles) lives as long as the Binding does, unless every connection of it breaks.
//
// Frames (every number little-endian): u32 body length, then the body; the first body byte is the
// frame type. A frame longer than the configured cap, a frame that does not fit the connection's
// state, or a truncated or malformed control frame closes that connection; the server goes on
// serving the others.
//
// Bounded resources (ServerOptions): no local user can starve, freeze or crash a server.
// * Budgets are per connection and per user (the uid SO_PEERCRED reports): a connection carries
//   one frame and one call at a time; each user other than root has a share of the bytes of
//   requests received and not yet finished (frames still arriving and the requests of calls that
//   run), of connections, of calls running at once and of context handles, and all such users
//   together have a share of each; root has shares of its own, so the local system account and
//   the system's own modules are served however much the other users take (PeerBudget).
// * A user over a share is refused: a connection past its share is closed at once, a call past it
//   gets RPC_S_SERVER_TOO_BUSY, a handle past it is not made (CreateContext returns 0), a frame
//   past it closes its connection. Other connections and users are not touched.
// * Memory follows what arrived: a frame's buffer grows as its bytes come, never from the length
//   its header announces; a reply grows as the procedure writes it.
// * A connection that has not completed its bind (its first frame) within `bind_timeout_ms` is
//   closed.
// * Running out of memory while serving one connection or call drops that connection or fails
//   that call (RPC_S_OUT_OF_MEMORY); no exception leaves a server thread.
// * What a connection held is given back when it closes, and the memory goes back to the system:
//   Listen sets the process's allocator to hand large buffers back when freed (mallopt).
#ifndef PLATFORM_LRPC_LRPC_H_
#define PLATFORM_LRPC_LRPC_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/security/security.h"

namespace platform::lrpc {

// ---- Status codes ---------------------------------------------------------------------------
// The runtime's results, with the values the Windows RPC runtime used; callers compare against them.
using RpcStatus = uint32_t;
inline constexpr RpcStatus RPC_S_OK = 0;
inline constexpr RpcStatus RPC_S_ACCESS_DENIED = 5;
inline constexpr RpcStatus RPC_X_SS_CONTEXT_MISMATCH = 6;
inline constexpr RpcStatus RPC_S_OUT_OF_MEMORY = 14;
inline constexpr RpcStatus RPC_S_INVALID_ARG = 87;
inline constexpr RpcStatus RPC_S_INVALID_BINDING = 1702;
inline constexpr RpcStatus RPC_S_INVALID_ENDPOINT_FORMAT = 1706;
inline constexpr RpcStatus RPC_S_ALREADY_REGISTERED = 1711;
inline constexpr RpcStatus RPC_S_ALREADY_LISTENING = 1713;
inline constexpr RpcStatus RPC_S_NO_PROTSEQS_REGISTERED = 1714;
inline constexpr RpcStatus RPC_S_NOT_LISTENING = 1715;
inline constexpr RpcStatus RPC_S_UNKNOWN_IF = 1717;
inline constexpr RpcStatus RPC_S_CANT_CREATE_ENDPOINT = 1720;
inline constexpr RpcStatus RPC_S_OUT_OF_RESOURCES = 1721;
inline constexpr RpcStatus RPC_S_SERVER_UNAVAILABLE = 1722;
inline constexpr RpcStatus RPC_S_SERVER_TOO_BUSY = 1723;
inline constexpr RpcStatus RPC_S_CALL_FAILED = 1726;
inline constexpr RpcStatus RPC_S_PROTOCOL_ERROR = 1728;
inline constexpr RpcStatus RPC_S_DUPLICATE_ENDPOINT = 1740;
inline constexpr RpcStatus RPC_S_PROCNUM_OUT_OF_RANGE = 1745;
inline constexpr RpcStatus RPC_X_SS_IN_NULL_CONTEXT = 1775;
inline constexpr RpcStatus RPC_X_BAD_STUB_DATA = 1783;
inline constexpr RpcStatus RPC_S_CALL_CANCELLED = 1818;

// What a procedure tells the runtime, never a client (a procedure that returns one of them where it
// does not apply fails its call with RPC_S_CALL_FAILED):
// * the answer comes later, through the DeferredReply the procedure took (ServerCall::Defer);
inline constexpr RpcStatus RPC_S_ASYNC_CALL_PENDING = 997;
// * an inline procedure (InterfaceSpec::inline_procedures) cannot answer without blocking: the
//   runtime runs the interface's ordinary procedure for the call on a call thread instead.
inline constexpr RpcStatus RPC_S_CALL_WOULD_BLOCK = 0x4C525001;

// Largest frame either side accepts unless configured otherwise.
inline constexpr uint32_t kDefaultMaxFrame = 16u * 1024u * 1024u;

// ---- Interface identity ---------------------------------------------------------------------
struct InterfaceId {
  std::array<uint8_t, 16> uuid{};  // in the order of the text form, byte by byte
  uint16_t major = 0;
  uint16_t minor = 0;

  // Parses "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (either case). Returns nullopt for bad text.
  static std::optional<InterfaceId> Parse(std::string_view uuid_text, uint16_t major,
                                          uint16_t minor);
  // The lowercase text form of the UUID.
  std::string UuidText() const;
};

// ---- Marshalling ----------------------------------------------------------------------------
// Appends little-endian values to a byte string. Not thread-safe; cheap to create.
class Writer {
 public:
  Writer() = default;
  // A writer that wipes (WipeOnRelease) wipes its bytes when it goes.
  ~Writer();
  Writer(const Writer&) = default;
  Writer(Writer&&) noexcept = default;
  Writer& operator=(const Writer&) = default;
  Writer& operator=(Writer&&) noexcept = default;

  // From now on every storage this writer gives up (the old one when it grows, the last one when
  // it is destroyed) is overwritten with zeros first: for a request or an answer that may carry a
  // secret. Growth through mutable_data() is the caller's to wipe.
  void WipeOnRelease() { wipe_ = true; }

  void U8(uint8_t v);
  void U16(uint16_t v);
  void U32(uint32_t v);
  void I32(int32_t v);
  void U64(uint64_t v);
  // A conformant array: u32 count, then the bytes. REQUIRES: size < 4 GiB.
  void Bytes(const void* data, size_t size);
  void Bytes(std::span<const uint8_t> data) { Bytes(data.data(), data.size()); }
  // A unique-pointer array: u8 1 and the array, or u8 0 when `data` is null.
  void OptionalBytes(const void* data, size_t size);
  // A NUL-terminated text: u32 count including the NUL, the text, the NUL. `text` must not hold a
  // NUL of its own (the reader would cut it there).
  void String(std::string_view text);
  // A unique-pointer text: u8 1 and the text, or u8 0 for a null pointer.
  void OptionalString(const char* text);
  // A context handle number (0 is the null handle).
  void ContextHandle(uint64_t handle) { U64(handle); }
  // Raw bytes without a count (for fixed-size records).
  void Raw(const void* data, size_t size);

  const std::vector<uint8_t>& data() const { return buf_; }
  std::vector<uint8_t>& mutable_data() { return buf_; }
  size_t size() const { return buf_.size(); }

 private:
  // Room for `extra` more bytes, moved by hand when wiping so that no copy is left behind.
  void Room(size_t extra);

  std::vector<uint8_t> buf_;
  bool wipe_ = false;
};

// Reads what a Writer wrote from a buffer the caller keeps alive. Every read checks the bytes
// that remain; the first failure makes the reader fail for good (ok() false, every later read
// fails and yields zeros/empties), so a procedure can read all its arguments and test once.
// Not thread-safe.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size);
  explicit Reader(std::span<const uint8_t> data) : Reader(data.data(), data.size()) {}
  explicit Reader(const std::vector<uint8_t>& data) : Reader(data.data(), data.size()) {}

  bool U8(uint8_t* v);
  bool U16(uint16_t* v);
  bool U32(uint32_t* v);
  bool I32(int32_t* v);
  bool U64(uint64_t* v);
  // A conformant array. The view points into the reader's buffer; for a count of 0 it is empty but
  // its data() is never null (an empty [in] array arrives as an empty, non-null buffer).
  bool Bytes(std::span<const uint8_t>* out);
  // A unique-pointer array: *present tells whether the pointer was null (then *out is empty with a
  // null data()).
  bool OptionalBytes(std::span<const uint8_t>* out, bool* present);
  // A NUL-terminated text: the count must be at least 1 and the last byte must be the NUL. *out is
  // the text up to its first NUL.
  bool String(std::string* out);
  bool OptionalString(std::string* out, bool* present);
  bool ContextHandle(uint64_t* handle) { return U64(handle); }
  // Raw fixed-size bytes.
  bool Raw(void* out, size_t size);
  // An element count for a list whose elements take at least `min_element_size` bytes each: fails
  // when that many elements could not fit in what remains (so a bogus count never makes a caller
  // reserve gigabytes).
  bool Count(uint32_t* n, size_t min_element_size);

  bool ok() const { return ok_; }
  size_t remaining() const { return size_ - pos_; }
  // RPC_S_OK while ok(), else RPC_X_BAD_STUB_DATA.
  RpcStatus status() const { return ok_ ? RPC_S_OK : RPC_X_BAD_STUB_DATA; }

 private:
  bool Take(size_t n, const uint8_t** p);

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// ---- Caller identity and endpoint access ----------------------------------------------------
// The credentials the kernel reported for the peer process when it connected.
struct PeerCredentials {
  int32_t pid = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// Decides at connection time whether a peer may use an endpoint. Called on the server's I/O
// thread; must be quick and thread-safe.
using EndpointAccess = std::function<bool(const PeerCredentials&)>;

// Every local user may connect.
EndpointAccess AllowEveryone();

// The local system account (uid 0) and the interactively logged-on user (InteractiveUser() of the
// security layer, asked at every connection) may connect.
EndpointAccess AllowSystemAndInteractiveUser();

// Peers to whom `list` grants every right in `desired` may connect (generic rights mapped to all
// rights, as for any object without rights of its own).
EndpointAccess AllowAccessList(AccessList list, uint32_t desired = GENERIC_EXECUTE);

// ---- Server -----------------------------------------------------------------------------------
class Server;
class ServerCall;

// A procedure: reads its arguments from `in`, writes its results to `out`, returns RPC_S_OK or a
// runtime status (then `out` is discarded and the client's Call returns that status). The runtime
// turns RPC_S_OK into RPC_X_BAD_STUB_DATA when `in` failed, and an escaping std::bad_alloc into
// RPC_S_OUT_OF_MEMORY, any other exception into RPC_S_CALL_FAILED. Runs on a call thread; several
// procedures run at once, also for one client and one context handle. A procedure that would wait
// for something else to happen may instead take the call's DeferredReply (ServerCall::Defer) and
// return RPC_S_ASYNC_CALL_PENDING: the call stays open, without a thread, until it is completed.
using Procedure = std::function<RpcStatus(ServerCall& call, Reader& in, Writer& out)>;

class DeferredReply;
namespace internal {
struct DeferredCall;  // the runtime's side of a DeferredReply
}  // namespace internal

// Called once for a context handle whose client went away without closing it.
using Rundown = std::function<void(std::shared_ptr<void> object)>;

struct InterfaceSpec {
  InterfaceId id;
  // Indexed by procedure number; an empty entry answers RPC_S_PROCNUM_OUT_OF_RANGE.
  std::vector<Procedure> procedures;
  // Optional, indexed like `procedures`: a form of the procedure that never blocks, run on the
  // thread that read the request, at once and without handing the I/O role to another thread, so
  // that a call costs no thread wake-up. It answers as a Procedure does, or defers its answer
  // (ServerCall::Defer), or returns RPC_S_CALL_WOULD_BLOCK, having changed nothing, when it
  // cannot go on without waiting: then the ordinary procedure runs the call on a call thread.
  // While it runs no connection is read, so it must be short: no wait on another thread's work,
  // no ServerCall::Callback. REQUIRES: an entry here has an entry in `procedures`.
  std::vector<Procedure> inline_procedures;
};

// What a procedure knows about the call it serves. Valid only during the procedure.
class ServerCall {
 public:
  ServerCall(const ServerCall&) = delete;
  ServerCall& operator=(const ServerCall&) = delete;

  // The calling process, as the kernel reported it.
  const PeerCredentials& caller() const { return caller_; }

  // Makes a context handle of `kind` for `object` in the caller's association and returns its
  // number. `rundown` (may be empty) runs when the association ends while the handle lives.
  // Returns 0, and makes nothing, when the caller's user holds its whole share of handles
  // (ServerOptions::max_contexts_per_user); the procedure then answers with its own
  // out-of-resources status. Thread-safe.
  uint64_t CreateContext(uint32_t kind, std::shared_ptr<void> object, Rundown rundown = {});

  // Looks a handle up in the caller's association. RPC_S_OK and the object; RPC_X_SS_IN_NULL_CONTEXT
  // for 0; RPC_X_SS_CONTEXT_MISMATCH for a number unknown to this association or of another kind.
  RpcStatus LookupContext(uint64_t handle, uint32_t kind, std::shared_ptr<void>* object) const;
  template <typename T>
  RpcStatus Lookup(uint64_t handle, uint32_t kind, std::shared_ptr<T>* object) const {
    std::shared_ptr<void> raw;
    RpcStatus st = LookupContext(handle, kind, &raw);
    if (st == RPC_S_OK) *object = std::static_pointer_cast<T>(raw);
    return st;
  }

  // Removes a handle (the client closed it); its rundown will not run. Same results as
  // LookupContext; on success *object (when not null) receives the object.
  RpcStatus DestroyContext(uint64_t handle, uint32_t kind, std::shared_ptr<void>* object = nullptr);

  // The calling thread takes the caller's identity (CurrentPrincipal() of the security layer)
  // until RevertToSelf() or the end of the procedure, whichever comes first.
  RpcStatus ImpersonateClient();
  RpcStatus RevertToSelf();

  // Calls back procedure `procnum` that the client registered on its Binding; it runs on the client
  // thread that made this call. Blocks until the client answers. RPC_S_OK and the reply in *reply,
  // the status the client's callback returned, RPC_S_PROCNUM_OUT_OF_RANGE when the client has no
  // such callback, RPC_S_CALL_FAILED when the connection broke.
  // REQUIRES: not called from an inline procedure.
  RpcStatus Callback(uint32_t procnum, const Writer& in, std::vector<uint8_t>* reply);

  // Runs `task` once the procedure's answer has gone to the socket (or been queued for it), on
  // the thread that ran the procedure; at once after the procedure when it leaves its answer for
  // later (Defer) or fails. For work the caller need not wait for, such as waking another
  // client. `task` must not throw; a later call replaces an earlier task. Never fails
  // (std::bad_alloc aside).
  void RunAfterAnswer(std::function<void()> task);

  // Leaves the call open past the procedure: the procedure returns RPC_S_ASYNC_CALL_PENDING and
  // any thread answers later through the returned object (a second Defer returns the same one).
  // A procedure that defers and then returns another status answers with it after all (as
  // Complete would, when the call is still open). The call counts against the limits of calls
  // until it is answered or its connection closes. Never fails (std::bad_alloc aside).
  std::shared_ptr<DeferredReply> Defer();

 private:
  friend class Server;
  friend struct ServerCallAccess;
  struct Impl;
  ServerCall(Impl* impl, const PeerCredentials& caller) : impl_(impl), caller_(caller) {}
  Impl* impl_;
  PeerCredentials caller_;
};

// The answer of a call that its procedure left open (ServerCall::Defer). Thread-safe; not
// copyable. The connection is written without waiting: what the client's socket cannot take at
// once is kept (charged to its user's share of bytes in flight) and written as the client reads;
// a client that reads nothing for ServerOptions::send_timeout_ms loses the connection.
class DeferredReply {
 public:
  // A call left open when its last DeferredReply goes fails with RPC_S_CALL_FAILED.
  ~DeferredReply();
  DeferredReply(const DeferredReply&) = delete;
  DeferredReply& operator=(const DeferredReply&) = delete;

  // Answers the call: RPC_S_OK and `out`, or another status (then `out` is not sent), as a
  // procedure's return would. Never blocks. True when this answered the call; false when it was
  // answered already or its connection had closed (the client went away or gave up: nobody can
  // take the answer).
  bool Complete(RpcStatus status, const Writer& out);
  bool Complete(RpcStatus status) { return Complete(status, Writer()); }

  // `on_cancel` runs once if the call's connection closes while the call is open: at once when
  // that has happened already, else on the server's I/O thread, so it must be short and must not
  // wait for other threads. Replaces an earlier one. Not run once the call was answered.
  void OnCancel(std::function<void()> on_cancel);

  // The calling process, as the kernel reported it.
  const PeerCredentials& caller() const;

 private:
  friend struct ServerCallAccess;
  explicit DeferredReply(std::unique_ptr<internal::DeferredCall> impl);
  std::unique_ptr<internal::DeferredCall> impl_;
};

// Limits of a server (see "Bounded resources" above). A "user" below is a uid other than 0; root
// has a share of each "all users" figure to itself.
struct ServerOptions {
  uint32_t max_frame = kDefaultMaxFrame;
  // Bytes of requests received and not finished (frames still arriving, requests whose call
  // runs): per user, and for all users together. REQUIRES: max_buffered_per_user >= max_frame.
  size_t max_buffered_per_user = 2u * kDefaultMaxFrame + 4096u;
  size_t max_buffered = 256u * 1024u * 1024u;
  // Open connections: per user, and for all users together.
  unsigned max_connections_per_user = 64;
  unsigned max_connections = 256;
  // Calls running at once per user; all users together get at most three quarters of
  // Listen's max_calls (the rest is root's).
  unsigned max_calls_per_user = 64;
  // Context handles: per user, and for all users together.
  unsigned max_contexts_per_user = 1024;
  unsigned max_contexts = 16384;
  // A connection that has not completed its bind within this many milliseconds is closed.
  int bind_timeout_ms = 5000;
  // How long a reply may wait for a client that does not read before the connection is dropped
  // (-1: without limit). Replies are never written by a waiting thread: what a socket cannot take
  // at once waits in memory charged to the user's share of max_buffered_per_user, and a client
  // that sends its next request before it has read the last reply whole loses the connection.
  int send_timeout_ms = 30000;
  // For endpoints whose calls carry secrets (PINs, passphrases, keys, credential values): every
  // buffer of the runtime that held a request's or an answer's bytes (the read buffer, frames
  // being received, request bodies, answers and answers waiting for the socket) is overwritten
  // with zeros before it is released, reused or moved. What a procedure copies out of its Reader,
  // and Writers it makes itself, are its own to wipe.
  bool wipe_buffers = false;
};

// The RPC server of one process. Sequence: UseEndpoint, RegisterInterface, Listen, then
// WaitServerListen until some thread calls StopListening. Not copyable. Methods are thread-safe.
class Server {
 public:
  explicit Server(ServerOptions options = {});
  // Stops listening and waits for calls in progress.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Claims the endpoint: creates run/ (0755) when missing, takes the endpoint's lock (the file
  // "run/<endpoint>.lock", held while this server lives) and binds the socket, mode 0666 (who may
  // call is decided by `access`); a stale socket left by a dead server is replaced. The socket
  // appears under the endpoint's name only once it takes connections (they wait for Listen).
  // RPC_S_DUPLICATE_ENDPOINT when a live server holds it; RPC_S_INVALID_ENDPOINT_FORMAT for a name
  // that is empty, longer than 80, holds anything but letters, digits, '.', '_' and '-', starts
  // with '.', or makes a socket path too long for the system; RPC_S_ALREADY_REGISTERED
  // when this server already has an endpoint; RPC_S_CANT_CREATE_ENDPOINT for other failures.
  // Peers that `access` refuses get RPC_S_ACCESS_DENIED at bind.
  RpcStatus UseEndpoint(const std::string& endpoint, EndpointAccess access);

  // Adds an interface. RPC_S_ALREADY_REGISTERED when one with the same UUID is registered.
  RpcStatus RegisterInterface(InterfaceSpec spec);

  // Removes an interface: new binds to it and new calls through it get RPC_S_UNKNOWN_IF; calls in
  // progress go on. RPC_S_UNKNOWN_IF when not registered.
  RpcStatus UnregisterInterface(const InterfaceId& id);

  // Starts serving without waiting: an I/O thread and `min_threads` call threads; at most
  // `max_calls` calls run at once (more get RPC_S_SERVER_TOO_BUSY). RPC_S_NO_PROTSEQS_REGISTERED
  // without an endpoint, RPC_S_ALREADY_LISTENING when serving, RPC_S_INVALID_ARG for max_calls 0.
  RpcStatus Listen(unsigned min_threads, unsigned max_calls);

  // Stops accepting: the socket is removed at once, calls that arrive from now on get
  // RPC_S_SERVER_UNAVAILABLE. Does not wait; may be called from a procedure. RPC_S_NOT_LISTENING
  // when not serving.
  RpcStatus StopListening();

  // Blocks until StopListening was called and every call in progress (and every rundown started)
  // has ended; then closes all connections, drops the context handles left without rundown, ends
  // the threads and releases the endpoint. RPC_S_NOT_LISTENING when Listen never succeeded.
  // REQUIRES: not called from a procedure.
  RpcStatus WaitServerListen();

  // The socket path of the endpoint (empty before UseEndpoint).
  std::string endpoint_path() const;

 private:
  friend class ServerCall;
  friend class DeferredReply;
  friend struct ServerCallAccess;
  friend struct internal::DeferredCall;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// ---- Client -----------------------------------------------------------------------------------
// A client-side callback procedure: reads the server's arguments, writes the result. Runs on the
// thread blocked in Binding::Call.
using CallbackProcedure = std::function<RpcStatus(Reader& in, Writer& out)>;

struct BindingOptions {
  uint32_t max_frame = kDefaultMaxFrame;
  // Limit for a whole call in milliseconds, callbacks included; -1 waits without limit. A call
  // that runs out gets RPC_S_CALL_CANCELLED and its connection is dropped.
  int call_timeout_ms = -1;
  // As ServerOptions::wipe_buffers, for the client's side: the buffers that received answers and
  // callback requests, and callback answers, are wiped when released. The request (the caller's
  // Writer) and the reply vector handed to Call are the caller's to wipe.
  bool wipe_buffers = false;
};

// A client's binding to one interface at one endpoint. Calls may be made from several threads at
// once. Destroying the binding closes its connections, which ends its association: the server
// runs down the context handles made through it. REQUIRES: no call in progress at destruction.
// A child process made with fork() must not use its parent's connections: a binding notices that
// it runs in another process and starts a fresh association there.
class Binding {
 public:
  // Makes a binding; nothing is connected until the first call. RPC_S_INVALID_ENDPOINT_FORMAT for
  // a bad endpoint name (see Server::UseEndpoint).
  static RpcStatus Create(const std::string& endpoint, const InterfaceId& id,
                          std::unique_ptr<Binding>* out, BindingOptions options = {});
  ~Binding();
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;

  // Registers (or replaces) the callback procedure `procnum`. Thread-safe.
  void RegisterCallback(uint32_t procnum, CallbackProcedure procedure);

  // Calls procedure `procnum` with `in`; on RPC_S_OK *reply holds the procedure's output. Failures:
  // RPC_S_SERVER_UNAVAILABLE (no server at the endpoint, or it stopped listening),
  // RPC_S_ACCESS_DENIED (the endpoint refuses this user), RPC_S_UNKNOWN_IF (interface or version
  // not served), RPC_S_PROCNUM_OUT_OF_RANGE, RPC_S_SERVER_TOO_BUSY, RPC_S_CALL_FAILED (the
  // connection broke during the call: the procedure may or may not have run),
  // RPC_S_CALL_CANCELLED (call timeout), RPC_X_BAD_STUB_DATA (input over the frame cap, or the
  // server could not read it), or the status the procedure returned. Thread-safe.
  RpcStatus Call(uint32_t procnum, const Writer& in, std::vector<uint8_t>* reply);

  const std::string& endpoint() const;

 private:
  struct Impl;
  explicit Binding(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The socket path of an endpoint: MachinePath("run/<endpoint>").
std::string EndpointPath(const std::string& endpoint);

// True for an acceptable endpoint name (see Server::UseEndpoint).
bool IsValidEndpointName(std::string_view endpoint);

}  // namespace platform::lrpc

#endif  // PLATFORM_LRPC_LRPC_H_
