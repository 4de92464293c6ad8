// A machine root with a package directory C:\pkg, a spool directory C:\spool and a communication
// directory mapped as the share "\\srv\comm", a fixed host identity, and helpers around the
// exports.
#ifndef TRANSFER_XFRAPI_TESTS_XFRAPI_FIXTURE_H_
#define TRANSFER_XFRAPI_TESTS_XFRAPI_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/policy/files/tests/test_signing.h"
#include "platform/files/files.h"
#include "tests/support/temp_root.h"
#include "transfer/xfrapi/tests/fake_host_system.h"
#include "transfer/xfrapi/xfrapi.h"

namespace xfrapi {
namespace testing {

// Types: 4 the host's signed policy (indexed, its host folder names the file), 7 plain packages
// in "out\<host>", 13 the host registration, 5 an indexed type with labels.
inline constexpr char kConfig[] =
    "[Access]\nLabel=label.txt\nLockFile=lock.flg\nLockTimeout=20\n"
    "[Packages]\nParams=TypeID,Method,SubDir,ProvideName,Name\n"
    "Type1=4,2,1,0\nType2=7,1,2,0\nType3=13,1,3,2,HOST.HRG\nType4=5,2,4,1,.pkg\n"
    "[Dirs]\nDir1=pol\nDir2=out\nDir3=hrg\nDir4=in\n"
    "[Version]\nVersion=3\n";

// Every progress report a transfer made.
struct Report {
  int32_t phase, state;
  std::string name;
  uint32_t count;
  bool has_block;
};

class XfrapiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::create_directories(root_.path() + "/c/pkg");
    fs::create_directories(root_.path() + "/c/spool");
    fs::create_directories(root_.path() + "/comm");
    Write("c/pkg/commdir.cfg", kConfig);
    Write("comm/commdir.cfg", kConfig);
    Write("comm/pol/master.idx", "Hws1\nLws1.bpf\n");  // where the host's policy lies
    Write("comm/in/master.idx", "Hws1\nLws1\n");
    fs::create_directories(root_.path() + "/comm/out/ws1");
    fs::create_directories(root_.path() + "/c/pkg/in");
    ASSERT_TRUE(platform::files::SetShareMapping("\\\\srv\\comm", "comm"));
    host_.computer_name = "WS1";
    key_ = policy::files::testing::ReadFixture("dsa_public.der");
    ASSERT_FALSE(key_.empty());
  }
  void TearDown() override { XfrClose(); }

  XfrErrorCode Init(const char* root = "\\\\srv\\comm", uint16_t mode = 2) {
    uint16_t indexed = 0;
    return XfrInitialize(root, "C:\\pkg", mode, 1, key_.data(),
                         static_cast<uint32_t>(key_.size()), nullptr, 0, "C:\\spool", nullptr,
                         nullptr, nullptr, "user", "secret", &indexed);
  }

  std::string Host(const std::string& relative) const { return root_.path() + "/" + relative; }
  void Write(const std::string& relative, const std::string& content) const {
    std::filesystem::path p(Host(relative));
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }
  std::string Read(const std::string& relative) const {
    std::ifstream in(Host(relative), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool Exists(const std::string& relative) const {
    return std::filesystem::exists(Host(relative));
  }
  // Files in a folder whose names begin with "$Xf" (unfinished safe writes).
  int Temporaries(const std::string& relative) const {
    int n = 0;
    if (!std::filesystem::exists(Host(relative))) return 0;
    for (const auto& e : std::filesystem::directory_iterator(Host(relative))) {
      if (e.path().filename().string().rfind("$Xf", 0) == 0) ++n;
    }
    return n;
  }

  // A request for one host identity "ws1".
  XfrRequest Request(uint16_t type, uint16_t flags, const char* file, int32_t kind = 0) {
    XfrRequest r;
    XfrRequestInit(&r);
    r.type = type;
    r.flags = flags;
    r.fileName = file;
    r.identityCount = 1;
    r.identities = identities_;
    r.signatureKind = kind;
    return r;
  }

  XfrErrorCode Connect() {
    XfrRequest r = Request(0, 0, nullptr);
    return XfrTransferPackage(&r, nullptr, nullptr, nullptr);
  }

  // A last-used-name record of `type` for the test's one host, with host folder `folder`.
  LastUsedNameRecord NameRecord(int16_t type, const char* folder = "") {
    LastUsedNameRecord rec{};
    rec.size = NAMERULES_LAST_USED_NAME_RECORD_SIZE;
    rec.type = type;
    rec.hostCount = 1;
    rec.hosts = const_cast<char**>(identities_);
    std::strcpy(rec.hostFolder, folder);
    return rec;
  }

  // Tells namerules where the host's policy lies (type 4's host folder names the file).
  void SetPolicyFolder(const char* folder) {
    LastUsedNameRecord rec = NameRecord(4, folder);
    ASSERT_EQ(XfrSetLastUsedNames(&rec), XFR_OK);
  }

  static std::string Policy(const std::string& host, const std::string& value) {
    return policy::files::testing::MakeSigned(
        "8:version1\r\n7\r\nH" + std::to_string(host.size()) + ":" + host +
        "\r\n{1.3.6.1.4.1.7392.11.1 {15 : String = " + std::to_string(value.size()) + ":" +
        value + "}}\r\n");
  }

  static int32_t Record(XfrTransferStatus* status, void* extra, uint32_t) {
    reports_.push_back({status->phase, status->state, status->fileName, status->byteCount,
                        extra != nullptr});
    if (cancel_at_state_ != 0 && status->state == cancel_at_state_) status->state = set_state_;
    return 0;
  }
  // The reports so far and the thread's last error, for failure messages.
  static std::string Dump() {
    std::string s;
    for (const auto& r : reports_) {
      s += "(" + std::to_string(r.phase) + "," + std::to_string(r.state) + " " + r.name + ") ";
    }
    uint32_t e = 0;
    XfrGetLastError(&e);
    return s + " last error " + std::to_string(e);
  }
  static bool Reported(int32_t phase, int32_t state) {
    for (const auto& r : reports_) {
      if (r.phase == phase && r.state == state) return true;
    }
    return false;
  }

  testing_support::TempMachineRoot root_;
  testing::FakeHostSystem host_;
  std::string key_;
  const char* identities_[1] = {"ws1"};
  static inline std::vector<Report> reports_;
  static inline int32_t cancel_at_state_ = 0;
  static inline int32_t set_state_ = 0;
};

}  // namespace testing
}  // namespace xfrapi

#endif  // TRANSFER_XFRAPI_TESTS_XFRAPI_FIXTURE_H_
