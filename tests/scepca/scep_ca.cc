#include "tests/scepca/scep_ca.h"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace scepca {
namespace {

constexpr char kTransId[] = "2.16.840.1.113733.1.9.7";
constexpr char kMessageType[] = "2.16.840.1.113733.1.9.2";
constexpr char kPkiStatus[] = "2.16.840.1.113733.1.9.3";
constexpr char kFailInfo[] = "2.16.840.1.113733.1.9.4";
constexpr char kSenderNonce[] = "2.16.840.1.113733.1.9.5";
constexpr char kRecipientNonce[] = "2.16.840.1.113733.1.9.6";
constexpr char kUnknown[] = "1.3.6.1.4.1.99999.1";

int Nid(const char* oid, const char* name) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  int nid = OBJ_txt2nid(oid);
  return nid != NID_undef ? nid : OBJ_create(oid, name, name);
}

std::string Bio(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string Der(PKCS7* p7) {
  unsigned char* out = nullptr;
  int n = i2d_PKCS7(p7, &out);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

std::string Der(X509* x) {
  unsigned char* out = nullptr;
  int n = i2d_X509(x, &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

// ---- BER of the envelope ----

// One TLV of definite length at `at`: its tag, header size and content size.
struct Tlv {
  uint8_t tag = 0;
  size_t header = 0;
  size_t length = 0;
};

bool ReadTlv(const std::string& d, size_t at, Tlv* t) {
  if (at + 2 > d.size()) return false;
  t->tag = static_cast<uint8_t>(d[at]);
  const auto first = static_cast<uint8_t>(d[at + 1]);
  if (first < 0x80) {
    t->header = 2;
    t->length = first;
  } else {
    const size_t n = first & 0x7f;
    if (n == 0 || n > 4 || at + 2 + n > d.size()) return false;
    t->length = 0;
    for (size_t i = 0; i < n; ++i) t->length = (t->length << 8) | static_cast<uint8_t>(d[at + 2 + i]);
    t->header = 2 + n;
  }
  return t->length <= d.size() - at - t->header;
}

// The children of the constructed TLV at `at`, each as its whole bytes.
std::vector<std::string> Children(const std::string& d, size_t at) {
  std::vector<std::string> out;
  Tlv t;
  if (!ReadTlv(d, at, &t)) return out;
  for (size_t p = at + t.header, end = at + t.header + t.length; p < end;) {
    Tlv c;
    if (!ReadTlv(d, p, &c) || p + c.header + c.length > end) return {};
    out.push_back(d.substr(p, c.header + c.length));
    p += c.header + c.length;
  }
  return out;
}

std::string Indefinite(uint8_t tag, const std::vector<std::string>& children) {
  std::string out{static_cast<char>(tag), static_cast<char>(0x80)};
  for (const std::string& c : children) out += c;
  return out + std::string(2, '\0');
}

std::string OctetString(const std::string& bytes) {
  std::string out(1, '\x04');
  const size_t n = bytes.size();
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back('\x82');
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  }
  return out + bytes;
}

// The DER envelope (ContentInfo { envelopedData, [0] EnvelopedData { version, recipients,
// EncryptedContentInfo { type, algorithm, [0] IMPLICIT octets } } }) in BER: every container on
// the way in the indefinite form, the octets a constructed [0] of two OCTET STRINGs. Empty when
// the DER is not of that shape.
std::string ConstructedEnvelope(const std::string& der) {
  const auto info = Children(der, 0);
  if (info.size() != 2) return {};
  const auto outer = Children(info[1], 0);
  if (outer.size() != 1) return {};
  const auto env = Children(outer[0], 0);
  if (env.size() != 3) return {};
  const auto eci = Children(env[2], 0);
  Tlv content;
  if (eci.size() != 3 || !ReadTlv(eci[2], 0, &content) || content.tag != 0x80 || content.length < 2) return {};
  const std::string octets = eci[2].substr(content.header);
  const size_t half = octets.size() / 2;
  const std::string parts = Indefinite(0xa0, {OctetString(octets.substr(0, half)), OctetString(octets.substr(half))});
  return Indefinite(0x30, {info[0], Indefinite(0xa0, {Indefinite(0x30, {env[0], env[1], Indefinite(0x30, {eci[0], eci[1], parts})})})});
}

std::string Base64Decode(const std::string& text) {
  std::string clean;
  for (char c : text)
    if (c != '\n' && c != '\r' && c != ' ') clean.push_back(c);
  std::string out(clean.size(), '\0');
  EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
  int n = 0, fin = 0;
  EVP_DecodeInit(ctx);
  int ok = EVP_DecodeUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                            reinterpret_cast<const unsigned char*>(clean.data()),
                            static_cast<int>(clean.size()));
  if (ok >= 0) ok = EVP_DecodeFinal(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &fin);
  EVP_ENCODE_CTX_free(ctx);
  if (ok < 0) return {};
  out.resize(static_cast<size_t>(n + fin));
  return out;
}

void AddExt(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* MakeCert(const std::string& cn, long serial, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
               bool ca) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Morvask Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 10L * 365 * 86400);
  X509_set_pubkey(x, key);
  if (ca) {
    AddExt(x, x, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x, x, NID_key_usage, "keyCertSign,cRLSign,digitalSignature");
  } else {
    AddExt(x, issuer, NID_basic_constraints, "CA:FALSE");
    AddExt(x, issuer, NID_key_usage, "digitalSignature,keyEncipherment");
  }
  X509_sign(x, issuer_key != nullptr ? issuer_key : key, EVP_sha256());
  return x;
}

std::string AttributeText(PKCS7_SIGNER_INFO* si, const char* oid, const char* name) {
  ASN1_TYPE* t = PKCS7_get_signed_attribute(si, Nid(oid, name));
  if (t == nullptr || (t->type != V_ASN1_PRINTABLESTRING && t->type != V_ASN1_OCTET_STRING)) return {};
  const ASN1_STRING* s = t->value.asn1_string;
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

}  // namespace

struct ScepCa::State {
  Options options;
  EVP_PKEY* ca_key = nullptr;
  X509* ca_cert = nullptr;
  EVP_PKEY* ra_key = nullptr;
  X509* ra_cert = nullptr;
  EVP_PKEY* impostor_key = nullptr;
  X509* impostor_cert = nullptr;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mu;
  std::deque<Step> script;                    // guarded by mu
  std::vector<Recorded> requests;             // guarded by mu
  std::map<std::string, std::string> csrs;    // transaction id -> PKCS#10; guarded by mu
  long next_serial = 1000;                    // guarded by mu

  ~State() {
    X509_free(ca_cert);
    X509_free(ra_cert);
    X509_free(impostor_cert);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(ra_key);
    EVP_PKEY_free(impostor_key);
  }

  void Serve(const httplib::Request& req, httplib::Response& res);
  void PkiOperation(const std::string& message, httplib::Response& res);
  X509* Issue(const std::string& csr_der);
  std::string Answer(const Step& step, const Recorded& rec, X509* requester, X509* issued);
};

void ScepCa::State::Serve(const httplib::Request& req, httplib::Response& res) {
  const std::string operation = req.get_param_value("operation");
  if (operation == "GetCACaps") {
    std::lock_guard<std::mutex> lock(mu);
    Recorded rec;
    rec.operation = operation;
    requests.push_back(rec);
    res.set_content("DES3\n", "text/plain");
    return;
  }
  if (operation == "GetCACert") {
    {
      std::lock_guard<std::mutex> lock(mu);
      Recorded rec;
      rec.operation = operation;
      requests.push_back(rec);
    }
    if (ra_cert == nullptr) {
      res.set_content(Der(ca_cert), "application/x-x509-ca-cert");
      return;
    }
    PKCS7* p7 = PKCS7_new();
    PKCS7_set_type(p7, NID_pkcs7_signed);
    PKCS7_content_new(p7, NID_pkcs7_data);
    PKCS7_add_certificate(p7, ca_cert);
    PKCS7_add_certificate(p7, ra_cert);
    res.set_content(Der(p7), "application/x-x509-ca-ra-cert");
    PKCS7_free(p7);
    return;
  }
  if (operation == "PKIOperation") {
    PkiOperation(req.get_param_value("message"), res);
    return;
  }
  res.status = 400;
}

X509* ScepCa::State::Issue(const std::string& csr_der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(csr_der.data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(csr_der.size()));
  if (req == nullptr) return nullptr;
  X509* x = X509_new();
  X509_set_version(x, 2);
  {
    std::lock_guard<std::mutex> lock(mu);
    ASN1_INTEGER_set(X509_get_serialNumber(x), next_serial++);
  }
  X509_set_subject_name(x, X509_REQ_get_subject_name(req));
  X509_set_issuer_name(x, X509_get_subject_name(ca_cert));
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 365L * 86400);
  EVP_PKEY* key = X509_REQ_get_pubkey(req);
  X509_set_pubkey(x, key);
  EVP_PKEY_free(key);
  X509_REQ_free(req);
  X509_sign(x, ca_key, EVP_sha256());
  return x;
}

void ScepCa::State::PkiOperation(const std::string& message, httplib::Response& res) {
  Recorded rec;
  rec.operation = "PKIOperation";
  const std::string der = Base64Decode(message);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
  X509* requester = nullptr;
  X509* issued = nullptr;
  if (p7 != nullptr && PKCS7_type_is_signed(p7)) {
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7), 0);
    if (si != nullptr) {
      for (int i = 0; i < sk_X509_ATTRIBUTE_num(si->auth_attr); ++i) {
        char text[80];
        OBJ_obj2txt(text, sizeof(text), X509_ATTRIBUTE_get0_object(sk_X509_ATTRIBUTE_value(si->auth_attr, i)), 1);
        rec.attribute_oids.push_back(text);
      }
      rec.transaction_id = AttributeText(si, kTransId, "transId");
      rec.message_type = AttributeText(si, kMessageType, "messageType");
      rec.sender_nonce = AttributeText(si, kSenderNonce, "senderNonce");
      rec.recipient_nonce = AttributeText(si, kRecipientNonce, "recipientNonce");
    }
    STACK_OF(X509)* certs = p7->d.sign->cert;
    if (certs != nullptr && sk_X509_num(certs) > 0) requester = sk_X509_value(certs, 0);
    BIO* out = BIO_new(BIO_s_mem());
    // The signature over the attributes in the order received.
    rec.signature_ok = PKCS7_verify(p7, nullptr, nullptr, nullptr, out, PKCS7_NOVERIFY) == 1;
    const std::string inner = Bio(out);
    BIO_free(out);
    const unsigned char* q = reinterpret_cast<const unsigned char*>(inner.data());
    PKCS7* env = d2i_PKCS7(nullptr, &q, static_cast<long>(inner.size()));
    if (env != nullptr && PKCS7_type_is_enveloped(env)) {
      const X509_ALGOR* alg = env->d.enveloped->enc_data->algorithm;
      rec.cipher = OBJ_nid2sn(OBJ_obj2nid(alg->algorithm));
      struct Try {
        const char* who;
        EVP_PKEY* key;
        X509* cert;
      } tries[] = {{"ra", ra_key, ra_cert}, {"ca", ca_key, ca_cert}};
      for (const Try& t : tries) {
        if (t.key == nullptr || !rec.opened_by.empty()) continue;
        BIO* plain = BIO_new(BIO_s_mem());
        ERR_set_mark();
        if (PKCS7_decrypt(env, t.key, t.cert, plain, 0) == 1) {
          rec.opened_by = t.who;
          rec.content = Bio(plain);
        }
        ERR_pop_to_mark();
        BIO_free(plain);
      }
    }
    PKCS7_free(env);
  }
  if (rec.message_type == "19" && !rec.content.empty()) {
    const unsigned char* q = reinterpret_cast<const unsigned char*>(rec.content.data());
    X509_REQ* req = d2i_X509_REQ(nullptr, &q, static_cast<long>(rec.content.size()));
    if (req != nullptr) {
      int i = X509_REQ_get_attr_by_NID(req, NID_pkcs9_challengePassword, -1);
      X509_ATTRIBUTE* a = i >= 0 ? X509_REQ_get_attr(req, i) : nullptr;
      ASN1_TYPE* t = a != nullptr ? X509_ATTRIBUTE_get0_type(a, 0) : nullptr;
      if (t != nullptr && t->value.asn1_string != nullptr)
        rec.challenge_password.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(t->value.asn1_string)),
                                      static_cast<size_t>(ASN1_STRING_length(t->value.asn1_string)));
      X509_REQ_free(req);
    }
  }
  Step step;
  std::string csr;
  {
    std::lock_guard<std::mutex> lock(mu);
    requests.push_back(rec);
    if (!script.empty()) {
      step = script.front();
      script.pop_front();
    }
    if (rec.message_type == "19" && !rec.content.empty()) csrs[rec.transaction_id] = rec.content;
    auto it = csrs.find(rec.transaction_id);
    if (it != csrs.end()) csr = it->second;
  }
  const bool success = step.reply == Reply::kSuccess || step.reply == Reply::kContentTypePrefix ||
                       step.reply == Reply::kUnknownAttribute || step.reply == Reply::kConstructedContent ||
                       step.reply == Reply::kWrongSigner ||
                       step.reply == Reply::kReplayedNonce || step.reply == Reply::kReplayedTransaction;
  if (step.reply == Reply::kNotFound) {
    res.status = 404;
  } else if (step.reply == Reply::kGarbage) {
    res.set_content("this is not a PKCS#7 message", "application/x-pki-message");
  } else if (requester == nullptr || !rec.signature_ok || rec.opened_by.empty()) {
    step = Step{Reply::kFailure, 1};  // badMessageCheck
    res.set_content(Answer(step, rec, requester, nullptr), "application/x-pki-message");
  } else {
    if (success && !csr.empty()) issued = Issue(csr);
    if (success && issued == nullptr) step = Step{Reply::kFailure, 4};  // badCertId
    std::string body = Answer(step, rec, requester, issued);
    if (step.reply == Reply::kContentTypePrefix)
      body = "Content-type: application/x-pki-message\r\n\r\n" + body;
    res.set_content(body, "application/x-pki-message");
  }
  X509_free(issued);
  PKCS7_free(p7);
}

std::string ScepCa::State::Answer(const Step& step, const Recorded& rec, X509* requester, X509* issued) {
  std::string content;
  if (issued != nullptr && requester != nullptr) {
    PKCS7* certs = PKCS7_new();
    PKCS7_set_type(certs, NID_pkcs7_signed);
    PKCS7_content_new(certs, NID_pkcs7_data);
    PKCS7_add_certificate(certs, issued);
    const std::string certs_der = Der(certs);
    PKCS7_free(certs);
    STACK_OF(X509)* to = sk_X509_new_null();
    sk_X509_push(to, requester);
    BIO* in = BIO_new_mem_buf(certs_der.data(), static_cast<int>(certs_der.size()));
    PKCS7* env = PKCS7_encrypt(to, in, options.triple_des ? EVP_des_ede3_cbc() : EVP_des_cbc(), PKCS7_BINARY);
    BIO_free(in);
    sk_X509_free(to);
    content = env != nullptr ? Der(env) : std::string();
    PKCS7_free(env);
    if (step.reply == Reply::kConstructedContent) content = ConstructedEnvelope(content);
  }
  X509* signer_cert = ra_cert != nullptr ? ra_cert : ca_cert;
  EVP_PKEY* signer_key = ra_key != nullptr ? ra_key : ca_key;
  if (step.reply == Reply::kWrongSigner) {
    signer_cert = impostor_cert;
    signer_key = impostor_key;
  }
  PKCS7* p7 = PKCS7_sign(nullptr, nullptr, nullptr, nullptr, PKCS7_PARTIAL | PKCS7_BINARY);
  PKCS7_SIGNER_INFO* si = PKCS7_sign_add_signer(p7, signer_cert, signer_key, EVP_md5(), PKCS7_NOSMIMECAP);
  auto printable = [&](const char* oid, const char* name, const std::string& text) {
    ASN1_PRINTABLESTRING* s = ASN1_PRINTABLESTRING_new();
    ASN1_STRING_set(s, text.data(), static_cast<int>(text.size()));
    PKCS7_add_signed_attribute(si, Nid(oid, name), V_ASN1_PRINTABLESTRING, s);
  };
  auto octets = [&](const char* oid, const char* name, const std::string& bytes) {
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
    ASN1_STRING_set(s, bytes.data(), static_cast<int>(bytes.size()));
    PKCS7_add_signed_attribute(si, Nid(oid, name), V_ASN1_OCTET_STRING, s);
  };
  printable(kTransId, "transId", step.reply == Reply::kReplayedTransaction ? "1" : rec.transaction_id);
  printable(kMessageType, "messageType", "3");
  const char* status = issued != nullptr ? "0" : step.reply == Reply::kPending ? "3" : "2";
  printable(kPkiStatus, "pkiStatus", status);
  if (status[0] == '2' && step.fail_info >= 0) printable(kFailInfo, "failInfo", std::to_string(step.fail_info));
  std::string nonce(16, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), 16);
  octets(kSenderNonce, "senderNonce", nonce);
  octets(kRecipientNonce, "recipientNonce",
         step.reply == Reply::kReplayedNonce ? std::string(16, '\x01') : rec.sender_nonce);
  if (step.reply == Reply::kUnknownAttribute) printable(kUnknown, "unknownAttr", "what");
  BIO* data = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  PKCS7_final(p7, data, PKCS7_BINARY);
  BIO_free(data);
  std::string der = Der(p7);
  PKCS7_free(p7);
  return der;
}

ScepCa::ScepCa(Options options) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.options = std::move(options);
  // Single DES needs the legacy provider. Both stay loaded for the process: unloading them again
  // would leave the process's later crypto (the test's own) without any provider.
  static const bool providers = [] {
    OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER_load(nullptr, "legacy");
    return true;
  }();
  (void)providers;
  if (s.options.ca_cert != nullptr && s.options.ca_key != nullptr) {
    X509_up_ref(s.options.ca_cert);
    EVP_PKEY_up_ref(s.options.ca_key);
    s.ca_cert = s.options.ca_cert;
    s.ca_key = s.options.ca_key;
  } else {
    s.ca_key = EVP_RSA_gen(static_cast<unsigned>(s.options.rsa_bits));
    s.ca_cert = MakeCert(s.options.ca_name, 1, s.ca_key, nullptr, nullptr, true);
  }
  s.options.ca_cert = nullptr;  // not kept past the constructor
  s.options.ca_key = nullptr;
  s.next_serial = s.options.first_serial;
  if (s.options.with_ra) {
    s.ra_key = EVP_RSA_gen(static_cast<unsigned>(s.options.rsa_bits));
    s.ra_cert = MakeCert(s.options.ca_name + " RA", 2, s.ra_key, s.ca_cert, s.ca_key, false);
  }
  s.impostor_key = EVP_RSA_gen(static_cast<unsigned>(s.options.rsa_bits));
  s.impostor_cert = MakeCert("Impostor", 3, s.impostor_key, nullptr, nullptr, true);
}

ScepCa::~ScepCa() { Stop(); }

bool ScepCa::Start() {
  auto state = state_;
  state->server = std::make_unique<httplib::Server>();
  state->server->Get(".*", [state](const httplib::Request& req, httplib::Response& res) {
    state->Serve(req, res);
  });
  // One request per connection: a stop never waits for an idle client's keep-alive.
  state->server->set_keep_alive_max_count(1);
  state->port = state->server->bind_to_any_port("127.0.0.1");
  if (state->port <= 0) return false;
  state->thread = std::thread([state] { state->server->listen_after_bind(); });
  // A stop before the listen loop runs would be lost (and the join would wait for ever).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!state->server->is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return state->server->is_running();
}

void ScepCa::Stop() {
  if (state_->thread.joinable()) {
    state_->server->stop();
    state_->thread.join();
  }
  state_->server.reset();  // its handler holds the state
}

int ScepCa::port() const { return state_->port; }
std::string ScepCa::Url() const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + "/cgi-bin/pkiclient.exe";
}
X509* ScepCa::ca_cert() const { return state_->ca_cert; }
X509* ScepCa::ra_cert() const { return state_->ra_cert; }

std::string ScepCa::CaCertPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, state_->ca_cert);
  std::string pem = Bio(bio);
  BIO_free(bio);
  return pem;
}

void ScepCa::Script(std::vector<Step> steps) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->script.assign(steps.begin(), steps.end());
}

std::vector<Recorded> ScepCa::Requests() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->requests;
}

int ScepCa::Count(const std::string& message_type) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  int n = 0;
  for (const Recorded& r : state_->requests)
    if (r.operation == "PKIOperation" && r.message_type == message_type) ++n;
  return n;
}

}  // namespace scepca
