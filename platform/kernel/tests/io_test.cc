// Registry parameters, files, buffered files and directory listing over a test machine root.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files/files.h"
#include "platform/kernel/kernel.h"
#include "platform/registry/registry.h"
#include "tests/support/temp_root.h"

namespace platform {
namespace kernel {
namespace {

// Runs the registry, file, buffered-file and directory helpers against a temporary machine root,
// which stands in for the registry and drive C:. Fixtures are written through the registry and
// files layers, then read back through the kernel functions, or the other way round, so both sides
// must agree on names and bytes. Tables of cases cover types and size limits. Pool failures and
// bug checks are switched on by scoped objects, and hold only for the block that declares them.
constexpr char kServices[] = "System\\CurrentControlSet\\Services";
constexpr char16_t kServicePath[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\policydrv";

std::string Read(KernelKey key, std::u16string_view name, size_t capacity = 260) {
  // Filled with a visible character, so that a missing terminator would show up in the compared
  // text and not be hidden by zeros.
  std::vector<char16_t> buffer(capacity, u'#');
  if (!readStringValue(key, name, buffer.data(), capacity)) return "<none>";
  WideString text;
  EXPECT_TRUE(text.assign(buffer.data()));
  return text.toUtf8();
}

TEST(KernelRegistry, ParametersKeyAndTheStringRules) {
  testing_support::TempMachineRoot root;
  const std::string service = std::string(kServices) + "\\policydrv";
  ASSERT_EQ(registry::SetString(HKEY_LOCAL_MACHINE, service, "ImagePath",
                                "C:\\Program Files\\Morvask\\policydrv.exe"),
            0);
  // Without a Parameters subkey, the service key itself.
  ASSERT_EQ(registry::SetString(HKEY_LOCAL_MACHINE, service, "BasePolicy", "service.bpf"), 0);
  KernelKey key = openParametersKey(kServicePath);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(Read(key, u"BasePolicy"), "service.bpf");
  WideString dir;
  ASSERT_TRUE(imageDirectory(key, &dir));
  // Everything after the last backslash goes, and the backslash itself stays, so a file name can
  // be appended directly.
  EXPECT_EQ(dir.toUtf8(), "C:\\Program Files\\Morvask\\");
  {
    WideString other;
    // With pool allocations failing, the result must be false. An empty directory with true would
    // mean that there is no usable ImagePath.
    ScopedPoolFailure fail(0, true);
    EXPECT_FALSE(imageDirectory(key, &other));
  }
  closeKey(key);

  const std::string params = service + "\\Parameters";
  struct Case {
    const char* name;
    uint32_t type;
    // Built with explicit lengths where zeros matter, since a plain C string would stop at the
    // first one.
    std::string data;
    std::string expect;
  };
  // The last two rows sit on either side of the size limit: 253 characters and a terminator take
  // 508 bytes, while 254 take 510. "NoNul" shows that stored text need not end in a zero, and
  // "PercentInSz" that a percent sign matters only in the expandable type.
  const Case cases[] = {
      {"Plain", REG_SZ, std::string("D:\\policies\0", 13), "D:\\policies"},
      {"NoNul", REG_SZ, "policy.ipf", "policy.ipf"},
      {"Expand", REG_EXPAND_SZ, std::string("C:\\x\0", 5), "C:\\x"},
      {"ExpandPercent", REG_EXPAND_SZ, std::string("%SystemRoot%\\x\0", 15), "<none>"},
      {"PercentInSz", REG_SZ, std::string("100%\0", 5), "100%"},
      {"Empty", REG_SZ, std::string("\0", 1), "<none>"},
      {"NoData", REG_SZ, "", "<none>"},
      {"Dword", REG_DWORD, std::string("\1\0\0\0", 4), "<none>"},
      {"Multi", REG_MULTI_SZ, std::string("a\0\0", 3), "<none>"},
      {"Longest", REG_SZ, std::string(253, 'a'), std::string(253, 'a')},
      {"TooLong", REG_SZ, std::string(254, 'a'), "<none>"},
  };
  // Writing these values also creates the Parameters key, so the next openParametersKey finds the
  // subkey and no longer falls back to the service key.
  for (const Case& c : cases) {
    ASSERT_EQ(registry::SetValue(HKEY_LOCAL_MACHINE, params, c.name, c.type, c.data), 0) << c.name;
  }
  key = openParametersKey(kServicePath);
  ASSERT_NE(key, nullptr);
  for (const Case& c : cases) {
    WideString name;
    ASSERT_TRUE(name.assignUtf8(c.name));
    EXPECT_EQ(Read(key, name.view()), c.expect) << c.name;
  }
  EXPECT_EQ(Read(key, u"Missing"), "<none>");
  EXPECT_EQ(Read(key, u"BasePolicy"), "<none>");  // the Parameters key is used now
  EXPECT_EQ(Read(key, u"Plain", 5), "D:\\p");      // capacity - 1 characters
  closeKey(key);

  // With no service key there is nothing to fall back to.
  EXPECT_EQ(openParametersKey(u"\\Registry\\Machine\\System\\Nothing"), nullptr);
  // A Win32 root name is not a kernel registry path, even though it names the same hive.
  EXPECT_EQ(openKey(u"HKEY_LOCAL_MACHINE\\System"), nullptr);
  KernelKey lower = openKey(u"\\registry\\machine\\SYSTEM\\currentcontrolset\\services\\POLICYDRV");
  EXPECT_NE(lower, nullptr);
  closeKey(lower);
}

TEST(KernelRegistry, DwordValuesAreFourBytesOfTheirType) {
  testing_support::TempMachineRoot root;
  const std::string params = std::string(kServices) + "\\policydrv\\Parameters";
  struct Case {
    const char* name;
    uint32_t type;
    std::string data;
    // Wider than the value read, so that -1 cannot be confused with a 32-bit number.
    int64_t expect;  // -1: none
  };
  // In "LittleEndian" the bytes 2c 01 00 80 give 0x8000012C, which also checks that the top bit
  // survives without a sign. Three bytes and eight bytes are both refused, as are four bytes of
  // another type.
  const Case cases[] = {
      {"Zero", REG_DWORD, std::string("\0\0\0\0", 4), 0},
      {"LittleEndian", REG_DWORD, std::string("\x2c\x01\0\x80", 4), 0x8000012C},
      {"Short", REG_DWORD, std::string("\1\0\0", 3), -1},
      {"Long", REG_DWORD, std::string("\1\0\0\0\0\0\0\0", 8), -1},
      {"Binary", REG_BINARY, std::string("\1\0\0\0", 4), -1},
      {"Text", REG_SZ, std::string("5\0", 2), -1},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(registry::SetValue(HKEY_LOCAL_MACHINE, params, c.name, c.type, c.data), 0) << c.name;
  }
  KernelKey key = openParametersKey(kServicePath);
  ASSERT_NE(key, nullptr);
  for (const Case& c : cases) {
    WideString name;
    ASSERT_TRUE(name.assignUtf8(c.name));
    // A starting value that no row expects, so a write on failure would be noticed.
    uint32_t value = 7;
    bool read = readDwordValue(key, name.view(), &value);
    EXPECT_EQ(read ? int64_t{value} : -1, c.expect) << c.name;
    if (!read) {
      EXPECT_EQ(value, 7u) << c.name;  // untouched
    }
  }
  uint32_t value = 7;
  EXPECT_FALSE(readDwordValue(key, u"Missing", &value));
  closeKey(key);
}

TEST(KernelRegistry, ImageDirectoryWithoutImagePathIsEmpty) {
  testing_support::TempMachineRoot root;
  ASSERT_EQ(registry::SetString(HKEY_LOCAL_MACHINE, std::string(kServices) + "\\bare", "X", "y"),
            0);
  KernelKey key = openKey(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\bare");
  ASSERT_NE(key, nullptr);
  WideString dir;
  // Old contents must be replaced, not kept, when there is no ImagePath. The call still returns
  // true, because only lack of memory is a failure.
  ASSERT_TRUE(dir.assign(u"stale"));
  ASSERT_TRUE(imageDirectory(key, &dir));
  EXPECT_TRUE(dir.empty());
  closeKey(key);
}

// Gives each test its own machine root with an empty C:\policy. The root is a member, so it exists
// before SetUp runs and goes away after the test body.
class KernelFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(MakeDirectories(MachinePath("c/policy"))); }

  // ASSERT macros need a function returning void, so a failure here ends only this helper and the
  // test goes on. Get returns a string and has to use EXPECT.
  static void Put(const char* windows_path, const std::string& contents) {
    ASSERT_TRUE(files::ReplaceFileContents(windows_path, contents)) << windows_path;
  }
  static std::string Get(const char* windows_path) {
    std::string contents;
    EXPECT_TRUE(files::ReadFileContents(windows_path, &contents)) << windows_path;
    return contents;
  }

  testing_support::TempMachineRoot root_;
};

TEST_F(KernelFiles, OpenKindsDispositionsAndShareModes) {
  KernelFile f;
  EXPECT_EQ(openFile(u"\\DosDevices\\C:\\policy\\none.ipf", kOpenRead, 0, &f),
            STATUS_OBJECT_NAME_NOT_FOUND);
  // A failed open sets the handle to kNoFile; `f` had no value before.
  EXPECT_EQ(f, kNoFile);
  // Read-write opens an existing file only; it does not create one.
  EXPECT_EQ(openFile(u"\\DosDevices\\C:\\policy\\none.ipf", kOpenReadWrite, 0, &f),
            STATUS_OBJECT_NAME_NOT_FOUND);
  // A missing directory is reported differently from a missing file, even for the kind that
  // creates files.
  EXPECT_EQ(openFile(u"\\DosDevices\\C:\\missing\\x", kOpenWrite, 0, &f),
            STATUS_OBJECT_PATH_NOT_FOUND);
  // The path names a directory, which cannot be opened as a file whatever the share mode.
  EXPECT_EQ(openFile(u"\\DosDevices\\C:\\policy", kOpenRead, 3, &f), STATUS_ACCESS_DENIED);
  // Only device paths are taken; a plain drive path must go through toDevicePath first.
  EXPECT_EQ(openFile(u"C:\\policy\\x", kOpenRead, 0, &f), STATUS_OBJECT_NAME_INVALID);
  // Share modes run up to 3, so 4 is an invalid argument and not a missing file.
  EXPECT_EQ(openFile(u"\\DosDevices\\C:\\policy\\x", kOpenRead, 4, &f), STATUS_INVALID_PARAMETER);

  // Write kind creates, read-write-new overwrites.
  ASSERT_EQ(openFile(u"\\DosDevices\\C:\\policy\\a.ipf", kOpenWrite, 0, &f), STATUS_SUCCESS);
  EXPECT_EQ(writeFile(f, "hello world", 11), 11u);
  char buffer[16];
  // Reading reports a byte count, not a status, so lack of access looks the same as the end of the
  // file.
  EXPECT_EQ(readFile(f, buffer, sizeof(buffer)), 0u);  // no read access
  EXPECT_EQ(fileSize(f), 11);
  EXPECT_EQ(getFilePosition(f), 11);
  // Share mode 0: nobody else gets in; share read lets readers in.
  KernelFile g;
  // The other letter case still names the same file, so the sharing check applies although this
  // open would share everything.
  EXPECT_EQ(openFile(u"\\DosDevices\\c:\\POLICY\\A.IPF", kOpenRead, 3, &g),
            STATUS_SHARING_VIOLATION);
  EXPECT_EQ(truncateFile(f), STATUS_SUCCESS);
  EXPECT_EQ(fileSize(f), 0);
  EXPECT_EQ(getFilePosition(f), 11);  // the position stays
  // Needed because truncating did not move the position: without it "abc" would be written at
  // offset 11, after a gap.
  ASSERT_EQ(setFilePosition(f, 0), STATUS_SUCCESS);
  EXPECT_EQ(writeFile(f, "abc", 3), 3u);
  EXPECT_EQ(flushFile(f), STATUS_SUCCESS);
  closeFile(f);
  EXPECT_EQ(Get("C:\\policy\\a.ipf"), "abc");

  ASSERT_EQ(openFile(u"\\DosDevices\\C:\\policy\\a.ipf", kOpenRead, 1, &f), STATUS_SUCCESS);
  ASSERT_EQ(openFile(u"\\DosDevices\\C:\\policy\\a.ipf", kOpenRead, 1, &g), STATUS_SUCCESS);
  KernelFile h;
  // Both open handles share reading only. The new open's own generous share mode does not help,
  // since it asks for write access.
  EXPECT_EQ(openFile(u"\\DosDevices\\C:\\policy\\a.ipf", kOpenReadWrite, 3, &h),
            STATUS_SHARING_VIOLATION);
  // `g` has its own position, so it reads all three bytes from the start.
  EXPECT_EQ(readFile(g, buffer, sizeof(buffer)), 3u);
  closeFile(f);
  closeFile(g);

  ASSERT_EQ(openFile(u"\\DosDevices\\C:\\policy\\a.ipf", kOpenReadWriteNew, 0, &f), STATUS_SUCCESS);
  EXPECT_EQ(fileSize(f), 0);
  closeFile(f);

  // Files are for PASSIVE_LEVEL only: a spin-lock holder that opens one stops the system.
  ScopedBugCheckThrows throws;
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old;
  // Taking the lock raises the level to DISPATCH_LEVEL, and `old` keeps the level to return to.
  KeAcquireSpinLock(&lock, &old);
  try {
    openFile(u"\\DosDevices\\C:\\policy\\a.ipf", kOpenRead, 1, &f);
    ADD_FAILURE() << "no stop";
  } catch (const KernelBugCheck& stop) {
    EXPECT_EQ(stop.code, IRQL_NOT_LESS_OR_EQUAL);
    EXPECT_EQ(stop.parameters[1], DISPATCH_LEVEL);
  }
  // Reached after the exception too, so the thread does not carry the raised level into later
  // tests.
  KeReleaseSpinLock(&lock, old);
}

// The buffer follows the file size within bounds: a 10-byte file gets 16 bytes, a 100-byte file
// 100, and a 10000-byte file 4096.
TEST_F(KernelFiles, BufferedReaderSizesItsBufferAndReadsAcrossRefills) {
  Put("C:\\policy\\ten.bin", "0123456789");
  BufferedFile small;
  ASSERT_EQ(small.openForReading(u"\\DosDevices\\C:\\policy\\ten.bin", 1), STATUS_SUCCESS);
  EXPECT_EQ(small.bufferSize(), 16u);
  EXPECT_EQ(small.getByte(), '0');
  EXPECT_EQ(small.position(), 1);
  char rest[32];
  // One byte was already taken, so a request for 32 returns the 9 that are left. A short count is
  // how the end of the file shows.
  EXPECT_EQ(small.read(rest, sizeof(rest)), 9u);
  EXPECT_EQ(std::string(rest, 9), "123456789");
  EXPECT_EQ(small.getByte(), -1);
  // Seeking back after the end was reached makes the bytes readable again.
  ASSERT_EQ(small.seek(4), STATUS_SUCCESS);
  EXPECT_EQ(small.getByte(), '4');
  EXPECT_TRUE(small.close());

  std::string big;
  // 26 does not divide 4096, so each refill starts at a different letter and a repeated or skipped
  // block would be caught.
  for (int i = 0; i < 10000; ++i) big.push_back(static_cast<char>('a' + i % 26));
  Put("C:\\policy\\big.bin", big);
  BufferedFile reader;
  ASSERT_EQ(reader.openForReading(u"\\DosDevices\\C:\\policy\\big.bin", 1), STATUS_SUCCESS);
  EXPECT_EQ(reader.bufferSize(), 4096u);
  std::string got;
  // `c` is an int so that -1 stays apart from the byte 0xFF.
  for (int c; (c = reader.getByte()) != -1;) got.push_back(static_cast<char>(c));
  EXPECT_EQ(got, big);

  Put("C:\\policy\\mid.bin", std::string(100, 'm'));
  BufferedFile mid;
  ASSERT_EQ(mid.openForReading(u"\\DosDevices\\C:\\policy\\mid.bin", 1), STATUS_SUCCESS);
  EXPECT_EQ(mid.bufferSize(), 100u);

  BufferedFile missing;
  EXPECT_EQ(missing.openForReading(u"\\DosDevices\\C:\\policy\\nope", 1),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_FALSE(missing.isOpen());
}

TEST_F(KernelFiles, BufferedWriterFlushesWhenFullAndOnClose) {
  std::string data;
  // The pattern repeats every 251 bytes, which does not divide the buffer size, so misplaced
  // blocks would not compare equal.
  for (int i = 0; i < 9000; ++i) data.push_back(static_cast<char>(i % 251));
  BufferedFile writer;
  ASSERT_EQ(writer.openForWriting(u"\\DosDevices\\C:\\policy\\out.ipf", 0), STATUS_SUCCESS);
  EXPECT_EQ(writer.bufferSize(), 4096u);
  ASSERT_TRUE(writer.write(data.data(), 5000));  // one buffer written out
  // The position counts bytes accepted, including the 904 past the first full buffer of 4096.
  EXPECT_EQ(writer.position(), 5000);
  // Brings the total to 9000: two full buffers and 808 bytes that only close can write out.
  ASSERT_TRUE(writer.write(data.data() + 5000, 4000));
  ASSERT_TRUE(writer.close());
  EXPECT_EQ(Get("C:\\policy\\out.ipf"), data);

  // Releasing keeps the file open for its owner, written out and flushed.
  ASSERT_EQ(writer.openForWriting(u"\\DosDevices\\C:\\policy\\kept.ipf", 1), STATUS_SUCCESS);
  ASSERT_TRUE(writer.write("kept", 4));
  KernelFile kept = writer.releaseHandle();
  ASSERT_NE(kept, kNoFile);
  EXPECT_FALSE(writer.isOpen());
  // The file is read while `kept` is still open, so the bytes must have left the writer's buffer
  // at release, not at close.
  EXPECT_EQ(Get("C:\\policy\\kept.ipf"), "kept");
  // A writer over the kept handle, truncated and rewritten from the start.
  ASSERT_EQ(truncateFile(kept), STATUS_SUCCESS);
  // Must come before attaching: truncation leaves the position at 4, and the new text would start
  // there.
  ASSERT_EQ(setFilePosition(kept, 0), STATUS_SUCCESS);
  ASSERT_EQ(writer.attachForWriting(kept), STATUS_SUCCESS);
  ASSERT_TRUE(writer.write("new", 3));
  // Release again hands the handle back to the test, which then has to close it.
  kept = writer.releaseHandle();
  EXPECT_EQ(Get("C:\\policy\\kept.ipf"), "new");
  closeFile(kept);
}

TEST_F(KernelFiles, BufferAllocationFailureIsReportedAndClosesTheFile) {
  Put("C:\\policy\\ten.bin", "0123456789");
  BufferedFile reader;
  {
    ScopedPoolFailure fail(0, true);
    EXPECT_EQ(reader.openForReading(u"\\DosDevices\\C:\\policy\\ten.bin", 0),
              STATUS_INSUFFICIENT_RESOURCES);
  }
  EXPECT_FALSE(reader.isOpen());
  // The failed open left no handle behind: an exclusive open succeeds.
  KernelFile f;
  // Share mode 0 would give a sharing violation if the failed open had kept its handle.
  ASSERT_EQ(openFile(u"\\DosDevices\\C:\\policy\\ten.bin", kOpenReadWrite, 0, &f), STATUS_SUCCESS);
  {
    ScopedPoolFailure fail(0, true);
    // A failed attach does not take the handle over, unlike a failed open, which closes the one it
    // made itself.
    EXPECT_EQ(reader.attachForReading(f), STATUS_INSUFFICIENT_RESOURCES);
  }
  closeFile(f);  // still the caller's
}

TEST_F(KernelFiles, ForEachFileMatchesThePatternAndJoinsPaths) {
  Put("C:\\policy\\b.qpf", "");
  Put("C:\\policy\\A.QPF", "");
  Put("C:\\policy\\c.qpx", "");
  Put("C:\\policy\\policy.bpf", "");
  std::vector<std::string> seen;
  // Copies each path out as UTF-8. The assertion inside is allowed because the lambda returns
  // nothing.
  auto collect = [&](std::u16string_view path) {
    WideString w;
    ASSERT_TRUE(w.assign(path));
    seen.push_back(w.toUtf8());
  };
  // The lower-case pattern must match A.QPF as well. That file was created second but is expected
  // first, so the order comes from the names.
  EXPECT_EQ(forEachFile(u"\\DosDevices\\C:\\policy\\", u"*.qpf", collect), STATUS_SUCCESS);
  EXPECT_EQ(seen, (std::vector<std::string>{"\\DosDevices\\C:\\policy\\A.QPF",
                                            "\\DosDevices\\C:\\policy\\b.qpf"}));
  seen.clear();
  // Without the trailing backslash the joined path must still contain exactly one.
  EXPECT_EQ(forEachFile(u"\\DosDevices\\C:\\policy", u"*.qpx", collect), STATUS_SUCCESS);
  EXPECT_EQ(seen, (std::vector<std::string>{"\\DosDevices\\C:\\policy\\c.qpx"}));
  seen.clear();
  // No match is a success with no calls, whereas a missing directory, tested next, is an error.
  EXPECT_EQ(forEachFile(u"\\DosDevices\\C:\\policy", u"*.none", collect), STATUS_SUCCESS);
  EXPECT_TRUE(seen.empty());
  EXPECT_NE(forEachFile(u"\\DosDevices\\C:\\absent", u"*", collect), STATUS_SUCCESS);
  // The pattern is for names in one directory; one that contains a path is refused before any file
  // is reported.
  EXPECT_EQ(forEachFile(u"\\DosDevices\\C:\\policy", u"..\\*", collect),
            STATUS_OBJECT_NAME_INVALID);
  EXPECT_TRUE(seen.empty());
  {
    // Running out of pool memory must come back as a status and not look like an empty directory.
    ScopedPoolFailure fail(0, true);
    EXPECT_EQ(forEachFile(u"\\DosDevices\\C:\\policy", u"*.qpf", collect),
              STATUS_INSUFFICIENT_RESOURCES);
  }
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace kernel
}  // namespace platform
