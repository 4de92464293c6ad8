// srvlink against answers that no sound server sends, on a pool entry whose connection has already
// served a request: each request ends with a clean error or a success, and what one answer leaves
// in the client never reaches the next one. The raw stand-in sends the answers byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/mgmtserver/raw_stand_in.h"
#include "tests/support/temp_root.h"
#include "transfer/srvlink/mvms_client.h"
#include "transfer/srvlink/srvlink.h"

namespace srvlink {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An ordinary answer with its length announced: the connection stays open for the next request.
std::string Ok11(const std::string& body, const std::string& headers = "") {
  return "HTTP/1.1 200 OK\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

class HostileAnswersTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.path() + "/c/in");
    ASSERT_TRUE(server_.Start());
    ASSERT_EQ(MVMSInitialize(0, nullptr), XFR_OK);
    CMvmsClient::Instance().SetPoolWaitForTesting(std::chrono::minutes(1));
    ASSERT_EQ(MVMSConnect(server_.Url().c_str(), nullptr, nullptr, &c_), XFR_OK);
  }
  void TearDown() override {
    EXPECT_EQ(MVMSCleanup(), XFR_OK);
    server_.Stop();
  }

  testing_support::TempMachineRoot root_;
  mgmtserver::RawStandIn server_;
  MVMSConnection c_ = nullptr;
};

// A download with one ordinary header, then a version answer whose first header line is folded:
// the folded line must not continue a header of the earlier answer.
TEST_F(HostileAnswersTest, AFoldedFirstLineAfterADownloadOnTheSameConnection) {
  server_.Answer(Ok11("package", "X-A: b\r\n"));
  server_.Answer("HTTP/1.0 200 OK\r\n folded: x\r\n\r\n2.10", true);
  ASSERT_EQ(MVMSDownloadFile(c_, "/mvms/files/a.pkg", "C:\\in\\a.pkg", nullptr, nullptr, nullptr),
            XFR_OK);
  EXPECT_EQ(Slurp(root_.path() + "/c/in/a.pkg"), "package");
  uint16_t major = 0, minor = 0;
  const XfrErrorCode rc = MVMSGetVersion(c_, &major, &minor);
  EXPECT_TRUE(rc == XFR_OK || rc == XFR_ERR_NETWORK) << rc;
  if (rc == XFR_OK) {
    EXPECT_EQ(major * 100 + minor, 210);
  }
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].line, "GET /mvms?MVMSCommand=GetVersion HTTP/1.0");
  EXPECT_EQ(requests[1].remote_port, requests[0].remote_port) << "the connection was reused";
}

enum class Ask { kVersion, kDownload };

struct HostileCase {
  const char* name;
  std::string answer;
  bool close_after;
  Ask ask;
  XfrErrorCode result;
  std::string body;  // with XFR_OK: the version read ("2.10") or the file written
};

// Each answer comes on an entry whose connection has just served an ordinary download with one
// header; after it, an ordinary version request on the same entry must be served as usual.
TEST_F(HostileAnswersTest, HostileAnswersOnAReusedEntryEndCleanly) {
  const std::string big(100 * 1024, 'a');
  const std::vector<HostileCase> cases = {
      {"folded first line, 1.0", "HTTP/1.0 200 OK\r\n folded: x\r\n\r\n2.10", true, Ask::kVersion,
       XFR_ERR_NETWORK, ""},
      {"folded first line, 1.1 with a length",
       "HTTP/1.1 200 OK\r\n\tfolded: x\r\nContent-Length: 4\r\n\r\n2.10", false, Ask::kVersion,
       XFR_ERR_NETWORK, ""},
      {"folded line after a header", Ok11("2.10", "X-A: b\r\n folded: x\r\n"), false,
       Ask::kVersion, XFR_OK, "2.10"},
      {"folded line in a download", Ok11("package", "X-A: b\r\n  more\r\n\tand more\r\n"),
       false, Ask::kDownload, XFR_OK, "package"},
      {"duplicate equal Content-Length", Ok11("2.10", "Content-Length: 4\r\n"), false,
       Ask::kVersion, XFR_OK, "2.10"},
      {"duplicate different Content-Length",
       "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Length: 9\r\n\r\n2.10", true,
       Ask::kVersion, XFR_ERR_NETWORK, ""},
      {"a header of 100 KB", Ok11("2.10", "X-Big: " + big + "\r\n"), false, Ask::kVersion,
       XFR_ERR_NETWORK, ""},
      {"a header of 100 KB in a download", Ok11("package", "X-Big: " + big + "\r\n"), false,
       Ask::kDownload, XFR_ERR_NETWORK, ""},
      {"status line with an empty reason", "HTTP/1.1 200 \r\nContent-Length: 4\r\n\r\n2.10", false,
       Ask::kVersion, XFR_OK, "2.10"},
      {"status line without a reason", "HTTP/1.1 200\r\nContent-Length: 4\r\n\r\n2.10",
       false, Ask::kVersion, XFR_OK, "2.10"},
      {"body longer than announced", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n2.10EXTRA",
       false, Ask::kVersion, XFR_OK, "2.10"},
      {"download longer than announced",
       "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npackageEXTRA", false, Ask::kDownload, XFR_OK,
       "pack"},
      {"body shorter than announced", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n2.10", true,
       Ask::kVersion, XFR_ERR_NETWORK, ""},
      {"download shorter than announced",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npackage", true, Ask::kDownload,
       XFR_ERR_NETWORK, ""},
  };
  const std::string local = root_.path() + "/c/in/b.pkg";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Answer(Ok11("first", "X-A: b\r\n"));
    server_.Answer(c.answer, c.close_after);
    server_.Answer(Ok11("3.4"));
    ASSERT_EQ(MVMSDownloadFile(c_, "/mvms/files/a.pkg", "C:\\in\\a.pkg", nullptr, nullptr,
                               nullptr),
              XFR_OK);
    uint16_t major = 0, minor = 0;
    if (c.ask == Ask::kVersion) {
      EXPECT_EQ(MVMSGetVersion(c_, &major, &minor), c.result);
      if (c.result == XFR_OK) {
        EXPECT_EQ(std::to_string(major) + "." + std::to_string(minor), c.body);
      }
    } else {
      fs::remove(local);
      EXPECT_EQ(MVMSDownloadFile(c_, "/mvms/files/b.pkg", "C:\\in\\b.pkg", nullptr, nullptr,
                                 nullptr),
                c.result);
      EXPECT_EQ(Slurp(local), c.body) << "nothing but a whole answer is left under the name";
    }
    if (c.result == XFR_ERR_NETWORK) {
      // A failure with its detail (an internet client code; libcurl reports a header past its
      // limit as out of memory, 8).
      uint32_t detail = 0;
      EXPECT_EQ(MVMSGetLastError(&detail), XFR_OK);
      EXPECT_TRUE(detail == 8 || (detail > 12000u && detail < 12200u)) << detail;
    }
    // Whatever the answer left behind, the next request on the entry is served as usual.
    EXPECT_EQ(MVMSGetVersion(c_, &major, &minor), XFR_OK);
    EXPECT_EQ(major * 100 + minor, 304);
    EXPECT_EQ(server_.Pending(), 0u);
  }
}

}  // namespace
}  // namespace srvlink
