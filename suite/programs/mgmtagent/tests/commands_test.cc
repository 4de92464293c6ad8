// The management agent's command FIFO, with the real agent and broker in the test's machine root:
// the agent holds a reader on it for as long as it runs, so writers that come and go never wait
// for one; a FIFO others may use is refused; run as the service "MVMA", it ends on
// "stop-broker" through the FIFO and on the service's stop control while the FIFO stays silent.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "broker/agentmsg/agentmsg.h"
#include "gtest/gtest.h"
#include "platform/service/service.h"
#include "tests/agentclient/processes.h"
#include "tests/support/poll.h"
#include "tests/support/temp_root.h"

namespace {

using agentclient_test::Child;
using testing_support::PollUntil;

constexpr char kTestModule[] = "1.3.6.1.4.1.7392.99.30.1";

// Whether a writer opening the FIFO without waiting learns at once that nobody reads it.
bool NobodyReads(const std::string& fifo) {
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd >= 0) ::close(fd);
  return fd < 0 && errno == ENXIO;
}

// Writes one command line through a writer of its own; errno of the open when there is no reader.
int SendCommand(const std::string& fifo, const std::string& line) {
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd < 0) return errno;
  const std::string text = line + "\n";
  const ssize_t written = ::write(fd, text.data(), text.size());
  ::close(fd);
  return written == static_cast<ssize_t>(text.size()) ? 0 : EIO;
}

// This process's use of the agent library, for a module of the test's own.
struct AgentLibrary {
  AgentLibrary() : ok(StatusSucceeded(MVMAInitialize(256, 0))) {}
  ~AgentLibrary() {
    if (ok) MVMAUninitialize();
  }
  const bool ok;
};

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fifo_ = root_.path() + "/mgmtagent.in";
    ASSERT_TRUE(agentclient_test::StartBroker(&broker_));
  }
  void TearDown() override {
    agent_.Kill();
    agentclient_test::StopBroker(&broker_);
  }

  // The FIFO with `mode`, made with no access bits masked away.
  void MakeFifo(mode_t mode) {
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(fifo_.c_str(), mode), 0);
  }

  testing_support::TempMachineRoot root_;
  std::string fifo_;
  Child broker_;
  Child agent_;
};

TEST_F(CommandsTest, TheFifoKeepsItsReaderWhileWritersComeAndGo) {
  MakeFifo(0600);
  ASSERT_TRUE(agent_.Start(MGMTAGENT_PATH, {"--commands", fifo_}));
  ASSERT_TRUE(agentclient_test::AgentAnswers(60000));
  // Started as a plain program, the agent says it is ready only on its output.
  ASSERT_TRUE(PollUntil([&] { return !NobodyReads(fifo_); }));

  std::atomic<int> stops{0};
  {
    AgentLibrary library;
    ASSERT_TRUE(library.ok);
    agentclient_test::TestModule module;
    ASSERT_EQ(module.Start(kTestModule,
                           [&stops](MVMA_MESSAGE m) {
                             if (MVMAGetMessageID(m) == AGENT_MSG_STOP) ++stops;
                             return AGENT_S_OK;
                           }),
              AGENT_S_OK);
    // Each command through a writer of its own, each closed before the next opens: the agent's
    // reader outlives them all, so every open finds it at once and every command is carried out.
    for (int round = 1; round <= 3; ++round) {
      ASSERT_EQ(SendCommand(fifo_, std::string("stop ") + kTestModule), 0) << "round " << round;
      EXPECT_TRUE(PollUntil([&] { return stops.load() == round; })) << "round " << round;
    }
    // A line too long for a command is dropped whole; the next line is read as usual.
    ASSERT_EQ(SendCommand(fifo_, std::string(5000, 'x') + " stop " + kTestModule), 0);
    ASSERT_EQ(SendCommand(fifo_, std::string("stop ") + kTestModule), 0);
    EXPECT_TRUE(PollUntil([&] { return stops.load() == 4; }));
  }

  ASSERT_EQ(SendCommand(fifo_, "quit"), 0);
  EXPECT_EQ(agent_.Wait(60000), 0);
  // The agent is gone: a writer learns at once that nobody reads, and waits for no one.
  EXPECT_TRUE(NobodyReads(fifo_));
}

// The agent as the service "MVMA" with its FIFO, as the run command starts it.
class ServiceCommandsTest : public CommandsTest {
 protected:
  void TearDown() override {
    if (service_ != nullptr) {
      platform::SERVICE_STATUS status;
      platform::ControlService(service_, platform::SERVICE_CONTROL_STOP, &status);
      WaitStopped();
      platform::CloseServiceHandle(service_);
    }
    if (scm_ != nullptr) platform::CloseServiceHandle(scm_);
    scm_ = nullptr;
    CommandsTest::TearDown();
  }

  void InstallAndStart() {
    Child install;
    ASSERT_TRUE(install.Start(MGMTAGENT_PATH, {"--install", "--commands", fifo_}));
    ASSERT_EQ(install.Wait(60000), 0);
    if (scm_ == nullptr) {
      scm_ = platform::OpenSCManagerA(nullptr, nullptr, platform::SC_MANAGER_ALL_ACCESS);
    }
    ASSERT_NE(scm_, nullptr);
    service_ = platform::OpenServiceA(scm_, "MVMA", platform::SERVICE_ALL_ACCESS);
    ASSERT_NE(service_, nullptr);
    ASSERT_TRUE(platform::StartServiceA(service_, 0, nullptr)) << platform::GetLastError();
    ASSERT_TRUE(PollUntil([&] { return State() == platform::SERVICE_RUNNING; },
                          std::chrono::milliseconds(20)));
  }

  // The service's standard output and error.
  std::string Log() {
    std::ifstream in(root_.path() + "/run/services/mvma.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  platform::DWORD State() {
    platform::SERVICE_STATUS status;
    return platform::QueryServiceStatus(service_, &status) ? status.dwCurrentState : 0;
  }
  bool WaitStopped() {
    return PollUntil([&] { return State() == platform::SERVICE_STOPPED; },
                     std::chrono::milliseconds(20));
  }

  platform::SC_HANDLE scm_ = nullptr;
  platform::SC_HANDLE service_ = nullptr;
};

TEST_F(ServiceCommandsTest, StopBrokerThroughTheFifoEndsBrokerAndService) {
  MakeFifo(0600);
  InstallAndStart();
  // Running means reading: the reader is there before the service says it runs.
  ASSERT_EQ(SendCommand(fifo_, "stop-broker"), 0);
  EXPECT_EQ(broker_.Wait(60000), 0);
  EXPECT_TRUE(WaitStopped());
  EXPECT_TRUE(NobodyReads(fifo_));
}

TEST_F(ServiceCommandsTest, AFifoOthersMayUseIsRefused) {
  for (mode_t mode : {mode_t{0620}, mode_t{0604}}) {
    SCOPED_TRACE(mode);
    ::unlink(fifo_.c_str());
    MakeFifo(mode);
    InstallAndStart();
    // Running, it has given up the channel: nobody takes what is written there.
    EXPECT_NE(Log().find(fifo_ + " is not a private FIFO"), std::string::npos) << Log();
    EXPECT_TRUE(NobodyReads(fifo_));
    EXPECT_EQ(State(), platform::SERVICE_RUNNING);
    platform::SERVICE_STATUS status;
    ASSERT_TRUE(platform::ControlService(service_, platform::SERVICE_CONTROL_STOP, &status));
    ASSERT_TRUE(WaitStopped());
    platform::CloseServiceHandle(service_);
    service_ = nullptr;
  }
}

TEST_F(ServiceCommandsTest, TheStopControlEndsItWhileTheFifoIsSilent) {
  MakeFifo(0600);
  InstallAndStart();
  platform::SERVICE_STATUS status;
  ASSERT_TRUE(platform::ControlService(service_, platform::SERVICE_CONTROL_STOP, &status));
  EXPECT_TRUE(WaitStopped());
  EXPECT_TRUE(NobodyReads(fifo_));
}

}  // namespace
