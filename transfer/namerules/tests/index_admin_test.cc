// Index files, host lists, administrator locks, labels and host data, through the exports.
#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "transfer/namerules/tests/namerules_fixture.h"

namespace namerules_test {
namespace {

// These tests write a directory tree through the fixture, call the exported functions on it and
// check both the numeric result and what is left on disk. The index tests load index files into
// the name cache with Refresh and read the entry back with Fetch, so a Fetch only makes sense
// after the Refresh that filled or dropped it. The lock tests run a background thread that keeps
// touching a lock file while an export waits on it, and that thread has to be stopped before
// anything it uses goes away. The remaining tests cover label checks and the acknowledgement flag
// inside host files, comparing file contents before and after the call.
class IndexTest : public NamerulesTest {
 protected:
  int16_t Refresh(const char* host) {
    const char* hosts[] = {host};
    return NAMERULES_RefreshIndexInfo(5, 1, hosts);
  }
  LastUsedNameRecord Fetch(const char* host, int16_t* rc) {
    // Static storage keeps the array alive after the return, so a pointer to it in the returned
    // record does not dangle. The next Fetch on the same thread overwrites the host it holds.
    static thread_local const char* hosts[1];
    hosts[0] = host;
    LastUsedNameRecord rec = Record(5, hosts);
    *rc = NAMERULES_GetLastUsedNames(&rec);
    return rec;
  }
};

TEST_F(IndexTest, MasterAndChainedIndexes) {
  ASSERT_EQ(Init(kConfig), 0);
  // Each host takes a different route: ws1 has its folder here, ws2 and ws3 are sent to chained
  // files, ws4 is followed by another "H" line, ws5 enters a loop and climb names a folder above
  // the directory.
  Write("comm/in/master.idx",
        "Hws1\nLpkg\\ws1\nHws2\nLgroup2.IDX\nHws3\nLgroup3.idx\nHws4\nHws5\nLloop.idx\n"
        "Hclimb\nL..\\..\\etc\n");
  Write("comm/in/group2.IDX", "Hother\nLx\nHws2\nLpkg\\ws2\n");
  Write("comm/in/group3.idx", "Hnobody\nLx\n");
  Write("comm/in/loop.idx", "Hws5\nLloop2.idx\n");
  Write("comm/in/loop2.idx", "Hws5\nLloop.idx\n");

  int16_t rc = 0;
  ASSERT_EQ(Refresh("ws1"), 0);
  LastUsedNameRecord r = Fetch("ws1", &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_STREQ(r.hostFolder, "pkg\\ws1");
  // An empty indexFile means the folder came straight from master.idx; for ws2 below it names the
  // chained file that supplied the folder.
  EXPECT_STREQ(r.indexFile, "");

  ASSERT_EQ(Refresh("ws2"), 0);
  r = Fetch("ws2", &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_STREQ(r.hostFolder, "pkg\\ws2");
  EXPECT_STREQ(r.indexFile, "group2.IDX");

  // The chained file lacks the host: the walk goes back to master.idx, which sends it there again.
  EXPECT_EQ(Refresh("ws3"), -7);
  EXPECT_EQ(Refresh("ws4"), -4);       // "H" without its "L" line
  EXPECT_EQ(Refresh("ws5"), -7);       // a cycle of chained files ends
  EXPECT_EQ(Refresh("missing"), -7);
  EXPECT_EQ(Refresh("climb"), -21);    // a folder outside the directory
  EXPECT_EQ(Refresh("WS1"), -7);       // index files match exactly
  const char* none[] = {"x"};
  EXPECT_EQ(NAMERULES_RefreshIndexInfo(7, 1, none), 0);  // not indexed: nothing to do

  // A host the master index no longer lists is dropped from the cache.
  Write("comm/in/master.idx", "Hws2\nLgroup2.IDX\n");
  // This relies on the successful Refresh of ws1 at the start of the test. Without that cached
  // entry, the -10 from Fetch would not show that a failed refresh also removes old data.
  EXPECT_EQ(Refresh("ws1"), -7);
  Fetch("ws1", &rc);
  EXPECT_EQ(rc, -10);
}

TEST_F(IndexTest, Mode2CompilationReadsTheIndexAndTheFolder) {
  ASSERT_EQ(Init(kConfig, 2), 0);
  Write("comm/in/master.idx", "Hws1\nLpkg\\ws1\n");
  Write("comm/in/pkg/ws1/3.pkg", "");
  Write("comm/in/pkg/ws1/12.tmp", "");
  Write("comm/in/pkg/ws1/7.pkg", "");
  MakeDir("comm/in/pkg/ws1/99.pkg");  // a folder does not count
  int16_t rc = 0;
  // The highest number among the .pkg files is 7, so the next name is 8. 12.tmp has another
  // extension and 99.pkg is a folder, so neither raises the number.
  EXPECT_EQ(Compile(0, 5, {"ws1"}, nullptr, &rc), "C:\\comm\\in\\pkg\\ws1\\8.pkg");
  // The test writes no 8.pkg between the two calls, yet the result is 9: a number already handed
  // out is not given again just because its file is absent.
  EXPECT_EQ(Compile(0, 5, {"ws1"}, nullptr, &rc), "C:\\comm\\in\\pkg\\ws1\\9.pkg");
  Compile(0, 5, {"stranger"}, nullptr, &rc);
  EXPECT_EQ(rc, -7);
  Fetch("ws1", &rc);
  EXPECT_EQ(rc, -20);  // the cache exports are not available in mode 2
}

TEST_F(IndexTest, FinishPDRebuildsTransactionCopies) {
  ASSERT_EQ(Init(kConfig), 0);
  Write("comm/trans/in/stale/old.txt", "x");
  Write("comm/trans/in/WS2/label.txt", "old");
  Write("hosts.lst", "Hws2\nLfolder2\nHws1\nLfolder1\n");
  ASSERT_EQ(NAMERULES_FinishPD("C:\\hosts.lst"), 0);
  // The list becomes the master index unchanged, with ws2 still ahead of ws1. Each "L" value also
  // becomes the label text of its host's folder.
  EXPECT_EQ(Read("comm/trans/in/master.idx"), "Hws2\nLfolder2\nHws1\nLfolder1\n");
  EXPECT_EQ(Read("comm/trans/in/ws1/label.txt"), "folder1");
  EXPECT_EQ(Read("comm/trans/in/WS2/label.txt"), "folder2");  // existing folder, any case
  // No host in the list is called stale, so its folder goes together with the file in it.
  EXPECT_FALSE(Exists("comm/trans/in/stale"));
  EXPECT_FALSE(Exists("comm/trans/out"));  // not an indexed directory

  // Each list breaks one rule of the H/L pairs. Hosts that differ only in case count as
  // duplicates, and a host name may not be empty or lead out of the directory, since it becomes a
  // folder name.
  struct Bad {
    const char* name;
    const char* list;
  } bad[] = {
      {"two H lines", "Hws1\nHws2\nLx\n"},
      {"L first", "Lx\nHws1\nLy\n"},
      {"duplicate host", "Hws1\nLa\nHWS1\nLb\n"},
      {"climbing host", "H..\nLa\n"},
      {"host with a path", "Ha\\..\\..\\x\nLa\n"},
      {"empty host", "H\nLa\n"},
  };
  for (const Bad& b : bad) {
    Write("comm/trans/in/keep/x", "x");
    Write("bad.lst", b.list);
    EXPECT_EQ(NAMERULES_FinishPD("C:\\bad.lst"), -1) << b.name;
    // No list names keep, so an accepted list would have removed it, as happened to stale above.
    // Its survival shows that a bad list is refused before the tree is changed.
    EXPECT_TRUE(Exists("comm/trans/in/keep/x")) << b.name;
  }
  EXPECT_EQ(NAMERULES_FinishPD(""), -3);
  EXPECT_EQ(NAMERULES_FinishPD("C:\\missing.lst"), -17);
}

// Adds a thread that makes a lock file look as if an administrator still holds it. Start it at
// most once per test: stop_ is not reset, and assigning to a thread that is still joinable ends
// the process.
class AdminTest : public NamerulesTest {
 protected:
  // Keeps a lock file fresh: a new last-write time (one second later each time) until stopped.
  void StartRefresher(const std::string& windows_path, platform::ManualClock* clock = nullptr) {
    // The path and the clock pointer are captured by value, so the path outlives the caller's
    // string, but the clock itself has to exist until StopRefresher has joined the thread.
    refresher_ = std::thread([this, windows_path, clock] {
      int64_t t = 1000000;
      while (!stop_) {
        // The times start at 1000001 seconds after 1970, long past. The lock therefore counts as
        // fresh because its time keeps changing, not because the time is recent.
        platform::files::SetLastWriteTime(windows_path, platform::UnixSecondsToFileTime(++t));
        if (clock != nullptr) clock->Advance(1000);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
  }
  // Can be called twice, by a test and again by TearDown, because the join is skipped once the
  // thread has been joined or if it was never started.
  void StopRefresher() {
    stop_ = true;
    if (refresher_.joinable()) refresher_.join();
  }
  // Runs even when an ASSERT leaves the test early. Destroying a std::thread that is still
  // joinable would end the whole test program.
  void TearDown() override {
    StopRefresher();
    NamerulesTest::TearDown();
  }
  // The configuration with a longer wait step, so that a busy machine never lets a whole step pass
  // without the refresher touching the lock file.
  static std::string LongStepConfig() {
    std::string c = kConfig;
    // Changes the first match only. If kConfig no longer contains this exact text, find returns
    // npos and replace throws std::out_of_range.
    c.replace(c.find("LockTimeout=20"), strlen("LockTimeout=20"), "LockTimeout=250");
    return c;
  }
  std::atomic<bool> stop_{false};
  std::thread refresher_;
};

TEST_F(AdminTest, StaleLockIsRemoved) {
  ASSERT_EQ(Init(kConfig), 0);
  EXPECT_EQ(NAMERULES_IsLockedByAdmin(5, -1), 0);  // no lock file
  Write("comm/in/lock.flg", "");
  // Nothing touches the file after this, so its time stays at 1000 during the wait. The lock is
  // then taken as abandoned, the file is deleted and the call returns 0.
  SetMTime("C:\\comm\\in\\lock.flg", 1000);
  EXPECT_EQ(NAMERULES_IsLockedByAdmin(5, -1), 0);
  EXPECT_FALSE(Exists("comm/in/lock.flg"));
  // Type 0 is the communication root with its own lock file.
  Write("comm/admin.flg", "");
  EXPECT_EQ(NAMERULES_IsLockedByAdmin(0, 0), 0);
  EXPECT_FALSE(Exists("comm/admin.flg"));
  EXPECT_EQ(NAMERULES_IsLockedByAdmin(7, 0), 0);
}

TEST_F(AdminTest, FreshLockWithLimitZeroMakesOneStep) {
  ASSERT_EQ(Init(LongStepConfig()), 0);
  Write("comm/in/lock.flg", "");
  StartRefresher("C:\\comm\\in\\lock.flg");
  // With limit 0 the wait gives up after one step. The file changed during that step, so the
  // result is -19 and the lock file stays, unlike the stale one above.
  EXPECT_EQ(NAMERULES_IsLockedByAdmin(5, 0), -19);
  StopRefresher();
  EXPECT_TRUE(Exists("comm/in/lock.flg"));
}

TEST_F(AdminTest, RefreshedLockReachesTheLimit) {
  // The refresher moves this clock by 1000 with each touch, so the limit of 10 is passed without
  // the test having to wait for it in real time.
  platform::ManualClock clock;
  platform::ScopedClockForTesting use(&clock);
  ASSERT_EQ(Init(LongStepConfig()), 0);
  Write("comm/in/lock.flg", "");
  StartRefresher("C:\\comm\\in\\lock.flg", &clock);
  EXPECT_EQ(NAMERULES_IsLockedByAdmin(5, 10), -19);
  StopRefresher();  // before the clock it advances goes away
}

TEST_F(AdminTest, TerminateEndsTheWait) {
  ASSERT_EQ(Init(LongStepConfig()), 0);
  Write("comm/in/lock.flg", "");
  StartRefresher("C:\\comm\\in\\lock.flg");
  // Starts at 1, which is none of the results expected here, so a waiter that never stored its
  // result would be noticed.
  std::atomic<int16_t> result{1};
  std::thread waiter([&] { result = NAMERULES_IsLockedByAdmin(5, -1); });
  // Gives the waiter time to enter the wait. If it is late the result is the same, because a call
  // made after Terminate also returns -1.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(NAMERULES_Terminate(), 0);
  waiter.join();
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(NAMERULES_IsLockedByAdmin(5, -1), -1);  // stays set until uninitialised
}

TEST_F(AdminTest, LockSettingsMissing) {
  const std::string config = "[Packages]\nParams=TypeID,Method,SubDir\nType1=5,2,1\n"
                             "[Dirs]\nDir1=in\n";
  ASSERT_EQ(Init(config), 0);
  // The configuration has no Access section, so type 5 has no lock file name and gets -9. Type 42
  // is not configured at all and gets -1.
  EXPECT_EQ(NAMERULES_IsLockedByAdmin(5, 0), -9);
  EXPECT_EQ(NAMERULES_IsLockedByAdmin(42, 0), -1);
}

TEST_F(AdminTest, LabelFiles) {
  ASSERT_EQ(Init(kConfig), 0);
  Write("comm/in/pkg/ws1/label.txt", "first\r\nws1\r\nthird\r\n");
  const char* ws1[] = {"ws1"};
  const char* third[] = {"nobody", "third"};
  // The label file is looked up in the folder of the given package path. ws1 matches its second
  // line, with the CR before the line end ignored.
  EXPECT_EQ(NAMERULES_CheckLabel(5, 1, ws1, "C:\\comm\\in\\pkg\\ws1\\8.pkg"), 0);
  EXPECT_EQ(NAMERULES_CheckLabel(5, 2, third, "C:\\comm\\in\\pkg\\ws1\\8.pkg"), -14);
  // The folder named other has no label.txt, which counts as a failed match (-14) and not as a bad
  // argument (-3).
  EXPECT_EQ(NAMERULES_CheckLabel(5, 1, ws1, "C:\\comm\\in\\pkg\\other\\8.pkg"), -14);
  EXPECT_EQ(NAMERULES_CheckLabel(5, 0, ws1, "C:\\comm\\in\\pkg\\ws1\\8.pkg"), -3);
  EXPECT_EQ(NAMERULES_CheckLabel(7, 1, ws1, "anything"), 0);  // not indexed: no test
}

TEST_F(AdminTest, SignedHostListOfType4) {
  const std::string config = "[Access]\nLockFile=l\nLockTimeout=20\nLabel=label.txt\n"
                             "[Packages]\nParams=TypeID,Method,SubDir,ProvideName,Name\n"
                             "Type1=4,2,1,2,policy.bpf\n[Dirs]\nDir1=pol\n";
  ASSERT_EQ(Init(config), 0);
  // Host lines have the form H, a length, a colon and the name, and stand below the signature
  // marker. H3:abcdef yields "abc", H4:ws12 yields "ws12", and H9:short asks for nine characters
  // where five exist, so it matches nothing.
  Write("comm/pol/policy.bpf",
        "text\n-----END SIGNATURE-----\nline1\nline2\nH3:abcdef\nH0:x\nH9:short\nH4:ws12\n{\n"
        "H3:ws9\n");
  Write("comm/pol/unsigned.bpf", "no signature here\nH4:ws12\n");
  Write("comm/pol/short.bpf", "END SIGNATURE\nonly one\n");
  auto check = [](const char* host, const char* file) {
    const char* labels[] = {host};
    return NAMERULES_CheckLabel(4, 1, labels, file);
  };
  EXPECT_EQ(check("ws12", "C:\\comm\\pol\\policy.bpf"), 0);
  EXPECT_EQ(check("abc", "C:\\comm\\pol\\policy.bpf"), 0);
  // The comparison covers the whole name: ws1 is only the start of the listed ws12 and is refused.
  EXPECT_EQ(check("ws1", "C:\\comm\\pol\\policy.bpf"), -14);
  EXPECT_EQ(check("short", "C:\\comm\\pol\\policy.bpf"), -14);
  EXPECT_EQ(check("ws9", "C:\\comm\\pol\\policy.bpf"), -14);  // after the "{" line
  EXPECT_EQ(check("ws12", "C:\\comm\\pol\\unsigned.bpf"), -14);
  EXPECT_EQ(check("ws12", "C:\\comm\\pol\\short.bpf"), -14);
  // A file that cannot be found gives -3, while one that exists without a usable signed list gives
  // -14.
  EXPECT_EQ(check("ws12", "C:\\comm\\pol\\missing.bpf"), -3);
}

class AckTest : public NamerulesTest {
 protected:
  // Both types live in the data directory and differ in extension, so the name "a" means a.ini for
  // type 6 and a.htm for type 7.
  void SetUp() override {
    NamerulesTest::SetUp();
    const std::string config =
        "[Packages]\nParams=TypeID,Method,SubDir,ProvideName,Name\n"
        "Type1=6,1,1,0,.ini\nType2=7,1,1,0,.htm\n"
        "[Dirs]\nDir1=data\nTransactionDir=trans\n";
    ASSERT_EQ(Init(config), 0);
  }
};

TEST_F(AckTest, Type7FlagReplacesOnlyTheValue) {
  const std::string before = "<html>\r\n<!-- ack = 0 -->\r\n<body/>\r\n";
  Write("comm/data/ws1/a.htm", before);
  ASSERT_EQ(NAMERULES_AckHostData(7, "ws1", "a", 1, 0), 0);
  std::string expected = before;
  // Two characters past the start of "= 0" is the digit itself. Comparing the whole file then
  // shows that no other byte, CRLF included, has changed.
  expected[expected.find("= 0") + 2] = '1';
  EXPECT_EQ(Read("comm/data/ws1/a.htm"), expected);
  ASSERT_EQ(NAMERULES_AckHostData(7, "ws1", "a", 0, 0), 0);
  EXPECT_EQ(Read("comm/data/ws1/a.htm"), before);

  // A marker whose "=" ends the line: the line end is left alone.
  const std::string at_end = "<!-- ack =\r\nnext\n";
  Write("comm/data/ws1/b.htm", at_end);
  // The search for the value stops at the line end. Going on would overwrite the "n" of "next" on
  // the following line.
  EXPECT_EQ(NAMERULES_AckHostData(7, "ws1", "b", 1, 0), -1);
  EXPECT_EQ(Read("comm/data/ws1/b.htm"), at_end);
  const std::string at_eof = "<!-- ack =";
  Write("comm/data/ws1/c.htm", at_eof);
  EXPECT_EQ(NAMERULES_AckHostData(7, "ws1", "c", 1, 0), -1);
  EXPECT_EQ(Read("comm/data/ws1/c.htm"), at_eof);
  Write("comm/data/ws1/d.htm", "<!-- ack 0 -->");
  EXPECT_EQ(NAMERULES_AckHostData(7, "ws1", "d", 1, 0), -1);
  EXPECT_EQ(NAMERULES_AckHostData(7, "ws1", "missing", 1, 0), -3);

  // In the transaction directory.
  Write("comm/trans/data/ws1/t.htm", "<!-- ack=0");
  // The last argument selects the tree below the transaction directory. The marker is also
  // accepted without blanks around "=" and without a closing "-->".
  ASSERT_EQ(NAMERULES_AckHostData(7, "ws1", "t", 1, 1), 0);
  EXPECT_EQ(Read("comm/trans/data/ws1/t.htm"), "<!-- ack=1");
}

TEST_F(AckTest, Type6AllFilesSkipsReadOnlyOnes) {
  Write("comm/data/ws1/a.ini", "[Properties0]\nChecked=0\nOther=x\n");
  Write("comm/data/ws1/b.ini", "[Other]\nk=v\n");
  Write("comm/data/ws1/c.ini", "[Properties0]\nChecked=0\n");
  ASSERT_TRUE(platform::files::SetFileAttributes("C:\\comm\\data\\ws1\\c.ini",
                                                 platform::files::FILE_ATTRIBUTE_READONLY));
  Write("comm/data/ws1/skip.txt", "[Properties0]\nChecked=0\n");
  // A null name means all .ini files of the host. The read-only c.ini is passed over without
  // turning the result into an error, b.ini gains the missing section, and skip.txt has the wrong
  // extension.
  ASSERT_EQ(NAMERULES_AckHostData(6, "ws1", nullptr, 5, 0), 0);
  EXPECT_NE(Read("comm/data/ws1/a.ini").find("Checked=5"), std::string::npos);
  EXPECT_NE(Read("comm/data/ws1/a.ini").find("Other=x"), std::string::npos);
  EXPECT_NE(Read("comm/data/ws1/b.ini").find("[Properties0]"), std::string::npos);
  EXPECT_EQ(Read("comm/data/ws1/c.ini"), "[Properties0]\nChecked=0\n");
  EXPECT_EQ(Read("comm/data/ws1/skip.txt"), "[Properties0]\nChecked=0\n");

  EXPECT_EQ(NAMERULES_AckHostData(6, "ws1", "missing", 1, 0), -3);
  EXPECT_EQ(NAMERULES_AckHostData(5, "ws1", nullptr, 1, 0), -3);
  EXPECT_EQ(NAMERULES_AckHostData(6, "", nullptr, 1, 0), -3);
  // An empty host is a bad argument (-3), while ".." is refused as a path that climbs out (-21).
  EXPECT_EQ(NAMERULES_AckHostData(6, "..", nullptr, 1, 0), -21);
}

}  // namespace
}  // namespace namerules_test
