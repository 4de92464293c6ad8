/*
 * Drives the registry command-line tool from argument list to stored data and back. The tests call
 * the command in-process through Mvreg, which captures exit code, output and error text, then
 * check the effect through the registry library so that the tool is not its own only witness. The
 * fixture gives each test its own machine root, so keys from one test cannot reach another. One
 * test lowers its rights to another user, and the last one starts the built program through a
 * shell.
 */
#include "platform/registry/mvreg_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/testing/as_user.h"
#include "platform/registry/registry.h"
#include "platform/security/security.h"
#include "tests/support/temp_root.h"

namespace platform {
namespace {

constexpr char kKey[] = "HKLM\\SOFTWARE\\Quillmoor\\Morvask\\Tool";
// The same key as kKey without its root, for calls that take the root as a separate handle. The
// two must change together, or the library checks look at a different key than the command wrote.
constexpr char kSubkey[] = "SOFTWARE\\Quillmoor\\Morvask\\Tool";

struct Result {
  int code = 0;
  std::string out;
  std::string err;
};

// The answers stand in for standard input, and interactive tells the command whether to behave as
// if a person were at a terminal. By default there is neither, so a command that needs a
// confirmation is refused.
Result Mvreg(std::vector<std::string> args, const std::string& answers = "",
             bool interactive = false) {
  std::istringstream in(answers);
  std::ostringstream out, err;
  Result r;
  r.code = mvreg::Run(args, in, out, err, interactive);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// Takes ints so that values such as 0xff can be listed without narrowing errors, and builds the
// string byte by byte so that zeros are kept.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

class MvregTest : public ::testing::Test {
 protected:
  // GoogleTest constructs a new fixture object for each test, so this root lives exactly as long
  // as one test.
  testing_support::TempMachineRoot root_;
};

TEST_F(MvregTest, AddsAndQueriesEachType) {
  struct Case {
    const char* type;
    const char* data;
    uint32_t stored_type;
    std::string stored;
    const char* shown;
  };
  // Lengths are explicit because the stored form contains NULs that a plain literal would cut off:
  // "hello world" is 11 characters plus its NUL, 12 bytes. Numbers are stored low byte first, so
  // 4000 = 0xfa0 becomes a0 0f 00 00. In the multi-string, a typed backslash and zero separates
  // the entries, giving a, NUL, bc, NUL, NUL: 6 bytes.
  const Case cases[] = {
      {"REG_SZ", "hello world", REG_SZ, std::string("hello world\0", 12), "hello world"},
      {"REG_EXPAND_SZ", "%SystemRoot%\\x", REG_EXPAND_SZ, std::string("%SystemRoot%\\x\0", 15),
       "%SystemRoot%\\x"},
      {"REG_DWORD", "0x1F", REG_DWORD, Bytes({0x1f, 0, 0, 0}), "0x1f"},
      {"REG_DWORD", "4000", REG_DWORD, Bytes({0xa0, 0x0f, 0, 0}), "0xfa0"},
      {"reg_binary", "00ff10", REG_BINARY, Bytes({0, 0xff, 0x10}), "00FF10"},
      {"REG_MULTI_SZ", "a\\0bc", REG_MULTI_SZ, std::string("a\0bc\0\0", 6), "a\\0bc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.data);
    // All rows write the same value name, so from the second row on this is a replacement and
    // would be refused without /f.
    Result add = Mvreg({"add", kKey, "/v", "Item", "/t", c.type, "/d", c.data, "/f"});
    ASSERT_EQ(add.code, 0) << add.err;
    auto value = registry::GetValue(HKEY_LOCAL_MACHINE, kSubkey, "Item");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->type, c.stored_type);
    EXPECT_EQ(value->data, c.stored);
    // Asks for "item" although "Item" was stored: the lookup ignores case, and the output line
    // carries the spelling of the request.
    Result query = Mvreg({"query", kKey, "/v", "item"});
    ASSERT_EQ(query.code, 0) << query.err;
    // The type is printed in its upper-case form even when it was typed as reg_binary; that row is
    // the only one whose typed name differs from the printed one.
    EXPECT_NE(query.out.find("    item    " + std::string(c.stored_type == REG_BINARY
                                                              ? "REG_BINARY"
                                                              : c.type) +
                             "    " + c.shown + "\n"),
              std::string::npos)
        << query.out;
  }
}

TEST_F(MvregTest, QueryListsValuesAndSubkeys) {
  ASSERT_EQ(Mvreg({"add", kKey, "/ve", "/d", "default text"}).code, 0);
  ASSERT_EQ(Mvreg({"add", kKey, "/v", "Count", "/t", "REG_DWORD", "/d", "5"}).code, 0);
  ASSERT_EQ(Mvreg({"add", std::string(kKey) + "\\Child"}).code, 0);
  ASSERT_EQ(Mvreg({"add", std::string(kKey) + "\\Child", "/v", "Deep", "/d", "x"}).code, 0);
  // Uses the long root name and a lower-case "software" to show that the headings repeat the path
  // as it was asked for.
  Result q = Mvreg({"query", "HKEY_LOCAL_MACHINE\\software\\Quillmoor\\Morvask\\Tool"});
  ASSERT_EQ(q.code, 0) << q.err;
  // The whole text is compared, so order and blank lines count. The unnamed value appears as
  // (Default), 5 appears as 0x5, and the child is listed by path only: its value Deep needs /s.
  EXPECT_EQ(q.out,
            "\nHKEY_LOCAL_MACHINE\\software\\Quillmoor\\Morvask\\Tool\n"
            "    (Default)    REG_SZ    default text\n"
            "    Count    REG_DWORD    0x5\n"
            "\nHKEY_LOCAL_MACHINE\\software\\Quillmoor\\Morvask\\Tool\\Child\n");
  Result s = Mvreg({"query", kKey, "/s"});
  ASSERT_EQ(s.code, 0) << s.err;
  EXPECT_NE(s.out.find("Tool\\Child\n    Deep    REG_SZ    x\n"), std::string::npos) << s.out;
  Result missing = Mvreg({"query", kKey, "/v", "Nothing"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("unable to find"), std::string::npos);
}

TEST_F(MvregTest, ReplacingAndDeletingNeedForceOrAYes) {
  ASSERT_EQ(Mvreg({"add", kKey, "/v", "Name", "/d", "one"}).code, 0);
  // Not from a terminal, without /f: refused, nothing changed.
  Result again = Mvreg({"add", kKey, "/v", "Name", "/d", "two"});
  EXPECT_EQ(again.code, 1);
  // The exit code alone would not show that the old data survived, so each refusal is followed by
  // a read through the library.
  EXPECT_EQ(registry::GetString(HKEY_LOCAL_MACHINE, kSubkey, "Name"), "one");
  // A person who answers no, then yes.
  EXPECT_EQ(Mvreg({"add", kKey, "/v", "Name", "/d", "two"}, "no\n", true).code, 1);
  EXPECT_EQ(registry::GetString(HKEY_LOCAL_MACHINE, kSubkey, "Name"), "one");
  EXPECT_EQ(Mvreg({"add", kKey, "/v", "Name", "/d", "two"}, "yes\n", true).code, 0);
  EXPECT_EQ(registry::GetString(HKEY_LOCAL_MACHINE, kSubkey, "Name"), "two");
  EXPECT_EQ(Mvreg({"add", kKey, "/v", "Name", "/d", "three", "/f"}).code, 0);
  EXPECT_EQ(registry::GetString(HKEY_LOCAL_MACHINE, kSubkey, "Name"), "three");

  EXPECT_EQ(Mvreg({"delete", kKey, "/v", "Name"}).code, 1);
  EXPECT_TRUE(registry::GetString(HKEY_LOCAL_MACHINE, kSubkey, "Name").has_value());
  EXPECT_EQ(Mvreg({"delete", kKey, "/v", "Name", "/f"}).code, 0);
  EXPECT_FALSE(registry::GetString(HKEY_LOCAL_MACHINE, kSubkey, "Name").has_value());

  // One add creates both A and B, which gives the key a nested subtree for the deletes below.
  ASSERT_EQ(Mvreg({"add", std::string(kKey) + "\\A\\B", "/v", "x", "/d", "y"}).code, 0);
  EXPECT_EQ(Mvreg({"delete", kKey}).code, 1);
  // A refused delete must leave the subtree as it was, not half removed.
  EXPECT_EQ(registry::SubkeyNames(HKEY_LOCAL_MACHINE, kSubkey), std::vector<std::string>{"A"});
  EXPECT_EQ(Mvreg({"delete", kKey, "/f"}).code, 0);
  HKEY gone = nullptr;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSubkey, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Mvreg({"delete", kKey, "/f"}).code, 1);  // nothing left to delete
  EXPECT_EQ(Mvreg({"delete", "HKLM", "/f"}).code, 1);  // never a root
}

TEST_F(MvregTest, ExportThenImportRestoresTheTree) {
  // Quotes and a backslash have to be escaped in the exported text and restored on import.
  ASSERT_EQ(Mvreg({"add", kKey, "/v", "Text", "/d", "a \"quoted\" \\ text"}).code, 0);
  // The top bit is set, so handling the number as a signed 32-bit value would show up here.
  ASSERT_EQ(Mvreg({"add", kKey, "/v", "Number", "/t", "REG_DWORD", "/d", "0xdeadbeef"}).code, 0);
  ASSERT_EQ(Mvreg({"add", std::string(kKey) + "\\Sub", "/v", "Bin", "/t", "REG_BINARY", "/d",
                   "0102"})
                .code,
            0);
  // A key without values or subkeys has nothing but its own heading in the export, and must still
  // come back.
  ASSERT_EQ(Mvreg({"add", std::string(kKey) + "\\Empty"}).code, 0);
  const std::string file = root_.path() + "/tool.reg";
  Result exported = Mvreg({"export", kKey, file});
  ASSERT_EQ(exported.code, 0) << exported.err;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Mvreg({"export", kKey, file}).code, 1);  // exists: needs /y
  EXPECT_EQ(Mvreg({"export", kKey, file, "/y"}).code, 0);

  // The listing is taken before the delete and compared after the import. Without the delete in
  // between, the import could do nothing and the comparison would still pass.
  const Result before = Mvreg({"query", kKey, "/s"});
  ASSERT_EQ(Mvreg({"delete", kKey, "/f"}).code, 0);
  Result imported = Mvreg({"import", file});
  ASSERT_EQ(imported.code, 0) << imported.err;
  EXPECT_EQ(Mvreg({"query", kKey, "/s"}).out, before.out);
  EXPECT_EQ(registry::GetDword(HKEY_LOCAL_MACHINE, kSubkey, "Number"), 0xdeadbeefu);

  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the import reads it.
  std::ofstream(root_.path() + "/bad.reg") << "not a registry file\n";
  EXPECT_EQ(Mvreg({"import", root_.path() + "/bad.reg"}).code, 1);
}

TEST_F(MvregTest, BadCommandLinesAreRefused) {
  // Each line has one reason to be refused. For example, 4294967296 is one more than a 32-bit
  // number can hold, "abc" has an odd number of hex digits, and /v together with /ve or /va asks
  // for two different things.
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"frobnicate", kKey},
      {"query"},
      {"query", "HKXX\\Software"},
      {"query", kKey, "/v"},
      {"query", kKey, "/v", "a", "/ve"},
      {"add", kKey, "/v", "a", "/t", "REG_QWORD", "/d", "1"},
      {"add", kKey, "/v", "a", "/t", "REG_DWORD", "/d", "12x"},
      {"add", kKey, "/v", "a", "/t", "REG_DWORD", "/d", "4294967296"},
      {"add", kKey, "/v", "a", "/t", "REG_BINARY", "/d", "abc"},
      {"add", kKey, "/d", "data without a value name"},
      {"delete", kKey, "/v", "a", "/va"},
      {"export", kKey},
      {"import"},
  };
  for (const auto& line : lines) {
    std::string shown;
    for (const auto& w : line) shown += w + " ";
    SCOPED_TRACE(shown);
    Result r = Mvreg(line);
    EXPECT_EQ(r.code, 1);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << r.err;
  }
  // Several refused lines are adds to this key. It must not exist now, which shows that arguments
  // are checked before anything is created.
  HKEY none = nullptr;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSubkey, KEY_READ, &none), ERROR_FILE_NOT_FOUND);
}

int AsNobody(const std::function<int()>& body) {
  return test_peer::RunAsUser(test_peer::kNobody, body);
}

TEST_F(MvregTest, ProtectedKeysStayProtected) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  const std::string secret_key = std::string(kKey) + "\\Secret";
  ASSERT_EQ(Mvreg({"add", secret_key, "/v", "Password", "/d", "hunter2"}).code, 0);
  {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, (std::string(kSubkey) + "\\Secret").c_str(),
                           KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    // The list names the local system alone, and its entry is marked to be inherited by keys
    // below.
    ASSERT_EQ(RegSetKeySecurity(key, AccessList{"", {{kSidLocalSystem, GENERIC_ALL, true}}}),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  // A readable value in the parent of the protected key, so the other user's refusals can be told
  // apart from a registry it cannot read at all.
  ASSERT_EQ(Mvreg({"add", kKey, "/v", "Open", "/d", "visible"}).code, 0);
  const std::string file = root_.path() + "/nobody.reg";
  ASSERT_EQ(::chmod(root_.path().c_str(), 0777), 0);  // where the other user may write a file

  // The body reports through its return value: 0 means all checks held, and another number names
  // the first check that failed.
  const int rc = AsNobody([&] {
    auto leaks = [](const Result& r) {
      return r.out.find("hunter2") != std::string::npos ||
             r.err.find("hunter2") != std::string::npos;
    };
    Result open = Mvreg({"query", kKey, "/v", "Open"});
    if (open.code != 0 || open.out.find("visible") == std::string::npos) return 1;
    Result secret = Mvreg({"query", secret_key, "/v", "Password"});
    if (secret.code != 1 || secret.err.find("Access is denied") == std::string::npos) return 2;
    if (leaks(secret)) return 3;
    // A recursive listing that meets the protected key has to fail as a whole, and must not print
    // the password on the way.
    Result tree = Mvreg({"query", kKey, "/s"});
    if (tree.code != 1 || leaks(tree)) return 4;
    Result exported = Mvreg({"export", kKey, file});
    // A refused export must not leave a file behind. The directory is writable for this user, so a
    // missing file is not just the result of a failed create.
    if (exported.code != 1 || ::access(file.c_str(), F_OK) == 0) return 5;
    // The four writes below pass /f, so a refusal comes from access rights and not from a missing
    // confirmation.
    if (Mvreg({"add", secret_key, "/v", "Password", "/d", "mine", "/f"}).code != 1) return 6;
    if (Mvreg({"add", kKey, "/v", "Open", "/d", "changed", "/f"}).code != 1) return 7;
    if (Mvreg({"delete", secret_key, "/f"}).code != 1) return 8;
    if (Mvreg({"delete", kKey, "/v", "Open", "/f"}).code != 1) return 9;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  // Back in the test's own account, the data itself is checked, since exit codes would not reveal
  // a write that happened before the error.
  EXPECT_EQ(registry::GetString(HKEY_LOCAL_MACHINE, std::string(kSubkey) + "\\Secret", "Password"),
            "hunter2");
  EXPECT_EQ(registry::GetString(HKEY_LOCAL_MACHINE, kSubkey, "Open"), "visible");
}

TEST_F(MvregTest, TheProgramRunsTheCommand) {
  ASSERT_EQ(Mvreg({"add", kKey, "/v", "Name", "/d", "from the library"}).code, 0);
  // The single quotes keep the shell from consuming the backslashes in the key. Input comes from
  // /dev/null, so the program cannot wait for an answer, and errors are merged into the captured
  // output for the failure message.
  const std::string command =
      std::string(MVREG_PROGRAM) + " query '" + kKey + "' /v Name </dev/null 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  // pclose gives the wait status of the shell, which is 0 only when the command exited normally
  // with code 0.
  EXPECT_EQ(::pclose(p), 0) << out;
  EXPECT_NE(out.find("    Name    REG_SZ    from the library\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace platform
