// certkeeper's PKCS#7 codec for SCEP: messages written in DER by our own writer (the order of the
// authenticated attributes is ours, which OpenSSL's PKCS7_sign would sort) and read in BER by our
// own reader; the primitives (MD5, RSA, DES, 3DES, random bytes) are OpenSSL's, single DES through
// the legacy provider in a library context of its own.
//
// Map of the file pkcs7.cc: DER writer; BER reader; algorithm and attribute tables; encoder;
// decoder; signing, verification, enveloping and opening.
//
// Any thread; no shared state but the library context made once.
#ifndef CERT_HANDLER_PKCS7_H_
#define CERT_HANDLER_PKCS7_H_

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace certkeeper {

enum CrhPkcs7Type : int {
  kPkcs7Data = 1,
  kPkcs7SignedData = 2,
  kPkcs7EnvelopedData = 3,
  kPkcs7SignedAndEnvelopedData = 4,
  kPkcs7DigestedData = 5,
  kPkcs7EncryptedData = 6,
};

// Reason codes of the encoder and decoder.
enum CrhPkcs7Reason : int {
  kPkcs7Ok = 0,
  kPkcs7NotContentInfo = 4,
  kPkcs7EncodingFailed = 5,
  kPkcs7PartNotEncoded = 7,
  kPkcs7StructureMismatch = 12,
  kPkcs7UnknownContentType = 13,
  kPkcs7WrongVersion = 14,
  kPkcs7UnknownAlgorithm = 15,
  kPkcs7NoContent = 16,
  kPkcs7NoSigners = 17,
  kPkcs7NoRecipients = 18,
  kPkcs7SigningFailed = 19,
};

enum CrhScepAttributeKind : int {
  kScepContentType = 0,
  kScepMessageDigest = 1,
  kScepTransactionId = 2,
  kScepMessageType = 3,
  kScepPkiStatus = 4,
  kScepFailInfo = 5,
  kScepSenderNonce = 6,
  kScepRecipientNonce = 7,
};

// An authenticated attribute. `value`: kind 0 the content type's identifier in dotted text; kinds
// 1, 6, 7 the octets; kinds 2 to 5 the PrintableString's text.
struct CrhScepAttribute {
  int kind = 0;
  std::string value;
};
CrhScepAttribute CrhScepContentTypeAttribute(int content_type);
CrhScepAttribute CrhScepMessageDigestAttribute();  // filled with the digest while signing
CrhScepAttribute CrhScepTransactionIdAttribute(const std::string& id);
CrhScepAttribute CrhScepMessageTypeAttribute(const std::string& type);
CrhScepAttribute CrhScepSenderNonceAttribute(const std::string& nonce);
CrhScepAttribute CrhScepRecipientNonceAttribute(const std::string& nonce);

// Owned key (freed with EVP_PKEY_free).
struct CrhPkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using CrhPkey = std::unique_ptr<EVP_PKEY, CrhPkeyDeleter>;

struct CrhSignerInfo {
  std::string issuer;  // DER of the issuer's Name
  std::string serial;  // DER of the serial's INTEGER (tag and length included)
  std::string digest_algorithm = "md5";
  std::vector<CrhScepAttribute> attributes;
  std::string signature_algorithm = "rsaEncryption";
  CrhPkey key;  // the private key, for writing only
  std::string encrypted_digest;
  std::string attributes_der;  // on reading: the attribute SET as it was signed (tag SET)
};

struct CrhRecipientInfo {
  std::string issuer;
  std::string serial;
  std::string key_algorithm = "rsaEncryption";
  std::string encrypted_key;
};

struct CrhPkcs7 {
  int type = kPkcs7Data;
  bool has_content = true;
  int version = 0;
  // data
  std::string data;
  // signedData: the inner ContentInfo, certificates and CRLs (DER each), digest algorithms
  std::unique_ptr<CrhPkcs7> inner;
  std::vector<std::string> certificates;
  std::vector<std::string> crls;
  std::vector<std::string> digest_algorithms;
  std::vector<CrhSignerInfo> signers;
  // envelopedData
  int inner_type = kPkcs7Data;
  std::vector<CrhRecipientInfo> recipients;
  std::string content_algorithm;  // a name, or an unknown identifier in dotted text
  std::string iv;
  std::string encrypted_content;
  // signedAndEnvelopedData, digestedData, encryptedData: the content's DER, kept as read
  std::string raw_content;
};

// Writes `message` in DER, signing each signer that holds a key. Returns a reason code.
int ssh_pkcs7_recursive_encode(CrhPkcs7* message, std::string* der);
// Reads a message in BER. Returns a reason code; `message` is set only on success.
int ssh_pkcs7_recursive_decode(const uint8_t* der, size_t length, std::unique_ptr<CrhPkcs7>* message);
// The certificates (DER each) of a signed-data message. False on a decoding failure.
bool ssh_pkcs7_decode_certs(const uint8_t* der, size_t length, std::vector<std::string>* certs);

// DER of SEQUENCE { issuer Name, subject Name } from RFC 4514 texts. False when a text is no name.
bool crh_scep_issuer_and_subject(const std::string& issuer, const std::string& subject,
                                 std::string* der);

// An envelopedData (version 0) of `plain` for one recipient: a fresh odd-parity DES key and IV
// from OpenSSL's CSPRNG, PKCS #5 padding, DES-CBC, the key under `recipient_key` (PKCS #1 v1.5).
// The key is wiped after use. False when a primitive fails.
bool CrhPkcs7Envelope(const std::string& plain, const std::string& recipient_issuer,
                      const std::string& recipient_serial, EVP_PKEY* recipient_key,
                      CrhPkcs7* message);
// A signedData (version 1) around a data content: one signer with MD5 and RSA.
void CrhPkcs7SignedData(const std::string& content, CrhSignerInfo signer, CrhPkcs7* message);

// Opens an envelopedData with the requester's private key: key of 8 bytes DES-CBC, other lengths
// 3DES-CBC; the padding must be 1 to 8 equal bytes of that value, no longer than the text.
// False, with a warning line, otherwise.
bool CrhPkcs7Open(const CrhPkcs7& message, EVP_PKEY* private_key, std::string* plain);
// Checks the first signer of a signedData: its message digest against the content and its
// signature over the attributes with `public_key`.
bool CrhPkcs7VerifyFirstSigner(const CrhPkcs7& message, EVP_PKEY* public_key);
// The first signer's attribute of `kind`, or nullptr.
const CrhScepAttribute* CrhPkcs7FirstSignerAttribute(const CrhPkcs7& message, int kind);

// The library context with the default and legacy providers (single DES).
OSSL_LIB_CTX* CrhPkcs7LibraryContext();

}  // namespace certkeeper

#endif  // CERT_HANDLER_PKCS7_H_
