// Devices over sockets: the client handles and the host.
#include "platform/device/device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/base.h"
#include "platform/files/files.h"
#include "platform/security/security.h"

namespace platform {
namespace device {

using kernel::NTSTATUS;

namespace {

enum Frame : uint8_t { kOpen = 1, kOpened = 2, kRequest = 3, kCancel = 4, kReply = 5 };
constexpr size_t kRequestHeader = 1 + 4 * 4 + 1;
constexpr size_t kReplyHeader = 1 + 4 * 3;

void Put32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Starts a frame: room for its length, then the type.
std::vector<uint8_t> Begin(Frame type, size_t reserve = 0) {
  std::vector<uint8_t> f;
  f.reserve(4 + 1 + reserve);
  f.resize(4);
  f.push_back(type);
  return f;
}
void Finish(std::vector<uint8_t>* f) {
  uint32_t n = static_cast<uint32_t>(f->size() - 4);
  for (int i = 0; i < 4; ++i) (*f)[i] = static_cast<uint8_t>(n >> (8 * i));
}

// Sends all bytes; `fd_to_pass` rides with the first byte. False on any failure.
bool SendFrame(int sock, const std::vector<uint8_t>& frame, int fd_to_pass = -1) {
  size_t done = 0;
  while (done < frame.size()) {
    iovec iov{const_cast<uint8_t*>(frame.data()) + done, frame.size() - done};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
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
    ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads frames through a buffer, so one receive usually brings a whole frame (or several).
// Descriptors arrive in the order their frames were sent; the reader queues them for the caller
// to match with the frames that say they carry one.
class FrameReader {
 public:
  explicit FrameReader(int sock) : sock_(sock) {}
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;
  ~FrameReader() {
    for (int fd : fds_) ::close(fd);
  }

  // The next frame body; false on end of stream, error or a body over kMaxFrame.
  bool Next(std::vector<uint8_t>* body) {
    if (!Fill(4)) return false;
    uint32_t n = Get32(&buf_[start_]);
    if (n == 0 || n > kMaxFrame) return false;
    if (!Fill(4 + size_t{n})) return false;
    body->assign(buf_.begin() + start_ + 4, buf_.begin() + start_ + 4 + n);
    start_ += 4 + size_t{n};
    if (start_ == end_) {
      start_ = end_ = 0;
      if (buf_.size() > kKeep) std::vector<uint8_t>(kChunk).swap(buf_);
    }
    return true;
  }

  // The oldest descriptor received and not yet taken, or -1.
  int TakeFd() {
    if (fds_.empty()) return -1;
    int fd = fds_.front();
    fds_.erase(fds_.begin());
    return fd;
  }
  size_t pendingFds() const { return fds_.size(); }

 private:
  static constexpr size_t kChunk = 64 * 1024;
  static constexpr size_t kKeep = 1024 * 1024;

  bool Fill(size_t need) {
    if (end_ - start_ >= need) return true;
    if (buf_.empty()) buf_.resize(std::max(need, kChunk));
    if (buf_.size() - start_ < need) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
      if (buf_.size() < need) buf_.resize(std::max(need, kChunk));
    }
    while (end_ - start_ < need) {
      iovec iov{buf_.data() + end_, buf_.size() - end_};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(sock_, &msg, MSG_CMSG_CLOEXEC);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
          int fd;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
          fds_.push_back(fd);
        }
      }
      if (n == 0) return false;
      end_ += static_cast<size_t>(n);
    }
    return true;
  }

  int sock_;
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

bool ValidLinkName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') {
      return false;
    }
  }
  return name != "." && name != "..";
}

std::atomic<uint32_t> g_next_handle_value{4};

}  // namespace

std::string DeviceSocketPath(std::string_view name) {
  return MachinePath("run/device/" + std::string(name));
}

uint32_t Win32ErrorFromNtStatus(NTSTATUS status) {
  using namespace kernel;
  switch (status) {
    case STATUS_SUCCESS: return ERROR_SUCCESS;
    case STATUS_PENDING: return ERROR_IO_PENDING;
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
    default: return ERROR_MR_MID_NOT_FOUND;
  }
}

// ---- Client --------------------------------------------------------------------------------------

namespace {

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

void CompletePending(const std::shared_ptr<Pending>& p, NTSTATUS status, uint32_t information,
                     const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> lock(p->mu);
  if (p->done) return;
  if (data != nullptr && size > 0 && p->output != nullptr) {
    std::memcpy(p->output, data, std::min<size_t>(size, p->output_size));
  }
  p->status = status;
  p->information = information;
  p->done = true;
  if (p->overlapped != nullptr) {
    p->overlapped->InternalHigh.store(information);
    p->overlapped->Internal.store(status);
  }
  if (p->event != nullptr) platform::SetEvent(p->event);
  p->cv.notify_all();
}

}  // namespace

struct DeviceFile {
  int sock = -1;
  std::unique_ptr<FrameReader> reader_frames;
  bool overlapped = false;
  uint32_t handle_value = 0;
  std::mutex send_mu;
  std::mutex io_mu;  // a synchronous handle's one request at a time
  std::mutex mu;
  std::map<uint32_t, std::shared_ptr<Pending>> pending;
  uint32_t next_id = 1;
  bool broken = false;
  std::thread reader;
};

namespace {

// Takes a reply body apart; false when malformed.
bool ParseReply(const std::vector<uint8_t>& body, uint32_t* id, NTSTATUS* status,
                uint32_t* information) {
  if (body.size() < kReplyHeader || body[0] != kReply) return false;
  *id = Get32(&body[1]);
  *status = static_cast<NTSTATUS>(Get32(&body[5]));
  *information = Get32(&body[9]);
  return true;
}

void FailAll(DeviceFile* f, NTSTATUS status) {
  std::map<uint32_t, std::shared_ptr<Pending>> all;
  {
    std::lock_guard<std::mutex> lock(f->mu);
    f->broken = true;
    all.swap(f->pending);
  }
  for (auto& [id, p] : all) CompletePending(p, status, 0, nullptr, 0);
}

void ReaderLoop(DeviceFile* f) {
  std::vector<uint8_t> body;
  for (;;) {
    if (!f->reader_frames->Next(&body)) break;
    uint32_t id, information;
    NTSTATUS status;
    if (!ParseReply(body, &id, &status, &information)) break;
    std::shared_ptr<Pending> p;
    {
      std::lock_guard<std::mutex> lock(f->mu);
      auto it = f->pending.find(id);
      if (it == f->pending.end()) continue;
      p = it->second;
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
  if (!files::MapPath(windows_path, &host)) {
    if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_PATH_NOT_FOUND);
    return -1;
  }
  int flags = O_CLOEXEC | O_NOCTTY | (for_writing ? (O_WRONLY | O_CREAT | O_TRUNC) : O_RDONLY);
  // What a driver writes for a caller can hold secrets: a new file is the caller's alone.
  int fd = ::open(host.c_str(), flags, 0600);
  if (fd < 0) {
    SetLastError(ErrorFromErrno(errno));
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  return fd;
}

bool SendRequest(DeviceFile* f, uint32_t id, uint32_t code, const void* input,
                 uint32_t input_size, const void* output, uint32_t output_size, int fd) {
  uint32_t method = kernel::IoctlMethod(code);
  bool send_output = (method == kernel::METHOD_IN_DIRECT || method == kernel::METHOD_OUT_DIRECT) &&
                     output != nullptr;
  size_t total = kRequestHeader + input_size + (send_output ? output_size : 0);
  if (total > kMaxFrame) return false;
  std::vector<uint8_t> frame = Begin(kRequest, total);
  Put32(&frame, id);
  Put32(&frame, code);
  Put32(&frame, input != nullptr ? input_size : 0);
  Put32(&frame, output != nullptr ? output_size : 0);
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

bool Control(DeviceHandle f, uint32_t code, const void* input, uint32_t input_size, void* output,
             uint32_t output_size, uint32_t* bytes_returned, OVERLAPPED* overlapped, int fd) {
  if (f == nullptr) {
    if (fd >= 0) ::close(fd);
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (output == nullptr) output_size = 0;
  if (input == nullptr) input_size = 0;
  auto p = std::make_shared<Pending>();
  p->output = output;
  p->output_size = output_size;
  if (!f->overlapped) {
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
        if (id == 1) break;
      }
    } else {
      status = kernel::STATUS_INVALID_PARAMETER;
    }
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
    if (f->next_id == 0) f->next_id = 1;
    f->pending[id] = p;
  }
  bool sent = SendRequest(f, id, code, input, input_size, output, output_size, fd);
  if (fd >= 0) ::close(fd);
  if (!sent) {
    {
      std::lock_guard<std::mutex> lock(f->mu);
      f->pending.erase(id);
    }
    CompletePending(p, kernel::STATUS_INVALID_PARAMETER, 0, nullptr, 0);
  }
  if (overlapped == nullptr) {
    // A plain call on an overlapped handle still waits for its answer.
    std::unique_lock<std::mutex> lock(p->mu);
    p->cv.wait(lock, [&] { return p->done; });
  }
  std::lock_guard<std::mutex> lock(p->mu);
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
  f->reader_frames = std::make_unique<FrameReader>(s);
  std::vector<uint8_t> frame = Begin(kOpen, 8);
  Put32(&frame, desired_access);
  Put32(&frame, f->handle_value);
  Finish(&frame);
  std::vector<uint8_t> body;
  if (!SendFrame(s, frame) || !f->reader_frames->Next(&body) || body.size() != 5 ||
      body[0] != kOpened) {
    ::close(s);
    delete f;
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  NTSTATUS status = static_cast<NTSTATUS>(Get32(&body[1]));
  if (!kernel::NT_SUCCESS(status)) {
    ::close(s);
    delete f;
    SetLastError(Win32ErrorFromNtStatus(status));
    return nullptr;
  }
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
  int fd = OpenCallerFile(file_path, for_writing);
  if (fd < 0) return false;
  return Control(handle, code, input, input_size, output, output_size, bytes_returned, nullptr,
                 fd);
}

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

bool CancelIo(DeviceHandle handle) {
  if (handle == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  std::vector<uint8_t> frame = Begin(kCancel, 4);
  Put32(&frame, 0);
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
  if (handle->reader.joinable()) handle->reader.join();
  FailAll(handle, kernel::STATUS_CANCELLED);
  ::close(handle->sock);
  delete handle;
  return true;
}

// ---- Host ----------------------------------------------------------------------------------------

namespace {

struct Connection {
  int sock = -1;
  std::mutex send_mu;
  bool send_failed = false;
  kernel::FILE_OBJECT* file = nullptr;
  std::thread thread;
  std::atomic<bool> finished{false};
  ~Connection() {
    if (sock >= 0) ::close(sock);
  }
  // Sends a reply; a peer that does not take it within the socket's send timeout loses its
  // connection rather than holding up the thread that completes its request.
  void Send(const std::vector<uint8_t>& frame) {
    std::lock_guard<std::mutex> lock(send_mu);
    if (send_failed) return;
    if (!SendFrame(sock, frame)) {
      send_failed = true;
      ::shutdown(sock, SHUT_RDWR);
    }
  }
};

// Open handles a host serves at once; a client past it finds the device busy.
constexpr size_t kMaxConnections = 1024;

struct Request {
  std::vector<uint8_t> input;
  std::vector<uint8_t> output;
};

}  // namespace

struct DeviceHost::Impl {
  std::string name;
  std::string path;
  int listen_fd = -1;
  int lock_fd = -1;
  int wake[2] = {-1, -1};
  std::thread accept_thread;
  mutable std::mutex mu;
  std::list<std::shared_ptr<Connection>> connections;
  bool stopping = false;

  void Serve(const std::shared_ptr<Connection>& c, uint32_t pid, uint32_t uid);
  void AcceptLoop();
  void Reap();
};

void DeviceHost::Impl::Serve(const std::shared_ptr<Connection>& c, uint32_t pid, uint32_t uid) {
  std::vector<uint8_t> body;
  FrameReader frames(c->sock);
  if (!frames.Next(&body) || body.size() != 9 || body[0] != kOpen) {
    c->finished = true;
    return;
  }
  kernel::IoRequestor who;
  who.process = pid;
  who.uid = uid;
  who.privileged = uid == 0 || IsAdministrator(static_cast<uid_t>(uid));
  std::u16string link = u"\\DosDevices\\";
  for (char ch : name) link.push_back(static_cast<char16_t>(ch));
  NTSTATUS status = kernel::IoOpenDevice(link, Get32(&body[1]), who, Get32(&body[5]), &c->file);
  std::vector<uint8_t> reply = Begin(kOpened, 4);
  Put32(&reply, static_cast<uint32_t>(status));
  Finish(&reply);
  c->Send(reply);
  if (!kernel::NT_SUCCESS(status)) {
    c->file = nullptr;
    c->finished = true;
    return;
  }
  for (;;) {
    if (!frames.Next(&body)) break;
    int passed = -1;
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
      kernel::IoCancelFileRequests(c->file);
      continue;
    }
    if (body[0] != kRequest || body.size() < kRequestHeader) {
      if (passed >= 0) ::close(passed);
      break;
    }
    uint32_t id = Get32(&body[1]);
    uint32_t code = Get32(&body[5]);
    uint32_t in_len = Get32(&body[9]);
    uint32_t out_len = Get32(&body[13]);
    uint32_t method = kernel::IoctlMethod(code);
    bool direct = method == kernel::METHOD_IN_DIRECT || method == kernel::METHOD_OUT_DIRECT;
    size_t expect = kRequestHeader + size_t{in_len} + (direct ? size_t{out_len} : 0);
    if (body.size() != expect || out_len > kMaxFrame) {
      if (passed >= 0) ::close(passed);
      break;
    }
    auto req = std::make_shared<Request>();
    req->input.assign(body.begin() + kRequestHeader, body.begin() + kRequestHeader + in_len);
    if (direct) {
      req->output.assign(body.begin() + kRequestHeader + in_len, body.end());
    } else {
      req->output.assign(out_len, 0);
    }
    std::weak_ptr<Connection> weak = c;
    kernel::IoStartDeviceControl(
        c->file, code, in_len != 0 ? req->input.data() : nullptr, in_len,
        out_len != 0 ? req->output.data() : nullptr, out_len, passed,
        [weak, req, id, out_len](NTSTATUS st, uintptr_t information) {
          std::shared_ptr<Connection> conn = weak.lock();
          if (conn == nullptr) return;
          size_t n = kernel::NT_ERROR(st) ? 0 : std::min<size_t>(information, out_len);
          std::vector<uint8_t> frame = Begin(kReply, 12 + n);
          Put32(&frame, id);
          Put32(&frame, static_cast<uint32_t>(st));
          Put32(&frame, static_cast<uint32_t>(information));
          frame.insert(frame.end(), req->output.begin(), req->output.begin() + n);
          Finish(&frame);
          conn->Send(frame);
        });
  }
  ::shutdown(c->sock, SHUT_RDWR);
  kernel::IoCloseHandle(c->file);
  c->file = nullptr;
  c->finished = true;
  // Lets the accept loop reap this connection's thread now.
  if (::write(wake[1], "r", 1) < 0) {
    // The loop also reaps once a second.
  }
}

void DeviceHost::Impl::Reap() {
  std::list<std::shared_ptr<Connection>> done;
  {
    std::lock_guard<std::mutex> lock(mu);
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
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    int r = ::poll(p, 2, 1000);
    Reap();
    if (r < 0 && errno != EINTR) break;
    if (p[1].revents != 0) {
      char drain[64];
      if (::read(wake[0], drain, sizeof drain) < 0) break;
      std::lock_guard<std::mutex> lock(mu);
      if (stopping) break;
      continue;
    }
    if (r <= 0 || (p[0].revents & POLLIN) == 0) continue;
    int s = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) {
      if (errno == EMFILE || errno == ENFILE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      ::close(s);
      continue;
    }
    timeval tv{5, 0};
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    auto c = std::make_shared<Connection>();
    c->sock = s;
    std::lock_guard<std::mutex> lock(mu);
    if (stopping) break;
    if (connections.size() >= kMaxConnections) continue;  // closes it: one thread per handle
    connections.push_back(c);
    try {
      c->thread = std::thread([this, c, pid = static_cast<uint32_t>(cred.pid),
                               uid = static_cast<uint32_t>(cred.uid)] { Serve(c, pid, uid); });
    } catch (const std::system_error&) {
      connections.pop_back();
    }
  }
}

DeviceHost::~DeviceHost() { Stop(); }

bool DeviceHost::Start(std::string_view name) {
  if (impl_ != nullptr) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return false;
  }
  std::string link(name);
  if (!ValidLinkName(link)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  auto impl = std::make_shared<Impl>();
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
  if (impl->path.size() >= sizeof addr.sun_path) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  std::memcpy(addr.sun_path, impl->path.c_str(), impl->path.size() + 1);
  // The lock file says who serves the device; the kernel drops it with its owner, so a socket
  // file found while holding the lock is stale.
  std::string lock_path = impl->path + ".lock";
  int lfd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lfd < 0) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  if (::flock(lfd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lfd);
    SetLastError(ERROR_ALREADY_EXISTS);
    return false;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(impl->path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(impl->path.c_str(), 0666) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    uint32_t error = ErrorFromErrno(errno);
    if (fd >= 0) ::close(fd);
    ::unlink(impl->path.c_str());
    ::close(lfd);
    SetLastError(error);
    return false;
  }
  impl->listen_fd = fd;
  impl->lock_fd = lfd;
  Impl* raw = impl.get();
  impl->accept_thread = std::thread([raw] { raw->AcceptLoop(); });
  impl_ = impl;
  return true;
}

void DeviceHost::Stop() {
  if (impl_ == nullptr) return;
  Impl& s = *impl_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.stopping = true;
  }
  ::unlink(s.path.c_str());
  if (::write(s.wake[1], "s", 1) < 0) {
    // The accept loop also wakes once a second.
  }
  if (s.accept_thread.joinable()) s.accept_thread.join();
  std::list<std::shared_ptr<Connection>> all;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    all = s.connections;
  }
  for (auto& c : all) ::shutdown(c->sock, SHUT_RDWR);
  for (auto& c : all) {
    if (c->thread.joinable()) c->thread.join();
  }
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.connections.clear();
  }
  ::close(s.listen_fd);
  ::close(s.wake[0]);
  ::close(s.wake[1]);
  ::close(s.lock_fd);
  impl_.reset();
}

size_t DeviceHost::connections() const {
  if (impl_ == nullptr) return 0;
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->connections.size();
}

}  // namespace device
}  // namespace platform
