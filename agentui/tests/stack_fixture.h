// Test support for the plug-in on the real stack: a fixture that starts the broker, the policy
// store and the management agent, an administrator's module of this process and the plug-in
// object, and stops them again after the test.
#ifndef AGENTUI_TESTS_STACK_FIXTURE_H_
#define AGENTUI_TESTS_STACK_FIXTURE_H_

#include <memory>
#include <string>

#include "agentui/plugin_app.h"
#include "agentui/tests/stack.h"
#include "broker/agentmsg/agentmsg.h"
#include "common/agentclient/policy_client.h"
#include "gtest/gtest.h"
#include "platform/ui/ui.h"
#include "suite/lib/agentlib/agentlib.h"
#include "suite/lib/policylib/scoped_handle.h"
#include "tests/agentclient/processes.h"
#include "tests/support/temp_root.h"

namespace agentui_test {

class PluginStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseLibraryFolders();
    if (!agentclient_test::PolicyStoreBuilt()) GTEST_SKIP() << "policydrv is not built";
  }
  void TearDown() override {
    if (frame_ != nullptr) platform::DestroyWindow(frame_);
    frame_ = nullptr;
    if (app_ != nullptr) app_->Uninitialize();
    app_.reset();
    if (admin_started_) {
      admin_.Stop();
      MVMAUninitialize();
    }
    StopAgentService();
    if (broker_.pid() > 0) agentclient_test::StopBroker(&broker_);
  }

  // The broker, the policy store over the policy folder `dir` and the management agent.
  void StartServices(const std::string& dir) {
    ASSERT_TRUE(agentclient_test::StartBroker(&broker_));
    ASSERT_TRUE(agentclient_test::StartPolicyStore(&store_, dir));
    ASSERT_NO_FATAL_FAILURE(StartAgentService());
  }
  // The same over a policy folder with the plug-in's definitions and `definitions`.
  void StartStack(const std::string& definitions) {
    std::string dir;
    ASSERT_NO_FATAL_FAILURE(WritePolicy(definitions, &dir));
    ASSERT_NO_FATAL_FAILURE(StartServices(dir));
  }
  // An administrator's module of this process.
  void StartAdmin() {
    ASSERT_TRUE(StatusSucceeded(MVMAInitialize(256, 0)));
    PolicyClientInit(nullptr);
    ASSERT_EQ(admin_.Start("1.3.6.1.4.1.7392.11.1.91"), AGENT_S_OK);
    admin_started_ = true;
  }
  // The administrator's module and the plug-in object.
  void StartAdminAndPlugin() {
    ASSERT_NO_FATAL_FAILURE(StartAdmin());
    app_ = std::make_unique<agentui::CPluginApp>();
    app_->Initialize();
  }
  void AdminSetString(const char* oid, const char* text) {
    QMPHANDLE v = nullptr;
    ASSERT_EQ(QmpCreatePolicyVar(&v), QMP_OK);
    policylib::ScopedQmpHandle hold(v);
    ASSERT_EQ(QmpSetStringA(v, text), QMP_OK);
    ASSERT_EQ(PolicySetVariable(admin_.module(), v, oid), 0) << oid;
  }

  testing_support::TempMachineRoot root_;
  agentclient_test::Child broker_, store_;
  agentclient_test::TestModule admin_;
  bool admin_started_ = false;
  std::unique_ptr<agentui::CPluginApp> app_;
  std::string frame_template_;
  platform::HWND frame_ = nullptr;
};

}  // namespace agentui_test

#endif  // AGENTUI_TESTS_STACK_FIXTURE_H_
