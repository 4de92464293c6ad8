// The value list: conversion by type and field, event 23 by report flag, the SCEP address, the
// trust-level fallback, and passwords kept out of events, alerts and the report.
#include "cert/handler/settings.h"

#include <cstring>
#include <functional>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "broker/installroot/install_root.h"
#include "cert/handler/events.h"
#include "cert/handler/language.h"
#include "cert/handler/report.h"
#include "gtest/gtest.h"
#include "platform/files/files.h"
#include "platform/registry/registry.h"
#include "tests/support/temp_root.h"

namespace certkeeper {
namespace {

const std::string kP = "1.3.6.1.4.1.7392.11.1.16.";

QMP_VALUE Num(uint16_t type, uint32_t n) { return QMP_VALUE{type, 0, n, 0, nullptr}; }
// `s` is a literal, so the value's bytes outlive it.
QMP_VALUE Txt(const char* s, uint16_t type = QMP_TYPE_STRING) {
  return QMP_VALUE{type, 0, 0, static_cast<uint32_t>(std::strlen(s)), s};
}

int RowOf(const std::string& oid) {
  for (int i = 0; i < kValueRowCount; ++i) {
    if (oid == kCrhValueRows[i].oid) return i;
  }
  return -1;
}

// A reader over variables made in memory; identifiers without a value fail.
class FakePolicy {
 public:
  void Set(const std::string& oid, const QMP_VALUE& v) { values_[oid] = v; }
  CrhVariableReader Reader() {
    return [this](const char* oid, QMPHANDLE* out) -> int32_t {
      auto it = values_.find(oid);
      if (it == values_.end()) return -508;
      QMPHANDLE v = nullptr;
      QmpCreatePolicyVar(&v);
      QmpSetOID(v, oid);
      QmpSetValue(v, &it->second);
      *out = v;
      return 0;
    };
  }

 private:
  std::map<std::string, QMP_VALUE> values_;
};

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::registry::SetString(platform::HKEY_LOCAL_MACHINE, kSuiteKey, kInstallRootValue,
                                  "C:\\Morvask");
    std::string common;
    platform::files::MapPath("C:\\Morvask\\Common", &common);
    std::filesystem::create_directories(common);
    for (const char* name : {"certlinkres1.eng.utf8", "certlinkres2.eng.utf8"}) {
      std::filesystem::copy_file(std::string(CRH_LANG_DIR) + "/" + name, common + "/" + name);
    }
    CrhLanguageUnload();
    CrhEventRingClear();
    CrhSetAlertSink([this](uint16_t, const std::string& text, const std::vector<std::string>& args) {
      alerts_ += text;
      for (const auto& a : args) alerts_ += "|" + a;
    });
    CrhConfigDefaults(&config_);
  }
  void TearDown() override { CrhSetAlertSink(nullptr); }

  testing_support::TempMachineRoot root_;
  CrhConfig config_;
  std::string alerts_;
};

TEST_F(SettingsTest, DefaultsAndRowOrder) {
  EXPECT_EQ(config_.cache_directory, "C:\\Morvask\\common\\certcache");
  EXPECT_EQ(config_.crl_trust_time, 86400u);
  EXPECT_EQ(config_.ldap_port, "389");
  EXPECT_EQ(config_.language, "ENG");
  EXPECT_EQ(std::string(kCrhValueRows[0].oid), kP + "50.10.10");
  EXPECT_EQ(std::string(kCrhValueRows[27].oid), "1.3.6.1.4.1.7392.17.1.2");
  platform::registry::DeleteTree(platform::HKEY_LOCAL_MACHINE, kSuiteKey);
  CrhConfigDefaults(&config_);
  EXPECT_EQ(config_.cache_directory, "\\certcache");
}

TEST_F(SettingsTest, Conversion) {
  const struct {
    std::string oid;
    QMP_VALUE value;
    bool taken;
    std::function<bool(const CrhConfig&)> check;
  } cases[] = {
      {kP + "50.20.10", Num(QMP_TYPE_TIMETICKS, 100 * 7200), true,
       [](const CrhConfig& c) { return c.crl_trust_time == 7200; }},
      {kP + "50.20.10", Num(QMP_TYPE_TIMETICKS, 5999), true,
       [](const CrhConfig& c) { return c.crl_trust_time == 59; }},
      {kP + "50.20.40", Num(QMP_TYPE_INTEGER, 4550), true,
       [](const CrhConfig& c) { return c.negative_cache_time == 45; }},
      {kP + "50.20.50", Num(QMP_TYPE_COUNTER, 4550), true,
       [](const CrhConfig& c) { return c.store_memory_limit == 4550; }},
      {kP + "50.20.50", Num(QMP_TYPE_GAUGE, 77), false,
       [](const CrhConfig& c) { return c.store_memory_limit == 1000000; }},
      {kP + "50.20.30", Txt("3"), false, [](const CrhConfig& c) { return c.trust_level == 1; }},
      {kP + "50.10.20.10.10", Num(QMP_TYPE_INTEGER, 5), false,
       [](const CrhConfig& c) { return c.ldap_server.empty(); }},
      {kP + "50.10.20.10.10", Txt("ldap.example", QMP_TYPE_DISPLAY_STRING), true,
       [](const CrhConfig& c) { return c.ldap_server == "ldap.example"; }},
      {kP + "50.10.20.10.10", Txt("ip", QMP_TYPE_IP_ADDRESS), false,
       [](const CrhConfig& c) { return c.ldap_server.empty(); }},
      {kP + "20.40.30.10", Txt("ca.example"), true,
       [](const CrhConfig& c) { return c.scep_url == "http://ca.example/cgi-bin/pkiclient.exe"; }},
      {kP + "50.10.20.10.60", Txt("s3cret"), true,
       [](const CrhConfig& c) { return c.ldap_bind_password.reveal() == "s3cret"; }},
      {"1.3.6.1.4.1.7392.17.1.2", Txt("FIN"), true,
       [](const CrhConfig& c) { return c.language == "FIN"; }},
  };
  for (const auto& c : cases) {
    CrhConfig config;
    CrhConfigDefaults(&config);
    const int row = RowOf(c.oid);
    ASSERT_GE(row, 0) << c.oid;
    EXPECT_EQ(CrhApplyValue(&config, row, c.value), c.taken) << c.oid;
    EXPECT_TRUE(c.check(config)) << c.oid;
  }
}

TEST_F(SettingsTest, UnreadableRowsReportEvent23ByTheirFlag) {
  FakePolicy policy;
  policy.Set(kP + "20.30", Num(QMP_TYPE_INTEGER, 4));
  CrhReadValueSettings(&config_, policy.Reader());
  EXPECT_EQ(config_.enrolment_protocol, 4u);
  std::vector<std::string> texts;
  for (size_t i = 0; i < CrhEventCount(); ++i) {
    CrhEventEntry e;
    CrhEventGet(i, &e);
    texts.push_back(e.text);
  }
  // 28 rows: one read, two without the flag.
  EXPECT_EQ(texts.size(), 25u);
  for (const std::string& t : texts) {
    EXPECT_EQ(t.find(kP + "20.40.30.30"), std::string::npos);
    EXPECT_EQ(t.find("17.1.2"), std::string::npos);
    EXPECT_EQ(t.find(kP + "20.30)"), std::string::npos);
  }
}

TEST_F(SettingsTest, PasswordsNeverReachEventsAlertsOrTheReport) {
  FakePolicy policy;
  policy.Set(kP + "50.10.20.10.60", Txt("ldap-pw-Zq81"));
  policy.Set(kP + "20.40.30.20", Txt("scep-pw-Xk42"));
  policy.Set(kP + "50.20.30", Num(QMP_TYPE_INTEGER, 3));
  CrhReadValueSettings(&config_, policy.Reader());
  CrhTrustLevelFallback(&config_);
  EXPECT_EQ(config_.trust_level, 1u);
  EXPECT_EQ(config_.scep_challenge_password.reveal(), "scep-pw-Xk42");
  std::string everything = alerts_;
  CrhStatusReport(&everything);
  for (size_t i = 0; i < CrhEventCount(); ++i) {
    CrhEventEntry e;
    CrhEventGet(i, &e);
    everything += e.title + e.text;
  }
  EXPECT_NE(alerts_.find("Trust level configuration error."), std::string::npos);
  EXPECT_EQ(everything.find("ldap-pw"), std::string::npos);
  EXPECT_EQ(everything.find("scep-pw"), std::string::npos);
  config_.ldap_bind_password.Clear();
  EXPECT_TRUE(config_.ldap_bind_password.empty());
}

TEST_F(SettingsTest, TrustLevelFallbackOnlyWithoutLdap) {
  for (uint32_t level : {0u, 1u, 2u, 3u}) {
    for (uint32_t ldap : {0u, 1u}) {
      config_.trust_level = level;
      config_.ldap_enabled = ldap;
      CrhTrustLevelFallback(&config_);
      EXPECT_EQ(config_.trust_level, (ldap == 0 && level >= 2) ? 1u : level);
    }
  }
}

TEST(ScepUrl, Normalisation) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"ca.example", "http://ca.example/cgi-bin/pkiclient.exe"},
      {"", ""},  // no address: no URL
      {"https://ca.example", "https://ca.example/cgi-bin/pkiclient.exe"},
      {"http://ca.example/", "http://ca.example/cgi-bin/pkiclient.exe"},
      {"http://ca.example:8080/scep/pkiclient.exe", "http://ca.example:8080/scep/pkiclient.exe"},
      {"ca.example/", "http://ca.example/cgi-bin/pkiclient.exe"},
      {"ca.example/path", "http://ca.example/path"},
  };
  for (const auto& c : cases) EXPECT_EQ(CrhNormaliseScepUrl(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace certkeeper
