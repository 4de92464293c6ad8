// A machine root with drive C: holding a communication directory (C:\comm) and a local directory
// (C:\local), and helpers to write their files and call the library.
#ifndef TRANSFER_NAMERULES_TESTS_NAMERULES_FIXTURE_H_
#define TRANSFER_NAMERULES_TESTS_NAMERULES_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/files/files.h"
#include "tests/support/temp_root.h"
#include "transfer/namerules/namerules.h"

namespace namerules_test {

// A configuration with an indexed type 5 (numbered, ".pkg") in Dir1 "in", a joined type 7 in
// Dir2 "out", a checksum type 9 (".dat") in Dir2, lock files with a short step, labels.
inline constexpr char kConfig[] =
    "[Access]\nLockFile=lock.flg\nLockTimeout=20\nLabel=label.txt\nHostAccess=1\n"
    "AdminLockFile=admin.flg\nAdminLockTimeout=20\n"
    "[Packages]\nParams=TypeID,Method,SubDir,ProvideName,Name,NoDownloadOverSlowConnection,MIMEType\n"
    "Type1=5,2,1,1,.pkg,1,application/x-pkg\n"
    "Type2=7,1,2,0,.lbl\n"
    "Type3=9,3,2,0,.dat\n"
    "[Dirs]\nDir1=in\nDir2=out\nTransactionDir=trans\nTransactionRecoveryDir=recover\n"
    "[Version]\nVersion=10\n";

// A last-used-name record of `type` for the one host hosts[0], with its host folder and last
// number.
inline LastUsedNameRecord Record(int16_t type, const char** hosts, const char* folder = "",
                                 const char* number = "") {
  LastUsedNameRecord rec{};
  rec.size = NAMERULES_LAST_USED_NAME_RECORD_SIZE;
  rec.type = type;
  rec.hostCount = 1;
  rec.hosts = const_cast<char**>(hosts);
  std::strcpy(rec.hostFolder, folder);
  std::strcpy(rec.lastNumber, number);
  return rec;
}

class NamerulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = root_.path() + "/c";
    std::filesystem::create_directories(host_ + "/comm");
    std::filesystem::create_directories(host_ + "/local");
  }
  void TearDown() override { NAMERULES_Uninitialize(); }

  // Host path of a file below drive C: ("comm/in/x" -> $ROOT/c/comm/in/x).
  std::string Host(const std::string& rel) const { return host_ + "/" + rel; }

  void Write(const std::string& rel, const std::string& content) const {
    std::filesystem::path p(Host(rel));
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  std::string Read(const std::string& rel) const {
    std::ifstream in(Host(rel), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool Exists(const std::string& rel) const { return std::filesystem::exists(Host(rel)); }
  void MakeDir(const std::string& rel) const { std::filesystem::create_directories(Host(rel)); }

  // Writes the local "commdir.cfg" (in mode 2 the communication directory's) and initialises.
  int16_t Init(const std::string& config, int16_t mode = 1, const char* comm = "C:\\comm",
               const char* local = "C:\\local") {
    Write(mode == 2 ? "comm/commdir.cfg" : "local/commdir.cfg", config);
    return NAMERULES_Initialize(comm, local, mode);
  }

  // Compiles a name; `rc` receives the result.
  std::string Compile(int16_t call_type, int16_t type, std::vector<const char*> parts,
                      const char* source, int16_t* rc) {
    char buffer[NAMERULES_TEXT_SIZE] = {};
    uint16_t length = sizeof buffer;
    *rc = NAMERULES_CompileName(call_type, type, static_cast<uint16_t>(parts.size()),
                                parts.empty() ? nullptr : parts.data(), source, buffer, &length);
    return *rc == 0 ? std::string(buffer, length) : std::string();
  }

  // Sets a file's last-write time to `unix_seconds`.
  void SetMTime(const std::string& windows_path, int64_t unix_seconds) {
    ASSERT_TRUE(platform::files::SetLastWriteTime(windows_path,
                                                  platform::UnixSecondsToFileTime(unix_seconds)));
  }

  testing_support::TempMachineRoot root_;
  std::string host_;
};

}  // namespace namerules_test

#endif  // TRANSFER_NAMERULES_TESTS_NAMERULES_FIXTURE_H_
