#include "tests/agentclient/processes.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "broker/agentmsg/agentmsg.h"
#include "platform/device/device.h"
#include "suite/lib/policylib/policylib.h"
#include "suite/lib/policylib/scoped_handle.h"

namespace agentclient_test {

bool Child::Start(const std::string& path, const std::vector<std::string>& args) {
  // Made before the fork: the test may have threads, and a forked copy must not allocate.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid == 0) {
    // A test that dies (a failed check of a sanitizer) takes its servers with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(fds[0], 0);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  close(fds[0]);
  pid_ = pid;
  input_ = fds[1];
  return true;
}

bool Child::Send(const std::string& line) {
  if (input_ < 0) return false;
  std::string text = line + "\n";
  return write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void Child::CloseInput() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

int Child::Wait(int ms) {
  if (pid_ < 0) return -1;
  for (int waited = 0; waited <= ms; waited += 10) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      CloseInput();
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

void Child::Kill() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  CloseInput();
}

namespace {

// A new identifier handle for `oid`; null when policylib refuses the text.
QMPHANDLE MakeOid(const std::string& oid) {
  QMPHANDLE h = nullptr;
  return QmpCreatePolicyOID(oid.c_str(), &h) == QMP_OK ? h : nullptr;
}

// Whether a module named `oid` can be reached: a version query answered by anyone.
bool Answers(MVMA_MODULE from, const std::string& oid) {
  policylib::ScopedQmpHandle to(MakeOid(oid));
  if (to == nullptr) return false;
  MVMA_MESSAGE m = MVMACreateMessage(AGENT_MSG_QUERY_VERSION);
  MVMA_STATUS s = MVMASendMessage(from, to.get(), m, 200);
  MVMADeleteMessage(m);
  return s != AGENT_E_NOT_FOUND && s != AGENT_E_TIMEOUT && s != AGENT_E_STOPPING &&
         s != AGENT_E_FAILED;
}

// Registers a short-lived probe module; true once the broker accepted it.
bool ProbeBroker(const std::function<bool(MVMA_MODULE)>& also = nullptr) {
  if (!StatusSucceeded(MVMAInitialize(256, 0))) return false;
  policylib::ScopedQmpHandle id(MakeOid("1.3.6.1.4.1.7392.99.9.1"));
  MVMA_MODULE probe = nullptr;
  bool ok = StatusSucceeded(MVMARegisterModule(&probe, id.get()));
  if (ok && also) ok = also(probe);
  if (probe != nullptr) MVMAUnregisterModule(probe);
  MVMAUninitialize();
  return ok;
}

}  // namespace

bool StartBroker(Child* broker) {
  if (!broker->Start(MSGBROKER_PATH)) return false;
  for (int i = 0; i < 500; ++i) {
    if (ProbeBroker()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void StopBroker(Child* broker) {
  if (StatusSucceeded(MVMAInitialize(256, 0))) {
    policylib::ScopedQmpHandle id(MakeOid(std::string(agentmsg::kOidAgentController)));
    policylib::ScopedQmpHandle control(MakeOid(std::string(agentmsg::kOidBrokerControl)));
    MVMA_MODULE module = nullptr;
    if (StatusSucceeded(MVMARegisterModule(&module, id.get()))) {
      MVMA_MESSAGE m = MVMACreateMessage(BROKER_CMD_STOP);
      MVMASendMessage(module, control.get(), m, 2000);
      MVMADeleteMessage(m);
      MVMAUnregisterModule(module);
    }
    MVMAUninitialize();
  }
  if (broker->Wait(5000) == -1) broker->Kill();
}

bool AgentAnswers(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    bool up = ProbeBroker([](MVMA_MODULE probe) {
      return Answers(probe, std::string(agentmsg::kOidPolicyManager)) &&
             Answers(probe, std::string(agentmsg::kOidAlertHandler)) &&
             Answers(probe, std::string(agentmsg::kOidAgentController));
    });
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool StartAgent(Child* agent) {
  if (!agent->Start(MGMTAGENT_PATH)) return false;
  return AgentAnswers(60000);
}

bool PolicyStoreBuilt() { return std::strlen(POLICYDRV_PATH) > 0; }

bool StartPolicyStore(Child* store, const std::string&) {
  if (!PolicyStoreBuilt() || !store->Start(POLICYDRV_PATH)) return false;
  // Through this process's own device client: the machine root changes from test to test, and
  // the shared policylib keeps the one it first used.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    platform::device::DeviceHandle d =
        platform::device::CreateDeviceFile("\\\\.\\REVozideRez", 0x80000000u);
    if (d != platform::device::INVALID_DEVICE_HANDLE) {
      platform::device::CloseHandle(d);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

MVMA_STATUS TestModule::Start(const std::string& oid, Handler handler) {
  handler_ = std::move(handler);
  policylib::ScopedQmpHandle id(MakeOid(oid));
  if (id == nullptr) return AGENT_E_INVALID_ARG;
  MVMA_STATUS s = MVMARegisterModule(&module_, id.get());
  if (!StatusSucceeded(s)) return s;
  if (handler_) {
    s = MVMAInitMessagePump(module_, &pump_);
    if (!StatusSucceeded(s)) return s;
    thread_ = std::thread([this] { MVMARunMessagePump(pump_, &TestModule::Dispatch, this); });
  }
  return AGENT_S_OK;
}

void TestModule::Stop() {
  if (pump_ != nullptr) MVMAStopMessagePump(pump_);
  if (thread_.joinable()) thread_.join();
  if (module_ != nullptr) MVMAUnregisterModule(module_);
  module_ = nullptr;
  pump_ = nullptr;
}

MVMA_STATUS TestModule::Dispatch(void*, MVMA_MESSAGE message, void* context) {
  return static_cast<TestModule*>(context)->handler_(message);
}

}  // namespace agentclient_test
