// Test support: a machine root for certkeeper on the real stack -- the install root "C:\Morvask"
// with the English language files in its "Common" folder, and the policy folder "C:\policy" with
// certkeeper's definitions -- and the broker, policy store and management agent started on it.
#ifndef CERT_HANDLER_TESTS_STACK_ROOT_H_
#define CERT_HANDLER_TESTS_STACK_ROOT_H_

#include <filesystem>
#include <fstream>
#include <string>

#include "broker/installroot/install_root.h"
#include "gtest/gtest.h"
#include "platform/files/files.h"
#include "platform/registry/registry.h"
#include "tests/agentclient/processes.h"

namespace certkeeper_test {

// `lang_dir`: the folder of the shipped language files; `definitions`: certkeeper.qpf. *common
// receives the host path of the install root's "Common" folder. Use with ASSERT_NO_FATAL_FAILURE.
inline void StartCertkeeperStack(const std::string& lang_dir, const std::string& definitions,
                                 agentclient_test::Child* broker, agentclient_test::Child* store,
                                 agentclient_test::Child* agent, std::string* common) {
  ASSERT_EQ(platform::registry::SetString(platform::HKEY_LOCAL_MACHINE, kSuiteKey,
                                          kInstallRootValue, "C:\\Morvask"),
            0);
  ASSERT_TRUE(platform::files::MapPath("C:\\Morvask\\Common", common));
  std::filesystem::create_directories(*common);
  for (const char* name : {"certlinkres1.eng.utf8", "certlinkres2.eng.utf8"}) {
    std::filesystem::copy_file(lang_dir + "/" + name, *common + "/" + name);
  }
  std::string dir;
  ASSERT_TRUE(platform::files::MapPath("C:\\policy", &dir));
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(definitions, dir + "/certkeeper.qpf");
  std::ofstream(dir + "/agent.qpf", std::ios::binary)
      << "{1.3.6.1.4.1.7392.11.2 {5 : String = 10:C:\\Morvask}}\r\n";
  ASSERT_EQ(platform::registry::SetString(platform::HKEY_LOCAL_MACHINE,
                                          "System\\CurrentControlSet\\Services\\policydrv",
                                          "ImagePath", "C:\\policy\\policydrv.exe"),
            0);
  ASSERT_TRUE(agentclient_test::StartBroker(broker));
  ASSERT_TRUE(agentclient_test::StartPolicyStore(store, dir));
  ASSERT_TRUE(agentclient_test::StartAgent(agent));
}

}  // namespace certkeeper_test

#endif  // CERT_HANDLER_TESTS_STACK_ROOT_H_
