/*
 * Checks how the driver turns registry values into the folder, file paths and idle time it works
 * with. The main test is a table: each case fills a fresh temporary registry, calls
 * readPolicyParameters once and compares all the fields of the result. Unusable values are
 * expected to give defaults or an unplaced path, not an error. Two shorter tests cover a missing
 * service key, which is an error, and a service key without an image path, which is not.
 */
#include "driver/policy/files/parameters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/policy/files/policy_results.h"
#include "platform/registry/registry.h"
#include "tests/support/temp_root.h"

namespace policy {
namespace files {
namespace {

constexpr char kService[] = "System\\CurrentControlSet\\Services\\policydrv";
// The reader takes the full kernel path, the helpers that write the values take kService below
// HKEY_LOCAL_MACHINE; both have to name the same key.
constexpr char16_t kServicePath[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\policydrv";

struct Value {
  const char* name;
  uint32_t type;
  // The raw stored bytes. Strings include their terminating zero, and a REG_DWORD is four
  // little-endian bytes: \x2c\1\0\0 is 0x12c, or 300.
  std::string data;
};

struct Case {
  const char* what;
  bool parametersKey;  // values go to the Parameters subkey (else the service key)
  std::vector<Value> values;
  // The directory is a plain path that ends in a backslash whether or not DefaultPath had one; the
  // file paths are expected in kernel form, starting with \DosDevices\.
  std::string directory, base, incremental, backup, key;
  // Cases that leave this out expect the default, which also shows that an idle time of the wrong
  // type or size was ignored.
  uint32_t idleSeconds = kDefaultKeptMemoryIdleSeconds;
};

// Appends the zero as a counted string, because appending the literal "\0" would add nothing.
std::string Sz(const std::string& s) { return s + std::string(1, '\0'); }

TEST(PolicyParameters, ValuesDefaultsAndNames) {
  const std::string image = "C:\\Drivers\\Morvask\\policydrv.exe";
  const std::string dd = "\\DosDevices\\C:\\Drivers\\Morvask\\";
  const Case cases[] = {
      {"nothing set: the image folder and the default names", true, {}, "C:\\Drivers\\Morvask\\",
       dd + "policy.bpf", dd + "policy.ipf", dd + "policy.ipf.bak", ""},
      {"values in the service key when there is no Parameters key", false,
       {{"DefaultPath", platform::REG_SZ, Sz("D:\\pol")},
        {"PublicKey", platform::REG_SZ, Sz("pub.der")}},
       "D:\\pol\\", "\\DosDevices\\D:\\pol\\policy.bpf", "\\DosDevices\\D:\\pol\\policy.ipf",
       "\\DosDevices\\D:\\pol\\policy.ipf.bak", "\\DosDevices\\D:\\pol\\pub.der"},
      {"every value set; names with a backslash stand as they are", true,
       {{"DefaultPath", platform::REG_SZ, Sz("C:\\p\\")},
        {"BasePolicy", platform::REG_SZ, Sz("b.bpf")},
        {"IncrementalPolicy", platform::REG_SZ, Sz("\\\\srv\\share\\i.ipf")},
        {"IncrementalPolicyBackup", platform::REG_EXPAND_SZ, Sz("C:\\other\\i.bak")},
        {"PublicKey", platform::REG_SZ, Sz("\\DosDevices\\E:\\k.der")}},
       "C:\\p\\", "\\DosDevices\\C:\\p\\b.bpf", "\\DosDevices\\UNC\\srv\\share\\i.ipf",
       "\\DosDevices\\C:\\other\\i.bak", "\\DosDevices\\E:\\k.der"},
      {"relative DefaultPath ignored", true,
       {{"DefaultPath", platform::REG_SZ, Sz("policies")}}, "C:\\Drivers\\Morvask\\",
       dd + "policy.bpf", dd + "policy.ipf", dd + "policy.ipf.bak", ""},
      {"expandable strings with % and wrong types fall back to defaults", true,
       {{"DefaultPath", platform::REG_EXPAND_SZ, Sz("%SystemRoot%\\x")},
        {"BasePolicy", platform::REG_DWORD, std::string("\1\0\0\0", 4)},
        {"IncrementalPolicy", platform::REG_SZ, Sz("")},
        {"PublicKey", platform::REG_EXPAND_SZ, Sz("%k%.der")}},
       "C:\\Drivers\\Morvask\\", dd + "policy.bpf", dd + "policy.ipf", dd + "policy.ipf.bak", ""},
      {"too long a value falls back", true,
       {{"BasePolicy", platform::REG_SZ, std::string(254, 'b')}}, "C:\\Drivers\\Morvask\\",
       dd + "policy.bpf", dd + "policy.ipf", dd + "policy.ipf.bak", ""},
      {"a relative file name with a backslash cannot be placed", true,
       {{"BasePolicy", platform::REG_SZ, Sz("sub\\b.bpf")}}, "C:\\Drivers\\Morvask\\", "",
       dd + "policy.ipf", dd + "policy.ipf.bak", ""},
      {"the idle time for kept memory, 0 too", true,
       {{"KeptMemoryIdleSeconds", platform::REG_DWORD, std::string("\0\0\0\0", 4)}},
       "C:\\Drivers\\Morvask\\", dd + "policy.bpf", dd + "policy.ipf", dd + "policy.ipf.bak", "", 0},
      {"an idle time of another type keeps the default", true,
       {{"KeptMemoryIdleSeconds", platform::REG_SZ, Sz("5")}}, "C:\\Drivers\\Morvask\\",
       dd + "policy.bpf", dd + "policy.ipf", dd + "policy.ipf.bak", ""},
      {"an idle time of 8 bytes keeps the default", true,
       {{"KeptMemoryIdleSeconds", platform::REG_DWORD, std::string("\5\0\0\0\0\0\0\0", 8)}},
       "C:\\Drivers\\Morvask\\", dd + "policy.bpf", dd + "policy.ipf", dd + "policy.ipf.bak", ""},
      {"an idle time in the service key when there is no Parameters key", false,
       {{"KeptMemoryIdleSeconds", platform::REG_DWORD, std::string("\x2c\1\0\0", 4)}},
       "C:\\Drivers\\Morvask\\", dd + "policy.bpf", dd + "policy.ipf", dd + "policy.ipf.bak", "",
       300},
  };
  for (const Case& c : cases) {
    // A new root for each case keeps values, and above all a Parameters key, from carrying over
    // into the next one.
    testing_support::TempMachineRoot root;
    // ImagePath belongs to the service key even when the other values go to the subkey.
    ASSERT_EQ(platform::registry::SetString(platform::HKEY_LOCAL_MACHINE, kService, "ImagePath",
                                            image),
              0);
    std::string key = c.parametersKey ? std::string(kService) + "\\Parameters" : kService;
    // Writing an unrelated value creates the subkey even when the case has no values, so the first
    // case tests a Parameters key that exists but holds nothing useful.
    if (c.parametersKey) {
      ASSERT_EQ(platform::registry::SetString(platform::HKEY_LOCAL_MACHINE, key, "Unrelated", "x"),
                0);
    }
    for (const Value& v : c.values) {
      ASSERT_EQ(platform::registry::SetValue(platform::HKEY_LOCAL_MACHINE, key, v.name, v.type,
                                             v.data),
                0)
          << c.what;
    }
    PolicyFileParameters p;
    ASSERT_EQ(readPolicyParameters(kServicePath, &p), kResultOk) << c.what;
    EXPECT_EQ(p.directory.toUtf8(), c.directory) << c.what;
    EXPECT_EQ(p.basePath.toUtf8(), c.base) << c.what;
    EXPECT_EQ(p.incrementalPath.toUtf8(), c.incremental) << c.what;
    EXPECT_EQ(p.backupPath.toUtf8(), c.backup) << c.what;
    EXPECT_EQ(p.publicKeyPath.toUtf8(), c.key) << c.what;
    EXPECT_EQ(p.keptMemoryIdleSeconds, c.idleSeconds) << c.what;
  }
}

// Nothing is written to the registry here, so the service key itself is absent; that is reported,
// unlike a missing value.
TEST(PolicyParameters, NoServiceKeyIsNoResources) {
  testing_support::TempMachineRoot root;
  PolicyFileParameters p;
  EXPECT_EQ(readPolicyParameters(kServicePath, &p), kResultNoResources);
}

TEST(PolicyParameters, NoImagePathLeavesBareNamesUnplaced) {
  testing_support::TempMachineRoot root;
  // The value only serves to create the service key, so that the read succeeds. With neither
  // ImagePath nor DefaultPath there is no folder, and the default name policy.bpf has nothing to
  // be joined to.
  ASSERT_EQ(platform::registry::SetString(platform::HKEY_LOCAL_MACHINE, kService, "Start", "x"),
            0);
  PolicyFileParameters p;
  ASSERT_EQ(readPolicyParameters(kServicePath, &p), kResultOk);
  EXPECT_TRUE(p.directory.empty());
  EXPECT_TRUE(p.basePath.empty());
  EXPECT_TRUE(p.publicKeyPath.empty());
}

}  // namespace
}  // namespace files
}  // namespace policy
