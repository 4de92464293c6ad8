// certkeeper's settings: the configuration record with its defaults, the list of single values
// read from the policy (with their conversion), the SCEP server address and the trust-level
// fallback. The table list (certificate tables, request table) belongs to the certificate
// manager and request manager.
//
// Secrets: the LDAP bind password and the SCEP challenge password live in SecretText, which wipes
// its bytes when replaced or freed; neither is ever put into an event, an alert or the report.
//
// Main thread only.
#ifndef CERT_HANDLER_SETTINGS_H_
#define CERT_HANDLER_SETTINGS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "suite/lib/policylib/policylib.h"

namespace certkeeper {

// A text that holds a secret: wiped when replaced or destroyed. Not copyable.
class SecretText {
 public:
  SecretText() = default;
  ~SecretText() { Clear(); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  void Assign(const void* bytes, size_t length);
  void Clear();
  bool empty() const { return text_.empty(); }
  size_t size() const { return text_.size(); }
  // For the one place that uses it (the LDAP bind, the SCEP request).
  const std::string& reveal() const { return text_; }

 private:
  std::string text_;
};

struct CrhConfig {
  uint32_t store_memory_limit = 1000000;
  uint32_t negative_cache_time = 300;    // seconds
  uint32_t crl_trust_time = 86400;       // seconds
  uint32_t second_crl_time = 604800;     // seconds
  uint32_t max_path_length = 15;
  uint32_t search_run_limit = 4;
  uint32_t trust_level = 1;
  std::string ldap_server;
  std::string ldap_port = "389";
  std::string ldap_third;
  std::string ldap_bind_name;  // its length is its size()
  SecretText ldap_bind_password;
  uint32_t ldap_fourth = 0;
  std::string scep_reserved_text1;
  uint32_t scep_reserved_number = 25;
  std::string scep_reserved_text2;
  std::string scep_reserved_text3;
  std::string scep_url;
  SecretText scep_challenge_password;
  std::string scep_ca_identifier;
  uint32_t add_unstructured_names = 0;
  std::string cache_directory;
  std::vector<std::string> ca_names;  // DER subject names; capacity doubles from 10
  uint32_t ldap_enabled = 0;
  uint32_t enrolment_protocol = 0;
  uint32_t first_enrolment_interval = 3600;    // seconds
  uint32_t second_enrolment_interval = 86400;  // seconds
  uint32_t request_folder_snapshot = 0;
  uint32_t renewal_enabled = 1;
  uint32_t renewal_threshold = 2592000;  // seconds (30 days)
  std::string resend_trigger;
  uint32_t use_second_table_pair = 1;
  std::string language = "ENG";
};

// Fills the defaults (the cache directory from the install root) and sizes the event ring at 40.
void CrhConfigDefaults(CrhConfig* config);

// One row of the value list.
struct CrhValueRow {
  const char* oid;  // full dotted identifier
  bool report;      // event 23 when it cannot be read
};
inline constexpr int kValueRowCount = 28;
extern const CrhValueRow kCrhValueRows[kValueRowCount];

// Converts one read value into the field of row `row` (an index of kCrhValueRows): String and
// DisplayString only into text fields, Integer, Counter and Timeticks only into number fields
// (divided by 100 where the field is kept in seconds); any other type, or a type that does not
// fit the field, leaves it unchanged. False when the field was left unchanged.
bool CrhApplyValue(CrhConfig* config, int row, const QMP_VALUE& value);

// Reads a policy variable (the policy client's PolicyGetVariable through the module); 0 on
// success with *variable for the caller to close.
using CrhVariableReader = std::function<int32_t(const char* oid, QMPHANDLE* variable)>;

// Walks the value list: reads each row, converts it, reports event 23 for unreadable rows that ask
// for it. Fields that cannot be read keep their value.
void CrhReadValueSettings(CrhConfig* config, const CrhVariableReader& read);

// When LDAP is off and the trust level is 2 or 3: event 22 and trust level 1.
void CrhTrustLevelFallback(CrhConfig* config);

// The SCEP server address with scheme and path: "http://" before a text without "://", then
// "/cgi-bin/pkiclient.exe" when no "/" follows the host, or "cgi-bin/pkiclient.exe" when that "/"
// ends the text. An empty text stays empty: no URL is configured.
std::string CrhNormaliseScepUrl(const std::string& text);

}  // namespace certkeeper

#endif  // CERT_HANDLER_SETTINGS_H_
