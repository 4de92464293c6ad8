// sealcheck: keys the policy store reads, files it signs, and the export list of the library.
#include "suite/lib/sealcheck/sealcheck.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/policy/files/tests/test_signing.h"
#include "platform/loader/loader.h"
#include "tests/support/temp_root.h"
#include "tests/support/exports.h"

namespace {

using policy::files::testing::MakeSigned;
using policy::files::testing::ReadFixture;

// GoogleTest builds a new fixture for each test, so each has its own key and root. Files that
// Write puts into c/pkg on the host are opened through the API as C:\pkg paths.
class SealcheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string der = ReadFixture("dsa_public.der");
    ASSERT_FALSE(der.empty());
    ASSERT_EQ(SealDecodePublicKey(der.data(), static_cast<uint32_t>(der.size()), &key_), SEAL_OK);
    ASSERT_NE(key_, 0u);
    std::filesystem::create_directories(root_.path() + "/c/pkg");
  }
  // A test that deleted the key itself leaves 0 here; 0 is not in the table, so the call only
  // returns an error, which is ignored.
  void TearDown() override { SealDeleteKey(key_); }

  void Write(const std::string& name, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is verified. Binary mode matters because the signature covers the exact bytes.
    std::ofstream(root_.path() + "/c/pkg/" + name, std::ios::binary) << bytes;
  }

  testing_support::TempMachineRoot root_;
  SealKey key_ = 0;
};

TEST_F(SealcheckTest, SignedFilesVerifyAndAlteredOnesDoNot) {
  const std::string body = "8:version1\r\n7\r\nH3:ws1\r\n{1.3.6 {1 : Integer = 1}}\r\n";
  std::string signed_file = MakeSigned(body);
  Write("good.txt", signed_file);
  std::string altered = signed_file;
  // The body ends in "1}}" and CR LF, so the fifth byte from the end is the digit 1; flipping its
  // lowest bit makes it 0. The text stays well formed and only the signature can reveal the
  // change.
  altered[altered.size() - 5] ^= 1;
  Write("altered.txt", altered);
  Write("plain.txt", body);
  Write("fixture.bpf", ReadFixture("signed.bpf"));

  struct Case {
    const char* path;
    int32_t expected;
  } cases[] = {
      {"C:\\pkg\\good.txt", SEAL_OK},
      {"C:\\pkg\\fixture.bpf", SEAL_OK},
      {"C:\\pkg\\altered.txt", SEAL_E_SIGNATURE},
      {"C:\\pkg\\plain.txt", SEAL_E_SIGNATURE},
      {"C:\\pkg\\missing.txt", SEAL_E_FILE},
      {"\\\\nowhere\\share\\x.txt", SEAL_E_FILE},
  };
  for (const Case& c : cases) EXPECT_EQ(SealVerifyFile(key_, c.path), c.expected) << c.path;
}

// These refusals all happen while decoding, so no file is involved: unusable blocks give
// SEAL_E_KEY, and null pointers give SEAL_E_ARGUMENT.
TEST_F(SealcheckTest, AnotherKeyDoesNotVerify) {
  std::string other = ReadFixture("dsa_public_std.der");  // same numbers, other identifier
  SealKey k = 0;
  EXPECT_EQ(SealDecodePublicKey(other.data(), static_cast<uint32_t>(other.size()), &k),
            SEAL_E_KEY);
  EXPECT_EQ(k, 0u);
  std::string q224 = ReadFixture("dsa_public_q224.der");
  EXPECT_EQ(SealDecodePublicKey(q224.data(), static_cast<uint32_t>(q224.size()), &k), SEAL_E_KEY);
  EXPECT_EQ(SealDecodePublicKey("junk", 4, &k), SEAL_E_KEY);
  EXPECT_EQ(SealDecodePublicKey(nullptr, 4, &k), SEAL_E_ARGUMENT);
  EXPECT_EQ(SealDecodePublicKey("x", 1, nullptr), SEAL_E_ARGUMENT);
}

TEST_F(SealcheckTest, DeletedOrUnknownKeysAreRefused) {
  Write("good.txt", MakeSigned("body\r\n"));
  SealKey copy = key_;
  EXPECT_EQ(SealDeleteKey(key_), SEAL_OK);
  EXPECT_EQ(SealDeleteKey(copy), SEAL_E_ARGUMENT);
  // The file is correctly signed, so the refusal can only come from the handle.
  EXPECT_EQ(SealVerifyFile(copy, "C:\\pkg\\good.txt"), SEAL_E_ARGUMENT);
  EXPECT_EQ(SealVerifyFile(0x7fffffff, "C:\\pkg\\good.txt"), SEAL_E_ARGUMENT);
  // Keeps TearDown from deleting the same handle again.
  key_ = 0;
}

TEST_F(SealcheckTest, ThreadsVerifyWithOneKey) {
  Write("good.txt", MakeSigned("body\r\n"));
  std::vector<std::thread> threads;
  // The threads only count failures, and the main thread checks the total after joining them: 4
  // threads with 20 rounds each make 80 verifications that must all succeed.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (SealVerifyFile(key_, "C:\\pkg\\good.txt") != SEAL_OK) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(SealcheckLibrary, ExportsExactlyTheSealFunctions) {
  EXPECT_EQ(testing_support::ExportedSymbols(SEALCHECK_SO_PATH),
            (std::set<std::string>{"SealDecodePublicKey", "SealDeleteKey", "SealVerifyFile"}));
  platform::HMODULE lib = platform::LoadLibraryAt(SEALCHECK_SO_PATH);
  ASSERT_NE(lib, nullptr) << platform::LastLoaderErrorText();
  // GetProcAddress yields an untyped pointer, so this cast must match the header's declaration by
  // hand; the compiler cannot check it.
  auto decode = reinterpret_cast<int32_t (*)(const void*, uint32_t, SealKey*)>(
      platform::GetProcAddress(lib, "SealDecodePublicKey"));
  ASSERT_NE(decode, nullptr);
  // Starts at 1 so that the 0 seen after the failed call proves that decode wrote it.
  SealKey key = 1;
  EXPECT_EQ(decode("junk", 4, &key), SEAL_E_KEY);
  EXPECT_EQ(key, 0u);
  platform::FreeLibrary(lib);
}

}  // namespace
