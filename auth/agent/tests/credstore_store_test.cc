// The credential store's four operations on the registry: entry numbering, duplicates, matching,
// the flags, incomplete entries, force, the budget, and the stores' access lists on both branches.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/agent/credential_store.h"
#include "auth/agent/registry_storage.h"
#include "auth/client/credwarden_result.h"
#include "platform/base/coding.h"
#include "platform/registry/registry.h"
#include "platform/security/security.h"
#include "platform/version/version.h"
#include "tests/support/temp_root.h"

namespace credwarden {
namespace {

namespace reg = platform::registry;
using platform::HKEY_LOCAL_MACHINE;

// These two bits name a store and the two below alter an operation, so the tests OR them together,
// as in kCommon | kForce.
constexpr uint32_t kUser = CREDWARDEN_ENTRY_USER;
constexpr uint32_t kCommon = CREDWARDEN_ENTRY_COMMON;
constexpr uint32_t kForce = CREDWARDEN_ENTRY_FORCE;
constexpr uint32_t kOverwrite = CREDWARDEN_ENTRY_OVERWRITE;

// Key of the common store. Entries are its subkeys, named by decimal number, each with the values
// ID_SERVICE, USER and VALUE.
std::string Common() { return std::string(kCredentialStoreRoot) + "\\common"; }

// Fixture that runs the store against a temporary machine root. The helpers go through the store's
// own function pointers with a made-up caller, and after each call check that the thread is no
// longer impersonating, since a leftover identity would change the access checks of later calls.
class Store : public ::testing::Test {
 protected:
  // The administrator group is cleared first, so a value inherited from the environment cannot
  // decide who may use force.
  void SetUp() override {
    ::unsetenv("MORVASK_ADMIN_GROUP");
    store_ = credential_store_create();
    ASSERT_NE(store_, nullptr);
  }
  void TearDown() override {
    // The store is freed here, while root_ still exists, because members are destroyed only after
    // TearDown. The variable is cleared again because a test may have set it.
    credential_store_free(store_);
    ::unsetenv("MORVASK_ADMIN_GROUP");
  }

  // Builds a call handle from this process's pid and the given number in both other fields, so a
  // test can pose as a user without changing its own identity.
  static credwarden_call_handle Call(uid_t uid) { return {::getpid(), uid, uid}; }

  // The value goes in as bytes with a length that leaves out the string's terminator.
  uint32_t Add(uid_t uid, uint32_t flags, const std::string& service, const std::string& user,
               const std::string& value) {
    credwarden_call_handle call = Call(uid);
    uint32_t r = store_->add(store_, &call, service.c_str(), user.c_str(), flags,
                             reinterpret_cast<const uint8_t*>(value.data()),
                             static_cast<uint32_t>(value.size()));
    EXPECT_FALSE(platform::IsImpersonating()) << "add returned impersonating";
    return r;
  }
  // Unpacks the returned block into strings. A record is a little-endian 32-bit length, that many
  // bytes and a zero byte, so "v1" takes 4 + 2 + 1 = 7 bytes.
  uint32_t Get(uid_t uid, uint32_t flags, const std::string& service, const std::string& user,
               std::vector<std::string>* values) {
    credwarden_call_handle call = Call(uid);
    uint8_t* block = nullptr;
    uint32_t size = 0, count = 0;
    uint32_t r = store_->get(store_, &call, service.c_str(), user.c_str(), flags, &block, &size,
                             &count);
    EXPECT_FALSE(platform::IsImpersonating()) << "get returned impersonating";
    // Tests reuse one vector, so old values are dropped even when the call fails.
    values->clear();
    platform::ByteReader reader(block, size);
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t n = 0;
      reader.ReadLE32(&n);
      // The length is widened before adding 1; in 32 bits a length of 0xFFFFFFFF would wrap to 0.
      const uint8_t* p = reader.Take(size_t{n} + 1);
      // Must come before p is read, as a short block leaves nothing valid to look at.
      if (!reader.ok()) break;
      EXPECT_EQ(p[n], 0) << "each record ends with one zero byte";
      values->emplace_back(reinterpret_cast<const char*>(p), n);
    }
    // Bytes left after the counted records fail the test. A call that returned no block has
    // nothing to check.
    EXPECT_TRUE(reader.AtEnd() || block == nullptr);
    // The strings are copies, so they outlive the block. It is released together with its size.
    registry_storage_free_block(block, size);
    return r;
  }
  // A null value is passed on as null with length 0, the form the force removals use. Otherwise
  // the exact bytes to match are passed.
  uint32_t Remove(uid_t uid, uint32_t flags, const std::string& service, const std::string& user,
                  const std::string* value) {
    credwarden_call_handle call = Call(uid);
    uint32_t r = store_->remove(
        store_, &call, service.c_str(), user.c_str(), flags,
        value != nullptr ? reinterpret_cast<const uint8_t*>(value->data()) : nullptr,
        value != nullptr ? static_cast<uint32_t>(value->size()) : 0);
    EXPECT_FALSE(platform::IsImpersonating()) << "remove returned impersonating";
    return r;
  }
  uint32_t Change(uid_t uid, uint32_t flags) {
    credwarden_call_handle call = Call(uid);
    // A callback that returns 0 and leaves its outputs untouched. The one test that uses Change
    // expects an error from the flags.
    auto keep = [](void*, const char*, const char*, const uint8_t*, uint32_t, uint8_t**,
                   uint32_t*) -> uint32_t { return 0; };
    uint32_t r = store_->change(store_, &call, "*", "*", flags, keep, nullptr);
    EXPECT_FALSE(platform::IsImpersonating()) << "change returned impersonating";
    return r;
  }

  // Built before SetUp runs, so the store is created inside the temporary root.
  testing_support::TempMachineRoot root_;
  credential_store* store_ = nullptr;
};

// No entry is added here: creating the store in SetUp is enough to make the key and its access
// list.
TEST_F(Store, CreationMakesACommonStoreForTheSystemAccountAlone) {
  platform::HKEY key = nullptr;
  ASSERT_EQ(platform::RegOpenKeyEx(HKEY_LOCAL_MACHINE, Common().c_str(), platform::READ_CONTROL,
                                   &key),
            0);
  platform::AccessList list;
  bool own = false;
  ASSERT_EQ(platform::RegGetKeySecurity(key, &list, &own), 0);
  platform::RegCloseKey(key);
  EXPECT_TRUE(own);
  // Asserted, not expected, because the next line indexes the list.
  ASSERT_EQ(list.entries.size(), 1u);
  EXPECT_EQ(list.entries[0], (platform::AccessEntry{platform::kSidLocalSystem,
                                                    platform::GENERIC_ALL, true}));
}

TEST_F(Store, EntryNumbersDuplicatesAndMatching) {
  EXPECT_EQ(Add(0, kCommon, "svc", "usr", "v1"), CREDWARDEN_OK);
  EXPECT_EQ(reg::SubkeyNames(HKEY_LOCAL_MACHINE, Common()), std::vector<std::string>{"1"});
  // Numbers continue after the largest present, whatever lies between.
  for (const char* n : {"2", "10"}) {
    // Entries 2 and 10 are written straight into the registry, so the store meets numbers it did
    // not hand out itself.
    ASSERT_EQ(reg::SetValue(HKEY_LOCAL_MACHINE, Common() + "\\" + n, "ID_SERVICE",
                            platform::REG_BINARY, std::string("other") + n),
              0);
    ASSERT_EQ(reg::SetValue(HKEY_LOCAL_MACHINE, Common() + "\\" + n, "USER",
                            platform::REG_BINARY, "usr"),
              0);
    ASSERT_EQ(reg::SetValue(HKEY_LOCAL_MACHINE, Common() + "\\" + n, "VALUE",
                            platform::REG_BINARY, std::string("x") + n),
              0);
  }
  // The keys are 1, 2 and 10, so the new one is 11. Counting keys would give 4, and comparing
  // names as text would take "2" as the largest and give 3.
  EXPECT_EQ(Add(0, kCommon, "svc", "usr", "v2"), CREDWARDEN_OK);
  EXPECT_TRUE(reg::GetValue(HKEY_LOCAL_MACHINE, Common() + "\\11", "VALUE"));
  EXPECT_EQ(reg::GetValue(HKEY_LOCAL_MACHINE, Common() + "\\11", "VALUE")->data, "v2");

  // A duplicate has the same service, user and value; "v2" above differed only in value and was
  // accepted.
  EXPECT_EQ(Add(0, kCommon, "svc", "usr", "v1"), CREDWARDEN_CREDSTORE_ENTRY_EXISTS);
  // With the overwrite flag the same duplicate succeeds. The reads below show that no second copy
  // appears.
  EXPECT_EQ(Add(0, kCommon | kOverwrite, "svc", "usr", "v1"), CREDWARDEN_OK);

  std::vector<std::string> values;
  EXPECT_EQ(Get(0, kCommon, "svc", "usr", &values), CREDWARDEN_OK);
  EXPECT_EQ(values, (std::vector<std::string>{"v1", "v2"})) << "one v1 only, in store order";
  EXPECT_EQ(Get(0, kCommon, "*", "usr", &values), CREDWARDEN_OK);
  // Keys sort as text: 1, 10, 11, 2. That "v1" still comes first shows the overwrite kept it in
  // key 1; moved to a new key 12 it would follow "v2".
  EXPECT_EQ(values, (std::vector<std::string>{"v1", "x10", "v2", "x2"})) << "name order of keys";
  EXPECT_EQ(Get(0, kCommon, "SVC", "usr", &values), CREDWARDEN_CREDSTORE_NOT_FOUND)
      << "no case folding";

  // Exact removal: the stored value must be the same bytes; "*" is ordinary text.
  std::string wrong = "v3", v1 = "v1";
  EXPECT_EQ(Remove(0, kCommon, "svc", "usr", &wrong), CREDWARDEN_CREDSTORE_NOT_FOUND);
  EXPECT_EQ(Remove(0, kCommon, "*", "usr", &v1), CREDWARDEN_CREDSTORE_NOT_FOUND);
  EXPECT_EQ(Remove(0, kCommon, "svc", "usr", &v1), CREDWARDEN_OK);
  EXPECT_EQ(Get(0, kCommon, "svc", "*", &values), CREDWARDEN_OK);
  // Only key 11 is left for this service, as keys 2 and 10 belong to other services.
  EXPECT_EQ(values, std::vector<std::string>{"v2"});
}

// A call must name the user or the common store. The overwrite bit alone does not count as one,
// and all four operations answer with the same error.
TEST_F(Store, FlagsWithoutAStoreFailEveryOperation) {
  std::vector<std::string> values;
  const std::string v = "v";
  for (uint32_t flags : {0u, kOverwrite, 0x80u}) {
    // Names the flags in a failure message, since each pass runs the same lines.
    SCOPED_TRACE(flags);
    EXPECT_EQ(Add(1000, flags, "s", "u", "v"), CREDWARDEN_CREDSTORE_ERROR);
    EXPECT_EQ(Get(1000, flags, "s", "u", &values), CREDWARDEN_CREDSTORE_ERROR);
    EXPECT_EQ(Remove(1000, flags, "s", "u", &v), CREDWARDEN_CREDSTORE_ERROR);
    EXPECT_EQ(Change(1000, flags), CREDWARDEN_CREDSTORE_ERROR);
  }
}

TEST_F(Store, IncompleteEntriesArePassedOver) {
  ASSERT_EQ(Add(0, kCommon, "s", "u", "whole"), CREDWARDEN_OK);
  // Key 5 lacks USER, key 6 lacks VALUE.
  reg::SetValue(HKEY_LOCAL_MACHINE, Common() + "\\5", "ID_SERVICE", platform::REG_BINARY, "s");
  reg::SetValue(HKEY_LOCAL_MACHINE, Common() + "\\5", "VALUE", platform::REG_BINARY, "half");
  reg::SetValue(HKEY_LOCAL_MACHINE, Common() + "\\6", "ID_SERVICE", platform::REG_BINARY, "s");
  reg::SetValue(HKEY_LOCAL_MACHINE, Common() + "\\6", "USER", platform::REG_BINARY, "u");
  std::vector<std::string> values;
  EXPECT_EQ(Get(0, kCommon, "*", "*", &values), CREDWARDEN_OK);
  EXPECT_EQ(values, std::vector<std::string>{"whole"});
  // Force takes key 1, the only complete match. The second call finds nothing although keys 5 and
  // 6 have the same service, so incomplete entries are not removed either.
  EXPECT_EQ(Remove(0, kCommon | kForce, "s", "*", nullptr), CREDWARDEN_OK);
  EXPECT_EQ(Remove(0, kCommon | kForce, "s", "*", nullptr), CREDWARDEN_CREDSTORE_NOT_FOUND);
  // Incomplete entries still count for numbering: 5 and 6 remain, so the next key is 7.
  EXPECT_EQ(Add(0, kCommon, "s", "u", "next"), CREDWARDEN_OK);
  EXPECT_TRUE(reg::GetValue(HKEY_LOCAL_MACHINE, Common() + "\\7", "VALUE"));
}

TEST_F(Store, ForceNeedsAnAdministrator) {
  ASSERT_EQ(Add(0, kCommon, "s", "u", "a"), CREDWARDEN_OK);
  ASSERT_EQ(Add(0, kCommon, "s", "u", "b"), CREDWARDEN_OK);
  // Refused before anything is removed: both entries must still be there for the result at the end
  // of the test.
  EXPECT_EQ(Remove(65534, kCommon | kForce, "*", "*", nullptr), CREDWARDEN_NOT_ALLOWED);
  // For the same caller, add answers with the general store error and not with NOT_ALLOWED.
  EXPECT_EQ(Add(65534, kCommon | kForce, "s", "u", "c"), CREDWARDEN_CREDSTORE_ERROR);
  ::setenv("MORVASK_ADMIN_GROUP", "nogroup", 1);  // 65534's own group
  // The store was created before the variable was set, yet the same caller now passes, so the
  // group is looked up at the time of the call.
  EXPECT_EQ(Remove(65534, kCommon | kForce, "*", "*", nullptr), CREDWARDEN_OK);
  std::vector<std::string> values;
  EXPECT_EQ(Get(0, kCommon, "*", "*", &values), CREDWARDEN_OK);
  // One forced removal takes one entry: "a" in key 1 goes and "b" in key 2 stays.
  EXPECT_EQ(values, std::vector<std::string>{"b"}) << "the first match goes, whatever its value";
}

TEST_F(Store, UserStoresAreTheirUsersAlone) {
  ASSERT_EQ(Add(65534, kUser, "s", "u", "nobody's"), CREDWARDEN_OK);
  ASSERT_EQ(Add(0, kUser, "s", "u", "root's"), CREDWARDEN_OK);
  const std::string users = std::string(kCredentialStoreRoot) + "\\Users\\";
  // User stores are named by SID. Uid 65534 becomes S-1-22-1-65534, while uid 0 maps to the local
  // system account, S-1-5-18.
  EXPECT_EQ(reg::SubkeyNames(HKEY_LOCAL_MACHINE, users),
            (std::vector<std::string>{"S-1-22-1-65534", "S-1-5-18"}));
  platform::HKEY key = nullptr;
  ASSERT_EQ(platform::RegOpenKeyEx(HKEY_LOCAL_MACHINE, (users + "S-1-22-1-65534").c_str(),
                                   platform::READ_CONTROL, &key),
            0);
  platform::AccessList list;
  ASSERT_EQ(platform::RegGetKeySecurity(key, &list), 0);
  platform::RegCloseKey(key);
  // A single entry means that not even the system account is listed beside the owner.
  ASSERT_EQ(list.entries.size(), 1u);
  EXPECT_EQ(list.entries[0].sid, "S-1-22-1-65534");
  EXPECT_EQ(list.entries[0].mask, platform::GENERIC_ALL);

  std::vector<std::string> values;
  EXPECT_EQ(Get(65534, kUser, "*", "*", &values), CREDWARDEN_OK);
  EXPECT_EQ(values, std::vector<std::string>{"nobody's"});
  // This user never added anything, and a missing store is reported as an error, not as NOT_FOUND.
  EXPECT_EQ(Get(65533, kUser, "*", "*", &values), CREDWARDEN_CREDSTORE_ERROR);
  {
    // Opens the key directly as another user, so the refusal comes from the access list and not
    // from the store's code.
    platform::ScopedImpersonation as(65533);
    EXPECT_EQ(platform::RegOpenKeyEx(HKEY_LOCAL_MACHINE, (users + "S-1-22-1-65534").c_str(),
                                     platform::KEY_READ, &key),
              static_cast<platform::LSTATUS>(platform::ERROR_ACCESS_DENIED));
  }
  {
    platform::ScopedImpersonation as(65534);
    EXPECT_EQ(platform::RegOpenKeyEx(HKEY_LOCAL_MACHINE, (users + "S-1-5-18").c_str(),
                                     platform::KEY_READ, &key),
              static_cast<platform::LSTATUS>(platform::ERROR_ACCESS_DENIED));
    EXPECT_EQ(platform::RegOpenKeyEx(HKEY_LOCAL_MACHINE, Common().c_str(), platform::KEY_READ,
                                     &key),
              static_cast<platform::LSTATUS>(platform::ERROR_ACCESS_DENIED));
  }
  // Without the user bit a SID names a key the store never makes.
  EXPECT_EQ(Get(65534, 0x01, "*", "*", &values), CREDWARDEN_CREDSTORE_ERROR);

  // Every hive file that holds values of the store is the system's alone.
  int files_with_values = 0;
  // Access lists guard the registry interface only, so the files beneath are checked as well.
  for (const auto& f : std::filesystem::recursive_directory_iterator(root_.path())) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path());
    std::stringstream text;
    text << in.rdbuf();
    // Hive files are searched as text, and the quoted value name picks out those that hold
    // entries.
    if (text.str().find("\"VALUE\"") == std::string::npos) continue;
    ++files_with_values;
    struct stat st {};
    ASSERT_EQ(::stat(f.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << f.path();
    // 077 covers all group and other permission bits, so a mode such as 0640 fails.
    EXPECT_EQ(st.st_mode & 077, 0u) << f.path() << " is readable by others";
  }
  // Without this the loop would pass when no file matched at all.
  EXPECT_GE(files_with_values, 1);
}

TEST_F(Store, NineXNamesTheStoreByTheCallersNameAndProtectsIt) {
  // SetUp created the store before the flavor changed, so the naming must follow the flavor in
  // force at each call.
  platform::ScopedWindowsFlavor flavor(platform::WindowsFlavor::kWin9x);
  ASSERT_EQ(Add(65534, kUser, "s", "u", "v"), CREDWARDEN_OK);
  ASSERT_EQ(Add(54321, kUser, "s", "u", "w"), CREDWARDEN_OK);  // no password entry
  const std::string users = std::string(kCredentialStoreRoot) + "\\Users\\";
  // On this branch the key is the account name: 65534 is "nobody", and a uid without a password
  // entry falls back to "default".
  EXPECT_EQ(reg::SubkeyNames(HKEY_LOCAL_MACHINE, users),
            (std::vector<std::string>{"default", "nobody"}));
  std::vector<std::string> values;
  EXPECT_EQ(Get(65533, kUser, "*", "*", &values), CREDWARDEN_CREDSTORE_ERROR)
      << "another caller has a store of its own";
  platform::HKEY key = nullptr;
  {
    platform::ScopedImpersonation as(65533);
    // Only the failure is required here, not a particular error code.
    EXPECT_NE(platform::RegOpenKeyEx(HKEY_LOCAL_MACHINE, (users + "nobody").c_str(),
                                     platform::KEY_READ, &key),
              0);
  }
  // Force needs an administrator on this branch too, and no group is set in this test.
  EXPECT_EQ(Remove(65534, kCommon | kForce, "*", "*", nullptr), CREDWARDEN_NOT_ALLOWED);
}

// Each value is 204,801 bytes, so five come to 1,024,005 and are accepted, while a sixth would
// make 1,228,806 and is refused. The added digit keeps the values from being duplicates.
TEST_F(Store, AStoreHasABudget) {
  const std::string big(200 * 1024, 'b');
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(Add(65534, kUser, "s", "u", big + std::to_string(i)), CREDWARDEN_OK) << i;
  EXPECT_EQ(Add(65534, kUser, "s", "u", big + "5"), CREDWARDEN_CREDSTORE_ERROR);
  // A refused add leaves the store usable: a value that still fits is accepted.
  EXPECT_EQ(Add(65534, kUser, "s", "u", "small"), CREDWARDEN_OK);
}

}  // namespace
}  // namespace credwarden
