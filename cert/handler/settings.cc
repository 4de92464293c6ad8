#include "cert/handler/settings.h"

#include <cstring>
#include <memory>
#include <string>

#include "broker/installroot/install_root.h"
#include "cert/handler/events.h"

namespace certkeeper {

namespace {


enum class FieldKind { kNumber, kTicks, kText, kSecret, kUrl };

struct FieldRef {
  FieldKind kind;
  uint32_t CrhConfig::*number;
  std::string CrhConfig::*text;
  SecretText CrhConfig::*secret;
};

FieldRef Number(uint32_t CrhConfig::*f) { return {FieldKind::kNumber, f, nullptr, nullptr}; }
FieldRef Ticks(uint32_t CrhConfig::*f) { return {FieldKind::kTicks, f, nullptr, nullptr}; }
FieldRef Text(std::string CrhConfig::*f) { return {FieldKind::kText, nullptr, f, nullptr}; }
FieldRef Url(std::string CrhConfig::*f) { return {FieldKind::kUrl, nullptr, f, nullptr}; }
FieldRef Secret(SecretText CrhConfig::*f) { return {FieldKind::kSecret, nullptr, nullptr, f}; }

// The fields of kCrhValueRows, in the same order.
const FieldRef kFields[kValueRowCount] = {
    Number(&CrhConfig::ldap_enabled),               // .16.50.10.10
    Text(&CrhConfig::ldap_server),                  // .16.50.10.20.10.10
    Text(&CrhConfig::ldap_port),                    // .16.50.10.20.10.20
    Text(&CrhConfig::ldap_third),                   // .16.50.10.20.10.30
    Number(&CrhConfig::ldap_fourth),                // .16.50.10.20.10.40
    Text(&CrhConfig::ldap_bind_name),               // .16.50.10.20.10.50
    Secret(&CrhConfig::ldap_bind_password),         // .16.50.10.20.10.60
    Number(&CrhConfig::enrolment_protocol),         // .16.20.30
    Text(&CrhConfig::scep_reserved_text1),          // .16.20.40.20.10
    Number(&CrhConfig::scep_reserved_number),       // .16.20.40.20.20
    Text(&CrhConfig::scep_reserved_text2),          // .16.20.40.20.30
    Text(&CrhConfig::scep_reserved_text3),          // .16.20.40.20.40
    Url(&CrhConfig::scep_url),                      // .16.20.40.30.10
    Text(&CrhConfig::scep_ca_identifier),           // .16.20.40.30.15
    Secret(&CrhConfig::scep_challenge_password),    // .16.20.40.30.20
    Number(&CrhConfig::add_unstructured_names),     // .16.20.40.30.30
    Ticks(&CrhConfig::first_enrolment_interval),    // .16.20.50.10
    Ticks(&CrhConfig::second_enrolment_interval),   // .16.20.50.20
    Number(&CrhConfig::renewal_enabled),            // .16.20.60.10
    Ticks(&CrhConfig::renewal_threshold),           // .16.20.60.20
    Ticks(&CrhConfig::crl_trust_time),              // .16.50.20.10
    Ticks(&CrhConfig::second_crl_time),             // .16.50.20.20
    Number(&CrhConfig::trust_level),                // .16.50.20.30
    Ticks(&CrhConfig::negative_cache_time),         // .16.50.20.40
    Number(&CrhConfig::store_memory_limit),         // .16.50.20.50
    Number(&CrhConfig::use_second_table_pair),      // .16.40.50
    Text(&CrhConfig::resend_trigger),               // 1.3.6.1.4.1.7392.11.3.16.10.1
    Text(&CrhConfig::language),                     // 1.3.6.1.4.1.7392.17.1.2
};

}  // namespace

#define CRH_OID(tail) "1.3.6.1.4.1.7392.11.1.16." tail
const CrhValueRow kCrhValueRows[kValueRowCount] = {
    {CRH_OID("50.10.10"), true},       {CRH_OID("50.10.20.10.10"), true},
    {CRH_OID("50.10.20.10.20"), true}, {CRH_OID("50.10.20.10.30"), true},
    {CRH_OID("50.10.20.10.40"), true}, {CRH_OID("50.10.20.10.50"), true},
    {CRH_OID("50.10.20.10.60"), true}, {CRH_OID("20.30"), true},
    {CRH_OID("20.40.20.10"), true},    {CRH_OID("20.40.20.20"), true},
    {CRH_OID("20.40.20.30"), true},    {CRH_OID("20.40.20.40"), true},
    {CRH_OID("20.40.30.10"), true},    {CRH_OID("20.40.30.15"), true},
    {CRH_OID("20.40.30.20"), true},    {CRH_OID("20.40.30.30"), false},
    {CRH_OID("20.50.10"), true},       {CRH_OID("20.50.20"), true},
    {CRH_OID("20.60.10"), true},       {CRH_OID("20.60.20"), true},
    {CRH_OID("50.20.10"), true},       {CRH_OID("50.20.20"), true},
    {CRH_OID("50.20.30"), true},       {CRH_OID("50.20.40"), true},
    {CRH_OID("50.20.50"), true},       {CRH_OID("40.50"), true},
    {"1.3.6.1.4.1.7392.11.3.16.10.1", true}, {"1.3.6.1.4.1.7392.17.1.2", false},
};
#undef CRH_OID

void SecretText::Assign(const void* bytes, size_t length) {
  Clear();
  text_.assign(static_cast<const char*>(bytes), length);
}

void SecretText::Clear() {
  // The capacity, not only the size: a shorter text may have left bytes of a longer one.
  if (text_.capacity() > 0) explicit_bzero(text_.data(), text_.capacity());
  text_.clear();
  text_.shrink_to_fit();
}

void CrhConfigDefaults(CrhConfig* config) {
  CrhConfig fresh;
  config->store_memory_limit = fresh.store_memory_limit;
  config->negative_cache_time = fresh.negative_cache_time;
  config->crl_trust_time = fresh.crl_trust_time;
  config->second_crl_time = fresh.second_crl_time;
  config->max_path_length = fresh.max_path_length;
  config->search_run_limit = fresh.search_run_limit;
  config->trust_level = fresh.trust_level;
  config->ldap_server.clear();
  config->ldap_port = fresh.ldap_port;
  config->ldap_third.clear();
  config->ldap_bind_name.clear();
  config->ldap_bind_password.Clear();
  config->ldap_fourth = fresh.ldap_fourth;
  config->scep_reserved_text1.clear();
  config->scep_reserved_number = fresh.scep_reserved_number;
  config->scep_reserved_text2.clear();
  config->scep_reserved_text3.clear();
  config->scep_url.clear();
  config->scep_challenge_password.Clear();
  config->scep_ca_identifier.clear();
  config->add_unstructured_names = fresh.add_unstructured_names;
  char root[kInstallRootPathBytes] = {};
  config->cache_directory =
      ReadRegistryPath(platform::HKEY_LOCAL_MACHINE, kSuiteKey, kInstallRootValue, root, sizeof root)
          ? std::string(root) + "\\common\\certcache"
          : std::string("\\certcache");
  config->ca_names.clear();
  config->ca_names.reserve(10);
  config->ldap_enabled = fresh.ldap_enabled;
  config->enrolment_protocol = fresh.enrolment_protocol;
  config->first_enrolment_interval = fresh.first_enrolment_interval;
  config->second_enrolment_interval = fresh.second_enrolment_interval;
  config->request_folder_snapshot = 0;
  config->renewal_enabled = fresh.renewal_enabled;
  config->renewal_threshold = fresh.renewal_threshold;
  config->resend_trigger.clear();
  config->use_second_table_pair = fresh.use_second_table_pair;
  config->language = fresh.language;
  CrhEventRingResize(40);
}

bool CrhApplyValue(CrhConfig* config, int row, const QMP_VALUE& value) {
  if (row < 0 || row >= kValueRowCount) return false;
  const FieldRef& f = kFields[row];
  const bool is_text = value.type == QMP_TYPE_STRING || value.type == QMP_TYPE_DISPLAY_STRING;
  const bool is_number = value.type == QMP_TYPE_INTEGER || value.type == QMP_TYPE_COUNTER ||
                         value.type == QMP_TYPE_TIMETICKS;
  switch (f.kind) {
    case FieldKind::kNumber:
    case FieldKind::kTicks:
      if (!is_number) return false;
      config->*f.number = f.kind == FieldKind::kTicks ? value.number / 100 : value.number;
      return true;
    case FieldKind::kText:
    case FieldKind::kUrl: {
      if (!is_text) return false;
      std::string text(static_cast<const char*>(value.data), value.data ? value.size : 0);
      // The policy's texts may carry their terminator; the field keeps the text before it.
      text = text.substr(0, text.find('\0'));
      config->*f.text = f.kind == FieldKind::kUrl ? CrhNormaliseScepUrl(text) : text;
      return true;
    }
    case FieldKind::kSecret: {
      if (!is_text) return false;
      size_t n = value.data ? value.size : 0;
      const void* end = n ? std::memchr(value.data, 0, n) : nullptr;
      if (end != nullptr) n = static_cast<const char*>(end) - static_cast<const char*>(value.data);
      (config->*f.secret).Assign(value.data, n);
      return true;
    }
  }
  return false;
}

void CrhReadValueSettings(CrhConfig* config, const CrhVariableReader& read) {
  for (int row = 0; row < kValueRowCount; ++row) {
    QMPHANDLE variable = nullptr;
    if (read(kCrhValueRows[row].oid, &variable) != 0 || variable == nullptr) {
      if (kCrhValueRows[row].report) CrhReportEvent(23, {kCrhValueRows[row].oid});
      continue;
    }
    uint32_t size = 0;
    QmpGetValueSize(variable, &size);
    // A zeroed buffer of the size the library reports; wiped after, as it may hold a password.
    std::vector<uint8_t> buffer(size + 1, 0);
    QMP_VALUE value{};
    if (QmpGetValue(variable, &value, buffer.data(), size) == QMP_OK) {
      CrhApplyValue(config, row, value);
    } else if (kCrhValueRows[row].report) {
      CrhReportEvent(23, {kCrhValueRows[row].oid});
    }
    explicit_bzero(buffer.data(), buffer.size());
    QmpClose(variable);
  }
}

void CrhTrustLevelFallback(CrhConfig* config) {
  if (config->ldap_enabled == 0 && (config->trust_level == 2 || config->trust_level == 3)) {
    CrhReportEvent(22);
    config->trust_level = 1;
  }
}

std::string CrhNormaliseScepUrl(const std::string& text) {
  // No address is no URL: completed, it would name no host and hide that none is configured.
  if (text.empty()) return {};
  std::string out;
  size_t slash;
  const size_t scheme = text.find("://");
  if (scheme != std::string::npos) {
    slash = text.find('/', scheme + 3);
  } else {
    out = "http://";
    slash = text.find('/');
  }
  out += text;
  if (slash == std::string::npos) {
    out += "/cgi-bin/pkiclient.exe";
  } else if (slash + 1 == text.size()) {
    out += "cgi-bin/pkiclient.exe";
  }
  return out;
}

}  // namespace certkeeper
