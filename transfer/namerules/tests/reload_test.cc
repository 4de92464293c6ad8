// Configuration updates and reloads, and compilations that run while the configuration changes.
#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include "transfer/namerules/tests/namerules_fixture.h"

namespace namerules_test {
namespace {

class ReloadTest : public NamerulesTest {};

std::string WithVersion(const std::string& config, int version) {
  std::string c = config;
  size_t at = c.find("Version=");
  c.replace(at, c.find('\n', at) - at, "Version=" + std::to_string(version));
  return c;
}

TEST_F(ReloadTest, UpdateConfigInstallsANewerFile) {
  ASSERT_EQ(Init(kConfig), 0);
  EXPECT_EQ(NAMERULES_UpdateConfig(nullptr), -3);
  EXPECT_EQ(NAMERULES_UpdateConfig(""), -3);

  // Same version: -8, the local file stays as it was.
  std::string same = kConfig;
  same.replace(same.find("application/x-pkg"), strlen("application/x-pkg"), "text/changed");
  Write("new/commdir.cfg", same);
  EXPECT_EQ(NAMERULES_UpdateConfig("C:\\new\\commdir.cfg"), -8);
  EXPECT_EQ(Read("local/commdir.cfg"), kConfig);

  // Newer: installed, copied over the local file, its directories made under the local folder.
  std::string newer = WithVersion(kConfig, 11);
  newer.replace(newer.find("Dir2=out"), strlen("Dir2=out"), "Dir2=out\\deep\\er");
  Write("new/commdir.cfg", newer);
  ASSERT_EQ(NAMERULES_UpdateConfig("C:\\new\\commdir.cfg"), 0);
  EXPECT_EQ(NAMERULES_GetConfigVersion(), 11);
  EXPECT_EQ(Read("local/commdir.cfg"), newer);
  EXPECT_TRUE(Exists("local/in"));
  EXPECT_TRUE(Exists("local/out/deep/er"));
}

TEST_F(ReloadTest, BadNewerFileKeepsTheWorkingConfiguration) {
  ASSERT_EQ(Init(kConfig), 0);
  Write("new/commdir.cfg", "[Version]\nVersion=99\n[Packages]\nParams=TypeID\n");  // no rows
  EXPECT_EQ(NAMERULES_UpdateConfig("C:\\new\\commdir.cfg"), -3);
  EXPECT_EQ(NAMERULES_GetConfigVersion(), 10);
  EXPECT_EQ(Read("local/commdir.cfg"), kConfig);
  int16_t rc = 0;
  EXPECT_EQ(Compile(0, 7, {"ws1"}, "a.pkg", &rc), "C:\\comm\\out\\ws1\\a.pkg");
  EXPECT_EQ(NAMERULES_UpdateConfig("C:\\new\\missing.cfg"), -8);  // reads as version 0
}

TEST_F(ReloadTest, UnknownTypeReloadsTheLocalFile) {
  ASSERT_EQ(Init(kConfig), 0);
  // Same version with a new type: the current configuration stays.
  std::string same = kConfig;
  same.replace(same.find("[Dirs]"), 0, "Type4=13,1,2,0\n");
  Write("local/commdir.cfg", same);
  EXPECT_EQ(NAMERULES_GetDirType(13), -6);
  // A newer version is taken.
  Write("local/commdir.cfg", WithVersion(same, 12));
  EXPECT_EQ(NAMERULES_GetDirType(13), 2);
  EXPECT_EQ(NAMERULES_GetConfigVersion(), 12);
  // A broken local file: the unknown type stays unknown and the configuration stays.
  Write("local/commdir.cfg", "garbage");
  EXPECT_EQ(NAMERULES_GetDirType(14), -4);
  EXPECT_EQ(NAMERULES_GetDirType(13), 2);
}

TEST_F(ReloadTest, NameCacheFollowsTheIndexedTypesNotTheirCount) {
  ASSERT_EQ(Init(kConfig), 0);
  MakeDir("local/in");
  const char* hosts[] = {"ws1"};
  LastUsedNameRecord rec = Record(5, hosts, "pkg\\ws1", "41");
  ASSERT_EQ(NAMERULES_SetLastUsedNames(&rec), 0);

  // Newer file, same indexed types and directories: the cache survives.
  Write("new/commdir.cfg", WithVersion(kConfig, 11));
  ASSERT_EQ(NAMERULES_UpdateConfig("C:\\new\\commdir.cfg"), 0);
  LastUsedNameRecord back = Record(5, hosts, "", "");
  ASSERT_EQ(NAMERULES_GetLastUsedNames(&back), 0);
  EXPECT_STREQ(back.lastNumber, "41");

  // Same count of indexed types, but type 6 instead of 5: the old cache must not be served.
  std::string swapped = WithVersion(kConfig, 12);
  swapped.replace(swapped.find("Type1=5,"), strlen("Type1=5,"), "Type1=6,");
  Write("new/commdir.cfg", swapped);
  ASSERT_EQ(NAMERULES_UpdateConfig("C:\\new\\commdir.cfg"), 0);
  EXPECT_EQ(NAMERULES_GetLastUsedNames(&back), -6);
  LastUsedNameRecord six = Record(6, hosts, "", "");
  EXPECT_EQ(NAMERULES_GetLastUsedNames(&six), -10);

  // Same type, moved to another directory: the cached folder is stale too.
  rec = Record(6, hosts, "pkg\\ws1", "41");
  ASSERT_EQ(NAMERULES_SetLastUsedNames(&rec), 0);
  std::string moved = swapped;
  moved = WithVersion(moved, 13);
  moved.replace(moved.find("Dir1=in"), strlen("Dir1=in"), "Dir1=in2");
  Write("new/commdir.cfg", moved);
  ASSERT_EQ(NAMERULES_UpdateConfig("C:\\new\\commdir.cfg"), 0);
  EXPECT_EQ(NAMERULES_GetLastUsedNames(&six), -10);
}

// Several threads compile names for one host while another thread installs newer configurations
// (same indexed layout, so the cache stays) and others query types. Every number is handed out
// once, and no thread reads a configuration that was freed under it.
TEST_F(ReloadTest, CompilationsDuringReloads) {
  ASSERT_EQ(Init(kConfig, 2), 0);
  Write("comm/in/master.idx", "Hws1\nLpkg\\ws1\n");
  Write("comm/in/pkg/ws1/3.pkg", "");
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25;
  constexpr int kReloads = 30;
  std::atomic<bool> failed{false};
  std::vector<std::vector<int>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        char name[NAMERULES_TEXT_SIZE];
        uint16_t len = sizeof name;
        const char* hosts[] = {"ws1"};
        int16_t rc = NAMERULES_CompileName(0, 5, 1, hosts, nullptr, name, &len);
        if (rc != 0) {
          failed = true;
          continue;
        }
        std::string n(name);
        size_t slash = n.rfind('\\');
        got[t].push_back(atoi(n.c_str() + slash + 1));
      }
    });
  }
  std::thread queries([&] {
    for (int i = 0; i < 200; ++i) {
      char text[64];
      uint16_t len = sizeof text;
      if (NAMERULES_GetMIMEType(5, text, &len) != 0) failed = true;
      uint16_t a, b;
      if (NAMERULES_GetTypesCounts(&a, &b) != 0) failed = true;
    }
  });
  for (int v = 11; v < 11 + kReloads; ++v) {
    Write("new/commdir.cfg", WithVersion(kConfig, v));
    EXPECT_EQ(NAMERULES_UpdateConfig("C:\\new\\commdir.cfg"), 0);
  }
  for (auto& t : threads) t.join();
  queries.join();
  EXPECT_FALSE(failed.load());
  std::set<int> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(*all.begin(), 4);
  EXPECT_EQ(*all.rbegin(), 3 + kThreads * kPerThread);
}

// Reloads that replace the index while compilations hold it: no deadlock, no freed index used.
TEST_F(ReloadTest, IndexReplacedDuringCompilations) {
  ASSERT_EQ(Init(kConfig, 2), 0);
  Write("comm/in/master.idx", "Hws1\nLpkg\\ws1\n");
  Write("comm/in2/master.idx", "Hws1\nLpkg\\ws1\n");
  MakeDir("comm/in/pkg/ws1");
  MakeDir("comm/in2/pkg/ws1");
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        char name[NAMERULES_TEXT_SIZE];
        uint16_t len = sizeof name;
        const char* hosts[] = {"ws1"};
        int16_t rc = NAMERULES_CompileName(0, 5, 1, hosts, nullptr, name, &len);
        if (rc != 0) ++unexpected;
      }
    });
  }
  for (int v = 11; v < 31; ++v) {
    std::string c = WithVersion(kConfig, v);
    if (v % 2 == 1) c.replace(c.find("Dir1=in"), strlen("Dir1=in"), "Dir1=in2");
    Write("new/commdir.cfg", c);
    EXPECT_EQ(NAMERULES_UpdateConfig("C:\\new\\commdir.cfg"), 0);
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(unexpected.load(), 0);
}

}  // namespace
}  // namespace namerules_test
