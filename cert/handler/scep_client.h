// certkeeper's SCEP client: GetCACert, PKCSReq and GetCertInitial over HTTP GET (CrhHttpClient in
// the event loop), the messages built and read with our PKCS#7 codec, and the polling reference
// that lets a restarted handler go on polling.
//
// Answers are checked before they count: the first signer's signature must verify with the key of
// the certificate the request went to, and the answer must carry our transaction identifier and,
// as its recipient nonce, the sender nonce we sent (else status 9). Keys and nonces come from
// OpenSSL's CSPRNG. No copies of the messages are written to files.
//
// Main thread only.
#ifndef CERT_HANDLER_SCEP_CLIENT_H_
#define CERT_HANDLER_SCEP_CLIENT_H_

#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cert/handler/http_client.h"
#include "cert/handler/pkcs7.h"

namespace certkeeper {

// Completion statuses (low byte; a detail above it).
enum CrhScepStatus : int {
  kScepSuccess = 0,
  kScepPending = 1,
  kScepBuildFailed = 2,
  kScepDecodeFailed = 3,
  kScepEnvelopeFailed = 4,
  kScepKeyUnfit = 5,
  kScepHttpError = 6,
  kScepNotPending = 7,
  kScepWrongState = 8,
  kScepInvalidAnswer = 9,
  kScepConnectFailed = 10,
  kScepFailure = 16,  // 17-21 with failInfo "0"-"4", 22 another failInfo
};

struct CrhScepTransaction {
  int operation = 0;  // 0 certificate request or poll, 1 GetCACert
  int state = 0;      // 1 sent, 2 pending, 3 poll sent, 4 failed
  std::vector<uint8_t> id;  // big-endian magnitude
  std::string id_text;      // decimal
  std::string sender_nonce;
  std::string recipient_nonce;
  std::string url;
  std::string ca_issuer;  // DER of the CA certificate's issuer name
  std::string ca_serial;  // DER of its serial number
  std::string subject;    // the request's subject DN (text)
  CrhPkey private_key;
  CrhPkey ca_key;         // the CA's (or RA's) public key
};

using CrhScepCallback =
    std::function<void(int status, std::vector<std::string> certs, std::unique_ptr<CrhScepTransaction>)>;

// The Part's escaping of a base64 text: "%0A" before every 64th character, "+" as "%2B", "=" as
// "%3D", a closing "%0A".
std::string CrhScepEscape(const std::string& base64);
// Percent-escapes everything but unreserved characters (for the CA identifier in a URL).
std::string CrhUrlEscape(const std::string& text);
// The decimal text of a big-endian magnitude.
std::string CrhDecimal(const std::vector<uint8_t>& magnitude);

// Reads an answer (pure; exposed for tests). GetCACert answers give their certificates; request
// and poll answers update `t` (nonce, state) and give the issued certificate.
int CrhScepReadAnswer(const CrhHttpResult& result, bool ca_cert, CrhScepTransaction* t,
                      std::vector<std::string>* certs);

class CrhScepClient {
 public:
  explicit CrhScepClient(EventLoop* loop) : http_(loop) {}

  // GET url?operation=GetCACert&message=<CA identifier, escaped>.
  bool GetCaCert(const std::string& url, const std::string& ca_identifier, CrhScepCallback done);
  // A PKCSReq for `recipient` (its issuer, serial and key). Status 5 at once when the key cannot do
  // RSA; 2 or 4 when the message cannot be built.
  bool PkcsReq(const std::string& url, X509* recipient, const std::string& subject,
               const std::string& pkcs10, EVP_PKEY* private_key, CrhScepCallback done);
  // GetCertInitial for a pending transaction (status 7 otherwise).
  bool Poll(std::unique_ptr<CrhScepTransaction> t, CrhScepCallback done);

  void CancelAll() { http_.CancelAll(); }
  size_t active() const { return http_.active(); }

 private:
  bool Send(std::unique_ptr<CrhScepTransaction> t, const std::string& content, const char* type,
            CrhScepCallback done);
  CrhHttpClient http_;
};

// The polling reference: base64 of the transaction identifier, the recipient nonce, the CA's
// issuer name text with its NUL, the CA serial and the CA key as certkit's public-key blob.
std::string crh_scep_save_reference(const CrhScepTransaction& t);
// A pending transaction from a reference; null when the text does not read.
std::unique_ptr<CrhScepTransaction> crh_scep_restore_reference(const std::string& text, const std::string& url,
                                                               const std::string& subject, EVP_PKEY* key);

}  // namespace certkeeper

#endif  // CERT_HANDLER_SCEP_CLIENT_H_
