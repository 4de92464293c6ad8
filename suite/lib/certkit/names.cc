// Distinguished names as text (RFC 4514): the one writer and the one reader of the suite.
//
// Map: the type table; the writer (value escapes, "#" hex for other types); the reader (a small
// scanner over the text, then the name built from the last RDN of the text to the first).
#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "suite/lib/certkit/buffers.h"
#include "suite/lib/certkit/certkit.h"

namespace certkit {
namespace {

// ---- Types ----------------------------------------------------------------------------------------

// How the reader stores a value of the type.
enum class ValueKind {
  kDirectory,  // UTF8String
  kCountry,    // PrintableString when it fits, else UTF8String
  kIa5,        // IA5String when it fits, else UTF8String
};

struct TypeName {
  const char* text;
  int nid;
  ValueKind kind;
};

const TypeName kTypes[] = {
    {"CN", NID_commonName, ValueKind::kDirectory},
    {"L", NID_localityName, ValueKind::kDirectory},
    {"ST", NID_stateOrProvinceName, ValueKind::kDirectory},
    {"O", NID_organizationName, ValueKind::kDirectory},
    {"OU", NID_organizationalUnitName, ValueKind::kDirectory},
    {"C", NID_countryName, ValueKind::kCountry},
    {"STREET", NID_streetAddress, ValueKind::kDirectory},
    {"DC", NID_domainComponent, ValueKind::kIa5},
    {"UID", NID_userId, ValueKind::kDirectory},
    {"E", NID_pkcs9_emailAddress, ValueKind::kIa5},
    {"UN", NID_pkcs9_unstructuredName, ValueKind::kIa5},
    {"UA", NID_pkcs9_unstructuredAddress, ValueKind::kDirectory},
};

const TypeName* TypeByNid(int nid) {
  for (const TypeName& t : kTypes) {
    if (t.nid == nid) return &t;
  }
  return nullptr;
}

bool EqualNoCase(std::string_view a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != b[i]) return false;
  }
  return true;
}

const TypeName* TypeByText(std::string_view text) {
  for (const TypeName& t : kTypes) {
    if (EqualNoCase(text, t.text)) return &t;
  }
  return nullptr;
}

// The string types the writer gives as text: those that names compare as text, whatever string
// type holds it (OpenSSL's canonical form), so the reader's UTF8String, PrintableString or
// IA5String names the same. A NumericString would not compare equal to them: it goes as hex.
bool IsNameStringType(int type) {
  switch (type) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_T61STRING:
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING:
    case V_ASN1_VISIBLESTRING:
      return true;
    default:
      return false;
  }
}

// The types a name's value can take as OpenSSL reads a name (DirectoryString and the other
// string types, BIT STRING as in x500UniqueIdentifier, SEQUENCE, and the remaining universal
// tags it keeps as they are), so that every value the writer gives in hex reads back.
bool IsNameValueType(int type) {
  return type >= 0 && type < 31 && (ASN1_tag2bit(type) & (B_ASN1_PRINTABLE)) != 0;
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

// ---- Writer ---------------------------------------------------------------------------------------

void AppendEscaped(std::string* out, const unsigned char* v, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = v[i];
    const bool special = c == '"' || c == '+' || c == ',' || c == ';' || c == '<' || c == '>' ||
                         c == '\\' || (i == 0 && (c == '#' || c == ' ')) ||
                         (i + 1 == n && c == ' ');
    if (c < 0x20 || c == 0x7F) {
      out->push_back('\\');
      out->push_back(kHexDigits[c >> 4]);
      out->push_back(kHexDigits[c & 15]);
    } else {
      if (special) out->push_back('\\');
      out->push_back(static_cast<char>(c));
    }
  }
}

// "#" and the hex of the value's DER.
bool AppendHexValue(std::string* out, const ASN1_STRING* value) {
  ASN1_TYPE* t = ASN1_TYPE_new();
  if (t == nullptr) return false;
  unsigned char* der = nullptr;
  int n = -1;
  if (ASN1_TYPE_set1(t, ASN1_STRING_type(value), value) == 1) n = i2d_ASN1_TYPE(t, &der);
  ASN1_TYPE_free(t);
  if (n <= 0) return false;
  out->push_back('#');
  for (int i = 0; i < n; ++i) {
    out->push_back(kHexDigits[der[i] >> 4]);
    out->push_back(kHexDigits[der[i] & 15]);
  }
  OPENSSL_free(der);
  return true;
}

bool AppendAttribute(std::string* out, const X509_NAME_ENTRY* entry) {
  const ASN1_OBJECT* object = X509_NAME_ENTRY_get_object(entry);
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
  if (object == nullptr || value == nullptr) return false;
  const TypeName* type = TypeByNid(OBJ_obj2nid(object));
  if (type != nullptr && IsNameStringType(ASN1_STRING_type(value))) {
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, value);
    if (n >= 0) {
      *out += type->text;
      out->push_back('=');
      AppendEscaped(out, utf8, static_cast<size_t>(n));
      OPENSSL_free(utf8);
      return true;
    }
  }
  // Any other type, or a value that is not text: dotted identifier and the DER in hex.
  char dotted[256];
  const int len = OBJ_obj2txt(dotted, sizeof dotted, object, 1);
  if (len <= 0 || static_cast<size_t>(len) >= sizeof dotted) return false;
  *out += dotted;
  out->push_back('=');
  return AppendHexValue(out, value);
}

bool WriteName(const X509_NAME* name, std::string* out) {
  const int count = X509_NAME_entry_count(name);
  // RDNs from the last of the sequence to the first; the values of one RDN in their DER order.
  int end = count;
  while (end > 0) {
    const int set = X509_NAME_ENTRY_set(X509_NAME_get_entry(name, end - 1));
    int begin = end - 1;
    while (begin > 0 && X509_NAME_ENTRY_set(X509_NAME_get_entry(name, begin - 1)) == set) --begin;
    if (end != count) out->push_back(',');
    for (int i = begin; i < end; ++i) {
      if (i != begin) out->push_back('+');
      if (!AppendAttribute(out, X509_NAME_get_entry(name, i))) return false;
    }
    end = begin;
  }
  return true;
}

// ---- Reader ---------------------------------------------------------------------------------------

struct Attribute {
  std::string type;
  bool hex = false;     // `value` is the DER of the value
  std::string value;    // UTF-8 text, or DER
};
using Rdn = std::vector<Attribute>;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class NameScanner {
 public:
  explicit NameScanner(std::string_view text) : s_(text) {}

  bool Parse(std::vector<Rdn>* rdns) {
    SkipBlanks();
    if (AtEnd()) return true;  // the empty name
    while (true) {
      Rdn rdn;
      while (true) {
        Attribute a;
        if (!ReadAttribute(&a)) return false;
        rdn.push_back(std::move(a));
        SkipBlanks();
        if (!AtEnd() && s_[pos_] == '+') {
          ++pos_;
          continue;
        }
        break;
      }
      rdns->push_back(std::move(rdn));
      if (AtEnd()) return true;
      if (s_[pos_] != ',' && s_[pos_] != ';') return false;
      ++pos_;
    }
  }

 private:
  bool AtEnd() const { return pos_ >= s_.size(); }
  void SkipBlanks() {
    while (!AtEnd() && s_[pos_] == ' ') ++pos_;
  }
  static bool IsSeparator(char c) { return c == ',' || c == ';' || c == '+'; }

  bool ReadAttribute(Attribute* a) {
    SkipBlanks();
    const size_t start = pos_;
    while (!AtEnd() && s_[pos_] != '=' && s_[pos_] != ' ' && !IsSeparator(s_[pos_])) ++pos_;
    a->type.assign(s_.substr(start, pos_ - start));
    if (a->type.empty()) return false;
    SkipBlanks();
    if (AtEnd() || s_[pos_] != '=') return false;
    ++pos_;
    SkipBlanks();
    if (!AtEnd() && s_[pos_] == '#') {
      ++pos_;
      a->hex = true;
      return ReadHex(&a->value);
    }
    if (!AtEnd() && s_[pos_] == '"') return ReadQuoted(&a->value);
    return ReadPlain(&a->value);
  }

  bool ReadHex(std::string* out) {
    while (!AtEnd() && HexValue(s_[pos_]) >= 0) {
      if (pos_ + 1 >= s_.size() || HexValue(s_[pos_ + 1]) < 0) return false;
      out->push_back(static_cast<char>(HexValue(s_[pos_]) * 16 + HexValue(s_[pos_ + 1])));
      pos_ += 2;
    }
    SkipBlanks();
    return !out->empty() && (AtEnd() || IsSeparator(s_[pos_]));
  }

  // After a backslash: a special character or two hex digits.
  bool ReadEscape(std::string* out) {
    if (AtEnd()) return false;
    const char c = s_[pos_];
    if (HexValue(c) >= 0) {
      if (pos_ + 1 >= s_.size() || HexValue(s_[pos_ + 1]) < 0) return false;
      out->push_back(static_cast<char>(HexValue(c) * 16 + HexValue(s_[pos_ + 1])));
      pos_ += 2;
      return true;
    }
    if (std::strchr(",=+<>#;\\\" ", c) == nullptr || c == '\0') return false;
    out->push_back(c);
    ++pos_;
    return true;
  }

  bool ReadPlain(std::string* out) {
    size_t kept = 0;  // length without trailing blanks that were not escaped
    while (!AtEnd() && !IsSeparator(s_[pos_])) {
      const char c = s_[pos_];
      if (c == '\\') {
        ++pos_;
        if (!ReadEscape(out)) return false;
        kept = out->size();
      } else if (c == '"') {
        return false;  // a quote inside a value must be escaped
      } else {
        out->push_back(c);
        ++pos_;
        if (c != ' ') kept = out->size();
      }
    }
    out->resize(kept);
    return true;
  }

  bool ReadQuoted(std::string* out) {
    ++pos_;  // the opening quote
    while (true) {
      if (AtEnd()) return false;
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        break;
      }
      if (c == '\\') {
        ++pos_;
        if (!ReadEscape(out)) return false;
      } else {
        out->push_back(c);
        ++pos_;
      }
    }
    SkipBlanks();
    return AtEnd() || IsSeparator(s_[pos_]);
  }

  std::string_view s_;
  size_t pos_ = 0;
};

bool IsDotted(const std::string& text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      if (text[i + 1] == '.') return false;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

struct ObjFree {
  void operator()(ASN1_OBJECT* o) const { ASN1_OBJECT_free(o); }
};
struct EntryFree {
  void operator()(X509_NAME_ENTRY* e) const { X509_NAME_ENTRY_free(e); }
};
struct StringFree {
  void operator()(ASN1_STRING* s) const { ASN1_STRING_free(s); }
};
struct TypeFree {
  void operator()(ASN1_TYPE* t) const { ASN1_TYPE_free(t); }
};
struct NameFree {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};

// A new name entry for one attribute; null when the attribute is not valid.
X509_NAME_ENTRY* MakeEntry(const Attribute& a) {
  const TypeName* type = TypeByText(a.type);
  std::unique_ptr<ASN1_OBJECT, ObjFree> object;
  if (type != nullptr) {
    object.reset(OBJ_nid2obj(type->nid));  // a static object; freeing it does nothing
  } else if (IsDotted(a.type)) {
    object.reset(OBJ_txt2obj(a.type.c_str(), 1));
  }
  if (!object) return nullptr;

  if (a.hex) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(a.value.data());
    std::unique_ptr<ASN1_TYPE, TypeFree> t(
        d2i_ASN1_TYPE(nullptr, &p, static_cast<long>(a.value.size())));
    if (!t || p != reinterpret_cast<const unsigned char*>(a.value.data()) + a.value.size() ||
        !IsNameValueType(t->type)) {
      return nullptr;
    }
    std::unique_ptr<X509_NAME_ENTRY, EntryFree> entry(X509_NAME_ENTRY_create_by_OBJ(
        nullptr, object.get(), V_ASN1_UTF8STRING, nullptr, 0));
    // A copy of the whole value: the unused bits of a BIT STRING and the encoding a SEQUENCE
    // carries go with it, so the name's DER is what the hex said.
    if (!entry || ASN1_STRING_copy(X509_NAME_ENTRY_get_data(entry.get()),
                                   t->value.asn1_string) != 1) {
      return nullptr;
    }
    return entry.release();
  }

  unsigned long mask = B_ASN1_UTF8STRING;
  if (type != nullptr && type->kind == ValueKind::kCountry) mask |= B_ASN1_PRINTABLESTRING;
  if (type != nullptr && type->kind == ValueKind::kIa5) mask |= B_ASN1_IA5STRING;
  ASN1_STRING* raw = nullptr;
  // Checks that the value is UTF-8 and picks the first type of the mask that holds it.
  if (ASN1_mbstring_copy(&raw, reinterpret_cast<const unsigned char*>(a.value.data()),
                         static_cast<int>(a.value.size()), MBSTRING_UTF8, mask) < 0) {
    return nullptr;
  }
  std::unique_ptr<ASN1_STRING, StringFree> s(raw);
  return X509_NAME_ENTRY_create_by_OBJ(nullptr, object.get(), ASN1_STRING_type(s.get()),
                                       ASN1_STRING_get0_data(s.get()),
                                       ASN1_STRING_length(s.get()));
}

}  // namespace
}  // namespace certkit

extern "C" {

int32_t CkNameToText(const X509_NAME* name, char** text, uint32_t* length) {
  if (name == nullptr || text == nullptr) return CK_E_ARGUMENT;
  *text = nullptr;
  std::string out;
  if (!certkit::WriteName(name, &out)) return CK_E_DECODE;
  uint8_t* copy = certkit::HandOut(out.data(), out.size());
  if (copy == nullptr) return CK_E_MEMORY;
  *text = reinterpret_cast<char*>(copy);
  if (length != nullptr) *length = static_cast<uint32_t>(out.size());
  return CK_OK;
}

int32_t CkNameFromText(const char* text, X509_NAME** name) {
  if (text == nullptr || name == nullptr) return CK_E_ARGUMENT;
  *name = nullptr;
  std::vector<certkit::Rdn> rdns;
  certkit::NameScanner scanner(text);
  if (!scanner.Parse(&rdns)) return CK_E_DECODE;
  std::unique_ptr<X509_NAME, certkit::NameFree> built(X509_NAME_new());
  if (!built) return CK_E_MEMORY;
  // The text names the last RDN first.
  for (auto rdn = rdns.rbegin(); rdn != rdns.rend(); ++rdn) {
    bool first = true;
    for (const certkit::Attribute& a : *rdn) {
      std::unique_ptr<X509_NAME_ENTRY, certkit::EntryFree> entry(certkit::MakeEntry(a));
      if (!entry) return CK_E_DECODE;
      // set 0 opens a new RDN; -1 adds to the RDN of the entry before.
      if (X509_NAME_add_entry(built.get(), entry.get(), -1, first ? 0 : -1) != 1) {
        return CK_E_MEMORY;
      }
      first = false;
    }
  }
  *name = built.release();
  return CK_OK;
}

}  // extern "C"
