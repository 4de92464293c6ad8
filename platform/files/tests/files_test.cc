/*
 * Exercises a Windows-style file API on a throwaway machine root: calls go in with drive, share
 * and device paths, and results are checked through the API, on the host directly, or both. The
 * fixture provides a C: folder and one mapped share under a UTF-8 code page; helpers write, read
 * and list through the API, while two others go round it to show or plant names as the host stores
 * them. Error codes are pinned as closely as results, so GetLastError is read before another call
 * can change it. A forked child plays the second process where share modes must hold between
 * processes.
 */
#include "platform/files/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/base/base.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "tests/support/temp_root.h"

namespace platform {
namespace files {
namespace {

// Looks at the host name itself, past the layer's case folding. lstat does not follow a final
// link, so a link counts as existing even when its target does not.
bool HostExists(const std::string& host) {
  struct stat st;
  return lstat(host.c_str(), &st) == 0;
}

// Plants a file behind the layer's back, for states the layer would not make itself. ASSERT in a
// void helper leaves only the helper: the calling test records the failure but runs on.
void WriteHost(const std::string& host, const std::string& data) {
  int fd = open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << host;
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
}

// Creates or empties the file and writes the data in one call. Share mode 0 means it fails while
// another handle with read, write or delete access is open on the file. A short write counts as
// failure, and after a failed open the error is still there for the caller to read.
bool Put(std::string_view path, const std::string& data) {
  FileHandle h = CreateFile(path, GENERIC_WRITE, 0, CREATE_ALWAYS);
  if (h == INVALID_FILE_HANDLE) return false;
  uint32_t n = 0;
  bool ok = WriteFile(h, data.data(), static_cast<uint32_t>(data.size()), &n);
  CloseHandle(h);
  return ok && n == data.size();
}

// Reads a whole file. A failed read is recorded with its path and error but does not stop the
// test; the caller then compares whatever the string holds.
std::string Get(std::string_view path) {
  std::string s;
  EXPECT_TRUE(ReadFileContents(path, &s)) << path << " error " << GetLastError();
  return s;
}

// Collects the names in the order the search yields them, without sorting, so callers pin that
// order too. No match gives an empty list with FindFirstFile's error left in place, which lets a
// caller check why nothing was found.
std::vector<std::string> List(std::string_view pattern) {
  std::vector<std::string> names;
  WIN32_FIND_DATA d;
  FindHandle f = FindFirstFile(pattern, &d);
  if (f == INVALID_FIND_HANDLE) return names;
  // FindFirstFile has already filled in the first entry, so it is stored before FindNextFile
  // overwrites the record.
  do {
    names.push_back(d.cFileName);
  } while (FindNextFile(f, &d));
  // Running out of entries is the one accepted end of the loop. The error is read before
  // FindClose, which could replace it.
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(f));
  return names;
}

class FilesTest : public ::testing::Test {
 protected:
  // The share's folder is made on the host first, then mapped by the relative name "shares/pkg",
  // which resolves below the machine root to the same folder as share_.
  void SetUp() override {
    c_ = root_.path() + "/c";
    ASSERT_TRUE(MakeDirectories(c_, 0755));
    share_ = root_.path() + "/shares/pkg";
    ASSERT_TRUE(MakeDirectories(share_, 0755));
    ASSERT_TRUE(SetShareMapping("\\\\server\\packages", "shares/pkg"));
  }
  // Runs before the fixture's members are destroyed, so the mappings go while the temporary root
  // still stands. An empty target removes a mapping, and removing one that a test never set is
  // harmless here: most tests leave D: alone.
  void TearDown() override {
    SetShareMapping("\\\\server\\packages", "");
    SetDriveMapping('D', "");
  }

  testing_support::TempMachineRoot root_;
  text::ScopedCodePage code_page_{text::CP_UTF8};
  std::string c_;
  std::string share_;
};

// Runs MapPath over accepted spellings and refused ones. Nothing needs to exist at the mapped
// paths: mapping "C:\a\b.txt" gives the host name although no such file was made.
TEST_F(FilesTest, PathMappingTable) {
  ASSERT_TRUE(MakeDirectories(root_.path() + "/d-drive", 0755));
  ASSERT_TRUE(SetDriveMapping('d', "d-drive"));
  const std::string r = root_.path();
  struct Case {
    std::string path;
    std::string host;  // empty: refused
    // Compared only for refused rows; the 0 in accepted rows is a filler.
    uint32_t error;
  };
  // Climbing is judged at each step, not by where the path ends: "C:\a\..\..\c\x" goes down one,
  // up one, then up past the drive, and is refused although the text would lead back into the
  // folder named c. A share's own root is the same kind of floor. The row with a NUL passes its
  // length, 6, because a plain literal would end at the NUL and become the valid name "C:\a".
  const Case cases[] = {
      {"C:\\a\\b.txt", r + "/c/a/b.txt", 0},
      {"c:/a/b.txt", r + "/c/a/b.txt", 0},
      {"C:\\a/b.txt", r + "/c/a/b.txt", 0},
      {"C:", r + "/c", 0},
      {"C:\\", r + "/c", 0},
      {"C:a", r + "/c/a", 0},
      {"C:\\a\\\\b\\", r + "/c/a/b", 0},
      {"C:\\a\\.\\b", r + "/c/a/b", 0},
      {"C:\\a\\..\\b", r + "/c/b", 0},
      {"\\\\?\\C:\\a", r + "/c/a", 0},
      {"\\\\.\\C:\\a", r + "/c/a", 0},
      {"\\??\\C:\\a", r + "/c/a", 0},
      {"\\DosDevices\\C:\\a", r + "/c/a", 0},
      {"\\dosdevices\\c:\\a", r + "/c/a", 0},
      {"D:\\x", r + "/d-drive/x", 0},
      {"\\\\server\\packages\\in\\f", r + "/shares/pkg/in/f", 0},
      {"\\\\SERVER\\Packages\\in", r + "/shares/pkg/in", 0},
      {"//server/packages/in", r + "/shares/pkg/in", 0},
      {"\\\\?\\UNC\\server\\packages\\in", r + "/shares/pkg/in", 0},
      {"\\DosDevices\\UNC\\server\\packages\\in", r + "/shares/pkg/in", 0},
      {"\\\\server\\packages", r + "/shares/pkg", 0},
      {"C:\\dir.\\name. ", r + "/c/dir/name", 0},  // Win32 trims trailing dots and blanks
      {"C:\\a\\...\\b", r + "/c/a/b", 0},
      {"\\\\?\\C:\\name.", r + "/c/name.", 0},  // but not in the literal form
      // Refused.
      {"", "", ERROR_PATH_NOT_FOUND},
      {"E:\\x", "", ERROR_PATH_NOT_FOUND},
      {"relative\\x", "", ERROR_PATH_NOT_FOUND},
      {"\\rooted\\x", "", ERROR_PATH_NOT_FOUND},
      {"1:\\x", "", ERROR_PATH_NOT_FOUND},
      {"\\DosDevices\\REVozideRez", "", ERROR_PATH_NOT_FOUND},
      {"\\\\?\\GLOBALROOT\\x", "", ERROR_PATH_NOT_FOUND},
      {"\\\\server\\other\\x", "", ERROR_BAD_NETPATH},
      {"\\\\server", "", ERROR_BAD_NETPATH},
      {"\\\\", "", ERROR_BAD_NETPATH},
      {"C:\\..\\..\\etc\\passwd", "", ERROR_BAD_PATHNAME},
      {"C:\\a\\..\\..\\c\\x", "", ERROR_BAD_PATHNAME},
      {"C:..\\x", "", ERROR_BAD_PATHNAME},
      {"\\\\?\\C:\\..\\x", "", ERROR_BAD_PATHNAME},
      {"\\\\server\\packages\\..\\x", "", ERROR_BAD_PATHNAME},
      {"\\\\server\\packages\\in\\..\\..\\..\\x", "", ERROR_BAD_PATHNAME},
      {"C:\\a:b", "", ERROR_INVALID_NAME},
      {"C:\\a*", "", ERROR_INVALID_NAME},
      {"C:\\a?", "", ERROR_INVALID_NAME},
      {"C:\\a|b", "", ERROR_INVALID_NAME},
      {"C:\\a\x01", "", ERROR_INVALID_NAME},
      {std::string("C:\\a\0b", 6), "", ERROR_INVALID_NAME},
      {"C:\\" + std::string(5000, 'x'), "", ERROR_FILENAME_EXCED_RANGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A value no row expects, so an accepted path must really have written its result.
    std::string host = "stale";
    // Clears the error left by the previous row, so a refusal that sets none cannot pass on an old
    // code.
    SetLastError(0);
    bool ok = MapPath(c.path, &host);
    if (c.host.empty()) {
      EXPECT_FALSE(ok) << host;
      EXPECT_EQ(GetLastError(), c.error);
    } else {
      ASSERT_TRUE(ok) << GetLastError();
      EXPECT_EQ(host, c.host);
    }
  }
  // Every file call refuses what MapPath refuses, and nothing reaches the real "/".
  EXPECT_EQ(CreateFile("C:\\..\\..\\etc\\passwd", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING),
            INVALID_FILE_HANDLE);
  EXPECT_EQ(GetLastError(), ERROR_BAD_PATHNAME);
  EXPECT_EQ(GetFileAttributes("\\\\server\\other\\x"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);
  EXPECT_FALSE(DeleteFile("E:\\x"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// The per-user folder is named after the effective user id and lies in a common C:\TEMP.
// GetTempPath makes both and sets their modes, and repeats the check on later calls.
TEST_F(FilesTest, TempPathIsTheUsersPrivateFolder) {
  std::string path;
  ASSERT_TRUE(GetTempPath(&path));
  EXPECT_EQ(path, "C:\\TEMP\\" + std::to_string(geteuid()) + "\\");
  std::string host;
  ASSERT_TRUE(MapPath(path, &host));
  struct stat st;
  ASSERT_EQ(lstat(host.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(MapPath("C:\\TEMP", &host));
  ASSERT_EQ(lstat(host.c_str(), &st), 0);
  // The wider mask takes in the sticky bit: any user may make a folder in C:\TEMP, but may not
  // remove or rename another user's.
  EXPECT_EQ(st.st_mode & 07777, 01777u);

  char small[4];
  // Too small a buffer gives the size needed with the NUL, a big enough one the length without it.
  // For user 0 the path "C:\TEMP\0\" has 10 characters, so the answers are 11 and 10; a caller
  // tells the cases apart by comparing the answer with its buffer size.
  EXPECT_EQ(GetTempPathA(sizeof small, small), path.size() + 1);
  char buffer[300];
  EXPECT_EQ(GetTempPathA(sizeof buffer, buffer), path.size());
  EXPECT_EQ(std::string(buffer), path);

  // A folder opened to others is closed again; one that is a link is refused.
  ASSERT_TRUE(MapPath(path, &host));
  ASSERT_EQ(chmod(host.c_str(), 0777), 0);
  ASSERT_TRUE(GetTempPath(&path));
  ASSERT_EQ(lstat(host.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The empty folder is swapped for a link at the same name. Following it would put private files
  // in a folder shared by everybody, so both forms must fail, the buffer form by returning 0.
  ASSERT_EQ(rmdir(host.c_str()), 0);
  ASSERT_EQ(symlink("/tmp", host.c_str()), 0);
  EXPECT_FALSE(GetTempPath(&path));
  EXPECT_EQ(GetTempPathA(sizeof buffer, buffer), 0u);
}

// The current folder is kept as a Windows path, and before one is set the answer is 0. Setting it
// checks that the target exists and is a folder: a missing one and a plain file give different
// errors.
TEST_F(FilesTest, CurrentDirectoryIsAWindowsPathOfThisProcess) {
  char buffer[64] = "untouched";
  EXPECT_EQ(GetCurrentDirectoryA(sizeof(buffer), buffer), 0u);
  ASSERT_TRUE(MakeDirectories(c_ + "/policy", 0755));
  WriteHost(c_ + "/policy/file.txt", "x");
  EXPECT_FALSE(SetCurrentDirectoryA("C:\\missing"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(SetCurrentDirectoryA("C:\\policy\\file.txt"));
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
  ASSERT_TRUE(SetCurrentDirectoryA("C:\\policy"));
  // Too small: nothing copied, the size needed with its NUL.
  EXPECT_EQ(GetCurrentDirectoryA(5, buffer), 10u);
  EXPECT_STREQ(buffer, "untouched");
  EXPECT_EQ(GetCurrentDirectoryA(sizeof(buffer), buffer), 9u);
  EXPECT_STREQ(buffer, "C:\\policy");
}

// Taking a mapping away makes the share as unreachable as one that was never mapped, with the
// network error rather than the one for an unknown drive.
TEST_F(FilesTest, UnmappedShareAndRemovedDriveAreRefused) {
  ASSERT_TRUE(SetShareMapping("\\\\server\\packages", ""));
  std::string host;
  EXPECT_FALSE(MapPath("\\\\server\\packages\\x", &host));
  EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);
  // A share whose directory is gone is unreachable too.
  ASSERT_TRUE(SetShareMapping("\\\\server\\gone", "no/such/dir"));
  EXPECT_EQ(GetFileAttributes("\\\\server\\gone\\x"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);
  SetShareMapping("\\\\server\\gone", "");
}

// The mapping calls and direct registry writes work on the same tables, and a change takes effect
// on the next path used. The fixture's share is found under a differently cased value name, since
// registry names ignore case.
TEST_F(FilesTest, TablesLiveInTheRegistry) {
  const char kShares[] = "SOFTWARE\\Quillmoor\\Morvask\\Platform\\Shares";
  const char kDrives[] = "SOFTWARE\\Quillmoor\\Morvask\\Platform\\Drives";
  EXPECT_EQ(registry::GetString(HKEY_LOCAL_MACHINE, kShares, "\\\\SERVER\\packages"),
            std::optional<std::string>("shares/pkg"));
  // Entries an administrator writes are used as they are: absolute or below the machine root.
  const std::string pub = root_.path() + "/elsewhere/pub";
  ASSERT_TRUE(MakeDirectories(pub, 0755));
  // The two entries meet in one folder: the share points at elsewhere/pub by absolute path and Q:
  // at elsewhere by relative path. So "\\HOST2\PUB\f" and "q:\pub\F" name the same file, and what
  // goes in by one comes out by the other.
  ASSERT_EQ(registry::SetString(HKEY_LOCAL_MACHINE, kShares, "\\\\host2\\pub", pub), 0);
  ASSERT_EQ(registry::SetString(HKEY_LOCAL_MACHINE, kDrives, "Q:", "elsewhere"), 0);
  ASSERT_TRUE(Put("\\\\HOST2\\PUB\\f", "via share"));
  EXPECT_EQ(Get("q:\\pub\\F"), "via share");
  // A table entry for C: moves the default drive.
  ASSERT_EQ(registry::SetString(HKEY_LOCAL_MACHINE, kDrives, "C:", "elsewhere"), 0);
  EXPECT_EQ(Get("C:\\pub\\f"), "via share");
  // With its entry gone C: falls back to the default folder, which has no "pub"; Q: has no default
  // and stops being a drive at all. These are removed here because TearDown clears only the
  // packages share and D:.
  ASSERT_TRUE(SetDriveMapping('c', ""));
  ASSERT_TRUE(SetDriveMapping('q', ""));
  EXPECT_EQ(GetFileAttributes("C:\\pub"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributes("Q:\\pub"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  ASSERT_TRUE(SetShareMapping("\\\\host2\\pub", ""));
  // A relative entry may not climb out of the machine root.
  ASSERT_TRUE(SetDriveMapping('R', "c/../../.."));
  EXPECT_EQ(GetFileAttributes("R:\\"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  ASSERT_TRUE(SetDriveMapping('R', ""));
}

// One link stands in the middle of a path and the other at its end, since both places need the
// check. Following either would lead out of the machine root to the host's own files.
TEST_F(FilesTest, SymbolicLinksAreNotFollowed) {
  ASSERT_EQ(symlink("/etc", (c_ + "/etc").c_str()), 0);
  ASSERT_EQ(symlink("/etc/passwd", (c_ + "/passwd").c_str()), 0);
  EXPECT_EQ(CreateFile("C:\\etc\\passwd", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING),
            INVALID_FILE_HANDLE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(CreateFile("C:\\passwd", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING),
            INVALID_FILE_HANDLE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(List("C:\\*"), std::vector<std::string>{});  // links are not listed either
}

// Lookup ignores case, but the name on disk keeps the case it was created with, and MapPath
// returns that stored spelling for each part that exists.
TEST_F(FilesTest, NamesAreFoundWithoutRegardToCase) {
  ASSERT_TRUE(CreateDirectory("C:\\Packages"));
  ASSERT_TRUE(Put("C:\\Packages\\CommDir.CFG", "x"));
  EXPECT_TRUE(HostExists(c_ + "/Packages/CommDir.CFG"));
  EXPECT_EQ(Get("c:\\PACKAGES\\commdir.cfg"), "x");
  std::string host;
  ASSERT_TRUE(MapPath("C:\\packages\\COMMDIR.cfg", &host));
  EXPECT_EQ(host, c_ + "/Packages/CommDir.CFG");
  ASSERT_TRUE(MapPath("C:\\packages\\New.TXT", &host));  // a new name keeps the case given
  EXPECT_EQ(host, c_ + "/Packages/New.TXT");
  // Writing an existing name in another case writes that file rather than a second one.
  ASSERT_TRUE(Put("C:\\PACKAGES\\COMMDIR.CFG", "y"));
  EXPECT_EQ(List("C:\\Packages\\*"), (std::vector<std::string>{".", "..", "CommDir.CFG"}));
  EXPECT_EQ(GetFileAttributes("C:\\PACKAGES"), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_FALSE(CreateDirectory("C:\\packages"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // When both cases exist on disk the exact one wins.
  WriteHost(c_ + "/Packages/commdir.cfg", "lower");
  EXPECT_EQ(Get("C:\\Packages\\commdir.cfg"), "lower");
  EXPECT_EQ(Get("C:\\Packages\\CommDir.CFG"), "y");
}

// The second byte of this character is 0x5C, the code of a backslash. Splitting the path byte by
// byte would cut the name in half, so separators have to be found character by character in the
// active code page. On disk the name is stored as UTF-8, and listings turn it back into the
// caller's code page.
TEST_F(FilesTest, ShiftJisNamesWithBackslashTrailBytes) {
  text::ScopedCodePage sjis(text::CP_SHIFT_JIS);
  const std::string hyo = "\x95\x5C";  // 表
  ASSERT_TRUE(CreateDirectory("C:\\" + hyo));
  ASSERT_TRUE(Put("C:\\" + hyo + "\\" + hyo + ".txt", "data"));
  EXPECT_TRUE(HostExists(c_ + "/\xE8\xA1\xA8/\xE8\xA1\xA8.txt"));
  EXPECT_EQ(Get("C:\\" + hyo + "\\" + hyo + ".TXT"), "data");
  EXPECT_EQ(List("C:\\*"), std::vector<std::string>{hyo});
  EXPECT_EQ(List("C:\\" + hyo + "\\*.txt"), std::vector<std::string>{hyo + ".txt"});
  EXPECT_EQ(List("C:\\" + hyo + "\\?.txt"), std::vector<std::string>{hyo + ".txt"});
  // A name that is not valid Shift-JIS is refused, not written as raw bytes.
  EXPECT_FALSE(Put("C:\\bad\x81\x7F", "x"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

// Walks one file through the dispositions in order: missing, created, refused as a duplicate,
// reopened, emptied twice. Each step relies on the content the step before it left.
TEST_F(FilesTest, CreationDispositions) {
  const std::string f = "C:\\file.bin";
  FileHandle h = CreateFile(f, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  EXPECT_EQ(h, INVALID_FILE_HANDLE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A missing parent folder gives the path error, even for a disposition that would create the
  // file; a missing last name gives the file error.
  EXPECT_EQ(CreateFile("C:\\nodir\\f", GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_FILE_HANDLE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(CreateFile(f, GENERIC_WRITE, 0, TRUNCATE_EXISTING), INVALID_FILE_HANDLE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // 9 is not one of the creation dispositions, and it is rejected before anything is created: the
  // CREATE_NEW below still succeeds.
  EXPECT_EQ(CreateFile(f, GENERIC_WRITE, 0, 9), INVALID_FILE_HANDLE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  h = CreateFile(f, GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_FILE_HANDLE);
  // The last error was ERROR_INVALID_PARAMETER, so a successful create has to reset it.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  uint32_t n = 0;
  ASSERT_TRUE(WriteFile(h, "hello", 5, &n));
  EXPECT_EQ(n, 5u);
  ASSERT_TRUE(CloseHandle(h));

  EXPECT_EQ(CreateFile(f, GENERIC_WRITE, 0, CREATE_NEW), INVALID_FILE_HANDLE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);

  h = CreateFile(f, GENERIC_READ | GENERIC_WRITE, 0, OPEN_ALWAYS);
  ASSERT_NE(h, INVALID_FILE_HANDLE);
  // The open succeeds and still sets an error code. That is how a caller learns that the file was
  // there before; a fresh file gives ERROR_SUCCESS instead, as the open of new.bin shows.
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(GetFileSize(h, nullptr), 5u);
  CloseHandle(h);

  h = CreateFile(f, GENERIC_WRITE, 0, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_FILE_HANDLE);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(GetFileSize(h, nullptr), 0u);
  // Gives the next open something to cut off; otherwise a size of 0 after TRUNCATE_EXISTING would
  // prove nothing.
  ASSERT_TRUE(WriteFile(h, "abc", 3, &n));
  CloseHandle(h);

  h = CreateFile(f, GENERIC_WRITE, 0, TRUNCATE_EXISTING);
  ASSERT_NE(h, INVALID_FILE_HANDLE);
  EXPECT_EQ(GetFileSize(h, nullptr), 0u);
  CloseHandle(h);

  h = CreateFile("C:\\new.bin", GENERIC_READ, 0, OPEN_ALWAYS);
  ASSERT_NE(h, INVALID_FILE_HANDLE);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  CloseHandle(h);

  // A folder opens only for its attributes and times.
  ASSERT_TRUE(CreateDirectory("C:\\dir"));
  EXPECT_EQ(CreateFile("C:\\dir", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING),
            INVALID_FILE_HANDLE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  h = CreateFile("C:\\dir", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                 FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(h, INVALID_FILE_HANDLE);
  FILETIME t;
  EXPECT_TRUE(GetFileTime(h, nullptr, nullptr, &t));
  CloseHandle(h);
}

// Follows one file pointer through reads and seeks. After the ten bytes: seek to 2, read "234" and
// stand at 5, step back to 4, go two before the end to 8, and read "89" although 16 bytes were
// asked for.
TEST_F(FilesTest, ReadWriteSeekAndSize) {
  FileHandle h = CreateFile("C:\\f", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_FILE_HANDLE);
  uint32_t n = 0;
  ASSERT_TRUE(WriteFile(h, "0123456789", 10, &n));
  EXPECT_EQ(SetFilePointer(h, 2, nullptr, FILE_BEGIN), 2u);
  char buf[16] = {};
  ASSERT_TRUE(ReadFile(h, buf, 3, &n));
  EXPECT_EQ(std::string(buf, n), "234");
  EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_CURRENT), 4u);
  EXPECT_EQ(SetFilePointer(h, -2, nullptr, FILE_END), 8u);
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n));
  EXPECT_EQ(std::string(buf, n), "89");
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n));  // the end reads as success with 0 bytes
  EXPECT_EQ(n, 0u);
  // Ten bytes minus twenty would be position -10, so the seek is refused.
  EXPECT_EQ(SetFilePointer(h, -20, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  // Beyond 4 GB only the 64-bit form answers; the 32-bit form refuses and leaves the pointer.
  int32_t high = 1;
  // The high word is read as well as written: 1 and 16 together mean 4294967296 + 16 = 4294967312.
  // Moving past the end is allowed and does not grow the file.
  EXPECT_EQ(SetFilePointer(h, 16, &high, FILE_BEGIN), 16u);
  EXPECT_EQ(high, 1);
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  high = 0;
  // A move by 0 asks for the position. high goes in as 0 and comes back as 1, which proves that
  // the refused 32-bit call left the pointer where it was.
  EXPECT_EQ(SetFilePointer(h, 0, &high, FILE_CURRENT), 16u);
  EXPECT_EQ(high, 1);
  high = 0;
  EXPECT_EQ(SetFilePointer(h, 6, &high, FILE_BEGIN), 6u);
  EXPECT_EQ(high, 0);
  // Cuts the file at the pointer, now 6, so "0123456789" becomes "012345".
  ASSERT_TRUE(SetEndOfFile(h));
  // Starts at a nonzero value to show that the high word is written even when it is 0.
  uint32_t size_high = 7;
  EXPECT_EQ(GetFileSize(h, &size_high), 6u);
  EXPECT_EQ(size_high, 0u);
  int64_t pos = 0;
  ASSERT_TRUE(SetFilePointerEx(h, 0, &pos, FILE_END));
  EXPECT_EQ(pos, 6);
  EXPECT_TRUE(FlushFileBuffers(h));
  ASSERT_TRUE(CloseHandle(h));
  EXPECT_EQ(Get("C:\\f"), "012345");

  // Access is checked per handle; a closed handle is refused.
  h = CreateFile("C:\\f", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_FILE_HANDLE);
  EXPECT_FALSE(WriteFile(h, "x", 1, &n));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(SetEndOfFile(h));
  ASSERT_TRUE(CloseHandle(h));
  // A closed handle is recognised as closed rather than touched again, so a second close and a
  // later read fail with an error code.
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(ReadFile(h, buf, 1, &n));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(INVALID_FILE_HANDLE));
}

// Opens the same file twice in this process for each row, then checks what a lone reader blocks.
// The second open uses another spelling, so the check must follow the file and not the path text.
TEST_F(FilesTest, ShareModeConflictTable) {
  constexpr uint32_t R = GENERIC_READ, W = GENERIC_WRITE, RW = GENERIC_READ | GENERIC_WRITE;
  constexpr uint32_t SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE, SD = FILE_SHARE_DELETE;
  struct Case {
    uint32_t access1, share1, access2, share2;
    bool second_opens;
  };
  // The check runs both ways: each open's access must be shared by the other. For {R, SR | SW, W,
  // SW} the first allows the writer, but the writer's share mode lacks reading, which the first
  // already does, so it is refused. DELETE access works the same way against SD.
  const Case cases[] = {
      {R, SR, R, SR, true},
      {R, SR, W, SR, false},  // the first does not share writing
      {R, SR | SW, W, SR, true},
      {R, SR | SW, W, SW, false},  // the second does not share the first one's reading
      {W, SR, R, SR, false},       // the second does not share the first one's writing
      {W, SR, R, SR | SW, true},
      {W, 0, R, SR | SW | SD, false},
      {RW, SR | SW, RW, SR | SW, true},
      {R, 0, R, SR, false},
      {0, 0, RW, 0, true},  // attribute-only opens take part in no check
      {RW, 0, 0, 0, true},
      {DELETE, SR, R, SR, false},
      {DELETE, SR, R, SR | SD, true},
      {R, SR, DELETE, SR, false},
  };
  ASSERT_TRUE(Put("C:\\shared", "x"));
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.access1 << "/" << c.share1 << " then "
                                    << c.access2 << "/" << c.share2);
    FileHandle first = CreateFile("C:\\shared", c.access1, c.share1, OPEN_EXISTING);
    ASSERT_NE(first, INVALID_FILE_HANDLE);
    FileHandle second = CreateFile("C:\\SHARED", c.access2, c.share2, OPEN_EXISTING);
    if (c.second_opens) {
      EXPECT_NE(second, INVALID_FILE_HANDLE);
    } else {
      EXPECT_EQ(second, INVALID_FILE_HANDLE);
      EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    }
    // Both handles go before the next row; one left open would take part in that row's check.
    if (second != INVALID_FILE_HANDLE) CloseHandle(second);
    CloseHandle(first);
  }
  // A refused CREATE_ALWAYS does not truncate the file.
  FileHandle reader = CreateFile("C:\\shared", R, SR, OPEN_EXISTING);
  ASSERT_NE(reader, INVALID_FILE_HANDLE);
  EXPECT_EQ(CreateFile("C:\\shared", W, SR, CREATE_ALWAYS), INVALID_FILE_HANDLE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // Still the one byte written at the start: the share check has to come before the truncation.
  EXPECT_EQ(GetFileSize(reader, nullptr), 1u);
  // Deleting or renaming needs every open to share deletion.
  EXPECT_FALSE(DeleteFile("C:\\shared"));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(MoveFile("C:\\shared", "C:\\moved"));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(ReplaceFileContents("C:\\shared", "new"));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(reader);
  // This time the reader shares deletion, so the file may be renamed and deleted under its open
  // handle.
  reader = CreateFile("C:\\shared", R, SR | SD, OPEN_EXISTING);
  ASSERT_NE(reader, INVALID_FILE_HANDLE);
  EXPECT_TRUE(MoveFile("C:\\shared", "C:\\moved"));
  EXPECT_TRUE(DeleteFile("C:\\moved"));
  CloseHandle(reader);
}

// A child process opens a file with the given access and share mode and holds it until told to
// close; the parent sees the share mode as another Windows process would.
class ChildOpen {
 public:
  // Two pipes order the two processes: over ready the child reports '1' or '0' once its open has
  // finished, and over release it waits for the parent. The constructor returns only after the
  // report, so the child's share mode is in force, or was refused, before the test goes on.
  ChildOpen(const std::string& path, uint32_t access, uint32_t share) {
    int ready[2], release[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(release), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      // The child's own copy of the write end has to go, or its read below would never see the end
      // of the pipe when the parent closes its copy.
      close(release[1]);
      FileHandle h = CreateFile(path, access, share, OPEN_EXISTING);
      char ok = h != INVALID_FILE_HANDLE ? '1' : '0';
      if (write(ready[1], &ok, 1) != 1) _exit(2);
      char c;
      // No byte is ever sent: the parent closing its end makes read return 0. Only an interrupted
      // read is repeated.
      while (read(release[0], &c, 1) < 0 && errno == EINTR) {
      }
      // _exit runs no destructors, so the child does not tear down the fixture it inherited from
      // the parent.
      _exit(0);  // the handle closes with the process
    }
    // With this copy closed, a child that dies before reporting makes the read below return 0
    // instead of blocking for good.
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char ok = '0';
    EXPECT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    opened_ = ok == '1';
  }
  ~ChildOpen() { Finish(false); }

  bool opened() const { return opened_; }
  // Ends the child: politely (it closes and exits) or by SIGKILL.
  void Finish(bool kill_it) {
    // Makes a second call do nothing, so the destructor may follow an explicit Finish. It also
    // keeps -1 away from kill, where it would mean every process that may be signalled.
    if (pid_ <= 0) return;
    if (kill_it) kill(pid_, SIGKILL);
    // Closing comes before waiting: a child that was not killed exits only when it sees the end of
    // this pipe. Waiting then makes sure its files are closed before the caller's next open.
    close(release_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool opened_ = false;
};

TEST_F(FilesTest, ShareModesHoldBetweenProcesses) {
  ASSERT_TRUE(Put("C:\\db", "data"));
  {
    ChildOpen child("C:\\db", GENERIC_READ | GENERIC_WRITE, 0);
    ASSERT_TRUE(child.opened());
    EXPECT_EQ(CreateFile("C:\\DB", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING),
              INVALID_FILE_HANDLE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(DeleteFile("C:\\db"));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    // Copying needs to read the source, and the child shares nothing.
    EXPECT_FALSE(CopyFile("C:\\db", "C:\\copy", false));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    // Opening for attributes only is always possible.
    FileHandle attrs = CreateFile("C:\\db", 0, 0, OPEN_EXISTING);
    EXPECT_NE(attrs, INVALID_FILE_HANDLE);
    CloseHandle(attrs);
    child.Finish(false);
    FileHandle h = CreateFile("C:\\db", GENERIC_READ, 0, OPEN_EXISTING);
    EXPECT_NE(h, INVALID_FILE_HANDLE);
    // Now the parent denies everything and a child cannot open for reading.
    ChildOpen second("C:\\db", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_FALSE(second.opened());
    CloseHandle(h);
  }
  {
    ChildOpen reader("C:\\db", GENERIC_READ, FILE_SHARE_READ);
    ASSERT_TRUE(reader.opened());
    FileHandle r = CreateFile("C:\\db", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    EXPECT_NE(r, INVALID_FILE_HANDLE);  // readers sharing reading get along
    CloseHandle(r);
    EXPECT_EQ(CreateFile("C:\\db", GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING),
              INVALID_FILE_HANDLE);
    // A holder that dies releases its share mode.
    reader.Finish(true);
    FileHandle w = CreateFile("C:\\db", GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING);
    EXPECT_NE(w, INVALID_FILE_HANDLE);
    CloseHandle(w);
  }
}

// Host permission bits do not stop root, so refusing writes to a read-only file has to be the
// layer's own check. The test covers the ways to change or remove such a file, then what stays
// allowed.
TEST_F(FilesTest, ReadOnlyHoldsForRoot) {
  ASSERT_TRUE(Put("C:\\ro.txt", "keep"));
  ASSERT_TRUE(SetFileAttributes("C:\\ro.txt", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(GetFileAttributes("C:\\ro.txt"), FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(Put("C:\\other.txt", "other"));

  struct Attempt {
    const char* what;
    bool ok;
  };
  // The calls run while the array is being filled, top to bottom, so they are all done before the
  // loop looks at one. The copy needs other.txt to be there still, which holds because the move
  // before it must fail.
  const Attempt attempts[] = {
      {"write open", CreateFile("C:\\ro.txt", GENERIC_WRITE, 0, OPEN_EXISTING) != nullptr},
      {"create always", CreateFile("C:\\ro.txt", GENERIC_WRITE, 0, CREATE_ALWAYS) != nullptr},
      {"truncate", CreateFile("C:\\ro.txt", GENERIC_WRITE, 0, TRUNCATE_EXISTING) != nullptr},
      {"delete", DeleteFile("C:\\ro.txt")},
      {"replace by move", MoveFileEx("C:\\other.txt", "C:\\ro.txt", MOVEFILE_REPLACE_EXISTING)},
      {"replace by copy", CopyFile("C:\\other.txt", "C:\\ro.txt", false)},
      {"safe write", ReplaceFileContents("C:\\ro.txt", "new")},
      {"profile write", WritePrivateProfileString("S", "k", "v", "C:\\ro.txt")},
  };
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(a.what);
    EXPECT_FALSE(a.ok);
  }
  // One look covers the whole table: had an attempt cut, replaced or deleted the file before
  // failing, the text would differ.
  EXPECT_EQ(Get("C:\\ro.txt"), "keep");
  // Reading and renaming a read-only file are allowed, as on Windows.
  FileHandle h = CreateFile("C:\\ro.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_FILE_HANDLE);
  CloseHandle(h);
  ASSERT_TRUE(MoveFile("C:\\ro.txt", "C:\\ro2.txt"));
  EXPECT_EQ(GetFileAttributes("C:\\ro2.txt"), FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(SetFileAttributes("C:\\ro2.txt", FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetFileAttributes("C:\\ro2.txt"), FILE_ATTRIBUTE_NORMAL);
  EXPECT_TRUE(DeleteFile("C:\\ro2.txt"));

  // A file created read-only is writable through the handle that created it.
  h = CreateFile("C:\\new-ro", GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_READONLY);
  ASSERT_NE(h, INVALID_FILE_HANDLE);
  uint32_t n = 0;
  EXPECT_TRUE(WriteFile(h, "abc", 3, &n));
  CloseHandle(h);
  EXPECT_EQ(GetFileAttributes("C:\\new-ro"), FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(Get("C:\\new-ro"), "abc");

  // A read-only folder cannot be removed (the mark needs user extended attributes).
  ASSERT_TRUE(CreateDirectory("C:\\rodir"));
  // Without extended attributes on the host a folder cannot carry the mark. Only that error is
  // accepted, and the test ends early with its file checks already done.
  if (!SetFileAttributes("C:\\rodir", FILE_ATTRIBUTE_READONLY)) {
    ASSERT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    return;
  }
  EXPECT_EQ(GetFileAttributes("C:\\rodir"), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY);
  EXPECT_FALSE(RemoveDirectory("C:\\rodir"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ASSERT_TRUE(Put("C:\\rodir\\inside", "files may still be made in it"));
}

TEST_F(FilesTest, HiddenAndSystemAttributes) {
  // Unlike read-only on a plain file, these two marks depend on the host file system, so the whole
  // test is skipped where they cannot be kept.
  ASSERT_TRUE(Put("C:\\h", ""));
  if (!SetFileAttributes("C:\\h", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) {
    ASSERT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    GTEST_SKIP() << "the file system of the temporary directory keeps no user extended attributes";
  }
  EXPECT_EQ(GetFileAttributes("C:\\h"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  ASSERT_TRUE(ReplaceFileContents("C:\\h", "new"));  // a safe write keeps the attributes
  EXPECT_EQ(GetFileAttributes("C:\\h"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  ASSERT_TRUE(SetFileAttributes("C:\\h", FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetFileAttributes("C:\\h"), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(GetFileAttributes("C:\\missing"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetFileAttributes("C:\\missing\\x"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FilesTest, FindWithWildcards) {
  ASSERT_TRUE(CreateDirectory("C:\\spool"));
  // Each file holds its own name as content, which makes its size known: "c.log" is 5 bytes, as
  // checked below.
  for (const char* name : {"a.txt", "B.TXT", "c.log", "Xfr1.tmp", "Xfr2A.TMP", "xfr.dat"}) {
    ASSERT_TRUE(Put(std::string("C:\\spool\\") + name, name));
  }
  ASSERT_TRUE(CreateDirectory("C:\\spool\\sub"));
  struct Case {
    std::string pattern;
    std::vector<std::string> names;
  };
  // Names come back sorted without regard to case: "xfr.dat" stands before "Xfr1.tmp" because '.'
  // sorts before '1'. "*.*" also takes "sub", which has no dot, and "Xfr?.tmp" leaves out
  // Xfr2A.TMP because '?' stands for exactly one character.
  const Case cases[] = {
      {"C:\\spool\\*.txt", {"a.txt", "B.TXT"}},
      {"C:\\SPOOL\\xfr*.tmp", {"Xfr1.tmp", "Xfr2A.TMP"}},
      {"C:\\spool\\Xfr?.tmp", {"Xfr1.tmp"}},
      {"C:\\spool\\?.log", {"c.log"}},
      {"C:\\spool\\*",
       {".", "..", "a.txt", "B.TXT", "c.log", "sub", "xfr.dat", "Xfr1.tmp", "Xfr2A.TMP"}},
      {"C:\\spool\\*.*",
       {".", "..", "a.txt", "B.TXT", "c.log", "sub", "xfr.dat", "Xfr1.tmp", "Xfr2A.TMP"}},
      {"C:\\spool\\c.LOG", {"c.log"}},
      {"C:\\spool\\*.none", {}},
      {"C:\\*", {"spool"}},  // the root lists no "." and ".."
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    // Keeps an old error from passing for the one a search without matches must set.
    SetLastError(0);
    EXPECT_EQ(List(c.pattern), c.names);
    if (c.names.empty()) {
      EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    }
  }
  WIN32_FIND_DATA d;
  EXPECT_EQ(FindFirstFile("C:\\nodir\\*", &d), INVALID_FIND_HANDLE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  FindHandle f = FindFirstFile("C:\\spool\\c.log", &d);
  ASSERT_NE(f, INVALID_FIND_HANDLE);
  EXPECT_EQ(d.nFileSizeLow, 5u);
  EXPECT_EQ(d.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
  FindClose(f);
  f = FindFirstFile("C:\\spool\\s*", &d);
  ASSERT_NE(f, INVALID_FIND_HANDLE);
  EXPECT_EQ(d.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  FindClose(f);
  EXPECT_FALSE(FindClose(f));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Uses no fixture because matching touches no files, only the active code page, which decides
// where one character ends.
TEST(PatternTest, MatchesPatternTable) {
  text::ScopedCodePage utf8(text::CP_UTF8);
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  // The two "*a*b*" rows differ in order alone: in "xxaxxbxx" an a is followed by a b, while in
  // "xxbxxaxx" the only b comes before the only a.
  const Case cases[] = {
      {"*", "anything", true},
      {"*", "", true},
      {"*.*", "noext", true},
      {"*.tmp", "x.TMP", true},
      {"*.tmp", "x.tmpl", false},
      {"Xfr*.tmp", "Xfr12.tmp", true},
      {"Xfr*.tmp", "Xf12.tmp", false},
      {"?", "a", true},
      {"?", "ab", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"*a*b*", "xxaxxbxx", true},
      {"*a*b*", "xxbxxaxx", false},
      {"master.idx", "MASTER.IDX", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
    EXPECT_EQ(MatchesPattern(c.pattern, c.name), c.match);
  }
  text::ScopedCodePage sjis(text::CP_SHIFT_JIS);
  EXPECT_TRUE(MatchesPattern("?.txt", "\x95\x5C.txt"));  // one double-byte character
  EXPECT_FALSE(MatchesPattern("??.txt", "\x95\x5C.txt"));
}

// Sets the time once by path and once through a handle, and reads it back by the other calls to
// show that both reach the same value.
TEST_F(FilesTest, LastWriteTimeIsSettable) {
  ASSERT_TRUE(Put("C:\\lock", ""));
  const FILETIME when = UnixSecondsToFileTime(1000000000);  // 2001-09-09
  ASSERT_TRUE(SetLastWriteTime("C:\\lock", when));
  WIN32_FILE_ATTRIBUTE_DATA data;
  ASSERT_TRUE(GetFileAttributesEx("C:\\lock", &data));
  EXPECT_EQ(CompareFileTime(data.ftLastWriteTime, when), 0);

  FileHandle h = CreateFile("C:\\lock", GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_FILE_HANDLE);
  FILETIME later = when;
  // Adding to the low word alone is enough here: it holds 1157595136, and the sum stays below
  // 4294967296, so nothing carries into the high word.
  later.dwLowDateTime += 12345670;  // 1.234567 s later, 100-ns units kept
  ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &later));
  FILETIME got, created;
  ASSERT_TRUE(GetFileTime(h, &created, nullptr, &got));
  // The fraction must survive exactly; rounding to seconds or milliseconds would fail here.
  EXPECT_EQ(CompareFileTime(got, later), 0);
  EXPECT_EQ(CompareFileTime(when, later), -1);
  CloseHandle(h);

  // Read-only files take new times too, as with FILE_WRITE_ATTRIBUTES.
  ASSERT_TRUE(SetFileAttributes("C:\\lock", FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(SetLastWriteTime("C:\\lock", when));
  EXPECT_FALSE(SetLastWriteTime("C:\\nothing", when));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// The last argument set to true means an existing target is an error. The copy takes over the
// source's write time along with its data.
TEST_F(FilesTest, CopyFile) {
  ASSERT_TRUE(Put("C:\\src", "payload"));
  const FILETIME when = UnixSecondsToFileTime(1200000000);
  ASSERT_TRUE(SetLastWriteTime("C:\\src", when));
  ASSERT_TRUE(CopyFile("C:\\SRC", "C:\\dst", true));
  EXPECT_EQ(Get("C:\\dst"), "payload");
  WIN32_FILE_ATTRIBUTE_DATA data;
  ASSERT_TRUE(GetFileAttributesEx("C:\\dst", &data));
  EXPECT_EQ(CompareFileTime(data.ftLastWriteTime, when), 0);

  // New source text shows which copy took effect: "payload" must outlive the refused one and
  // "second" must follow the allowed one.
  ASSERT_TRUE(Put("C:\\src", "second"));
  EXPECT_FALSE(CopyFile("C:\\src", "C:\\DST", true));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_EQ(Get("C:\\dst"), "payload");
  ASSERT_TRUE(CopyFile("C:\\src", "C:\\DST", false));
  EXPECT_EQ(Get("C:\\dst"), "second");
  EXPECT_EQ(List("C:\\*"), (std::vector<std::string>{"dst", "src"}));  // no temporary left

  EXPECT_FALSE(CopyFile("C:\\none", "C:\\x", false));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(CopyFile("C:\\src", "C:\\nodir\\x", false));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // Attributes travel with the copy.
  ASSERT_TRUE(SetFileAttributes("C:\\src", FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(CopyFile("C:\\src", "C:\\ro-copy", false));
  EXPECT_EQ(GetFileAttributes("C:\\ro-copy"), FILE_ATTRIBUTE_READONLY);
}

// Covers renames, replacement and removal together, each step building on the names left by the
// one before.
TEST_F(FilesTest, MoveAndDelete) {
  ASSERT_TRUE(Put("C:\\a", "A"));
  ASSERT_TRUE(Put("C:\\b", "B"));
  EXPECT_FALSE(MoveFile("C:\\a", "C:\\B"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // The target was asked for as "B" but the listing shows "b": replacing an existing file keeps
  // the name it already has.
  ASSERT_TRUE(MoveFileEx("C:\\a", "C:\\B", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(Get("C:\\b"), "A");
  EXPECT_EQ(List("C:\\*"), std::vector<std::string>{"b"});
  // A change of case only renames.
  ASSERT_TRUE(MoveFile("C:\\b", "C:\\B"));
  EXPECT_EQ(List("C:\\*"), std::vector<std::string>{"B"});
  // Folders move too, but never replace.
  ASSERT_TRUE(CreateDirectory("C:\\d1"));
  ASSERT_TRUE(Put("C:\\d1\\f", "f"));
  ASSERT_TRUE(MoveFile("C:\\d1", "C:\\d2"));
  EXPECT_EQ(Get("C:\\d2\\f"), "f");
  EXPECT_FALSE(MoveFileEx("C:\\d2", "C:\\B", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(MoveFile("C:\\none", "C:\\x"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(MoveFile("C:\\B", "C:\\nodir\\x"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // Between a drive and a share (both on one host file system here).
  ASSERT_TRUE(MoveFile("C:\\B", "\\\\server\\packages\\B"));
  EXPECT_TRUE(HostExists(share_ + "/B"));

  // Files and folders each have their own removal call, and using the wrong one fails with its own
  // error. The folder still holds "f", so even the right call fails until that file is gone.
  EXPECT_FALSE(DeleteFile("C:\\d2"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(RemoveDirectory("C:\\d2"));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  EXPECT_FALSE(RemoveDirectory("C:\\d2\\f"));
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
  ASSERT_TRUE(DeleteFile("C:\\D2\\F"));
  ASSERT_TRUE(RemoveDirectory("C:\\d2"));
  EXPECT_FALSE(DeleteFile("C:\\d2\\f"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // C: is empty by now, so the refusal comes from its being the root of a drive, not from anything
  // in it.
  EXPECT_FALSE(RemoveDirectory("C:\\"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(HostExists(c_));
}

// The file stays visible while its handle is open and goes with the close.
TEST_F(FilesTest, DeleteOnClose) {
  FileHandle h = CreateFile("C:\\scratch", GENERIC_WRITE, FILE_SHARE_DELETE, CREATE_NEW,
                            FILE_FLAG_DELETE_ON_CLOSE);
  ASSERT_NE(h, INVALID_FILE_HANDLE);
  EXPECT_NE(GetFileAttributes("C:\\scratch"), INVALID_FILE_ATTRIBUTES);
  CloseHandle(h);
  EXPECT_EQ(GetFileAttributes("C:\\scratch"), INVALID_FILE_ATTRIBUTES);
}

// Number 0 asks for a free name and creates the file, so two calls in a row cannot get the same
// one. Another number is only written into the name, 0x1A2B as "1A2B", and is returned as given. A
// result of 0 means failure.
TEST_F(FilesTest, TempFileNames) {
  ASSERT_TRUE(CreateDirectory("C:\\spool"));
  std::string first, second;
  uint32_t a = GetTempFileName("C:\\spool", "XfrLong", 0, &first);
  // The trailing backslash is not doubled: the prefix check below expects "C:\spool\Xfr" for both
  // spellings.
  uint32_t b = GetTempFileName("C:\\spool\\", "Xfr", 0, &second);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_NE(first, second);
  EXPECT_EQ(first.rfind("C:\\spool\\Xfr", 0), 0u) << first;
  EXPECT_EQ(second.rfind("C:\\spool\\Xfr", 0), 0u) << second;
  EXPECT_EQ(first.substr(first.size() - 4), ".tmp");
  EXPECT_NE(GetFileAttributes(first), INVALID_FILE_ATTRIBUTES);  // made, empty
  EXPECT_EQ(List("C:\\spool\\Xfr*.tmp").size(), 2u);
  std::string named;
  EXPECT_EQ(GetTempFileName("C:\\spool", "$Xf", 0x1A2B, &named), 0x1A2Bu);
  EXPECT_EQ(named, "C:\\spool\\$Xf1A2B.tmp");
  EXPECT_EQ(GetFileAttributes(named), INVALID_FILE_ATTRIBUTES);  // only named
  EXPECT_EQ(GetTempFileName("C:\\nodir", "Xfr", 0, &named), 0u);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// New contents take over the name rather than being written into the existing file. The listing
// also shows that no second file stays behind and that the stored spelling survives a write
// through "CFG".
TEST_F(FilesTest, ReplaceFileContentsLeavesOldOrNew) {
  ASSERT_TRUE(ReplaceFileContents("C:\\cfg", "one"));
  EXPECT_EQ(Get("C:\\cfg"), "one");
  ASSERT_TRUE(ReplaceFileContents("C:\\CFG", "two"));
  EXPECT_EQ(Get("C:\\cfg"), "two");
  EXPECT_EQ(List("C:\\*"), std::vector<std::string>{"cfg"});
  EXPECT_FALSE(ReplaceFileContents("C:\\nodir\\cfg", "x"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // A reader that shares deletion keeps reading the old contents.
  FileHandle h =
      CreateFile("C:\\cfg", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_FILE_HANDLE);
  ASSERT_TRUE(ReplaceFileContents("C:\\cfg", "three"));
  char buf[8];
  uint32_t n = 0;
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n));
  // The handle was opened before the replacement, so it still reads the old file, while a fresh
  // open below finds "three".
  EXPECT_EQ(std::string(buf, n), "two");
  CloseHandle(h);
  EXPECT_EQ(Get("C:\\cfg"), "three");
}

// CR LF comes back as a single "\n", and the limit counts the characters returned. With limit 3,
// "Lpkg\ws1" gives "Lpk" and the next call goes on with "g\ws1", so nothing is lost at the cut. A
// last line without a newline is still a line; only the call after it reports the end.
TEST_F(FilesTest, ReadLineInTextMode) {
  ASSERT_TRUE(Put("C:\\idx", "Hws1\r\nLpkg\\ws1\nlast"));
  FileHandle h = CreateFile("C:\\idx", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_FILE_HANDLE);
  std::string line;
  ASSERT_TRUE(ReadLine(h, 1039, &line));
  EXPECT_EQ(line, "Hws1\n");
  ASSERT_TRUE(ReadLine(h, 3, &line));  // cut like fgets with a small buffer
  EXPECT_EQ(line, "Lpk");
  ASSERT_TRUE(ReadLine(h, 1039, &line));
  EXPECT_EQ(line, "g\\ws1\n");
  ASSERT_TRUE(ReadLine(h, 1039, &line));
  EXPECT_EQ(line, "last");
  EXPECT_FALSE(ReadLine(h, 1039, &line));
  EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
  CloseHandle(h);
}

TEST_F(FilesTest, ProfileFiles) {
  const std::string ini = "C:\\commdir.cfg";
  ASSERT_TRUE(Put(ini,
                  "; comment\r\n[Access]\r\nLockFile = lock.lck \r\nLockTimeout=4000\r\n\r\n"
                  "[Packages]\r\nParams=TypeID, Method ,SubDir\r\nType1=\"5,2,1\"\r\n"
                  "[AccessDir1]\r\nLockTimeout=-1\r\nHostAccess=12abc\r\nBad=x\r\n"));
  // Section and key are matched without regard to case, and blanks around the value are dropped.
  // One pair of quotes is removed too, as Type1 shows.
  EXPECT_EQ(GetPrivateProfileString("access", "LOCKFILE", "", ini), "lock.lck");
  EXPECT_EQ(GetPrivateProfileString("Packages", "Type1", "", ini), "5,2,1");
  EXPECT_EQ(GetPrivateProfileString("Packages", "Type2", "dflt", ini), "dflt");
  EXPECT_EQ(GetPrivateProfileString("Nope", "Type1", "", ini), "");
  // The size counts the ending NUL, so 6 leaves room for five characters of "TypeID, Method
  // ,SubDir".
  EXPECT_EQ(GetPrivateProfileString("Packages", "Params", "", ini, 6), "TypeI");
  EXPECT_EQ(GetPrivateProfileString("Access", "LockFile", "", "C:\\missing.cfg"), "");
  EXPECT_EQ(GetPrivateProfileInt("Access", "LockTimeout", 0, ini), 4000);
  EXPECT_EQ(GetPrivateProfileInt("AccessDir1", "LockTimeout", 7, ini), -1);
  // Digits are read up to the first other character, so "12abc" gives 12 and "x" gives 0. The
  // default stands in for a missing key, not for a value that is no number.
  EXPECT_EQ(GetPrivateProfileInt("AccessDir1", "HostAccess", 7, ini), 12);
  EXPECT_EQ(GetPrivateProfileInt("AccessDir1", "Bad", 7, ini), 0);
  EXPECT_EQ(GetPrivateProfileInt("AccessDir1", "Missing", 7, ini), 7);

  ASSERT_TRUE(WritePrivateProfileString("Access", "LockTimeout", "5000", ini));
  ASSERT_TRUE(WritePrivateProfileString("access", "Label", "label.lbl", ini));
  ASSERT_TRUE(WritePrivateProfileString("Properties0", "Checked", "1", ini));
  // A null value removes the key; further down a null key removes the whole section.
  ASSERT_TRUE(WritePrivateProfileString("AccessDir1", "Bad", nullptr, ini));
  EXPECT_EQ(GetPrivateProfileInt("Access", "LockTimeout", 0, ini), 5000);
  EXPECT_EQ(GetPrivateProfileString("Access", "Label", "", ini), "label.lbl");
  EXPECT_EQ(GetPrivateProfileString("Properties0", "Checked", "", ini), "1");
  EXPECT_EQ(GetPrivateProfileString("AccessDir1", "Bad", "gone", ini), "gone");
  // Edits touch only their own lines: the comment and the odd spacing of LockFile stay.
  // LockTimeout changes in [Access] while the key of that name in [AccessDir1] keeps -1. The new
  // Label goes in before the blank line that ends its section, and a new section goes to the end
  // of the file.
  EXPECT_EQ(Get(ini),
            "; comment\r\n[Access]\r\nLockFile = lock.lck \r\nLockTimeout=5000\r\n"
            "Label=label.lbl\r\n\r\n"
            "[Packages]\r\nParams=TypeID, Method ,SubDir\r\nType1=\"5,2,1\"\r\n"
            "[AccessDir1]\r\nLockTimeout=-1\r\nHostAccess=12abc\r\n"
            "[Properties0]\r\nChecked=1\r\n");
  ASSERT_TRUE(WritePrivateProfileString("Packages", nullptr, nullptr, ini));
  EXPECT_EQ(GetPrivateProfileString("Packages", "Type1", "", ini), "");
  EXPECT_EQ(GetPrivateProfileInt("AccessDir1", "HostAccess", 0, ini), 12);

  // A new file is created; text that would make lines of its own is refused.
  ASSERT_TRUE(WritePrivateProfileString("Host", "Name", "ws1", "C:\\HOST.HRG"));
  EXPECT_EQ(Get("C:\\host.hrg"), "[Host]\r\nName=ws1\r\n");
  // A line break in the value would start a section of its own when the file is read again, and
  // the '=' in the key below would move the split between key and value.
  EXPECT_FALSE(WritePrivateProfileString("Host", "Name", "x\r\n[Evil]", "C:\\HOST.HRG"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(WritePrivateProfileString("Host", "A=B", "x", "C:\\HOST.HRG"));
  EXPECT_FALSE(WritePrivateProfileString("Host", "Name", "x", "C:\\nodir\\HOST.HRG"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

}  // namespace
}  // namespace files
}  // namespace platform
