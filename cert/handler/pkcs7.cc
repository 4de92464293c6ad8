// Map: DER writer (lengths, TLVs, identifiers, algorithm identifiers); BER reader (definite and
// indefinite lengths, a depth limit); the algorithm, content-type and attribute tables; the
// encoder; the decoder by content type; signing, verification, enveloping and opening.
#include "cert/handler/pkcs7.h"

#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "cert/handler/event_loop.h"
#include "suite/lib/certkit/certkit.h"

namespace certkeeper {
namespace {

constexpr char kModule[] = "pkcs7";

[[noreturn]] void Fatal(const std::string& text) {
  std::fprintf(stderr, "certkeeper: fatal internal error: %s\n", text.c_str());
  std::abort();
}

void Warn(const std::string& line) { CrhDebug(kModule, 1, line); }

// ---- DER writer ----

std::string Length(size_t n) {
  std::string out;
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
    return out;
  }
  std::string bytes;
  while (n > 0) {
    bytes.insert(bytes.begin(), static_cast<char>(n & 0xff));
    n >>= 8;
  }
  out.push_back(static_cast<char>(0x80 | bytes.size()));
  return out + bytes;
}

std::string Tlv(uint8_t tag, const std::string& content) {
  return std::string(1, static_cast<char>(tag)) + Length(content.size()) + content;
}

constexpr uint8_t kTagInteger = 0x02;
constexpr uint8_t kTagOctetString = 0x04;
constexpr uint8_t kTagNull = 0x05;
constexpr uint8_t kTagOid = 0x06;
constexpr uint8_t kTagPrintable = 0x13;
constexpr uint8_t kTagSequence = 0x30;
constexpr uint8_t kTagSet = 0x31;
constexpr uint8_t kTagContext0 = 0xa0;  // [0] constructed
constexpr uint8_t kTagContext1 = 0xa1;
constexpr uint8_t kTagImplicit0 = 0x80;  // [0] primitive

std::string SmallInteger(int value) { return Tlv(kTagInteger, std::string(1, static_cast<char>(value))); }

// DER of an identifier in dotted text; empty when the text is no identifier.
std::string OidDer(const std::string& dotted) {
  ASN1_OBJECT* obj = OBJ_txt2obj(dotted.c_str(), 1);
  if (obj == nullptr) return {};
  unsigned char* out = nullptr;
  int n = i2d_ASN1_OBJECT(obj, &out);
  ASN1_OBJECT_free(obj);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

// Dotted text of an identifier's content octets.
std::string OidText(const uint8_t* content, size_t length) {
  std::string der = Tlv(kTagOid, std::string(reinterpret_cast<const char*>(content), length));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ASN1_OBJECT* obj = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(der.size()));
  if (obj == nullptr) return {};
  char buf[128];
  int n = OBJ_obj2txt(buf, sizeof(buf), obj, 1);
  ASN1_OBJECT_free(obj);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(buf)) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// ---- tables ----

struct Named {
  const char* name;
  const char* oid;
};
constexpr Named kAlgorithms[] = {
    {"rsaEncryption", "1.2.840.113549.1.1.1"},
    {"des-cbc", "1.3.14.3.2.7"},
    {"md5WithRSAEncryption", "1.2.840.113549.1.1.4"},
    {"md5", "1.2.840.113549.2.5"},
};
// Read only: digests and a content encryption that answers may carry.
constexpr Named kReadAlgorithms[] = {
    {"sha1", "1.3.14.3.2.26"},
    {"sha256", "2.16.840.1.101.3.4.2.1"},
    {"des-ede3-cbc", "1.2.840.113549.3.7"},
};

const char* AlgorithmOid(const std::string& name) {
  for (const Named& a : kAlgorithms)
    if (name == a.name) return a.oid;
  Fatal("unknown algorithm name " + name);
}

// The name of an identifier, or the identifier in dotted text when it is not in the tables;
// `known` tells which.
std::string AlgorithmName(const std::string& dotted, bool* known) {
  for (const Named& a : kAlgorithms)
    if (dotted == a.oid) return *known = true, a.name;
  for (const Named& a : kReadAlgorithms)
    if (dotted == a.oid) return *known = true, a.name;
  *known = false;
  return dotted;
}

std::string ContentTypeOid(int type) {
  if (type < kPkcs7Data || type > kPkcs7EncryptedData) Fatal("ssh_pkcs7_recursive_encode: unknown type.");
  return "1.2.840.113549.1.7." + std::to_string(type);
}

int ContentTypeFromOid(const std::string& dotted) {
  for (int t = kPkcs7Data; t <= kPkcs7EncryptedData; ++t)
    if (dotted == "1.2.840.113549.1.7." + std::to_string(t)) return t;
  return 0;
}

constexpr const char* kAttributeOids[] = {
    "1.2.840.113549.1.9.3",    "1.2.840.113549.1.9.4",    "2.16.840.1.113733.1.9.7",
    "2.16.840.1.113733.1.9.2", "2.16.840.1.113733.1.9.3", "2.16.840.1.113733.1.9.4",
    "2.16.840.1.113733.1.9.5", "2.16.840.1.113733.1.9.6",
};

std::string AlgorithmIdentifier(const std::string& name, const std::string& iv) {
  std::string params = name == "des-cbc" ? Tlv(kTagOctetString, iv) : Tlv(kTagNull, "");
  return Tlv(kTagSequence, OidDer(AlgorithmOid(name)) + params);
}

// ---- BER reader ----

struct Node {
  uint8_t tag = 0;
  const uint8_t* start = nullptr;  // the whole TLV
  size_t total = 0;
  const uint8_t* content = nullptr;
  size_t length = 0;
  bool constructed() const { return (tag & 0x20) != 0; }
  std::string bytes() const { return std::string(reinterpret_cast<const char*>(start), total); }
  std::string text() const { return std::string(reinterpret_cast<const char*>(content), length); }
};

constexpr int kMaxDepth = 32;

// One TLV at `p` within `end`. Indefinite lengths (constructed only) end at their end-of-contents
// octets, found by reading the children.
bool ReadTlv(const uint8_t* p, const uint8_t* end, Node* node, int depth = 0) {
  if (depth > kMaxDepth || p >= end || end - p < 2) return false;
  node->start = p;
  node->tag = *p++;
  if ((node->tag & 0x1f) == 0x1f) return false;  // high tag numbers: none in these messages
  uint8_t first = *p++;
  if (first == 0x80) {
    if (!node->constructed()) return false;
    node->content = p;
    while (true) {
      if (end - p >= 2 && p[0] == 0 && p[1] == 0) {
        node->length = static_cast<size_t>(p - node->content);
        node->total = static_cast<size_t>(p + 2 - node->start);
        return true;
      }
      Node child;
      if (!ReadTlv(p, end, &child, depth + 1)) return false;
      p += child.total;
    }
  }
  size_t length = 0;
  if (first & 0x80) {
    int count = first & 0x7f;
    if (count > 4 || end - p < count) return false;
    for (int i = 0; i < count; ++i) length = (length << 8) | *p++;
  } else {
    length = first;
  }
  if (static_cast<size_t>(end - p) < length) return false;
  node->content = p;
  node->length = length;
  node->total = static_cast<size_t>(p + length - node->start);
  return true;
}

// Reads the children of a constructed node in turn.
class Children {
 public:
  explicit Children(const Node& parent)
      : p_(parent.content), end_(parent.content + parent.length) {}
  bool AtEnd() const { return p_ >= end_; }
  bool Next(Node* node) {
    if (!ReadTlv(p_, end_, node)) return false;
    p_ += node->total;
    return true;
  }
  bool Peek(uint8_t* tag) const {
    if (AtEnd()) return false;
    *tag = *p_;
    return true;
  }
  bool Expect(uint8_t tag, Node* node) { return Next(node) && node->tag == tag; }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

bool ReadSmallInteger(const Node& node, int* value) {
  if (node.tag != kTagInteger || node.length < 1 || node.length > 4) return false;
  long v = static_cast<int8_t>(node.content[0]);
  for (size_t i = 1; i < node.length; ++i) v = (v << 8) | node.content[i];
  *value = static_cast<int>(v);
  return true;
}

// OCTET STRING, primitive or constructed of OCTET STRINGs.
bool ReadOctets(const Node& node, std::string* out, int depth = 0) {
  if (node.tag == kTagOctetString) {
    *out += node.text();
    return true;
  }
  if (node.tag != (kTagOctetString | 0x20) || depth > kMaxDepth) return false;
  Children c(node);
  while (!c.AtEnd()) {
    Node part;
    if (!c.Next(&part) || !ReadOctets(part, out, depth + 1)) return false;
  }
  return true;
}

// AlgorithmIdentifier: the dotted identifier and, when the parameters are an OCTET STRING, the IV.
bool ReadAlgorithm(const Node& node, std::string* dotted, std::string* iv) {
  if (node.tag != kTagSequence) return false;
  Children c(node);
  Node oid;
  if (!c.Expect(kTagOid, &oid)) return false;
  *dotted = OidText(oid.content, oid.length);
  if (dotted->empty()) return false;
  if (!c.AtEnd()) {
    Node params;
    if (!c.Next(&params)) return false;
    if (params.tag == kTagOctetString && iv != nullptr) *iv = params.text();
  }
  return c.AtEnd();
}

bool ReadIssuerAndSerial(const Node& node, std::string* issuer, std::string* serial) {
  if (node.tag != kTagSequence) return false;
  Children c(node);
  Node name, number;
  if (!c.Expect(kTagSequence, &name) || !c.Expect(kTagInteger, &number) || !c.AtEnd()) return false;
  *issuer = name.bytes();
  *serial = number.bytes();
  return true;
}

// ---- attributes ----

std::string EncodeAttribute(const CrhScepAttribute& a) {
  std::string value;
  switch (a.kind) {
    case kScepContentType:
      value = OidDer(a.value);
      break;
    case kScepMessageDigest:
    case kScepSenderNonce:
    case kScepRecipientNonce:
      value = Tlv(kTagOctetString, a.value);
      break;
    case kScepTransactionId:
    case kScepMessageType:
      value = Tlv(kTagPrintable, a.value);
      break;
    default:
      Fatal("qm_encode_authenticated_attributes: attribute type has no valid value.");
  }
  if (value.empty()) return {};
  return Tlv(kTagSequence, OidDer(kAttributeOids[a.kind]) + Tlv(kTagSet, value));
}

// Reads one attribute; false when it is unknown (with the warning) or its value does not decode.
bool DecodeAttribute(const Node& node, CrhScepAttribute* out) {
  if (node.tag != kTagSequence) return false;
  Children c(node);
  Node oid, set, value;
  if (!c.Expect(kTagOid, &oid) || !c.Expect(kTagSet, &set)) return false;
  std::string dotted = OidText(oid.content, oid.length);
  int kind = -1;
  for (int k = 0; k < 8; ++k)
    if (dotted == kAttributeOids[k]) kind = k;
  if (kind < 0) {
    Warn("Skipping an unknown attribute of type " + dotted);
    return false;
  }
  Children values(set);
  if (!values.Next(&value)) return false;
  out->kind = kind;
  switch (kind) {
    case kScepContentType:
      if (value.tag != kTagOid) return false;
      out->value = OidText(value.content, value.length);
      return !out->value.empty();
    case kScepMessageDigest:
    case kScepSenderNonce:
    case kScepRecipientNonce:
      out->value.clear();
      return ReadOctets(value, &out->value);
    default:
      if (value.tag != kTagPrintable) return false;
      out->value = value.text();
      return true;
  }
}

// ---- primitives ----

const EVP_MD* DigestByName(const std::string& name) {
  if (name == "md5") return EVP_md5();
  if (name == "sha1") return EVP_sha1();
  if (name == "sha256") return EVP_sha256();
  return nullptr;
}

bool Digest(const EVP_MD* md, const std::string& data, std::string* out) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), buf, &n, md, nullptr) != 1) return false;
  out->assign(reinterpret_cast<char*>(buf), n);
  return true;
}

struct CipherFree {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// DES-CBC, DES-EDE-CBC or DES-EDE3-CBC by key length, without padding.
bool DesCbc(bool encrypt, const std::string& key, const std::string& iv, const std::string& in,
            std::string* out) {
  const char* name = key.size() == 8 ? "DES-CBC" : key.size() == 16 ? "DES-EDE-CBC" : "DES-EDE3-CBC";
  if ((key.size() != 8 && key.size() != 16 && key.size() != 24) || iv.size() != 8) return false;
  std::unique_ptr<EVP_CIPHER, CipherFree> cipher(
      EVP_CIPHER_fetch(CrhPkcs7LibraryContext(), name, nullptr));
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!cipher || !ctx) return false;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_CipherInit_ex2(ctx.get(), cipher.get(), k, v, encrypt ? 1 : 0, nullptr) != 1) return false;
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  out->assign(in.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  auto* o = reinterpret_cast<unsigned char*>(out->data());
  if (EVP_CipherUpdate(ctx.get(), o, &n1, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n1, &n2) != 1) {
    OPENSSL_cleanse(out->data(), out->size());
    return false;
  }
  out->resize(static_cast<size_t>(n1 + n2));
  return true;
}

void Wipe(std::string* s) {
  if (!s->empty()) OPENSSL_cleanse(s->data(), s->size());
  s->clear();
}

// ---- encoder ----

int EncodeContentInfo(CrhPkcs7* m, std::string* der);

int EncodeSigner(CrhSignerInfo* s, const std::string& content, std::string* der) {
  if (s->issuer.empty() || s->serial.empty()) return kPkcs7PartNotEncoded;
  const EVP_MD* md = DigestByName(s->digest_algorithm);
  AlgorithmOid(s->digest_algorithm);  // a name outside the table is fatal
  std::string set;
  if (s->key) {
    std::string digest;
    if (md == nullptr || !Digest(md, content, &digest)) return kPkcs7EncodingFailed;
    for (CrhScepAttribute& a : s->attributes)
      if (a.kind == kScepMessageDigest) a.value = digest;
  }
  for (const CrhScepAttribute& a : s->attributes) {
    std::string one = EncodeAttribute(a);
    if (one.empty()) return kPkcs7PartNotEncoded;
    set += one;
  }
  std::string attributes = Tlv(kTagSet, set);
  if (s->key) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t n = 0;
    int ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, md, nullptr, s->key.get()) == 1 &&
             EVP_DigestSign(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(attributes.data()),
                            attributes.size()) == 1;
    std::string sig(n, '\0');
    ok = ok && EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                              reinterpret_cast<const unsigned char*>(attributes.data()),
                              attributes.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) {
      Warn("Signing with the private key failed (reason: " + std::to_string(kPkcs7SigningFailed) + ")");
      return kPkcs7SigningFailed;
    }
    sig.resize(n);
    s->encrypted_digest = sig;
  }
  std::string body = SmallInteger(1) + Tlv(kTagSequence, s->issuer + s->serial) +
                     AlgorithmIdentifier(s->digest_algorithm, "") +
                     Tlv(kTagContext0, set) +
                     AlgorithmIdentifier(s->signature_algorithm, "") +
                     Tlv(kTagOctetString, s->encrypted_digest);
  *der = Tlv(kTagSequence, body);
  return kPkcs7Ok;
}

int EncodeSignedData(CrhPkcs7* m, std::string* der) {
  if (!m->inner) return kPkcs7NoContent;
  if (m->signers.empty()) return kPkcs7NoSigners;
  std::string inner;
  int r = EncodeContentInfo(m->inner.get(), &inner);
  if (r != kPkcs7Ok) return kPkcs7PartNotEncoded;
  std::vector<std::string> algorithms = m->digest_algorithms;
  if (algorithms.empty())
    for (const CrhSignerInfo& s : m->signers) {
      bool seen = false;
      for (const std::string& a : algorithms) seen = seen || a == s.digest_algorithm;
      if (!seen) algorithms.push_back(s.digest_algorithm);
    }
  std::string digests;
  for (const std::string& a : algorithms) digests += AlgorithmIdentifier(a, "");
  std::string signers;
  const std::string& content = m->inner->data;
  for (CrhSignerInfo& s : m->signers) {
    std::string one;
    r = EncodeSigner(&s, content, &one);
    if (r != kPkcs7Ok) return r;
    signers += one;
  }
  std::string body = SmallInteger(1) + Tlv(kTagSet, digests) + inner;
  if (!m->certificates.empty()) {
    std::string certs;
    for (const std::string& c : m->certificates) certs += c;
    body += Tlv(kTagContext0, certs);
  }
  if (!m->crls.empty()) {
    std::string crls;
    for (const std::string& c : m->crls) crls += c;
    body += Tlv(kTagContext1, crls);
  }
  body += Tlv(kTagSet, signers);
  *der = Tlv(kTagSequence, body);
  return kPkcs7Ok;
}

int EncodeEnvelopedData(CrhPkcs7* m, std::string* der) {
  if (m->recipients.empty()) return kPkcs7NoRecipients;
  std::string recipients;
  for (const CrhRecipientInfo& r : m->recipients) {
    if (r.issuer.empty() || r.serial.empty()) return kPkcs7PartNotEncoded;
    recipients += Tlv(kTagSequence, SmallInteger(0) + Tlv(kTagSequence, r.issuer + r.serial) +
                                        AlgorithmIdentifier(r.key_algorithm, "") +
                                        Tlv(kTagOctetString, r.encrypted_key));
  }
  std::string encrypted = Tlv(kTagSequence, OidDer(ContentTypeOid(m->inner_type)) +
                                                AlgorithmIdentifier(m->content_algorithm, m->iv) +
                                                Tlv(kTagImplicit0, m->encrypted_content));
  *der = Tlv(kTagSequence, SmallInteger(0) + Tlv(kTagSet, recipients) + encrypted);
  return kPkcs7Ok;
}

int EncodeContentInfo(CrhPkcs7* m, std::string* der) {
  std::string oid = OidDer(ContentTypeOid(m->type));
  if (!m->has_content) {
    if (m->type == kPkcs7SignedData || m->type == kPkcs7EnvelopedData) return kPkcs7NoContent;
    *der = Tlv(kTagSequence, oid);
    return kPkcs7Ok;
  }
  std::string content;
  int r = kPkcs7Ok;
  switch (m->type) {
    case kPkcs7Data:
      content = Tlv(kTagOctetString, m->data);
      break;
    case kPkcs7SignedData:
      r = EncodeSignedData(m, &content);
      break;
    case kPkcs7EnvelopedData:
      r = EncodeEnvelopedData(m, &content);
      break;
    default:
      if (m->raw_content.empty()) return kPkcs7PartNotEncoded;
      content = m->raw_content;
  }
  if (r != kPkcs7Ok) return r;
  *der = Tlv(kTagSequence, oid + Tlv(kTagContext0, content));
  return kPkcs7Ok;
}

// ---- decoder ----

int DecodeContentInfo(const Node& node, std::unique_ptr<CrhPkcs7>* out, int depth);

bool DecodeSigner(const Node& node, CrhSignerInfo* s) {
  if (node.tag != kTagSequence) return false;
  Children c(node);
  Node n;
  int version = 0;
  if (!c.Next(&n) || !ReadSmallInteger(n, &version)) return false;
  if (!c.Next(&n) || !ReadIssuerAndSerial(n, &s->issuer, &s->serial)) return false;
  std::string dotted;
  bool known = false;
  if (!c.Next(&n) || !ReadAlgorithm(n, &dotted, nullptr)) return false;
  s->digest_algorithm = AlgorithmName(dotted, &known);
  if (!c.Next(&n)) return false;
  if (n.tag == kTagContext0) {
    s->attributes_der = n.bytes();
    s->attributes_der[0] = static_cast<char>(kTagSet);  // signed as a SET
    Children attrs(n);
    while (!attrs.AtEnd()) {
      Node a;
      if (!attrs.Next(&a)) return false;
      CrhScepAttribute attribute;
      if (DecodeAttribute(a, &attribute)) s->attributes.push_back(attribute);
    }
    if (!c.Next(&n)) return false;
  }
  if (!ReadAlgorithm(n, &dotted, nullptr)) return false;
  s->signature_algorithm = AlgorithmName(dotted, &known);
  if (!c.Next(&n) || !ReadOctets(n, &s->encrypted_digest)) return false;
  if (!c.AtEnd() && (!c.Next(&n) || n.tag != kTagContext1 || !c.AtEnd())) return false;
  return true;
}

int DecodeSignedData(const Node& node, CrhPkcs7* m, int depth) {
  if (node.tag != kTagSequence) return kPkcs7StructureMismatch;
  Children c(node);
  Node n;
  if (!c.Next(&n) || !ReadSmallInteger(n, &m->version)) return kPkcs7StructureMismatch;
  if (m->version != 1) return kPkcs7WrongVersion;
  if (!c.Expect(kTagSet, &n)) return kPkcs7StructureMismatch;
  Children algorithms(n);
  while (!algorithms.AtEnd()) {
    Node a;
    std::string dotted;
    bool known = false;
    if (!algorithms.Next(&a) || !ReadAlgorithm(a, &dotted, nullptr)) return kPkcs7StructureMismatch;
    m->digest_algorithms.push_back(AlgorithmName(dotted, &known));
  }
  if (!c.Next(&n)) return kPkcs7StructureMismatch;
  int r = DecodeContentInfo(n, &m->inner, depth + 1);
  if (r != kPkcs7Ok) return r;
  if (!c.Next(&n)) return kPkcs7StructureMismatch;
  if (n.tag == kTagContext0) {
    Children certs(n);
    while (!certs.AtEnd()) {
      Node cert;
      if (!certs.Next(&cert) || cert.tag != kTagSequence) return kPkcs7StructureMismatch;
      m->certificates.push_back(cert.bytes());
    }
    if (!c.Next(&n)) return kPkcs7StructureMismatch;
  }
  if (n.tag == kTagContext1) {
    Children crls(n);
    while (!crls.AtEnd()) {
      Node crl;
      if (!crls.Next(&crl) || crl.tag != kTagSequence) return kPkcs7StructureMismatch;
      m->crls.push_back(crl.bytes());
    }
    if (!c.Next(&n)) return kPkcs7StructureMismatch;
  }
  if (n.tag != kTagSet || !c.AtEnd()) return kPkcs7StructureMismatch;
  Children signers(n);
  while (!signers.AtEnd()) {
    Node s;
    CrhSignerInfo signer;
    if (!signers.Next(&s) || !DecodeSigner(s, &signer)) return kPkcs7StructureMismatch;
    m->signers.push_back(std::move(signer));
  }
  return kPkcs7Ok;
}

// EncryptedContentInfo; `strict` asks for a content encryption in the tables (reason 15).
int DecodeEncryptedContent(const Node& node, CrhPkcs7* m, bool strict) {
  if (node.tag != kTagSequence) return kPkcs7StructureMismatch;
  Children c(node);
  Node n;
  if (!c.Expect(kTagOid, &n)) return kPkcs7StructureMismatch;
  m->inner_type = ContentTypeFromOid(OidText(n.content, n.length));
  if (m->inner_type == 0) return kPkcs7UnknownContentType;
  std::string dotted;
  bool known = false;
  if (!c.Next(&n) || !ReadAlgorithm(n, &dotted, &m->iv)) return kPkcs7StructureMismatch;
  m->content_algorithm = AlgorithmName(dotted, &known);
  if (strict && !known) return kPkcs7UnknownAlgorithm;
  if (c.AtEnd()) return kPkcs7Ok;
  if (!c.Next(&n) || !c.AtEnd()) return kPkcs7StructureMismatch;
  if (n.tag == kTagImplicit0) {
    m->encrypted_content = n.text();
    return kPkcs7Ok;
  }
  if (n.tag != kTagContext0) return kPkcs7StructureMismatch;
  // Constructed: exactly two OCTET STRINGs, joined in order.
  Children parts(n);
  Node a, b;
  if (!parts.Expect(kTagOctetString, &a) || !parts.Expect(kTagOctetString, &b) || !parts.AtEnd())
    return kPkcs7StructureMismatch;
  m->encrypted_content = a.text() + b.text();
  return kPkcs7Ok;
}

int DecodeEnvelopedData(const Node& node, CrhPkcs7* m) {
  if (node.tag != kTagSequence) return kPkcs7StructureMismatch;
  Children c(node);
  Node n;
  if (!c.Next(&n) || !ReadSmallInteger(n, &m->version)) return kPkcs7StructureMismatch;
  if (m->version != 0) return kPkcs7WrongVersion;
  if (!c.Expect(kTagSet, &n)) return kPkcs7StructureMismatch;
  Children recipients(n);
  while (!recipients.AtEnd()) {
    Node r, part;
    CrhRecipientInfo info;
    int version = 0;
    std::string dotted;
    bool known = false;
    if (!recipients.Expect(kTagSequence, &r)) return kPkcs7StructureMismatch;
    Children f(r);
    if (!f.Next(&part) || !ReadSmallInteger(part, &version) || !f.Next(&part) ||
        !ReadIssuerAndSerial(part, &info.issuer, &info.serial) || !f.Next(&part) ||
        !ReadAlgorithm(part, &dotted, nullptr) || !f.Next(&part) ||
        !ReadOctets(part, &info.encrypted_key) || !f.AtEnd())
      return kPkcs7StructureMismatch;
    info.key_algorithm = AlgorithmName(dotted, &known);
    m->recipients.push_back(std::move(info));
  }
  if (!c.Next(&n) || !c.AtEnd()) return kPkcs7StructureMismatch;
  return DecodeEncryptedContent(n, m, false);
}

// The other three types are checked for their version and algorithms and kept as read.
int DecodeOther(const Node& node, CrhPkcs7* m) {
  if (node.tag != kTagSequence) return kPkcs7StructureMismatch;
  Children c(node);
  Node n;
  if (!c.Next(&n) || !ReadSmallInteger(n, &m->version)) return kPkcs7StructureMismatch;
  int wanted = m->type == kPkcs7SignedAndEnvelopedData ? 1 : 0;
  if (m->version != wanted) return kPkcs7WrongVersion;
  std::string dotted;
  bool known = false;
  CrhPkcs7 scratch;
  if (m->type == kPkcs7SignedAndEnvelopedData) {
    if (!c.Expect(kTagSet, &n) || !c.Expect(kTagSet, &n)) return kPkcs7StructureMismatch;
    Children algorithms(n);
    while (!algorithms.AtEnd()) {
      Node a;
      if (!algorithms.Next(&a) || !ReadAlgorithm(a, &dotted, nullptr)) return kPkcs7StructureMismatch;
      AlgorithmName(dotted, &known);
      if (!known || DigestByName(AlgorithmName(dotted, &known)) == nullptr) return kPkcs7UnknownAlgorithm;
    }
    if (!c.Next(&n)) return kPkcs7StructureMismatch;
    int r = DecodeEncryptedContent(n, &scratch, true);
    if (r != kPkcs7Ok) return r;
  } else if (m->type == kPkcs7DigestedData) {
    if (!c.Next(&n) || !ReadAlgorithm(n, &dotted, nullptr)) return kPkcs7StructureMismatch;
    if (DigestByName(AlgorithmName(dotted, &known)) == nullptr) return kPkcs7UnknownAlgorithm;
  } else {
    if (!c.Next(&n)) return kPkcs7StructureMismatch;
    int r = DecodeEncryptedContent(n, &scratch, true);
    if (r != kPkcs7Ok) return r;
  }
  m->raw_content = node.bytes();
  return kPkcs7Ok;
}

int DecodeContentInfo(const Node& node, std::unique_ptr<CrhPkcs7>* out, int depth) {
  if (depth > 4 || node.tag != kTagSequence) return kPkcs7NotContentInfo;
  Children c(node);
  Node oid;
  if (!c.Next(&oid) || oid.tag != kTagOid) return kPkcs7NotContentInfo;
  auto m = std::make_unique<CrhPkcs7>();
  m->type = ContentTypeFromOid(OidText(oid.content, oid.length));
  if (m->type == 0) return kPkcs7UnknownContentType;
  if (c.AtEnd()) {
    m->has_content = false;
    *out = std::move(m);
    return kPkcs7Ok;
  }
  Node wrapper, content;
  if (!c.Next(&wrapper) || wrapper.tag != kTagContext0 || !c.AtEnd()) return kPkcs7NotContentInfo;
  Children inside(wrapper);
  if (!inside.Next(&content) || !inside.AtEnd()) return kPkcs7StructureMismatch;
  int r = kPkcs7Ok;
  switch (m->type) {
    case kPkcs7Data:
      if (!ReadOctets(content, &m->data)) r = kPkcs7StructureMismatch;
      break;
    case kPkcs7SignedData:
      r = DecodeSignedData(content, m.get(), depth);
      break;
    case kPkcs7EnvelopedData:
      r = DecodeEnvelopedData(content, m.get());
      break;
    default:
      r = DecodeOther(content, m.get());
  }
  if (r != kPkcs7Ok) return r;
  *out = std::move(m);
  return kPkcs7Ok;
}

std::string NameDer(const std::string& text) {
  X509_NAME* name = nullptr;
  if (CkNameFromText(text.c_str(), &name) != 0 || name == nullptr) return {};
  unsigned char* out = nullptr;
  int n = i2d_X509_NAME(name, &out);
  X509_NAME_free(name);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

}  // namespace

OSSL_LIB_CTX* CrhPkcs7LibraryContext() {
  static OSSL_LIB_CTX* context = [] {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    if (ctx != nullptr) {
      OSSL_PROVIDER_load(ctx, "default");
      OSSL_PROVIDER_load(ctx, "legacy");
    }
    return ctx;
  }();
  return context;
}

CrhScepAttribute CrhScepContentTypeAttribute(int content_type) {
  return {kScepContentType, ContentTypeOid(content_type)};
}
CrhScepAttribute CrhScepMessageDigestAttribute() { return {kScepMessageDigest, {}}; }
CrhScepAttribute CrhScepTransactionIdAttribute(const std::string& id) { return {kScepTransactionId, id}; }
CrhScepAttribute CrhScepMessageTypeAttribute(const std::string& type) { return {kScepMessageType, type}; }
CrhScepAttribute CrhScepSenderNonceAttribute(const std::string& nonce) { return {kScepSenderNonce, nonce}; }
CrhScepAttribute CrhScepRecipientNonceAttribute(const std::string& nonce) {
  return {kScepRecipientNonce, nonce};
}

int ssh_pkcs7_recursive_encode(CrhPkcs7* message, std::string* der) {
  if (message == nullptr || der == nullptr) return kPkcs7EncodingFailed;
  return EncodeContentInfo(message, der);
}

int ssh_pkcs7_recursive_decode(const uint8_t* der, size_t length, std::unique_ptr<CrhPkcs7>* message) {
  Node top;
  if (der == nullptr || !ReadTlv(der, der + length, &top) || top.total != length)
    return kPkcs7NotContentInfo;
  std::unique_ptr<CrhPkcs7> m;
  int r = DecodeContentInfo(top, &m, 0);
  if (r == kPkcs7Ok) *message = std::move(m);
  return r;
}

bool ssh_pkcs7_decode_certs(const uint8_t* der, size_t length, std::vector<std::string>* certs) {
  std::unique_ptr<CrhPkcs7> m;
  if (ssh_pkcs7_recursive_decode(der, length, &m) != kPkcs7Ok || m->type != kPkcs7SignedData) {
    Warn("ssh_pkcs7_decode_certs: Asn.1 decoder failure.");
    return false;
  }
  *certs = m->certificates;
  return true;
}

bool crh_scep_issuer_and_subject(const std::string& issuer, const std::string& subject,
                                 std::string* der) {
  std::string a = NameDer(issuer), b = NameDer(subject);
  if (a.empty() || b.empty()) return false;
  *der = Tlv(kTagSequence, a + b);
  return true;
}

bool CrhPkcs7Envelope(const std::string& plain, const std::string& recipient_issuer,
                      const std::string& recipient_serial, EVP_PKEY* recipient_key,
                      CrhPkcs7* message) {
  if (recipient_key == nullptr) return false;  // a CA certificate whose key OpenSSL cannot read
  std::string key(8, '\0'), iv(8, '\0');
  if (RAND_priv_bytes(reinterpret_cast<unsigned char*>(key.data()), 8) != 1 ||
      RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), 8) != 1)
    return false;
  for (char& byte : key) {  // odd parity: the low bit completes an odd count of ones
    unsigned b = static_cast<unsigned char>(byte) & 0xfe;
    byte = static_cast<char>(b | ((__builtin_popcount(b) & 1) ? 0 : 1));
  }
  size_t pad = 8 - plain.size() % 8;
  std::string padded = plain + std::string(pad, static_cast<char>(pad));
  std::string encrypted;
  bool ok = DesCbc(true, key, iv, padded, &encrypted);
  Wipe(&padded);
  std::string wrapped;
  if (ok) {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(recipient_key, nullptr));
    size_t n = 0;
    ok = ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_encrypt(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(key.data()),
                          key.size()) == 1;
    wrapped.assign(n, '\0');
    ok = ok && EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(wrapped.data()), &n,
                                reinterpret_cast<const unsigned char*>(key.data()), key.size()) == 1;
    wrapped.resize(n);
  }
  Wipe(&key);
  if (!ok) return false;
  message->type = kPkcs7EnvelopedData;
  message->has_content = true;
  message->version = 0;
  message->inner_type = kPkcs7Data;
  message->recipients.clear();
  CrhRecipientInfo info;
  info.issuer = recipient_issuer;
  info.serial = recipient_serial;
  info.encrypted_key = wrapped;
  message->recipients.push_back(std::move(info));
  message->content_algorithm = "des-cbc";
  message->iv = iv;
  message->encrypted_content = encrypted;
  return true;
}

void CrhPkcs7SignedData(const std::string& content, CrhSignerInfo signer, CrhPkcs7* message) {
  message->type = kPkcs7SignedData;
  message->has_content = true;
  message->version = 1;
  message->inner = std::make_unique<CrhPkcs7>();
  message->inner->type = kPkcs7Data;
  message->inner->data = content;
  message->signers.clear();
  message->signers.push_back(std::move(signer));
}

bool CrhPkcs7Open(const CrhPkcs7& message, EVP_PKEY* private_key, std::string* plain) {
  if (message.type != kPkcs7EnvelopedData || message.recipients.empty()) return false;
  const std::string& wrapped = message.recipients.front().encrypted_key;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(private_key, nullptr));
  size_t n = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(wrapped.data());
  bool ok = ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_decrypt(ctx.get(), nullptr, &n, in, wrapped.size()) == 1;
  std::string key(n, '\0');
  ok = ok && EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(key.data()), &n, in,
                              wrapped.size()) == 1;
  if (!ok) {
    Wipe(&key);
    Warn("Couldn't decrypt the DES key (reason: 9)");
    return false;
  }
  key.resize(n);
  if ((n != 8 && n != 16 && n != 24) || message.iv.size() != 8) {
    Wipe(&key);
    Warn("Couldn't allocate crypto context (reason: 9)");
    return false;
  }
  const std::string& cipher = message.encrypted_content;
  std::string out;
  ok = !cipher.empty() && cipher.size() % 8 == 0 && DesCbc(false, key, message.iv, cipher, &out);
  Wipe(&key);
  if (ok) {
    // The padding: a count of 1 to 8, no longer than the text, every byte equal to it.
    size_t count = out.empty() ? 0 : static_cast<unsigned char>(out.back());
    ok = count >= 1 && count <= 8 && count <= out.size();
    for (size_t i = 0; ok && i < count; ++i)
      ok = static_cast<unsigned char>(out[out.size() - 1 - i]) == count;
    if (ok) out.resize(out.size() - count);
  }
  if (!ok) {
    Wipe(&out);
    Warn("Couldn't decrypt the data (reason: 9)");
    return false;
  }
  *plain = std::move(out);
  return true;
}

bool CrhPkcs7VerifyFirstSigner(const CrhPkcs7& message, EVP_PKEY* public_key) {
  if (message.type != kPkcs7SignedData || message.signers.empty() || !message.inner ||
      public_key == nullptr)
    return false;
  const CrhSignerInfo& s = message.signers.front();
  const EVP_MD* md = DigestByName(s.digest_algorithm);
  if (md == nullptr || s.attributes_der.empty()) return false;
  std::string digest;
  const CrhScepAttribute* carried = CrhPkcs7FirstSignerAttribute(message, kScepMessageDigest);
  if (carried == nullptr || !Digest(md, message.inner->data, &digest) || digest != carried->value)
    return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, public_key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(s.encrypted_digest.data()),
                             s.encrypted_digest.size(),
                             reinterpret_cast<const unsigned char*>(s.attributes_der.data()),
                             s.attributes_der.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

const CrhScepAttribute* CrhPkcs7FirstSignerAttribute(const CrhPkcs7& message, int kind) {
  if (message.signers.empty()) return nullptr;
  for (const CrhScepAttribute& a : message.signers.front().attributes)
    if (a.kind == kind) return &a;
  return nullptr;
}

}  // namespace certkeeper
