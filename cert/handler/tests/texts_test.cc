// Events, language files and the status report: formatting, the ring, the file loading rules,
// section 10's identifiers, and a report that a strict checker parses.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "broker/installroot/install_root.h"
#include "cert/handler/cert_manager.h"
#include "cert/handler/events.h"
#include "cert/handler/language.h"
#include "cert/handler/report.h"
#include "cert/handler/tests/html_check.h"
#include "gtest/gtest.h"
#include "platform/files/files.h"
#include "platform/registry/registry.h"
#include "tests/support/temp_root.h"

namespace certkeeper {
namespace {

// A machine root with an install root "C:\Morvask" and, when asked, the shipped English files.
class TextsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(platform::registry::SetString(platform::HKEY_LOCAL_MACHINE, kSuiteKey,
                                            kInstallRootValue, "C:\\Morvask"),
              0);
    ASSERT_TRUE(platform::files::MapPath("C:\\Morvask\\Common", &common_));
    std::filesystem::create_directories(common_);
    CrhLanguageUnload();
    CrhSetLanguage("ENG");
    CrhEventRingClear();
    CrhEventRingResize(40);
    CrhSetAlertSink([this](uint16_t severity, const std::string& text,
                           const std::vector<std::string>& args) {
      alerts_.push_back(std::to_string(severity) + "|" + text + "|" +
                        (args.empty() ? "" : args[0]));
    });
  }
  void TearDown() override {
    CrhSetAlertSink(nullptr);
    CrhLanguageUnload();
    CrhSetLanguage("ENG");
  }
  void InstallEnglish() {
    for (const char* name : {"certlinkres1.eng.utf8", "certlinkres2.eng.utf8"}) {
      std::filesystem::copy_file(std::string(CRH_LANG_DIR) + "/" + name, common_ + "/" + name,
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(common_ + "/" + name, std::ios::binary) << text;
  }
  std::vector<CrhEventEntry> Ring() {
    std::vector<CrhEventEntry> out;
    for (size_t i = 0; i < CrhEventCount(); ++i) {
      CrhEventEntry e;
      CrhEventGet(i, &e);
      out.push_back(e);
    }
    return out;
  }

  testing_support::TempMachineRoot root_;
  std::string common_;
  std::vector<std::string> alerts_;
};

TEST(EventFormat, Cases) {
  const struct {
    const char* templ;
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {"%2 before %1", {"A", "B"}, "B before A"},
      {"%0-%1-%2", {"A", "B", "C"}, "A-B-C"},
      {"x %1 %0 %1", {"A", "B"}, "x A A B"},
      {"100%% sure", {}, "100% sure"},
      {"drop %x and %", {}, "drop  and "},
      {"missing [%3]", {"A"}, "missing []"},
      {"no args %1.", {}, "no args ."},
  };
  for (const auto& c : cases) EXPECT_EQ(CrhFormatEvent(c.templ, c.args), c.expected) << c.templ;
  EXPECT_EQ(CrhFormatEvent("%1", {std::string(2000, 'a')}).size(), 999u);
  EXPECT_EQ(CrhFormatEvent(std::string(1500, 'b'), {}).size(), 999u);
}

TEST(LanguageIds, SectionTenAndBounds) {
  EXPECT_EQ(CrhStringId(0, 0), 11000);
  EXPECT_EQ(CrhStringId(9, 80), 11980);
  EXPECT_EQ(CrhStringId(10, 13), 12013);
  EXPECT_EQ(CrhStringId(10, 14), 12038);
  EXPECT_EQ(CrhStringId(10, 15), 12039);
  EXPECT_EQ(CrhStringId(10, 16), 12014);
  EXPECT_EQ(CrhStringId(10, 39), 12037);
  EXPECT_EQ(CrhStringId(11, 89), 12189);
  EXPECT_EQ(CrhStringId(11, 90), -1);
  EXPECT_EQ(CrhStringId(0, 2), -1);
  EXPECT_EQ(CrhStringId(12, 0), -1);
}

TEST(LanguageParse, Grammar) {
  std::map<int, std::string> s;
  CrhParseLanguageFile(
      "\"before any marker\"\n"
      "12000 CERTLINK_STRING \"Title with \\\"quotes\\\"\"\n"
      "12001 CERTLINK_STRING \"first line\n"
      "second line\"\n"
      "# a comment without marker\n"
      "12002 CERTLINK_STRING\n"
      "  \"on the next line\"\r\n",
      &s);
  EXPECT_EQ(s[1], "before any marker");
  EXPECT_EQ(s[12000], "Title with \"quotes\"");
  EXPECT_EQ(s[12001], "first line\nsecond line");
  EXPECT_EQ(s[12002], "on the next line");
}

TEST_F(TextsTest, ShippedEnglishHoldsEveryEventAndSection) {
  InstallEnglish();
  for (int n = 0; n < kEventCount; ++n) {
    EXPECT_EQ(CrhLanguageText(11, 2 * n), kCrhEventTable[n].title) << n;
    EXPECT_EQ(CrhLanguageText(11, 2 * n + 1), kCrhEventTable[n].text) << n;
  }
  for (int section = 0; section <= 10; ++section) {
    for (int i = 0; i < kSectionEntries[section]; ++i) {
      EXPECT_NE(CrhLanguageText(section, i), kNoStringText) << section << "," << i;
    }
  }
  EXPECT_EQ(CrhLanguageText(9, 49), "Invalid credentials");
  EXPECT_EQ(CrhEventCount(), 0u);
}

// Every search state speaks of itself: the reason number clients get, its text (the first line of
// the search-state text of certlink's replies and of event 8), and the status a certificate and a
// CRL failed with it show in the report.
TEST_F(TextsTest, EachSearchStateCarriesItsOwnReasonAndStatusText) {
  InstallEnglish();
  const struct {
    int state;
    uint32_t reason;
    const char* reason_text;
    const char* cert_status;
    const char* crl_status;
  } cases[] = {
      {kStateNone, 0, "Certificate found", "Valid", "Valid"},
      {kStateKeyTypeMismatch, 6, "Public key type does not match", "Invalid", "Invalid"},
      {kStateKeyUsageMismatch, 5, "Key usage does not allow this use", "Invalid", "Invalid"},
      {kStateNotYetValid, 3, "Certificate is not yet valid", "Not yet valid", "Not yet valid"},
      {kStateNoLongerValid, 4, "Certificate has expired", "Expired", "Expired"},
      {kStateValidityUnreadable, 7, "Invalid signature or validity", "Invalid", "Invalid"},
      {kStateBadSignature, 7, "Invalid signature or validity", "Invalid signature", "Invalid signature"},
      {kStateRevoked, 8, "Certificate has been revoked", "Revoked", "Revoked"},
      {kStateNotFound, 1, "Certificate not found", "Invalid", "Invalid"},
      {kStateCrlExpired, 11, "CRL has expired", "Expired", "CRL expired"},
      {kStateCrlBadSignature, 13, "CRL signature is invalid", "Invalid signature", "CRL signature invalid"},
      {kStateNoCrl, 10, "CRL is not available", "Invalid", "No CRL available"},
      {kStateCrlInFuture, 14, "CRL is not yet valid", "Not yet valid", "CRL not yet valid"},
      {kStatePathTooLong, 15, "Certification path is too long", "Invalid", "Invalid"},
      {28, 9, "Certificate is not trusted", "Not trusted", "Not trusted"},
      {kStateCrlTooOld, 12, "CRL is older than the CRL trust time", "Not trusted",
       "CRL older than the CRL trust time"},
      {kStateRevocationUnchecked, 16, "Revocation could not be checked", "Revocation not checked",
       "Revocation not checked"},
      {kStateSearchFailed, 2, "Certification path not found", "Not checked", "Not checked"},
      {99, 16, "Revocation could not be checked", "Invalid", "Invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(CrhReasonOfState(c.state), c.reason);
    EXPECT_EQ(CrhLanguageText(1, static_cast<int>(c.reason)), c.reason_text);
    CmCert cert;
    cert.last_state = c.state;
    cert.record.trust_computed = 1;
    EXPECT_EQ(CrhLanguageText(3, CrhCertStatus(cert)), c.cert_status);
    CmCrl crl;
    crl.last_state = c.state;
    crl.signature_checked = true;
    EXPECT_EQ(CrhLanguageText(3, CrhCrlStatus(crl)), c.crl_status);
  }
  CmCert root;
  root.trusted_root = true;
  root.record.trust_computed = 1;
  EXPECT_EQ(CrhLanguageText(3, CrhCertStatus(root)), "Trusted root");
  EXPECT_EQ(CrhLanguageText(3, CrhCertStatus(CmCert())), "Not checked");
}

TEST_F(TextsTest, FilesOneAndTwoLoadAndAMissingThreeEnds) {
  Write("certlinkres1.fin.utf8", "12100 CERTLINK_STRING \"Otsikko\"\n");
  Write("certlinkres2.fin.utf8", "12101 CERTLINK_STRING \"Teksti %1\"\n");
  Write("certlinkres4.fin.utf8", "12102 CERTLINK_STRING \"never read\"\n");
  CrhSetLanguage("FIN");
  EXPECT_EQ(CrhLanguageText(11, 0), "Otsikko");
  EXPECT_EQ(CrhLanguageText(11, 1), "Teksti %1");
  EXPECT_EQ(CrhLanguageText(11, 2), kNoStringText);
}

TEST_F(TextsTest, MissingLanguageFallsBackToEnglishWithEvent42) {
  InstallEnglish();
  CrhSetLanguage("DEU");
  EXPECT_EQ(CrhLanguageText(11, 8), "Certificate Handler started.");
  auto ring = Ring();
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_EQ(ring[0].title, "No lanugage resource file available.");
  EXPECT_EQ(ring[0].text, "Language: DEU.");
  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_EQ(alerts_[0], "2|No lanugage resource file available. Language: %1.|DEU");
}

TEST_F(TextsTest, HostileLanguageCodeCountsAsMissing) {
  InstallEnglish();
  // A file the code would reach if it were used in the path.
  Write("certlinkres1..utf8", "12100 CERTLINK_STRING \"escaped\"\n");
  for (const char* code : {"../../x", "ENG/../ENG", "", "ABCDEFGHI", "e n"}) {
    CrhLanguageUnload();
    CrhEventRingClear();
    CrhSetLanguage(code);
    EXPECT_EQ(CrhLanguageText(11, 0), "LDAP online mode") << code;
    ASSERT_EQ(CrhEventCount(), 1u) << code;
    CrhEventEntry e;
    CrhEventGet(0, &e);
    EXPECT_EQ(e.title, "No lanugage resource file available.");
  }
  EXPECT_TRUE(CrhLanguageCodeUsable("eng1"));
}

TEST_F(TextsTest, NoFilesAtAllAndOutOfRangeIndexes) {
  EXPECT_EQ(CrhLanguageText(3, 1), kLanguageFailedText);
  CrhLanguageUnload();
  InstallEnglish();
  EXPECT_EQ(CrhLanguageText(3, 15), "");  // G706
  auto ring = Ring();
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_EQ(ring[0].text, "Error G706");
  EXPECT_EQ(ring[0].level, 2);
}

TEST_F(TextsTest, RingKeepsFortyAndResizesKeepingTheOldest) {
  InstallEnglish();
  for (int i = 1; i <= 41; ++i) CrhReportEvent(6, {"search " + std::to_string(i)});
  auto ring = Ring();
  ASSERT_EQ(ring.size(), 40u);
  EXPECT_EQ(ring.front().text, "search 2");
  EXPECT_EQ(ring.back().text, "search 41");
  CrhEventRingResize(3);
  ring = Ring();
  ASSERT_EQ(ring.size(), 3u);
  EXPECT_EQ(ring[0].text, "search 2");
  EXPECT_EQ(ring[2].text, "search 4");
  CrhReportEvent(6, {"search 42"});
  EXPECT_EQ(Ring().back().text, "search 42");
  EXPECT_TRUE(alerts_.empty());  // event 6 has no severity
}

TEST_F(TextsTest, ReportListsEventsNewestFirstAndEscapesTexts) {
  InstallEnglish();
  CrhReportEvent(4, {"1.0", "63"});
  CrhReportEvent(18, {"49", "<script>alert('x')</script> & \"q\""});
  std::string report;
  CrhStatusReport(&report);
  std::string error;
  EXPECT_TRUE(html_check::StrictlyWellFormed(report, &error)) << error << "\n" << report;
  EXPECT_EQ(report.find("<script>"), std::string::npos);
  EXPECT_NE(report.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;q&quot;"),
            std::string::npos);
  const size_t newer = report.find("LDAP search failed.");
  const size_t older = report.find("Certificate Handler started.");
  ASSERT_NE(newer, std::string::npos);
  ASSERT_NE(older, std::string::npos);
  EXPECT_LT(newer, older);
  EXPECT_EQ(report.rfind("<h2><font face=\"Arial,Helvetica,Sans-serif\">Certificate Handler Status"
                         "</font></h2><BR><P>Certificates</P>\n",
                         0),
            0u);
  EXPECT_NE(report.find("bgcolor=\"#f0f0bb\""), std::string::npos);  // event 18 is a warning
}

}  // namespace
}  // namespace certkeeper
