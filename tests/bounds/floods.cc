// The daemons, the floods and the normal work of the bounded-resources test and benchmark.
//
// Map: Daemon (fork, limits, exec; /proc sizes) - setting up the policy store - raw socket and
// broker RPC helpers - normal work - the children (RunAs, RunningFlood) - the management agent -
// the floods - the table.
#include "tests/bounds/floods.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "broker/agentmsg/agentmsg.h"
#include "common/agentclient/alert_record.h"
#include "broker/wire/broker_interface.h"
#include "driver/policy/frame/policy_ioctl.h"
#include "platform/base/base.h"
#include "platform/base/coding.h"
#include "platform/device/device.h"
#include "platform/files/files.h"
#include "platform/lrpc/lrpc.h"
#include "platform/registry/registry.h"
#include "platform/security/security.h"
#include "platform/window/window.h"
#include "platform/base/bounded_log.h"
#include "suite/lib/policylib/policylib.h"
#include "tests/agentclient/policy_store_folder.h"

extern char** environ;

namespace bounds_test {
namespace {

using Clock = std::chrono::steady_clock;
using platform::lrpc::Binding;
using platform::lrpc::Reader;
using platform::lrpc::RPC_S_OK;
using platform::lrpc::RpcStatus;
using platform::lrpc::Writer;
namespace rpc = broker::rpc;
namespace dev = platform::device;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr char kDeviceName[] = "\\\\.\\REVozideRez";
constexpr char kSystemModule[] = "1.3.6.1.4.1.7392.11.1.90";
constexpr int kMinuteMs = 60000;

bool Before(Clock::time_point deadline) { return Clock::now() < deadline; }
void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

uint64_t StatusField(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0)
      return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return 0;
}

// ---- Raw sockets
// ------------------------------------------------------------------------------------

int RawConnect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Reads one frame (u32 length, body); false on end, error or timeout.
bool RecvFrame(int fd, std::vector<uint8_t>* body) {
  uint8_t header[4];
  size_t have = 0;
  while (have < 4) {
    ssize_t n = ::recv(fd, header + have, 4 - have, 0);
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
  }
  body->assign(platform::GetLE32(header), 0);
  have = 0;
  while (have < body->size()) {
    ssize_t n = ::recv(fd, body->data() + have, body->size() - have, 0);
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
  }
  return true;
}

// Whether the peer closed the connection, waiting at most `timeout_ms`; data it sends is skipped.
bool PeerClosed(int fd, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0) return false;
    int r = ::poll(&p, 1, left);
    if (r < 0 && errno != EINTR) return true;
    if (r <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

std::vector<uint8_t> BrokerBindFrame() {
  auto id = platform::lrpc::InterfaceId::Parse(
      rpc::kBrokerInterfaceUuid, rpc::kBrokerInterfaceMajor, rpc::kBrokerInterfaceMinor);
  std::vector<uint8_t> f;
  platform::AppendLE32(&f, 1 + 16 + 2 + 2 + 16);
  f.push_back(1);
  f.insert(f.end(), id->uuid.begin(), id->uuid.end());
  platform::AppendLE16(&f, id->major);
  platform::AppendLE16(&f, id->minor);
  f.resize(f.size() + 16, 0);
  return f;
}

std::vector<uint8_t> DeviceOpenFrame(uint32_t access, uint32_t handle_value) {
  std::vector<uint8_t> f;
  platform::AppendLE32(&f, 9);
  f.push_back(1);
  platform::AppendLE32(&f, access);
  platform::AppendLE32(&f, handle_value);
  return f;
}

// ---- Broker calls
// ----------------------------------------------------------------------------------

std::unique_ptr<Binding> BrokerBinding() {
  std::unique_ptr<Binding> b;
  platform::lrpc::BindingOptions options;
  options.call_timeout_ms = 2 * kMinuteMs;
  Binding::Create(rpc::kBrokerEndpoint, rpc::BrokerInterfaceId(), &b, options);
  return b;
}

// The broker's result, or the RPC status with the top bit set when the call itself failed.
StatusCode Register(Binding& b, const std::string& oid, uint64_t* module) {
  const auto bytes = rpc::OidWireBytes(oid);
  rpc::RegisterIn in{static_cast<int32_t>(bytes.size()), bytes};
  Writer w;
  in.Encode(w);
  std::vector<uint8_t> out;
  if (RpcStatus st = b.Call(rpc::kOpRegisterModule, w, &out); st != RPC_S_OK)
    return 0xF0000000u | st;
  Reader r(out);
  rpc::RegisterOut res;
  if (!res.Decode(r)) return AGENT_E_FAILED;
  *module = res.module;
  return res.result;
}

void Unregister(Binding& b, uint64_t module) {
  rpc::UnregisterIn in{module};
  Writer w;
  in.Encode(w);
  std::vector<uint8_t> out;
  b.Call(rpc::kOpUnregisterModule, w, &out);
}

StatusCode Post(Binding& b, uint64_t module, const std::string& to,
                const std::vector<uint8_t>& data) {
  const auto bytes = rpc::OidWireBytes(to);
  rpc::PostIn in;
  in.module = module;
  in.oidSize = static_cast<int32_t>(bytes.size());
  in.recipientOid = bytes;
  in.dataSize = static_cast<int32_t>(data.size());
  in.data = data;
  in.messageId = 0x24000011;
  in.timeoutMs = kMinuteMs;
  Writer w;
  in.Encode(w);
  std::vector<uint8_t> out;
  if (RpcStatus st = b.Call(rpc::kOpPostMessage, w, &out); st != RPC_S_OK) return 0xF0000000u | st;
  Reader r(out);
  rpc::PostOut res;
  return res.Decode(r) ? res.result : AGENT_E_FAILED;
}

StatusCode Get(Binding& b, uint64_t module, int32_t timeout_ms, std::vector<uint8_t>* data) {
  rpc::GetIn in{module, timeout_ms};
  Writer w;
  in.Encode(w);
  std::vector<uint8_t> out;
  if (RpcStatus st = b.Call(rpc::kOpGetMessage, w, &out); st != RPC_S_OK) return 0xF0000000u | st;
  Reader r(out);
  rpc::GetOut res;
  if (!res.Decode(r)) return AGENT_E_FAILED;
  if (data != nullptr) *data = std::move(res.data);
  return res.result;
}

// A send and its reply; the broker's result (the recipient's status in *answer_status).
StatusCode Send(Binding& b, uint64_t module, const std::string& to, MessageId id,
                const std::vector<uint8_t>& data, std::vector<uint8_t>* answer,
                StatusCode* answer_status) {
  const auto bytes = rpc::OidWireBytes(to);
  rpc::SendIn in;
  in.module = module;
  in.oidSize = static_cast<int32_t>(bytes.size());
  in.recipientOid = bytes;
  in.dataSize = static_cast<int32_t>(data.size());
  in.data = data;
  in.messageId = id;
  in.timeoutMs = kMinuteMs;
  Writer w;
  in.Encode(w);
  std::vector<uint8_t> out;
  if (RpcStatus st = b.Call(rpc::kOpSendMessage, w, &out); st != RPC_S_OK) return 0xF0000000u | st;
  Reader r(out);
  rpc::SendOut res;
  if (!res.Decode(r)) return AGENT_E_FAILED;
  if (answer != nullptr) *answer = std::move(res.response);
  if (answer_status != nullptr) *answer_status = res.responseStatus;
  return res.result;
}

std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

// ---- Children
// -------------------------------------------------------------------------------------

// In a child: becomes `uid` for good (no groups, no way back). False when that fails.
bool BecomeUser(uid_t uid) {
  // Enough descriptors for the floods that open many connections.
  rlimit nofile{4096, 4096};
  ::setrlimit(RLIMIT_NOFILE, &nofile);
  return ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0 &&
         ::getuid() == uid;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads up to the first newline (or the end); false when nothing came within `timeout_ms`.
bool ReadLine(int fd, std::string* line, int timeout_ms) {
  line->clear();
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, left);
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return !line->empty();
    if (c == '\n') return true;
    line->push_back(c);
  }
}

// Waits at most `timeout_ms` for `pid`; its exit code, 128 + signal, or -1.
int WaitChild(pid_t pid, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (r < 0 || !Before(deadline)) return -1;
    Pause();
  }
}

}  // namespace

// ---- Daemon
// -----------------------------------------------------------------------------------------

bool Daemon::Start(const std::string& path) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env.push_back(*e);
  }
  if (kSanitized) {
    // The shadow memory needs a huge address space, so the sanitizer's own limit stands in for
    // RLIMIT_AS: past it the daemon dies, and the test sees it gone. A small quarantine lets
    // freed memory go back to the system soon.
    env.push_back("ASAN_OPTIONS=hard_rss_limit_mb=" + std::to_string(kDaemonAddressSpace >> 20) +
                  ":quarantine_size_mb=16:allocator_release_to_os_interval_ms=200"
                  ":detect_leaks=0");
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = path;
  char* argv[] = {program.data(), nullptr};
  pid_ = ::fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    if (!kSanitized) {
      // Thread stacks of 1 MiB, so that the address-space limit measures memory, not stacks.
      rlimit stack{1u << 20, 1u << 20};
      ::setrlimit(RLIMIT_STACK, &stack);
      rlimit as{kDaemonAddressSpace, kDaemonAddressSpace};
      ::setrlimit(RLIMIT_AS, &as);
    }
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
    }
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  return true;
}

bool Daemon::Alive() {
  if (pid_ <= 0) return false;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void Daemon::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int st;
  ::waitpid(pid_, &st, 0);
  pid_ = -1;
}

uint64_t Daemon::PeakRssKb() const { return pid_ > 0 ? StatusField(pid_, "VmHWM:") : 0; }
uint64_t Daemon::RssKb() const { return pid_ > 0 ? StatusField(pid_, "VmRSS:") : 0; }

// ---- Setting up
// ---------------------------------------------------------------------------------------

bool PreparePolicyStore() {
  std::string dir;
  return agentclient_test::PreparePolicyStoreFolder(
      "{1.3.6.1.4.1.7392.11.1.90 {1 : Integer = -3 (range:-10:100000)}}\r\n", &dir);
}

bool StartBroker(Daemon* broker) {
  if (!broker->Start(MSGBROKER_PATH)) return false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kMinuteMs);
  while (Before(deadline) && broker->Alive()) {
    auto b = BrokerBinding();
    uint64_t module = 0;
    if (b && Register(*b, "1.2.3.4.999", &module) == AGENT_S_OK) {
      Unregister(*b, module);
      return true;
    }
    Pause();
  }
  return false;
}

bool StartPolicyStore(Daemon* store) {
  if (!store->Start(POLICYDRV_PATH)) return false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kMinuteMs);
  while (Before(deadline) && store->Alive()) {
    dev::DeviceHandle h = dev::CreateDeviceFile(kDeviceName, platform::GENERIC_READ);
    if (h != dev::INVALID_DEVICE_HANDLE) {
      dev::CloseHandle(h);
      return true;
    }
    Pause();
  }
  return false;
}

// ---- Normal work
// --------------------------------------------------------------------------------------

std::string BrokerWork(const std::string& tag) {
  auto b = BrokerBinding();
  if (!b) return "no binding";
  const std::string from = "1.2.3.4." + tag + ".1";
  const std::string to = "1.2.3.4." + tag + ".2";
  uint64_t a = 0, c = 0;
  if (StatusCode st = Register(*b, from, &a); st != AGENT_S_OK) return "register: " + Hex(st);
  if (StatusCode st = Register(*b, to, &c); st != AGENT_S_OK) return "register: " + Hex(st);
  std::vector<uint8_t> data(1024, 0x42);
  std::string result;
  if (StatusCode st = Post(*b, a, to, data); st != AGENT_S_OK) {
    result = "post: " + Hex(st);
  } else {
    std::vector<uint8_t> got;
    if (StatusCode g = Get(*b, c, kMinuteMs, &got); g != AGENT_S_OK) {
      result = "get: " + Hex(g);
    } else if (got != data) {
      result = "get: other data";
    }
  }
  Unregister(*b, a);
  Unregister(*b, c);
  return result;
}

std::string DeviceWork() {
  uint32_t access = platform::GENERIC_READ | (::geteuid() == 0 ? platform::GENERIC_WRITE : 0);
  dev::DeviceHandle h = dev::CreateDeviceFile(kDeviceName, access);
  if (h == dev::INVALID_DEVICE_HANDLE) {
    return "open: error " + std::to_string(platform::GetLastError());
  }
  uint8_t out[4] = {};
  uint32_t n = 0;
  std::string result;
  if (!dev::DeviceIoControl(h, policy::IOCTL_POLICY_GET_VERSION, nullptr, 0, out, sizeof out, &n,
                            nullptr)) {
    result = "version: error " + std::to_string(platform::GetLastError());
  } else if (n != 4 || platform::GetLE32(out) != policy::kPolicyDriverVersion) {
    result = "version: wrong answer";
  }
  dev::CloseHandle(h);
  return result;
}

std::string RunAs(uid_t uid, const std::function<std::string()>& work) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "pipe";
  pid_t pid = ::fork();
  if (pid < 0) return "fork";
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string result = BecomeUser(uid) ? work() : "cannot become " + std::to_string(uid);
    WriteAll(pipe_fds[1], result + "\n");
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string line;
  bool got = ReadLine(pipe_fds[0], &line, 2 * kMinuteMs);
  ::close(pipe_fds[0]);
  if (WaitChild(pid, kMinuteMs) < 0) {
    ::kill(pid, SIGKILL);
    WaitChild(pid, kMinuteMs);
  }
  return got ? line : "no answer from the child";
}

// ---- SystemModule
// -----------------------------------------------------------------------------------

SystemModule::~SystemModule() {
  if (binding_ && module_ != 0) Unregister(*binding_, module_);
}

bool SystemModule::Register() {
  binding_ = BrokerBinding();
  return binding_ && bounds_test::Register(*binding_, kSystemModule, &module_) == AGENT_S_OK;
}

std::string SystemModule::RootPostsAndReads() {
  std::string result = PostToSystemModule("0", 4u << 20, 0x77);
  if (!result.empty()) return result;
  // Everything queued for it is read; root's message is among it.
  bool found = false;
  for (;;) {
    std::vector<uint8_t> data;
    StatusCode st = Get(*binding_, module_, 0, &data);
    if (st == AGENT_E_TIMEOUT) break;
    if (st != AGENT_S_OK) return "get: " + Hex(st);
    if (data.size() == (4u << 20) && data[0] == 0x77) found = true;
  }
  return found ? "" : "root's message did not arrive";
}

std::string PostToSystemModule(const std::string& tag, size_t size, uint8_t fill) {
  auto b = BrokerBinding();
  if (!b) return "no binding";
  uint64_t module = 0;
  if (StatusCode st = Register(*b, "1.2.3.4." + tag + ".9", &module); st != AGENT_S_OK) {
    return "register: " + Hex(st);
  }
  std::vector<uint8_t> data(size, fill);
  StatusCode st = Post(*b, module, kSystemModule, data);
  Unregister(*b, module);
  return st == AGENT_S_OK ? "" : "post to the system module: " + Hex(st);
}

// ---- The management agent
// ---------------------------------------------------------------------------------------

namespace {

constexpr char kValueOid[] = "1.3.6.1.4.1.7392.11.1.90.1";
constexpr char kRootSubscriber[] = "1.3.6.1.4.1.7392.11.1.92";
// A module of root's whose started notice the controller logs before a flood.
constexpr char kRootLoggedModule[] = "1.3.6.1.4.1.7392.11.1.93";
constexpr uint32_t kWildcardArc = 0xFFFFFFFFu;

// A PackedOID: u16 arc count, u32 arcs; "*" arcs as the wildcard.
std::vector<uint8_t> Packed(const std::string& dotted) {
  std::vector<uint32_t> arcs;
  std::istringstream in(dotted);
  std::string arc;
  while (std::getline(in, arc, '.')) {
    arcs.push_back(arc == "*" ? kWildcardArc : static_cast<uint32_t>(std::stoul(arc)));
  }
  std::vector<uint8_t> out;
  platform::AppendLE16(&out, static_cast<uint16_t>(arcs.size()));
  for (uint32_t a : arcs) platform::AppendLE32(&out, a);
  return out;
}

std::vector<uint8_t> AlertData(const std::string& text, const std::vector<std::string>& args,
                               uint16_t severity) {
  std::vector<const char*> arg_texts;
  for (const std::string& a : args) arg_texts.push_back(a.c_str());
  AlertRecord record{kAlertRecordShort, nullptr, "bounds", 17, severity, nullptr, nullptr,
                     static_cast<uint16_t>(arg_texts.size()),
                     arg_texts.empty() ? nullptr : arg_texts.data(), text.c_str(), 0, nullptr,
                     nullptr};
  std::vector<uint8_t> out;
  AlertSerialize(&record, &out);
  return out;
}

// Sends `data` as `id` to `to` from a module of its own; "" when the recipient answered OK.
std::string SendFrom(Binding& b, uint64_t module, const std::string& to, MessageId id,
                     const std::vector<uint8_t>& data, std::vector<uint8_t>* answer = nullptr) {
  StatusCode answer_status = 0;
  StatusCode st = Send(b, module, to, id, data, answer, &answer_status);
  if (st != AGENT_S_OK) return "send: " + Hex(st);
  if (answer_status != AGENT_S_OK) return "answered " + Hex(answer_status);
  return "";
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

bool PrepareAgent(const std::string& gate) {
  namespace reg = platform::registry;
  const std::string plugins = platform::MachinePath("plugins");
  std::error_code ec;
  std::filesystem::create_directories(plugins, ec);
  std::filesystem::copy_file(SLOWEXTENSION_SO_PATH, plugins + "/libslowextension.so",
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return false;
  constexpr char kKey[] = "SOFTWARE\\Quillmoor\\Morvask\\Management Agent\\Alert Handler";
  if (reg::SetString(platform::HKEY_LOCAL_MACHINE, kKey, "ExtensionLibrary",
                     "slowextension.dll") != 0) {
    return false;
  }
  ::setenv("MORVASK_LIBRARY_PATH", plugins.c_str(), 1);
  ::setenv("MV_TEST_EXTENSION_GATE", gate.c_str(), 1);
  return true;
}

bool StartAgent(Daemon* agent) {
  if (!agent->Start(MGMTAGENT_PATH)) return false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kMinuteMs);
  while (Before(deadline) && agent->Alive()) {
    if (AgentWork("0", false).empty()) return true;
    Pause();
  }
  return false;
}

std::string AgentWork(const std::string& tag, bool alert) {
  auto b = BrokerBinding();
  if (!b) return "no binding";
  uint64_t module = 0;
  if (StatusCode st = Register(*b, "1.2.3.4." + tag + ".7", &module); st != AGENT_S_OK) {
    return "register: " + Hex(st);
  }
  std::vector<uint8_t> answer;
  std::string result = SendFrom(*b, module, std::string(agentmsg::kOidPolicyManager),
                                POLICY_MSG_GET, Packed(kValueOid), &answer);
  if (result.empty() && (answer.size() < 4 || platform::GetLE32(answer.data()) != 0)) {
    result = "policy get: result " +
             (answer.size() < 4 ? std::string("missing") : Hex(platform::GetLE32(answer.data())));
  }
  if (result.empty() && alert) {
    result = SendFrom(*b, module, std::string(agentmsg::kOidAlertHandler), ALERT_MSG_SEND,
                      AlertData("Disk %1 full", {"C:"}, kAlertFatal));
    if (!result.empty()) result = "alert: " + result;
  }
  Unregister(*b, module);
  return result;
}

std::string RootHearsAChange(int64_t* ms) {
  auto b = BrokerBinding();
  uint64_t module = 0;
  if (!b || Register(*b, kRootSubscriber, &module) != AGENT_S_OK) return "cannot register";
  std::string result = SendFrom(*b, module, std::string(agentmsg::kOidPolicyManager),
                                POLICY_MSG_SUBSCRIBE, Packed(kValueOid));
  // The change, straight on the device.
  QMPHANDLE v = nullptr;
  uint8_t* package = nullptr;
  uint32_t size = 0;
  static int value = 0;
  if (result.empty() &&
      (QmpCreatePolicyVar(&v) != QMP_OK || QmpSetOID(v, kValueOid) != QMP_OK ||
       QmpSetInt(v, ++value) != QMP_OK || PakCreatePolicySetPackage(v, &package, &size) != QMP_OK)) {
    result = "no package";
  }
  QmpClose(v);
  const auto start = Clock::now();
  if (result.empty()) {
    std::vector<uint8_t> buffer(package, package + size);
    dev::DeviceHandle h = dev::CreateDeviceFile(kDeviceName, 0xC0000000u);
    uint32_t bytes = 0;
    if (h == dev::INVALID_DEVICE_HANDLE ||
        !dev::DeviceIoControl(h, policy::IOCTL_POLICY_SET_VALUE, nullptr, 0, buffer.data(), size,
                              &bytes, nullptr) ||
        bytes != 4 || buffer[0] != 0) {
      result = "the change was not made";
    }
    if (h != dev::INVALID_DEVICE_HANDLE) dev::CloseHandle(h);
  }
  PakFreeMemory(package);
  while (result.empty()) {
    std::vector<uint8_t> data;
    StatusCode st = Get(*b, module, kMinuteMs, &data);
    if (st != AGENT_S_OK) {
      result = "no notice: " + Hex(st);
    } else if (data.size() >= 6) {
      break;  // POLICY_MSG_CHANGED (the only message it gets)
    }
  }
  *ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  SendFrom(*b, module, std::string(agentmsg::kOidPolicyManager), POLICY_MSG_UNSUBSCRIBE, {});
  Unregister(*b, module);
  return result;
}

std::string RootPostsToTheAgentWindow() {
  platform::HWND window = platform::FindWindowA("agentlib", "agentlib");
  if (window == nullptr) return "the agent's window is not found";
  if (!platform::PostMessageA(window, platform::WM_NULL, 0, 0)) {
    return "post refused: " + std::to_string(platform::GetLastError());
  }
  return "";
}

size_t ForwardedFrom(const std::string& tag) {
  const std::string path = platform::MachinePath("log/alertforward.log");
  const std::string log = ReadWhole(path + ".1") + ReadWhole(path);
  const std::string needle = " forwarded sender=1.2.3.4." + tag + ".7 ";
  size_t n = 0;
  for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
  return n;
}

uint64_t LargestAgentLog() {
  uint64_t largest = 0;
  for (const char* name : {"alerts.log", "alertforward.log", "controller.log", "policymanager.log",
                           "eventconsole.log"}) {
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(platform::MachinePath("log/") + name, ec);
    if (!ec && size > largest) largest = size;
  }
  return largest;
}

// ---- RunningFlood
// -----------------------------------------------------------------------------------

RunningFlood::~RunningFlood() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    WaitChild(pid_, kMinuteMs);
  }
  if (to_child_ >= 0) ::close(to_child_);
  if (from_child_ >= 0) ::close(from_child_);
}

bool RunningFlood::Start(const FloodFn& flood, std::string* report, int timeout_ms) {
  int down[2], up[2];
  if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) return false;
  pid_ = ::fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    ::close(down[1]);
    ::close(up[0]);
    if (!BecomeUser(kAttacker)) {
      WriteAll(up[1], "cannot become the attacker\n");
      ::_exit(99);
    }
    int code = flood([&](const std::string& text) {
      WriteAll(up[1], text + "\n");
      // Holds everything until the test lets go (closes its end).
      char c;
      while (::read(down[0], &c, 1) > 0) {
      }
    });
    ::_exit(code);
  }
  ::close(down[0]);
  ::close(up[1]);
  to_child_ = down[1];
  from_child_ = up[0];
  return ReadLine(from_child_, report, timeout_ms);
}

int RunningFlood::Release() {
  if (to_child_ >= 0) ::close(to_child_);
  to_child_ = -1;
  int code = WaitChild(pid_, 2 * kMinuteMs);
  if (code >= 0) pid_ = -1;
  return code;
}

// ---- The floods
// ------------------------------------------------------------------------------------------

namespace {

std::string Count(const char* name, int n) { return std::string(name) + "=" + std::to_string(n); }

int FindCount(const std::string& report, const std::string& name) {
  std::istringstream in(report);
  std::string word;
  while (in >> word) {
    if (word.rfind(name + "=", 0) == 0) return std::atoi(word.c_str() + name.size() + 1);
  }
  return -1;
}

// Connections that each announce a large frame and send part of it. Returns how many the server
// closed; `sent` of each body goes out (as far as the server takes it).
int HalfSentFrames(const std::string& path,
                   const std::function<std::vector<uint8_t>(int)>& hello_of, bool await_reply,
                   uint32_t announced, size_t sent, int connections, std::vector<int>* held) {
  std::vector<uint8_t> junk(1 << 20, 0x5A);
  int closed = 0;
  for (int i = 0; i < connections; ++i) {
    int fd = RawConnect(path);
    if (fd < 0) {
      ++closed;
      continue;
    }
    held->push_back(fd);
    std::vector<uint8_t> reply;
    const std::vector<uint8_t> hello = hello_of(static_cast<int>(held->size()));
    if (!platform::SendFully(fd, hello.data(), hello.size()) ||
        (await_reply && !RecvFrame(fd, &reply))) {
      ++closed;
      continue;
    }
    std::vector<uint8_t> header;
    platform::AppendLE32(&header, announced);
    header.push_back(3);  // a request, for both servers
    bool ok = platform::SendFully(fd, header.data(), header.size());
    for (size_t done = 0; ok && done < sent; done += junk.size()) {
      ok = platform::SendFully(fd, junk.data(), std::min(junk.size(), sent - done));
    }
    // A send that failed for lack of time says nothing; one the server broke off does.
    bool broken = !ok && (errno == EPIPE || errno == ECONNRESET);
    if (broken || PeerClosed(fd, 500)) ++closed;
  }
  return closed;
}

int IdleConnections(const std::string& path, int count, std::vector<int>* held) {
  int refused = 0;
  for (int i = 0; i < count; ++i) {
    int fd = RawConnect(path);
    if (fd < 0) {
      ++refused;
      continue;
    }
    held->push_back(fd);
  }
  return refused;
}

// After the release: every connection the server kept is closed by it within a minute.
int AllClosedWithinAMinute(const std::vector<int>& fds) {
  for (int fd : fds) {
    if (!PeerClosed(fd, kMinuteMs)) return 1;
  }
  return 0;
}

const std::vector<FloodCase>* MakeTable() {
  auto* table = new std::vector<FloodCase>;
  // The paths lie in the machine root of the run, known only when a flood runs.
  const auto broker_path = [] { return platform::lrpc::EndpointPath(rpc::kBrokerEndpoint); };
  const auto device_path = [] { return dev::DeviceSocketPath(policy::kPolicyLinkShortName); };

  table->push_back({"BrokerHalfSentFrames", true, false,
                    [broker_path](const auto& ready) {
                      std::vector<int> held;
                      // Twenty-four connections, each with 15 MiB of a 16 MiB request.
                      int closed = HalfSentFrames(
                          broker_path(), [](int) { return BrokerBindFrame(); }, true, 16u << 20,
                          15u << 20, 24, &held);
                      ready(Count("closed", closed));
                      return 0;
                    },
                    [](const std::string& report) -> std::string {
                      // The user's share holds about two of them; the rest lose their connections.
                      int closed = FindCount(report, "closed");
                      if (closed >= 24) return "no connection was kept";
                      return closed >= 20 ? "" : "too few connections closed";
                    }});

  table->push_back({"BrokerIdleConnections", true, false,
                    [broker_path](const auto& ready) {
                      std::vector<int> held;
                      int refused = IdleConnections(broker_path(), 1100, &held);
                      ready(Count("refused", refused));
                      return AllClosedWithinAMinute(held);
                    },
                    [](const std::string& report) -> std::string {
                      return FindCount(report, "refused") < 1000 ? ""
                                                                 : "the connections were not made";
                    }});

  table->push_back({"BrokerMailboxPostsOf4MiB", true, false,
                    [](const auto& ready) {
                      auto b = BrokerBinding();
                      uint64_t a = 0, c = 0;
                      if (!b || Register(*b, "1.2.3.4.66.1", &a) != AGENT_S_OK ||
                          Register(*b, "1.2.3.4.66.2", &c) != AGENT_S_OK) {
                        ready("cannot register");
                        return 1;
                      }
                      std::vector<uint8_t> data(4u << 20, 0x33);
                      int own = 0, system = 0;
                      // Into its own second module and into the system module, until refused (and
                      // on).
                      for (int i = 0; i < 40; ++i) {
                        if (Post(*b, a, "1.2.3.4.66.2", data) == AGENT_S_OK) ++own;
                        if (Post(*b, a, kSystemModule, data) == AGENT_S_OK) ++system;
                      }
                      ready(Count("own", own) + " " + Count("system", system));
                      return 0;
                    },
                    [](const std::string& report) -> std::string {
                      int own = FindCount(report, "own"), system = FindCount(report, "system");
                      if (own < 1 || system < 1) return "posts refused from the start";
                      if (own >= 40 || system >= 40) return "posts never refused";
                      return "";
                    }});

  table->push_back(
      {"BrokerRegistrationPastTheByteShare", true, false,
       [](const auto& ready) {
         auto b = BrokerBinding();
         std::vector<uint64_t> modules(8);
         for (size_t i = 0; i < modules.size(); ++i) {
           if (!b || Register(*b, "1.2.3.4.69." + std::to_string(i), &modules[i]) != AGENT_S_OK) {
             ready("cannot register");
             return 1;
           }
         }
         // Its own modules' mailboxes take the user's broker-wide byte share up, to the last
         // kilobyte.
         for (size_t size : {size_t{4} << 20, size_t{64} << 10, size_t{1} << 10}) {
           const std::vector<uint8_t> data(size, 0x44);
           for (size_t to = 1; to < modules.size(); ++to) {
             const std::string oid = "1.2.3.4.69." + std::to_string(to);
             while (Post(*b, modules[0], oid, data) == AGENT_S_OK) {
             }
           }
         }
         // A registration's identifier needs its bytes from the same share.
         std::string longest = "1.2.3.4.69";
         for (int i = 5; i < 128; ++i) longest += ".4294967295";
         uint64_t module = 0;
         const StatusCode st = Register(*b, longest, &module);
         ready(Count("refused", st == AGENT_E_NO_MEMORY ? 1 : 0));
         return 0;
       },
       [](const std::string& report) -> std::string {
         return FindCount(report, "refused") == 1 ? "" : "the registration was not refused";
       }});

  table->push_back({"BrokerPendingGets", true, false,
                    [](const auto& ready) {
                      auto b = BrokerBinding();
                      uint64_t module = 0;
                      if (!b || Register(*b, "1.2.3.4.67.1", &module) != AGENT_S_OK) {
                        ready("cannot register");
                        return 1;
                      }
                      std::atomic<int> refused{0};
                      std::vector<std::thread> threads;
                      for (int i = 0; i < 100; ++i) {
                        threads.emplace_back([&] {
                          if (Get(*b, module, 10 * kMinuteMs, nullptr) != AGENT_E_TIMEOUT)
                            ++refused;
                        });
                      }
                      // The calls past the user's share come back at once; the others wait.
                      const auto deadline = Clock::now() + std::chrono::milliseconds(kMinuteMs);
                      while (refused.load() < 36 && Before(deadline)) Pause();
                      ready(Count("refused", refused.load()));
                      ::_exit(0);  // the waiting calls end with the process
                      return 0;
                    },
                    [](const std::string& report) -> std::string {
                      return FindCount(report, "refused") >= 36
                                 ? ""
                                 : "calls past the share were not refused";
                    }});

  table->push_back({"BrokerRegistrations", true, false,
                    [](const auto& ready) {
                      auto b = BrokerBinding();
                      int made = 0;
                      for (int i = 0; i < 200; ++i) {
                        uint64_t module = 0;
                        if (Register(*b, "1.2.3.4.68." + std::to_string(i), &module) == AGENT_S_OK)
                          ++made;
                      }
                      ready(Count("made", made));
                      return 0;
                    },
                    [](const std::string& report) -> std::string {
                      return FindCount(report, "made") == 64
                                 ? ""
                                 : "registrations not held to the share";
                    }});

  table->push_back(
      {"DeviceHalfSentFrames", false, true,
       [device_path](const auto& ready) {
         std::vector<int> held;
         // Each handle with a value of its own within the process.
         auto open = [](int n) { return DeviceOpenFrame(platform::GENERIC_READ, 4u * n); };
         // Headers that announce 64 MiB and bring 5 bytes, then most of such a frame.
         int closed = HalfSentFrames(device_path(), open, true, 64u << 20, 4, 16, &held);
         closed += HalfSentFrames(device_path(), open, true, 64u << 20, 48u << 20, 8, &held);
         ready(Count("closed", closed));
         return 0;
       },
       [](const std::string& report) -> std::string {
         // The user's share holds about four such frames.
         int closed = FindCount(report, "closed");
         if (closed >= 24) return "no connection was kept";
         return closed >= 3 ? "" : "too few connections closed";
       }});

  table->push_back(
      {"DevicePendingWaitsWithLargeOutputs", false, true,
       [](const auto& ready) {
         constexpr uint32_t kHuge = 64u << 20;
         // Never touched: the library writes at most what the host sends back.
         std::unique_ptr<uint8_t[]> output(new uint8_t[kHuge]);
         std::vector<dev::DeviceHandle> handles;
         std::vector<std::unique_ptr<dev::OVERLAPPED>> waits;
         int pending = 0, refused = 0;
         for (int h = 0; h < 8; ++h) {
           dev::DeviceHandle d = dev::CreateDeviceFile(kDeviceName, platform::GENERIC_READ,
                                                       dev::FILE_FLAG_OVERLAPPED);
           if (d == dev::INVALID_DEVICE_HANDLE) continue;
           handles.push_back(d);
           for (int i = 0; i < 100; ++i) {
             waits.push_back(std::make_unique<dev::OVERLAPPED>());
             uint32_t n = 0;
             bool done = dev::DeviceIoControl(d, policy::IOCTL_POLICY_WAIT_CHANGE, nullptr, 0,
                                              output.get(), kHuge, &n, waits.back().get());
             if (!done && platform::GetLastError() == platform::ERROR_IO_PENDING) ++pending;
           }
         }
         // The refusals come back as completions.
         for (auto& w : waits) {
           uint32_t n = 0;
           if (!dev::GetOverlappedResult(handles.front(), w.get(), &n, false) &&
               platform::GetLastError() == platform::ERROR_NO_SYSTEM_RESOURCES) {
             ++refused;
           }
         }
         const auto deadline = Clock::now() + std::chrono::milliseconds(kMinuteMs);
         while (refused < 500 && Before(deadline)) {
           refused = 0;
           for (auto& w : waits) {
             uint32_t n = 0;
             if (!dev::GetOverlappedResult(handles.front(), w.get(), &n, false) &&
                 platform::GetLastError() == platform::ERROR_NO_SYSTEM_RESOURCES) {
               ++refused;
             }
           }
           Pause();
         }
         ready(Count("handles", static_cast<int>(handles.size())) + " " +
               Count("refused", refused));
         ::_exit(0);  // the handles close with the process
         return 0;
       },
       [](const std::string& report) -> std::string {
         if (FindCount(report, "handles") != 8) return "handles not opened";
         // 256 of the 800 may wait; the others are refused.
         return FindCount(report, "refused") >= 500 ? "" : "waits past the share not refused";
       }});

  table->push_back({"DeviceIdleConnections", false, true,
                    [device_path](const auto& ready) {
                      std::vector<int> held;
                      int refused = IdleConnections(device_path(), 1100, &held);
                      ready(Count("refused", refused));
                      return AllClosedWithinAMinute(held);
                    },
                    [](const std::string& report) -> std::string {
                      return FindCount(report, "refused") < 1000 ? ""
                                                                 : "the connections were not made";
                    }});

  table->push_back(
      {"DeviceHandleExhaustion", false, true,
       [](const auto& ready) {
         std::vector<dev::DeviceHandle> handles;
         for (int i = 0; i < 200; ++i) {
           dev::DeviceHandle d = dev::CreateDeviceFile(kDeviceName, platform::GENERIC_READ);
           if (d != dev::INVALID_DEVICE_HANDLE) handles.push_back(d);
         }
         ready(Count("opened", static_cast<int>(handles.size())));
         for (auto d : handles) dev::CloseHandle(d);
         return 0;
       },
       [](const std::string& report) -> std::string {
         return FindCount(report, "opened") == 64 ? "" : "handles not held to the share";
       }});
  // ---- The management agent's modules

  table->push_back(
      {"AgentAlertTextExpansion", true, true,
       [](const auto& ready) {
         auto b = BrokerBinding();
         uint64_t module = 0;
         if (!b || Register(*b, "1.2.3.4.71.1", &module) != AGENT_S_OK) {
           ready("cannot register");
           return 1;
         }
         // Each place repeats a 100 KB insertion text: 400 MB each, unbounded.
         std::string text;
         for (int i = 0; i < 4000; ++i) text += "%1";
         const std::vector<uint8_t> data =
             AlertData(text, {std::string(100 * 1024, 'A')}, kAlertError);
         int accepted = 0;
         for (int i = 0; i < 10; ++i) {
           if (SendFrom(*b, module, std::string(agentmsg::kOidAlertHandler), ALERT_MSG_SEND,
                        data)
                   .empty()) {
             ++accepted;
           }
         }
         ready(Count("accepted", accepted));
         return 0;
       },
       [](const std::string& report) -> std::string {
         return FindCount(report, "accepted") == 10 ? "" : "alerts not taken";
       },
       true});

  table->push_back(
      {"AgentAlertFlood", true, true,
       [](const auto& ready) {
         // Four modules send small alerts as fast as they are answered, until released.
         std::atomic<bool> stop{false};
         std::atomic<int> sent{0}, failed{0};
         std::vector<std::thread> threads;
         for (int t = 0; t < 4; ++t) {
           threads.emplace_back([&, t] {
             auto b = BrokerBinding();
             uint64_t module = 0;
             if (!b || Register(*b, "1.2.3.4.72." + std::to_string(t), &module) != AGENT_S_OK) {
               ++failed;
               return;
             }
             const std::vector<uint8_t> data = AlertData("flood %1", {"x"}, kAlertFatal);
             while (!stop.load()) {
               if (SendFrom(*b, module, std::string(agentmsg::kOidAlertHandler), ALERT_MSG_SEND,
                            data)
                       .empty()) {
                 ++sent;
               } else {
                 ++failed;
               }
             }
           });
         }
         // Past the whole queue the handler had before, and past the log and its ".1".
         const auto deadline = Clock::now() + std::chrono::milliseconds(3 * kMinuteMs);
         while (sent.load() < 30000 && Before(deadline)) Pause();
         ready(Count("sent", sent.load()) + " " + Count("failed", failed.load()));
         stop = true;
         for (auto& t : threads) t.join();
         return 0;
       },
       [](const std::string& report) -> std::string {
         if (FindCount(report, "failed") != 0) return "alerts refused";
         return FindCount(report, "sent") >= 30000 ? "" : "too few alerts sent";
       },
       true, true, nullptr,
       [] {
         // Root's fatal alert, sent before the flood (the work before it), is still logged.
         const std::string path = platform::MachinePath("log/alerts.log");
         const std::string log = ReadWhole(path + ".1") + ReadWhole(path);
         return log.find(" sender=1.2.3.4.0.7 ") == std::string::npos
                    ? std::string("root's alert was pushed out of the alert log")
                    : std::string();
       }});

  table->push_back(
      {"AgentStartedNoticesWithLongIdentifiers", true, true,
       [](const auto& ready) {
         auto b = BrokerBinding();
         if (!b) {
           ready("no binding");
           return 1;
         }
         // A 1 MB identifier and one of 129 arcs are refused; 128 arcs are the most.
         int long_refused = 0;
         std::string huge = "1";
         while (huge.size() < (1u << 20)) huge += ".12345678";
         std::string arcs129 = "1";
         for (int i = 0; i < 128; ++i) arcs129 += ".1";
         for (const std::string& oid : {huge, arcs129}) {
           uint64_t module = 0;
           if (Register(*b, oid, &module) == AGENT_E_INVALID_ARG) ++long_refused;
         }
         std::string longest = "1.2.3.4.73";
         for (int i = 5; i < 126; ++i) longest += ".4294967295";  // 126 arcs, 2 more below
         int notices = 0;
         // The controller passes each notice on to the transfer service, which is not there: each
         // costs it a short wait, so the rounds are few.
         for (int round = 0; round < 2; ++round) {
           std::vector<uint64_t> modules;
           for (int i = 0; i < 40; ++i) {
             uint64_t module = 0;
             const std::string oid =
                 longest + "." + std::to_string(round) + "." + std::to_string(i);
             if (Register(*b, oid, &module) != AGENT_S_OK) continue;
             modules.push_back(module);
             if (SendFrom(*b, module, std::string(agentmsg::kOidAgentController),
                          AGENT_MSG_MODULE_STARTED, {})
                     .empty()) {
               ++notices;
             }
           }
           for (uint64_t m : modules) Unregister(*b, m);
         }
         ready(Count("long_refused", long_refused) + " " + Count("notices", notices));
         return 0;
       },
       [](const std::string& report) -> std::string {
         if (FindCount(report, "long_refused") != 2) return "overlong identifiers registered";
         return FindCount(report, "notices") == 80 ? "" : "notices not taken";
       },
       true});

  // Early hang-ups on the agent's window socket (a request sent, the answer never read) and
  // idle connections held open.
  table->push_back(
      {"AgentWindowSocketHangUpsAndIdleConnections", true, true,
       [](const auto& ready) {
         platform::HWND window = platform::FindWindowA("agentlib", "agentlib");
         if (window == nullptr) {
           ready("no window");
           return 1;
         }
         const uint64_t hwnd = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(window));
         const std::string path = platform::MachinePath("run/windows/0/" +
                                                        std::to_string(hwnd >> 32) + ".sock");
         std::vector<uint8_t> request;
         platform::AppendLE32(&request, 0x4D57564Du);
         platform::AppendLE64(&request, hwnd);
         platform::AppendLE32(&request, platform::WM_NULL);
         platform::AppendLE64(&request, 0);
         platform::AppendLE64(&request, 0);
         int hang_ups = 0;
         for (int i = 0; i < 20; ++i) {
           int fd = RawConnect(path);
           if (fd < 0) continue;
           // The agent may refuse us before it reads: the send then fails, the hang-up stands.
           platform::SendFully(fd, request.data(), request.size());
           ::close(fd);
           ++hang_ups;
         }
         std::vector<int> held;
         const int refused = IdleConnections(path, 50, &held);
         ready(Count("hangups", hang_ups) + " " + Count("idle", 50 - refused));
         for (int fd : held) ::close(fd);
         return 0;
       },
       [](const std::string& report) -> std::string {
         return FindCount(report, "hangups") == 20 ? "" : "the hang-ups did not reach the agent";
       },
       true});

  // 20,000 notices of one user through the controller, whose log must keep root's lines.
  table->push_back(
      {"AgentNoticeFloodAgainstTheLogHistory", true, true,
       [](const auto& ready) {
         auto b = BrokerBinding();
         uint64_t module = 0;
         // A long identifier (the log names 256 bytes of it) makes long lines: 20,000 of them
         // are more than the log and its ".1" hold.
         std::string oid = "1.2.3.4.76";
         for (int i = 0; i < 22; ++i) oid += ".4294967295";
         if (!b || Register(*b, oid, &module) != AGENT_S_OK) {
           ready("cannot register");
           return 1;
         }
         // Stopped notices: each one is a line of the log, as a started notice is, without the
         // controller's word to the transfer service (absent here) that a started one costs.
         int notices = 0;
         for (int i = 0; i < 20000; ++i) {
           notices += SendFrom(*b, module, std::string(agentmsg::kOidAgentController),
                               AGENT_MSG_MODULE_STOPPED, {})
                          .empty();
         }
         Unregister(*b, module);
         ready(Count("notices", notices));
         return 0;
       },
       [](const std::string& report) -> std::string {
         return FindCount(report, "notices") == 20000 ? "" : "notices not taken";
       },
       true, false,
       [] {
         auto b = BrokerBinding();
         uint64_t module = 0;
         if (!b || Register(*b, kRootLoggedModule, &module) != AGENT_S_OK) return std::string("no module");
         std::string result = SendFrom(*b, module, std::string(agentmsg::kOidAgentController),
                                       AGENT_MSG_MODULE_STARTED, {});
         Unregister(*b, module);
         return result;
       },
       [] {
         const std::string path = platform::MachinePath("log/controller.log");
         const std::string log = ReadWhole(path + ".1") + ReadWhole(path);
         return log.find(std::string(" started ") + kRootLoggedModule) == std::string::npos
                    ? std::string("root's line was pushed out of the controller's log")
                    : std::string();
       }});

  table->push_back(
      {"AgentDeadSubscribers", true, true,
       [](const auto& ready) {
         auto b = BrokerBinding();
         if (!b) {
           ready("no binding");
           return 1;
         }
         const std::string manager(agentmsg::kOidPolicyManager);
         // Thirty modules follow everything and go away without a word.
         for (int i = 0; i < 30; ++i) {
           uint64_t module = 0;
           if (Register(*b, "1.2.3.4.74." + std::to_string(i), &module) != AGENT_S_OK) continue;
           SendFrom(*b, module, manager, POLICY_MSG_SUBSCRIBE, Packed("1.*"));
           Unregister(*b, module);
         }
         // Then modules that stay subscribe all they may: 256 each, the user 1024 at most.
         int subscribed = 0, refused = 0;
         std::vector<uint64_t> modules;
         for (int m = 0; m < 6; ++m) {
           uint64_t module = 0;
           if (Register(*b, "1.2.3.4.75." + std::to_string(m), &module) != AGENT_S_OK) continue;
           modules.push_back(module);
           for (int i = 0; i < 300; ++i) {
             const std::string pattern = "1.2." + std::to_string(m) + "." + std::to_string(i);
             if (SendFrom(*b, module, manager, POLICY_MSG_SUBSCRIBE, Packed(pattern)).empty()) {
               ++subscribed;
             } else {
               ++refused;
             }
           }
         }
         ready(Count("subscribed", subscribed) + " " + Count("refused", refused));
         for (uint64_t m : modules) Unregister(*b, m);
         return 0;
       },
       [](const std::string& report) -> std::string {
         // The thirty gone modules' subscriptions count until the manager finds them gone.
         return FindCount(report, "subscribed") == 1024 - 30
                    ? ""
                    : "subscriptions not held to the user's share";
       },
       true});
  return table;
}

}  // namespace

const std::vector<FloodCase>& FloodTable() {
  static const std::vector<FloodCase>* table = MakeTable();
  return *table;
}

}  // namespace bounds_test
