// srvlink against the management-server stand-in: the request lines it sends, the answer table,
// the credential retry, uploads, streamed downloads with their reports, failures in the middle of a
// body, cancellation, the pool and its named guard shared with another process, and the per-thread
// detail.
#include <gtest/gtest.h>
#include <spawn.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "platform/base/coding.h"
#include "tests/mgmtserver/mgmt_server.h"
#include "tests/support/temp_root.h"
#include "transfer/namerules/swmr_guard.h"
#include "transfer/srvlink/mvms_client.h"
#include "transfer/srvlink/srvlink.h"

namespace srvlink {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kDeadline = std::chrono::minutes(1);

// A status record as the transfer library hands it over, and what the callback saw.
struct Report {
  int32_t phase, state;
  uint32_t count;
  std::string name;
  std::string data;
};

struct Recorder {
  uint8_t record[MVMS_STATUS_RECORD_SIZE] = {};
  std::vector<Report> reports;
  int32_t set_state_at_report = -1;  // index of the report after which to set `new_state`
  int32_t new_state = 0;
  XfrTransferStatus* rec() { return reinterpret_cast<XfrTransferStatus*>(record); }
};
thread_local Recorder* t_recorder = nullptr;

void OnProgress(XfrTransferStatus* record, void* data, uint32_t length) {
  auto* bytes = reinterpret_cast<uint8_t*>(record);
  Report r;
  r.phase = platform::GetLE32s(bytes + MVMS_STATUS_PHASE_OFFSET);
  r.state = platform::GetLE32s(bytes + MVMS_STATUS_STATE_OFFSET);
  r.count = platform::GetLE32(bytes + MVMS_STATUS_COUNT_OFFSET);
  r.name = reinterpret_cast<const char*>(bytes + MVMS_STATUS_NAME_OFFSET);
  if (data != nullptr) r.data.assign(static_cast<const char*>(data), length);
  Recorder* rec = t_recorder;
  rec->reports.push_back(r);
  if (static_cast<int32_t>(rec->reports.size()) - 1 == rec->set_state_at_report) {
    platform::PutLE32(bytes + MVMS_STATUS_STATE_OFFSET, static_cast<uint32_t>(rec->new_state));
  }
}

std::string Pattern(size_t n, int seed = 1) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed * 7) & 0xFF);
  return s;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

uint32_t LastError() {
  uint32_t value = 0;
  return MVMSGetLastError(&value) == XFR_OK ? value : 0xFFFFFFFFu;
}

class SrvlinkTest : public testing::Test {
 protected:
  void SetUp() override {
    local_ = root_.path() + "/c/in";
    fs::create_directories(local_);
    StartServer({});
    ASSERT_EQ(MVMSInitialize(0, nullptr), XFR_OK);
    CMvmsClient::Instance().SetPoolWaitForTesting(kDeadline);
    CMvmsClient::Instance().SetCaFileForTesting("");
  }
  void TearDown() override {
    EXPECT_EQ(MVMSCleanup(), XFR_OK);
    if (server_) server_->ReleaseBodies();
    server_.reset();
  }

  void StartServer(mgmtserver::StandIn::Options options) {
    if (server_) server_->Stop();
    options.root = root_.path() + "/server";
    server_ = std::make_unique<mgmtserver::StandIn>(options);
    ASSERT_TRUE(server_->Start());
  }

  void PutPackage(const std::string& name, const std::string& bytes) {
    std::ofstream(root_.path() + "/server/files/" + name, std::ios::binary) << bytes;
  }

  MVMSConnection Connect(const char* user = nullptr, const char* password = nullptr) {
    MVMSConnection c = nullptr;
    EXPECT_EQ(MVMSConnect(server_->Url().c_str(), user, password, &c), XFR_OK);
    return c;
  }

  // Names in the local folder, for "nothing else was left" checks.
  std::set<std::string> LocalFiles() const {
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(local_)) names.insert(e.path().filename().string());
    return names;
  }

  testing_support::TempMachineRoot root_;
  std::string local_;
  std::unique_ptr<mgmtserver::StandIn> server_;
};

TEST_F(SrvlinkTest, SendsTheExactRequestLinesOnOneKeptConnection) {
  MVMSConnection c = Connect();
  uint16_t major = 0, minor = 0;
  ASSERT_EQ(MVMSGetVersion(c, &major, &minor), XFR_OK);
  EXPECT_EQ(major, 2);
  EXPECT_EQ(minor, 10);

  const char* ids[] = {"ws 1", "\xE4"};
  char name[1040];
  uint32_t size = sizeof name;
  server_->SetPackageName("/mvms/files/4-ws1.pkg?Type=4");
  ASSERT_EQ(MVMSGetPackageName(c, 5, 2, ids, name, &size), XFR_OK);
  EXPECT_STREQ(name, "/mvms/files/4-ws1.pkg?Type=4");
  EXPECT_EQ(size, std::strlen(name) + 1);

  std::ofstream(local_ + "/a.req", std::ios::binary) << "request";
  const char* ws[] = {"ws1"};
  char assigned[1040] = "a.req";
  int32_t sent = sizeof assigned;
  ASSERT_EQ(MVMSSendPackage(c, 13, 1, ws, "C:\\in\\a.req", assigned, &sent), XFR_OK);

  PutPackage("4-ws1.pkg", "policy");
  ASSERT_EQ(MVMSDownloadFile(c, name, "C:\\in\\policy.bpf", nullptr, nullptr, "17"), XFR_OK);

  EXPECT_EQ(server_->RequestLines(),
            (std::vector<std::string>{
                "GET /mvms?MVMSCommand=GetVersion HTTP/1.0",
                "GET /mvms?MVMSCommand=CompileName&Type=5&Identity0=ws%201&Identity1=%E4"
                "&Encoding=UTF-8 HTTP/1.0",
                "POST /mvms?MVMSCommand=UploadPackage&Type=13&Identity0=ws1&Encoding=UTF-8"
                "&FileName=a.req HTTP/1.0",
                "GET /mvms/files/4-ws1.pkg?Type=4&Counter=17 HTTP/1.0"}));
  const auto requests = server_->Requests();
  for (const auto& r : requests) {
    EXPECT_EQ(r.user_agent, "Morvask Management Server Agent 4.50");
    EXPECT_EQ(r.connection, "Keep-Alive");
    EXPECT_EQ(r.authorization, "");  // no credentials before the server asks
    EXPECT_EQ(r.content_type, "");
    // The pool entry's connection stayed open for every request.
    EXPECT_EQ(r.remote_port, requests[0].remote_port);
  }
  EXPECT_EQ(requests[2].body_size, 7u);
  EXPECT_EQ(MVMSDisconnect(c), XFR_OK);
}

TEST_F(SrvlinkTest, VersionBodies) {
  struct Case {
    std::string body;
    XfrErrorCode want;
    uint16_t major, minor;
  } cases[] = {
      {"2.10", XFR_OK, 2, 10},
      {"3.0\r\n", XFR_OK, 3, 0},
      {"7", XFR_ERR_GENERAL, 0, 0},
      {"", XFR_ERR_GENERAL, 0, 0},
      {"1." + std::string(509, '0'), XFR_OK, 1, 0},  // 511 bytes
      {"1." + std::string(510, '0'), XFR_ERR_GENERAL, 0, 0},  // 512 bytes
  };
  MVMSConnection c = Connect();
  for (const auto& k : cases) {
    server_->SetVersion(k.body);
    uint16_t major = 0, minor = 0;
    EXPECT_EQ(MVMSGetVersion(c, &major, &minor), k.want) << k.body.size();
    if (k.want == XFR_OK) {
      EXPECT_EQ(major, k.major);
      EXPECT_EQ(minor, k.minor);
    }
  }
}

TEST_F(SrvlinkTest, EveryStatusOfTheTable) {
  struct Case {
    int status;
    XfrErrorCode name_answer;  // CompileName
    XfrErrorCode version_answer;
    XfrErrorCode download_answer;
  } cases[] = {
      {304, 13, 4, 13}, {400, 12, 12, 12}, {404, 46, 46, 10}, {407, 9, 9, 9},
      {409, 13, 4, 13}, {500, 1, 1, 1},    {501, 12, 12, 12}, {504, 13, 4, 13},
      {302, 1, 1, 1},   {403, 1, 1, 1},
  };
  MVMSConnection c = Connect();
  PutPackage("4-ws1.pkg", "x");
  const char* ids[] = {"ws1"};
  for (const auto& k : cases) {
    char name[64];
    uint32_t size = sizeof name;
    server_->FailNext(k.status);
    EXPECT_EQ(MVMSGetPackageName(c, 4, 1, ids, name, &size), k.name_answer) << k.status;
    EXPECT_STREQ(name, "");
    server_->FailNext(k.status);
    uint16_t major, minor;
    EXPECT_EQ(MVMSGetVersion(c, &major, &minor), k.version_answer) << k.status;
    if (k.version_answer == XFR_ERR_NETWORK) {
      EXPECT_EQ(LastError(), 58u);
    }
    server_->FailNext(k.status);
    EXPECT_EQ(MVMSDownloadFile(c, "/mvms/files/4-ws1.pkg?Type=4", "C:\\in\\p.pkg", nullptr,
                               nullptr, nullptr),
              k.download_answer)
        << k.status;
    EXPECT_TRUE(LocalFiles().empty());
  }
  // 407 is answered without a retry: one request each.
  server_->ClearRequests();
  server_->FailNext(407);
  uint16_t major, minor;
  EXPECT_EQ(MVMSGetVersion(c, &major, &minor), XFR_ERR_ACCESS_DENIED);
  EXPECT_EQ(server_->Requests().size(), 1u);
}

TEST_F(SrvlinkTest, OneRetryWithCredentialsAfter401) {
  server_->RequireCredentials("agent", "s3cr#t:x");
  MVMSConnection c = Connect("agent", "s3cr#t:x");
  uint16_t major, minor;
  ASSERT_EQ(MVMSGetVersion(c, &major, &minor), XFR_OK);
  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].authorization, "");
  EXPECT_EQ(requests[1].authorization.rfind("Basic ", 0), 0u);
  EXPECT_EQ(requests[0].line, requests[1].line);

  // A second 401 answers 9, after exactly one retry.
  EXPECT_EQ(MVMSDisconnect(c), XFR_OK);
  c = Connect("agent", "wrong");
  server_->ClearRequests();
  EXPECT_EQ(MVMSGetVersion(c, &major, &minor), XFR_ERR_ACCESS_DENIED);
  EXPECT_EQ(server_->Requests().size(), 2u);
  EXPECT_EQ(MVMSDisconnect(c), XFR_OK);

  // Credentials in the URL serve as well, and never appear in a request line.
  server_->ClearRequests();
  std::string url = server_->Url();
  url.insert(std::strlen("http://"), "agent:s3cr%23t%3Ax@");
  ASSERT_EQ(MVMSConnect(url.c_str(), nullptr, nullptr, &c), XFR_OK);
  EXPECT_EQ(MVMSGetVersion(c, &major, &minor), XFR_OK);
  for (const auto& r : server_->Requests()) {
    EXPECT_EQ(r.line.find("s3cr"), std::string::npos) << r.line;
    EXPECT_EQ(r.line.find("agent"), std::string::npos) << r.line;
  }
  uint32_t detail = 0;
  MVMSGetLastError(&detail);
  EXPECT_NE(detail, 0u);  // whatever is stored, it is a number, never the password
}

TEST_F(SrvlinkTest, UploadSendsTheWholeFileAndKeepsTheSentSize) {
  MVMSConnection c = Connect();
  const std::string package = Pattern(100000);
  std::ofstream(local_ + "/up.pkg", std::ios::binary) << package;
  const char* ids[] = {"ws1"};
  char name[64] = "up.pkg";
  int32_t size = sizeof name;
  ASSERT_EQ(MVMSSendPackage(c, 6, 1, ids, "C:\\in\\up.pkg", name, &size), XFR_OK);
  EXPECT_STREQ(name, "1-up.pkg");
  EXPECT_EQ(size, 100000);  // the size sent, not the length of the assigned name
  EXPECT_EQ(Slurp(root_.path() + "/server/uploads/1-up.pkg"), package);

  // Capacity 0: the answer is not read, the size is still the size sent.
  size = 0;
  ASSERT_EQ(MVMSSendPackage(c, 6, 1, ids, "C:\\in\\up.pkg", nullptr, &size), XFR_OK);
  EXPECT_EQ(size, 100000);

  // An assigned name that does not fit the buffer.
  char small[4] = "";
  size = sizeof small;
  EXPECT_EQ(MVMSSendPackage(c, 6, 1, ids, "C:\\in\\up.pkg", small, &size), XFR_ERR_GENERAL);

  // A missing file: 14, nothing sent, the size stays -1.
  server_->ClearRequests();
  size = sizeof name;
  EXPECT_EQ(MVMSSendPackage(c, 6, 1, ids, "C:\\in\\none.pkg", name, &size),
            XFR_ERR_FILE_NOT_FOUND);
  EXPECT_EQ(size, -1);
  EXPECT_TRUE(server_->Requests().empty());
  // A file of 4 GB or more cannot be sent whole (a sparse file: nothing is read).
  fs::resize_file(local_ + "/up.pkg", 0);
  fs::resize_file(local_ + "/up.pkg", uint64_t{4} << 30);
  size = sizeof name;
  EXPECT_EQ(MVMSSendPackage(c, 6, 1, ids, "C:\\in\\up.pkg", name, &size),
            XFR_ERR_OUT_OF_MEMORY);
  EXPECT_EQ(size, -1);
  EXPECT_TRUE(server_->Requests().empty());
  std::ofstream(local_ + "/up.pkg", std::ios::binary | std::ios::trunc) << package;
  // A refused upload leaves -1 as well.
  server_->FailNext(409);
  size = sizeof name;
  EXPECT_EQ(MVMSSendPackage(c, 6, 1, ids, "C:\\in\\up.pkg", name, &size), XFR_ERR_FAILED);
  EXPECT_EQ(size, -1);
}

TEST_F(SrvlinkTest, DownloadReportsEachBlockAndGivesTheFinalNameAtTheEnd) {
  MVMSConnection c = Connect();
  const std::string package = Pattern(1300);
  PutPackage("big.pkg", package);
  Recorder recorder;
  t_recorder = &recorder;
  ASSERT_EQ(MVMSDownloadFile(c, "/mvms/files/big.pkg?Type=4", "C:\\in\\big.pkg", &OnProgress,
                             recorder.rec(), nullptr),
            XFR_OK);
  EXPECT_EQ(Slurp(local_ + "/big.pkg"), package);
  EXPECT_EQ(LocalFiles(), std::set<std::string>{"big.pkg"});
  ASSERT_EQ(recorder.reports.size(), 3u);
  const Report& first = recorder.reports[0];
  EXPECT_EQ(+first.phase, 1);
  EXPECT_EQ(+first.state, 6);
  EXPECT_EQ(first.count, 512u);
  EXPECT_EQ(first.name.rfind("C:\\in\\$Xf", 0), 0u) << first.name;  // the working name
  EXPECT_EQ(first.data, package.substr(0, 512));
  EXPECT_EQ(recorder.reports[1].count, 1024u);
  EXPECT_EQ(recorder.reports[1].name, "C:\\in\\big.pkg");
  EXPECT_TRUE(recorder.reports[1].data.empty());
  EXPECT_EQ(recorder.reports[2].count, 1300u);
  EXPECT_EQ(platform::GetLE32(recorder.record + MVMS_STATUS_COUNT_OFFSET), 1300u);

  // Shorter than one block: no report, and the file is whole after the call.
  recorder.reports.clear();
  PutPackage("small.pkg", "tiny");
  ASSERT_EQ(MVMSDownloadFile(c, "/mvms/files/small.pkg", "C:\\in\\small.pkg", &OnProgress,
                             recorder.rec(), nullptr),
            XFR_OK);
  EXPECT_TRUE(recorder.reports.empty());
  EXPECT_EQ(Slurp(local_ + "/small.pkg"), "tiny");
  EXPECT_EQ(platform::GetLE32(recorder.record + MVMS_STATUS_COUNT_OFFSET), 4u);
  t_recorder = nullptr;
}

TEST_F(SrvlinkTest, ALargeDownloadArrivesWholeWithAReportPerBlock) {
  // Bodies reach the file in large pieces: sizes around and across those pieces.
  MVMSConnection c = Connect();
  Recorder recorder;
  t_recorder = &recorder;
  for (size_t size : {size_t{1} << 20, (size_t{3} << 20) + 100, (size_t{1} << 20) + 512}) {
    SCOPED_TRACE(size);
    const std::string package = Pattern(size);
    PutPackage("large.pkg", package);
    recorder.reports.clear();
    ASSERT_EQ(MVMSDownloadFile(c, "/mvms/files/large.pkg", "C:\\in\\large.pkg", &OnProgress,
                               recorder.rec(), nullptr),
              XFR_OK);
    EXPECT_TRUE(Slurp(local_ + "/large.pkg") == package);
    EXPECT_EQ(LocalFiles(), std::set<std::string>{"large.pkg"});
    ASSERT_EQ(recorder.reports.size(), (size + 511) / 512);
    for (size_t i = 0; i < recorder.reports.size(); ++i) {
      ASSERT_EQ(recorder.reports[i].count, std::min<size_t>((i + 1) * 512, size)) << i;
    }
    EXPECT_EQ(recorder.reports[0].data, package.substr(0, 512));
    EXPECT_EQ(platform::GetLE32(recorder.record + MVMS_STATUS_COUNT_OFFSET), size);
  }
  t_recorder = nullptr;
}

TEST_F(SrvlinkTest, ABodyCutOffLeavesTheOldFileUnderTheFinalName) {
  MVMSConnection c = Connect();
  PutPackage("p.bpf", Pattern(20000));
  std::ofstream(local_ + "/p.bpf", std::ios::binary) << "the good old policy";
  server_->AbortNextBodyAfter(5000);
  EXPECT_EQ(MVMSDownloadFile(c, "/mvms/files/p.bpf", "C:\\in\\p.bpf", nullptr, nullptr, nullptr),
            XFR_ERR_NETWORK);
  EXPECT_EQ(LastError(), 12030u);
  EXPECT_EQ(Slurp(local_ + "/p.bpf"), "the good old policy");
  EXPECT_EQ(LocalFiles(), std::set<std::string>{"p.bpf"});
  // The connection serves the next request.
  EXPECT_EQ(MVMSDownloadFile(c, "/mvms/files/p.bpf", "C:\\in\\p.bpf", nullptr, nullptr, nullptr),
            XFR_OK);
  EXPECT_EQ(Slurp(local_ + "/p.bpf"), Pattern(20000));
}

TEST_F(SrvlinkTest, ALocalFileThatCannotBeOpenedDrainsTheBodyAndFails) {
  MVMSConnection c = Connect();
  PutPackage("d.pkg", Pattern(30000));
  EXPECT_EQ(MVMSDownloadFile(c, "/mvms/files/d.pkg", "C:\\nofolder\\d.pkg", nullptr, nullptr,
                             nullptr),
            XFR_ERR_GENERAL);
  EXPECT_EQ(LastError(), 3u);  // the path was not found
  // The body was read to its end, so the kept connection serves the next request.
  EXPECT_EQ(MVMSDownloadFile(c, "/mvms/files/d.pkg", "C:\\in\\d.pkg", nullptr, nullptr, nullptr),
            XFR_OK);
  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].remote_port, requests[1].remote_port);
}

TEST_F(SrvlinkTest, AnEmptyBodyIsNoPackage) {
  MVMSConnection c = Connect();
  PutPackage("empty.pkg", "");
  std::ofstream(local_ + "/e.pkg", std::ios::binary) << "old";
  EXPECT_EQ(MVMSDownloadFile(c, "/mvms/files/empty.pkg", "C:\\in\\e.pkg", nullptr, nullptr,
                             nullptr),
            XFR_ERR_NO_PACKAGE);
  EXPECT_EQ(Slurp(local_ + "/e.pkg"), "old");
  EXPECT_EQ(LocalFiles(), std::set<std::string>{"e.pkg"});
}

TEST_F(SrvlinkTest, NamesAndCountersThatWouldBreakTheRequestLineAreRefused) {
  MVMSConnection c = Connect();
  server_->ClearRequests();
  for (const char* bad : {"/mvms/files/a.pkg\r\nX-Injected: 1", "/mvms/files/a b", "/a#frag", ""}) {
    EXPECT_EQ(MVMSDownloadFile(c, bad, "C:\\in\\a.pkg", nullptr, nullptr, nullptr),
              XFR_ERR_BAD_ARGUMENT);
  }
  EXPECT_EQ(MVMSDownloadFile(c, "/mvms/files/a.pkg", "C:\\in\\a.pkg", nullptr, nullptr, "1\n2"),
            XFR_ERR_BAD_ARGUMENT);
  EXPECT_EQ(MVMSDownloadFile(c, nullptr, "C:\\in\\a.pkg", nullptr, nullptr, nullptr),
            XFR_ERR_BAD_ARGUMENT);
  EXPECT_EQ(MVMSDownloadFile(c, "/x", nullptr, nullptr, nullptr, nullptr), XFR_ERR_BAD_ARGUMENT);
  EXPECT_TRUE(server_->Requests().empty());
  // A name without a leading "/" stays on the connection's server.
  PutPackage("a.pkg", "A");
  EXPECT_EQ(MVMSDownloadFile(c, "mvms/files/a.pkg", "C:\\in\\a.pkg", nullptr, nullptr, nullptr),
            XFR_OK);
  EXPECT_EQ(MVMSDownloadFile(c, "@127.0.0.2/mvms/files/a.pkg", "C:\\in\\b.pkg", nullptr, nullptr,
                             nullptr),
            XFR_ERR_NO_PACKAGE);
  EXPECT_EQ(server_->Requests().back().line, "GET /@127.0.0.2/mvms/files/a.pkg HTTP/1.0");
}

TEST_F(SrvlinkTest, TheCallbackEndsADownloadInTheMiddle) {
  MVMSConnection c = Connect();
  PutPackage("slow.pkg", Pattern(50000));
  std::ofstream(local_ + "/slow.pkg", std::ios::binary) << "old";
  for (int32_t state : {9, 11}) {
    server_->HoldNextBodyAfter(4096);
    Recorder recorder;
    recorder.set_state_at_report = 2;  // the body is still coming: the server holds the rest
    recorder.new_state = state;
    t_recorder = &recorder;
    EXPECT_EQ(MVMSDownloadFile(c, "/mvms/files/slow.pkg", "C:\\in\\slow.pkg", &OnProgress,
                               recorder.rec(), nullptr),
              state == 9 ? XFR_ERR_FAILED : XFR_ERR_ENDED);
    t_recorder = nullptr;
    EXPECT_EQ(recorder.reports.size(), 3u);
    EXPECT_EQ(Slurp(local_ + "/slow.pkg"), "old");
    EXPECT_EQ(LocalFiles(), std::set<std::string>{"slow.pkg"});
    server_->ReleaseBodies();
  }
  // The entry serves the next download whole.
  EXPECT_EQ(MVMSDownloadFile(c, "/mvms/files/slow.pkg", "C:\\in\\slow.pkg", nullptr, nullptr,
                             nullptr),
            XFR_OK);
  EXPECT_EQ(Slurp(local_ + "/slow.pkg"), Pattern(50000));
}

// The server stops sending in the middle of the body and the caller wants the download ended:
// the repeated report carries the wish to srvlink although no data arrives.
TEST_F(SrvlinkTest, AStalledDownloadEndsWhenTheCallerCancels) {
  MVMSConnection c = Connect();
  PutPackage("stall.pkg", Pattern(50000));
  static std::atomic<bool> cancel{false};
  static std::atomic<int> repeats{0};
  cancel = false;
  repeats = 0;
  struct Seen {
    static void OnProgress(XfrTransferStatus* record, void* data, uint32_t) {
      auto* bytes = reinterpret_cast<uint8_t*>(record);
      const uint32_t count = platform::GetLE32(bytes + MVMS_STATUS_COUNT_OFFSET);
      if (data == nullptr && count == 4096) repeats.fetch_add(1);
      if (cancel.load()) platform::PutLE32(bytes + MVMS_STATUS_STATE_OFFSET, 9);
    }
  };
  server_->HoldNextBodyAfter(4096);
  uint8_t record[MVMS_STATUS_RECORD_SIZE] = {};
  auto download = std::async(std::launch::async, [&] {
    return MVMSDownloadFile(c, "/mvms/files/stall.pkg", "C:\\in\\stall.pkg", &Seen::OnProgress,
                            reinterpret_cast<XfrTransferStatus*>(record), nullptr);
  });
  // Stalled with 4096 bytes in: the last report comes again while nothing arrives.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while ((server_->HeldBodies() == 0 || repeats.load() == 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  const bool repeated = server_->HeldBodies() == 1 && repeats.load() > 0;
  if (!repeated) server_->ReleaseBodies();  // the download ends on its own: no wait for it
  ASSERT_TRUE(repeated);
  cancel = true;
  // Ended while the server still holds the body back (only its own 5-minute limit would end it
  // otherwise).
  const bool ended = download.wait_for(kDeadline) == std::future_status::ready;
  server_->ReleaseBodies();
  ASSERT_TRUE(ended);
  EXPECT_EQ(download.get(), XFR_ERR_FAILED);
  EXPECT_TRUE(LocalFiles().empty());
  // The entry serves the next download whole.
  cancel = false;
  EXPECT_EQ(MVMSDownloadFile(c, "/mvms/files/stall.pkg", "C:\\in\\stall.pkg", nullptr, nullptr,
                             nullptr),
            XFR_OK);
  EXPECT_EQ(Slurp(local_ + "/stall.pkg"), Pattern(50000));
}

TEST_F(SrvlinkTest, CleanupWhileADownloadRunsLetsItFinish) {
  MVMSConnection c = Connect();
  PutPackage("run.pkg", Pattern(40000));
  server_->HoldNextBodyAfter(8192);
  auto download = std::async(std::launch::async, [&] {
    return MVMSDownloadFile(c, "/mvms/files/run.pkg", "C:\\in\\run.pkg", nullptr, nullptr,
                            nullptr);
  });
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (server_->HeldBodies() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(server_->HeldBodies(), 1);
  // The pool is emptied under the running request; its entry lives until the request ends.
  EXPECT_EQ(MVMSCleanup(), XFR_OK);
  server_->ReleaseBodies();
  EXPECT_EQ(download.get(), XFR_OK);
  EXPECT_EQ(Slurp(local_ + "/run.pkg"), Pattern(40000));
  EXPECT_EQ(MVMSDisconnect(c), XFR_ERR_BAD_ARGUMENT);
}

TEST_F(SrvlinkTest, ABusyEntryIsNeverHandedOutTwice) {
  MVMSConnection a = Connect();
  MVMSConnection b = Connect();
  ASSERT_NE(a, b);
  // Both in use: a third caller waits, and gets nothing when no entry comes free in time.
  CMvmsClient::Instance().SetPoolWaitForTesting(100ms);
  MVMSConnection third = nullptr;
  EXPECT_EQ(MVMSConnect(server_->Url().c_str(), nullptr, nullptr, &third), XFR_ERR_GENERAL);
  EXPECT_EQ(third, nullptr);
  EXPECT_EQ(LastError(), 12001u);

  CMvmsClient::Instance().SetPoolWaitForTesting(kDeadline);
  auto waiter = std::async(std::launch::async, [&] {
    MVMSConnection c = nullptr;
    XfrErrorCode rc = MVMSConnect(server_->Url().c_str(), nullptr, nullptr, &c);
    return std::make_pair(rc, c);
  });
  EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
  ASSERT_EQ(MVMSDisconnect(a), XFR_OK);
  auto [rc, c] = waiter.get();
  EXPECT_EQ(rc, XFR_OK);
  EXPECT_EQ(c, a);  // the freed entry
  EXPECT_EQ(MVMSDisconnect(a), XFR_OK);
  EXPECT_EQ(MVMSDisconnect(a), XFR_ERR_BAD_ARGUMENT);  // no longer in use
  uint16_t major, minor;
  EXPECT_EQ(MVMSGetVersion(a, &major, &minor), XFR_ERR_BAD_ARGUMENT);
  EXPECT_EQ(MVMSDisconnect(b), XFR_OK);
}

TEST_F(SrvlinkTest, ManyThreadsShareThePool) {
  const std::string package = Pattern(300000, 3);
  PutPackage("m.pkg", package);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        MVMSConnection c = nullptr;
        if (MVMSConnect(server_->Url().c_str(), nullptr, nullptr, &c) != XFR_OK) {
          ++failures;
          continue;
        }
        const std::string path = "C:\\in\\m" + std::to_string(t) + ".pkg";
        if (MVMSDownloadFile(c, "/mvms/files/m.pkg", path.c_str(), nullptr, nullptr, nullptr) !=
            XFR_OK) {
          ++failures;
        }
        if (MVMSDisconnect(c) != XFR_OK) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(Slurp(local_ + "/m" + std::to_string(t) + ".pkg"), package);
}

TEST_F(SrvlinkTest, TheLastErrorIsPerThread) {
  std::thread([] {
    uint32_t value = 0;
    EXPECT_EQ(MVMSGetLastError(&value), XFR_ERR_GENERAL);  // a thread that never failed
    EXPECT_EQ(value, 0xFFFFFFFFu);
  }).join();
  // A server that is not there: 4, with "cannot connect" for this thread only.
  const int port = server_->port();
  server_->Stop();
  MVMSConnection c = nullptr;
  ASSERT_EQ(MVMSConnect(("http://127.0.0.1:" + std::to_string(port) + "/mvms").c_str(), nullptr,
                        nullptr, &c),
            XFR_OK);
  uint16_t major, minor;
  EXPECT_EQ(MVMSGetVersion(c, &major, &minor), XFR_ERR_NETWORK);
  EXPECT_EQ(LastError(), 12029u);
  std::thread([] {
    uint32_t other = 0;
    EXPECT_EQ(MVMSGetLastError(&other), XFR_ERR_GENERAL);
    EXPECT_EQ(other, 0xFFFFFFFFu);
  }).join();
  EXPECT_EQ(LastError(), 12029u);
}

TEST_F(SrvlinkTest, SessionRules) {
  EXPECT_EQ(MVMSInitialize(0, nullptr), XFR_OK);  // already open
  MVMSConnection c = Connect();
  EXPECT_EQ(MVMSConnect(server_->Url().c_str(), nullptr, nullptr, nullptr), XFR_ERR_BAD_ARGUMENT);
  MVMSConnection bad = nullptr;
  EXPECT_EQ(MVMSConnect("ftp://127.0.0.1/x", nullptr, nullptr, &bad), XFR_ERR_GENERAL);
  EXPECT_EQ(LastError(), 12006u);
  EXPECT_EQ(MVMSCleanup(), XFR_OK);
  // After cleanup the old handle is gone and nothing connects until the next initialisation.
  EXPECT_EQ(MVMSDisconnect(c), XFR_ERR_BAD_ARGUMENT);
  EXPECT_EQ(MVMSConnect(server_->Url().c_str(), nullptr, nullptr, &bad), XFR_ERR_GENERAL);
  EXPECT_EQ(MVMSInitialize(1, ""), XFR_ERR_BAD_ARGUMENT);
  EXPECT_EQ(MVMSInitialize(1, nullptr), XFR_ERR_BAD_ARGUMENT);
  ASSERT_EQ(MVMSInitialize(0, nullptr), XFR_OK);
  c = Connect();
  uint16_t major, minor;
  EXPECT_EQ(MVMSGetVersion(c, &major, &minor), XFR_OK);
}

TEST_F(SrvlinkTest, RequestsGoThroughTheNamedProxy) {
  // The stand-in answers a proxy's absolute-form request line just as well; what matters is that
  // the request reached the proxy with the server's full URL.
  EXPECT_EQ(MVMSCleanup(), XFR_OK);
  const std::string proxy = "127.0.0.1:" + std::to_string(server_->port());
  ASSERT_EQ(MVMSInitialize(1, proxy.c_str()), XFR_OK);
  MVMSConnection c = nullptr;
  ASSERT_EQ(MVMSConnect("http://mgmt.invalid:81/mvms", nullptr, nullptr, &c), XFR_OK);
  uint16_t major, minor;
  MVMSGetVersion(c, &major, &minor);
  ASSERT_FALSE(server_->Requests().empty());
  EXPECT_EQ(server_->Requests().back().line,
            "GET http://mgmt.invalid:81/mvms?MVMSCommand=GetVersion HTTP/1.0");
}

// The other process of a two-process test: this test program run again with `filter` and `extra`
// added to its environment, as a process of its own. A forked copy of this threaded program could
// inherit a lock (the allocator's among them) that another thread held at the fork.
pid_t StartOtherProcess(const std::string& filter, const std::vector<std::string>& extra) {
  std::vector<std::string> env_text = extra;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string flag = "--gtest_filter=" + filter;
  char* argv[] = {self.data(), flag.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, env.data()) != 0) return -1;
  return pid;
}

bool EndedWell(pid_t pid) {
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

int EnvInt(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atoi(v) : -1;
}

// Run by TwoProcessesShareThePoolGuard: another process that loaded srvlink holds the pool's
// guard for writing until told to let go.
TEST(SrvlinkOtherProcess, HoldsThePoolGuard) {
  const int to_parent = EnvInt("MV_SRVLINK_TO_PARENT"), from_parent = EnvInt("MV_SRVLINK_TO_CHILD");
  if (to_parent < 0 || from_parent < 0) GTEST_SKIP() << "run by TwoProcessesShareThePoolGuard";
  SingleWriterMultiReaderGuard guard;
  ASSERT_TRUE(guard.Open(kPoolGuardName));
  ASSERT_TRUE(guard.TryLockWrite(kGuardInfinite));
  char byte = 'h';
  ASSERT_EQ(write(to_parent, &byte, 1), 1);
  ASSERT_EQ(read(from_parent, &byte, 1), 1);
  guard.UnlockWrite();
  guard.Close();
}

TEST_F(SrvlinkTest, TwoProcessesShareThePoolGuard) {
  int to_child[2], to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  const pid_t pid = StartOtherProcess(
      "SrvlinkOtherProcess.HoldsThePoolGuard",
      {"MV_SRVLINK_TO_PARENT=" + std::to_string(to_parent[1]),
       "MV_SRVLINK_TO_CHILD=" + std::to_string(to_child[0])});
  ASSERT_GT(pid, 0);
  char byte = 0;
  ASSERT_EQ(read(to_parent[0], &byte, 1), 1);
  auto connect = std::async(std::launch::async, [&] {
    MVMSConnection c = nullptr;
    return MVMSConnect(server_->Url().c_str(), nullptr, nullptr, &c);
  });
  // While the other process holds the guard, this one cannot change its pool.
  EXPECT_EQ(connect.wait_for(300ms), std::future_status::timeout);
  ASSERT_EQ(write(to_child[1], "g", 1), 1);
  EXPECT_EQ(connect.get(), XFR_OK);
  EXPECT_TRUE(EndedWell(pid));
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(fd);
}

// Run by AnotherUserCannotHoldThePoolGuard: another user's process tries to open the guard.
TEST(SrvlinkOtherProcess, AnotherUserOpensThePoolGuard) {
  if (std::getenv("MV_SRVLINK_OTHER_USER") == nullptr) {
    GTEST_SKIP() << "run by AnotherUserCannotHoldThePoolGuard";
  }
  ASSERT_EQ(setgid(65534), 0);
  ASSERT_EQ(setuid(65534), 0);
  SingleWriterMultiReaderGuard guard;
  if (guard.Open(kPoolGuardName)) {
    guard.TryLockWrite(kGuardInfinite);  // what a squatter would do
    ADD_FAILURE() << "another user opened the pool's guard";
  }
}

TEST_F(SrvlinkTest, AnotherUserCannotHoldThePoolGuard) {
  EXPECT_TRUE(EndedWell(
      StartOtherProcess("SrvlinkOtherProcess.AnotherUserOpensThePoolGuard", {"MV_SRVLINK_OTHER_USER=1"})));
  MVMSConnection c = Connect();
  uint16_t major, minor;
  EXPECT_EQ(MVMSGetVersion(c, &major, &minor), XFR_OK);
}

// Run by TwoProcessesTransferAtOnce.
TEST(SrvlinkOtherProcess, DownloadsWhileTheFirstDoes) {
  const char* url = std::getenv("MV_SRVLINK_OTHER_PROCESS_URL");
  if (url == nullptr) GTEST_SKIP() << "run by SrvlinkTest.TwoProcessesTransferAtOnce";
  ASSERT_EQ(MVMSInitialize(0, nullptr), XFR_OK);
  for (int i = 0; i < 5; ++i) {
    MVMSConnection c = nullptr;
    ASSERT_EQ(MVMSConnect(url, nullptr, nullptr, &c), XFR_OK);
    EXPECT_EQ(MVMSDownloadFile(c, "/mvms/files/two.pkg", "C:\\in\\child.pkg", nullptr, nullptr,
                               nullptr),
              XFR_OK);
    EXPECT_EQ(MVMSDisconnect(c), XFR_OK);
  }
  EXPECT_EQ(MVMSCleanup(), XFR_OK);
}

TEST_F(SrvlinkTest, TwoProcessesTransferAtOnce) {
  const std::string package = Pattern(200000, 5);
  PutPackage("two.pkg", package);
  EXPECT_EQ(MVMSCleanup(), XFR_OK);  // the other process starts from a closed session of its own
  const pid_t pid = StartOtherProcess("SrvlinkOtherProcess.DownloadsWhileTheFirstDoes",
                                      {"MV_SRVLINK_OTHER_PROCESS_URL=" + server_->Url()});
  ASSERT_GT(pid, 0);
  ASSERT_EQ(MVMSInitialize(0, nullptr), XFR_OK);
  for (int i = 0; i < 5; ++i) {
    MVMSConnection c = Connect();
    EXPECT_EQ(MVMSDownloadFile(c, "/mvms/files/two.pkg", "C:\\in\\parent.pkg", nullptr, nullptr,
                               nullptr),
              XFR_OK);
    EXPECT_EQ(MVMSDisconnect(c), XFR_OK);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(Slurp(local_ + "/child.pkg"), package);
  EXPECT_EQ(Slurp(local_ + "/parent.pkg"), package);
}

TEST_F(SrvlinkTest, HttpsChecksTheServerCertificate) {
  const std::string dir = root_.path() + "/tls";
  fs::create_directories(dir);
  const std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
      " -addext subjectAltName=IP:127.0.0.1 -keyout " + dir + "/key.pem -out " + dir +
      "/cert.pem >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  mgmtserver::StandIn::Options options;
  options.cert_file = dir + "/cert.pem";
  options.key_file = dir + "/key.pem";
  StartServer(options);
  ASSERT_EQ(server_->Url().rfind("https://", 0), 0u);

  MVMSConnection c = Connect();
  uint16_t major, minor;
  // A certificate nobody vouches for: refused.
  EXPECT_EQ(MVMSGetVersion(c, &major, &minor), XFR_ERR_NETWORK);
  EXPECT_EQ(LastError(), 12045u);
  EXPECT_TRUE(server_->Requests().empty());
  // Trusted: served.
  CMvmsClient::Instance().SetCaFileForTesting(options.cert_file);
  EXPECT_EQ(MVMSGetVersion(c, &major, &minor), XFR_OK);
  EXPECT_EQ(major, 2);
}

}  // namespace
}  // namespace srvlink
