// Start, recovery, import and staging over a test machine root with real files and keys.
#include "driver/policy/files/policy_store_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "driver/policy/files/policy_results.h"
#include "driver/policy/files/tests/test_signing.h"
#include "driver/policy/text/policy_text_writer.h"
#include "platform/files/files.h"
#include "platform/registry/registry.h"
#include "tests/support/temp_root.h"

namespace policy {
namespace {

using files::testing::MakeSigned;
using files::testing::ReadFixture;

// Both spellings name the same key: Machine writes through the first, Driver starts from the
// second, so they have to change together.
constexpr char kService[] = "System\\CurrentControlSet\\Services\\policydrv";
constexpr char16_t kServicePath[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\policydrv";

// Defines .14.2 with default 10 and range 0 to 100, .15 as an empty string, and .16 and .17 as
// numbers; tests tell where an answer came from by comparing it with these defaults.
const std::string kDefinitions =
    "{1.3.6.1.4.1.7392.11.1 {14 {2 : Integer = 10 (range:0:100)}} {15 : String = 0:}"
    " {16 : Integer = 1 (final)} {17 : Integer = 0}}\r\n";
const std::string kBaseBody =
    "8:version1\r\n7\r\nH9:host-0001\r\n"
    "{1.3.6.1.4.1.7392.11.1 {14 {2 : Integer = 60}} {16 : Integer = 2 (final)}}\r\n";
// Unlike kBaseBody this has counter 8, sets .14.2 one higher and leaves out .16, so after
// switching to this base .16 falls back to its definition.
const std::string kBaseBody2 =
    "8:version1\r\n8\r\n{1.3.6.1.4.1.7392.11.1 {14 {2 : Integer = 61}}}\r\n";
// This and kBackup set the same variable to different text, so the value read back tells which
// file it came from.
const std::string kIncremental = "{1.3.6.1.4.1.7392.11.1.15 : String = 3:abc}\r\n";
const std::string kBackup = "{1.3.6.1.4.1.7392.11.1.15 : String = 3:bak}\r\n";

// A scratch machine: a registry entry for the service and C:\policy as a real directory. Declare
// it before the Driver; destruction runs in reverse, so the driver is torn down while its files
// and registry still exist.
class Machine {
 public:
  Machine() {
    // start() gets only the service path, so ImagePath is what ties the service to the folder that
    // put() fills.
    EXPECT_EQ(platform::registry::SetString(platform::HKEY_LOCAL_MACHINE, kService, "ImagePath",
                                            "C:\\policy\\policydrv.exe"),
              0);
    EXPECT_TRUE(platform::files::MapPath("C:\\policy", &dir_));
    std::filesystem::create_directories(dir_);
  }
  // Call before start(). The registry value holds a bare file name, and the file is key.der
  // whichever fixture is used, so a test can overwrite it afterwards with put().
  void useKey(const std::string& fixture = "dsa_public.der") {
    put("key.der", ReadFixture(fixture));
    EXPECT_EQ(platform::registry::SetString(platform::HKEY_LOCAL_MACHINE,
                                            std::string(kService) + "\\Parameters", "PublicKey",
                                            "key.der"),
              0);
  }
  void put(const std::string& name, const std::string& content) {
    // The temporary stream closes at the end of the statement, so the bytes are written out before
    // the driver looks. Binary mode keeps CR LF as given, which the signatures depend on.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
  }
  // A missing file reads as an empty string; use exists() where the difference matters.
  std::string get(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  bool exists(const std::string& name) const {
    return std::filesystem::exists(dir_ + "/" + name);
  }
  std::filesystem::perms perms(const std::string& name) const {
    return std::filesystem::status(dir_ + "/" + name).permissions() &
           std::filesystem::perms::all;
  }
  const std::string& dir() const { return dir_; }

 private:
  testing_support::TempMachineRoot root_;
  std::string dir_;
};

class Driver {
 public:
  Driver() : files(&store) {}
  ~Driver() { store.teardown(); }
  // The tests expect 0 even when the key or the base is unusable; those outcomes are read from
  // publicKey().state and baseFile().state.
  int32_t start() { return files.start(kServicePath); }

  // The value of `oid` and its source, or the lookup's failure as the source.
  struct Lookup {
    int32_t result = 0;
    uint32_t source = 0;
    int64_t number = 0;
    std::string bytes;
  };
  Lookup get(const char* oid_text) {
    Lookup out;
    PolicyOid oid;
    EXPECT_TRUE(oid.parseText(oid_text));
    // The node pointer leads into the store, so the hold has to last until number and bytes are
    // copied into out.
    PolicyStoreSharedHold hold(&store);
    const PolicyNode* node = nullptr;
    out.result = store.getVariable(oid, &node, &out.source);
    if (out.result == 0 && node->kind == kNodeValue) {
      // The number is cut to 32 bits and read as signed: 0xFFFFFFFF becomes -1.
      if (node->value.storage() == kStorageNumber) out.number = static_cast<int32_t>(node->value.number());
      if (node->value.storage() == kStorageBytes) {
        out.bytes.assign(reinterpret_cast<const char*>(node->value.bytes()), node->value.byteCount());
      }
    }
    return out;
  }
  std::u16string device(const char* name) {
    std::u16string out = u"\\DosDevices\\C:\\policy\\";
    for (const char* p = name; *p; ++p) out += static_cast<char16_t>(*p);
    return out;
  }

  // Declared before files, whose constructor takes its address; it is therefore also destroyed
  // after files.
  PolicyStore store;
  PolicyStoreFiles files;
};

// Variables of a policy text on disk, as "oid=value" lines, or "<error N>".
std::string Variables(const std::string& text) {
  if (text.empty()) return "";
  PolicyHeader* none = nullptr;
  size_t offset = 0;
  if (text.rfind("------------------BEGIN", 0) == 0) {
    offset = text.find("END SIGNATURE");
    // Goes on after the newline that ends the END line, where the policy text starts. Without an
    // END line both searches yield npos, and npos + 1 wraps to 0, so the whole text is parsed.
    offset = text.find('\n', offset) + 1;
  }
  ParseOutput parsed = parsePolicyText(std::string_view(text).substr(offset), none, 1);
  if (parsed.error != kTextOk) return "<error " + std::to_string(parsed.error) + ">";
  std::string out;
  for (const PolicyNode& node : parsed.variables) {
    out += node.oid.text();
    out += "=";
    // Byte values alone are spelled out; a number variable appears as its OID with nothing after
    // the =. One string gives, for example, 1.3.6.1.4.1.7392.11.1.15=abc;
    if (node.value.storage() == kStorageBytes) {
      out.append(reinterpret_cast<const char*>(node.value.bytes()), node.value.byteCount());
    }
    out += ";";
  }
  return out;
}

TEST(PolicyStoreStart, NoPublicKeyLeavesTheBaseEmpty) {
  Machine m;
  m.put("agent.qpf", kDefinitions);
  m.put("policy.bpf", MakeSigned(kBaseBody));
  Driver d;
  ASSERT_EQ(d.start(), 0);
  EXPECT_EQ(d.files.baseFile().state, PSR_NO_PUBLIC_KEY);
  EXPECT_EQ(d.files.publicKey().state, PSR_NO_PUBLIC_KEY);
  // The base on disk says 60, but without a key it is not used, so the default of 10 answers.
  Driver::Lookup v = d.get("1.3.6.1.4.1.7392.11.1.14.2");
  EXPECT_EQ(v.result, 0);
  EXPECT_EQ(v.source, kSourceDefinition);
  EXPECT_EQ(v.number, 10);
  // Missing incremental file and backup: both written empty.
  EXPECT_EQ(d.store.importState(), kImportStateStartedEmpty);
  EXPECT_TRUE(m.exists("policy.ipf"));
  EXPECT_TRUE(m.exists("policy.ipf.bak"));
}

TEST(PolicyStoreStart, SignedBaseLoadsAndMissingBaseIsCreatedEmpty) {
  {
    Machine m;
    m.useKey();
    m.put("agent.qpf", kDefinitions);
    m.put("policy.bpf", MakeSigned(kBaseBody, 20, "ignored line\r\n"));
    Driver d;
    ASSERT_EQ(d.start(), 0);
    EXPECT_EQ(d.files.publicKey().state, 0);
    EXPECT_EQ(d.files.baseFile().state, 0);
    EXPECT_TRUE(d.files.baseFile().keepsFile());
    EXPECT_EQ(std::string(d.files.baseFile().header.counterText.begin(),
                          d.files.baseFile().header.counterText.end()),
              "7");
    Driver::Lookup v = d.get("1.3.6.1.4.1.7392.11.1.14.2");
    EXPECT_EQ(v.source, kSourceBase);
    EXPECT_EQ(v.number, 60);
  }
  {
    Machine m;
    m.useKey();
    Driver d;
    ASSERT_EQ(d.start(), 0);
    // Having no base at all is not an error: an empty file is made and the state is 0, although
    // importing an empty file is refused with PSR_FILE_ERROR.
    EXPECT_EQ(d.files.baseFile().state, 0);
    EXPECT_TRUE(m.exists("policy.bpf"));
    EXPECT_EQ(m.get("policy.bpf"), "");
  }
}

TEST(PolicyStoreStart, BadBaseSignatureKeepsTheFileAndLeavesTheBaseEmpty) {
  Machine m;
  m.useKey();
  m.put("agent.qpf", kDefinitions);
  std::string signed_base = MakeSigned(kBaseBody);
  // Replaces the last closing brace, so the text is broken as well as the signature.
  // PSR_BAD_SIGNATURE rather than a text error shows that the signature is checked first.
  signed_base[signed_base.size() - 4] = '9';
  m.put("policy.bpf", signed_base);
  Driver d;
  ASSERT_EQ(d.start(), 0);
  EXPECT_EQ(d.files.baseFile().state, PSR_BAD_SIGNATURE);
  EXPECT_TRUE(d.files.baseFile().keepsFile()) << "kept open after a failed load";
  EXPECT_EQ(m.get("policy.bpf"), signed_base);
  EXPECT_EQ(d.get("1.3.6.1.4.1.7392.11.1.14.2").source, kSourceDefinition);

  // An unsigned base (no block at all) is not replaced either.
  Machine m2;
  m2.useKey();
  m2.put("policy.bpf", kBaseBody);
  Driver d2;
  ASSERT_EQ(d2.start(), 0);
  EXPECT_EQ(d2.files.baseFile().state, PSR_FILE_ERROR);
  EXPECT_EQ(m2.get("policy.bpf"), kBaseBody);
}

TEST(PolicyStoreStart, BadKeysLeaveNoKey) {
  // The last entry is a signed policy put in place of a key file, so it fails as DER; the other
  // two are readable keys of a kind that is not accepted.
  const struct {
    const char* fixture;
    int32_t state;
  } cases[] = {{"dsa_public_std.der", PSR_KEY_NOT_DSA},
               {"dsa_public_q224.der", PSR_KEY_NOT_DSA},
               {"signed.bpf", PSR_BAD_ENCODING}};
  for (const auto& c : cases) {
    Machine m;
    m.useKey(c.fixture);
    m.put("policy.bpf", MakeSigned(kBaseBody));
    Driver d;
    ASSERT_EQ(d.start(), 0);
    EXPECT_EQ(d.files.publicKey().state, c.state) << c.fixture;
    // The key's own state tells what is wrong with it; the base and an import report just that
    // there is no key.
    EXPECT_EQ(d.files.baseFile().state, PSR_NO_PUBLIC_KEY) << c.fixture;
    EXPECT_EQ(d.files.importBase(d.device("policy.bpf")).result, PSR_NO_PUBLIC_KEY);
  }
  Machine m;
  m.useKey();
  // The registry still names key.der, so this is an empty key file and not a missing one, and it
  // has its own code.
  m.put("key.der", "");
  Driver d;
  ASSERT_EQ(d.start(), 0);
  EXPECT_EQ(d.files.publicKey().state, PSR_KEY_FILE_EMPTY);
}

TEST(PolicyStoreStart, QpxNamedLikeALoadedQpfIsNotRead) {
  const std::string extension = "{1.3.6.1.4.1.7392.11.1.20 : Integer = 0}\r\n";
  const std::string base_body =
      "8:version1\r\n1\r\n{1.3.6.1.4.1.7392.11.1 {14 {2 : Integer = 60}} {20 : Integer = 5}}\r\n";
  // AGENT.QPX matches the loaded agent.qpf once case and extension are set aside, so it is
  // skipped; other.qpx has no such twin.
  for (const char* qpx : {"AGENT.QPX", "other.qpx"}) {
    Machine m;
    m.useKey();
    m.put("agent.qpf", kDefinitions);
    m.put(qpx, extension);
    m.put("policy.bpf", MakeSigned(base_body));
    Driver d;
    ASSERT_EQ(d.start(), 0);
    const bool read = std::string(qpx) == "other.qpx";
    // The base keeps 1.3.6.1.4.1.7392.11.1.20 only when the extension defined it.
    EXPECT_EQ(d.get("1.3.6.1.4.1.7392.11.1.20").result, read ? 0 : PSR_NOT_FOUND) << qpx;
    EXPECT_EQ(d.get("1.3.6.1.4.1.7392.11.1.14.2").number, 60) << qpx;
  }
}

// ipf × bak: what the start makes of them.
TEST(PolicyStoreStart, RecoveryTable) {
  // kEmpty: 0 bytes; kWrittenEmpty: what the store writes for no variables (its signature block
  // and header); kBare: text without the block and without variables.
  enum Kind { kMissing, kEmpty, kCorrupt, kFull, kWrittenEmpty, kBare };
  const char* names[] = {"missing", "empty", "corrupt", "full", "written empty", "bare"};
  // The second argument lets the two files carry different values, abc and bak. kCorrupt claims 9
  // characters where fewer follow; kMissing is never written by the loop, so its content is not
  // used.
  auto content = [](Kind kind, const std::string& full) -> std::string {
    switch (kind) {
      case kEmpty: return "";
      case kWrittenEmpty: return std::string(kPlaceholderSignatureBlock) + std::string(kWrittenHeader);
      case kBare: return "8:version1\r\n1\r\n";
      case kCorrupt: return "{1.3.6.1.4.1.7392.11.1.15 : String = 9:abc}";  // ends early
      case kFull: return full;
      default: return "";
    }
  };
  const std::string inc_vars = "1.3.6.1.4.1.7392.11.1.15=abc;";
  const std::string bak_vars = "1.3.6.1.4.1.7392.11.1.15=bak;";
  struct Row {
    Kind ipf, bak;
    int32_t import_state;
    std::string ipf_after, bak_after;  // variables on disk afterwards
    std::string value;                 // what the store answers for .15
  };
  // A usable incremental file wins, and its variables end up in the backup too. If it is missing
  // or unreadable the backup is taken, even one without variables, and if neither can be used both
  // end up without variables. For example, full with an empty backup ends with abc in both files.
  const Row rows[] = {
      {kFull, kMissing, kImportStateNormal, inc_vars, inc_vars, "abc"},
      {kFull, kEmpty, kImportStateNormal, inc_vars, inc_vars, "abc"},
      {kFull, kFull, kImportStateNormal, inc_vars, inc_vars, "abc"},
      // An incremental file the store wrote without variables is a valid state: its deletions
      // are not undone, and the backup follows it.
      {kWrittenEmpty, kFull, kImportStateNormal, "", "", ""},
      {kWrittenEmpty, kMissing, kImportStateNormal, "", "", ""},
      // A 0-byte file, or one without the store's block, is damage: a backup with variables
      // restores it; with nothing to restore from it stays as it is.
      {kEmpty, kFull, kImportStateRestored, bak_vars, bak_vars, "bak"},
      {kBare, kFull, kImportStateRestored, bak_vars, bak_vars, "bak"},
      {kEmpty, kMissing, kImportStateNormal, "", "", ""},
      {kEmpty, kEmpty, kImportStateNormal, "", "", ""},
      {kBare, kEmpty, kImportStateNormal, "", "", ""},
      {kMissing, kFull, kImportStateRestored, bak_vars, bak_vars, "bak"},
      {kCorrupt, kFull, kImportStateRestored, bak_vars, bak_vars, "bak"},
      {kMissing, kEmpty, kImportStateRestored, "", "", ""},
      {kCorrupt, kEmpty, kImportStateRestored, "", "", ""},
      {kMissing, kMissing, kImportStateStartedEmpty, "", "", ""},
      {kCorrupt, kCorrupt, kImportStateStartedEmpty, "", "", ""},
      {kMissing, kCorrupt, kImportStateStartedEmpty, "", "", ""},
  };
  for (const Row& row : rows) {
    const std::string what = std::string("ipf ") + names[row.ipf] + ", bak " + names[row.bak];
    Machine m;
    m.put("agent.qpf", kDefinitions);
    if (row.ipf != kMissing) m.put("policy.ipf", content(row.ipf, kIncremental));
    if (row.bak != kMissing) m.put("policy.ipf.bak", content(row.bak, kBackup));
    const std::string bak_before = m.get("policy.ipf.bak");
    {
      // The inner scope destroys the driver, teardown included, before the files are examined, so
      // the checks see their final content.
      Driver d;
      ASSERT_EQ(d.start(), 0) << what;
      EXPECT_EQ(d.store.importState(), row.import_state) << what;
      EXPECT_EQ(d.files.incrementalFile().state, 0) << what;
      EXPECT_TRUE(d.files.incrementalFile().keepsFile()) << what;
      Driver::Lookup v = d.get("1.3.6.1.4.1.7392.11.1.15");
      if (row.value.empty()) {
        EXPECT_EQ(v.source, kSourceDefinition) << what;
      } else {
        EXPECT_EQ(v.source, kSourceIncremental) << what;
        EXPECT_EQ(v.bytes, row.value) << what;
      }
    }
    ASSERT_TRUE(m.exists("policy.ipf")) << what;
    ASSERT_TRUE(m.exists("policy.ipf.bak")) << what;
    EXPECT_EQ(Variables(m.get("policy.ipf")), row.ipf_after) << what;
    EXPECT_EQ(Variables(m.get("policy.ipf.bak")), row.bak_after) << what;
    // Variables() gives the same answer for 0 bytes and for a header without variables, so this
    // row compares the raw content to show that nothing was written.
    if (row.ipf == kEmpty && row.bak == kEmpty) {
      EXPECT_EQ(m.get("policy.ipf"), "") << what;
      EXPECT_EQ(m.get("policy.ipf.bak"), bak_before) << what << ": nothing written";
    }
    // Both may hold passwords: owner only.
    EXPECT_EQ(m.perms("policy.ipf"), std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write) << what;
    EXPECT_EQ(m.perms("policy.ipf.bak"), std::filesystem::perms::owner_read |
                                             std::filesystem::perms::owner_write) << what;
  }
}

TEST(PolicyStoreStart, ChangesAreWrittenOwnerOnly) {
  Machine m;
  m.put("agent.qpf", kDefinitions);
  m.put("policy.ipf", kIncremental);
  std::filesystem::permissions(m.dir() + "/policy.ipf", std::filesystem::perms::all);
  Driver d;
  ASSERT_EQ(d.start(), 0);
  PolicyNode node;
  node.make(kNodeValue);
  ASSERT_TRUE(node.oid.parseText("1.3.6.1.4.1.7392.11.1.15"));
  node.value.make(kTypeString);
  ASSERT_TRUE(node.value.setBytes("secret", 6));
  ASSERT_EQ(d.store.setVariable(std::move(node), true, nullptr), 0);
  // Forces the pending change out now, as the file is read while the driver is still running.
  ASSERT_EQ(d.store.flushNow(), 0);
  EXPECT_EQ(Variables(m.get("policy.ipf")), "1.3.6.1.4.1.7392.11.1.15=secret;");
  EXPECT_EQ(m.perms("policy.ipf"),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The base policy holds hidden values (passwords) too: it is kept owner-only from the start,
// whether it was there (with a key or without), made afresh, or replaced by an import.
TEST(PolicyStoreStart, TheBaseFileIsOwnerOnly) {
  const auto owner_only = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  // Without a key the base is not loaded, yet its permissions must be narrowed all the same.
  for (int with_key = 0; with_key < 2; ++with_key) {
    Machine m;
    if (with_key) m.useKey();
    m.put("agent.qpf", kDefinitions);
    m.put("policy.bpf", MakeSigned(kBaseBody));
    std::filesystem::permissions(m.dir() + "/policy.bpf", std::filesystem::perms::all);
    Driver d;
    ASSERT_EQ(d.start(), 0);
    EXPECT_EQ(m.perms("policy.bpf"), owner_only) << "key " << with_key;
  }
  Machine m;
  m.useKey();
  m.put("agent.qpf", kDefinitions);
  Driver d;
  ASSERT_EQ(d.start(), 0);
  ASSERT_TRUE(m.exists("policy.bpf"));
  EXPECT_EQ(m.perms("policy.bpf"), owner_only) << "made afresh";
  // An import keeps it so, also when someone widened it meanwhile.
  std::filesystem::permissions(m.dir() + "/policy.bpf", std::filesystem::perms::all);
  m.put("new.bpf", MakeSigned(kBaseBody2));
  ASSERT_EQ(d.files.importBase(d.device("new.bpf")).result, 0);
  EXPECT_EQ(m.perms("policy.bpf"), owner_only) << "imported";
}

// Starts each test with a signed base loaded. A failed ASSERT in SetUp skips the test body, so
// tests can rely on the old base being in force.
class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m.useKey();
    m.put("agent.qpf", kDefinitions);
    base = MakeSigned(kBaseBody);
    m.put("policy.bpf", base);
    ASSERT_EQ(d.start(), 0);
    ASSERT_EQ(d.files.baseFile().state, 0);
  }
  // The old base is untouched: file bytes, state, values.
  void ExpectOldBase(const std::string& what) {
    EXPECT_EQ(m.get("policy.bpf"), base) << what;
    EXPECT_EQ(d.files.baseFile().state, 0) << what;
    EXPECT_EQ(d.get("1.3.6.1.4.1.7392.11.1.14.2").number, 60) << what;
    // kBaseBody2 does not set .16, so a value of 2 shows that no part of a new base slipped in.
    EXPECT_EQ(d.get("1.3.6.1.4.1.7392.11.1.16").number, 2) << what;
  }

  Machine m;
  Driver d;
  std::string base;
};

TEST_F(ImportTest, SignedCandidateReplacesTheBase) {
  // The extra line and the width of 30 must survive: the import keeps the candidate's bytes and
  // does not write the policy out again from its parsed form.
  const std::string next = MakeSigned(kBaseBody2, 30, "x\r\n");
  m.put("new.bpf", next);
  LoadResult r = d.files.importBase(d.device("new.bpf"));
  ASSERT_EQ(r.result, 0);
  EXPECT_EQ(r.line, 0u);
  EXPECT_EQ(m.get("policy.bpf"), next);
  EXPECT_EQ(d.get("1.3.6.1.4.1.7392.11.1.14.2").number, 61);
  EXPECT_EQ(d.get("1.3.6.1.4.1.7392.11.1.16").source, kSourceDefinition);
  EXPECT_EQ(std::string(d.files.baseFile().header.counterText.begin(),
                        d.files.baseFile().header.counterText.end()),
            "8");
  EXPECT_TRUE(d.files.baseFile().keepsFile());
  // The base file is still held: another writer cannot open it.
  platform::files::FileHandle other = platform::files::CreateFile(
      "C:\\policy\\policy.bpf", platform::files::GENERIC_WRITE, 3, platform::files::OPEN_EXISTING,
      0);
  EXPECT_EQ(other, platform::files::INVALID_FILE_HANDLE);
  if (other != platform::files::INVALID_FILE_HANDLE) platform::files::CloseHandle(other);
}

TEST_F(ImportTest, CandidatesThatMustNotReplaceTheBase) {
  std::string flipped = MakeSigned(kBaseBody2);
  // Turns 61 into 63: '1' is 0x31, and 0x31 ^ 0x02 is 0x33. The text still parses and 63 is in
  // range, so the signature alone gives the change away.
  flipped[flipped.size() - 6] ^= 0x02;
  // The last two candidates are properly signed, so their text is parsed; a failure there must
  // also come before the old base is touched.
  const struct {
    const char* what;
    std::string content;
    int32_t result;
  } cases[] = {
      {"empty file", "", PSR_FILE_ERROR},
      {"unsigned text", kBaseBody2, PSR_FILE_ERROR},
      {"one byte flipped", flipped, PSR_BAD_SIGNATURE},
      {"signed, header missing", MakeSigned("{1.3.6.1.4.1.7392.11.1.14.2 : Integer = 1}"),
       PSR_TEXT_SYNTAX},
      {"signed, text cut short", MakeSigned("8:version1\r\n2\r\n{1.3.6"), PSR_TEXT_TRUNCATED},
  };
  for (const auto& c : cases) {
    m.put("cand.bpf", c.content);
    EXPECT_EQ(d.files.importBase(d.device("cand.bpf")).result, c.result) << c.what;
    ExpectOldBase(c.what);
  }
  EXPECT_EQ(d.files.importBase(d.device("missing.bpf")).result, PSR_FILE_ERROR);
  ExpectOldBase("missing");
}

TEST_F(ImportTest, ParseErrorsReportTheLine) {
  // With a verified block the parser counts from line 4.
  m.put("cand.bpf", MakeSigned("8:version1\r\n2\r\n{1\r\n:\r\nBogus = 1}"));
  LoadResult r = d.files.importBase(d.device("cand.bpf"));
  EXPECT_EQ(r.result, PSR_TEXT_SYNTAX);
  EXPECT_EQ(r.line, 8u);
}

TEST_F(ImportTest, StagingChecksWithoutInstalling) {
  m.put("stage.bpf", MakeSigned(kBaseBody2));
  // Verifies and parses the file as an import would but keeps the result aside in stagedFile(), so
  // lookups still answer from the installed base.
  LoadResult r = d.files.stageFile(d.device("stage.bpf"), kStageBase);
  ASSERT_EQ(r.result, 0);
  EXPECT_EQ(r.line, 0u);
  ASSERT_NE(d.files.stagedFile(), nullptr);
  EXPECT_EQ(std::string(d.files.stagedFile()->header.counterText.begin(),
                        d.files.stagedFile()->header.counterText.end()),
            "8");
  ExpectOldBase("staged");
  // A failing stage keeps the staged file as it was; an empty one carries no signature.
  m.put("bad.bpf", "");
  EXPECT_EQ(d.files.stageFile(d.device("bad.bpf"), kStageBase).result, PSR_FILE_ERROR);
  m.put("bad.bpf", kBaseBody2);
  EXPECT_EQ(d.files.stageFile(d.device("bad.bpf"), kStageBase).result, PSR_FILE_ERROR);
  ASSERT_NE(d.files.stagedFile(), nullptr);
  // Still the counter 8 from the stage that succeeded, one character long.
  EXPECT_EQ(d.files.stagedFile()->header.counterText.size(), 1u);

  // A successful read answers line 0, not where the parser stopped.
  m.put("inc.ipf", "{1\r\n.2 : Integer = 5}\r\n");
  r = d.files.stageFile(d.device("inc.ipf"), kStageIncremental);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.line, 0u);
  m.put("inc.ipf", "{1\r\n.2 : Intger = 5}");
  r = d.files.stageFile(d.device("inc.ipf"), kStageIncremental);
  EXPECT_EQ(r.result, PSR_TEXT_SYNTAX);
  EXPECT_EQ(r.line, 2u);
  m.put("def.qpf", "{1 : Integer = 5}\r\n{2 : Integer = 6}\r\n");
  r = d.files.stageFile(d.device("def.qpf"), kStageDefinition);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.line, 0u);
  // 7 is a kind stageFile does not accept; the file itself is readable, as the stage before it
  // showed.
  EXPECT_EQ(d.files.stageFile(d.device("def.qpf"), 7).result, PSR_FILE_ERROR);
  ExpectOldBase("after staging");
}

TEST_F(ImportTest, ReadersSeeOneBaseOrTheOtherDuringImports) {
  m.put("a.bpf", base);
  m.put("b.bpf", MakeSigned(kBaseBody2));
  std::atomic<bool> done{false};
  std::atomic<int> odd{0};
  auto reader = [&]() {
    PolicyOid oid;
    oid.parseText("1.3.6.1.4.1.7392.11.1.14.2");
    while (!done.load()) {
      // Value and header are read under one hold; otherwise an import between the two reads could
      // pair 60 with counter 8.
      PolicyStoreSharedHold hold(&d.store);
      const PolicyNode* node = nullptr;
      uint32_t source = 0;
      if (d.store.getVariable(oid, &node, &source) != 0) {
        // A swap must not leave a moment without the variable, so a failed lookup counts too.
        ++odd;
        continue;
      }
      const uint32_t value = node->value.number();
      const auto& counter = d.files.baseFile().header.counterText;
      const std::string text(counter.begin(), counter.end());
      if (!((value == 60 && text == "7") || (value == 61 && text == "8"))) ++odd;
    }
  };
  std::thread r1(reader), r2(reader);
  // Even rounds import b.bpf and odd ones a.bpf; the last is i = 19, so the original base is in
  // place at the end.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(d.files.importBase(d.device(i % 2 ? "a.bpf" : "b.bpf")).result, 0);
  }
  done = true;
  r1.join();
  r2.join();
  EXPECT_EQ(odd.load(), 0);
  EXPECT_EQ(m.get("policy.bpf"), base);
}

}  // namespace
}  // namespace policy
