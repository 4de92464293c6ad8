#include "platform/window/window_table.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/base/atomic_file.h"
#include "platform/base/base.h"
#include "platform/base/coding.h"
#include "platform/base/mutex.h"
#include "platform/base/scoped_fd.h"
#include "platform/lrpc/peer_budget.h"

namespace platform {
namespace window_table {
namespace {

constexpr char kMagic[] = "MVWIN1";
constexpr uint32_t kPostMagic = 0x4D57564Du;  // "MVWM"
constexpr size_t kRequestSize = 32;
constexpr size_t kReplySize = 4;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string TableRoot() { return MachinePath("run/windows"); }

// run/windows is shared by every user (sticky, like /tmp); each user writes only below its own
// folder, which must belong to it and be writable by nobody else.
bool EnsureUserDir(std::string* out) {
  if (!MakeDirectories(MachinePath("run"), 0755)) return false;
  std::string root = TableRoot();
  if (::mkdir(root.c_str(), 0777) == 0) {
    ::chmod(root.c_str(), 01777);
  } else if (errno != EEXIST) {
    return false;
  }
  std::string dir = root + "/" + std::to_string(::geteuid());
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    errno = EACCES;
    return false;
  }
  *out = dir;
  return true;
}

// The folders of every user, checked to belong to the user they are named after.
std::vector<std::string> UserDirs() {
  std::vector<std::string> dirs;
  std::string root = TableRoot();
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) return dirs;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::string dir = root + "/" + name;
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (std::to_string(st.st_uid) != name || (st.st_mode & 022) != 0) continue;
    dirs.push_back(dir);
  }
  ::closedir(d);
  std::sort(dirs.begin(), dirs.end());
  return dirs;
}

std::vector<std::string> ListNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// "<pid>-<serial>.win" -> pid and serial.
bool ParseEntryName(const std::string& name, uint32_t* pid, uint32_t* serial) {
  unsigned long p = 0, s = 0;
  int used = 0;
  if (std::sscanf(name.c_str(), "%lu-%lu.win%n", &p, &s, &used) != 2) return false;
  if (static_cast<size_t>(used) != name.size() || p == 0 || p > 0xFFFFFFFFul || s > 0xFFFFFFFFul)
    return false;
  *pid = static_cast<uint32_t>(p);
  *serial = static_cast<uint32_t>(s);
  return true;
}

std::string EntryName(uint64_t hwnd) {
  return std::to_string(hwnd >> 32) + "-" + std::to_string(hwnd & 0xFFFFFFFFu) + ".win";
}

bool ReadEntry(const std::string& path, Entry* entry) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  std::string data;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0 && data.size() < 8192) data.append(buf, n);
  ::close(fd);
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\0') {
      parts.push_back(data.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() != 4 || parts[0] != kMagic) return false;
  entry->tid = static_cast<uint32_t>(std::strtoul(parts[1].c_str(), nullptr, 10));
  entry->class_name = parts[2];
  entry->title = parts[3];
  return true;
}

// Whether process `pid` of folder `dir` still holds its lock. REQUIRES: pid is not this process
// (a process never sees its own POSIX lock as a conflict, and closing the probe would drop it).
// Another user's lock files are private: for those the process table answers (the pid exists).
bool ProcessAlive(const std::string& dir, uint32_t pid) {
  std::string path = dir + "/" + std::to_string(pid) + ".lock";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    return errno == EACCES && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
  }
  struct flock fl;
  std::memset(&fl, 0, sizeof(fl));
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  bool alive = ::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return alive;
}

// Removes the window entries of `pid`, and temporaries that a writer of them left (".<entry>.tmp.*").
void RemovePidEntries(const std::string& dir, uint32_t pid) {
  const std::string prefix = std::to_string(pid) + "-";
  const std::string temp_prefix = "." + prefix;
  for (const std::string& name : ListNames(dir)) {
    if (name.compare(0, prefix.size(), prefix) == 0 ||
        name.compare(0, temp_prefix.size(), temp_prefix) == 0) {
      ::unlink((dir + "/" + name).c_str());
    }
  }
}

void RemovePidFiles(const std::string& dir, uint32_t pid, bool with_lock) {
  RemovePidEntries(dir, pid);
  ::unlink((dir + "/" + std::to_string(pid) + ".sock").c_str());
  if (with_lock) ::unlink((dir + "/" + std::to_string(pid) + ".lock").c_str());
}

bool SameFile(int fd, const std::string& path) {
  struct stat a, b;
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// Removes what an ended process left behind, when we may (its folder is ours or we are root).
void CleanUpEnded(const std::string& dir, uint32_t pid) {
  std::string path = dir + "/" + std::to_string(pid) + ".lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT && ::access(dir.c_str(), W_OK) == 0) RemovePidFiles(dir, pid, false);
    return;
  }
  struct flock fl;
  std::memset(&fl, 0, sizeof(fl));
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_SETLK, &fl) == 0 && SameFile(fd, path)) RemovePidFiles(dir, pid, true);
  ::close(fd);
}

// ---- This process's end point -------------------------------------------------------------------
// The post socket is open to every local user (0666) so that root's processes reach any user's
// windows; so it serves its connections side by side on one thread that never blocks on a peer,
// looks at the peer's credentials before it reads a byte, and holds each user to a share of
// connections. An idle or slow peer holds only its own place, for kRequestWindow at most.

// Connections one user (other than root) may hold open at once, and all of them together; root
// has a share of its own as large as all users'.
constexpr uint64_t kConnectionsPerUser = 16;
constexpr uint64_t kConnectionsAllUsers = 64;
// A peer that has not sent its whole request this long after it was accepted loses its place.
constexpr std::chrono::milliseconds kRequestWindow{5000};
// Connections taken off the backlog in one turn, so that the connections already held get their
// turn between two bursts of new ones.
constexpr int kAcceptsPerTurn = 32;

struct Endpoint {
  std::string root;  // machine root it was made for
  std::string dir;
  pid_t pid = 0;
  int lock_fd = -1;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  std::thread* listener = nullptr;
  std::set<uint64_t> listed;  // windows with an entry; the end point lives while there are any
};

Mutex g_endpoint_mu;
Endpoint* g_endpoint GUARDED_BY(g_endpoint_mu) = nullptr;

// One accepted connection, while its request arrives.
struct PostConnection {
  ScopedFd fd;
  lrpc::BudgetHold place;
  std::chrono::steady_clock::time_point deadline;
  unsigned char request[kRequestSize];
  size_t have = 0;
};

// Answers without waiting: four bytes always fit into a fresh connection's send buffer, and a
// peer that has gone costs the write only EPIPE.
void Reply(int fd, uint32_t err) {
  unsigned char reply[kReplySize];
  PutLE32(reply, err);
  ssize_t ignored = ::send(fd, reply, sizeof(reply), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)ignored;
}

uint32_t HandleRequest(const unsigned char* req) {
  if (GetLE32(req) != kPostMagic) return ERROR_INVALID_DATA;
  uint64_t hwnd = GetLE64(req + 4);
  uint32_t message = GetLE32(req + 12);
  uint64_t wparam = GetLE64(req + 16);
  int64_t lparam = static_cast<int64_t>(GetLE64(req + 24));
  if (static_cast<pid_t>(hwnd >> 32) != ::getpid()) return ERROR_INVALID_WINDOW_HANDLE;
  return DeliverRemotePost(hwnd, message, wparam, lparam);
}

// Takes what waits in the backlog. A peer of another user (other than root) is refused before
// anything of it is read; one past its user's share is turned away.
void AcceptWaiting(int listen_fd, lrpc::PeerBudget* budget,
                   std::list<PostConnection>* connections) {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    ScopedFd fd(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) return;
    struct ucred cred;
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        len != sizeof(cred) || (cred.uid != 0 && cred.uid != ::geteuid())) {
      Reply(fd.get(), ERROR_ACCESS_DENIED);
      continue;
    }
    lrpc::BudgetHold place(budget, cred.uid);
    if (!place.Grow(1)) {
      Reply(fd.get(), ERROR_NO_SYSTEM_RESOURCES);
      continue;
    }
    PostConnection& c = connections->emplace_back();
    c.fd = std::move(fd);
    c.place = std::move(place);
    c.deadline = std::chrono::steady_clock::now() + kRequestWindow;
  }
}

// Reads what has arrived on `c`; true when the connection is done with (answered, ended or broken).
bool ReadRequest(PostConnection* c) {
  for (;;) {
    ssize_t n = ::recv(c->fd.get(), c->request + c->have, kRequestSize - c->have, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) return true;
    c->have += static_cast<size_t>(n);
    if (c->have == kRequestSize) {
      Reply(c->fd.get(), HandleRequest(c->request));
      return true;
    }
  }
}

void ListenLoop(int listen_fd, int wake_fd) {
  lrpc::PeerBudget budget(kConnectionsPerUser, kConnectionsAllUsers);
  std::list<PostConnection> connections;
  std::vector<struct pollfd> fds;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    int timeout_ms = -1;
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->deadline <= now) {
        it = connections.erase(it);
        continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(it->deadline - now);
      int ms = static_cast<int>(left.count()) + 1;
      if (timeout_ms < 0 || ms < timeout_ms) timeout_ms = ms;
      ++it;
    }
    fds.clear();
    fds.push_back({listen_fd, POLLIN, 0});
    fds.push_back({wake_fd, POLLIN, 0});
    for (const PostConnection& c : connections) fds.push_back({c.fd.get(), POLLIN, 0});
    int n = ::poll(fds.data(), fds.size(), timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    // The connections polled are the first fds.size() - 2 of the list; new ones go to its end.
    size_t index = 2;
    for (auto it = connections.begin(); it != connections.end() && index < fds.size(); ++index) {
      if (fds[index].revents != 0 && ReadRequest(&*it)) {
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
    if (fds[0].revents & POLLIN) AcceptWaiting(listen_fd, &budget, &connections);
  }
}

// Shuts an end point of this process down: its last listed window went, or a test switched
// machine roots. REQUIRES: not on the listener thread, which only queues posts (it never
// destroys a window), and without the window layer's state or queue locks, which it takes.
void Close(Endpoint* e) {
  if (e->listener != nullptr) {
    char byte = 1;
    WriteFully(e->wake[1], &byte, 1);
    e->listener->join();
    delete e->listener;
  }
  if (e->listen_fd >= 0) ::close(e->listen_fd);
  if (e->wake[0] >= 0) ::close(e->wake[0]);
  if (e->wake[1] >= 0) ::close(e->wake[1]);
  if (!e->dir.empty()) RemovePidFiles(e->dir, static_cast<uint32_t>(e->pid), true);
  if (e->lock_fd >= 0) ::close(e->lock_fd);
  delete e;
}

Endpoint* GetEndpoint() REQUIRES(g_endpoint_mu) {
  std::string root = MachineRoot();
  if (g_endpoint != nullptr) {
    if (g_endpoint->pid != ::getpid()) {
      g_endpoint = nullptr;  // inherited through fork: its thread and lock are the parent's
    } else if (g_endpoint->root == root) {
      return g_endpoint;
    } else {
      Close(g_endpoint);
      g_endpoint = nullptr;
    }
  }
  auto* e = new Endpoint;
  e->root = root;
  e->pid = ::getpid();
  std::string dir;
  if (!EnsureUserDir(&dir)) {
    delete e;
    return nullptr;
  }
  // The lock file is private (0600): anyone who can open a file can hold a lock on it, and so
  // would stall the wait for it below. A file with our pid that is not private (an earlier version
  // made them 0644) or not ours was left by an ended process and may be held by anyone: it is
  // replaced by a fresh one (only this user writes the folder). Processes that may not open the
  // lock ask the process table instead (ProcessAlive).
  std::string lock_path = dir + "/" + std::to_string(e->pid) + ".lock";
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd =
        ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) break;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0) {
      ::close(fd);
      ::unlink(lock_path.c_str());
      continue;
    }
    struct flock fl;
    std::memset(&fl, 0, sizeof(fl));
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLKW, &fl) == 0 && SameFile(fd, lock_path)) {
      e->lock_fd = fd;
      break;
    }
    ::close(fd);  // a cleaner removed the file under us: take a fresh one
  }
  if (e->lock_fd < 0) {
    delete e;
    return nullptr;
  }
  e->dir = dir;
  // Whatever carries our pid here was left by an ended process that had the same pid.
  RemovePidEntries(dir, static_cast<uint32_t>(e->pid));
  std::string sock_path = dir + "/" + std::to_string(e->pid) + ".sock";
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (sock_path.size() >= sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    Close(e);
    return nullptr;
  }
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ::unlink(sock_path.c_str());
  e->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (e->listen_fd < 0 ||
      ::bind(e->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::chmod(sock_path.c_str(), 0666) != 0 || ::listen(e->listen_fd, SOMAXCONN) != 0 ||
      ::pipe2(e->wake, O_CLOEXEC) != 0) {
    Close(e);
    return nullptr;
  }
  try {
    e->listener = new std::thread(ListenLoop, e->listen_fd, e->wake[0]);
  } catch (const std::system_error&) {
    Close(e);
    return nullptr;
  }
  g_endpoint = e;
  return e;
}

// The folder of the live process `pid`, or "".
std::string DirOfLiveProcess(uint32_t pid) {
  for (const std::string& dir : UserDirs()) {
    struct stat st;
    std::string lock = dir + "/" + std::to_string(pid) + ".lock";
    if (::stat(lock.c_str(), &st) == 0 && ProcessAlive(dir, pid)) return dir;
  }
  return std::string();
}

}  // namespace

bool AddEntry(uint64_t hwnd, uint32_t tid, const std::string& class_name,
              const std::string& title) {
  MutexLock lock(&g_endpoint_mu);
  Endpoint* e = GetEndpoint();
  if (e == nullptr) return false;
  std::string data = std::string(kMagic) + '\0' + std::to_string(tid) + '\0' + class_name + '\0' +
                     title + '\0';
  std::string path = e->dir + "/" + EntryName(hwnd);
  AtomicWriteOptions options;
  options.mode = 0644;  // every user's process may look the window up
  if (AtomicReplaceFile(path, data, options)) {
    e->listed.insert(hwnd);
    return true;
  }
  if (e->listed.empty()) {
    Close(e);
    g_endpoint = nullptr;
  }
  return false;
}

void RemoveEntry(uint64_t hwnd) {
  MutexLock lock(&g_endpoint_mu);
  if (g_endpoint == nullptr || g_endpoint->pid != ::getpid()) return;
  if (g_endpoint->root != MachineRoot()) return;
  ::unlink((g_endpoint->dir + "/" + EntryName(hwnd)).c_str());
  g_endpoint->listed.erase(hwnd);
  // Nothing of this process can be posted to any more: its socket, lock and thread go, so that a
  // plug-in whose windows are gone leaves no thread behind when it is unloaded.
  if (g_endpoint->listed.empty()) {
    Close(g_endpoint);
    g_endpoint = nullptr;
  }
}

bool LookupEntry(uint64_t hwnd, Entry* entry) {
  uint32_t pid = static_cast<uint32_t>(hwnd >> 32);
  if (pid == static_cast<uint32_t>(::getpid())) return false;
  std::string dir = DirOfLiveProcess(pid);
  if (dir.empty()) return false;
  return ReadEntry(dir + "/" + EntryName(hwnd), entry);
}

uint64_t FindEntry(const char* class_name, const char* title) {
  std::string want_class = class_name != nullptr ? Lower(class_name) : std::string();
  std::string want_title = title != nullptr ? Lower(title) : std::string();
  uint32_t self = static_cast<uint32_t>(::getpid());
  for (const std::string& dir : UserDirs()) {
    std::map<uint32_t, bool> alive;
    for (const std::string& name : ListNames(dir)) {
      uint32_t pid, serial;
      if (!ParseEntryName(name, &pid, &serial) || pid == self) continue;
      auto it = alive.find(pid);
      if (it == alive.end()) {
        bool live = ProcessAlive(dir, pid);
        if (!live) CleanUpEnded(dir, pid);
        it = alive.emplace(pid, live).first;
      }
      if (!it->second) continue;
      Entry entry;
      if (!ReadEntry(dir + "/" + name, &entry)) continue;
      if (class_name != nullptr && Lower(entry.class_name) != want_class) continue;
      if (title != nullptr && Lower(entry.title) != want_title) continue;
      return (static_cast<uint64_t>(pid) << 32) | serial;
    }
  }
  return 0;
}

uint32_t PostRemote(uint64_t hwnd, uint32_t message, uint64_t wparam, int64_t lparam) {
  uint32_t pid = static_cast<uint32_t>(hwnd >> 32);
  std::string dir = DirOfLiveProcess(pid);
  if (dir.empty()) return ERROR_INVALID_WINDOW_HANDLE;
  std::string sock_path = dir + "/" + std::to_string(pid) + ".sock";
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (sock_path.size() >= sizeof(addr.sun_path)) return ERROR_INVALID_WINDOW_HANDLE;
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrorFromErrno(errno);
  struct timeval tv = {5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  uint32_t err = ERROR_INVALID_WINDOW_HANDLE;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    unsigned char req[kRequestSize];
    PutLE32(req, kPostMagic);
    PutLE64(req + 4, hwnd);
    PutLE32(req + 12, message);
    PutLE64(req + 16, wparam);
    PutLE64(req + 24, static_cast<uint64_t>(lparam));
    unsigned char reply[kReplySize];
    // A receiver that refuses us answers before it reads and may have closed by the time we
    // write: the write then fails, and its answer still waits to be read.
    bool sent = SendFully(fd, req, sizeof(req));
    int send_errno = errno;
    if (ReadFully(fd, reply, sizeof(reply))) {
      err = GetLE32(reply);
    } else if (!sent && send_errno != EPIPE) {
      err = ERROR_INVALID_WINDOW_HANDLE;
    }
  }
  ::close(fd);
  return err;
}

uint32_t RegisterMessageName(const std::string& lower_name) {
  // FNV-1a: every process derives the same number from the name without shared state.
  uint32_t h = 2166136261u;
  for (unsigned char c : lower_name) {
    h ^= c;
    h *= 16777619u;
  }
  return 0xC000u + (h % 0x4000u);
}

}  // namespace window_table
}  // namespace platform
