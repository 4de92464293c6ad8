// Map: escaping and numbers; names, serials and the self-signed certificate; answer reading;
// the client's three requests; the polling reference.
#include "cert/handler/scep_client.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "cert/common/crh_packet.h"
#include "cert/common/crh_pem.h"
#include "suite/lib/certkit/certkit.h"

namespace certkeeper {
namespace {

// Client side of SCEP enrolment: it fetches the CA certificate, sends a PKCS#10 request and polls
// while the answer is pending, all as HTTP GETs. A CrhScepTransaction carries keys, nonces,
// identifier and state from request to answer and passes to the callback at the end. PkcsReq and
// Poll prepare the content, Send envelopes, signs and transmits it, and CrhScepReadAnswer checks
// the reply against the same transaction. Polling needs state 2, which comes from a pending answer
// or from a reference saved as text and restored later.
constexpr char kModule[] = "cert_request_cep";
// In seconds: 5 * 365 * 86400, so leap days are not counted.
constexpr int64_t kSelfSignedLifetime = 157680000;

void Warn(const std::string& line) { CrhDebug(kModule, 1, line); }

// DER of a DN given as text. An empty result means the text did not parse or encode, and callers
// test for that instead of a separate error.
std::string NameDerFromText(const std::string& text) {
  X509_NAME* name = nullptr;
  if (CkNameFromText(text.c_str(), &name) != CK_OK || name == nullptr) return {};
  unsigned char* out = nullptr;
  int n = i2d_X509_NAME(name, &out);
  X509_NAME_free(name);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

std::string NameTextFromDer(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()));
  if (name == nullptr) return {};
  char* text = nullptr;
  uint32_t length = 0;
  std::string out;
  if (CkNameToText(name, &text, &length) == CK_OK) {
    out.assign(text, length);
    // The buffer is released with its size, which is one more than the text length.
    CkFree(text, length + 1);
  }
  X509_NAME_free(name);
  return out;
}

// Runs an OpenSSL i2d function with a null output pointer, so OpenSSL allocates the buffer and it
// must go back through OPENSSL_free. Empty on failure.
template <typename T, typename F>
std::string ToDer(T* obj, F f) {
  unsigned char* out = nullptr;
  int n = f(obj, &out);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

ASN1_INTEGER* IntegerFromMagnitude(const std::vector<uint8_t>& magnitude) {
  BIGNUM* bn = BN_bin2bn(magnitude.data(), static_cast<int>(magnitude.size()), nullptr);
  ASN1_INTEGER* i = bn != nullptr ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  BN_free(bn);
  return i;
}

// DER INTEGER of an unsigned big-endian number. Leading zero bytes vanish and a set top bit gains
// a zero byte: {0x80} becomes 02 02 00 80. An empty magnitude encodes as zero.
std::string SerialDer(const std::vector<uint8_t>& magnitude) {
  ASN1_INTEGER* i = IntegerFromMagnitude(magnitude);
  std::string der = i != nullptr ? ToDer(i, i2d_ASN1_INTEGER) : std::string();
  ASN1_INTEGER_free(i);
  return der;
}

// Reverse of SerialDer, used to store the CA serial in the polling reference. Zero comes back as
// an empty vector, which SerialDer turns into zero again.
std::vector<uint8_t> MagnitudeFromSerialDer(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ASN1_INTEGER* i = d2i_ASN1_INTEGER(nullptr, &p, static_cast<long>(der.size()));
  std::vector<uint8_t> out;
  BIGNUM* bn = i != nullptr ? ASN1_INTEGER_to_BN(i, nullptr) : nullptr;
  if (bn != nullptr) {
    out.resize(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
  }
  BN_free(bn);
  ASN1_INTEGER_free(i);
  return out;
}

std::string PublicKeyBlob(EVP_PKEY* key) {
  uint8_t* blob = nullptr;
  uint32_t length = 0;
  if (key == nullptr || CkPublicKeyExport(key, &blob, &length) != CK_OK) return {};
  std::string out(reinterpret_cast<char*>(blob), length);
  CkFree(blob, length);
  return out;
}

// Base64 without line breaks. EVP_EncodeBlock also writes a terminating NUL, hence the extra byte
// that the resize cuts off: 20 bytes need 28 characters plus one.
std::string Base64(const std::string& der) {
  std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The self-signed certificate that carries the requester's key: subject and issuer the DN, serial
// the transaction identifier, valid from now for five years.
std::string SelfSigned(const std::string& name_der, const std::vector<uint8_t>& id, EVP_PKEY* key) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(name_der.data());
  X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(name_der.size()));
  ASN1_INTEGER* serial = IntegerFromMagnitude(id);
  X509* x = X509_new();
  std::string der;
  if (name != nullptr && serial != nullptr && x != nullptr) {
    const int64_t now = CrhTimeOfDay().seconds;
    // Version value 0 means X.509 v1, so no extensions are set.
    X509_set_version(x, 0);
    X509_set_serialNumber(x, serial);
    X509_set_subject_name(x, name);
    X509_set_issuer_name(x, name);
    ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(now));
    ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(now + kSelfSignedLifetime));
    X509_set_pubkey(x, key);
    // Signing comes last because the signature covers every field set above. The name and serial
    // were copied into the certificate, so the originals are still freed below.
    if (X509_sign(x, key, EVP_md5()) > 0) der = ToDer(x, i2d_X509);
  }
  X509_free(x);
  ASN1_INTEGER_free(serial);
  X509_NAME_free(name);
  return der;
}

// The transaction identifier: the MD5 of the exported public key, else 16 random bytes.
std::vector<uint8_t> TransactionId(EVP_PKEY* key) {
  // The same key gives the same identifier each time, while the random fallback differs per call.
  // Either way it is 16 bytes, serving as transaction identifier and as serial of the self-signed
  // certificate.
  const std::string blob = PublicKeyBlob(key);
  std::vector<uint8_t> id(16);
  unsigned int n = 0;
  if (blob.empty() || EVP_Digest(blob.data(), blob.size(), id.data(), &n, EVP_md5(), nullptr) != 1)
    RAND_bytes(id.data(), 16);
  return id;
}

// Accepts RSA keys only; null is refused.
bool KeyFits(EVP_PKEY* key) { return key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA; }

// Takes an extra reference on the key, so the transaction and the caller each release their own.
// Null gives an empty holder.
CrhPkey Copy(EVP_PKEY* key) {
  if (key != nullptr) EVP_PKEY_up_ref(key);
  return CrhPkey(key);
}

constexpr const char* kCaCertTypes[] = {
    "application/x-x509-ca-ra-cert", "application/x-x509-ca-ra-certs", "application/x-x509-ra-ca-cert",
    "application/x-x509-ra-ca-certs", "application/x-x509-ca-cert", "application/x-x509-ra-cert",
};

// True only when the certificate uses up the whole buffer: d2i_X509 moves p past what it parsed,
// so trailing bytes make the test fail.
bool IsCertificate(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  const bool ok = x != nullptr && p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
  X509_free(x);
  return ok;
}

}  // namespace

// Escapes base64 for the message parameter, with an encoded line feed after each 64 input
// characters and one at the end. With exactly 64 characters only the final one is added, since
// index 64 is never reached.
std::string CrhScepEscape(const std::string& base64) {
  std::string out;
  for (size_t i = 0; i < base64.size(); ++i) {
    if (i > 0 && i % 64 == 0) out += "%0A";
    const char c = base64[i];
    if (c == '+') out += "%2B";
    else if (c == '=') out += "%3D";
    else if (c == '\n') out += "%0A";
    else out.push_back(c);
  }
  return out + "%0A";
}

std::string CrhUrlEscape(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes from 0x80 up positive, so the shift below yields an index from 0
  // to 15. A space becomes "%20".
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Decimal text of a big-endian number of any length, by repeated division by ten, each remainder
// being the next digit from the right. {1, 0} is 256: the first pass leaves {0, 25} and digit 6,
// then 5, then 2. An empty magnitude gives "0".
std::string CrhDecimal(const std::vector<uint8_t>& magnitude) {
  std::vector<uint8_t> n = magnitude;
  std::string digits;
  while (true) {
    bool zero = true;
    unsigned rest = 0;
    for (uint8_t& b : n) {
      unsigned v = rest * 256 + b;
      b = static_cast<uint8_t>(v / 10);
      rest = v % 10;
      zero = zero && b == 0;
    }
    digits.insert(digits.begin(), static_cast<char>('0' + rest));
    if (zero) break;
  }
  return digits;
}

// Turns an HTTP result into a status code and, on success, certificates. With ca_cert set, the
// transaction is not touched; otherwise it supplies the keys, identifier and nonce for the checks
// and its state is updated for pending and failed answers.
int CrhScepReadAnswer(const CrhHttpResult& result, bool ca_cert, CrhScepTransaction* t,
                      std::vector<std::string>* certs) {
  certs->clear();
  if (!result.connected) {
    Warn("HTTP connection failed - SshIpError: " + std::to_string(result.transport_error));
    return kScepConnectFailed | (result.transport_error << 8);
  }
  if (result.transport_error != 0 || result.status != 200) {
    Warn("HTTP error - SshHttpResult: " + std::to_string(result.status));
    // The HTTP status sits above the low eight bits: 404 (0x194) contributes 0x19400. The mask
    // keeps the shifted value within 32 bits.
    return kScepHttpError | static_cast<int>((result.status & 0xffffff) << 8);
  }
  std::string body = result.body;
  if (body.rfind("Content-type:", 0) == 0) {
    // A header block inside the body: cut after its empty line; without one there is no message.
    const size_t end = body.find("\r\n\r\n");
    if (end == std::string::npos) {
      Warn("Invalid reply message");
      return kScepInvalidAnswer;
    }
    body.erase(0, end + 4);
  }
  const auto* data = reinterpret_cast<const uint8_t*>(body.data());
  if (ca_cert) {
    bool type_ok = false;
    for (const char* type : kCaCertTypes) type_ok = type_ok || result.content_type == type;
    if (!type_ok) return kScepInvalidAnswer;
    // A CA without an RA answers with its bare certificate: taken as it is, it never goes through
    // the PKCS#7 reader, whose failure line would then report a fault where there is none. (No
    // body is both a whole certificate and a PKCS#7 message.)
    if (IsCertificate(body)) {
      certs->push_back(body);
      return kScepSuccess;
    }
    std::vector<std::string> found;
    if (!ssh_pkcs7_decode_certs(data, body.size(), &found)) return kScepInvalidAnswer;
    // Certificates after the fifth are dropped before the check, so only the ones kept must parse.
    if (found.size() > 5) found.resize(5);
    for (const std::string& c : found)
      if (!IsCertificate(c)) return kScepInvalidAnswer;
    if (found.empty()) return kScepInvalidAnswer;
    *certs = std::move(found);
    return kScepSuccess;
  }
  if (body.empty()) return kScepInvalidAnswer;
  std::unique_ptr<CrhPkcs7> answer;
  if (ssh_pkcs7_recursive_decode(data, body.size(), &answer) != kPkcs7Ok) return kScepDecodeFailed;
  if (answer->type != kPkcs7SignedData || answer->signers.empty() || !answer->inner) {
    Warn("Invalid reply message");
    return kScepInvalidAnswer;
  }
  // The attributes are looked up first but count only after the signature check below, which uses
  // the CA key the request was enveloped for. The transaction identifier is compared as decimal
  // text.
  const CrhScepAttribute* status = CrhPkcs7FirstSignerAttribute(*answer, kScepPkiStatus);
  const CrhScepAttribute* transaction = CrhPkcs7FirstSignerAttribute(*answer, kScepTransactionId);
  const CrhScepAttribute* recipient = CrhPkcs7FirstSignerAttribute(*answer, kScepRecipientNonce);
  const CrhScepAttribute* sender = CrhPkcs7FirstSignerAttribute(*answer, kScepSenderNonce);
  // Only an answer to this exchange from the certificate it went to counts.
  if (status == nullptr || !CrhPkcs7VerifyFirstSigner(*answer, t->ca_key.get()) || transaction == nullptr ||
      transaction->value != t->id_text || recipient == nullptr || recipient->value != t->sender_nonce) {
    Warn("Invalid reply message");
    return kScepInvalidAnswer;
  }
  // Pending: the CA's sender nonce is kept so that the next poll can return it as recipient nonce,
  // and state 2 is what Poll requires. No certificate is returned.
  if (status->value == "3") {
    if (sender != nullptr) t->recipient_nonce = sender->value;
    t->state = 2;
    return kScepPending;
  }
  if (status->value == "2") {
    t->state = 4;
    const CrhScepAttribute* info = CrhPkcs7FirstSignerAttribute(*answer, kScepFailInfo);
    // Without a failInfo attribute the plain failure code stands. One digit from "0" to "4" maps
    // to kScepFailure + 1 to + 5, so "2" gives + 3; any other value gives + 6.
    int code = kScepFailure;
    if (info != nullptr) {
      code = info->value.size() == 1 && info->value[0] >= '0' && info->value[0] <= '4'
                 ? kScepFailure + 1 + (info->value[0] - '0')
                 : kScepFailure + 6;
    }
    Warn("Failure message received, (reason: " + std::to_string(code) + "), aborting operation");
    return code;
  }
  // Granted: the signed content must itself be enveloped data, which the requester's private key
  // opens to a PKCS#7 holding the certificate.
  if (status->value != "0") return kScepInvalidAnswer;
  std::unique_ptr<CrhPkcs7> envelope;
  const std::string& inner = answer->inner->data;
  if (ssh_pkcs7_recursive_decode(reinterpret_cast<const uint8_t*>(inner.data()), inner.size(), &envelope) !=
          kPkcs7Ok ||
      envelope->type != kPkcs7EnvelopedData)
    return kScepInvalidAnswer;
  std::string opened;
  if (!CrhPkcs7Open(*envelope, t->private_key.get(), &opened)) return kScepInvalidAnswer;
  std::vector<std::string> issued;
  const bool ok = ssh_pkcs7_decode_certs(reinterpret_cast<const uint8_t*>(opened.data()), opened.size(), &issued);
  // The decrypted content is wiped before any return that depends on the decoding result.
  OPENSSL_cleanse(opened.data(), opened.size());
  if (!ok || issued.empty() || !IsCertificate(issued.front())) return kScepInvalidAnswer;
  // Only the first certificate is handed on; others in the message are ignored.
  certs->push_back(issued.front());
  return kScepSuccess;
}

bool CrhScepClient::GetCaCert(const std::string& url, const std::string& ca_identifier, CrhScepCallback done) {
  auto t = std::make_unique<CrhScepTransaction>();
  t->operation = 1;
  t->state = 1;
  t->url = url;
  // std::function needs a copyable callable, so the lambda holds a raw pointer and takes ownership
  // when it runs. It must run at most once, and the delete for a false Get relies on the callback
  // not having run.
  auto* raw = t.release();
  return http_.Get(url + "?operation=GetCACert&message=" + CrhUrlEscape(ca_identifier),
                   [raw, done](const CrhHttpResult& r) {
                     std::unique_ptr<CrhScepTransaction> owned(raw);
                     std::vector<std::string> certs;
                     const int status = CrhScepReadAnswer(r, true, owned.get(), &certs);
                     done(status, std::move(certs), std::move(owned));
                   }) || (delete raw, false);
}

// Starts an enrolment. The recipient must not be null; its issuer, serial and public key address
// the envelope. The keys are referenced, so the caller may free its own. Failures found before the
// GET are reported through done while this call is still running, and the result is then true;
// false means the GET was not started.
bool CrhScepClient::PkcsReq(const std::string& url, X509* recipient, const std::string& subject,
                            const std::string& pkcs10, EVP_PKEY* private_key, CrhScepCallback done) {
  auto t = std::make_unique<CrhScepTransaction>();
  t->operation = 0;
  t->url = url;
  t->subject = subject;
  t->private_key = Copy(private_key);
  t->ca_key = Copy(X509_get0_pubkey(recipient));
  t->ca_issuer = ToDer(X509_get_issuer_name(recipient), i2d_X509_NAME);
  t->ca_serial = ToDer(X509_get_serialNumber(recipient), i2d_ASN1_INTEGER);
  if (!KeyFits(private_key)) {
    done(kScepKeyUnfit, {}, std::move(t));
    return true;
  }
  t->id = TransactionId(private_key);
  t->id_text = CrhDecimal(t->id);
  return Send(std::move(t), pkcs10, "19", std::move(done));
}

// Asks again for a pending certificate. A transaction in another state goes back through done
// unchanged, and a null one is passed on as null.
bool CrhScepClient::Poll(std::unique_ptr<CrhScepTransaction> t, CrhScepCallback done) {
  if (t == nullptr || t->state != 2) {
    Warn("Tried to send polling message when not pending");
    done(kScepNotPending, {}, std::move(t));
    return true;
  }
  std::string content;
  // The encoded subject serves only as a check that the text is a valid DN; the content is built
  // from the texts.
  const std::string subject = NameDerFromText(t->subject);
  std::string issuer_text = NameTextFromDer(t->ca_issuer);
  if (subject.empty() || !crh_scep_issuer_and_subject(issuer_text, t->subject, &content)) {
    done(kScepBuildFailed, {}, std::move(t));
    return true;
  }
  return Send(std::move(t), content, "20", std::move(done));
}

bool CrhScepClient::Send(std::unique_ptr<CrhScepTransaction> t, const std::string& content, const char* type,
                         CrhScepCallback done) {
  // Each message gets a fresh nonce, polls included. The reader requires it back as recipient
  // nonce, so an answer to an earlier message is refused.
  t->sender_nonce.assign(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(t->sender_nonce.data()), 16) != 1) {
    done(kScepBuildFailed, {}, std::move(t));
    return true;
  }
  // Layers from the inside out: the content is encrypted to the CA key, the encoded envelope
  // becomes the signed content, and the self-signed certificate travels along so the receiver can
  // check the signature.
  CrhPkcs7 envelope;
  if (!CrhPkcs7Envelope(content, t->ca_issuer, t->ca_serial, t->ca_key.get(), &envelope)) {
    Warn("Enveloping PKCS #10 message failed");
    done(kScepEnvelopeFailed, {}, std::move(t));
    return true;
  }
  std::string enveloped;
  int reason = ssh_pkcs7_recursive_encode(&envelope, &enveloped);
  const std::string name = NameDerFromText(t->subject);
  const std::string self_signed = name.empty() ? std::string() : SelfSigned(name, t->id, t->private_key.get());
  if (reason != kPkcs7Ok || self_signed.empty()) {
    Warn("Building PKCS #7 message failed (reason: " + std::to_string(reason) + ")");
    done(kScepBuildFailed, {}, std::move(t));
    return true;
  }
  CrhSignerInfo signer;
  // Issuer and serial must match those of the self-signed certificate, as they identify the
  // signer's certificate. Both come from the same name and t->id.
  signer.issuer = name;
  signer.serial = SerialDer(t->id);
  signer.key = Copy(t->private_key.get());
  signer.attributes = {CrhScepContentTypeAttribute(kPkcs7Data), CrhScepMessageDigestAttribute(),
                       CrhScepTransactionIdAttribute(t->id_text), CrhScepMessageTypeAttribute(type),
                       CrhScepSenderNonceAttribute(t->sender_nonce)};
  if (std::string(type) == "20" && !t->recipient_nonce.empty())
    signer.attributes.push_back(CrhScepRecipientNonceAttribute(t->recipient_nonce));
  CrhPkcs7 message;
  CrhPkcs7SignedData(enveloped, std::move(signer), &message);
  message.certificates.push_back(self_signed);
  std::string der;
  reason = ssh_pkcs7_recursive_encode(&message, &der);
  if (reason != kPkcs7Ok) {
    Warn("Building PKCS #7 message failed (reason: " + std::to_string(reason) + ")");
    done(kScepBuildFailed, {}, std::move(t));
    return true;
  }
  // State 1 is a request under way, 3 a poll under way; a pending answer changes either to 2. Set
  // before the GET because the callback takes over the transaction.
  t->state = std::string(type) == "20" ? 3 : 1;
  const std::string url = t->url + "?operation=PKIOperation&message=" + CrhScepEscape(Base64(der));
  auto* raw = t.release();
  if (!http_.Get(url, [raw, done](const CrhHttpResult& r) {
        std::unique_ptr<CrhScepTransaction> owned(raw);
        std::vector<std::string> certs;
        const int status = CrhScepReadAnswer(r, false, owned.get(), &certs);
        done(status, std::move(certs), std::move(owned));
      })) {
    delete raw;
    return false;
  }
  return true;
}

// Packs what a later poll needs into base64 text. The order of fields must stay that of
// crh_scep_restore_reference. URL, subject and private key are left out and must be supplied
// again; the sender nonce is not needed because Send makes a new one.
std::string crh_scep_save_reference(const CrhScepTransaction& t) {
  crh::Writer w;
  w.Integer(t.id);
  w.String(t.recipient_nonce);
  std::string issuer = NameTextFromDer(t.ca_issuer);
  // The terminating NUL is part of the stored string, and restoring refuses an issuer without it.
  issuer.push_back('\0');
  w.String(issuer);
  w.Integer(MagnitudeFromSerialDer(t.ca_serial));
  w.String(PublicKeyBlob(t.ca_key.get()));
  return Base64(w.Take());
}

std::unique_ptr<CrhScepTransaction> crh_scep_restore_reference(const std::string& text, const std::string& url,
                                                               const std::string& subject, EVP_PKEY* key) {
  std::vector<uint8_t> bytes;
  // "-" is the reference a newly appended row of the request table holds, so it means nothing has
  // been saved yet.
  if (text.empty() || text == "-" || !crh::DecodeBase64Text(text, &bytes)) {
    Warn("Couldn't read the context string");
    return nullptr;
  }
  crh::Reader r(bytes.data(), bytes.size());
  auto t = std::make_unique<CrhScepTransaction>();
  std::string issuer, blob;
  std::vector<uint8_t> serial;
  r.Integer(&t->id);
  r.String(&t->recipient_nonce);
  r.String(&issuer);
  r.Integer(&serial);
  r.String(&blob);
  // The reads are checked together at the end. An empty recipient nonce is accepted, and Send then
  // leaves that attribute out.
  if (!r.ok() || issuer.empty() || issuer.back() != '\0' || blob.empty()) {
    Warn("Buffer length is too small to contain a valid polling reference");
    return nullptr;
  }
  issuer.pop_back();
  EVP_PKEY* ca_key = nullptr;
  if (CkPublicKeyImport(reinterpret_cast<const uint8_t*>(blob.data()), static_cast<uint32_t>(blob.size()),
                        &ca_key) != CK_OK) {
    Warn("Couldn't import CA public key");
    return nullptr;
  }
  t->ca_key.reset(ca_key);
  t->ca_issuer = NameDerFromText(issuer);
  t->ca_serial = SerialDer(serial);
  // The decimal text is not stored but derived again, so it matches the transaction identifier of
  // the first request.
  t->id_text = CrhDecimal(t->id);
  t->url = url;
  t->subject = subject;
  t->private_key = Copy(key);
  t->operation = 0;
  t->state = 2;  // restored to poll: pending
  if (t->ca_issuer.empty() || t->ca_serial.empty()) return nullptr;
  return t;
}

}  // namespace certkeeper
