#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/base.h"
#include "platform/loader/loader.h"
#include "platform/net/net.h"

namespace platform {
namespace net {
namespace {

class NetResourcesTest : public ::testing::Test {
 protected:
  void TearDown() override { SetNetworkForTesting(nullptr); }
};

// Reads every entry of one level, a small buffer at a time.
std::vector<std::string> ReadLevel(const NETRESOURCEA* container, uint32_t buffer_size,
                                   std::string* provider = nullptr) {
  HANDLE_NETENUM e = nullptr;
  EXPECT_EQ(WNetOpenEnumA(RESOURCE_GLOBALNET, RESOURCETYPE_ANY, RESOURCEUSAGE_CONTAINER,
                          container, &e),
            NO_ERROR);
  std::vector<std::string> names;
  std::vector<char> buffer(buffer_size);
  for (;;) {
    uint32_t count = 0xFFFFFFFF, size = buffer_size;
    uint32_t rc = WNetEnumResourceA(e, &count, buffer.data(), &size);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    EXPECT_EQ(rc, NO_ERROR);
    if (rc != NO_ERROR) break;
    auto* r = reinterpret_cast<NETRESOURCEA*>(buffer.data());
    for (uint32_t k = 0; k < count; ++k) {
      names.emplace_back(r[k].lpRemoteName);
      if (provider != nullptr) *provider = r[k].lpProvider;
    }
  }
  EXPECT_EQ(WNetCloseEnum(e), NO_ERROR);
  EXPECT_EQ(WNetCloseEnum(e), ERROR_INVALID_HANDLE);
  return names;
}

TEST_F(NetResourcesTest, HostNetworkHasOneProviderAndTheHostsDomain) {
  std::vector<std::string> providers = ReadLevel(nullptr, 16384);
  ASSERT_EQ(providers.size(), 1u);
  NETRESOURCEA below;
  below.lpRemoteName = providers[0].data();
  below.lpProvider = providers[0].data();
  std::vector<std::string> domains = ReadLevel(&below, 16384);
  ASSERT_EQ(domains.size(), 1u);
  EXPECT_FALSE(domains[0].empty());

  char name[16];
  uint32_t size = sizeof name;
  ASSERT_EQ(GetComputerNameA(name, &size), 1);
  EXPECT_EQ(size, std::strlen(name));
  EXPECT_LE(size, MAX_COMPUTERNAME_LENGTH);
  for (char c : std::string(name)) EXPECT_FALSE(c >= 'a' && c <= 'z');
  size = 1;
  EXPECT_EQ(GetComputerNameA(name, &size), 0);
  EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(size, std::strlen(name) + 1);
}

TEST_F(NetResourcesTest, SmallBufferAsksForMoreAndNothingBelowOtherContainers) {
  auto fake = std::make_shared<FakeNetwork>();
  fake->providers = {"Net"};
  fake->domains = {"ALPHA", "BETA", "GAMMA"};
  SetNetworkForTesting(fake);
  NETRESOURCEA below;
  char provider_name[] = "Net";
  below.lpRemoteName = provider_name;
  std::string provider;
  // A buffer for one entry at a time still reads all of them.
  EXPECT_EQ(ReadLevel(&below, sizeof(NETRESOURCEA) + 30, &provider),
            (std::vector<std::string>{"ALPHA", "BETA", "GAMMA"}));
  EXPECT_EQ(provider, "Morvask Network");

  HANDLE_NETENUM e = nullptr;
  ASSERT_EQ(WNetOpenEnumA(RESOURCE_GLOBALNET, 0, RESOURCEUSAGE_CONTAINER, &below, &e), NO_ERROR);
  char tiny[8];
  uint32_t count = 1, size = sizeof tiny;
  EXPECT_EQ(WNetEnumResourceA(e, &count, tiny, &size), ERROR_MORE_DATA);
  EXPECT_GT(size, sizeof(NETRESOURCEA));
  WNetCloseEnum(e);

  char other[] = "ALPHA";
  NETRESOURCEA domain;
  domain.lpRemoteName = other;
  EXPECT_TRUE(ReadLevel(&domain, 16384).empty());

  fake->providers_fail = true;
  EXPECT_EQ(WNetOpenEnumA(RESOURCE_GLOBALNET, 0, RESOURCEUSAGE_CONTAINER, nullptr, &e),
            ERROR_NO_NETWORK);
  EXPECT_EQ(e, nullptr);
}

using GetDCName = uint32_t (*)(const char16_t*, const char16_t*, uint8_t**);
using QueryDisplay = uint32_t (*)(const char16_t*, uint32_t, uint32_t, uint32_t, uint32_t,
                                  uint32_t*, void**);
using BufferFree = uint32_t (*)(void*);

TEST_F(NetResourcesTest, BuiltinNetapiListsAccountsOneByOne) {
  auto fake = std::make_shared<FakeNetwork>();
  fake->domains = {"DOM"};
  fake->computer_name = "HOST";
  fake->controllers["DOM"] = "\\\\DC1";
  fake->servers["\\\\DC1"] = {{"alice", "Alice A", "first", 1}, {"bob", "", "", 2}};
  SetNetworkForTesting(fake);
  RegisterNetapiBuiltins();
  HMODULE lib = LoadLibrary("NETAPI32.DLL");
  ASSERT_NE(lib, nullptr);
  auto dc_name = reinterpret_cast<GetDCName>(GetProcAddress(lib, "NetGetDCName"));
  auto query = reinterpret_cast<QueryDisplay>(GetProcAddress(lib, "NetQueryDisplayInformation"));
  auto buffer_free = reinterpret_cast<BufferFree>(GetProcAddress(lib, "NetApiBufferFree"));
  ASSERT_TRUE(dc_name && query && buffer_free);

  uint8_t* dc = nullptr;
  ASSERT_EQ(dc_name(nullptr, u"dom", &dc), NERR_Success);
  std::u16string server(reinterpret_cast<char16_t*>(dc));
  EXPECT_EQ(server, u"\\\\DC1");
  buffer_free(dc);
  EXPECT_EQ(dc_name(nullptr, u"OTHER", &dc), NERR_DCNotFound);

  std::vector<std::u16string> names;
  uint32_t index = 0, rc;
  do {
    uint32_t count = 0;
    void* buffer = nullptr;
    rc = query(server.c_str(), 1, index, 1, 24, &count, &buffer);
    auto* users = static_cast<NET_DISPLAY_USER*>(buffer);
    for (uint32_t k = 0; k < count; ++k) {
      names.emplace_back(users[k].usri1_name);
      if (names.back() == u"alice") {
        EXPECT_EQ(std::u16string(users[k].usri1_full_name), u"Alice A");
      }
      index = users[k].usri1_next_index;
    }
    buffer_free(buffer);
  } while (rc == ERROR_MORE_DATA);
  EXPECT_EQ(rc, NERR_Success);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"alice", u"bob"}));

  uint32_t count = 0;
  void* buffer = nullptr;
  EXPECT_EQ(query(u"\\\\NOWHERE", 1, 0, 1, 24, &count, &buffer), ERROR_BAD_NETPATH);
  EXPECT_EQ(query(server.c_str(), 2, 0, 1, 24, &count, &buffer), ERROR_INVALID_LEVEL);
  FreeLibrary(lib);
}

TEST_F(NetResourcesTest, HostAccountsComeFromThePasswdDatabase) {
  uint8_t* dc = nullptr;
  ASSERT_EQ(NetGetDCName(nullptr, nullptr, &dc), NERR_Success);
  std::u16string server(reinterpret_cast<char16_t*>(dc));
  NetApiBufferFree(dc);
  bool root_seen = false;
  uint32_t index = 0, rc;
  do {
    uint32_t count = 0;
    void* buffer = nullptr;
    rc = NetQueryDisplayInformation(server.c_str(), 1, index, 1, 24, &count, &buffer);
    auto* users = static_cast<NET_DISPLAY_USER*>(buffer);
    for (uint32_t k = 0; k < count; ++k) {
      if (std::u16string(users[k].usri1_name) == u"root") root_seen = true;
      index = users[k].usri1_next_index;
    }
    NetApiBufferFree(buffer);
  } while (rc == ERROR_MORE_DATA);
  EXPECT_EQ(rc, NERR_Success);
  EXPECT_TRUE(root_seen);
}

}  // namespace
}  // namespace net
}  // namespace platform
