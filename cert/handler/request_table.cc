#include "cert/handler/request_table.h"

#include <openssl/x509v3.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cert/handler/event_loop.h"
#include "suite/lib/certkit/certkit.h"

namespace certkeeper {

// ---- the table ----

void CrhRequestTable::Load(QMPHANDLE variable, Writer writer) {
  Release();
  writer_ = std::move(writer);
  int32_t rows = 0, columns = 0;
  if (variable != nullptr && QmpGetTableDimensions(variable, &rows, &columns) == QMP_OK &&
      columns >= kRequestColumns) {
    variable_ = variable;
    return;
  }
  QmpClose(variable);
  uint32_t types[kRequestColumns];
  for (int c = 0; c < kRequestColumns; ++c)
    types[c] = (c == kColState || c == kColProtocol) ? QMP_TYPE_INTEGER : QMP_TYPE_STRING;
  types[kColDn] |= 0x1000;  // the key column
  QmpCreatePolicyVar(&variable_);
  QmpSetOID(variable_, kRequestTableOid);
  QmpMakeTable(variable_, kRequestColumns, types);
}

void CrhRequestTable::Release() {
  QmpClose(variable_);
  variable_ = nullptr;
}

std::vector<int32_t> CrhRequestTable::Rows(const std::string& dn) const {
  std::vector<int32_t> out;
  int32_t rows = 0, columns = 0;
  if (variable_ == nullptr || QmpGetTableDimensions(variable_, &rows, &columns) != QMP_OK) return out;
  for (int32_t r = 0; r < rows; ++r) {
    char buffer[1024];
    if (QmpGetCellStringA(variable_, r, kColDn, buffer, sizeof(buffer)) != QMP_OK) continue;
    if (strcasecmp(buffer, dn.c_str()) == 0) out.push_back(r);
  }
  return out;
}

bool CrhRequestTable::Write() {
  ++writes_;
  return !writer_ || writer_(variable_) == 0;
}

int CrhRequestTable::State(const std::string& dn) const {
  const auto rows = Rows(dn);
  if (rows.empty()) return -1;
  int32_t state = 0;
  if (QmpGetCellInt(variable_, rows.back(), kColState, &state) != QMP_OK) return 0;
  return state;
}

int CrhRequestTable::Int(const std::string& dn, int column) const {
  const auto rows = Rows(dn);
  int32_t value = -1;
  if (rows.empty() || QmpGetCellInt(variable_, rows.back(), column, &value) != QMP_OK) return -1;
  return value;
}

std::string CrhRequestTable::Text(const std::string& dn, int column) const {
  const auto rows = Rows(dn);
  if (rows.empty()) return {};
  uint32_t size = 0;
  if (QmpGetCellValueSize(variable_, rows.back(), column, &size) != QMP_OK) return {};
  std::string buffer(size + 1, '\0');
  if (QmpGetCellStringA(variable_, rows.back(), column, buffer.data(), size + 1) != QMP_OK) return {};
  buffer.resize(strlen(buffer.c_str()));
  return buffer;
}

bool CrhRequestTable::SetInt(const std::string& dn, int column, int value) {
  const auto rows = Rows(dn);
  if (rows.empty() || column == 5) return false;
  for (int32_t r : rows) QmpSetCellInt(variable_, r, column, value);
  return Write();
}

bool CrhRequestTable::SetText(const std::string& dn, int column, const std::string& text) {
  const auto rows = Rows(dn);
  if (rows.empty() || column == 5) return false;
  for (int32_t r : rows) QmpSetCellStringA(variable_, r, column, text.c_str());
  return Write();
}

bool CrhRequestTable::Append(const std::string& dn, int protocol) {
  int32_t rows = 0, columns = 0;
  if (variable_ == nullptr || QmpGetTableDimensions(variable_, &rows, &columns) != QMP_OK ||
      QmpInsertRow(variable_, rows) != QMP_OK)
    return false;
  QmpSetCellStringA(variable_, rows, kColDn, dn.c_str());
  QmpSetCellInt(variable_, rows, kColState, 0);
  QmpSetCellInt(variable_, rows, kColProtocol, protocol);
  QmpSetCellStringA(variable_, rows, kColReference, "-");
  return Write();
}

bool CrhRequestTable::Remove(const std::string& dn) {
  const auto rows = Rows(dn);
  if (rows.empty()) return false;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) QmpRemoveRow(variable_, *it);
  Write();
  return true;
}

std::vector<std::string> CrhRequestTable::Dns() const {
  std::vector<std::string> out;
  int32_t rows = 0, columns = 0;
  if (variable_ == nullptr || QmpGetTableDimensions(variable_, &rows, &columns) != QMP_OK) return out;
  for (int32_t r = 0; r < rows; ++r) {
    char buffer[1024];
    if (QmpGetCellStringA(variable_, r, kColDn, buffer, sizeof(buffer)) == QMP_OK) out.push_back(buffer);
  }
  return out;
}

// ---- texts ----

std::string CrhTableTime(int64_t when, bool utc) {
  const time_t t = static_cast<time_t>(when);
  struct tm parts {};
  if (utc) gmtime_r(&t, &parts);
  else localtime_r(&t, &parts);
  char buffer[80];
  std::snprintf(buffer, sizeof(buffer), "%.4d/%.2d/%.2d %.2d:%.2d", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min);
  return buffer;
}

bool CrhParseTableTimeUtc(const std::string& text, int64_t* when) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  if (std::sscanf(text.c_str(), "%04d/%02d/%02d %02d:%02d", &y, &mo, &d, &h, &mi) != 5) return false;
  struct tm parts {};
  parts.tm_year = y - 1900;
  parts.tm_mon = mo - 1;
  parts.tm_mday = d;
  parts.tm_hour = h;
  parts.tm_min = mi;
  *when = static_cast<int64_t>(timegm(&parts));
  return true;
}

std::string CrhMd5Text(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_md5(), nullptr) != 1) return {};
  std::string out;
  char pair[4];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(pair, sizeof(pair), "%.2X:", md[i]);
    out += pair;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

std::string CrhKeyMd5Text(EVP_PKEY* key) {
  uint8_t* blob = nullptr;
  uint32_t length = 0;
  if (key == nullptr || CkPublicKeyExport(key, &blob, &length) != CK_OK) return {};
  std::string text = CrhMd5Text(std::string(reinterpret_cast<char*>(blob), length));
  CkFree(blob, length);
  return text;
}

std::string CrhRequestFileName(const crh::Identity& identity) {
  std::string name = identity.email;
  if (name.empty()) {
    const std::string& dn = identity.subject_dn;
    size_t at = dn.find("cn=");
    if (at == std::string::npos) at = dn.find("CN=");
    if (at != std::string::npos) name = dn.substr(at + 3);
  }
  // The name becomes part of a path: nothing that could leave the folder or hide a stream.
  if (name.empty() || name == "." || name.find("..") != std::string::npos) return {};
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '\\' || c == '/' || c == ':') return {};
  return name;
}

EVP_PKEY* CrhImportRequestKey(const std::string& blob) {
  EVP_PKEY* key = nullptr;
  const auto* bytes = reinterpret_cast<const uint8_t*>(blob.data());
  if (CkPrivateKeyImport(bytes, static_cast<uint32_t>(blob.size()), "", &key) == CK_OK) return key;
  uint8_t* converted = nullptr;
  uint32_t length = 0;
  if (CkPrivateKeyConvert(bytes, static_cast<uint32_t>(blob.size()), &converted, &length) != CK_OK) return nullptr;
  key = nullptr;
  if (CkPrivateKeyImport(converted, length, "", &key) != CK_OK) key = nullptr;
  CkFree(converted, length);
  return key;
}

namespace {

// One attribute value as name text: separators, quotes and the backslash escaped, a leading '#' or
// blank and a trailing blank escaped so that they stay part of the value.
std::string EscapeNameValue(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    const bool edge_blank = c == ' ' && (i == 0 || i + 1 == value.size());
    if ((c != '\0' && std::strchr(",+\"\\<>;=", c) != nullptr) || edge_blank || (c == '#' && i == 0)) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

bool CrhBuildPkcs10(const crh::Identity& identity, EVP_PKEY* key, const std::string& scheme, bool scep,
                    bool unstructured, const std::string& challenge, std::string* der) {
  const EVP_MD* md = nullptr;
  // An empty scheme is certkit's default.
  if (key == nullptr || CkSchemeDigest(key, scheme.empty() ? CK_SCHEME_DEFAULT : scheme.c_str(), &md) != CK_OK)
    return false;
  std::string subject = identity.subject_dn;
  if (scep && unstructured) {
    // The DN is already name text; the added values are plain and must not split it
    // (an address such as "a+b@example.org" would otherwise open a second attribute).
    if (!identity.ip_address.empty()) subject += ",UA=" + EscapeNameValue(identity.ip_address);
    if (!identity.dns_name.empty()) subject += ",UN=" + EscapeNameValue(identity.dns_name);
    if (!identity.email.empty()) subject += ",UN=" + EscapeNameValue(identity.email);
  }
  X509_NAME* name = nullptr;
  if (CkNameFromText(subject.c_str(), &name) != CK_OK || name == nullptr) return false;
  X509_REQ* req = X509_REQ_new();
  bool ok = req != nullptr && X509_REQ_set_version(req, 0) == 1 && X509_REQ_set_subject_name(req, name) == 1 &&
            X509_REQ_set_pubkey(req, key) == 1;
  X509_NAME_free(name);
  // The alternative names are built one by one: a value is never read as a list, so a ',' in an
  // address cannot add a name of its own.
  GENERAL_NAMES* san = sk_GENERAL_NAME_new_null();
  bool san_ok = san != nullptr;
  auto add_name = [&](int type, ASN1_STRING* value) {
    GENERAL_NAME* g = value != nullptr ? GENERAL_NAME_new() : nullptr;
    if (g == nullptr) {
      ASN1_STRING_free(value);
      san_ok = false;
      return;
    }
    GENERAL_NAME_set0_value(g, type, value);
    if (sk_GENERAL_NAME_push(san, g) <= 0) {
      GENERAL_NAME_free(g);
      san_ok = false;
    }
  };
  auto ia5 = [](const std::string& text) {
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    if (s != nullptr && ASN1_STRING_set(s, text.data(), static_cast<int>(text.size())) != 1) {
      ASN1_IA5STRING_free(s);
      s = nullptr;
    }
    return s;
  };
  int a = 0, b = 0, c = 0, d = 0;
  char tail = 0;
  if (san_ok && !identity.ip_address.empty() &&
      std::sscanf(identity.ip_address.c_str(), "%d.%d.%d.%d%c", &a, &b, &c, &d, &tail) == 4 && a >= 0 &&
      a < 256 && b >= 0 && b < 256 && c >= 0 && c < 256 && d >= 0 && d < 256)
    add_name(GEN_IPADD, a2i_IPADDRESS(identity.ip_address.c_str()));
  if (san_ok && !identity.dns_name.empty()) add_name(GEN_DNS, ia5(identity.dns_name));
  if (san_ok && !identity.email.empty()) add_name(GEN_EMAIL, ia5(identity.email));
  ok = ok && san_ok;
  if (ok && sk_GENERAL_NAME_num(san) > 0) {
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_alt_name, 0, san);
    ok = exts != nullptr && ext != nullptr && sk_X509_EXTENSION_push(exts, ext) > 0;
    if (!ok) X509_EXTENSION_free(ext);
    ok = ok && X509_REQ_add_extensions(req, exts) == 1;
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  }
  GENERAL_NAMES_free(san);
  if (ok && scep && !challenge.empty())
    ok = X509_REQ_add1_attr_by_NID(req, NID_pkcs9_challengePassword, V_ASN1_PRINTABLESTRING,
                                   reinterpret_cast<const unsigned char*>(challenge.data()),
                                   static_cast<int>(challenge.size())) == 1;
  ok = ok && X509_REQ_sign(req, key, md) > 0;
  unsigned char* out = nullptr;
  const int n = ok ? i2d_X509_REQ(req, &out) : 0;
  X509_REQ_free(req);
  if (n <= 0) return false;
  der->assign(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return true;
}

}  // namespace certkeeper
