// Initialisation, type queries and name compilation through the exports.
#include <zlib.h>

#include <cstring>

#include "platform/text/text.h"
#include "transfer/namerules/tests/namerules_fixture.h"

namespace namerules_test {
namespace {

// Calls the library's NAMERULES_ exports and compares return codes, texts and length words with
// literal expectations, where 0 is success and the error codes are negative. A test puts a
// configuration in place, initialises the library, then queries it or compiles names from a call
// type, a type id, parts and a source. The library keeps state between calls: an initialisation
// lasts until NAMERULES_Uninitialize, and cached last-used numbers advance with successful
// compiles. The order of statements within a test therefore matters, and many expected values
// depend on the calls above them.
class CompileTest : public NamerulesTest {};

TEST_F(CompileTest, InitializeArguments) {
  // The configuration is in place first, so the -3 results below come from the arguments and not
  // from a missing file.
  Write("local/commdir.cfg", kConfig);
  EXPECT_EQ(NAMERULES_Initialize(nullptr, "C:\\local", 1), -3);
  EXPECT_EQ(NAMERULES_Initialize("C:\\comm", "", 1), -3);
  EXPECT_EQ(NAMERULES_Initialize("C:\\comm", "C:\\local", 3), -3);
  EXPECT_EQ(NAMERULES_Initialize("http://server", "C:\\local", 1), -3);
  EXPECT_EQ(NAMERULES_Initialize("http://", "C:\\local", 1), -3);
  EXPECT_EQ(NAMERULES_Initialize("C:\\comm", "C:\\nowhere", 1), -4);  // no commdir.cfg there
  // The failed calls must leave nothing loaded: the version is still 0, and the next Initialize
  // returns 0 rather than the -2 given while one is in force.
  EXPECT_EQ(NAMERULES_GetConfigVersion(), 0);
  ASSERT_EQ(NAMERULES_Initialize("C:\\comm", "C:/local", 1), 0);
  EXPECT_EQ(NAMERULES_Initialize("C:\\comm", "C:\\local", 1), -2);
  EXPECT_EQ(NAMERULES_GetVersion(), 1);
  EXPECT_EQ(NAMERULES_GetConfigVersion(), 10);
  EXPECT_EQ(NAMERULES_Uninitialize(), 0);
  EXPECT_EQ(NAMERULES_GetConfigVersion(), 0);
  uint16_t a, b;
  EXPECT_EQ(NAMERULES_GetTypesCounts(&a, &b), -15);
  EXPECT_EQ(NAMERULES_Terminate(), -10);
}

TEST_F(CompileTest, TypeQueries) {
  ASSERT_EQ(Init(kConfig), 0);
  uint16_t types = 0, indexed = 0;
  ASSERT_EQ(NAMERULES_GetTypesCounts(&types, &indexed), 0);
  EXPECT_EQ(types, 3);
  EXPECT_EQ(indexed, 1);
  EXPECT_EQ(NAMERULES_GetTypesCounts(nullptr, &indexed), -3);
  int16_t ids[1];
  uint16_t count = 0;
  // count is capacity on entry and the number needed on return. Capacity 0 cannot take the one
  // indexed type, so the call gives -5 and sets count to 1, which the next call passes back as its
  // capacity.
  EXPECT_EQ(NAMERULES_GetIndexedTypes(ids, &count), -5);
  EXPECT_EQ(count, 1);
  ASSERT_EQ(NAMERULES_GetIndexedTypes(ids, &count), 0);
  EXPECT_EQ(ids[0], 5);

  char text[64];
  // len goes in as the buffer size and comes back as the text length without the terminator, so it
  // has to be set again before each call.
  uint16_t len = sizeof text;
  ASSERT_EQ(NAMERULES_GetTypeRoot(5, text, &len), 0);
  EXPECT_STREQ(text, "C:\\comm\\in\\");
  EXPECT_EQ(len, strlen("C:\\comm\\in\\"));
  // Five bytes are too few for the 11 characters. The length is still reported, and a caller must
  // add one for the terminator before retrying.
  len = 5;
  EXPECT_EQ(NAMERULES_GetTypeRoot(5, text, &len), -5);
  EXPECT_EQ(len, strlen("C:\\comm\\in\\"));
  len = sizeof text;
  ASSERT_EQ(NAMERULES_GetMIMEType(5, text, &len), 0);
  EXPECT_STREQ(text, "application/x-pkg");
  len = sizeof text;
  ASSERT_EQ(NAMERULES_GetMIMEType(7, text, &len), 0);
  EXPECT_STREQ(text, "text/plain");
  len = sizeof text;
  ASSERT_EQ(NAMERULES_GetTypeExtension(9, text, &len), 0);
  EXPECT_STREQ(text, ".dat");
  EXPECT_EQ(NAMERULES_NoDownloadOverSlowConnection(5), 0);
  EXPECT_EQ(NAMERULES_NoDownloadOverSlowConnection(7), -1);
  EXPECT_EQ(NAMERULES_GetDirType(7), 2);
  EXPECT_EQ(NAMERULES_GetDirType(42), -6);
  len = sizeof text;
  EXPECT_EQ(NAMERULES_GetMIMEType(42, text, &len), -6);

  const char* parts[] = {"ws1", "ws2"};
  len = sizeof text;
  ASSERT_EQ(NAMERULES_GetSubdir(2, 2, parts, text, &len), 0);
  EXPECT_STREQ(text, "C:\\comm\\out\\ws1\\ws2\\");
  const char* climbing[] = {".."};
  len = sizeof text;
  EXPECT_EQ(NAMERULES_GetSubdir(2, 1, climbing, text, &len), -21);
  // A null parts array with a count of 0 is not reported as a bad argument (-3); the directory
  // number 3 decides the result.
  EXPECT_EQ(NAMERULES_GetSubdir(3, 0, nullptr, text, &len), -6);

  int32_t timeout = 0, period = 0;
  len = sizeof text;
  ASSERT_EQ(NAMERULES_GetLockParams(1, text, &len, &timeout, nullptr), 0);
  EXPECT_STREQ(text, "C:\\comm\\in\\lock.flg");
  EXPECT_EQ(timeout, 20);
  // No update period: -9, and nothing is written on a failure.
  len = sizeof text;
  strcpy(text, "untouched");
  // 7 differs from the 20 read above, so a stray write to timeout would show.
  timeout = 7;
  EXPECT_EQ(NAMERULES_GetLockParams(0, text, &len, &timeout, &period), -9);
  EXPECT_STREQ(text, "untouched");
  EXPECT_EQ(len, sizeof text);
  EXPECT_EQ(timeout, 7);

  char td[16], rd[4];
  uint16_t tl = sizeof td, rl = sizeof rd;
  // "trans" fits its 16 bytes, but "recover" needs 8 with its terminator and has 4, so the whole
  // call fails and rl becomes 7.
  EXPECT_EQ(NAMERULES_GetTransactionParams(td, &tl, rd, &rl), -5);
  EXPECT_EQ(rl, strlen("recover"));
  rl = 16;
  char rd16[16];
  // tl is not set again, so this also relies on the failed call having left it large enough for
  // "trans" and its terminator.
  ASSERT_EQ(NAMERULES_GetTransactionParams(td, &tl, rd16, &rl), 0);
  EXPECT_STREQ(td, "trans");
  EXPECT_STREQ(rd16, "recover");
}

// The names of the library's own examples, over a file-share root.
TEST_F(CompileTest, JoinedAndChecksumNames) {
  // Params gives the column order, and the type id is the first value, not the number in the key:
  // Type2 defines type 8 with method 1, directory 1 and ending ".lbl". Type 11 has ProvideName 2
  // and takes its file name from the Name column, which is why its case can pass a null source.
  const std::string config =
      "[Packages]\nParams=TypeID,Method,SubDir,ProvideName,Name\n"
      "Type1=7,1,1,0\nType2=8,1,1,0,.lbl\nType3=9,3,1,0,.dat\nType4=11,1,1,2,HOST.HRG\n"
      "Type5=12,0,1,0\n"
      "[Dirs]\nDir1=in\nTransactionDir=trans\n";
  ASSERT_EQ(Init(config, 1, "\\\\srv\\comm"), 0);
  Write("local/empty.bin", "");
  // "123456789" is the customary CRC-32 check input, and its checksum cbf43926 is the file name
  // expected below.
  Write("local/check.bin", "123456789");
  struct Case {
    const char* name;
    int16_t call_type, type;
    std::vector<const char*> parts;
    const char* source;
    int16_t rc;
    const char* expected;
  } cases[] = {
      {"joined", 0, 7, {"ws1", "ws2"}, "c:\\out\\a.pkg", 0, "\\\\srv\\comm\\in\\ws1\\ws2\\a.pkg"},
      {"joined, call type 2 adds the ending", 2, 8, {"ws1", "ws2"}, "c:\\out\\a.pkg", 0,
       "\\\\srv\\comm\\in\\ws1\\ws2\\a.pkg.lbl"},
      {"call type 0 has no ending", 0, 8, {"ws1"}, "c:\\out\\a.pkg", 0,
       "\\\\srv\\comm\\in\\ws1\\a.pkg"},
      {"transaction", 3, 8, {"ws1"}, "a.pkg", 0, "\\\\srv\\comm\\trans\\in\\ws1\\a.pkg.lbl"},
      {"local keeps the folder", 1, 7, {"ws1"}, "sub\\a.pkg", 0,
       "C:\\local\\in\\ws1\\sub\\a.pkg"},
      {"local with a drive", 1, 7, {"ws1"}, "d:\\sub\\a.pkg", 0, "C:\\local\\in\\ws1\\a.pkg"},
      {"provided name", 0, 11, {"ws1"}, nullptr, 0, "\\\\srv\\comm\\in\\ws1\\HOST.HRG"},
      {"checksum", 0, 9, {}, "C:\\local\\check.bin", 0, "\\\\srv\\comm\\in\\cbf43926.dat"},
      {"checksum from a part", 0, 9, {"given"}, "unused", 0, "\\\\srv\\comm\\in\\given.dat"},
      {"checksum of an empty file", 0, 9, {}, "C:\\local\\empty.bin", -3, nullptr},
      {"checksum of a missing file", 0, 9, {}, "C:\\local\\none.bin", -3, nullptr},
      {"dot dot in a part", 0, 7, {"..", "x"}, "a.pkg", -21, nullptr},
      {"dot dot, call type 2", 2, 7, {"a..b"}, "a.pkg", -21, nullptr},
      {"empty part", 0, 7, {""}, "a.pkg", -3, nullptr},
      {"no source", 0, 7, {"ws1"}, nullptr, -3, nullptr},
      {"method 0", 0, 12, {"ws1"}, "a.pkg", -9, nullptr},
      {"unknown type", 0, 99, {"ws1"}, "a.pkg", -6, nullptr},
      {"bad call type", 4, 7, {"ws1"}, "a.pkg", -3, nullptr},
  };
  // Example: call type 3 with type 8, part "ws1" and source "a.pkg" gives the root, then trans,
  // in, ws1 and a.pkg, with ".lbl" appended. Call type 1 starts from the local root instead, and
  // keeps the source's folder only when the source has no drive.
  for (const Case& c : cases) {
    int16_t rc = 0;
    std::string n = Compile(c.call_type, c.type, c.parts, c.source, &rc);
    EXPECT_EQ(rc, c.rc) << c.name;
    // Failing cases have a null expected name, so only their return code is checked.
    if (c.expected != nullptr) {
      EXPECT_EQ(n, c.expected) << c.name;
    }
  }
}

TEST_F(CompileTest, ChecksumBelow65536HasAtMostFourDigits) {
  ASSERT_EQ(Init(kConfig), 0);
  // Find a small content whose CRC-32 is below 65536.
  std::string content;
  uLong crc = 0;
  // About one CRC in 65536 has its upper 16 bits clear, so the search usually takes tens of
  // thousands of short strings.
  for (uint32_t i = 0;; ++i) {
    content = std::to_string(i);
    crc = crc32(0L, reinterpret_cast<const Bytef*>(content.data()),
                static_cast<uInt>(content.size()));
    // A checksum of 0 is passed over, so this test says nothing about how such a file is named.
    if (crc < 65536 && crc != 0) break;
  }
  Write("local/small.bin", content);
  int16_t rc = 0;
  // No parts are given, because a part would be used as the name in place of the checksum.
  std::string n = Compile(0, 9, {}, "C:\\local\\small.bin", &rc);
  ASSERT_EQ(rc, 0);
  char hex[16];
  // Plain %lx adds no leading zeros: a checksum of 0x1a2b must give "1a2b.dat", not
  // "00001a2b.dat".
  snprintf(hex, sizeof hex, "%lx", crc);
  EXPECT_EQ(n, std::string("C:\\comm\\out\\") + hex + ".dat");
  EXPECT_LE(strlen(hex), 4u);
}

TEST_F(CompileTest, BufferOfExactlyTheNameLength) {
  ASSERT_EQ(Init(kConfig), 0);
  const char* parts[] = {"ws1"};
  const std::string expected = "C:\\comm\\out\\ws1\\a.pkg";
  char buffer[64];
  // The name has 21 characters. A length of 21 leaves no room for the terminator and fails; 22 is
  // the smallest that works.
  uint16_t length = static_cast<uint16_t>(expected.size());
  EXPECT_EQ(NAMERULES_CompileName(0, 7, 1, parts, "a.pkg", buffer, &length), -5);
  // Unlike NAMERULES_GetTypeRoot, a failed compile does not report the size needed.
  EXPECT_EQ(length, expected.size());  // unchanged
  length = static_cast<uint16_t>(expected.size() + 1);
  ASSERT_EQ(NAMERULES_CompileName(0, 7, 1, parts, "a.pkg", buffer, &length), 0);
  EXPECT_EQ(std::string(buffer), expected);
  EXPECT_EQ(NAMERULES_CompileName(0, 7, 1, parts, "a.pkg", nullptr, &length), -3);
}

TEST_F(CompileTest, HttpRoot) {
  ASSERT_EQ(Init(kConfig, 1, "http://server/comm"), 0);
  int16_t rc = 0;
  // The scheme and server are dropped and only the path part of the root remains. Call type 0
  // writes it with "/", while call type 2 keeps "\" and adds the ending.
  EXPECT_EQ(Compile(0, 7, {"ws1"}, "c:\\x\\a.pkg", &rc), "/comm/out/ws1/a.pkg");
  EXPECT_EQ(Compile(2, 7, {"ws1"}, "c:\\x\\a.pkg", &rc), "\\comm\\out\\ws1\\a.pkg.lbl");
}

TEST_F(CompileTest, IndexedNamesFromTheCache) {
  ASSERT_EQ(Init(kConfig), 0);
  MakeDir("local/in");
  const char* hosts[] = {"ws1"};
  LastUsedNameRecord rec = Record(5, hosts, "pkg\\ws1", "41.tmp");
  ASSERT_EQ(NAMERULES_SetLastUsedNames(&rec), 0);

  int16_t rc = 0;
  // The number is taken from the front of "41.tmp" and raised to 42; the record's extension is not
  // reused, and its host folder goes between the type's directory and the file name.
  EXPECT_EQ(Compile(0, 5, {"ws1"}, nullptr, &rc), "C:\\comm\\in\\pkg\\ws1\\42.pkg");
  EXPECT_EQ(rc, 0);
  LastUsedNameRecord back = Record(5, hosts);
  ASSERT_EQ(NAMERULES_GetLastUsedNames(&back), 0);
  // The cache holds the last number handed out, without an extension. Reading it uses up nothing,
  // so the next compile gives 43.
  EXPECT_STREQ(back.lastNumber, "42");
  EXPECT_EQ(Compile(0, 5, {"ws1"}, nullptr, &rc), "C:\\comm\\in\\pkg\\ws1\\43.pkg");
  // A buffer too small for the name: -5 with the length as it was, and no number used up.
  {
    char small[8];
    uint16_t length = sizeof small;
    const char* parts[] = {"ws1"};
    EXPECT_EQ(NAMERULES_CompileName(0, 5, 1, parts, nullptr, small, &length), -5);
    EXPECT_EQ(length, sizeof small);
  }
  EXPECT_EQ(Compile(0, 5, {"ws1"}, nullptr, &rc), "C:\\comm\\in\\pkg\\ws1\\44.pkg");

  // Call type 1 uses the per-type number, computed from the local folder by SetLastUsedNames.
  Write("local/in/7.pkg", "");
  // The record is set again because 7.pkg was written after the first call. The two compiles then
  // give 8 and 9 although the test writes no 8.pkg, so the second number does not come from the
  // folder.
  ASSERT_EQ(NAMERULES_SetLastUsedNames(&rec), 0);
  EXPECT_EQ(Compile(1, 5, {"ws1"}, nullptr, &rc), "C:\\local\\in\\8.pkg");
  EXPECT_EQ(Compile(1, 5, {"ws1"}, nullptr, &rc), "C:\\local\\in\\9.pkg");

  // A host folder that climbs out of the type's directory is refused.
  strcpy(rec.hostFolder, "..\\..\\etc");
  // Setting the record succeeds even with the climbing folder; the refusal comes only when a name
  // is compiled from it.
  ASSERT_EQ(NAMERULES_SetLastUsedNames(&rec), 0);
  Compile(0, 5, {"ws1"}, nullptr, &rc);
  EXPECT_EQ(rc, -21);

  rec.size = 3128;
  EXPECT_EQ(NAMERULES_SetLastUsedNames(&rec), -8);
}

TEST_F(CompileTest, IndexedWithoutLastNumberInMode1) {
  ASSERT_EQ(Init(kConfig), 0);
  MakeDir("local/in");
  const char* hosts[] = {"ws1"};
  LastUsedNameRecord rec = Record(5, hosts, "pkg\\ws1");
  ASSERT_EQ(NAMERULES_SetLastUsedNames(&rec), 0);
  int16_t rc = 0;
  Compile(0, 5, {"ws1"}, nullptr, &rc);
  // The host is known but has no number to continue from, which gives -13; a host without a record
  // gives -10 below.
  EXPECT_EQ(rc, -13);
  Compile(0, 5, {"unknown"}, nullptr, &rc);
  EXPECT_EQ(rc, -10);
}

TEST_F(CompileTest, CheckPathPermissions) {
  ASSERT_EQ(Init(kConfig), 0);
  EXPECT_EQ(NAMERULES_CheckPathPermissions(7, 1, "out\\a.pkg"), 0);
  EXPECT_EQ(NAMERULES_CheckPathPermissions(7, 1, "\\out/a.pkg"), 0);
  // The directory is compared as a whole name, so "out2" does not pass merely because it begins
  // with "out".
  EXPECT_EQ(NAMERULES_CheckPathPermissions(7, 1, "out2\\a.pkg"), -21);
  // The path starts in the permitted directory, but its ".." leads to another one.
  EXPECT_EQ(NAMERULES_CheckPathPermissions(7, 1, "out\\..\\in\\a.pkg"), -21);
  EXPECT_EQ(NAMERULES_CheckPathPermissions(7, 2, "out\\a.pkg"), -21);
  // A path with no name in it is a bad argument (-3), not a refused permission (-21).
  EXPECT_EQ(NAMERULES_CheckPathPermissions(7, 1, "\\"), -3);
  EXPECT_EQ(NAMERULES_CheckPathPermissions(7, 1, ""), -3);

  char name[64];
  uint16_t len = sizeof name;
  const char* parts[] = {"ws1"};
  EXPECT_EQ(NAMERULES_CompileNameEx(0, 7, 1, parts, "a.pkg", 2, name, &len), -21);
  // len is not set again, so the refused call must have left it large enough for the 21 characters
  // and the terminator.
  EXPECT_EQ(NAMERULES_CompileNameEx(0, 7, 1, parts, "a.pkg", 1, name, &len), 0);
}

// Shift-JIS names whose trail byte is "\": separators are found and added by character.
TEST_F(CompileTest, DoubleByteNamesWithBackslashTrailByte) {
  // The code page must be in force before the configuration is read, and stays so until cp goes
  // out of scope at the end of the test.
  platform::text::ScopedCodePage cp(platform::text::CP_SHIFT_JIS);
  const std::string hyo = "\x95\x5C";  // one character, trail byte 0x5C
  const std::string config = "[Packages]\nParams=TypeID,Method,SubDir,ProvideName,Name\n"
                             "Type1=7,1,1,0,.lbl\n[Dirs]\nDir1=\\" + hyo + "\n";
  ASSERT_EQ(Init(config, 1, ("C:\\comm\\" + hyo).c_str()), 0);
  int16_t rc = 0;
  std::string part = "ws" + hyo;
  // The root ends in byte 0x5C, yet a separator must still be added after it, giving 95 5C 5C. A
  // test by bytes would leave that separator out, and would cut the source's file name down to
  // ".pkg".
  EXPECT_EQ(Compile(0, 7, {part.c_str()}, ("c:\\x\\" + hyo + ".pkg").c_str(), &rc),
            "C:\\comm\\" + hyo + "\\" + hyo + "\\ws" + hyo + "\\" + hyo + ".pkg");
  char text[64];
  uint16_t len = sizeof text;
  ASSERT_EQ(NAMERULES_GetTypeRoot(7, text, &len), 0);
  EXPECT_EQ(std::string(text), "C:\\comm\\" + hyo + "\\" + hyo + "\\");
  // Directory levels are split at real separators only: "<hyo>\sub" is two levels.
  Write("new/commdir.cfg", config + "Dir2=" + hyo + "\\sub\n[Version]\nVersion=50\n");
  ASSERT_EQ(NAMERULES_UpdateConfig("C:\\new\\commdir.cfg"), 0);
  EXPECT_TRUE(Exists("local/\xE8\xA1\xA8/sub"));  // the host keeps names in UTF-8
  // The library has to be shut down before the next root, since Initialize returns -2 while an
  // earlier one is in force.
  NAMERULES_Uninitialize();

  // An http root turns "\" into "/" only where it is a separator.
  ASSERT_EQ(Init(config, 1, ("http://server/comm/" + hyo).c_str()), 0);
  // Replacing every 0x5C byte would turn 95 5C into 95 2F and destroy the character.
  EXPECT_EQ(Compile(0, 7, {"ws1"}, "c:\\x\\a.pkg", &rc),
            "/comm/" + hyo + "/" + hyo + "/ws1/a.pkg");
}

}  // namespace
}  // namespace namerules_test
