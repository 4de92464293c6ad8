// The spool: writing, reading and the walk of XfrUploadSpool's callback protocol.
#include "transfer/xfrapi/spool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/coding.h"
#include "platform/files/files.h"
#include "tests/support/temp_root.h"

namespace xfrapi {
namespace {

namespace fs = std::filesystem;
namespace pf = platform::files;

constexpr char kPackageDir[] = "C:\\pkg";
constexpr char kSpoolDir[] = "C:\\spool";

// What the callback saw, and what it answers.
struct Seen {
  std::vector<std::string> packages;  // request file names, in call order
  std::vector<std::string> spool_paths;
  int null_calls = 0;
  std::map<size_t, XfrErrorCode> answers;  // call index -> answer (default 0)
  bool delete_after = true;                // as the service does after a successful upload
};
// Callback receives no context argument, so it finds the running test's record here; SetUp points
// it at the fixture's seen_ and TearDown clears it.
Seen* g_seen = nullptr;

// Plays the service's part in the walk: records the request, looks up the answer planned for this
// call, and on answer 0 deletes the spool file. A null request is only counted and uses up no
// index.
XfrErrorCode Callback(XfrRequest* request, const char* spool_path) {
  if (request == nullptr) {
    EXPECT_EQ(spool_path, nullptr);
    ++g_seen->null_calls;
    return 0;
  }
  size_t index = g_seen->packages.size();
  g_seen->packages.push_back(request->fileName);
  g_seen->spool_paths.push_back(spool_path);
  auto it = g_seen->answers.find(index);
  XfrErrorCode answer = it == g_seen->answers.end() ? 0 : it->second;
  if (answer == 0 && g_seen->delete_after) pf::DeleteFile(spool_path);
  return answer;
}

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.path() + "/c/pkg/out");
    fs::create_directories(root_.path() + "/c/spool");
    g_seen = &seen_;
  }
  void TearDown() override { g_seen = nullptr; }

  std::string Host(const std::string& relative) { return root_.path() + "/c/" + relative; }

  // Makes a package and spools it; returns the spool file's name.
  std::string Spool(const std::string& name, const char* identity = "ws1",
                    const platform::FILETIME* last_write = nullptr) {
    std::ofstream(Host("pkg/out/" + name)) << "package " << name;
    // Must come before WriteSpoolFile: a package edited and given another time after spooling
    // counts as changed, and the walk drops its spool file.
    if (last_write != nullptr) pf::SetLastWriteTime(Package(name), *last_write);
    XfrRequest request;
    XfrRequestInit(&request);
    const char* ids[] = {identity};
    request.flags = kXfrFlagUpload | kXfrFlagMaySpool;
    request.type = 13;
    request.identityCount = 1;
    request.identities = ids;
    // The stored name comes from the path passed to WriteSpoolFile, not from this field;
    // FileLayoutAndOldestFirst finds out\a.hrg in the file.
    request.fileName = "ignored";
    // WriteSpoolFile does not return the name it chose, so the new file is found by comparing the
    // directory before and after.
    std::set<std::string> before = SpoolFiles();
    EXPECT_EQ(WriteSpoolFile(kSpoolDir, kPackageDir, std::string(kPackageDir) + "\\out\\" + name,
                             request),
              XFR_OK);
    std::set<std::string> after = SpoolFiles();
    for (const auto& f : after) {
      if (!before.count(f)) return f;
    }
    ADD_FAILURE() << "no spool file for " << name;
    return "";
  }

  std::set<std::string> SpoolFiles() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(Host("spool"))) {
      names.insert(e.path().filename().string());
    }
    return names;
  }

  platform::FILETIME CreationTime(const std::string& spool_name) {
    pf::WIN32_FIND_DATA data;
    pf::FindHandle h = pf::FindFirstFile(std::string(kSpoolDir) + "\\" + spool_name, &data);
    EXPECT_NE(h, pf::INVALID_FIND_HANDLE);
    pf::FindClose(h);
    return data.ftCreationTime;
  }

  // Waits until a file made now has a later creation time than `spool_name` (file times are
  // coarse), so the next spool file is younger.
  void WaitPast(const std::string& spool_name) {
    platform::FILETIME t = CreationTime(spool_name);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
      // The probe is removed and made anew in each round, so that its creation time is that of
      // this round and can move past t.
      fs::remove(Host("spool/probe"));
      std::ofstream(Host("spool/probe")) << "x";
      pf::WIN32_FIND_DATA data;
      pf::FindHandle h = pf::FindFirstFile(std::string(kSpoolDir) + "\\probe", &data);
      pf::FindClose(h);
      if (pf::CompareFileTime(data.ftCreationTime, t) > 0) break;
    }
    fs::remove(Host("spool/probe"));
  }

  std::string Package(const std::string& name) {
    return std::string(kPackageDir) + "\\out\\" + name;
  }

  // The default cutoff is the zero FILETIME, the earliest there is, so no file is older than it
  // and nothing expires.
  XfrErrorCode Walk(platform::FILETIME cutoff = platform::FILETIME{}) {
    return UploadSpool(kSpoolDir, kPackageDir, Callback, cutoff);
  }

  // Rewrites the bytes of a spool file through `edit`.
  void Edit(const std::string& spool_name, const std::function<void(std::string*)>& edit) {
    std::ifstream in(Host("spool/" + spool_name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::string bytes = s.str();
    in.close();
    edit(&bytes);
    std::ofstream(Host("spool/" + spool_name), std::ios::binary | std::ios::trunc) << bytes;
  }

  testing_support::TempMachineRoot root_;
  Seen seen_;
};

// An empty spool is reported by one callback with two null pointers and by XFR_ERR_SPOOL_LIST; a
// walk that finds files makes no such call, as the next test checks.
TEST_F(SpoolTest, EmptyDirectoryCallsOnceWithNothing) {
  EXPECT_EQ(Walk(), XFR_ERR_SPOOL_LIST);
  EXPECT_EQ(seen_.null_calls, 1);
  EXPECT_TRUE(seen_.packages.empty());
}

TEST_F(SpoolTest, FileLayoutAndOldestFirst) {
  std::string first = Spool("a.hrg");
  WaitPast(first);
  std::string second = Spool("b.hrg");
  WaitPast(second);
  std::string third = Spool("c.hrg");

  std::ifstream in(Host("spool/" + first), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GE(bytes.size(), kSpoolFixedBytes);
  // The text has 27 characters; the length 28 takes in its terminating NUL, which is part of the
  // stored header.
  EXPECT_EQ(bytes.substr(0, 28), std::string("Xfr Spool File Header v#1.1", 28));
  auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  // Offset 36 holds a little-endian count of the bytes after the fixed part; the tests that
  // rebuild spool files must keep it in step.
  EXPECT_EQ(platform::GetLE32(p + 36), bytes.size() - kSpoolFixedBytes);
  EXPECT_NE(bytes.find("out\\a.hrg"), std::string::npos);  // relative to the package directory
  EXPECT_EQ(bytes.find("C:\\pkg"), std::string::npos);
  EXPECT_EQ(first.substr(0, 3), "Xfr");

  EXPECT_EQ(Walk(), XFR_OK);
  EXPECT_EQ(seen_.packages,
            (std::vector<std::string>{Package("a.hrg"), Package("b.hrg"), Package("c.hrg")}));
  EXPECT_EQ(seen_.null_calls, 0);
  EXPECT_TRUE(SpoolFiles().empty());
}

TEST_F(SpoolTest, DamagedFilesNeverReachTheCallback) {
  std::string header = Spool("header.hrg");
  Edit(header, [](std::string* b) { (*b)[5] = 'x'; });
  std::string n600 = Spool("n600.hrg");
  // 600 bytes are added along with the count of 600, so the file holds at least as many bytes as
  // it claims. The reader refuses it all the same, with XFR_ERR_TRUNCATED, and the walk leaves it
  // in place.
  Edit(n600, [](std::string* b) {
    platform::PutLE32(reinterpret_cast<uint8_t*>(b->data()) + 36, 600);
    b->append(600, 'z');
  });
  std::string changed = Spool("changed.hrg");
  std::ofstream(Host("pkg/out/changed.hrg"), std::ios::app) << " edited";
  // A time far ahead (2033) differs from the one at spooling even if the append falls within the
  // same tick of the coarse file clock.
  pf::SetLastWriteTime(Package("changed.hrg"), platform::UnixSecondsToFileTime(2000000000));
  std::string orphan = Spool("orphan.hrg");
  fs::remove(Host("pkg/out/orphan.hrg"));
  std::string truncated = Spool("truncated.hrg");
  // 30 bytes keep the 28-byte header text but end before the count at offset 36. Such a file
  // stays, while one with a wrong header is deleted.
  Edit(truncated, [](std::string* b) { b->resize(30); });

  // The result is not checked: it is the last file's, and without WaitPast the order of these
  // files is not fixed.
  Walk();
  EXPECT_TRUE(seen_.packages.empty());
  std::set<std::string> left = SpoolFiles();
  EXPECT_FALSE(left.count(header)) << "bad header: deleted";
  EXPECT_TRUE(left.count(n600)) << "N of 600: kept";
  EXPECT_FALSE(left.count(changed)) << "package changed: spool file deleted";
  EXPECT_TRUE(fs::exists(Host("pkg/out/changed.hrg"))) << "...and the package kept";
  EXPECT_FALSE(left.count(orphan));
  EXPECT_TRUE(left.count(truncated));
  EXPECT_TRUE(fs::exists(Host("pkg/out/header.hrg")));

  XfrRequest request;
  std::string package;
  EXPECT_EQ(ReadSpoolFile(std::string(kSpoolDir) + "\\" + n600, kPackageDir, platform::FILETIME{},
                          &request, &package),
            XFR_ERR_TRUNCATED);
}

TEST_F(SpoolTest, StoredNamesOutsideThePackageDirectoryAreRefused) {
  std::ofstream(Host("victim.txt")) << "keep me";
  // Four ways out of C:\pkg: a step up, a full path, a path from the drive's root, and a name that
  // starts inside but climbs out. The last, out\..\..\v, enters C:\pkg\out, goes back to C:\pkg,
  // then to C:\, and ends at C:\v.
  for (const char* bad : {"..\\victim.txt", "C:\\victim.txt", "\\victim.txt", "out\\..\\..\\v"}) {
    std::string spool = Spool("x.hrg");
    // Put the bad name in place of the stored one, same length or not: rebuild the stream.
    XfrRequest request;
    XfrRequestInit(&request);
    request.fileName = bad;
    request.flags = kXfrFlagUpload | kXfrFlagMaySpool;
    CXfrRequestStream stream;
    ASSERT_TRUE(stream.WriteRequest(&request));
    Edit(spool, [&](std::string* b) {
      b->resize(kSpoolFixedBytes);
      // The count must match the new body, or the file could be refused for its length and the
      // name check would go untested.
      platform::PutLE32(reinterpret_cast<uint8_t*>(b->data()) + 36,
                        static_cast<uint32_t>(stream.GetCount()));
      b->append(reinterpret_cast<const char*>(stream.GetData()), stream.GetCount());
    });
    // Expired or not, the named file is never touched.
    Walk(platform::UnixSecondsToFileTime(4000000000));
    Walk();
    EXPECT_FALSE(SpoolFiles().count(spool)) << bad;
  }
  EXPECT_TRUE(fs::exists(Host("victim.txt")));
  EXPECT_TRUE(seen_.packages.empty());
  // A local name outside the package directory is not spooled.
  XfrRequest request;
  XfrRequestInit(&request);
  EXPECT_EQ(WriteSpoolFile(kSpoolDir, kPackageDir, "C:\\victim.txt", request),
            XFR_ERR_BAD_ARGUMENT);
  EXPECT_EQ(WriteSpoolFile(kSpoolDir, kPackageDir, "C:\\pkg\\..\\victim.txt", request),
            XFR_ERR_BAD_ARGUMENT);
  EXPECT_EQ(WriteSpoolFile("", kPackageDir, "C:\\pkg\\a", request), XFR_ERR_NO_SPOOL_DIR);
}

TEST_F(SpoolTest, AnUnreadablePackageIsNotSpooled) {
  XfrRequest request;
  XfrRequestInit(&request);
  request.flags = kXfrFlagUpload | kXfrFlagMaySpool;
  EXPECT_EQ(WriteSpoolFile(kSpoolDir, kPackageDir, Package("missing.hrg"), request),
            XFR_ERR_TRUNCATED);
  EXPECT_TRUE(SpoolFiles().empty());
}

// Two answers end the walk and become its result: XFR_ERR_NETWORK and XFR_ERR_SPOOL_STOPPED. After
// XFR_ERR_FAILED the walk goes on to the next file.
TEST_F(SpoolTest, CallbackAnswersFourOrTwentyNine) {
  std::vector<std::string> names;
  for (const char* n : {"1.hrg", "2.hrg", "3.hrg"}) {
    if (!names.empty()) WaitPast(names.back());
    names.push_back(Spool(n));
  }
  seen_.answers[0] = XFR_ERR_NETWORK;
  EXPECT_EQ(Walk(), XFR_ERR_NETWORK);
  EXPECT_EQ(seen_.packages.size(), 1u);
  EXPECT_EQ(SpoolFiles().size(), 3u) << "the callback removes files, the walk does not";

  // Resets the record in place, so g_seen stays valid and the answer indexes start again at 0.
  seen_ = Seen{};
  seen_.answers[1] = XFR_ERR_SPOOL_STOPPED;
  EXPECT_EQ(Walk(), XFR_ERR_SPOOL_STOPPED);
  EXPECT_EQ(seen_.packages, (std::vector<std::string>{Package("1.hrg"), Package("2.hrg")}));

  seen_ = Seen{};
  seen_.answers[0] = XFR_ERR_FAILED;  // any other answer goes on
  // Two files are left, as 1.hrg was deleted on its answer 0 in the walk before. 2.hrg answers
  // XFR_ERR_FAILED, then 3.hrg answers 0, and that last result is what the walk returns.
  EXPECT_EQ(Walk(), XFR_OK);
  EXPECT_EQ(seen_.packages.size(), 2u);
}

TEST_F(SpoolTest, ExpiryAtTheCutoff) {
  // Packages written "later" than any cutoff below, so only the spool files' age counts.
  const platform::FILETIME future = platform::UnixSecondsToFileTime(4000000000);
  std::string older = Spool("older.hrg", "ws1", &future);
  WaitPast(older);
  std::string newer = Spool("newer.hrg", "ws1", &future);
  // Taken from the newer file itself, so the test meets the exact boundary: a creation time equal
  // to the cutoff is not yet too old.
  platform::FILETIME cutoff = CreationTime(newer);
  // Created before the cutoff: removed with its package. At the cutoff: handed over.
  seen_.delete_after = false;
  EXPECT_EQ(Walk(cutoff), XFR_OK);
  EXPECT_EQ(seen_.packages, (std::vector<std::string>{Package("newer.hrg")}));
  EXPECT_FALSE(SpoolFiles().count(older));
  EXPECT_FALSE(fs::exists(Host("pkg/out/older.hrg")));
  EXPECT_TRUE(fs::exists(Host("pkg/out/newer.hrg")));

  // A package last written before the cutoff (27): spool file and package removed.
  std::ofstream(Host("pkg/out/stale.hrg")) << "stale";
  // Last written in 2001, before the 2017 cutoff used below. The spool file itself is made now,
  // after that cutoff, so it is the package's age alone that expires it.
  pf::SetLastWriteTime(Package("stale.hrg"), platform::UnixSecondsToFileTime(1000000000));
  XfrRequest request;
  XfrRequestInit(&request);
  request.flags = kXfrFlagUpload | kXfrFlagMaySpool;
  ASSERT_EQ(WriteSpoolFile(kSpoolDir, kPackageDir, Package("stale.hrg"), request), XFR_OK);
  seen_ = Seen{};
  // The walk answers its last result: the reader's 27 for the stale file, which came last.
  EXPECT_EQ(Walk(platform::UnixSecondsToFileTime(1500000000)), XFR_ERR_SPOOL_TOO_OLD);
  EXPECT_EQ(seen_.packages, (std::vector<std::string>{Package("newer.hrg")}));
  EXPECT_FALSE(fs::exists(Host("pkg/out/stale.hrg")));
}

TEST_F(SpoolTest, SixHundredSpooledFiles) {
  std::set<std::string> expected;
  for (int i = 0; i < 600; ++i) {
    std::string name = "p" + std::to_string(i) + ".hrg";
    Spool(name);
    expected.insert(Package(name));
  }
  // No WaitPast here, so many files may share a creation time; 600 names show that none overwrote
  // another.
  EXPECT_EQ(SpoolFiles().size(), 600u);
  EXPECT_EQ(Walk(), XFR_OK);
  EXPECT_EQ(seen_.packages.size(), 600u);
  // 600 calls with 600 distinct names mean each package was handed over exactly once.
  EXPECT_EQ(std::set<std::string>(seen_.packages.begin(), seen_.packages.end()), expected);
  // Oldest first: the call order never goes back in creation time.
  // (The files are gone; the order of names spooled within one clock tick is free.)
  EXPECT_TRUE(SpoolFiles().empty());
}

}  // namespace
}  // namespace xfrapi
