/*
 * Exercises the registry library at two levels, the Win32-style calls on handles and the typed
 * helpers in the registry namespace, together with the text files that hold the data. Tests set a
 * temporary machine root before touching a key, then compare what the calls return with the hive
 * files below it. Child processes are used where a fresh process, another user, a held lock or a
 * sudden kill matters; they report by exit code, since a failed assertion in a child would not
 * reach the parent. Tests that switch users skip themselves unless run as root.
 */
#include "platform/registry/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_root.h"

namespace platform {
namespace {

// The unprivileged uid, also used as gid, that child processes drop to.
constexpr uid_t kNobody = 65534;
constexpr char kSuiteKey[] = "SOFTWARE\\Quillmoor\\Morvask";

// Runs `body` in a child process and gives its exit code (-signal when killed).
int RunInChild(const std::function<int()>& body) {
  pid_t pid = fork();
  // -1000 and -1001 report a failed fork or wait. They cannot be mistaken for an exit code, which
  // is 0 to 255, or for a negated signal number, which is small.
  if (pid < 0) return -1000;
  // _exit ends the child without running destructors or exit handlers that belong to the parent's
  // test run, such as that of the temporary root.
  if (pid == 0) _exit(body());
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1001;
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WEXITSTATUS(status);
}

// Reads in binary mode so that line ends are compared as stored. A file that cannot be opened
// gives an empty string, so a search for expected text then fails.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Owns one handle and closes it at the end of the scope. It cannot be copied, because two owners
// would close the same handle twice.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (h_ != nullptr) RegCloseKey(h_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // Hands the raw slot to an open or create call and closes nothing first. Reuse one Key only
  // after calls that failed; a second success would overwrite the first handle and leak it.
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  // Null means that no open has succeeded yet, and the destructor then has nothing to close.
  HKEY h_ = nullptr;
};

// The name is a borrowed pointer, so its text must outlive the list. The data holds the exact
// stored bytes, including a closing NUL where there is one.
struct TypedValue {
  const char* name;
  uint32_t type;
  std::string data;
};

// Bytes 1..255 and a closing NUL: the quoted form must escape and restore every one of them.
std::string EveryByteText() {
  std::string text;
  // The counter is an int because a char could not reach 256 and the loop would not end.
  for (int b = 1; b < 256; ++b) text.push_back(static_cast<char>(b));
  text.push_back('\0');
  return text;
}
// Drops the closing NUL and keeps the 255 bytes before it. It has static lifetime because
// EveryKindOfValue puts its c_str() into a TypedValue that outlives the function. With a NUL it
// just fits the 256-byte name buffer in CheckValues.
const std::string kEveryByteName = EveryByteText().substr(0, 255);

// A key name may hold any byte from 0x20 up but the backslash.
std::string EveryKeyNameByte(int from, int to) {
  // The range excludes its end. From 0x20 to 0x90 there are 112 bytes, and leaving out the
  // backslash, which separates key names, gives a name of 111.
  std::string name;
  for (int b = from; b < to; ++b) {
    if (b != '\\') name.push_back(static_cast<char>(b));
  }
  return name;
}

// Covers data that differs only in its NULs, since each form must come back with its exact size:
// "Empty" is one NUL, "NoData" is zero bytes, and "NoNul" is 8 bytes where a closed string would
// have 9. It also has lengths that do not fit their type, a type number without a name, and the
// unnamed default value.
std::vector<TypedValue> EveryKindOfValue() {
  return {
      {"InstallationRootDirectory", REG_SZ, std::string("C:\\Suite\0", 9)},
      {"NoNul", REG_SZ, "C:\\Suite"},  // stored without its terminating NUL
      {"Inner\"Quote\\Slash", REG_SZ, std::string("a\"b\\c\0", 6)},
      {"TwoNuls", REG_SZ, std::string("ab\0\0", 4)},
      {"EmbeddedNul", REG_SZ, std::string("a\0b\0", 4)},
      {"Controls\n\t", REG_SZ, std::string("line1\r\nline2\x7f\0", 14)},
      {"HighBytes\xe4", REG_SZ, std::string("\xe4\xf6\xfc\xff\0", 5)},
      {"Empty", REG_SZ, std::string("\0", 1)},
      {"NoData", REG_SZ, ""},
      {"Expand", REG_EXPAND_SZ, std::string("%SystemRoot%\\x\0", 15)},
      {"Binary", REG_BINARY, std::string("\x00\x01\xff\x00\x7f\n\r", 7)},
      {"EmptyBinary", REG_BINARY, ""},
      {"Dword", REG_DWORD, std::string("\x78\x56\x34\x12", 4)},
      {"ShortDword", REG_DWORD, std::string("\x01\x02", 2)},
      {"Multi", REG_MULTI_SZ, std::string("one\0two\0\0", 9)},
      {"None", REG_NONE, std::string("\0\x01", 2)},
      {"OddType", 0x1234, "xyz"},
      {"", REG_SZ, std::string("default\0", 8)},
      {kEveryByteName.c_str(), REG_SZ, EveryByteText()},
  };
}

// Compares a key with the list and returns 0 or a code from 10 to 15 naming the failed step, so
// that it serves both in the test and inside a child process. The list must be in the order in
// which the values were created, because entry i is also compared with enumeration index i.
int CheckValues(HKEY key, const std::vector<TypedValue>& expected) {
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& v = expected[i];
    uint32_t type = 0, size = 0;
    // A null buffer asks for type and size only; the size then decides how large the buffer for
    // the second call is.
    if (RegQueryValueEx(key, v.name, &type, nullptr, &size) != ERROR_SUCCESS) return 10;
    if (type != v.type || size != v.data.size()) return 11;
    // Filled with a visible character so that bytes the call reports but does not write show up as
    // a difference.
    std::string data(size, '?');
    if (RegQueryValueEx(key, v.name, &type, data.data(), &size) != ERROR_SUCCESS) return 12;
    if (data != v.data) return 13;
    // Enumeration keeps creation order.
    char name[256];
    // Goes in as the room in the buffer, including the NUL, and comes back as the length of the
    // name without it.
    uint32_t name_size = sizeof(name);
    if (RegEnumValue(key, static_cast<uint32_t>(i), name, &name_size, nullptr, &type, nullptr,
                     nullptr) != ERROR_SUCCESS) {
      return 14;
    }
    if (std::string(name, name_size) != v.name) return 15;
  }
  return 0;
}

TEST(Registry, EveryTypeRoundTripsThroughTheFiles) {
  testing_support::TempMachineRoot root;
  auto values = EveryKindOfValue();
  {
    Key key;
    uint32_t disposition = 0;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, kSuiteKey, KEY_ALL_ACCESS, key.out(), &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    for (const auto& v : values) {
      ASSERT_EQ(RegSetValueEx(key.get(), v.name, v.type, v.data.data(),
                              static_cast<uint32_t>(v.data.size())),
                ERROR_SUCCESS)
          << v.name;
    }
    // Checks within the writing process first, so a failure in the child below points to the files
    // and not to the setting of values.
    EXPECT_EQ(CheckValues(key.get(), values), 0);
  }
  // Two names together hold each permitted byte from 0x20 to 0xff. The last part is made of
  // brackets, because key lines in the file are themselves enclosed in brackets and must still be
  // split correctly.
  const std::string odd_key = std::string(kSuiteKey) + "\\" + EveryKeyNameByte(0x20, 0x90) + "\\" +
                              EveryKeyNameByte(0x90, 0x100) + "\\[x]]";
  ASSERT_EQ(registry::SetDword(HKEY_LOCAL_MACHINE, odd_key, "v", 5), ERROR_SUCCESS);
  // A fresh process reads the same from the files.
  EXPECT_EQ(RunInChild([&] {
              HKEY key = nullptr;
              if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSuiteKey, KEY_READ, &key) != ERROR_SUCCESS) {
                return 1;
              }
              // Codes 1 and 2 stay clear of the 10 to 15 that CheckValues returns, so the exit
              // code identifies the step.
              if (registry::GetDword(HKEY_LOCAL_MACHINE, odd_key, "v") != 5u) return 2;
              return CheckValues(key, values);
            }),
            0);
  std::string text = ReadFile(root.path() + "/registry/machine/hive.reg");
  EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\n", 0), 0u);
  EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmoor\\Morvask]\n"
                      "\"InstallationRootDirectory\"=\"C:\\\\Suite\"\n"),
            std::string::npos)
      << text;
  // The stored bytes 78 56 34 12 are a little-endian number, so the file shows it as 12345678.
  EXPECT_NE(text.find("\"Dword\"=dword:12345678\n"), std::string::npos);
  // Bytes are written in stored order as lower-case pairs; the newline and carriage return at the
  // end become 0a and 0d.
  EXPECT_NE(text.find("\"Binary\"=hex:00,01,ff,00,7f,0a,0d\n"), std::string::npos);
  // Quoted text implies a closing NUL. Data without one is written as hex with the type number in
  // brackets, 1 for REG_SZ, so that no NUL is added when it is read back.
  EXPECT_NE(text.find("\"NoNul\"=hex(1):43,3a,5c,53,75,69,74,65\n"), std::string::npos);

  // The install-root reader's view of a text stored without its NUL.
  EXPECT_EQ(registry::GetString(HKEY_LOCAL_MACHINE, kSuiteKey, "NoNul"), "C:\\Suite");
  EXPECT_EQ(registry::GetString(HKEY_LOCAL_MACHINE, kSuiteKey, "InstallationRootDirectory"),
            "C:\\Suite");
  EXPECT_EQ(registry::GetDword(HKEY_LOCAL_MACHINE, kSuiteKey, "Dword"), 0x12345678u);
  // The typed readers do not convert: a DWORD of two bytes and a binary value read as text both
  // give no result.
  EXPECT_EQ(registry::GetDword(HKEY_LOCAL_MACHINE, kSuiteKey, "ShortDword"), std::nullopt);
  EXPECT_EQ(registry::GetString(HKEY_LOCAL_MACHINE, kSuiteKey, "Binary"), std::nullopt);
  EXPECT_EQ(registry::GetMultiString(HKEY_LOCAL_MACHINE, kSuiteKey, "Multi"),
            (std::vector<std::string>{"one", "two"}));
}

// Checks the typed helpers by reading the raw type and bytes back, since other callers see those
// and not the helper's argument.
TEST(Registry, TypedHelpersWriteWhatWin32CallersExpect) {
  testing_support::TempMachineRoot root;
  ASSERT_EQ(registry::SetString(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\MVMA",
                                "ImagePath", "\"C:\\Agent\\agent.exe\" -service"),
            ERROR_SUCCESS);
  ASSERT_EQ(registry::SetDword(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\MVMA",
                               "Start", 3),
            ERROR_SUCCESS);
  // No key X was created beforehand; the helper makes the key it writes to.
  ASSERT_EQ(registry::SetMultiString(HKEY_LOCAL_MACHINE, "X", "M", {"a", "bc"}), ERROR_SUCCESS);
  auto image = registry::GetValue(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\MVMA",
                                  "ImagePath");
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->type, REG_SZ);
  // The 29 characters of the command line plus the NUL that SetString adds.
  EXPECT_EQ(image->data, std::string("\"C:\\Agent\\agent.exe\" -service\0", 30));
  auto start = registry::GetValue(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\MVMA",
                                  "Start");
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->type, REG_DWORD);
  EXPECT_EQ(start->data, std::string("\x03\x00\x00\x00", 4));
  // Each entry is closed by a NUL and one more ends the list: a, NUL, bc, NUL, NUL is 6 bytes.
  EXPECT_EQ(registry::GetValue(HKEY_LOCAL_MACHINE, "X", "M")->data, std::string("a\0bc\0\0", 6));
  EXPECT_EQ(registry::SubkeyNames(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services"),
            std::vector<std::string>{"MVMA"});
  // Removes the key with everything below it, unlike RegDeleteKey, which refuses a key that has
  // subkeys.
  EXPECT_EQ(registry::DeleteTree(HKEY_LOCAL_MACHINE, "SYSTEM"), ERROR_SUCCESS);
  EXPECT_EQ(registry::GetDword(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\MVMA",
                               "Start"),
            std::nullopt);
  // Deleting a tree that is already gone counts as success, so cleanup code can be run twice.
  EXPECT_EQ(registry::DeleteTree(HKEY_LOCAL_MACHINE, "SYSTEM"), ERROR_SUCCESS);
  EXPECT_EQ(PredefinedKeyFromName("hkey_local_machine"), HKEY_LOCAL_MACHINE);
  EXPECT_EQ(PredefinedKeyFromName("HKEY_CURRENT_USER"), HKEY_CURRENT_USER);
  // Only full names match; a near miss gives no key instead of a default one.
  EXPECT_EQ(PredefinedKeyFromName("HKEY_MACHINE"), std::nullopt);
}

TEST(Registry, NamesIgnoreCaseAndKeepTheirSpelling) {
  testing_support::TempMachineRoot root;
  Key created;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\Quillmoor", KEY_ALL_ACCESS,
                           created.out(), nullptr),
            ERROR_SUCCESS);
  // The size counts the NUL: four characters and one more. The string comparison further down
  // relies on that NUL being stored.
  ASSERT_EQ(RegSetValueEx(created.get(), "CurrentVersion", REG_SZ, "4.50", 5), ERROR_SUCCESS);
  Key opened;
  uint32_t disposition = 0;
  // Besides the different case, the path has a leading, a doubled and a trailing backslash. All
  // are ignored, so this opens the key made above instead of creating another.
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "\\SOFTWARE\\\\QUILLMOOR\\", KEY_ALL_ACCESS,
                           opened.out(), &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  char buf[16];
  uint32_t size = sizeof(buf);
  ASSERT_EQ(RegQueryValueEx(opened.get(), "CURRENTVERSION", nullptr, buf, &size), ERROR_SUCCESS);
  EXPECT_STREQ(buf, "4.50");
  // Writing under another spelling replaces the value and keeps its first name.
  ASSERT_EQ(RegSetValueEx(opened.get(), "currentversion", REG_SZ, "5.00", 5), ERROR_SUCCESS);
  uint32_t values = 0;
  // Asks through the first handle although the last write went through the second, so it also
  // shows that both see the same key.
  ASSERT_EQ(RegQueryInfoKey(created.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            &values, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(values, 1u);
  char name[32];
  uint32_t name_size = sizeof(name);
  ASSERT_EQ(RegEnumValue(created.get(), 0, name, &name_size, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_STREQ(name, "CurrentVersion");
  // The previous call replaced the size with the length of the name it returned, so the room has
  // to be set again.
  name_size = sizeof(name);
  ASSERT_EQ(RegEnumKeyEx(HKEY_LOCAL_MACHINE, 0, name, &name_size), ERROR_SUCCESS);
  EXPECT_STREQ(name, "Software");
  EXPECT_EQ(registry::GetString(HKEY_LOCAL_MACHINE, "software\\quillmoor", "currentVERSION"),
            "5.00");
}

TEST(Registry, EnumerationOrderAndLimits) {
  testing_support::TempMachineRoot root;
  Key store;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Store", KEY_ALL_ACCESS, store.out(), nullptr),
            ERROR_SUCCESS);
  // Created out of order on purpose. Subkeys are listed sorted by their characters and not as
  // numbers, so "10" comes before "2".
  for (const char* sub : {"2", "10", "1", "b", "A"}) {
    Key k;
    ASSERT_EQ(RegCreateKeyEx(store.get(), sub, KEY_ALL_ACCESS, k.out(), nullptr), ERROR_SUCCESS);
  }
  std::vector<std::string> names;
  char name[8];
  uint32_t index = 0;
  while (true) {
    // Set anew in each round, because the call overwrites it with the length of the name. Keeping
    // the old result would shrink the room for the next one.
    uint32_t size = sizeof(name);
    LSTATUS rc = RegEnumKeyEx(store.get(), index++, name, &size);
    if (rc == static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS)) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    EXPECT_EQ(size, std::strlen(name));
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"1", "10", "2", "A", "b"}));
  // Room for the name but not its NUL.
  uint32_t tight = 2;
  EXPECT_EQ(RegEnumKeyEx(store.get(), 1, name, &tight), ERROR_MORE_DATA);
  EXPECT_EQ(RegEnumKey(store.get(), 1, name, 3), ERROR_SUCCESS);
  EXPECT_STREQ(name, "10");

  for (const char* v : {"z", "a", "m"}) {
    ASSERT_EQ(RegSetValueEx(store.get(), v, REG_DWORD, "\1\0\0\0", 4), ERROR_SUCCESS);
  }
  // Collects the names in the order they are returned. Values keep the order of creation, z, a, m,
  // whereas subkeys are sorted.
  std::string order;
  for (uint32_t i = 0;; ++i) {
    uint32_t size = sizeof(name);
    uint32_t type = 0;
    uint8_t data[4];
    uint32_t data_size = sizeof(data);
    LSTATUS rc = RegEnumValue(store.get(), i, name, &size, nullptr, &type, data, &data_size);
    if (rc == static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS)) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(data_size, 4u);
    order += name;
  }
  EXPECT_EQ(order, "zam");
  // The longest subkey name is "10", so the maximum is 2: name lengths leave out the NUL. Data
  // sizes are in bytes, 4 for each of the three numbers.
  uint32_t subkeys = 0, max_sub = 0, values = 0, max_name = 0, max_data = 0;
  ASSERT_EQ(RegQueryInfoKey(store.get(), nullptr, nullptr, nullptr, &subkeys, &max_sub, nullptr,
                            &values, &max_name, &max_data, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 5u);
  EXPECT_EQ(max_sub, 2u);
  EXPECT_EQ(values, 3u);
  EXPECT_EQ(max_name, 1u);
  EXPECT_EQ(max_data, 4u);
}

TEST(Registry, SizeQueryAndMoreData) {
  testing_support::TempMachineRoot root;
  Key key;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "K", KEY_ALL_ACCESS, key.out(), nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueEx(key.get(), "V", REG_BINARY, "0123456789", 10), ERROR_SUCCESS);
  // With a null buffer the call succeeds and reports how much room is needed.
  uint32_t type = 0, size = 0;
  EXPECT_EQ(RegQueryValueEx(key.get(), "V", &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(type, REG_BINARY);
  char small[4] = {'x', 'x', 'x', 'x'};
  // Four bytes of room for ten bytes of data. The call fails, but replaces the size with 10 so
  // that the caller can allocate and try again.
  size = sizeof(small);
  EXPECT_EQ(RegQueryValueEx(key.get(), "V", &type, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 10u);
  char big[32];
  size = sizeof(big);
  EXPECT_EQ(RegQueryValueEx(key.get(), "V", nullptr, big, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(std::string(big, 10), "0123456789");
  // A buffer without a size is an error, because the call could not know how much it may write.
  // Passing neither, as two lines below, is a plain test of whether the value exists.
  EXPECT_EQ(RegQueryValueEx(key.get(), "V", nullptr, big, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueEx(key.get(), "Missing", nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryValueEx(key.get(), "V", nullptr, nullptr, nullptr), ERROR_SUCCESS);
  // Null data is refused when the length says there are bytes to read.
  EXPECT_EQ(RegSetValueEx(key.get(), "V", REG_BINARY, nullptr, 3), ERROR_INVALID_PARAMETER);
  // Enumeration reports the same way.
  char name[8];
  uint32_t name_size = sizeof(name);
  size = sizeof(small);
  EXPECT_EQ(RegEnumValue(key.get(), 0, name, &name_size, nullptr, &type, small, &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 10u);
}

// Follows one key from creation to deletion while a handle to it stays open; the steps depend on
// each other and cannot be reordered.
TEST(Registry, DeleteRules) {
  testing_support::TempMachineRoot root;
  Key parent;
  // Creates P and C in one call. Despite its name, the handle refers to the child C, not to P.
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "P\\C", KEY_ALL_ACCESS, parent.out(), nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueEx(parent.get(), "v", REG_SZ, "x", 2), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "P"), ERROR_ACCESS_DENIED);  // has a subkey
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "P\\Missing"), ERROR_FILE_NOT_FOUND);
  // An empty path means the root itself, which cannot be deleted.
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, ""), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValue(parent.get(), "nope"), ERROR_FILE_NOT_FOUND);
  // Deletes "v" by its other spelling, since value names ignore case.
  EXPECT_EQ(RegDeleteValue(parent.get(), "V"), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueEx(parent.get(), "v", nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  // Deletes C while the handle above is still open on it.
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "p\\c"), ERROR_SUCCESS);
  // The open handle now names a deleted key.
  EXPECT_EQ(RegSetValueEx(parent.get(), "v", REG_SZ, "x", 2), ERROR_KEY_DELETED);
  EXPECT_EQ(RegQueryValueEx(parent.get(), "v", nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  // The same call failed earlier; it works now because C is gone and P has no subkeys left.
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "P"), ERROR_SUCCESS);
  Key gone;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "P", KEY_READ, gone.out()), ERROR_FILE_NOT_FOUND);
}

TEST(Registry, HandlesAndArguments) {
  testing_support::TempMachineRoot root;
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Nope", KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  // A failed open must not leave something in the slot that looks like a usable handle.
  EXPECT_EQ(key, nullptr);
  // The rights asked for when creating a key bind the handle too, so this new key cannot be
  // written through it.
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "K", KEY_READ, &key, nullptr), ERROR_SUCCESS);
  // Opened for reading only.
  EXPECT_EQ(RegSetValueEx(key, "v", REG_SZ, "x", 2), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  // A closed handle must be recognised as such, both when closed again and when used, instead of
  // reaching another key.
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegQueryValueEx(key, "v", nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
  // Predefined roots are not opened by the caller. Closing one succeeds and changes nothing, as
  // its use further down shows.
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  // The hive file is made of lines, and a newline inside a key name would break its heading in
  // two.
  EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Bad\nName", KEY_ALL_ACCESS, &key, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "K", KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
  // The root key itself holds values (a value path with an empty key part).
  ASSERT_EQ(RegSetValueEx(HKEY_LOCAL_MACHINE, "RootValue", REG_DWORD, "\7\0\0\0", 4),
            ERROR_SUCCESS);
  EXPECT_EQ(registry::GetDword(HKEY_LOCAL_MACHINE, "", "RootValue"), 7u);
}

TEST(Registry, ReadsAHandWrittenExportAndRefusesACorruptHive) {
  testing_support::TempMachineRoot root;
  // No registry call has run yet, so the directories for the hand-made file have to be created
  // here.
  ASSERT_TRUE(MakeDirectories(root.path() + "/registry/machine"));
  {
    std::ofstream out(root.path() + "/registry/machine/hive.reg");
    // Differs from what the library writes: lines end in CR LF and there is a comment line. The @
    // stands for the unnamed value, and hex 2a is the 42 expected below.
    out << "Windows Registry Editor Version 5.00\r\n\r\n"
           "; written by hand\r\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmoor\\Morvask\\Management Agent]\r\n"
           "\"CurrentVersion\"=\"4.50\"\r\n"
           "@=dword:0000002a\r\n";
  }
  // The trailing backslash in the path is deliberate and must not change which key is found.
  EXPECT_EQ(registry::GetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillmoor\\Morvask\\Management Agent\\",
                                "CurrentVersion"),
            "4.50");
  EXPECT_EQ(registry::GetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillmoor\\Morvask\\Management Agent",
                               ""),
            42u);
  {
    // Replaces the file after it has been read once, so the library has to notice the change and
    // not answer from what it loaded before. "0g" is not a hex byte.
    std::ofstream out(root.path() + "/registry/machine/hive.reg");
    out << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\A]\n\"x\"=hex:0g\n";
  }
  Key key;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "A", KEY_READ, key.out()), ERROR_REGISTRY_CORRUPT);
  // Creating a key is refused as well, since going on would mean writing a new hive over one that
  // could not be read.
  EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "B", KEY_ALL_ACCESS, key.out(), nullptr),
            ERROR_REGISTRY_CORRUPT);
}

TEST(Registry, MalformedHiveFilesAreRefusedWhole) {
  const char* kHeader = "Windows Registry Editor Version 5.00\n\n";
  // Each text has one fault in a file that otherwise reads well. The rules they pin down include:
  // dword takes exactly eight digits, hex bytes are two digits with no trailing comma, a root name
  // must match as a whole, and "v" and "V" are the same name and may not both appear.
  const std::string cases[] = {
      "",
      "Windows Registry Editor Version 4.00\n\n[HKEY_LOCAL_MACHINE\\A]\n",
      std::string(kHeader) + "\"v\"=dword:00000001\n",  // a value before any key
      std::string(kHeader) + "[HKEY_USERS\\A]\n",         // outside the hive
      std::string(kHeader) + "[HKEY_LOCAL_MACHINEX]\n",
      std::string(kHeader) + "[HKEY_LOCAL_MACHINE\\A\n",
      std::string(kHeader) + "[HKEY_LOCAL_MACHINE\\\\A]\n",  // an empty name
      std::string(kHeader) + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"\n",
      std::string(kHeader) + "[HKEY_LOCAL_MACHINE\\A]\n\"v=\"x\"\n",
      std::string(kHeader) + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"x\\q\"\n",
      std::string(kHeader) + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"x\\x4\"\n",
      std::string(kHeader) + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"x\"y\n",
      std::string(kHeader) + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=dword:1\n",
      std::string(kHeader) + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=dword:0000000g\n",
      std::string(kHeader) + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex:1\n",
      std::string(kHeader) + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex:01,\n",
      std::string(kHeader) + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex:01;02\n",
      std::string(kHeader) + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex():01\n",
      std::string(kHeader) + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex(z):01\n",
      std::string(kHeader) + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=text\n",
      std::string(kHeader) + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"x\"\n\"V\"=\"y\"\n",  // twice
      std::string(kHeader) + "[HKEY_LOCAL_MACHINE\\A]\n;Security=O:S-1-5-18D:(X)\n",
  };
  for (const auto& text : cases) {
    // A new root for each text, so that nothing loaded from an earlier one can influence the
    // result.
    testing_support::TempMachineRoot root;
    ASSERT_TRUE(MakeDirectories(root.path() + "/registry/machine"));
    {
      // Binary mode writes the text exactly as listed.
      std::ofstream out(root.path() + "/registry/machine/hive.reg", std::ios::binary);
      out << text;
    }
    Key key;
    // The answer has to be "corrupt" even where a heading for A was read before the fault. Neither
    // a partly loaded hive nor "not found" is acceptable.
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "A", KEY_READ, key.out()), ERROR_REGISTRY_CORRUPT)
        << text;
  }
}

// Shows that HKEY_CURRENT_USER is resolved by who is being impersonated at the time of the call,
// while the process itself stays root.
TEST(Registry, CurrentUserFollowsTheImpersonatedPrincipal) {
  if (geteuid() != 0) GTEST_SKIP() << "the service's part needs the local system account";
  testing_support::TempMachineRoot root;
  for (uid_t uid : {1000u, 1001u}) {
    // Ends with each pass of the loop, so the next user starts from the process's own identity.
    ScopedImpersonation as(uid);
    ASSERT_EQ(registry::SetString(HKEY_CURRENT_USER, "Software\\Quillmoor", "Who",
                                  std::to_string(uid)),
              ERROR_SUCCESS);
  }
  {
    ScopedImpersonation as(1000);
    EXPECT_EQ(registry::GetString(HKEY_CURRENT_USER, "Software\\Quillmoor", "Who"), "1000");
    // Another user's hive is closed to this one.
    Key other;
    // User 1001 does have this key from the loop above, so the refusal is about access and not
    // about a missing key. The create below is for a user without a hive, and one user may not
    // make it for another.
    EXPECT_EQ(RegOpenKeyEx(HKEY_USERS, "S-1-22-1-1001\\Software", KEY_READ, other.out()),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegCreateKeyEx(HKEY_USERS, "S-1-22-1-1002\\Software", KEY_ALL_ACCESS, other.out(),
                             nullptr),
              ERROR_ACCESS_DENIED);
  }
  {
    ScopedImpersonation as(1001);
    EXPECT_EQ(registry::GetString(HKEY_CURRENT_USER, "Software\\Quillmoor", "Who"), "1001");
  }
  // The service itself (SYSTEM) sees both below HKEY_USERS.
  EXPECT_EQ(registry::GetString(HKEY_USERS, "S-1-22-1-1000\\Software\\Quillmoor", "Who"), "1000");
  EXPECT_EQ(registry::GetString(HKEY_USERS, "S-1-22-1-1001\\Software\\Quillmoor", "Who"), "1001");
  // Only hives that were really made are listed: the refused create for 1002 must have left
  // nothing behind.
  EXPECT_EQ(registry::SubkeyNames(HKEY_USERS, ""),
            (std::vector<std::string>{"S-1-22-1-1000", "S-1-22-1-1001"}));
  EXPECT_EQ(registry::GetString(HKEY_USERS, "S-1-22-1-1000\\SOFTWARE\\QUILLMOOR", "who"),
            "1000");
  // The local system's own hive, under either spelling of uid 0.
  if (ProcessPrincipal() == 0) {
    ASSERT_EQ(registry::SetString(HKEY_CURRENT_USER, "Software", "Who", "system"), ERROR_SUCCESS);
    EXPECT_EQ(registry::GetString(HKEY_USERS, "S-1-5-18\\Software", "Who"), "system");
    EXPECT_EQ(registry::GetString(HKEY_USERS, "S-1-22-1-0\\Software", "Who"), "system");
  }
  Key missing;
  // The process may look at any user's hive, so here a hive that does not exist is reported as not
  // found and not as denied.
  EXPECT_EQ(RegOpenKeyEx(HKEY_USERS, "S-1-22-1-1003", KEY_READ, missing.out()),
            ERROR_FILE_NOT_FOUND);
  {
    Key made;
    uint32_t disposition = 0;
    ASSERT_EQ(RegCreateKeyEx(HKEY_USERS, "S-1-22-1-1004", KEY_ALL_ACCESS, made.out(), &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    EXPECT_EQ(RegDeleteKey(HKEY_USERS, "S-1-22-1-1004"), ERROR_ACCESS_DENIED);  // a whole hive
  }
  EXPECT_EQ(RegOpenKeyEx(HKEY_USERS, ".DEFAULT", KEY_READ, missing.out()), ERROR_FILE_NOT_FOUND);
  // A user hive is the user's own file.
  struct stat st;
  std::string dir = root.path() + "/registry/users/S-1-22-1-1000";
  // The files were written by a root process, so their owner shows that they were handed to the
  // user. Group and others have no access at all.
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, 1000u);
  ASSERT_EQ(stat((dir + "/hive.reg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 1000u);
}

// The credential store's pattern: a key that only one user may use, created by the service.
TEST(Registry, AccessListGuardsAKeyAndItsSubtree) {
  if (geteuid() != 0) GTEST_SKIP() << "the service's part needs the local system account";
  testing_support::TempMachineRoot root;
  const std::string store = "SOFTWARE\\Quillmoor\\Morvask\\Authentication Agent\\CredentialStore"
                            "\\Users\\S-1-22-1-1000";
  {
    Key key;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, store.c_str(), KEY_ALL_ACCESS, key.out(), nullptr),
              ERROR_SUCCESS);
    // The list names the user alone, and the entry is inheritable so that it also covers keys the
    // user creates below later.
    ASSERT_EQ(RegResetKeySecurityTree(
                  key.get(), AccessList{"", {{"S-1-22-1-1000", GENERIC_ALL, /*inherit=*/true}}}),
              ERROR_SUCCESS);
    AccessList list;
    // Starts with the opposite of the expected answer, so a call that does not set it is caught.
    // The second check below does the same with true.
    bool own = false;
    ASSERT_EQ(RegGetKeySecurity(key.get(), &list, &own), ERROR_SUCCESS);
    EXPECT_TRUE(own);
    // The owner was passed as an empty string and has been filled in with the account that made
    // the change.
    EXPECT_EQ(list.owner, "S-1-5-18");
    ASSERT_EQ(list.entries.size(), 1u);
  }
  {
    ScopedImpersonation as(1000);
    Key entry;
    // An ordinary user may not write to the machine hive otherwise; the access list on the parent
    // key is what allows this.
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, (store + "\\1").c_str(), KEY_ALL_ACCESS,
                             entry.out(), nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(entry.get(), "VALUE", REG_BINARY, "secret-bytes", 12), ERROR_SUCCESS);
    AccessList inherited;
    bool own = true;
    ASSERT_EQ(RegGetKeySecurity(entry.get(), &inherited, &own), ERROR_SUCCESS);
    // The new key has no list of its own but reports the one it gets from its parent.
    EXPECT_FALSE(own);
  }
  for (uid_t stranger : {kNobody, 1001u}) {
    ScopedImpersonation as(stranger);
    Key key;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, store.c_str(), KEY_READ, key.out()),
              ERROR_ACCESS_DENIED);
    // Asks only to read values, one right instead of several, and below the key that carries the
    // list: neither gets a stranger further.
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, (store + "\\1").c_str(), KEY_QUERY_VALUE,
                           key.out()),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, (store + "\\2").c_str(), KEY_ALL_ACCESS,
                             key.out(), nullptr),
              ERROR_ACCESS_DENIED);
    // Unprotected machine keys are readable by everybody, writable by administrators only.
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillmoor", KEY_READ, key.out()),
              ERROR_SUCCESS);
    Key other;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillmoor", KEY_WRITE, other.out()),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegSetValueEx(HKEY_LOCAL_MACHINE, "x", REG_SZ, "y", 2), ERROR_ACCESS_DENIED);
  }
  // The list names the user alone: the service itself is refused too, as on NT.
  Key key;
  // Impersonation has ended, so this is the process's own account. Being system gives no way
  // around a list that does not name it.
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, store.c_str(), KEY_READ, key.out()),
            ERROR_ACCESS_DENIED);

  // The protected subtree lives only in the owner-only file.
  std::string open_text = ReadFile(root.path() + "/registry/machine/hive.reg");
  std::string protected_text = ReadFile(root.path() + "/registry/machine/protected.reg");
  // The open file keeps the heading and the access list of the protected key, so that its
  // existence and rules are known, but none of the values below it.
  EXPECT_EQ(open_text.find("VALUE"), std::string::npos);
  EXPECT_NE(open_text.find("CredentialStore\\Users\\S-1-22-1-1000]\n;Security="), std::string::npos);
  // 73, 65, 63 are the first three letters of "secret-bytes".
  EXPECT_NE(protected_text.find("\"VALUE\"=hex:73,65,63"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat((root.path() + "/registry").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat((root.path() + "/registry/machine/hive.reg").c_str(), &st), 0);
  // The open hive is readable by all because other users' processes read the file directly. That
  // is why protected keys need a second file with mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat((root.path() + "/registry/machine/protected.reg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(stat((root.path() + "/registry/machine/lock").c_str(), &st), 0);
  // Only the owner can open the lock file, so other users cannot hold up writers of the machine
  // hive.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Registry, AnUnprivilegedProcessIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make an unprivileged peer";
  testing_support::TempMachineRoot root;
  // Lets the other user pass through the temporary directory. Without it all reads would fail for
  // a reason that has nothing to do with the registry.
  ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
  const char* kProtected = "SOFTWARE\\Quillmoor\\Morvask\\Authentication Agent\\CredentialStore\\common";
  // Set up in another process, so this one holds no cached hive when it forks the peer.
  ASSERT_EQ(RunInChild([&] {
              if (registry::SetString(HKEY_LOCAL_MACHINE, kSuiteKey, "InstallationRootDirectory",
                                      "C:\\Suite") != ERROR_SUCCESS) {
                return 1;
              }
              HKEY key = nullptr;
              if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, kProtected, KEY_ALL_ACCESS, &key, nullptr) !=
                  ERROR_SUCCESS) {
                return 2;
              }
              // The value is stored before the key is protected, so setting the list afterwards
              // has to take it out of the file that everybody can read.
              if (RegSetValueEx(key, "VALUE", REG_BINARY, "secret", 6) != ERROR_SUCCESS) return 3;
              if (RegSetKeySecurity(key, AccessList{"", {{kSidLocalSystem, GENERIC_ALL, true}}}) !=
                  ERROR_SUCCESS) {
                return 4;
              }
              RegCloseKey(key);
              return 0;
            }),
            0);
  // Returns 0 when all checks held, 100 when the user could not be switched, and otherwise the
  // number of the first check that failed.
  int rc = RunInChild([&] {
    // The group has to go first: once the uid has been given up, the process may no longer change
    // its gid.
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return 100;
    // The open part of the hive is readable...
    if (registry::GetString(HKEY_LOCAL_MACHINE, kSuiteKey, "InstallationRootDirectory") !=
        "C:\\Suite") {
      return 1;
    }
    // ...the protected key is not, nor its file...
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kProtected, KEY_READ, &key) != ERROR_ACCESS_DENIED) {
      return 2;
    }
    // Goes around the library and opens the file directly, so here the file mode itself must keep
    // the user out.
    std::ifstream direct(MachinePath("registry/machine/protected.reg"));
    if (direct.is_open()) return 3;
    // ...and nothing can be written, not even where an access list would let it.
    if (registry::SetString(HKEY_LOCAL_MACHINE, kSuiteKey, "X", "y") != ERROR_ACCESS_DENIED) {
      return 4;
    }
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, "New", KEY_ALL_ACCESS, &key, nullptr) !=
        ERROR_ACCESS_DENIED) {
      return 5;
    }
    // Even the user's own hive is out of reach here, because it does not exist yet and this
    // process has no right to create it.
    if (registry::SetString(HKEY_CURRENT_USER, "Software", "X", "y") != ERROR_ACCESS_DENIED) {
      return 6;
    }
    return 0;
  });
  EXPECT_EQ(rc, 0);
  // The service still reads the protected value.
  EXPECT_EQ(registry::GetValue(HKEY_LOCAL_MACHINE, kProtected, "VALUE")->data, "secret");
}

TEST(Registry, TheOwnerOfADevelopersMachineRootWritesTheMachineHive) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make an unprivileged peer";
  testing_support::TempMachineRoot root;
  // Whoever owns the machine root counts as its administrator, which lets a developer work on a
  // private root without being root.
  ASSERT_EQ(chown(root.path().c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(RunInChild([&] {
              if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return 100;
              if (registry::SetString(HKEY_LOCAL_MACHINE, kSuiteKey, "InstallationRootDirectory",
                                      "C:\\Suite") != ERROR_SUCCESS) {
                return 1;
              }
              // Impersonating someone else still changes who asks.
              ScopedImpersonation other(1000);
              if (registry::SetString(HKEY_LOCAL_MACHINE, kSuiteKey, "X", "y") !=
                  ERROR_ACCESS_DENIED) {
                return 2;
              }
              return 0;
            }),
            0);
  // Read by the parent, so the value must have reached the file and not just the child's memory.
  EXPECT_EQ(registry::GetString(HKEY_LOCAL_MACHINE, kSuiteKey, "InstallationRootDirectory"),
            "C:\\Suite");
}

// What a user can put into its own hive folder must not stall or fool a privileged process.
TEST(Registry, AUsersHiveFolderCannotTrapTheService) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make an unprivileged peer";
  testing_support::TempMachineRoot root;
  ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
  // The hive is created by root here, but its folder belongs to the user, who can therefore lock,
  // replace or link the files in it.
  const std::string sid = SidFromUid(kNobody);
  ASSERT_EQ(registry::SetString(HKEY_USERS, sid + "\\Software", "V", "1"), ERROR_SUCCESS);
  const std::string dir = root.path() + "/registry/users/" + sid;

  // The user holds its hive's lock and does not let go.
  int held[2], release[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(100);
    // Takes the same lock file that writers of this hive use, with an exclusive flock, and as the
    // user instead of root.
    int fd = open((dir + "/lock").c_str(), O_RDWR);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
    if (write(held[1], "+", 1) != 1) _exit(2);
    char c;
    // Repeats only when read fails, for instance when interrupted; a byte from the parent ends the
    // wait.
    while (read(release[0], &c, 1) < 0) {
    }
    _exit(0);
  }
  char c;
  // Waits until the child really holds the lock; otherwise the write below might come first and
  // succeed.
  ASSERT_EQ(read(held[0], &c, 1), 1);
  // The write has to give up with an error, because the user could hold the lock for as long as it
  // likes.
  EXPECT_EQ(registry::SetString(HKEY_USERS, sid + "\\Software", "V", "2"), ERROR_LOCK_VIOLATION);
  EXPECT_EQ(registry::GetString(HKEY_USERS, sid + "\\Software", "V"), "1");  // reads go on
  ASSERT_EQ(write(release[1], "+", 1), 1);
  int status = 0;
  // The lock is dropped when the child's descriptor closes at exit, so the write is repeated only
  // after the child is gone.
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(registry::SetString(HKEY_USERS, sid + "\\Software", "V", "2"), ERROR_SUCCESS);

  // A FIFO in place of the hive file is refused at once instead of blocking the open.
  ASSERT_EQ(unlink((dir + "/hive.reg").c_str()), 0);
  // Opening a FIFO for reading normally waits until someone opens it for writing, which would hang
  // the process.
  ASSERT_EQ(mkfifo((dir + "/hive.reg").c_str(), 0600), 0);
  Key key;
  EXPECT_EQ(RegOpenKeyEx(HKEY_USERS, (sid + "\\Software").c_str(), KEY_READ, key.out()),
            ERROR_REGISTRY_CORRUPT);
  // So is a hard link to another file.
  ASSERT_EQ(unlink((dir + "/hive.reg").c_str()), 0);
  std::string elsewhere = root.path() + "/elsewhere.reg";
  {
    std::ofstream out(elsewhere);
    // The content is a well-formed hive that really contains the key asked for, so the refusal
    // comes from the link and not from a reading error.
    out << "Windows Registry Editor Version 5.00\n\n[HKEY_USERS\\" << sid << "\\Stolen]\n";
  }
  ASSERT_EQ(link(elsewhere.c_str(), (dir + "/hive.reg").c_str()), 0);
  EXPECT_EQ(RegOpenKeyEx(HKEY_USERS, (sid + "\\Stolen").c_str(), KEY_READ, key.out()),
            ERROR_ACCESS_DENIED);
}

TEST(Registry, ThreadsWritingAtOnceLoseNothing) {
  testing_support::TempMachineRoot root;
  constexpr int kThreads = 4;
  constexpr int kValues = 50;
  std::vector<std::thread> threads;
  // Counted in an atomic and checked after the join, as several threads may add to it at the same
  // time.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kValues; ++i) {
        // Threads 0 and 2 share key T0, and 1 and 3 share T1, so writers meet both within one key
        // and across keys of the same hive.
        std::string sub = "Threads\\T" + std::to_string(t % 2);
        if (registry::SetDword(HKEY_LOCAL_MACHINE, sub, "v" + std::to_string(t) + "_" +
                                   std::to_string(i),
                               static_cast<uint32_t>(i)) != ERROR_SUCCESS) {
          ++failures;
        }
        // Reads its own value back at once: a write by another thread in between must not have
        // undone it.
        if (registry::GetDword(HKEY_LOCAL_MACHINE, sub,
                               "v" + std::to_string(t) + "_" + std::to_string(i)) !=
            static_cast<uint32_t>(i)) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // After the join all 4 times 50 values are read again, since a later write based on an old copy
  // of the hive could still have dropped an earlier one.
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kValues; ++i) {
      EXPECT_EQ(registry::GetDword(HKEY_LOCAL_MACHINE, "Threads\\T" + std::to_string(t % 2),
                                   "v" + std::to_string(t) + "_" + std::to_string(i)),
                static_cast<uint32_t>(i));
    }
  }
}

TEST(Registry, TwoProcessesWritingAtOnceLoseNothing) {
  testing_support::TempMachineRoot root;
  constexpr int kValues = 200;
  // Used as a starting gate. Nothing is written to it; the children wait for the end of file that
  // comes when the last write end is closed.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> children;
  for (char prefix : {'a', 'b'}) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child has to close its own copy of the write end, or it would keep the gate shut for
      // itself and the other child.
      close(go[1]);
      char c;
      while (read(go[0], &c, 1) < 0) {
      }
      for (int i = 0; i < kValues; ++i) {
        // The names a0 to a199 and b0 to b199 do not overlap, so both processes add to one key
        // without replacing each other's values.
        if (registry::SetDword(HKEY_LOCAL_MACHINE, "Shared", std::string(1, prefix) +
                                   std::to_string(i),
                               static_cast<uint32_t>(i)) != ERROR_SUCCESS) {
          _exit(1);
        }
      }
      // Leaves here so that the child does not go on in the parent's loop, fork further or run the
      // checks below.
      _exit(0);
    }
    children.push_back(pid);
  }
  close(go[0]);
  close(go[1]);  // both start together
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  Key key;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Shared", KEY_READ, key.out()), ERROR_SUCCESS);
  uint32_t values = 0;
  ASSERT_EQ(RegQueryInfoKey(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            &values, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  // Two times 200 values. A process that saved the hive without first taking in the other's
  // changes would leave fewer than 400.
  EXPECT_EQ(values, 2u * kValues);
  for (char prefix : {'a', 'b'}) {
    for (int i = 0; i < kValues; ++i) {
      EXPECT_EQ(registry::GetDword(HKEY_LOCAL_MACHINE, "Shared",
                                   std::string(1, prefix) + std::to_string(i)),
                static_cast<uint32_t>(i));
    }
  }
}

TEST(Registry, AWriterKilledMidWriteNeverLeavesABrokenHive) {
  testing_support::TempMachineRoot root;
  const std::string big(16 * 1024, 'x');  // long writes make a kill inside one likely
  for (int round = 0; round < 6; ++round) {
    // The writer sends one byte for each finished write, which tells the parent when to strike.
    int progress[2];
    ASSERT_EQ(pipe(progress), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(progress[0]);
      for (int i = 0;; ++i) {
        std::string data = big + std::to_string(i);
        // Cycling through v0 to v6 means that values are replaced as well as added, and keeps the
        // hive to seven of these blocks, about 112 KB.
        if (registry::SetValue(HKEY_LOCAL_MACHINE, "Killed", "v" + std::to_string(i % 7),
                               REG_BINARY, data) != ERROR_SUCCESS) {
          _exit(1);
        }
        if (write(progress[1], "+", 1) != 1) _exit(2);
      }
    }
    // With the parent's copy closed, a writer that exits early makes the read below return 0, and
    // the test fails instead of waiting forever.
    close(progress[1]);
    // Let it finish a few writes (more each round), then kill it wherever it is.
    char c;
    // Waits for 2, 5, 8, 11, 14 and 17 writes over the six rounds, so the kill falls at different
    // stages of filling and replacing.
    for (int seen = 0; seen < 2 + round * 3; ++seen) ASSERT_EQ(read(progress[0], &c, 1), 1);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(progress[0]);
    // The writer has no normal end. If it was not killed it left by itself, with 1 for a failed
    // registry write or 2 for a failed pipe write.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed: " << WEXITSTATUS(status);

    Key key;
    // At least two writes were finished before the kill, so the key must exist and the hive must
    // be readable in each round.
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Killed", KEY_READ, key.out()), ERROR_SUCCESS)
        << "round " << round;
    for (uint32_t i = 0;; ++i) {
      char name[16];
      uint32_t name_size = sizeof(name);
      uint32_t size = 0;
      LSTATUS rc = RegEnumValue(key.get(), i, name, &name_size, nullptr, nullptr, nullptr, &size);
      if (rc == static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS)) break;
      ASSERT_EQ(rc, ERROR_SUCCESS);
      auto v = registry::GetValue(HKEY_LOCAL_MACHINE, "Killed", name);
      ASSERT_TRUE(v.has_value());
      // Compares only the 16384 filler bytes. The number after them depends on which write was the
      // last to finish, and that cannot be known here.
      EXPECT_EQ(v->data.compare(0, big.size(), big), 0);  // every value whole
    }
  }
  // The next writer clears what a killed one left behind.
  ASSERT_EQ(registry::SetDword(HKEY_LOCAL_MACHINE, "Killed", "after", 1), ERROR_SUCCESS);
  DIR* d = opendir((root.path() + "/registry/machine").c_str());
  ASSERT_NE(d, nullptr);
  while (struct dirent* e = readdir(d)) {
    // A kill between writing a new file and putting it in place can leave a temporary file; after
    // the write above, no name containing ".tmp." may remain.
    EXPECT_EQ(std::strstr(e->d_name, ".tmp."), nullptr) << e->d_name;
  }
  closedir(d);
}

}  // namespace
}  // namespace platform
