// The shared library as a caller built from the published record layouts uses it: loaded by
// name, every record laid out by hand as bytes at the published offsets (this file includes none
// of the library's headers). Catches a record whose layout in the library drifts from the one
// callers build.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files/files.h"
#include "platform/loader/loader.h"
#include "tests/support/temp_root.h"

namespace {

// XfrRequest: packed, pointers 8 bytes.
constexpr size_t kReqSize = 0, kReqFileName = 2, kReqFlags = 10, kReqType = 12,
                 kReqIdentityCount = 14, kReqIdentities = 16, kReqSignatureKind = 24,
                 kReqRetryInterval = 28, kReqRetryMode = 32, kReqBytes = 34;
// XfrTransferStatus: packed, 278 bytes.
constexpr size_t kStSize = 0, kStJobId = 2, kStPhase = 6, kStState = 10, kStFileName = 14,
                 kStByteCount = 274, kStBytes = 278;
// XfrHostInfo: packed, pointers 8 bytes.
constexpr size_t kHiSize = 0, kHiWins = 2, kHiDns = 10, kHiIp = 18, kHiDhcp = 26;

// Uses memcpy because packed fields lie unaligned, such as the pointer at offset 2. T sets the
// width written, so callers name it and do not leave it to the argument.
template <typename T>
void Put(std::vector<uint8_t>* bytes, size_t offset, T value) {
  std::memcpy(bytes->data() + offset, &value, sizeof value);
}
template <typename T>
T Get(const void* base, size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const uint8_t*>(base) + offset, sizeof value);
  return value;
}

// Requests store the address of this array, so it has to outlive them.
const char* const kIdentities[1] = {"ws1"};

// A request as bytes, in a buffer of exactly its size (so a read past it is caught).
std::vector<uint8_t> Request(uint16_t type, uint16_t flags, const char* file) {
  std::vector<uint8_t> r(kReqBytes, 0xEE);
  // The size field carries 26 although the record takes 34 bytes; the spool test expects the same
  // 26 back.
  Put<uint16_t>(&r, kReqSize, 26);
  Put<const char*>(&r, kReqFileName, file);
  Put<uint16_t>(&r, kReqFlags, flags);
  Put<uint16_t>(&r, kReqType, type);
  Put<uint16_t>(&r, kReqIdentityCount, 1);
  Put<const char* const*>(&r, kReqIdentities, kIdentities);
  Put<int32_t>(&r, kReqSignatureKind, 0);
  Put<uint32_t>(&r, kReqRetryInterval, 100);
  Put<uint16_t>(&r, kReqRetryMode, 3);
  return r;
}

using InitializeFn = uint32_t (*)(const char*, const char*, uint16_t, uint16_t, const void*,
                                  uint32_t, const void*, uint32_t, const char*, const char*,
                                  const char*, const char*, const char*, const char*, uint16_t*);
using CloseFn = uint32_t (*)();
using ProgressFn = int32_t (*)(void* status, void* extra, uint32_t extra_value);
using TransferFn = uint32_t (*)(void* request, ProgressFn, void* cancel, const char* counter);
using SpoolCallbackFn = uint32_t (*)(void* request, const char* spool_path);
using UploadSpoolFn = uint32_t (*)(SpoolCallbackFn, const void* cutoff);
using HostInfoFn = void* (*)();

struct Seen {
  uint16_t size;
  uint32_t job;
  int32_t phase, state;
  std::string name;
};
// Global, since the library takes a plain function pointer that cannot carry a test object.
std::vector<Seen> g_seen;
int32_t g_set_state = 0;  // written into every record the callback sees

// Copies the name, as the record belongs to the library. No file here is longer than 4096 bytes,
// so a larger count points to a wrong offset. The answer is 0 in all cases, so a test ends a
// transfer only through the state written back.
int32_t Progress(void* status, void*, uint32_t) {
  g_seen.push_back({Get<uint16_t>(status, kStSize), Get<uint32_t>(status, kStJobId),
                    Get<int32_t>(status, kStPhase), Get<int32_t>(status, kStState),
                    reinterpret_cast<const char*>(status) + kStFileName});
  EXPECT_LE(Get<uint32_t>(status, kStByteCount), 4096u);
  if (g_set_state != 0) {
    std::memcpy(static_cast<uint8_t*>(status) + kStState, &g_set_state, sizeof g_set_state);
  }
  return 0;
}

class HandLaidRecords : public ::testing::Test {
 protected:
  // Builds a machine in a temporary root: C:\pkg and C:\spool are folders under c, and \\srv\comm
  // is the folder comm, so renaming comm takes the share away.
  void SetUp() override {
    namespace fs = std::filesystem;
    // Type 7 has SubDir 1, which leads to Dir1, so its packages lie under out, in a folder named
    // after the identity ws1.
    const std::string config =
        "[Access]\nLabel=label.txt\nLockFile=lock.flg\nLockTimeout=20\n"
        "[Packages]\nParams=TypeID,Method,SubDir,ProvideName,Name\nType1=7,1,1,0\n"
        "[Dirs]\nDir1=out\n[Version]\nVersion=3\n";
    for (const char* d : {"c/pkg/out/ws1", "c/spool", "comm/out/ws1"}) {
      fs::create_directories(Host(d));
    }
    Write("c/pkg/commdir.cfg", config);
    Write("comm/commdir.cfg", config);
    ASSERT_TRUE(platform::files::SetShareMapping("\\\\srv\\comm", "comm"));
    lib_ = platform::LoadLibraryAt(XFRAPI_SO_PATH);
    ASSERT_NE(lib_, nullptr) << platform::LastLoaderErrorText();
    init_ = Proc<InitializeFn>("XfrInitialize");
    close_ = Proc<CloseFn>("XfrClose");
    transfer_ = Proc<TransferFn>("XfrTransferPackage");
    spool_ = Proc<UploadSpoolFn>("XfrUploadSpool");
    host_info_ = Proc<HostInfoFn>("XfrGetHostInfo");
    // Starts away from the expected 0, so the check below shows that the library wrote it.
    uint16_t indexed = 0xFFFF;
    ASSERT_EQ(init_("\\\\srv\\comm", "C:\\pkg", 2, 1, nullptr, 0, nullptr, 0, "C:\\spool",
                    nullptr, nullptr, nullptr, nullptr, nullptr, &indexed),
              0u);
    EXPECT_EQ(indexed, 0);
    // Type 0 carries no file name; this call has to succeed before a test transfers a package.
    std::vector<uint8_t> connect = Request(0, 0, nullptr);
    ASSERT_EQ(transfer_(connect.data(), nullptr, nullptr, nullptr), 0u);
    // Reports and a forced state from an earlier test would otherwise spill into this one.
    g_seen.clear();
    g_set_state = 0;
  }
  void TearDown() override {
    // A failed ASSERT in SetUp can leave both pointers null. The close function lives in the
    // library, so it must run before the unload.
    if (close_ != nullptr) close_();
    if (lib_ != nullptr) platform::FreeLibrary(lib_);
  }
  template <typename F>
  F Proc(const char* name) {
    F f = reinterpret_cast<F>(platform::GetProcAddress(lib_, name));
    // EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_NE(f, nullptr) << name;
    return f;
  }
  std::string Host(const std::string& relative) const { return root_.path() + "/" + relative; }
  void Write(const std::string& relative, const std::string& content) const {
    // The temporary stream closes at the end of the statement, so the content is written out
    // before the library reads it.
    std::ofstream(Host(relative), std::ios::binary | std::ios::trunc) << content;
  }
  std::string Read(const std::string& relative) const {
    std::ifstream in(Host(relative), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  testing_support::TempMachineRoot root_;
  platform::HMODULE lib_ = nullptr;
  InitializeFn init_ = nullptr;
  CloseFn close_ = nullptr;
  TransferFn transfer_ = nullptr;
  UploadSpoolFn spool_ = nullptr;
  HostInfoFn host_info_ = nullptr;
};

TEST_F(HandLaidRecords, TransferReadsTheRequestAndTheCallbackEndsItThroughState) {
  Write("comm/out/ws1/d.txt", std::string(4096, 'd'));
  // With flags 0 the package travels from the share to C:\pkg.
  std::vector<uint8_t> request = Request(7, 0, "d.txt");
  ASSERT_EQ(transfer_(request.data(), Progress, nullptr, nullptr), 0u);
  EXPECT_EQ(Read("c/pkg/out/ws1/d.txt"), std::string(4096, 'd'));
  ASSERT_FALSE(g_seen.empty());
  bool resolved = false, copied = false, done = false;
  // Three reports must turn up: the resolved name at phase 1 state 2, a copy step at 1 and 6, and
  // the finished file at 3 and 8. Size and job are checked in each record, as a shifted layout
  // could spoil them too.
  for (const Seen& s : g_seen) {
    EXPECT_EQ(s.size, kStBytes);
    EXPECT_EQ(s.job, 0u);
    resolved |= s.phase == 1 && s.state == 2 && s.name.find("d.txt") != std::string::npos;
    copied |= s.phase == 1 && s.state == 6;
    done |= s.phase == 3 && s.state == 8 && s.name.find("d.txt") != std::string::npos;
  }
  EXPECT_TRUE(resolved && copied && done) << "reports not at their published offsets";

  // A state the callback writes at its published offset ends the transfer: 9 with 13, 11 with 12.
  struct Case {
    int32_t state;
    uint32_t result;
  };
  for (const Case c : {Case{9, 13}, Case{11, 12}}) {
    // Removed first, so the check below judges this run and not a file left by an earlier one.
    std::filesystem::remove(Host("c/pkg/out/ws1/d.txt"));
    g_set_state = c.state;
    EXPECT_EQ(transfer_(request.data(), Progress, nullptr, nullptr), c.result) << c.state;
    EXPECT_FALSE(std::filesystem::exists(Host("c/pkg/out/ws1/d.txt"))) << c.state;
  }
}

TEST_F(HandLaidRecords, SpoolCallbackReadsTheRequestAtItsOffsets) {
  // With its folder renamed the share cannot be reached, yet the transfer must answer 0, since
  // flags 0x01 | 0x02 let the request be spooled. The package already lies under its local name.
  std::filesystem::rename(Host("comm"), Host("comm-away"));
  Write("c/pkg/out/ws1/s.txt", "spool me");
  std::vector<uint8_t> request = Request(7, 0x01 | 0x02, "s.txt");
  ASSERT_EQ(transfer_(request.data(), Progress, nullptr, nullptr), 0u);  // spooled
  std::filesystem::rename(Host("comm-away"), Host("comm"));

  // Static, because a lambda with a capture does not convert to a plain function pointer.
  static std::vector<std::string> seen;
  seen.clear();
  // Eight zero bytes stand in for the FILETIME, the earliest time it can hold, so no entry is too
  // old.
  const uint64_t cutoff = 0;
  ASSERT_EQ(spool_(
                [](void* r, const char*) -> uint32_t {
                  // A null request announces an empty spool. It adds no line, so the size check
                  // below would then fail.
                  if (r == nullptr) return 0;
                  std::string line = std::to_string(Get<uint16_t>(r, kReqSize)) + " " +
                                     Get<const char*>(r, kReqFileName) + " " +
                                     std::to_string(Get<uint16_t>(r, kReqFlags)) + " " +
                                     std::to_string(Get<uint16_t>(r, kReqType));
                  const uint16_t n = Get<uint16_t>(r, kReqIdentityCount);
                  const char* const* ids = Get<const char* const*>(r, kReqIdentities);
                  for (uint16_t i = 0; i < n; ++i) line += std::string(" ") + ids[i];
                  line += " " + std::to_string(Get<int32_t>(r, kReqSignatureKind)) + " " +
                          std::to_string(Get<uint32_t>(r, kReqRetryInterval)) + " " +
                          std::to_string(Get<uint16_t>(r, kReqRetryMode));
                  seen.push_back(line);
                  return 0;
                },
                &cutoff),
            0u);
  ASSERT_EQ(seen.size(), 1u);
  // In order: size 26, the stored relative name made a full path again, flags 1 + 2, type 7, the
  // one identity, signature kind 0, interval 100 and mode 3.
  EXPECT_EQ(seen[0], "26 C:\\pkg\\out\\ws1\\s.txt 3 7 ws1 0 100 3");
}

TEST_F(HandLaidRecords, HostInfoTextsAtTheirOffsets) {
  const void* info = host_info_();
  ASSERT_NE(info, nullptr);
  // The size field reads 15, although the last field lies at offset 26.
  EXPECT_EQ(Get<uint16_t>(info, kHiSize), 15);
  const char* wins = Get<const char*>(info, kHiWins);
  ASSERT_NE(wins, nullptr);
  EXPECT_NE(std::string(wins), "");
  // The names and addresses are the machine's own: each is a text (possibly empty) or null,
  // and the addresses, when given, are dotted quads.
  const char* dns = Get<const char*>(info, kHiDns);
  const char* ip = Get<const char*>(info, kHiIp);
  if (dns != nullptr) {
    // A pointer read from a wrong offset would hardly lead to a text this short.
    EXPECT_LT(std::strlen(dns), 4096u);
  }
  if (ip != nullptr && ip[0] != '\0') {
    EXPECT_NE(std::string(ip).find('.'), std::string::npos) << ip;
    // Allowing the space lets several addresses in one text pass.
    EXPECT_EQ(std::string(ip).find_first_not_of("0123456789. "), std::string::npos) << ip;
  }
  const uint8_t dhcp = Get<uint8_t>(info, kHiDhcp);
  EXPECT_LE(dhcp, 1);
}

}  // namespace
