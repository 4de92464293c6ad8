// INI reading and "commdir.cfg" parsing.
#include <gtest/gtest.h>

#include <string>

#include "platform/text/text.h"
#include "transfer/namerules/comm_dir_config.h"
#include "transfer/namerules/ini_file.h"

namespace namerules {
namespace {

// These tests feed configuration text from memory to two layers: IniFile looks up sections and
// keys by the rules of Windows profile files, and CCommDirConfig::Load builds type and directory
// records from such text. Results depend on how the sections refer to each other, since a type's
// SubDir names a directory by number and its Method decides whether that directory is indexed. A
// missing required part makes Load return -4, while a path that leaves the communication directory
// is only blanked and Load still returns 0.
struct IniCase {
  const char* name;
  const char* text;
  const char* section;
  const char* key;
  const char* expected;  // null: missing
};

TEST(IniFileTest, WindowsProfileRules) {
  // Two rows are easy to misread. Only the first of two [A] sections is searched, so a key that
  // stands in the second one is missing, and a key with nothing after "=" is found with an empty
  // value.
  const IniCase cases[] = {
      {"plain", "[A]\nk=v\n", "A", "k", "v"},
      {"section case", "[Access]\nLockFile=l\n", "ACCESS", "lockfile", "l"},
      {"blanks trimmed", "  [ Dirs ]  \n  Dir1 =  pkg\\in  \r\n", "Dirs", "Dir1", "pkg\\in"},
      {"crlf", "[A]\r\nk=v\r\n", "A", "k", "v"},
      {"first key wins", "[A]\nk=1\nk=2\n", "A", "k", "1"},
      {"first section wins", "[A]\nx=1\n[A]\nk=2\n", "A", "k", nullptr},
      {"quotes removed", "[A]\nk=\" spaced \"\n", "A", "k", " spaced "},
      {"comment skipped", "[A]\n;k=1\nk=2\n", "A", "k", "2"},
      {"key before section", "k=1\n[A]\n", "A", "k", nullptr},
      {"missing section", "[B]\nk=1\n", "A", "k", nullptr},
      {"equals in value", "[A]\nk=a=b\n", "A", "k", "a=b"},
      {"empty value", "[A]\nk=\n", "A", "k", ""},
      {"bom", "\xEF\xBB\xBF[A]\nk=v\n", "A", "k", "v"},
      {"no final newline", "[A]\nk=v", "A", "k", "v"},
  };
  for (const IniCase& c : cases) {
    IniFile ini(c.text);
    auto v = ini.Find(c.section, c.key);
    if (c.expected == nullptr) {
      EXPECT_FALSE(v.has_value()) << c.name;
    } else {
      // Has to be an ASSERT, because reading *v from an empty optional is undefined. A failure
      // here also skips the remaining rows.
      ASSERT_TRUE(v.has_value()) << c.name;
      EXPECT_EQ(*v, c.expected) << c.name;
    }
  }
}

TEST(IniFileTest, IntegersAndLongValues) {
  IniFile ini("[A]\nneg=-1\nplus=+7\nlead=  42x\ntext=abc\nempty=\nbig=99999999999\nlong=" +
              std::string(2000, 'x') + "\n");
  EXPECT_EQ(ini.GetInt("A", "neg", 5), -1);
  EXPECT_EQ(ini.GetInt("A", "plus", 5), 7);
  EXPECT_EQ(ini.GetInt("A", "lead", 5), 42);
  // The default of 5 is used only when the key is missing or its value is empty. Text without a
  // leading number gives 0, and "42x" gives the 42 before the first other character.
  EXPECT_EQ(ini.GetInt("A", "text", 5), 0);
  EXPECT_EQ(ini.GetInt("A", "empty", 5), 5);
  EXPECT_EQ(ini.GetInt("A", "missing", 5), 5);
  // A number too large for 32 bits is held at the maximum and does not wrap around.
  EXPECT_EQ(ini.GetInt("A", "big", 5), INT32_MAX);
  // 2000 characters come back as 1039, so longer values are cut without an error.
  EXPECT_EQ(ini.GetString("A", "long").size(), 1039u);
}

// Params names the columns, and each TypeN line fills them in that order: Type1 gives TypeID 5,
// Method 2, SubDir 1, ProvideName 1, Name .pkg, then the slow-connection flag, and leaves out the
// MIME type. The AccessDirN sections override [Access] for directory N.
constexpr char kBase[] =
    "[Access]\nLockFile=lock.flg\nLockTimeout=500\nLabel=label.txt\nHostAccess=3\n"
    "AdminLockFile=admin.flg\nAdminLockTimeout=900\nAdminLockUpdatePeriod=60\n"
    "[Packages]\nParams=TypeID, Method ,SubDir,ProvideName,Name,NoDownloadOverSlowConnection,MIMEType\n"
    "Type1=5,2,1,1,.pkg,1\n"
    "Type2=7,1,2,0,.dat,0,application/x-dat\n"
    "Type3=9,3,2,0\n"
    "[Dirs]\nDir1=\\\\packages\\in\nDir2=/out\nTransactionDir=trans\nTransactionRecoveryDir=recover\n"
    "[AccessDir1]\nLockTimeout=-1\nLockFile=own.flg\n"
    "[AccessDir2]\nLockTimeout=0\nHostAccess=4\n";

TEST(CommDirConfigTest, ParsesTypesDirectoriesAndOverrides) {
  CCommDirConfig c;
  ASSERT_EQ(c.Load(kBase), 0);
  ASSERT_EQ(c.TypeCount(), 3);
  ASSERT_EQ(c.DirCount(), 2);
  const PackageTypeRecord* t5 = c.FindType(5);
  ASSERT_NE(t5, nullptr);
  EXPECT_EQ(t5->method, 2);
  EXPECT_EQ(t5->subDir, 1);
  EXPECT_EQ(t5->provideName, 1);
  EXPECT_EQ(t5->name, ".pkg");
  EXPECT_TRUE(t5->noDownloadOverSlowConnection);
  // Type1 ends before the MIMEType column, so the default is filled in. Type2 gives its own value.
  EXPECT_EQ(t5->mimeType, "text/plain");
  EXPECT_EQ(c.FindType(7)->mimeType, "application/x-dat");
  EXPECT_EQ(c.FindType(9)->name, "");
  // Leading separators are dropped, whether one or two backslashes or a slash, which makes the
  // path relative.
  EXPECT_EQ(c.FindDir(1)->path, "packages\\in");
  EXPECT_EQ(c.FindDir(2)->path, "out");
  // Directory 1 is indexed because type 5 uses it with method 2. Directory 2 is used only with
  // methods 1 and 3 and stays at 0.
  EXPECT_EQ(c.FindDir(1)->kind, kDirIndexed);
  EXPECT_EQ(c.FindDir(2)->kind, 0);
  // AccessDir1: -1 keeps the default, a lock file overrides it.
  EXPECT_EQ(c.LockTimeout(1), 500);
  EXPECT_EQ(*c.LockFile(1), "own.flg");
  // AccessDir2: 0 sets 0.
  EXPECT_EQ(c.LockTimeout(2), 0);
  EXPECT_EQ(*c.LockFile(2), "lock.flg");
  // The results fit a bit mask and not an upper limit: 3 & 1 is set, 4 & 3 is zero although 3 is
  // below 4, and 4 & 4 is set.
  EXPECT_TRUE(c.HostAccessAllowed(1, 1));
  EXPECT_FALSE(c.HostAccessAllowed(2, 3));
  EXPECT_TRUE(c.HostAccessAllowed(2, 4));
  // Directory 0 is the communication root.
  EXPECT_EQ(*c.LockFile(0), "admin.flg");
  EXPECT_EQ(c.LockTimeout(0), 900);
  EXPECT_EQ(c.LockUpdatePeriod(0), 60);
  // Only two directories are configured, so number 3 gives an error code here and a null pointer
  // from LockFile. Callers have to test for both.
  EXPECT_EQ(c.LockTimeout(3), -3);
  EXPECT_EQ(c.LockFile(3), nullptr);
  EXPECT_EQ(c.transactionDir(), "trans");
  EXPECT_EQ(c.version(), 3);  // no Version section: the number of types
  EXPECT_EQ(c.IndexedTypes(), std::vector<int16_t>{5});
  EXPECT_EQ(c.IndexedDirs(), std::vector<int16_t>{1});
  // An unknown type gives 0 for the method but -1 for the name rule and the directory, because 0
  // is a valid ProvideName and directory 0 is the root.
  EXPECT_EQ(c.Method(99), 0);
  EXPECT_EQ(c.ProvideName(99), -1);
  EXPECT_EQ(c.DirOfType(99), -1);
  // Directory 0 has lock settings, as shown above, yet does not count as a configured directory.
  EXPECT_FALSE(c.DirExists(0));
  EXPECT_FALSE(c.DirExists(-1));
}

TEST(CommDirConfigTest, EdgeCases) {
  {
    CCommDirConfig c;
    // The blanks around Method belong to the list and not to the column name. If they were kept,
    // the method would stay 0 and Dir1 would not be indexed.
    ASSERT_EQ(c.Load("[Packages]\nParams=TypeID, Method ,SubDir\nType1=5,2,1\n[Dirs]\nDir1=in\n"), 0);
    EXPECT_EQ(c.FindType(5)->method, 2);
    EXPECT_EQ(c.FindDir(1)->kind, kDirIndexed);
    EXPECT_EQ(c.FindType(5)->mimeType, "text/plain");
  }
  {
    // An unknown column shifts nothing.
    CCommDirConfig c;
    ASSERT_EQ(c.Load("[Packages]\nParams=TypeID,Colour,Method,SubDir\nType1=5,red,2,1\n"
                     "[Dirs]\nDir1=in\n"), 0);
    // The value "red" is used up by the unknown Colour column, so 2 still lands in Method and 1 in
    // SubDir.
    EXPECT_EQ(c.FindType(5)->method, 2);
    EXPECT_EQ(c.FindType(5)->subDir, 1);
  }
  {
    // Fields beyond the columns are ignored, missing fields keep their defaults.
    CCommDirConfig c;
    ASSERT_EQ(c.Load("[Packages]\nParams=TypeID,Method\nType1=5,1,9,9\nType2=6\n"
                     "[Dirs]\nDir1=in\n[Version]\nVersion=12\n"), 0);
    EXPECT_EQ(c.FindType(5)->subDir, 0);
    EXPECT_EQ(c.FindType(6)->method, 0);
    // A Version entry takes precedence over the number of types, which would be 2 here.
    EXPECT_EQ(c.version(), 12);
  }
  // Types and directories are numbered from 1, so a Type2 or Dir2 without its first entry counts
  // as a missing list.
  struct Bad {
    const char* name;
    const char* text;
  } bad[] = {
      {"no params", "[Packages]\nType1=5\n[Dirs]\nDir1=in\n"},
      {"empty column", "[Packages]\nParams=TypeID,,Method\nType1=5\n[Dirs]\nDir1=in\n"},
      {"no type1", "[Packages]\nParams=TypeID\nType2=5\n[Dirs]\nDir1=in\n"},
      {"dir2 without dir1", "[Packages]\nParams=TypeID\nType1=5\n[Dirs]\nDir2=in\n"},
      {"empty file", ""},
  };
  for (const Bad& b : bad) {
    CCommDirConfig c;
    EXPECT_EQ(c.Load(b.text), -4) << b.name;
  }
}

TEST(CommDirConfigTest, PathsThatLeaveTheCommunicationDirectoryAreRefused) {
  CCommDirConfig c;
  // Load succeeds although several values are refused. Callers cannot tell from the result and
  // have to look at rejected() or at the blanked fields.
  ASSERT_EQ(c.Load("[Access]\nLabel=..\\..\\label\nLockFile=c:\\x\n"
                   "[Packages]\nParams=TypeID,Method,SubDir,ProvideName,Name\n"
                   "Type1=5,1,1,2,..\\..\\evil\nType2=6,1,2,0,.ok\n"
                   "[Dirs]\nDir1=in\\..\\..\\etc\nDir2=good\\..\\ok\nTransactionDir=..\n"),
            0);
  EXPECT_EQ(c.FindDir(1)->path, "");
  // good\..\ok would end up inside the directory, but a ".." part is enough for a path to be
  // refused.
  EXPECT_EQ(c.FindDir(2)->path, "");
  EXPECT_EQ(c.FindDir(1)->label, "");
  EXPECT_EQ(c.FindDir(1)->lockFile, "");
  EXPECT_EQ(c.FindType(5)->name, "");
  // Refusing the name of type 5 leaves the next type line untouched.
  EXPECT_EQ(c.FindType(6)->name, ".ok");
  EXPECT_EQ(c.transactionDir(), "");
  EXPECT_FALSE(c.rejected().empty());
}

TEST(CommDirConfigTest, DoubleByteFieldsAreSplitWhole) {
  // Has to be in force before Load, since the code page decides which bytes form one character.
  platform::text::ScopedCodePage cp(platform::text::CP_SHIFT_JIS);
  // 0x95 0x5C is one character whose trail byte is "\"; 0x82 0x2C would be a broken pair, so use a
  // real character whose trail byte is the comma's neighbour: 0x81 0x43 is the full-width comma.
  CCommDirConfig c;
  // The hex escape \x43 ends only because "." is not a hex digit. A name that went on with a digit
  // or a letter from a to f would be read as part of the escape.
  ASSERT_EQ(c.Load("[Packages]\nParams=TypeID,Method,SubDir,ProvideName,Name\n"
                   "Type1=5,1,1,2,\x95\x5C\x81\x43.pkg\n"
                   "[Dirs]\nDir1=\\\x95\x5C\n"),
            0);
  EXPECT_EQ(c.FindType(5)->name, "\x95\x5C\x81\x43.pkg");
  // The first backslash is a separator and is dropped. The final 0x5C is the second byte of a
  // character and has to stay, or the name would be left with half a character.
  EXPECT_EQ(c.FindDir(1)->path, "\x95\x5C");
}

TEST(CommDirConfigTest, SameIndexLayoutComparesTypesAndDirectories) {
  const char* a = "[Packages]\nParams=TypeID,Method,SubDir\nType1=5,2,1\n[Dirs]\nDir1=in\nDir2=out\n";
  const char* same = "[Packages]\nParams=TypeID,Method,SubDir\nType1=5,2,1\nType2=8,1,2\n"
                     "[Dirs]\nDir1=in\nDir2=out\n";
  const char* other_type = "[Packages]\nParams=TypeID,Method,SubDir\nType1=6,2,1\n"
                           "[Dirs]\nDir1=in\nDir2=out\n";
  const char* other_dir = "[Packages]\nParams=TypeID,Method,SubDir\nType1=5,2,2\n"
                          "[Dirs]\nDir1=in\nDir2=out\n";
  const char* moved = "[Packages]\nParams=TypeID,Method,SubDir\nType1=5,2,1\n"
                      "[Dirs]\nDir1=elsewhere\nDir2=out\n";
  CCommDirConfig ca, cs, ct, cd, cm;
  ASSERT_EQ(ca.Load(a), 0);
  ASSERT_EQ(cs.Load(same), 0);
  ASSERT_EQ(ct.Load(other_type), 0);
  ASSERT_EQ(cd.Load(other_dir), 0);
  ASSERT_EQ(cm.Load(moved), 0);
  // The added type 8 uses method 1 and is therefore not indexed, so it does not count. What
  // matters is which types are indexed, in which directory and under which path.
  EXPECT_TRUE(ca.SameIndexLayout(cs));
  EXPECT_FALSE(ca.SameIndexLayout(ct));  // same count, other type
  EXPECT_FALSE(ca.SameIndexLayout(cd));
  EXPECT_FALSE(ca.SameIndexLayout(cm));
}

TEST(CommDirConfigTest, PeekVersion) {
  EXPECT_EQ(CCommDirConfig::PeekVersion("[Version]\nVersion=7\n"), 7);
  // Without a Version entry the result is 0, unlike version() after Load, which falls back to the
  // number of types.
  EXPECT_EQ(CCommDirConfig::PeekVersion("[Packages]\n"), 0);
  // 65535 does not fit a signed 16-bit value and has to come back as a positive number.
  EXPECT_EQ(CCommDirConfig::PeekVersion("[Version]\nVersion=65535\n"), 65535);
}

}  // namespace
}  // namespace namerules
