// End to end on the server channel, against the management-server stand-in on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>
#include <set>

#include "platform/sync/sync.h"
#include "tests/mgmtserver/mgmt_server.h"
#include "transfer/xfrapi/tests/xfrapi_fixture.h"

namespace xfrapi {
namespace {

class ServerTest : public testing::XfrapiTest {
 protected:
  void SetUp() override {
    XfrapiTest::SetUp();
    reports_.clear();
    cancel_at_state_ = 0;
    set_state_ = 0;
    std::filesystem::create_directories(Host("server/files"));
    mgmtserver::StandIn::Options options;
    options.root = Host("server");
    server_ = std::make_unique<mgmtserver::StandIn>(options);
    ASSERT_TRUE(server_->Start());
  }
  void TearDown() override {
    XfrClose();
    server_->Stop();
  }

  XfrErrorCode InitServer() {
    uint16_t indexed = 0;
    const std::string root = "http://127.0.0.1:" + std::to_string(server_->port());
    return XfrInitialize(root.c_str(), "C:\\pkg", 2, 2, key_.data(),
                         static_cast<uint32_t>(key_.size()), nullptr, 0, "C:\\spool", "", "mvms",
                         "comm", "user", "secret", &indexed);
  }

  // The policy's local name comes from the host folder the service remembers for type 4.
  void RememberPolicyFolder() { SetPolicyFolder("ws1.bpf"); }

  std::unique_ptr<mgmtserver::StandIn> server_;
  std::string rec_name_;
};

TEST_F(ServerTest, ConnectReadsTheVersion) {
  ASSERT_EQ(InitServer(), XFR_OK);
  EXPECT_EQ(Connect(), XFR_OK);
  server_->FailNext(409);
  EXPECT_EQ(Connect(), XFR_ERR_NETWORK);
  uint32_t detail = 0;
  ASSERT_EQ(XfrGetLastError(&detail), XFR_OK);
  EXPECT_EQ(detail, XFR_DETAIL_NO_SERVER_VERSION);
  bool asked = false;
  for (const auto& line : server_->RequestLines()) {
    asked = asked || line.find("/mvms?MVMSCommand=GetVersion") != std::string::npos;
  }
  EXPECT_TRUE(asked);
}

// Credentials written into the server's URL are used when the caller gives none, or empty ones.
TEST_F(ServerTest, EmptyCredentialsKeepThoseOfTheUrl) {
  server_->RequireCredentials("urluser", "urlpass");
  const std::string root = "http://urluser:urlpass@127.0.0.1:" + std::to_string(server_->port());
  struct Case {
    const char* user;
    const char* password;
  } cases[] = {{"", ""}, {nullptr, nullptr}};
  for (const Case& c : cases) {
    uint16_t indexed = 0;
    ASSERT_EQ(XfrInitialize(root.c_str(), "C:\\pkg", 2, 2, key_.data(),
                            static_cast<uint32_t>(key_.size()), nullptr, 0, "C:\\spool", "",
                            "mvms", "comm", c.user, c.password, &indexed),
              XFR_OK);
    EXPECT_EQ(Connect(), XFR_OK) << (c.user == nullptr ? "null" : "empty");
    XfrClose();
  }
}

TEST_F(ServerTest, PolicyDownloadVerifiedBeforeItReplacesTheGoodOne) {
  ASSERT_EQ(InitServer(), XFR_OK);
  ASSERT_EQ(Connect(), XFR_OK);
  RememberPolicyFolder();
  const std::string good = Policy("ws1", "first");
  Write("server/files/4-ws1.pkg", good);
  XfrRequest r = Request(4, 0, nullptr, 1);
  ASSERT_EQ(XfrTransferPackage(&r, Record, nullptr, "7"), XFR_OK) << Dump();
  EXPECT_EQ(Read("c/pkg/pol/ws1.bpf"), good);
  LastUsedNameRecord rec{};
  rec.size = NAMERULES_LAST_USED_NAME_RECORD_SIZE;
  rec.type = 4;
  ASSERT_EQ(XfrGetLastUsedNames(&rec), XFR_OK);
  EXPECT_STREQ(rec.lastNumber, "/mvms/files/4-ws1.pkg?Type=4");
  bool counted = false;
  for (const auto& line : server_->RequestLines()) {
    counted = counted || line.find("4-ws1.pkg?Type=4&Counter=7") != std::string::npos;
  }
  EXPECT_TRUE(counted);

  // Signed for another host: 21 after four passes; the good policy stays.
  Write("server/files/4-ws1.pkg", Policy("ws2", "second"));
  reports_.clear();
  EXPECT_EQ(XfrTransferPackage(&r, Record, nullptr, "8"), XFR_ERR_HOST_NOT_LISTED) << Dump();
  EXPECT_EQ(Read("c/pkg/pol/ws1.bpf"), good);
  EXPECT_EQ(Temporaries("c/pkg/pol"), 0);

  // A signature that does not verify: 15; the good policy stays.
  std::string tampered = Policy("ws1", "third");
  tampered[tampered.size() - 6] ^= 1;
  Write("server/files/4-ws1.pkg", tampered);
  reports_.clear();
  EXPECT_EQ(XfrTransferPackage(&r, Record, nullptr, nullptr), XFR_ERR_BAD_SIGNATURE) << Dump();
  EXPECT_TRUE(Reported(3, 7));
  EXPECT_EQ(Read("c/pkg/pol/ws1.bpf"), good);
  EXPECT_EQ(Temporaries("c/pkg/pol"), 0);
}

TEST_F(ServerTest, DownloadProgressAndCancellation) {
  ASSERT_EQ(InitServer(), XFR_OK);
  ASSERT_EQ(Connect(), XFR_OK);
  RememberPolicyFolder();
  const std::string good = Policy("ws1", std::string(3000, 'g'));
  Write("server/files/4-ws1.pkg", good);
  XfrRequest r = Request(4, 0, nullptr, 1);
  ASSERT_EQ(XfrTransferPackage(&r, Record, nullptr, nullptr), XFR_OK) << Dump();
  uint32_t last_count = 0;
  int blocks = 0;
  for (const auto& rep : reports_) {
    if (rep.phase == 1 && rep.state == 6) {
      EXPECT_GE(rep.count, last_count);
      last_count = rep.count;
      blocks += rep.has_block;
    }
  }
  EXPECT_GE(last_count, 512u);
  EXPECT_EQ(blocks, 1) << "the first 512 bytes come with the first report";
  EXPECT_EQ(reports_.back().state, 8);

  // The callback ends the download: 13, and the good policy stays.
  Write("server/files/4-ws1.pkg", Policy("ws1", std::string(3000, 'n')));
  cancel_at_state_ = 6;
  set_state_ = XFR_STATE_FAILED;
  EXPECT_EQ(XfrTransferPackage(&r, Record, nullptr, nullptr), XFR_ERR_FAILED);
  EXPECT_EQ(Read("c/pkg/pol/ws1.bpf"), good);
  cancel_at_state_ = 0;
  // A set cancel event without a callback: 13 as well.
  platform::HANDLE cancel = platform::CreateEvent(true, true);
  EXPECT_EQ(XfrTransferPackage(&r, nullptr, cancel, nullptr), XFR_ERR_FAILED);
  platform::CloseHandle(cancel);
  EXPECT_EQ(Read("c/pkg/pol/ws1.bpf"), good);
  EXPECT_EQ(Temporaries("c/pkg/pol"), 0);
}

// The server stops in the middle of the body; the cancel event, set meanwhile, ends the transfer
// although no more data arrives, and the caller hears no report that brings nothing new.
TEST_F(ServerTest, AStalledDownloadEndsOnTheCancelEvent) {
  ASSERT_EQ(InitServer(), XFR_OK);
  ASSERT_EQ(Connect(), XFR_OK);
  RememberPolicyFolder();
  const std::string good = Policy("ws1", "first");
  Write("server/files/4-ws1.pkg", good);
  XfrRequest r = Request(4, 0, nullptr, 1);
  ASSERT_EQ(XfrTransferPackage(&r, Record, nullptr, nullptr), XFR_OK) << Dump();
  Write("server/files/4-ws1.pkg", Policy("ws1", std::string(20000, 's')));
  server_->HoldNextBodyAfter(4096);
  reports_.clear();
  static std::atomic<uint32_t> received{0};
  received = 0;
  struct Watch {
    static int32_t Progress(XfrTransferStatus* status, void* extra, uint32_t length) {
      if (status->phase == 1 && status->state == 6) received.store(status->byteCount);
      return Record(status, extra, length);
    }
  };
  platform::HANDLE cancel = platform::CreateEvent(true, false);
  auto transfer = std::async(std::launch::async, [&] {
    return XfrTransferPackage(&r, Watch::Progress, cancel, nullptr);
  });
  // Everything before the hold has been reported: from here on only the stall is left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while ((server_->HeldBodies() == 0 || received.load() < 4096) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(server_->HeldBodies(), 1);
  EXPECT_EQ(received.load(), 4096u);
  platform::SetEvent(cancel);
  const bool ended = transfer.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  server_->ReleaseBodies();
  ASSERT_TRUE(ended) << "the stalled download did not notice the cancel event";
  EXPECT_EQ(transfer.get(), XFR_ERR_FAILED) << Dump();
  platform::CloseHandle(cancel);
  EXPECT_TRUE(Reported(5, 9)) << Dump();
  std::set<uint32_t> counts;
  for (const auto& rep : reports_) {
    if (rep.phase == 1 && rep.state == 6) {
      EXPECT_TRUE(counts.insert(rep.count).second) << "a repeated report was passed on: " << Dump();
    }
  }
  EXPECT_EQ(Read("c/pkg/pol/ws1.bpf"), good);
  EXPECT_EQ(Temporaries("c/pkg/pol"), 0);
}

TEST_F(ServerTest, ServerWithoutThePackageAnswersTen) {
  ASSERT_EQ(InitServer(), XFR_OK);
  ASSERT_EQ(Connect(), XFR_OK);
  RememberPolicyFolder();
  // A remembered name the server no longer has: one more name request, then 10.
  rec_name_ = "/mvms/files/gone.pkg";
  LastUsedNameRecord rec = NameRecord(4, "ws1.bpf");
  std::strcpy(rec.lastNumber, rec_name_.c_str());
  ASSERT_EQ(XfrSetLastUsedNames(&rec), XFR_OK);
  server_->ClearRequests();
  XfrRequest r = Request(4, 0, nullptr, 1);
  EXPECT_EQ(XfrTransferPackage(&r, nullptr, nullptr, nullptr), XFR_ERR_NO_PACKAGE);
  int name_requests = 0;
  for (const auto& line : server_->RequestLines()) {
    name_requests += line.find("MVMSCommand=CompileName") != std::string::npos;
  }
  EXPECT_EQ(name_requests, 1);
  EXPECT_FALSE(Exists("c/pkg/pol/ws1.bpf"));

  // A plain type whose name the server does not serve: 10 as well.
  XfrRequest plain = Request(7, 0, "b.txt");
  EXPECT_EQ(XfrTransferPackage(&plain, nullptr, nullptr, nullptr), XFR_ERR_NO_PACKAGE);
}

TEST_F(ServerTest, UploadIsNamedByTheServer) {
  ASSERT_EQ(InitServer(), XFR_OK);
  ASSERT_EQ(Connect(), XFR_OK);
  Write("c/pkg/out/ws1/a.txt", "upload body");
  XfrRequest r = Request(7, kXfrFlagUpload, "a.txt");
  ASSERT_EQ(XfrTransferPackage(&r, Record, nullptr, nullptr), XFR_OK) << Dump();
  EXPECT_EQ(Read("server/uploads/1-a.txt"), "upload body");
  ASSERT_FALSE(reports_.empty());
  EXPECT_EQ(reports_.back().phase, 3);
  EXPECT_EQ(reports_.back().state, 8);
  EXPECT_EQ(reports_.back().name, "1-a.txt");
  EXPECT_FALSE(Exists("c/pkg/out/ws1/a.txt"));
}

TEST_F(ServerTest, UnreachableServerSpoolsTheUpload) {
  ASSERT_EQ(InitServer(), XFR_OK);
  ASSERT_EQ(Connect(), XFR_OK);
  server_->Stop();
  Write("c/pkg/out/ws1/s.txt", "spool me");
  XfrRequest r = Request(7, kXfrFlagUpload | kXfrFlagMaySpool, "s.txt");
  ASSERT_EQ(XfrTransferPackage(&r, Record, nullptr, nullptr), XFR_OK) << Dump();
  EXPECT_TRUE(Reported(6, 8));
  EXPECT_EQ(Read("c/pkg/out/ws1/s.txt"), "spool me");
  int spool_files = 0;
  for (const auto& e : std::filesystem::directory_iterator(Host("c/spool"))) {
    spool_files += e.path().filename().string().rfind("Xfr", 0) == 0;
  }
  EXPECT_EQ(spool_files, 1);
}

TEST_F(ServerTest, DerivedRegistrationIdentityLeavesTheCallersBufferAlone) {
  ASSERT_EQ(InitServer(), XFR_OK);
  ASSERT_EQ(Connect(), XFR_OK);
  Write("c/pkg/HOST.HRG", "[HEADER]\r\nmessage_timestamp=0\r\n");
  char identity[2] = " ";  // shorter than the identity the channel derives
  const char* ids[] = {identity};
  XfrRequest r = Request(13, kXfrFlagUpload, "C:\\pkg\\HOST.HRG");
  r.identities = ids;
  ASSERT_EQ(XfrTransferPackage(&r, nullptr, nullptr, nullptr), XFR_OK);
  EXPECT_STREQ(identity, " ");
  bool derived = false;
  for (const auto& line : server_->RequestLines()) {
    derived = derived || line.find("UploadPackage&Type=13&Identity0=HOST&") != std::string::npos;
  }
  EXPECT_TRUE(derived);
  // The time stamp was written before the upload.
  std::string uploaded = Read("server/uploads/1-HOST.HRG");
  EXPECT_EQ(uploaded.find("message_timestamp=0\r"), std::string::npos) << uploaded;
}

// With the server, every package type the configuration defines keeps a last-used name, not only
// the indexed ones; a type id it does not define has none.
TEST_F(ServerTest, EveryPackageTypeKeepsALastUsedName) {
  ASSERT_EQ(InitServer(), XFR_OK);
  struct Case {
    int16_t type;
    XfrErrorCode set;
    const char* read_back;
  } cases[] = {{5, XFR_OK, "5-ws1.pkg"}, {7, XFR_OK, "7-out.txt"}, {13, XFR_OK, "13-h.hrg"},
               {99, XFR_ERR_BAD_ARGUMENT, ""}};
  for (const Case& c : cases) {
    LastUsedNameRecord rec = NameRecord(c.type);
    std::snprintf(rec.lastNumber, sizeof rec.lastNumber, "%d-%s", c.type,
                  c.type == 5 ? "ws1.pkg" : c.type == 7 ? "out.txt" : "h.hrg");
    if (c.set == XFR_OK) {
      // namerules keeps names only for its indexed types; the slot is what is looked at here.
      XfrSetLastUsedNames(&rec);
    } else {
      EXPECT_EQ(XfrSetLastUsedNames(&rec), c.set) << c.type;
    }
    LastUsedNameRecord back{};
    back.size = NAMERULES_LAST_USED_NAME_RECORD_SIZE;
    back.type = c.type;
    ASSERT_EQ(XfrGetLastUsedNames(&back), XFR_OK) << c.type;
    EXPECT_STREQ(back.lastNumber, c.read_back) << c.type;
  }
}

TEST_F(ServerTest, ThreadsShareTheLastUsedNames) {
  ASSERT_EQ(InitServer(), XFR_OK);
  ASSERT_EQ(Connect(), XFR_OK);
  LastUsedNameRecord rec = NameRecord(5, "ws1");
  ASSERT_EQ(XfrSetLastUsedNames(&rec), XFR_OK);
  Write("server/files/5-ws1.pkg", std::string(2000, 'p'));
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        XfrRequest r = Request(5, 0, nullptr);
        if (XfrTransferPackage(&r, nullptr, nullptr, nullptr) != XFR_OK) ++failures;
      }
    });
  }
  std::thread reader([&] {
    while (!done.load()) {
      LastUsedNameRecord back{};
      back.size = NAMERULES_LAST_USED_NAME_RECORD_SIZE;
      back.type = 5;
      XfrGetLastUsedNames(&back);
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  LastUsedNameRecord back{};
  back.size = NAMERULES_LAST_USED_NAME_RECORD_SIZE;
  back.type = 5;
  ASSERT_EQ(XfrGetLastUsedNames(&back), XFR_OK);
  EXPECT_STREQ(back.lastNumber, "/mvms/files/5-ws1.pkg?Type=5");
}

// No server needed: the arguments are refused before anything connects.
using ServerArgumentsTest = testing::XfrapiTest;
TEST_F(ServerArgumentsTest, StandAloneRefusesTheServer) {
  uint16_t n = 0;
  EXPECT_EQ(XfrInitialize("http://127.0.0.1:1", "C:\\pkg", 1, 2, nullptr, 0, nullptr, 0,
                          "C:\\spool", "", "mvms", "comm", nullptr, nullptr, &n),
            XFR_ERR_BAD_ARGUMENT);
  EXPECT_EQ(XfrInitialize("http://127.0.0.1:1", "C:\\pkg", 2, 2, nullptr, 0, nullptr, 0,
                          "C:\\spool", "", nullptr, "comm", nullptr, nullptr, &n),
            XFR_ERR_BAD_ARGUMENT);
}

}  // namespace
}  // namespace xfrapi
