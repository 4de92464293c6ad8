// The transfer service with the real transfer library on a share, killed (SIGKILL) in the middle
// of a download: no file is left under the package's final name, and a service started again
// runs the same request to its end.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "broker/agentmsg/agentmsg.h"
#include "common/containers/xfr_request.h"
#include "suite/lib/policylib/policylib.h"
#include "tests/agentclient/processes.h"
#include "tests/support/poll.h"
#include "transfer/xfrapi/tests/xfrapi_fixture.h"
#include "transfer/xfrsvc/tests/forwarding_api.h"
#include "transfer/xfrsvc/tests/service_peers.h"
#include "transfer/xfrsvc/xfr_api_seam.h"
#include "transfer/xfrsvc/tests/share_service.h"
#include "transfer/xfrsvc/xfr_service.h"

namespace xfrsvc {
namespace {

using agentclient_test::Child;

std::atomic<ProgressFn> g_real_callback{nullptr};
std::string g_marker;  // written once the download is under way; set before the service starts

// The real library; with `hold`, the first copied block is the last thing the transfer does.
class HoldingXfrApi : public ForwardingXfrApi {
 public:
  HoldingXfrApi(std::unique_ptr<XfrApi> real, bool hold)
      : ForwardingXfrApi(std::move(real)), hold_(hold) {}
  XfrErrorCode TransferPackage(XfrRequest* r, ProgressFn cb, platform::HANDLE cancel,
                               const char* counter) override {
    if (!hold_ || cb == nullptr) return ForwardingXfrApi::TransferPackage(r, cb, cancel, counter);
    g_real_callback.store(cb);
    return ForwardingXfrApi::TransferPackage(r, &Hold, cancel, counter);
  }

 private:
  static int32_t Hold(XfrTransferStatus* status, void* block, uint32_t length) {
    const int32_t r = g_real_callback.load()(status, block, length);
    if (status->state == 6) {
      std::FILE* f = std::fopen(g_marker.c_str(), "w");
      if (f != nullptr) std::fclose(f);
      for (;;) ::pause();  // killed here
    }
    return r;
  }
  bool hold_;
};

std::vector<uint8_t> DownloadRequest() {
  const char* identities[1] = {"ws1"};
  XfrRequest r;
  XfrRequestInit(&r);
  r.fileName = "b.txt";
  r.type = 7;
  r.identityCount = 1;
  r.identities = identities;
  r.retryMode = kXfrRetryOnce;
  CXfrRequestStream stream;
  stream.WriteRequest(&r);
  return std::vector<uint8_t>(stream.GetData(), stream.GetData() + stream.GetCount());
}

// The service process: modules played here, the service with the real library. 0 when the
// download ended well.
int RunService(bool hold) {
  if (!StatusSucceeded(MVMAInitialize(256, 0))) return 10;
  ServicePeers peers;
  // After a kill the broker holds the dead service's identifiers until it has seen that
  // connection go; the service started again waits for that.
  const bool started = testing_support::PollUntil(
      [&] {
        if (peers.Start("1.3.6.1.4.1.7392.11.1.90")) return true;
        peers.Stop();
        return false;
      },
      std::chrono::milliseconds(20));
  if (!started) return 11;
  XfrServiceOptions options;
  options.register_wait_ms = 200;
  options.announce_pause_ms = 200;
  int result = 12;
  {
    ShareService service(std::make_unique<HoldingXfrApi>(MakeRealXfrApi(), hold), options);
    service.set_running(true);
    if (!service.Init()) return 13;
    std::thread run([&] { service.Run(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((service.state() & XFR_STATE_READY) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    uint32_t number = 0;
    const MVMA_STATUS s = SubmitToService(peers.requester.module(), DownloadRequest(), &number);
    if (s == XFR_S_OK) {
      JobPtr job = service.jobs().Find(number);
      // One attempt ends with result 0 either way: the status tells whether it went through.
      if (job != nullptr && job->WaitEnded(60000)) result = job->Status().state == 8 ? 0 : 14;
    }
    service.Stop();
    run.join();
  }
  peers.Stop();
  MVMAUninitialize();
  return result;
}

class XfrsvcKillTest : public xfrapi::testing::XfrapiTest {};

TEST_F(XfrsvcKillTest, KilledMidDownloadLeavesNoFinalFileAndRunsAgain) {
  const std::string content(256 * 1024, 'd');
  Write("comm/out/ws1/b.txt", content);
  g_marker = Host("held");
  Child broker;
  ASSERT_TRUE(agentclient_test::StartBroker(&broker));

  const pid_t held = ::fork();
  ASSERT_GE(held, 0);
  if (held == 0) ::_exit(RunService(true));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!Exists("held") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(Exists("held"));
  ::kill(held, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(held, &status, 0), held);
  EXPECT_FALSE(Exists("c/pkg/out/ws1/b.txt")) << "a half-received package has its final name";

  const pid_t again = ::fork();
  ASSERT_GE(again, 0);
  if (again == 0) ::_exit(RunService(false));
  ASSERT_EQ(::waitpid(again, &status, 0), again);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Read("c/pkg/out/ws1/b.txt"), content);
  agentclient_test::StopBroker(&broker);
}

}  // namespace
}  // namespace xfrsvc
