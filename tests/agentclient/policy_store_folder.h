// Test support: what the policy store host needs before it starts in a test's machine root: its
// program named in the registry (C:\policy\policydrv.exe) and its folder C:\policy holding the
// definitions the test gives as "agent.qpf".
#ifndef TESTS_AGENTCLIENT_POLICY_STORE_FOLDER_H_
#define TESTS_AGENTCLIENT_POLICY_STORE_FOLDER_H_

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/files/files.h"
#include "platform/registry/registry.h"

namespace agentclient_test {

// The folder's host path in *dir. False when the registry value cannot be set or the path not
// mapped.
inline bool PreparePolicyStoreFolder(const std::string& definitions, std::string* dir) {
  if (platform::registry::SetString(platform::HKEY_LOCAL_MACHINE,
                                    "System\\CurrentControlSet\\Services\\policydrv", "ImagePath",
                                    "C:\\policy\\policydrv.exe") != 0) {
    return false;
  }
  if (!platform::files::MapPath("C:\\policy", dir)) return false;
  std::filesystem::create_directories(*dir);
  std::ofstream(*dir + "/agent.qpf", std::ios::binary) << definitions;
  return true;
}

}  // namespace agentclient_test

#endif  // TESTS_AGENTCLIENT_POLICY_STORE_FOLDER_H_
