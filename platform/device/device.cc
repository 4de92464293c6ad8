// Devices over sockets: the client handles and the host.
#include "platform/device/device.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/base.h"
#include "platform/base/coding.h"
#include "platform/base/mutex.h"
#include "platform/base/scoped_fd.h"
#include "platform/lrpc/peer_budget.h"
#include "platform/files/files.h"
#include "platform/security/security.h"

namespace platform {
namespace device {

using kernel::NTSTATUS;

namespace {

// A client sends kOpen first and waits for kOpened. It then sends kRequest and kCancel, and the
// host answers each request it takes with a kReply carrying the same id.
enum Frame : uint8_t { kOpen = 1, kOpened = 2, kRequest = 3, kCancel = 4, kReply = 5 };
// 18 bytes: the type at 0, then the id at 1, the control code at 5, the input size at 9, the
// output size at 13 and the descriptor flag at 17. HandleRequest and ServeHandle read these fixed
// offsets, so the layout must change on both sides together.
constexpr size_t kRequestHeader = 1 + 4 * 4 + 1;
// 13 bytes: type, request id, status and information count. Whatever follows in the body is output
// data.
constexpr size_t kReplyHeader = 1 + 4 * 3;

// Starts a frame: room for its length, then the type.
std::vector<uint8_t> Begin(Frame type, size_t reserve = 0) {
  // The first four bytes are a placeholder that Finish fills in, since the length is known only
  // once the body has been appended.
  std::vector<uint8_t> f;
  f.reserve(4 + 1 + reserve);
  f.resize(4);
  f.push_back(type);
  return f;
}
// The length counts the type byte but not the four length bytes. A cancel frame of 4 + 1 + 4 = 9
// bytes therefore announces 5.
void Finish(std::vector<uint8_t>* f) { PutLE32(f->data(), static_cast<uint32_t>(f->size() - 4)); }

// Sends all bytes; `fd_to_pass` rides with the first byte. False on any failure.
bool SendFrame(int sock, const std::vector<uint8_t>& frame, int fd_to_pass = -1) {
  size_t done = 0;
  // A stream socket may take only part of a frame, so the loop goes on from what was accepted.
  // Callers hold a send lock around the whole call where threads share the socket, or pieces of
  // two frames could mix.
  while (done < frame.size()) {
    iovec iov{const_cast<uint8_t*>(frame.data()) + done, frame.size() - done};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    // Only the first piece carries the descriptor; attaching it to a later piece as well would
    // deliver it twice and put the receiver's queue out of step with its frames.
    if (done == 0 && fd_to_pass >= 0) {
      std::memset(control, 0, sizeof control);
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &fd_to_pass, sizeof(int));
    }
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
    // process.
    ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      // Only an interrupted call is retried. A send timeout shows up as another errno and fails
      // the frame, perhaps after part of it has gone out, so the stream can't be used for further
      // frames.
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// CLOCK_MONOTONIC in milliseconds.
int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Reads frames through a small buffer, so one receive usually brings a whole small frame (or
// several). A frame's body grows as its bytes come, never to the length its header announces, and
// (with a hold) is charged to its sender's share as it grows. Descriptors arrive in the order
// their frames were sent; the reader queues them for the caller to match with the frames that say
// they carry one.
class FrameReader {
 public:
  explicit FrameReader(int sock, lrpc::BudgetHold* hold = nullptr) : sock_(sock), hold_(hold) {}
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;
  ~FrameReader() {
    // Descriptors that no frame claimed still belong to the reader and are closed with it.
    for (int fd : fds_) ::close(fd);
  }

  // The next frame body; false on end of stream, error, a body over kMaxFrame, the hold refusing
  // more bytes, or (with `deadline_ms`, a CLOCK_MONOTONIC time in milliseconds) when the whole
  // frame has not come by then.
  bool Next(std::vector<uint8_t>* body, int64_t deadline_ms = -1) {
    uint8_t header[4];
    for (size_t have = 0; have < sizeof header;) {
      // The header may itself be split between two receives, so it is gathered piece by piece just
      // like the body.
      if (start_ == end_ && !Refill(deadline_ms)) return false;
      size_t take = std::min(end_ - start_, sizeof header - have);
      std::memcpy(header + have, buf_.data() + start_, take);
      start_ += take;
      have += take;
    }
    uint32_t n = GetLE32(header);
    // A body holds at least its type byte, so zero is malformed. Refusing it here also lets
    // callers read body[0] without checking for an empty vector.
    if (n == 0 || n > kMaxFrame) return false;
    body->clear();
    while (body->size() < n) {
      if (start_ == end_ && !Refill(deadline_ms)) return false;
      size_t take = std::min(end_ - start_, size_t{n} - body->size());
      // The charge comes before the copy, so a sender over its share is stopped before the body
      // takes more memory. Next doesn't give the charge back: the caller resets the hold or moves
      // it along with the body.
      if (hold_ != nullptr && !hold_->Grow(take)) return false;
      // Capacity doubles but stops at the announced length. With full 64 KiB receives, a body of
      // 200000 bytes reserves 65532 (the header took four), then 131068, then 200000.
      if (body->size() + take > body->capacity()) {
        body->reserve(std::min<size_t>(n, std::max(body->capacity() * 2, body->size() + take)));
      }
      body->insert(body->end(), buf_.begin() + start_, buf_.begin() + start_ + take);
      start_ += take;
    }
    return true;
  }

  // The oldest descriptor received and not yet taken, or -1.
  int TakeFd() {
    // Oldest first, because descriptors queue in frame order. The caller owns what it gets and
    // must close it.
    if (fds_.empty()) return -1;
    int fd = fds_.front();
    fds_.erase(fds_.begin());
    return fd;
  }
  size_t pendingFds() const { return fds_.size(); }

 private:
  static constexpr size_t kChunk = 64 * 1024;

  // Receives what the socket has into the (empty) buffer.
  bool Refill(int64_t deadline_ms) {
    // The buffer is allocated on the first receive, so a reader that has read nothing yet costs
    // little.
    if (buf_.empty()) buf_.resize(kChunk);
    // Both callers refill only when start_ equals end_; resetting them with bytes still unread
    // would lose those bytes.
    start_ = end_ = 0;
    for (;;) {
      // Without a deadline the poll is skipped and recvmsg itself blocks until data or end of
      // stream.
      if (deadline_ms >= 0) {
        int64_t left = deadline_ms - NowMs();
        if (left <= 0) return false;
        pollfd p{sock_, POLLIN, 0};
        // Each wait is at most a second, after which the time left is worked out afresh. An
        // interrupted or empty poll goes round again instead of failing.
        int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
        if (r < 0 && errno != EINTR) return false;
        if (r <= 0) continue;
      }
      iovec iov{buf_.data(), buf_.size()};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      // MSG_CMSG_CLOEXEC marks received descriptors close-on-exec as they arrive, leaving no
      // moment in which another thread's exec could inherit them.
      ssize_t n = ::recvmsg(sock_, &msg, MSG_CMSG_CLOEXEC);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The payload is the control message's length less its header, so two descriptors give 8 /
        // 4 = 2.
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
          int fd;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
          fds_.push_back(fd);
        }
      }
      // This test comes after the control messages have been gathered, so descriptors already
      // received are in fds_ and get closed by the destructor even when the read ends here.
      if (n == 0) return false;
      end_ = static_cast<size_t>(n);
      return true;
    }
  }

  int sock_;
  lrpc::BudgetHold* hold_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  std::vector<int> fds_;
};

std::string LinkName(std::string_view name) {
  std::string upper(name);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::string_view prefix : {"\\\\.\\", "\\??\\", "\\DOSDEVICES\\"}) {
    if (upper.size() > prefix.size() && upper.compare(0, prefix.size(), prefix) == 0) {
      return std::string(name.substr(prefix.size()));
    }
  }
  return std::string();
}

// The name becomes a file name in the socket directory, so separators are refused, and so are the
// two dot names that would mean a directory. CreateDeviceFile and DeviceHost::Start both apply
// this check before building a path.
bool ValidLinkName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') {
      return false;
    }
  }
  return name != "." && name != "..";
}

// Handle values are handed out in steps of four across the process: 4, 8, 12 and so on. Zero is
// what DeviceHandleValue returns for a null handle.
std::atomic<uint32_t> g_next_handle_value{4};

}  // namespace

std::string DeviceSocketPath(std::string_view name) {
  return MachinePath("run/device/" + std::string(name));
}

// Several statuses share one error, so the mapping can't be reversed: a missing device, a missing
// file and a missing object name all become ERROR_FILE_NOT_FOUND.
uint32_t Win32ErrorFromNtStatus(NTSTATUS status) {
  using namespace kernel;
  switch (status) {
    case STATUS_SUCCESS: return ERROR_SUCCESS;
    case STATUS_PENDING: return ERROR_IO_PENDING;
    // A warning rather than an error: callers report failure with this code, yet the output and
    // byte count are still filled in.
    case STATUS_BUFFER_OVERFLOW: return ERROR_MORE_DATA;
    case STATUS_NO_MORE_FILES: return ERROR_NO_MORE_FILES;
    case STATUS_UNSUCCESSFUL: return ERROR_GEN_FAILURE;
    case STATUS_INVALID_HANDLE: return ERROR_INVALID_HANDLE;
    case STATUS_INVALID_PARAMETER: return ERROR_INVALID_PARAMETER;
    case STATUS_NO_SUCH_DEVICE: return ERROR_FILE_NOT_FOUND;
    case STATUS_NO_SUCH_FILE: return ERROR_FILE_NOT_FOUND;
    case STATUS_INVALID_DEVICE_REQUEST: return ERROR_INVALID_FUNCTION;
    case STATUS_END_OF_FILE: return ERROR_HANDLE_EOF;
    case STATUS_ACCESS_DENIED: return ERROR_ACCESS_DENIED;
    case STATUS_BUFFER_TOO_SMALL: return ERROR_INSUFFICIENT_BUFFER;
    case STATUS_OBJECT_NAME_INVALID: return ERROR_INVALID_NAME;
    case STATUS_OBJECT_NAME_NOT_FOUND: return ERROR_FILE_NOT_FOUND;
    case STATUS_OBJECT_NAME_COLLISION: return ERROR_ALREADY_EXISTS;
    case STATUS_OBJECT_PATH_NOT_FOUND: return ERROR_PATH_NOT_FOUND;
    case STATUS_SHARING_VIOLATION: return ERROR_SHARING_VIOLATION;
    case STATUS_DELETE_PENDING: return ERROR_ACCESS_DENIED;
    case STATUS_INSUFFICIENT_RESOURCES: return ERROR_NO_SYSTEM_RESOURCES;
    case STATUS_DEVICE_NOT_READY: return ERROR_NOT_READY;
    case STATUS_NOT_SUPPORTED: return ERROR_NOT_SUPPORTED;
    case STATUS_CANCELLED: return ERROR_OPERATION_ABORTED;
    // A status outside the table still gives a nonzero error, so a failure isn't mistaken for
    // success.
    default: return ERROR_MR_MID_NOT_FOUND;
  }
}

// ---- Client -------------------------------------------------------------------------------------

namespace {

// The state of one overlapped request, shared by the handle's pending map, the caller's OVERLAPPED
// and the thread completing it. Shared ownership lets GetOverlappedResult read the result after
// the map has dropped its entry.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  NTSTATUS status = kernel::STATUS_PENDING;
  uint32_t information = 0;
  void* output = nullptr;
  uint32_t output_size = 0;
  OVERLAPPED* overlapped = nullptr;
  HANDLE event = nullptr;
};

// Finishes a request once, whoever gets here first: the reader thread, a failed send or FailAll.
// Under the lock it copies the output, records the result, sets the event and wakes waiters, so
// the output is in place before anyone sees done.
void CompletePending(const std::shared_ptr<Pending>& p, NTSTATUS status, uint32_t information,
                     const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> lock(p->mu);
  // A second completion changes nothing; the first result stands.
  if (p->done) return;
  if (data != nullptr && size > 0 && p->output != nullptr) {
    // The copy stops at the caller's buffer size, however much data the reply brought.
    std::memcpy(p->output, data, std::min<size_t>(size, p->output_size));
  }
  p->status = status;
  p->information = information;
  p->done = true;
  if (p->overlapped != nullptr) {
    // The count is stored before the status, so a caller polling Internal finds the count ready
    // once the status is no longer pending.
    p->overlapped->InternalHigh.store(information);
    p->overlapped->Internal.store(status);
  }
  if (p->event != nullptr) platform::SetEvent(p->event);
  p->cv.notify_all();
}

}  // namespace

// A client handle works in one of two ways, fixed at creation. A synchronous handle sends and
// reads its reply on the calling thread under io_mu; an overlapped one has a reader thread that
// matches replies to the pending map by id.
struct DeviceFile {
  int sock = -1;
  std::unique_ptr<FrameReader> reader_frames;
  // It holds bytes read ahead, so one reader must serve the handshake and all later replies. Only
  // one thread may use it at a time: the reader thread on an overlapped handle, or the holder of
  // io_mu on a synchronous one.
  bool overlapped = false;
  uint32_t handle_value = 0;
  // Held for the length of a frame. It is separate from mu, so the reader thread can take replies
  // out of the map while a large send is blocked.
  std::mutex send_mu;
  std::mutex io_mu;  // a synchronous handle's one request at a time
  std::mutex mu;
  std::map<uint32_t, std::shared_ptr<Pending>> pending;
  uint32_t next_id = 1;
  // Guarded by mu. Once set, no request can enter the map, because nobody is left to complete it.
  bool broken = false;
  std::thread reader;
};

namespace {

// Takes a reply body apart; false when malformed.
bool ParseReply(const std::vector<uint8_t>& body, uint32_t* id, NTSTATUS* status,
                uint32_t* information) {
  if (body.size() < kReplyHeader || body[0] != kReply) return false;
  *id = GetLE32(&body[1]);
  *status = static_cast<NTSTATUS>(GetLE32(&body[5]));
  *information = GetLE32(&body[9]);
  return true;
}

// Setting broken and emptying the map under one lock leaves no gap: a request registered earlier
// is failed here, and a later one sees broken and is refused.
void FailAll(DeviceFile* f, NTSTATUS status) {
  std::map<uint32_t, std::shared_ptr<Pending>> all;
  {
    std::lock_guard<std::mutex> lock(f->mu);
    f->broken = true;
    all.swap(f->pending);
  }
  // Completion runs without mu, so the handle's lock isn't held while each request's own lock is
  // taken and its event set.
  for (auto& [id, p] : all) CompletePending(p, status, 0, nullptr, 0);
}

void ReaderLoop(DeviceFile* f) {
  std::vector<uint8_t> body;
  for (;;) {
    if (!f->reader_frames->Next(&body)) break;
    uint32_t id, information;
    NTSTATUS status;
    // A malformed reply ends the loop, and with it each request still pending, since the stream
    // can't be trusted past that point.
    if (!ParseReply(body, &id, &status, &information)) break;
    std::shared_ptr<Pending> p;
    {
      std::lock_guard<std::mutex> lock(f->mu);
      auto it = f->pending.find(id);
      // A reply whose id is no longer registered, such as one whose send was reported as failed,
      // is dropped and reading goes on.
      if (it == f->pending.end()) continue;
      p = it->second;
      // Removing the entry while mu is held means FailAll won't also pick up this request.
      f->pending.erase(it);
    }
    CompletePending(p, status, information, body.data() + kReplyHeader,
                    body.size() - kReplyHeader);
  }
  FailAll(f, kernel::STATUS_CANCELLED);
}

int ConnectTo(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating null. One that doesn't fit is refused rather than cut
  // short, which would name a different socket.
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Opens the caller's file for the host, with the caller's own rights. -1 with the last error.
int OpenCallerFile(std::string_view windows_path, bool for_writing) {
  std::string host;
  // An error already set by the mapping is kept; the path error only fills in when there is none.
  if (!files::MapPath(windows_path, &host)) {
    if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_PATH_NOT_FOUND);
    return -1;
  }
  // Opening for writing creates or empties the file right here, before the request is sent, so a
  // request that later fails still leaves it empty.
  int flags = O_CLOEXEC | O_NOCTTY | (for_writing ? (O_WRONLY | O_CREAT | O_TRUNC) : O_RDONLY);
  // What a driver writes for a caller can hold secrets: a new file is the caller's alone.
  int fd = ::open(host.c_str(), flags, 0600);
  if (fd < 0) {
    SetLastError(ErrorFromErrno(errno));
    return -1;
  }
  struct stat st;
  // The check is made on the open descriptor rather than the path, so it describes the very file
  // that will be passed. Directories, pipes and devices are refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  return fd;
}

// Builds one request frame and sends it whole. False means it was too large or the socket failed.
// The descriptor stays the caller's to close.
bool SendRequest(DeviceFile* f, uint32_t id, uint32_t code, const void* input,
                 uint32_t input_size, const void* output, uint32_t output_size, int fd) {
  uint32_t method = kernel::IoctlMethod(code);
  // For direct methods the output buffer's present contents travel too, because the driver works
  // on that memory in place. Other methods send only its size.
  bool send_output = (method == kernel::METHOD_IN_DIRECT || method == kernel::METHOD_OUT_DIRECT) &&
                     output != nullptr;
  size_t total = kRequestHeader + input_size + (send_output ? output_size : 0);
  // The limit matches the one the receiving reader applies to a body. A direct control with 16
  // bytes in and 4096 out needs 18 + 16 + 4096 = 4130.
  if (total > kMaxFrame) return false;
  std::vector<uint8_t> frame = Begin(kRequest, total);
  AppendLE32(&frame, id);
  AppendLE32(&frame, code);
  AppendLE32(&frame, input != nullptr ? input_size : 0);
  AppendLE32(&frame, output != nullptr ? output_size : 0);
  frame.push_back(fd >= 0 ? 1 : 0);
  if (input != nullptr && input_size > 0) {
    const auto* p = static_cast<const uint8_t*>(input);
    frame.insert(frame.end(), p, p + input_size);
  }
  if (send_output && output_size > 0) {
    const auto* p = static_cast<const uint8_t*>(output);
    frame.insert(frame.end(), p, p + output_size);
  }
  Finish(&frame);
  std::lock_guard<std::mutex> lock(f->send_mu);
  return SendFrame(f->sock, frame, fd);
}

// The common path of both control calls. It takes over fd and closes it on each return; sendmsg
// gives the message its own reference, so closing right after the send doesn't disturb the host.
bool Control(DeviceHandle f, uint32_t code, const void* input, uint32_t input_size, void* output,
             uint32_t output_size, uint32_t* bytes_returned, OVERLAPPED* overlapped, int fd) {
  if (f == nullptr) {
    if (fd >= 0) ::close(fd);
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // A null buffer counts as empty, so later copies and frame sizes can't rely on a length with no
  // memory behind it.
  if (output == nullptr) output_size = 0;
  if (input == nullptr) input_size = 0;
  auto p = std::make_shared<Pending>();
  p->output = output;
  p->output_size = output_size;
  if (!f->overlapped) {
    // Held from the send until the reply is read, so one thread can't consume another's answer.
    // That is also why the id can be 1 for each request.
    std::lock_guard<std::mutex> io(f->io_mu);
    bool sent = SendRequest(f, 1, code, input, input_size, output, output_size, fd);
    if (fd >= 0) ::close(fd);
    std::vector<uint8_t> body;
    uint32_t id = 0, information = 0;
    NTSTATUS status = kernel::STATUS_CANCELLED;
    if (sent) {
      for (;;) {
        if (!f->reader_frames->Next(&body) || !ParseReply(body, &id, &status, &information)) {
          status = kernel::STATUS_CANCELLED;
          break;
        }
        // A reply with any other id is skipped and the wait goes on.
        if (id == 1) break;
      }
    } else {
      status = kernel::STATUS_INVALID_PARAMETER;
    }
    // An error leaves the caller's buffer untouched and reports zero bytes. A warning, such as
    // more data than fits, still delivers what came.
    if (id == 1 && !kernel::NT_ERROR(status) && output != nullptr) {
      std::memcpy(output, body.data() + kReplyHeader,
                  std::min<size_t>(body.size() - kReplyHeader, output_size));
    }
    if (bytes_returned != nullptr) *bytes_returned = kernel::NT_ERROR(status) ? 0 : information;
    if (!kernel::NT_SUCCESS(status)) {
      SetLastError(Win32ErrorFromNtStatus(status));
      return false;
    }
    SetLastError(ERROR_SUCCESS);
    return true;
  }
  // Overlapped handle.
  OVERLAPPED local;
  OVERLAPPED* ov = overlapped != nullptr ? overlapped : &local;
  // The OVERLAPPED and its event are reset before the request goes out; done later, this could
  // wipe out a completion that had already arrived.
  ov->Internal.store(kernel::STATUS_PENDING);
  ov->InternalHigh.store(0);
  p->overlapped = ov;
  p->event = ov->hEvent;
  if (p->event != nullptr) platform::ResetEvent(p->event);
  ov->pending_ = p;
  uint32_t id;
  {
    std::lock_guard<std::mutex> lock(f->mu);
    if (f->broken) {
      if (fd >= 0) ::close(fd);
      ov->pending_.reset();
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    id = f->next_id++;
    // When the counter wraps it skips zero, so a request's id is nonzero.
    if (f->next_id == 0) f->next_id = 1;
    // Registered before sending, because the reply may reach the reader thread before SendRequest
    // returns, and a reply with an unknown id is dropped.
    f->pending[id] = p;
  }
  bool sent = SendRequest(f, id, code, input, input_size, output, output_size, fd);
  if (fd >= 0) ::close(fd);
  if (!sent) {
    {
      std::lock_guard<std::mutex> lock(f->mu);
      f->pending.erase(id);
    }
    // A failed send is completed like any other result, so the event is set and the code below
    // reports the error. If FailAll got to the request first, this call does nothing.
    CompletePending(p, kernel::STATUS_INVALID_PARAMETER, 0, nullptr, 0);
  }
  if (overlapped == nullptr) {
    // A plain call on an overlapped handle still waits for its answer.
    std::unique_lock<std::mutex> lock(p->mu);
    // The wait also keeps `local` alive: the Pending points into this stack frame until the
    // request is done.
    p->cv.wait(lock, [&] { return p->done; });
  }
  std::lock_guard<std::mutex> lock(p->mu);
  // A request that finished in the meantime is reported at once as a final result; otherwise the
  // caller collects it later through GetOverlappedResult.
  if (!p->done) {
    SetLastError(ERROR_IO_PENDING);
    return false;
  }
  if (bytes_returned != nullptr) *bytes_returned = kernel::NT_ERROR(p->status) ? 0 : p->information;
  if (!kernel::NT_SUCCESS(p->status)) {
    SetLastError(Win32ErrorFromNtStatus(p->status));
    return false;
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace

DeviceHandle CreateDeviceFile(std::string_view name, uint32_t desired_access, uint32_t flags) {
  std::string link = LinkName(name);
  if (!ValidLinkName(link)) {
    SetLastError(link.empty() ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_NAME);
    return nullptr;
  }
  int s = ConnectTo(DeviceSocketPath(link));
  if (s < 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  auto* f = new DeviceFile;
  f->sock = s;
  f->overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
  f->handle_value = g_next_handle_value.fetch_add(4);
  // Made before the handshake and kept afterwards, so bytes read beyond the opening reply aren't
  // lost.
  f->reader_frames = std::make_unique<FrameReader>(s);
  std::vector<uint8_t> frame = Begin(kOpen, 8);
  AppendLE32(&frame, desired_access);
  AppendLE32(&frame, f->handle_value);
  Finish(&frame);
  std::vector<uint8_t> body;
  // The expected answer is five bytes: the type and a status. No connection, a broken one and a
  // wrong answer all look to the caller like a device that isn't there.
  if (!SendFrame(s, frame) || !f->reader_frames->Next(&body) || body.size() != 5 ||
      body[0] != kOpened) {
    ::close(s);
    delete f;
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  NTSTATUS status = static_cast<NTSTATUS>(GetLE32(&body[1]));
  if (!kernel::NT_SUCCESS(status)) {
    ::close(s);
    delete f;
    SetLastError(Win32ErrorFromNtStatus(status));
    return nullptr;
  }
  // Started only after the handshake, since until then this thread reads from the same
  // FrameReader.
  if (f->overlapped) f->reader = std::thread(ReaderLoop, f);
  SetLastError(ERROR_SUCCESS);
  return f;
}

uint32_t DeviceHandleValue(DeviceHandle handle) {
  return handle != nullptr ? handle->handle_value : 0;
}

bool DeviceIoControl(DeviceHandle handle, uint32_t code, const void* input, uint32_t input_size,
                     void* output, uint32_t output_size, uint32_t* bytes_returned,
                     OVERLAPPED* overlapped) {
  return Control(handle, code, input, input_size, output, output_size, bytes_returned,
                 overlapped, -1);
}

bool DeviceIoControlWithFile(DeviceHandle handle, uint32_t code, const void* input,
                             uint32_t input_size, void* output, uint32_t output_size,
                             uint32_t* bytes_returned, std::string_view file_path,
                             bool for_writing) {
  if (handle == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // The file is opened in the calling process, so the caller's own rights decide. The host
  // receives only the open descriptor, and Control closes this copy.
  int fd = OpenCallerFile(file_path, for_writing);
  if (fd < 0) return false;
  return Control(handle, code, input, input_size, output, output_size, bytes_returned, nullptr,
                 fd);
}

// Reads the result from the Pending that Control attached to the OVERLAPPED. Nothing is cleared,
// so asking again gives the same answer; an OVERLAPPED with no request attached is an invalid
// parameter.
bool GetOverlappedResult(DeviceHandle handle, OVERLAPPED* overlapped, uint32_t* bytes,
                         bool wait) {
  if (handle == nullptr || overlapped == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  auto p = std::static_pointer_cast<Pending>(overlapped->pending_);
  if (p == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::unique_lock<std::mutex> lock(p->mu);
  if (!p->done) {
    if (!wait) {
      SetLastError(ERROR_IO_INCOMPLETE);
      return false;
    }
    // Waiting releases the request's lock, which CompletePending needs in order to finish it.
    p->cv.wait(lock, [&] { return p->done; });
  }
  if (bytes != nullptr) *bytes = kernel::NT_ERROR(p->status) ? 0 : p->information;
  if (!kernel::NT_SUCCESS(p->status)) {
    SetLastError(Win32ErrorFromNtStatus(p->status));
    return false;
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

// Asks the host to cancel the handle's requests and doesn't wait for them; each still ends through
// its own reply. The id field is zero, and the host cancels by handle without reading it.
bool CancelIo(DeviceHandle handle) {
  if (handle == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  std::vector<uint8_t> frame = Begin(kCancel, 4);
  AppendLE32(&frame, 0);
  Finish(&frame);
  std::lock_guard<std::mutex> lock(handle->send_mu);
  SendFrame(handle->sock, frame);
  return true;
}

bool CloseHandle(DeviceHandle handle) {
  if (handle == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  ::shutdown(handle->sock, SHUT_RDWR);
  // The shutdown above ends the reader's blocking receive, so this join returns. The socket is
  // closed only afterwards; otherwise its number could be reused while the reader still had it.
  if (handle->reader.joinable()) handle->reader.join();
  // The reader has already done this on an overlapped handle, and the repeat finds an empty map.
  FailAll(handle, kernel::STATUS_CANCELLED);
  ::close(handle->sock);
  delete handle;
  return true;
}

// ---- Host ---------------------------------------------------------------------------------------

namespace {

using lrpc::BudgetHold;
using lrpc::PeerBudget;

// One client handle on the host, shared by the connection list and its serving thread. Completions
// hold only a weak pointer, so a request still with the driver doesn't keep a closed connection
// alive.
struct Connection {
  ScopedFd sock;
  Mutex send_mu;
  bool send_failed GUARDED_BY(send_mu) = false;
  kernel::FILE_OBJECT* file = nullptr;  // the serving thread's
  std::thread thread;
  // Set near the end of Serve; Reap joins only threads that have set it, so the accept loop isn't
  // held up by a live connection.
  std::atomic<bool> finished{false};
  BudgetHold handle_hold;  // the handle's place in its user's share; the serving thread's
  // Requests of this handle outstanding; shared with their completions, which may run after the
  // connection is gone.
  std::shared_ptr<std::atomic<unsigned>> outstanding = std::make_shared<std::atomic<unsigned>>(0);

  // Sends a reply; a peer that does not take it within the socket's send timeout loses its
  // connection rather than holding up the thread that completes its request.
  void Send(const std::vector<uint8_t>& frame) {
    MutexLock lock(&send_mu);
    // After a failed send the client may hold half a frame, so nothing more may follow on this
    // stream.
    if (send_failed) return;
    if (!SendFrame(sock.get(), frame)) {
      send_failed = true;
      ::shutdown(sock.get(), SHUT_RDWR);
    }
  }
  // Drops the connection (its serving thread sees the end of stream and cleans up).
  void Drop() {
    MutexLock lock(&send_mu);
    send_failed = true;
    ::shutdown(sock.get(), SHUT_RDWR);
  }
};

// One request while the driver has it: the frame it came in (input, and the direct output the
// driver works on in place), the buffered output, and what they cost their user.
struct Request {
  std::vector<uint8_t> body;
  std::vector<uint8_t> output;
  BudgetHold bytes;
  BudgetHold slot;
  std::shared_ptr<std::atomic<unsigned>> outstanding;
  ~Request() {
    // The pointer is set only once a request is admitted and counted, so a refused one doesn't
    // lower the count.
    if (outstanding != nullptr) outstanding->fetch_sub(1);
  }
};

std::vector<uint8_t> ReplyFrame(uint32_t id, NTSTATUS status, uint32_t information,
                                const uint8_t* data, size_t n) {
  std::vector<uint8_t> frame = Begin(kReply, 12 + n);
  AppendLE32(&frame, id);
  AppendLE32(&frame, static_cast<uint32_t>(status));
  AppendLE32(&frame, information);
  if (n != 0) frame.insert(frame.end(), data, data + n);
  Finish(&frame);
  return frame;
}

}  // namespace

struct DeviceHost::Impl {
  explicit Impl(DeviceHostOptions o)
      : options(std::move(o)),
        handle_budget(options.max_handles_per_user, options.max_handles_users, options.max_handles),
        request_budget(options.max_requests_per_user, options.max_requests_users),
        byte_budget(options.max_bytes_per_user, options.max_bytes_users) {}

  // Declared before the budgets because their constructors read it, and members are initialized in
  // declaration order.
  const DeviceHostOptions options;
  PeerBudget handle_budget;
  PeerBudget request_budget;
  PeerBudget byte_budget;
  std::string name;
  std::string path;
  ScopedFd listen_fd;
  // Holding this open holds the device's lock; it goes when the Impl is destroyed.
  ScopedFd lock_fd;
  ScopedFd wake_read;
  ScopedFd wake_write;
  std::thread accept_thread;
  mutable Mutex mu;
  std::list<std::shared_ptr<Connection>> connections GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;

  void Serve(const std::shared_ptr<Connection>& c, uint32_t pid, uint32_t uid);
  void ServeHandle(const std::shared_ptr<Connection>& c, uint32_t pid, uint32_t uid);
  // Handles one request frame. False when the connection must go.
  bool HandleRequest(const std::shared_ptr<Connection>& c, uint32_t uid,
                     std::vector<uint8_t>* body, BudgetHold* frame_hold, int passed);
  void AcceptLoop();
  void Reap();
  // The pipe is non-blocking, so a full one fails instead of stalling the caller, and then a
  // wake-up is already waiting. The loop discards the byte's value and looks at `stopping`
  // instead.
  void WakeAcceptLoop(char why) {
    if (::write(wake_write.get(), &why, 1) < 0) {
      // The loop also wakes once a second.
    }
  }
};

// The body of a serving thread. It catches everything because an exception leaving a thread
// function would end the whole host process.
void DeviceHost::Impl::Serve(const std::shared_ptr<Connection>& c, uint32_t pid, uint32_t uid) {
  try {
    ServeHandle(c, pid, uid);
  } catch (...) {
    // Out of memory (or anything else) serving this handle: it loses its connection.
    ::shutdown(c->sock.get(), SHUT_RDWR);
    if (c->file != nullptr) kernel::IoCloseHandle(c->file);
    c->file = nullptr;
  }
  // The user's place is given back before the thread is reported finished, so it doesn't wait for
  // the accept loop to reap the connection.
  c->handle_hold.Reset();
  c->finished = true;
  // Lets the accept loop reap this connection's thread now.
  WakeAcceptLoop('r');
}

void DeviceHost::Impl::ServeHandle(const std::shared_ptr<Connection>& c, uint32_t pid,
                                   uint32_t uid) {
  std::vector<uint8_t> body;
  // Declared before the reader, which keeps a pointer to it. HandleRequest assigns a new hold into
  // this same object, so that pointer stays good for the next frame.
  BudgetHold frame_hold(&byte_budget, uid);
  FrameReader frames(c->sock.get(), &frame_hold);
  // An opener that does not say what it wants in time is not kept.
  int64_t open_deadline =
      options.open_timeout_ms < 0 ? -1 : NowMs() + options.open_timeout_ms;
  // Nine bytes: type, desired access and handle value. The deadline covers only this frame; an
  // opened handle may stay idle for as long as it likes.
  if (!frames.Next(&body, open_deadline) || body.size() != 9 || body[0] != kOpen) return;
  frame_hold.Reset();
  kernel::IoRequestor who;
  // The process and user come from the socket's peer credentials, not from anything the client
  // wrote in its frame.
  who.process = pid;
  who.uid = uid;
  who.privileged = uid == 0 || IsAdministrator(static_cast<uid_t>(uid));
  std::u16string link = u"\\DosDevices\\";
  for (char ch : name) link.push_back(static_cast<char16_t>(ch));
  NTSTATUS status = kernel::IoOpenDevice(link, GetLE32(&body[1]), who, GetLE32(&body[5]), &c->file);
  std::vector<uint8_t> reply = Begin(kOpened, 4);
  AppendLE32(&reply, static_cast<uint32_t>(status));
  Finish(&reply);
  // Sent before the status is examined, so a refused opener learns why instead of just losing its
  // connection.
  c->Send(reply);
  if (!kernel::NT_SUCCESS(status)) {
    c->file = nullptr;
    return;
  }
  for (;;) {
    if (!frames.Next(&body)) break;
    int passed = -1;
    // The size test comes first because the flag is the last byte of the 18-byte header. The
    // descriptor travels with a frame's first byte, so it is already queued once the frame is
    // complete.
    if (body.size() >= kRequestHeader && body[0] == kRequest && (body[17] & 1)) {
      passed = frames.TakeFd();
      if (passed < 0) break;  // a frame that says it carries a descriptor and carries none
    }
    if (frames.pendingFds() > 64) {
      // Descriptors that no frame claims: not a client of ours.
      if (passed >= 0) ::close(passed);
      break;
    }
    if (body[0] == kCancel && body.size() == 5) {
      // This frame's body isn't kept, so its charge is returned now; for a request the charge
      // moves on with the body.
      frame_hold.Reset();
      kernel::IoCancelFileRequests(c->file);
      continue;
    }
    if (body[0] != kRequest || body.size() < kRequestHeader ||
        !HandleRequest(c, uid, &body, &frame_hold, passed)) {
      break;
    }
  }
  ::shutdown(c->sock.get(), SHUT_RDWR);
  // Both a closed client and a malformed frame end up here, so the driver sees the handle closed
  // either way.
  kernel::IoCloseHandle(c->file);
  c->file = nullptr;
}

bool DeviceHost::Impl::HandleRequest(const std::shared_ptr<Connection>& c, uint32_t uid,
                                     std::vector<uint8_t>* body, BudgetHold* frame_hold,
                                     int passed) {
  // Owns the descriptor from the start, so each early return closes it.
  ScopedFd passed_fd(passed);
  const uint8_t* b = body->data();
  uint32_t id = GetLE32(b + 1);
  uint32_t code = GetLE32(b + 5);
  uint32_t in_len = GetLE32(b + 9);
  uint32_t out_len = GetLE32(b + 13);
  uint32_t method = kernel::IoctlMethod(code);
  bool direct = method == kernel::METHOD_IN_DIRECT || method == kernel::METHOD_OUT_DIRECT;
  // The sum is done in size_t because the client chooses both lengths: in 32 bits, 4294967295 + 1
  // would wrap to 0 and pass for a small frame.
  size_t expect = kRequestHeader + size_t{in_len} + (direct ? size_t{out_len} : 0);
  // The exact match ties the input length, and a direct output's, to bytes really received. A
  // buffered output sends only its length, so that needs its own limit.
  if (body->size() != expect || out_len > kMaxFrame) return false;
  // A buffered control's output is never larger than what the control can return.
  uint32_t out_alloc = out_len;
  // If a client asks for 1 MiB from a control that can return 4096 bytes, 4096 are allocated and
  // charged.
  if (!direct && options.max_output) out_alloc = std::min(out_len, options.max_output(code));

  auto req = std::make_shared<Request>();
  // The frame's charge follows its bytes into the request, and the reader gets a fresh hold for
  // the next frame.
  req->bytes = std::move(*frame_hold);
  *frame_hold = BudgetHold(&byte_budget, uid);
  req->slot = BudgetHold(&request_budget, uid);
  req->body.swap(*body);
  // What the request will cost besides its frame: the buffered output and the driver's copy of
  // the input (and output) in its system buffer.
  size_t extra = (direct ? size_t{0} : size_t{out_alloc}) +
                 std::max<size_t>(in_len, direct ? 0 : out_alloc);
  // A buffered request with 100 bytes in and 4096 out costs 4096 + max(100, 4096) = 8192 more; a
  // direct one costs only 100. Only the serving thread raises the count, so testing it here and
  // adding below can't exceed the limit.
  bool admitted = c->outstanding->load() < options.max_requests_per_handle &&
                  req->slot.Grow(1) && req->bytes.Grow(extra);
  if (!admitted) {
    // A refusal is an ordinary reply: the handle stays open, and the request's charges are
    // returned as it is destroyed.
    c->Send(ReplyFrame(id, kernel::STATUS_INSUFFICIENT_RESOURCES, 0, nullptr, 0));
    return true;
  }
  // Zero-filled, so any bytes the driver counts but doesn't write reach the client as zeros.
  if (!direct) req->output.assign(out_alloc, 0);
  c->outstanding->fetch_add(1);
  req->outstanding = c->outstanding;
  uint8_t* input = in_len != 0 ? req->body.data() + kRequestHeader : nullptr;
  uint8_t* output = nullptr;
  if (out_alloc != 0) {
    // A direct output lies in the frame right behind the input, at offset 18 + in_len, and is
    // changed in place.
    output = direct ? req->body.data() + kRequestHeader + in_len : req->output.data();
  }
  std::weak_ptr<Connection> weak = c;
  kernel::IoStartDeviceControl(
      c->file, code, input, in_len, output, out_alloc, passed_fd.release(),
      [weak, req, id, out_alloc, output](NTSTATUS st, uintptr_t information) {
        std::shared_ptr<Connection> conn = weak.lock();
        if (conn == nullptr) return;
        // Errors carry no data. Otherwise the count is cut to the buffer, so a driver reporting
        // 5000 for a 4096-byte output sends 4096.
        size_t n = kernel::NT_ERROR(st) ? 0 : std::min<size_t>(information, out_alloc);
        try {
          conn->Send(ReplyFrame(id, st, static_cast<uint32_t>(information), output, n));
        } catch (const std::bad_alloc&) {
          conn->Drop();  // no memory for its answer: the client loses this handle
        }
      });
  return true;
}

// Moves finished connections out of the list under the lock and joins them after releasing it. The
// local list keeps each Connection alive until its thread has ended; destroying a joinable
// std::thread would end the process.
void DeviceHost::Impl::Reap() {
  std::list<std::shared_ptr<Connection>> done;
  {
    MutexLock lock(&mu);
    for (auto it = connections.begin(); it != connections.end();) {
      if ((*it)->finished.load()) {
        done.push_back(*it);
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : done) {
    if (c->thread.joinable()) c->thread.join();
  }
}

void DeviceHost::Impl::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listen_fd.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
    // The one-second limit means finished connections are reaped even if a wake-up byte was lost.
    int r = ::poll(p, 2, 1000);
    Reap();
    if (r < 0 && errno != EINTR) break;
    // Wake-ups are handled before new clients, so a stop isn't delayed by a queue of connections.
    // Any client waiting is picked up on the next turn.
    if (p[1].revents != 0) {
      char drain[64];
      if (::read(wake_read.get(), drain, sizeof drain) < 0) break;
      MutexLock lock(&mu);
      if (stopping) break;
      continue;
    }
    if (r <= 0 || (p[0].revents & POLLIN) == 0) continue;
    ScopedFd s(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!s) {
      if (errno == EMFILE || errno == ENFILE) {
        // With no descriptors left the client stays queued and poll would return at once, so the
        // pause keeps the loop from spinning until some are freed.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) continue;
    // Five seconds for a blocked send, the limit Connection::Send relies on. Receives aren't
    // affected.
    timeval tv{5, 0};
    ::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    try {
      auto c = std::make_shared<Connection>();
      c->sock = std::move(s);
      // A user past its share of handles is turned away (the connection closes); the others
      // are not touched.
      c->handle_hold = BudgetHold(&handle_budget, static_cast<uint32_t>(cred.uid));
      if (!c->handle_hold.Grow(1)) continue;
      MutexLock lock(&mu);
      if (stopping) break;
      // Listed before its thread starts: if growing the list failed with a thread already running,
      // destroying the Connection would end the process. If the thread can't start, the entry is
      // taken out again.
      connections.push_back(c);
      try {
        c->thread = std::thread([this, c, pid = static_cast<uint32_t>(cred.pid),
                                 uid = static_cast<uint32_t>(cred.uid)] { Serve(c, pid, uid); });
      } catch (const std::system_error&) {
        connections.pop_back();
      }
    } catch (const std::bad_alloc&) {
      // No memory for this connection: it is closed, the loop goes on.
    }
  }
}

DeviceHost::~DeviceHost() { Stop(); }

bool DeviceHost::Start(std::string_view name, DeviceHostOptions options) {
  if (impl_ != nullptr) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return false;
  }
  std::string link(name);
  if (!ValidLinkName(link)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  // A host process returns what a peer's large requests took once they are done (a buffer of any
  // size comes from the system and goes back to it), and its many handle threads share a few
  // allocator arenas, so that the address space it reserves stays small.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // Both settings apply to the whole process, not just to this device.
  mallopt(M_ARENA_MAX, 4);
  auto impl = std::make_shared<Impl>(std::move(options));
  impl->name = link;
  // Clients of every user must reach the socket; what they may do is decided per handle.
  if (!MakeDirectories(MachinePath("run"), 0755) ||
      !MakeDirectories(MachinePath("run/device"), 0755)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  impl->path = DeviceSocketPath(link);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Checked before anything is locked or unlinked, so a name that is too long leaves an existing
  // socket alone.
  if (impl->path.size() >= sizeof addr.sun_path) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  std::memcpy(addr.sun_path, impl->path.c_str(), impl->path.size() + 1);
  // The lock file says who serves the device; the kernel drops it with its owner, so a socket
  // file found while holding the lock is stale.
  std::string lock_path = impl->path + ".lock";
  // Stop removes the socket but leaves this file in place. If it were removed, two hosts could
  // each lock a different file under the same name.
  ScopedFd lfd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lfd) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  // Doesn't wait: a device already being served is reported at once.
  if (::flock(lfd.get(), LOCK_EX | LOCK_NB) != 0) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return false;
  }
  ScopedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int wake[2] = {-1, -1};
  ::unlink(impl->path.c_str());
  // The chmod is needed because bind creates the socket file under the process's umask, and a
  // client needs write permission on it to connect.
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(impl->path.c_str(), 0666) != 0 || ::listen(fd.get(), SOMAXCONN) != 0 ||
      ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Saved first, since the unlink below may change errno.
    uint32_t error = ErrorFromErrno(errno);
    ::unlink(impl->path.c_str());
    SetLastError(error);
    return false;
  }
  impl->wake_read.reset(wake[0]);
  impl->wake_write.reset(wake[1]);
  impl->listen_fd = std::move(fd);
  impl->lock_fd = std::move(lfd);
  Impl* raw = impl.get();
  // The thread gets a plain pointer, which holds because Stop joins it before releasing the Impl.
  // impl_ is set last, so a Start that returned false can be tried again.
  impl->accept_thread = std::thread([raw] { raw->AcceptLoop(); });
  impl_ = impl;
  return true;
}

// The order matters: set the flag, wake and join the accept loop, and only then end the
// connections, since no new one can appear after that join. A second call finds impl_ empty and
// returns.
void DeviceHost::Stop() {
  if (impl_ == nullptr) return;
  Impl& s = *impl_;
  {
    MutexLock lock(&s.mu);
    s.stopping = true;
  }
  ::unlink(s.path.c_str());
  s.WakeAcceptLoop('s');
  if (s.accept_thread.joinable()) s.accept_thread.join();
  std::list<std::shared_ptr<Connection>> all;
  {
    MutexLock lock(&s.mu);
    all = s.connections;
  }
  // All sockets are shut down before any thread is joined, so the connections wind down side by
  // side rather than one after another.
  for (auto& c : all) ::shutdown(c->sock.get(), SHUT_RDWR);
  for (auto& c : all) {
    if (c->thread.joinable()) c->thread.join();
  }
  {
    MutexLock lock(&s.mu);
    s.connections.clear();
  }
  impl_.reset();
}

// Counts listed connections, including ones that have ended but haven't been reaped yet.
size_t DeviceHost::connections() const {
  if (impl_ == nullptr) return 0;
  MutexLock lock(&impl_->mu);
  return impl_->connections.size();
}

}  // namespace device
}  // namespace platform
