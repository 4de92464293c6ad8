// loadPolicyFile's modes on real files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "driver/policy/files/policy_file.h"
#include "driver/policy/files/tests/test_signing.h"
#include "driver/policy/store/policy_store_result.h"
#include "platform/files/files.h"
#include "tests/support/temp_root.h"

namespace policy {
namespace {

namespace k = platform::kernel;
using files::testing::MakeSigned;

// Gives each test a folder C:\p with a loaded public key and one policy file, f.txt, that the test
// rewrites through put and loads through path_. Tests pass &path_ to name the file, or null to
// load again the path that the PolicyFile already has.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::files::MapPath("C:\\p", &dir_));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ + "/key.der", std::ios::binary)
        << files::testing::ReadFixture("dsa_public.der");
    ASSERT_EQ(loadPublicKey(&key_, u"\\DosDevices\\C:\\p\\key.der"), 0);
  }
  // The temporary stream is closed at the end of the statement, so the whole content is written
  // before the next load opens the file.
  void put(const std::string& content) {
    std::ofstream(dir_ + "/f.txt", std::ios::binary | std::ios::trunc) << content;
  }
  // Whether another opener can read the file while the loader keeps it.
  bool otherCanRead() {
    // A successful probe closes its handle at once, so that it cannot get in the way of the next
    // load.
    k::KernelFile other = k::kNoFile;
    if (!k::NT_SUCCESS(k::openFile(path_, k::kOpenRead, 3, &other))) return false;
    k::closeFile(other);
    return true;
  }

  testing_support::TempMachineRoot root_;
  std::string dir_;
  // Declared after root_ and so destroyed before it: the key lets go of its file while the
  // temporary root still exists.
  PublicKeyObject key_;
  std::u16string_view path_ = u"\\DosDevices\\C:\\p\\f.txt";
};

TEST_F(LoaderTest, SignatureHandlingAndLineCounts) {
  // The error sits on the second line of the text after the block.
  const std::string body = "{1 :\r\n Bogus = 1}";
  put(MakeSigned(body));
  PolicyFile file;
  PolicySet set;
  const struct {
    uint32_t mode;
    bool with_key;
    int32_t result;
    uint32_t line;
  } cases[] = {
      {kModeDefinition, false, PSR_TEXT_SYNTAX, 2},  // block skipped, counted from 1
      {kLoadVerify, false, PSR_TEXT_SYNTAX, 5},      // no key: skipped, counted from 4
      {kLoadVerify, true, PSR_TEXT_SYNTAX, 5},       // verified, counted from 4
  };
  for (const auto& c : cases) {
    LoadResult r = loadPolicyFile(&file, &path_, c.mode, c.with_key ? &key_ : nullptr, &set);
    EXPECT_EQ(r.result, c.result) << c.mode;
    EXPECT_EQ(r.line, c.line) << c.mode;
    EXPECT_EQ(file.state, c.result);
  }
  // A block that is not on the first line is not skipped without verification: the text then
  // starts with the stray line.
  put(MakeSigned("{1 : Integer = 5}", 64, "x\r\n"));
  EXPECT_EQ(loadPolicyFile(&file, &path_, kModeDefinition, nullptr, &set).result,
            PSR_TEXT_SYNTAX);
  // Verification looks for the BEGIN marker on any line and hashes only what follows the block, so
  // the stray line before it neither breaks the signature nor reaches the parser.
  EXPECT_EQ(loadPolicyFile(&file, &path_, kLoadVerify, &key_, &set).result, 0);
  EXPECT_EQ(set.count(), 1u);
  // Without a BEGIN line a verified load fails; a plain load reads the text.
  put("{1 : Integer = 5}");
  EXPECT_EQ(loadPolicyFile(&file, &path_, kLoadVerify, &key_, &set).result, PSR_FILE_ERROR);
  // The mode decides whether a signature is needed, not the key: the same unsigned text loads
  // although key_ is passed.
  EXPECT_EQ(loadPolicyFile(&file, &path_, kModeDefinition, &key_, &set).result, 0);
}

TEST_F(LoaderTest, KeepingTheFileOpen) {
  put("{1 : Integer = 5}");
  PolicyFile file;
  PolicySet set;
  ASSERT_EQ(loadPolicyFile(&file, &path_, kModeIncremental, nullptr, &set).result, 0);
  EXPECT_TRUE(file.keepsFile());
  EXPECT_FALSE(otherCanRead()) << "kept without sharing";
  // Each load decides anew how the file is held: this one replaces the unshared hold with a shared
  // one, and the definition load below gives the file up.
  ASSERT_EQ(loadPolicyFile(&file, nullptr, kLoadKeepOpen | kLoadShareRead, nullptr, &set).result,
            0);
  EXPECT_TRUE(file.keepsFile());
  EXPECT_TRUE(otherCanRead()) << "kept with read sharing";
  ASSERT_EQ(loadPolicyFile(&file, nullptr, kModeDefinition, nullptr, &set).result, 0);
  EXPECT_FALSE(file.keepsFile());

  // The misspelt type name makes the parse fail. A failed load lets go of the file even in a mode
  // that keeps it, unless kLoadKeepOnFailure is added.
  put("{1 : Intger = 5}");
  EXPECT_EQ(loadPolicyFile(&file, nullptr, kModeIncremental, nullptr, &set).result,
            PSR_TEXT_SYNTAX);
  EXPECT_FALSE(file.keepsFile());
  EXPECT_EQ(loadPolicyFile(&file, nullptr, kLoadKeepOpen | kLoadKeepOnFailure, nullptr, &set)
                .result,
            PSR_TEXT_SYNTAX);
  EXPECT_TRUE(file.keepsFile());
  EXPECT_EQ(set.count(), 1u) << "a failed load leaves the caller's set alone";
}

TEST_F(LoaderTest, PathsAndEmptyFiles) {
  PolicyFile file;
  PolicySet set;
  // A new PolicyFile has no path to fall back on, so null and an empty path both end as not
  // loaded, before any open is tried.
  EXPECT_EQ(loadPolicyFile(&file, nullptr, 0, nullptr, &set).result, PSR_FILE_NOT_LOADED);
  std::u16string_view empty;
  EXPECT_EQ(loadPolicyFile(&file, &empty, 0, nullptr, &set).result, PSR_FILE_NOT_LOADED);
  std::u16string_view missing = u"\\DosDevices\\C:\\p\\missing.txt";
  EXPECT_EQ(loadPolicyFile(&file, &missing, 0, nullptr, &set).result, PSR_FILE_ERROR);
  EXPECT_EQ(file.openStatus, k::STATUS_OBJECT_NAME_NOT_FOUND);
  put("");
  // An empty file is a valid policy without values, even in a base mode with a key. The calls
  // below pass null and reuse this path.
  ASSERT_EQ(loadPolicyFile(&file, &path_, kModeBaseAtStart, &key_, &set).result, 0);
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(loadPolicyFile(&file, nullptr, kModeStagedDefinition, nullptr, nullptr).result, 0);
  // requireSignature removes that allowance: the empty file now fails although a key is given, and
  // a signed file without a key gets its own result instead of being read unverified.
  LoadOptions signed_only;
  signed_only.requireSignature = true;
  EXPECT_EQ(loadPolicyFile(&file, nullptr, kModeImportCandidate, &key_, &set, signed_only).result,
            PSR_FILE_ERROR);
  put(MakeSigned("8:version1\r\n1\r\n"));
  EXPECT_EQ(loadPolicyFile(&file, nullptr, kModeImportCandidate, nullptr, &set, signed_only).result,
            PSR_NO_PUBLIC_KEY);
  EXPECT_EQ(loadPolicyFile(&file, nullptr, kModeImportCandidate, &key_, &set, signed_only).result,
            0);
}

// Lets one more allocation succeed on each pass, so that every allocation the load makes gets its
// turn to fail. The first pass in which no failure was triggered must load everything; the limit
// of 400 ends the loop if that never happens.
TEST_F(LoaderTest, RunningOutOfMemoryIsReported) {
  // Mixes an integer with attributes, a string and a table to reach different allocating paths in
  // the parser. The table counts as one value, hence the 3 expected below.
  std::string body = "8:version1\r\n3\r\nH3:abc\r\n{1.3.6 {1 : Integer = 5 (final, range:0:10)}"
                     " {2 : String = 5:hello} {3 : Table(iInteger, String) = {{1}{3:abc}}}}";
  put(MakeSigned(body));
  bool finished = false;
  for (uint64_t successes = 0; successes < 400 && !finished; ++successes) {
    PolicyFile file;
    PolicySet set;
    LoadResult r;
    {
      // The failure is confined to this block, so the checks and the destructors of file and set
      // run with normal allocation. triggered() has to be read before the block ends.
      k::ScopedPoolFailure fail(successes);
      r = loadPolicyFile(&file, &path_, kModeBaseAtStart, &key_, &set);
      finished = !fail.triggered();
    }
    if (finished) {
      EXPECT_EQ(r.result, 0);
      EXPECT_EQ(set.count(), 3u);
    } else {
      EXPECT_EQ(r.result, PSR_NO_MEMORY) << "after " << successes << " allocations";
    }
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace policy
