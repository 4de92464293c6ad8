// certclient (and through it certlink) against certkeeper on the real stack: the status report
// written to a file, and the failure answers of the requests the handler does not serve yet.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "broker/installroot/install_root.h"
#include "cert/handler/tests/html_check.h"
#include "cert/handler/tests/stack_root.h"
#include "gtest/gtest.h"
#include "platform/files/files.h"
#include "platform/registry/registry.h"
#include "tests/agentclient/processes.h"
#include "tests/support/poll.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_root.h"

namespace {

using agentclient_test::Child;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using ClientRun = testing_support::ProgramRun;

// Runs certclient with `args`; its exit code and standard output.
ClientRun Certclient(const std::vector<std::string>& args) {
  return testing_support::RunProgram(CERTCLIENT_PATH, args);
}

class CertclientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!agentclient_test::PolicyStoreBuilt()) GTEST_SKIP() << "policydrv is not built";
    std::string common;
    ASSERT_NO_FATAL_FAILURE(certkeeper_test::StartCertkeeperStack(
        CRH_LANG_DIR, CERTKEEPER_DEFINITIONS, &broker_, &store_, &agent_, &common));
    ASSERT_TRUE(handler_.Start(CERTKEEPER_PATH));
  }
  void TearDown() override {
    handler_.Kill();
    agent_.Kill();
    store_.Kill();
    agentclient_test::StopBroker(&broker_);
  }

  testing_support::TempMachineRoot root_;
  Child broker_, store_, agent_, handler_;
};

TEST_F(CertclientTest, StatusWritesTheReportAndUnservedRequestsFail) {
  const std::string file = root_.path() + "/status.html";
  ClientRun run;
  // certkeeper may still be starting: certlink's post waits 2 s for it to register.
  ASSERT_TRUE(testing_support::PollUntil([&] {
    run = Certclient({"status", file});
    return run.code == 0;
  }, std::chrono::milliseconds(100))) << run.out;
  EXPECT_NE(run.out.find("report written to " + file), std::string::npos) << run.out;
  const std::string report = ReadAll(file);
  std::string error;
  EXPECT_TRUE(html_check::StrictlyWellFormed(report, &error)) << error;
  EXPECT_NE(report.find("Certificate Handler started."), std::string::npos);

  // Served by the certificate manager (an empty store): no CA names, nothing found.
  run = Certclient({"ca-names"});
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_NE(run.out.find("0 CA name(s)"), std::string::npos) << run.out;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{
           {"search", "CN=host,O=Example"},
           {"search-path", "CN=CA,O=Example", "CN=host,O=Example"}}) {
    run = Certclient(args);
    EXPECT_EQ(run.code, 1) << args[0] << ": " << run.out;
    EXPECT_NE(run.out.find("result 0x84090001"), std::string::npos) << args[0] << ": " << run.out;
  }
  // Not served until the request manager is built.
  run = Certclient({"remove", "CN=host,O=Example"});
  EXPECT_EQ(run.code, 1) << run.out;
  EXPECT_NE(run.out.find("result 0x84090005"), std::string::npos) << run.out;
  // A file that cannot be read is refused before anything is sent.
  run = Certclient({"add", "C:\\none\\host.pem"});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.out.find("request not made: 0x84090011"), std::string::npos) << run.out;
  EXPECT_EQ(Certclient({"add"}).code, 2);
  EXPECT_EQ(Certclient({"frobnicate"}).code, 2);
}

}  // namespace
