// Test support for the plug-in: the real stack in the test's machine root -- the policy store
// with the plug-in's definitions and a language value, the broker, and the management agent run
// by the service layer as the service "MVMA".
#ifndef AGENTUI_TESTS_STACK_H_
#define AGENTUI_TESTS_STACK_H_

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agentui/module_client.h"
#include "gtest/gtest.h"
#include "platform/files/files.h"
#include "platform/registry/registry.h"
#include "platform/service/service.h"
#include "tests/agentclient/processes.h"
#include "tests/support/poll.h"

namespace agentui_test {

// Points the loader at the plug-in and its language libraries (and the tests' own).
inline void UseLibraryFolders() {
  std::string folders = std::string(AGENTUI_DIR) + ":" + AGENTUI_DIR + "/testlang";
  setenv("MORVASK_LIBRARY_PATH", folders.c_str(), 1);
}

// The policy folder "C:\policy" with the plug-in's definitions and `agent_definitions`.
inline void WritePolicy(const std::string& agent_definitions, std::string* dir) {
  ASSERT_EQ(platform::registry::SetString(platform::HKEY_LOCAL_MACHINE,
                                          "System\\CurrentControlSet\\Services\\policydrv",
                                          "ImagePath", "C:\\policy\\policydrv.exe"),
            0);
  ASSERT_TRUE(platform::files::MapPath("C:\\policy", dir));
  std::filesystem::create_directories(*dir);
  std::filesystem::copy_file(AGENTUI_QPF, *dir + "/agentui.qpf");
  std::ofstream(*dir + "/agent.qpf", std::ios::binary) << agent_definitions;
}

// Installs the management agent as the service "MVMA" and starts it; returns once it runs and
// its modules answer.
inline void StartAgentService() {
  platform::SC_HANDLE scm =
      platform::OpenSCManagerA(nullptr, nullptr, platform::SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr);
  platform::SC_HANDLE svc = platform::OpenServiceA(scm, "MVMA", platform::SERVICE_ALL_ACCESS);
  if (svc == nullptr) {
    std::string image = std::string("\"") + MGMTAGENT_PATH + "\"";
    svc = platform::CreateServiceA(scm, "MVMA", "Morvask Management Agent",
                                   platform::SERVICE_ALL_ACCESS,
                                   platform::SERVICE_WIN32_OWN_PROCESS,
                                   platform::SERVICE_DEMAND_START, platform::SERVICE_ERROR_NORMAL,
                                   image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  ASSERT_NE(svc, nullptr);
  ASSERT_TRUE(platform::StartServiceA(svc, 0, nullptr)) << platform::GetLastError();
  platform::CloseServiceHandle(svc);
  platform::CloseServiceHandle(scm);
  ASSERT_TRUE(testing_support::PollUntil([] { return agentui::AgentRunning(); },
                                         std::chrono::milliseconds(20)));
  ASSERT_TRUE(agentclient_test::AgentAnswers(60000));
}

// Stops the service "MVMA" (when it runs) and waits until it reports stopped.
inline void StopAgentService() {
  platform::SC_HANDLE scm =
      platform::OpenSCManagerA(nullptr, nullptr, platform::SC_MANAGER_ALL_ACCESS);
  platform::SC_HANDLE svc = platform::OpenServiceA(scm, "MVMA", platform::SERVICE_ALL_ACCESS);
  if (svc != nullptr) {
    platform::SERVICE_STATUS status;
    platform::ControlService(svc, platform::SERVICE_CONTROL_STOP, &status);
    testing_support::PollUntil(
        [&] {
          return platform::QueryServiceStatus(svc, &status) &&
                 status.dwCurrentState == platform::SERVICE_STOPPED;
        },
        std::chrono::milliseconds(20));
    platform::CloseServiceHandle(svc);
  }
  platform::CloseServiceHandle(scm);
}

}  // namespace agentui_test

#endif  // AGENTUI_TESTS_STACK_H_
