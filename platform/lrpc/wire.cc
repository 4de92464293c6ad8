// Marshalling, interface identity, endpoint names and frame I/O.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string.h>
#include <poll.h>
#include <stdexcept>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "platform/base/base.h"
#include "platform/base/coding.h"
#include "platform/lrpc/frame.h"
#include "platform/lrpc/lrpc.h"

namespace platform::lrpc {

namespace {

// Where an empty array points, so that it is never null.
const uint8_t kEmptyArray[1] = {0};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- InterfaceId --------------------------------------------------------------------------------

std::optional<InterfaceId> InterfaceId::Parse(std::string_view text, uint16_t major,
                                              uint16_t minor) {
  if (text.size() != 36) return std::nullopt;
  InterfaceId id;
  id.major = major;
  id.minor = minor;
  size_t out = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = HexValue(text[i]);
    int lo = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
    if (hi < 0 || lo < 0 || out >= id.uuid.size()) return std::nullopt;
    id.uuid[out++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  if (out != id.uuid.size()) return std::nullopt;
  return id;
}

std::string InterfaceId::UuidText() const {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kHex[uuid[i] >> 4];
    s += kHex[uuid[i] & 15];
  }
  return s;
}

// ---- Writer -------------------------------------------------------------------------------------

Writer::~Writer() {
  if (wipe_) internal::Wipe(buf_.data(), buf_.size());
}

void Writer::Room(size_t extra) {
  if (!wipe_ || buf_.capacity() - buf_.size() >= extra) return;
  internal::Reserve(&buf_, std::max(buf_.size() + extra, 2 * buf_.capacity()), true);
}

void Writer::U8(uint8_t v) {
  Room(1);
  buf_.push_back(v);
}

void Writer::U16(uint16_t v) {
  Room(2);
  AppendLE16(&buf_, v);
}

void Writer::U32(uint32_t v) {
  Room(4);
  AppendLE32(&buf_, v);
}

void Writer::I32(int32_t v) { U32(static_cast<uint32_t>(v)); }

void Writer::U64(uint64_t v) {
  Room(8);
  AppendLE64(&buf_, v);
}

void Writer::Raw(const void* data, size_t size) {
  if (size == 0) return;
  Room(size);
  const uint8_t* p = static_cast<const uint8_t*>(data);
  buf_.insert(buf_.end(), p, p + size);
}

void Writer::Bytes(const void* data, size_t size) {
  if (size > UINT32_MAX) throw std::length_error("lrpc array over 4 GiB");
  U32(static_cast<uint32_t>(size));
  Raw(data, size);
}

void Writer::OptionalBytes(const void* data, size_t size) {
  if (data == nullptr) {
    U8(0);
    return;
  }
  U8(1);
  Bytes(data, size);
}

void Writer::String(std::string_view text) {
  if (text.size() >= UINT32_MAX) throw std::length_error("lrpc text over 4 GiB");
  U32(static_cast<uint32_t>(text.size() + 1));
  Raw(text.data(), text.size());
  U8(0);
}

void Writer::OptionalString(const char* text) {
  if (text == nullptr) {
    U8(0);
    return;
  }
  U8(1);
  String(text);
}

// ---- Reader -------------------------------------------------------------------------------------

Reader::Reader(const uint8_t* data, size_t size)
    : data_(data != nullptr ? data : kEmptyArray), size_(data != nullptr ? size : 0) {}

bool Reader::Take(size_t n, const uint8_t** p) {
  if (!ok_ || n > size_ - pos_) {
    ok_ = false;
    *p = nullptr;
    return false;
  }
  *p = data_ + pos_;
  pos_ += n;
  return true;
}

bool Reader::U8(uint8_t* v) {
  const uint8_t* p;
  *v = 0;
  if (!Take(1, &p)) return false;
  *v = p[0];
  return true;
}

bool Reader::U16(uint16_t* v) {
  const uint8_t* p;
  *v = 0;
  if (!Take(2, &p)) return false;
  *v = GetLE16(p);
  return true;
}

bool Reader::U32(uint32_t* v) {
  const uint8_t* p;
  *v = 0;
  if (!Take(4, &p)) return false;
  *v = GetLE32(p);
  return true;
}

bool Reader::I32(int32_t* v) {
  uint32_t u;
  bool r = U32(&u);
  *v = static_cast<int32_t>(u);
  return r;
}

bool Reader::U64(uint64_t* v) {
  const uint8_t* p;
  *v = 0;
  if (!Take(8, &p)) return false;
  *v = GetLE64(p);
  return true;
}

bool Reader::Raw(void* out, size_t size) {
  const uint8_t* p;
  if (!Take(size, &p)) {
    if (size != 0) std::memset(out, 0, size);
    return false;
  }
  if (size != 0) std::memcpy(out, p, size);
  return true;
}

bool Reader::Bytes(std::span<const uint8_t>* out) {
  *out = std::span<const uint8_t>(kEmptyArray, 0);
  uint32_t n;
  if (!U32(&n)) return false;
  const uint8_t* p;
  if (!Take(n, &p)) return false;
  *out = std::span<const uint8_t>(n == 0 ? kEmptyArray : p, n);
  return true;
}

bool Reader::OptionalBytes(std::span<const uint8_t>* out, bool* present) {
  *out = std::span<const uint8_t>();
  *present = false;
  uint8_t flag;
  if (!U8(&flag)) return false;
  if (flag > 1) {
    ok_ = false;
    return false;
  }
  if (flag == 0) return true;
  *present = true;
  if (!Bytes(out)) {
    *present = false;
    *out = std::span<const uint8_t>();
    return false;
  }
  return true;
}

bool Reader::String(std::string* out) {
  out->clear();
  uint32_t n;
  if (!U32(&n)) return false;
  if (n == 0) {
    ok_ = false;
    return false;
  }
  const uint8_t* p;
  if (!Take(n, &p)) return false;
  if (p[n - 1] != 0) {
    ok_ = false;
    return false;
  }
  out->assign(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), n));
  return true;
}

bool Reader::OptionalString(std::string* out, bool* present) {
  out->clear();
  *present = false;
  uint8_t flag;
  if (!U8(&flag)) return false;
  if (flag > 1) {
    ok_ = false;
    return false;
  }
  if (flag == 0) return true;
  if (!String(out)) return false;
  *present = true;
  return true;
}

bool Reader::Count(uint32_t* n, size_t min_element_size) {
  if (!U32(n)) return false;
  if (min_element_size == 0) min_element_size = 1;
  if (*n > remaining() / min_element_size) {
    ok_ = false;
    *n = 0;
    return false;
  }
  return true;
}

// ---- Endpoint names -----------------------------------------------------------------------------

bool IsValidEndpointName(std::string_view endpoint) {
  if (endpoint.empty() || endpoint.size() > 80 || endpoint.front() == '.') return false;
  for (char c : endpoint) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string EndpointPath(const std::string& endpoint) { return MachinePath("run/" + endpoint); }

// ---- Frames -------------------------------------------------------------------------------------

namespace internal {

int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void Wipe(void* data, size_t size) {
  if (data != nullptr && size != 0) explicit_bzero(data, size);
}

void WipeAndRelease(std::vector<uint8_t>* buffer) {
  Wipe(buffer->data(), buffer->size());
  buffer->clear();
  buffer->shrink_to_fit();
}

void Reserve(std::vector<uint8_t>* buffer, size_t capacity, bool wipe) {
  if (capacity <= buffer->capacity()) return;
  if (!wipe) {
    buffer->reserve(capacity);
    return;
  }
  std::vector<uint8_t> bigger;
  bigger.reserve(capacity);
  bigger.assign(buffer->begin(), buffer->end());
  Wipe(buffer->data(), buffer->size());
  buffer->swap(bigger);
}

void RandomBytes(uint8_t* out, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t r = getrandom(out + got, size - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    got += static_cast<size_t>(r);
  }
}

void MakeFrameHead(FrameType type, uint32_t word, size_t payload_size, uint8_t head[kFrameHead]) {
  PutLE32(head, static_cast<uint32_t>(1 + 4 + payload_size));
  head[4] = type;
  PutLE32(head + 5, word);
}

bool SendSomeParts(int fd, const uint8_t* head, size_t head_size, const uint8_t* payload,
                   size_t payload_size, size_t* done) {
  *done = 0;
  const size_t total = head_size + payload_size;
  while (*done < total) {
    iovec parts[2];
    int count = 0;
    if (*done < head_size) {
      parts[count++] = iovec{const_cast<uint8_t*>(head + *done), head_size - *done};
      if (payload_size > 0) parts[count++] = iovec{const_cast<uint8_t*>(payload), payload_size};
    } else {
      const size_t off = *done - head_size;
      parts[count++] = iovec{const_cast<uint8_t*>(payload + off), payload_size - off};
    }
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t r = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      *done += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
  return true;
}

namespace {

// Waits for `events` on fd until the deadline. 1 ready, 0 timeout, -1 error.
int WaitFd(int fd, short events, int64_t deadline_ms) {
  for (;;) {
    int timeout = -1;
    if (deadline_ms >= 0) {
      int64_t left = deadline_ms - NowMs();
      if (left <= 0) return 0;
      timeout = left > 1000000 ? 1000000 : static_cast<int>(left);
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, timeout);
    if (r > 0) return 1;
    if (r == 0) {
      if (deadline_ms >= 0 && NowMs() >= deadline_ms) return 0;
      continue;
    }
    if (errno != EINTR) return -1;
  }
}

}  // namespace

bool SendAll(int fd, const uint8_t* data, size_t size, int64_t deadline_ms) {
  size_t sent = 0;
  while (sent < size) {
    ssize_t r = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      sent += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (WaitFd(fd, POLLOUT, deadline_ms) != 1) return false;
      continue;
    }
    return false;
  }
  return true;
}

bool SendFrameParts(int fd, FrameType type, uint32_t word, const std::vector<uint8_t>& payload,
                    int64_t deadline_ms) {
  uint8_t head[kFrameHead];
  MakeFrameHead(type, word, payload.size(), head);
  size_t done = 0;
  if (!SendSomeParts(fd, head, sizeof head, payload.data(), payload.size(), &done)) return false;
  if (done == sizeof head + payload.size()) return true;
  // The socket is full: the rest goes as SendAll sends, waiting for room.
  if (done < sizeof head) {
    if (!SendAll(fd, head + done, sizeof head - done, deadline_ms)) return false;
    done = sizeof head;
  }
  return SendAll(fd, payload.data() + (done - sizeof head), payload.size() - (done - sizeof head),
                 deadline_ms);
}

namespace {

// Reads at least `min` and at most `cap` bytes; *got tells how many. kClosed when the peer closed
// before the first byte of a frame or in the middle of it. `wait_first`: the bytes are not
// expected yet (the start of an answer), so, without a deadline, the wait comes before the first
// read rather than after a read that finds nothing. The wait is a poll, never a blocking recv: a
// thread blocked in recv is woken, for nothing, each time the peer reads what this socket wrote,
// and the peer pays for that wake-up.
RecvResult RecvAtLeast(int fd, uint8_t* out, size_t min, size_t cap, int64_t deadline_ms,
                       bool wait_first, size_t* got) {
  *got = 0;
  if (wait_first && deadline_ms < 0) {
    int w = WaitFd(fd, POLLIN, deadline_ms);
    if (w == 0) return RecvResult::kTimeout;
    if (w < 0) return RecvResult::kError;
  }
  while (*got < min) {
    ssize_t r = ::recv(fd, out + *got, cap - *got, MSG_DONTWAIT);
    if (r > 0) {
      *got += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) return RecvResult::kClosed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      int w = WaitFd(fd, POLLIN, deadline_ms);
      if (w == 0) return RecvResult::kTimeout;
      if (w < 0) return RecvResult::kError;
      continue;
    }
    if (errno == ECONNRESET) return RecvResult::kClosed;
    return RecvResult::kError;
  }
  return RecvResult::kOk;
}

}  // namespace

RecvResult RecvFrame(int fd, uint32_t max_body, int64_t deadline_ms, std::vector<uint8_t>* body,
                     bool wipe) {
  // The first read takes the length and, for most frames, the whole body: the server sends one
  // frame and then waits for us, so nothing that follows can be in the way.
  uint8_t first[16384];
  size_t got = 0;
  struct FirstWipe {
    uint8_t* data;
    const size_t& got;
    bool on;
    ~FirstWipe() {
      if (on) Wipe(data, got);
    }
  } first_wipe{first, got, wipe};
  RecvResult r = RecvAtLeast(fd, first, kFrameHeader, sizeof first, deadline_ms,
                             /*wait_first=*/true, &got);
  if (r != RecvResult::kOk) return r;
  uint32_t n = GetLE32(first);
  if (n == 0 || n > max_body) return RecvResult::kTooLarge;
  // A second frame before we answered the first breaks the protocol.
  if (got - kFrameHeader > n) return RecvResult::kError;
  if (wipe) WipeAndRelease(body);
  body->assign(first + kFrameHeader, first + got);
  // The body grows as its bytes come, never at once to the length the header announces.
  while (body->size() < n) {
    size_t have = body->size();
    size_t next = std::min<size_t>(n, std::max<size_t>(have * 2, 64 * 1024));
    Reserve(body, next, wipe);
    body->resize(next);
    size_t more = 0;
    r = RecvAtLeast(fd, body->data() + have, next - have, next - have, deadline_ms, false, &more);
    if (r != RecvResult::kOk) return r;
  }
  return RecvResult::kOk;
}

}  // namespace internal

}  // namespace platform::lrpc
