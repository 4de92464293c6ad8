// End to end on the share channel: temporary folders mapped as "\\srv\comm" and C:\pkg.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "platform/base/base.h"
#include "platform/sync/sync.h"
#include "transfer/xfrapi/tests/xfrapi_fixture.h"

namespace xfrapi {
namespace {

class ShareTest : public testing::XfrapiTest {
 protected:
  void SetUp() override {
    XfrapiTest::SetUp();
    reports_.clear();
    cancel_at_state_ = 0;
    set_state_ = 0;
  }
};

TEST_F(ShareTest, InitializeChecksArgumentsAndStaysReset) {
  uint16_t n = 0;
  EXPECT_EQ(XfrInitialize("\\\\srv\\comm", "C:\\pkg", 1, 2, nullptr, 0, nullptr, 0, "C:\\spool",
                          nullptr, "a", "b", nullptr, nullptr, &n),
            XFR_ERR_BAD_ARGUMENT);
  EXPECT_EQ(XfrInitialize("\\\\srv\\comm", "C:\\pkg", 3, 1, nullptr, 0, nullptr, 0, "C:\\spool",
                          nullptr, nullptr, nullptr, nullptr, nullptr, &n),
            XFR_ERR_NOT_SUPPORTED);
  EXPECT_EQ(XfrInitialize(nullptr, "C:\\pkg", 2, 1, nullptr, 0, nullptr, 0, "C:\\spool", nullptr,
                          nullptr, nullptr, nullptr, nullptr, &n),
            XFR_ERR_BAD_ARGUMENT);
  EXPECT_EQ(XfrInitialize("\\\\srv\\comm", "C:\\pkg", 2, 1, nullptr, 0, nullptr, 0, "", nullptr,
                          nullptr, nullptr, nullptr, nullptr, &n),
            XFR_ERR_BAD_ARGUMENT);
  int16_t types[4];
  uint16_t count = 4;
  EXPECT_EQ(XfrGetIndexedTypes(types, &count), XFR_ERR_NETWORK) << "still reset";
  XfrRequest r = Request(7, kXfrFlagUpload, "a.txt");
  EXPECT_EQ(XfrTransferPackage(&r, nullptr, nullptr, nullptr), XFR_ERR_NOT_SUPPORTED)
      << "an upload in the reset (stand-alone) state";

  ASSERT_EQ(Init(), XFR_OK);
  count = 1;
  types[0] = -1;
  EXPECT_EQ(XfrGetIndexedTypes(types, &count), XFR_ERR_BAD_ARGUMENT);
  EXPECT_EQ(types[0], -1) << "nothing copied";
  count = 4;
  ASSERT_EQ(XfrGetIndexedTypes(types, &count), XFR_OK);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(std::set<int16_t>(types, types + 2), (std::set<int16_t>{4, 5}));
  XfrHostInfo* info = XfrGetHostInfo();
  EXPECT_EQ(info->size, 15);
  EXPECT_STREQ(info->winsName, "ws1");
  EXPECT_STREQ(info->dnsNames, "ws1.corp.example");
  EXPECT_EQ(XfrGetVersion(), 512u);
}

TEST_F(ShareTest, HostInfoTextsOutliveAReset) {
  ASSERT_EQ(Init(), XFR_OK);
  XfrHostInfo* before = XfrGetHostInfo();
  const char* wins = before->winsName;
  XfrClose();
  ASSERT_EQ(Init(), XFR_OK);
  XfrClose();
  EXPECT_STREQ(wins, "ws1");  // a job thread still reading the old record reads valid text
  EXPECT_EQ(+XfrGetHostInfo()->winsName, nullptr);
}

TEST_F(ShareTest, ConnectChecksTheShareTable) {
  ASSERT_EQ(Init("\\\\nowhere\\comm"), XFR_OK);
  EXPECT_EQ(Connect(), XFR_ERR_NETWORK);
  uint32_t detail = 0;
  EXPECT_EQ(XfrGetLastError(&detail), XFR_OK);
  EXPECT_EQ(detail, platform::ERROR_BAD_NETPATH);
  XfrRequest r = Request(7, kXfrFlagUpload, "a.txt");
  Write("c/pkg/out/ws1/a.txt", "x");
  EXPECT_EQ(XfrTransferPackage(&r, nullptr, nullptr, nullptr), XFR_ERR_NETWORK)
      << "no usable connection";

  // A mapped share without "commdir.cfg": 14.
  ASSERT_EQ(Init(), XFR_OK);
  std::filesystem::remove(Host("comm/commdir.cfg"));
  EXPECT_EQ(Connect(), XFR_ERR_FILE_NOT_FOUND);
  Write("comm/commdir.cfg", testing::kConfig);
  EXPECT_EQ(Connect(), XFR_OK);
  EXPECT_EQ(XfrCloseFileshareConn(), XFR_OK);
  EXPECT_EQ(XfrTransferPackage(&r, nullptr, nullptr, nullptr), XFR_ERR_NETWORK)
      << "closing the connection makes it unusable";
}

TEST_F(ShareTest, UploadAndDownload) {
  ASSERT_EQ(Init(), XFR_OK);
  ASSERT_EQ(Connect(), XFR_OK);
  std::string big(5000, 'u');
  Write("c/pkg/out/ws1/a.txt", big);
  XfrRequest up = Request(7, kXfrFlagUpload, "a.txt");
  ASSERT_EQ(XfrTransferPackage(&up, Record, nullptr, nullptr), XFR_OK) << Dump();
  EXPECT_EQ(Read("comm/out/ws1/a.txt"), big);
  EXPECT_FALSE(Exists("c/pkg/out/ws1/a.txt")) << "a relative upload is removed after sending";
  ASSERT_FALSE(reports_.empty());
  EXPECT_EQ(reports_.back().phase, 3);
  EXPECT_EQ(reports_.back().state, 8);
  EXPECT_EQ(reports_.back().name, "a.txt");
  int blocks = 0;
  for (const auto& r : reports_) blocks += r.state == 6 && r.has_block;
  EXPECT_EQ(blocks, 10);

  Write("comm/out/ws1/b.txt", "from the server side");
  XfrRequest down = Request(7, 0, "b.txt");
  reports_.clear();
  ASSERT_EQ(XfrTransferPackage(&down, Record, nullptr, nullptr), XFR_OK) << Dump();
  EXPECT_EQ(Read("c/pkg/out/ws1/b.txt"), "from the server side");
  EXPECT_TRUE(Reported(1, 2) && Reported(1, 4) && Reported(3, 8));
  EXPECT_EQ(Temporaries("c/pkg/out/ws1"), 0);

  // A missing package: 14.
  XfrRequest missing = Request(7, 0, "none.txt");
  EXPECT_EQ(XfrTransferPackage(&missing, nullptr, nullptr, nullptr), XFR_ERR_FILE_NOT_FOUND);
}

// The copy reads and writes in large pieces; the callback still sees one report per 512-byte
// block, each with that block's bytes (the short last one zero-padded to a full block) and the
// running count, across the piece boundaries.
struct SeenBlock {
  uint32_t count;
  uint32_t size;
  std::string data;
};
std::vector<SeenBlock> g_blocks;

int32_t RecordBlocks(XfrTransferStatus* status, void* extra, uint32_t extra_value) {
  if (status->state == 6 && extra != nullptr) {
    g_blocks.push_back({status->byteCount, extra_value,
                        std::string(static_cast<const char*>(extra), extra_value)});
  }
  return 0;
}

TEST_F(ShareTest, ProgressShowsEveryBlockOfALargeDownload) {
  ASSERT_EQ(Init(), XFR_OK);
  ASSERT_EQ(Connect(), XFR_OK);
  for (size_t size : {size_t{2} * 1024 * 1024 + 700, size_t{1024} * 1024, size_t{300}}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    uint32_t x = 12345;
    for (char& c : content) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    Write("comm/out/ws1/large.bin", content);
    g_blocks.clear();
    XfrRequest r = Request(7, 0, "large.bin");
    ASSERT_EQ(XfrTransferPackage(&r, RecordBlocks, nullptr, nullptr), XFR_OK);
    EXPECT_EQ(Read("c/pkg/out/ws1/large.bin"), content);
    ASSERT_EQ(g_blocks.size(), (size + 511) / 512);
    std::string seen;
    for (size_t i = 0; i < g_blocks.size(); ++i) {
      ASSERT_EQ(g_blocks[i].size, 512u);
      EXPECT_EQ(g_blocks[i].count, std::min<size_t>((i + 1) * 512, size)) << i;
      seen += g_blocks[i].data;
    }
    EXPECT_EQ(seen.substr(0, size), content);
    EXPECT_EQ(seen.substr(size), std::string(seen.size() - size, '\0'));
  }
}

TEST_F(ShareTest, ClosedFileshareConnectionIsUnusableUntilConnectedAgain) {
  EXPECT_EQ(XfrCloseFileshareConn(), XFR_OK) << "nothing initialized: nothing to close";
  ASSERT_EQ(Init(), XFR_OK);
  EXPECT_EQ(XfrCloseFileshareConn(), XFR_OK) << "never connected";
  ASSERT_EQ(Connect(), XFR_OK);
  Write("comm/out/ws1/d.txt", "down");
  XfrRequest r = Request(7, 0, "d.txt");
  ASSERT_EQ(XfrTransferPackage(&r, nullptr, nullptr, nullptr), XFR_OK);

  EXPECT_EQ(XfrCloseFileshareConn(), XFR_OK);
  std::filesystem::remove(Host("c/pkg/out/ws1/d.txt"));
  EXPECT_EQ(XfrTransferPackage(&r, nullptr, nullptr, nullptr), XFR_ERR_NETWORK);
  EXPECT_FALSE(Exists("c/pkg/out/ws1/d.txt"));
  EXPECT_EQ(XfrCloseFileshareConn(), XFR_OK) << "closing twice";

  ASSERT_EQ(Connect(), XFR_OK);
  EXPECT_EQ(XfrTransferPackage(&r, nullptr, nullptr, nullptr), XFR_OK);
  EXPECT_EQ(Read("c/pkg/out/ws1/d.txt"), "down");
}

TEST_F(ShareTest, FullPathsFromARequest) {
  ASSERT_EQ(Init(), XFR_OK);
  ASSERT_EQ(Connect(), XFR_OK);
  Write("c/secret.txt", "not for upload");
  Write("c/pkg/out/ws1/ok.txt", "fine");
  for (const char* path :
       {"C:\\pkg\\..\\secret.txt", "C:\\cache\\.\\a.req", "\\\\srv\\other\\x", "C:\\cache\\"}) {
    XfrRequest r = Request(7, kXfrFlagUpload, path);
    EXPECT_EQ(XfrTransferPackage(&r, nullptr, nullptr, nullptr), XFR_ERR_BAD_ARGUMENT) << path;
  }
  EXPECT_FALSE(Exists("comm/out/ws1/secret.txt"));
  // A full drive path is taken wherever it lies (a module's own cache), and left in place.
  Write("c/cache/a.req", "request");
  XfrRequest cached = Request(7, kXfrFlagUpload, "C:\\cache\\a.req");
  EXPECT_EQ(XfrTransferPackage(&cached, nullptr, nullptr, nullptr), XFR_OK);
  EXPECT_EQ(Read("comm/out/ws1/a.req"), "request");
  EXPECT_TRUE(Exists("c/cache/a.req"));
  XfrRequest r = Request(7, kXfrFlagUpload, "C:\\pkg\\out\\ws1\\ok.txt");
  EXPECT_EQ(XfrTransferPackage(&r, nullptr, nullptr, nullptr), XFR_OK);
  EXPECT_EQ(Read("comm/out/ws1/ok.txt"), "fine");
  EXPECT_TRUE(Exists("c/pkg/out/ws1/ok.txt")) << "a full path is not removed";
}

TEST_F(ShareTest, SignedPolicyGoodThenRejectedKeepsTheGoodOne) {
  ASSERT_EQ(Init(), XFR_OK);
  ASSERT_EQ(Connect(), XFR_OK);
  const std::string good = Policy("ws1", "first");
  Write("comm/pol/ws1.bpf", good);
  XfrRequest r = Request(4, 0, nullptr, 1);
  ASSERT_EQ(XfrTransferPackage(&r, Record, nullptr, nullptr), XFR_OK);
  EXPECT_EQ(Read("c/pkg/pol/ws1.bpf"), good);

  // Signed, but for another host: four passes, then 21; the good policy stays.
  Write("comm/pol/ws1.bpf", Policy("ws2", "second"));
  reports_.clear();
  EXPECT_EQ(XfrTransferPackage(&r, Record, nullptr, nullptr), XFR_ERR_HOST_NOT_LISTED);
  int tries = 0;
  for (const auto& rep : reports_) tries += rep.phase == 1 && rep.state == 2;
  EXPECT_EQ(tries, 4);
  EXPECT_EQ(Read("c/pkg/pol/ws1.bpf"), good);
  EXPECT_EQ(Temporaries("c/pkg/pol"), 0);

  // Names the host, but the signature does not verify: 15; the good policy stays.
  std::string tampered = Policy("ws1", "third");
  tampered[tampered.size() - 6] ^= 1;
  Write("comm/pol/ws1.bpf", tampered);
  reports_.clear();
  EXPECT_EQ(XfrTransferPackage(&r, Record, nullptr, nullptr), XFR_ERR_BAD_SIGNATURE);
  EXPECT_TRUE(Reported(3, 7));
  EXPECT_EQ(Read("c/pkg/pol/ws1.bpf"), good);
  EXPECT_EQ(Temporaries("c/pkg/pol"), 0);

  // A kind whose key is not loaded: 17 before any name, with the callback's reports.
  XfrRequest kind2 = Request(4, 0, nullptr, 2);
  reports_.clear();
  EXPECT_EQ(XfrTransferPackage(&kind2, Record, nullptr, nullptr), XFR_ERR_NO_PUBLIC_KEY);
  EXPECT_TRUE(Reported(1, 11));
  EXPECT_FALSE(Reported(1, 2));
}

TEST_F(ShareTest, IndexedDownloadChecksTheLabelBesideThePackage) {
  ASSERT_EQ(Init(), XFR_OK);
  ASSERT_EQ(Connect(), XFR_OK);
  Write("comm/in/ws1/1.pkg", "one");
  Write("comm/in/ws1/2.pkg", "two");
  Write("comm/in/ws1/label.txt", "ws1\n");
  LastUsedNameRecord rec = NameRecord(5, "ws1");
  std::strcpy(rec.lastNumber, "1");
  ASSERT_EQ(XfrSetLastUsedNames(&rec), XFR_OK);  // package 1 was taken: 2 is next
  XfrRequest r = Request(5, kXfrFlagNewName, nullptr);
  ASSERT_EQ(XfrTransferPackage(&r, Record, nullptr, nullptr), XFR_OK) << Dump();
  EXPECT_EQ(Temporaries("c/pkg/in"), 0);

  EXPECT_TRUE(Reported(3, 8)) << Dump();
  int copies = 0;
  for (const auto& e : std::filesystem::directory_iterator(Host("c/pkg/in"))) {
    copies += Read("c/pkg/in/" + e.path().filename().string()) == "two";
  }
  EXPECT_EQ(copies, 1);
  // A label naming another host: 21, and nothing is left under the local name.
  Write("comm/in/ws1/label.txt", "ws2\n");
  ASSERT_EQ(XfrSetLastUsedNames(&rec), XFR_OK);
  reports_.clear();
  EXPECT_EQ(XfrTransferPackage(&r, Record, nullptr, nullptr), XFR_ERR_HOST_NOT_LISTED) << Dump();
  EXPECT_EQ(Temporaries("c/pkg/in"), 0);
}

TEST_F(ShareTest, NewNameRuleKeepsAnExistingLocalFile) {
  ASSERT_EQ(Init(), XFR_OK);
  ASSERT_EQ(Connect(), XFR_OK);
  Write("comm/in/ws1/2.pkg", "two");
  Write("comm/in/ws1/label.txt", "ws1\n");
  LastUsedNameRecord rec = NameRecord(5, "ws1");
  std::strcpy(rec.lastNumber, "1");
  ASSERT_EQ(XfrSetLastUsedNames(&rec), XFR_OK);
  // Find the local name the download will take, then put a file there first.
  XfrRequest r = Request(5, kXfrFlagNewName, nullptr);
  ASSERT_EQ(XfrTransferPackage(&r, Record, nullptr, nullptr), XFR_OK) << Dump();
  std::string first;
  for (const auto& rep : reports_) {
    if (rep.phase == 1 && rep.state == 2) first = rep.name;
  }
  ASSERT_FALSE(first.empty());
  Write("comm/in/ws1/2.pkg", "two again");
  ASSERT_EQ(XfrSetLastUsedNames(&rec), XFR_OK);
  // The local number the next download would take, occupied after the library counted the folder.
  const std::string base = first.substr(first.find_last_of('\\') + 1);
  const int number = std::stoi(base);
  const std::string occupied = "c/pkg/in/" + std::to_string(number + 1) + ".pkg";
  Write(occupied, "occupied");
  reports_.clear();
  ASSERT_EQ(XfrTransferPackage(&r, Record, nullptr, nullptr), XFR_OK) << Dump();
  std::string second;
  for (const auto& rep : reports_) {
    if (rep.phase == 1 && rep.state == 2) second = rep.name;
  }
  EXPECT_EQ(Read(occupied), "occupied") << "an existing local file is not overwritten";
  EXPECT_EQ(Read("c/pkg/in/" + second.substr(second.find_last_of('\\') + 1)), "two again");
  EXPECT_EQ(Read("c/pkg/in/" + base), "two");
}

TEST_F(ShareTest, CallbackCancellationAndCancelEvent) {
  ASSERT_EQ(Init(), XFR_OK);
  ASSERT_EQ(Connect(), XFR_OK);
  Write("comm/out/ws1/c.txt", std::string(4096, 'c'));
  XfrRequest r = Request(7, 0, "c.txt");
  cancel_at_state_ = 6;
  set_state_ = XFR_STATE_FAILED;
  EXPECT_EQ(XfrTransferPackage(&r, Record, nullptr, nullptr), XFR_ERR_FAILED);
  EXPECT_FALSE(Exists("c/pkg/out/ws1/c.txt"));
  EXPECT_EQ(Temporaries("c/pkg/out/ws1"), 0);
  set_state_ = XFR_STATE_ENDED;
  EXPECT_EQ(XfrTransferPackage(&r, Record, nullptr, nullptr), XFR_ERR_ENDED);
  cancel_at_state_ = 0;

  // A set cancel event ends the transfer also without a callback.
  platform::HANDLE cancel = platform::CreateEvent(true, true);
  EXPECT_EQ(XfrTransferPackage(&r, nullptr, cancel, nullptr), XFR_ERR_FAILED);
  EXPECT_FALSE(Exists("c/pkg/out/ws1/c.txt"));
  reports_.clear();
  EXPECT_EQ(XfrTransferPackage(&r, Record, cancel, nullptr), XFR_ERR_FAILED);
  EXPECT_TRUE(Reported(5, 9));
  platform::CloseHandle(cancel);
  EXPECT_EQ(XfrTransferPackage(&r, nullptr, nullptr, nullptr), XFR_OK);
}

TEST_F(ShareTest, UnreachableShareSpoolsTheUpload) {
  ASSERT_EQ(Init(), XFR_OK);
  ASSERT_EQ(Connect(), XFR_OK);
  std::filesystem::rename(Host("comm"), Host("comm-away"));
  Write("c/pkg/out/ws1/s.txt", "spool me");
  XfrRequest r = Request(7, kXfrFlagUpload | kXfrFlagMaySpool, "s.txt");
  ASSERT_EQ(XfrTransferPackage(&r, Record, nullptr, nullptr), XFR_OK);
  EXPECT_TRUE(Reported(6, 8));
  EXPECT_EQ(Read("c/pkg/out/ws1/s.txt"), "spool me");
  int spool_files = 0;
  for (const auto& e : std::filesystem::directory_iterator(Host("c/spool"))) {
    spool_files += e.path().filename().string().rfind("Xfr", 0) == 0;
  }
  EXPECT_EQ(spool_files, 1);

  // Without spooling allowed: a network failure and a (1, 10) report... or the try's own code.
  XfrRequest direct = Request(7, kXfrFlagUpload, "s.txt");
  reports_.clear();
  EXPECT_NE(XfrTransferPackage(&direct, Record, nullptr, nullptr), XFR_OK);
  EXPECT_EQ(Read("c/pkg/out/ws1/s.txt"), "spool me");

  // Back online, the spool hands the request over.
  std::filesystem::rename(Host("comm-away"), Host("comm"));
  static std::vector<std::string> spooled;
  spooled.clear();
  platform::FILETIME cutoff{};
  EXPECT_EQ(XfrUploadSpool(
                [](XfrRequest* req, const char*) -> XfrErrorCode {
                  if (req != nullptr) spooled.push_back(req->fileName);
                  return 0;
                },
                &cutoff),
            XFR_OK);
  EXPECT_EQ(spooled, (std::vector<std::string>{"C:\\pkg\\out\\ws1\\s.txt"}));
}

TEST_F(ShareTest, StandAloneReadsThePackageDirectoryOnly) {
  ASSERT_EQ(Init("C:\\pkg", 1), XFR_OK);
  Write("c/pkg/out/ws1/d.txt", std::string(1500, 'd'));
  XfrRequest r = Request(7, 0, "d.txt");
  ASSERT_EQ(XfrTransferPackage(&r, Record, nullptr, nullptr), XFR_OK);
  int blocks = 0;
  for (const auto& rep : reports_) blocks += rep.state == 6 && rep.has_block;
  EXPECT_EQ(blocks, 3);
  EXPECT_EQ(Temporaries("c/pkg/out/ws1"), 0);
}

TEST_F(ShareTest, HostUnknownWritesTheRegistrationFile) {
  ASSERT_EQ(Init(), XFR_OK);
  ASSERT_EQ(Connect(), XFR_OK);
  // The index does not know ws9: 46, and "HOST.HRG" for the management side.
  identities_[0] = "ws9";
  XfrRequest r = Request(4, 0, nullptr, 1);
  EXPECT_EQ(XfrTransferPackage(&r, Record, nullptr, nullptr), XFR_ERR_HOST_UNKNOWN) << Dump();
  EXPECT_TRUE(Exists("c/pkg/HOST.HRG"));
  EXPECT_TRUE(Reported(1, 13));
  EXPECT_TRUE(Reported(3, 9));
  EXPECT_EQ(platform::files::GetPrivateProfileString("IDENTITY", "wins_name", "",
                                                     "C:\\pkg\\HOST.HRG"),
            "ws1");
}

TEST_F(ShareTest, RegistrationUploadGetsAFreshTimeStamp) {
  ASSERT_EQ(Init(), XFR_OK);
  ASSERT_EQ(Connect(), XFR_OK);
  std::filesystem::create_directories(Host("comm/hrg/ws1"));
  identities_[0] = "ws9";
  XfrRequest policy = Request(4, 0, nullptr, 1);
  ASSERT_EQ(XfrTransferPackage(&policy, nullptr, nullptr, nullptr), XFR_ERR_HOST_UNKNOWN);
  identities_[0] = "ws1";
  XfrRequest r = Request(13, kXfrFlagUpload, "C:\\pkg\\HOST.HRG");
  ASSERT_EQ(XfrTransferPackage(&r, nullptr, nullptr, nullptr), XFR_OK);
  std::string stamp = platform::files::GetPrivateProfileString(
      "HEADER", "message_timestamp", "", "\\\\srv\\comm\\hrg\\ws1\\HOST.HRG");
  EXPECT_GE(stamp.size(), 13u) << stamp;
  EXPECT_TRUE(Exists("c/pkg/HOST.HRG"));
}

TEST_F(ShareTest, EachThreadReadsItsOwnLastError) {
  ASSERT_EQ(Init("\\\\nowhere\\comm"), XFR_OK);
  EXPECT_EQ(Connect(), XFR_ERR_NETWORK);
  uint32_t mine = 0;
  ASSERT_EQ(XfrGetLastError(&mine), XFR_OK);
  EXPECT_EQ(mine, platform::ERROR_BAD_NETPATH);
  std::thread([] {
    uint32_t other = 0;
    EXPECT_EQ(XfrGetLastError(&other), XFR_ERR_GENERAL);
    EXPECT_EQ(other, 0xFFFFFFFFu);
  }).join();
}

// A connect request while a transfer uses the share keeps the connection (the device is in use).
std::atomic<int> g_in_callback{0};
std::atomic<bool> g_release{false};
int32_t Blocking(XfrTransferStatus* status, void*, uint32_t) {
  if (status->state == 6 && g_in_callback.fetch_add(1) == 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!g_release.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  }
  return 0;
}

TEST_F(ShareTest, ConnectWhileATransferUsesTheShareKeepsIt) {
  ASSERT_EQ(Init(), XFR_OK);
  ASSERT_EQ(Connect(), XFR_OK);
  Write("comm/out/ws1/long.txt", std::string(3000, 'l'));
  g_in_callback = 0;
  g_release = false;
  XfrErrorCode transfer_result = XFR_ERR_GENERAL;
  std::thread transfer([&] {
    XfrRequest r = Request(7, 0, "long.txt");
    transfer_result = XfrTransferPackage(&r, Blocking, nullptr, nullptr);
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (g_in_callback.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  // Kept as it is: not even the configuration is probed again.
  std::filesystem::remove(Host("comm/commdir.cfg"));
  EXPECT_EQ(Connect(), XFR_OK);
  g_release = true;
  transfer.join();
  EXPECT_EQ(transfer_result, XFR_OK);
  EXPECT_EQ(Read("c/pkg/out/ws1/long.txt").size(), 3000u);
  EXPECT_EQ(Connect(), XFR_ERR_FILE_NOT_FOUND) << "no transfer holds it now: connected anew";
}

TEST_F(ShareTest, ThreadsTransferAtOnce) {
  ASSERT_EQ(Init(), XFR_OK);
  ASSERT_EQ(Connect(), XFR_OK);
  for (int i = 0; i < 8; ++i) {
    Write("comm/out/ws1/t" + std::to_string(i) + ".txt", std::string(2000 + i, 't'));
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < 8; i += 4) {
        std::string name = "t" + std::to_string(i) + ".txt";
        XfrRequest r = Request(7, 0, name.c_str());
        if (XfrTransferPackage(&r, nullptr, nullptr, nullptr) != XFR_OK) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(Read("c/pkg/out/ws1/t" + std::to_string(i) + ".txt").size(), 2000u + i);
  }
}

}  // namespace
}  // namespace xfrapi
