// The settings rules: interval clamp, subdirectory check, credentials cut, policy counter check.
#include "transfer/xfrsvc/xfr_settings.h"

#include <string>

#include "gtest/gtest.h"

namespace xfrsvc {
namespace {

TEST(XfrSettingsTest, IntervalClamp) {
  struct Case {
    int64_t in;
    uint32_t out;
  } cases[] = {{0, 0}, {1, 1}, {6000, 6000}, {21474836, 21474836}, {21474837, 21474836},
               {-1, 21474836}, {-6000, 21474836}, {0xFFFFFFFFll, 21474836}};
  for (const Case& c : cases) EXPECT_EQ(ClampInterval(c.in), c.out) << c.in;
  EXPECT_EQ(ClampInterval(uint32_t{0xFFFFFFFFu}), kMaxInterval);
  EXPECT_EQ(ClampInterval(uint32_t{5}), 5u);
}

TEST(XfrSettingsTest, Subdirectories) {
  EXPECT_TRUE(SubdirectoryAllowed(""));
  EXPECT_TRUE(SubdirectoryAllowed("\\packages"));
  EXPECT_TRUE(SubdirectoryAllowed("a\\b..c"));
  EXPECT_FALSE(SubdirectoryAllowed(".."));
  EXPECT_FALSE(SubdirectoryAllowed("..\\..\\windows"));
  EXPECT_FALSE(SubdirectoryAllowed("spool/../../etc"));
}

TEST(XfrSettingsTest, CredentialsCut) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://user:secret@mgmt.example:8080/x", "http://mgmt.example:8080/x"},
      {"https://u@host/path@x", "https://host/path@x"},
      {"user:pw@host", "host"},
      {"http://host/a@b", "http://host/a@b"},
      {"\\\\server\\comm", "\\\\server\\comm"},
      {"\\\\server\\c@mm", "\\\\server\\c@mm"},
      {"http://a:b@c@host/", "http://host/"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(WithoutCredentials(c.in), c.out) << c.in;
}

std::string Policy(const std::string& counter_line) {
  return "policy text\r\n-----BEGIN SIGNATURE-----\r\nAAAA\r\n-----END SIGNATURE-----\r\n"
         "signature line\r\n" + counter_line;
}

TEST(XfrSettingsTest, PolicyCounter) {
  struct Case {
    std::string block;
    std::string stored;
    int result;
    std::string digits;
  } cases[] = {
      {Policy("000123\r\n"), "123", kCounterEqual, ""},
      {Policy("124\r\n"), "123", kCounterNewer, "124"},
      {Policy("122\r\n"), "123", kCounterOlder, ""},
      {Policy("1000\r\n"), "999", kCounterNewer, "1000"},
      {Policy("99"), "100", kCounterOlder, ""},
      {Policy("7"), "", kCounterNewer, "7"},   // a fresh install takes any counter
      {Policy("x\r\n"), "", kCounterEqual, ""},  // no digits is not newer
      {Policy("124\r\n"), "0123", kCounterOlder, ""},  // the stored text is compared as stored
      {"no marker at all\r\n1\r\n2\r\n", "1", kCounterMissing, ""},
      {"text\r\nEND SIGNATURE", "1", kCounterMissing, ""},
      {"text\r\nEND SIGNATURE\r\n", "1", kCounterMissing, ""},
      {"text\r\nEND SIGNATU", "1", kCounterMissing, ""},
  };
  for (const Case& c : cases) {
    std::string digits;
    EXPECT_EQ(CheckPolicyCounter(c.block.data(), c.block.size(), c.stored, &digits), c.result)
        << c.block;
    EXPECT_EQ(digits, c.digits) << c.block;
  }
  EXPECT_EQ(CheckPolicyCounter(nullptr, 0, "1", nullptr), kCounterMissing);
}

// The marker at the very end of a block that is not followed by a NUL: the search stays inside.
TEST(XfrSettingsTest, PolicyCounterSearchIsBounded) {
  const std::string text = "abc END SIGNATURE";
  auto* block = new char[text.size()];
  text.copy(block, text.size());
  EXPECT_EQ(CheckPolicyCounter(block, text.size(), "1", nullptr), kCounterMissing);
  EXPECT_EQ(CheckPolicyCounter(block, text.size() - 3, "1", nullptr), kCounterMissing);
  delete[] block;
}

}  // namespace
}  // namespace xfrsvc
