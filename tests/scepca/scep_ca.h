// A SCEP certificate authority for the tests, on cpp-httplib and OpenSSL's PKCS7 functions (never
// on certkeeper's own PKCS#7 code): GetCACaps, GetCACert (one CA, or a CA and an RA) and
// PKIOperation, whose answers follow a script set by the test (SUCCESS, PENDING, FAILURE with or
// without failInfo, 404, garbage, a wrong signer, a replayed nonce or transaction identifier, a
// "Content-type:" prefix, an unknown attribute, an envelope in BER with a constructed content).
// Every request is recorded.
//
// Thread-safety: every method may be called from any thread while the server runs; the handlers run
// on the server's threads.
#ifndef TESTS_SCEPCA_SCEP_CA_H_
#define TESTS_SCEPCA_SCEP_CA_H_

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace scepca {

enum class Reply {
  kSuccess,
  kPending,
  kFailure,             // with `fail_info` 0-4, or none when -1
  kNotFound,            // HTTP 404
  kGarbage,             // a body that is no PKCS#7
  kWrongSigner,         // signed by a key that is neither the CA's nor the RA's
  kReplayedNonce,       // a recipient nonce that is not the request's sender nonce
  kReplayedTransaction, // another transaction identifier
  kContentTypePrefix,   // SUCCESS behind a "Content-type:" header block in the body
  kUnknownAttribute,    // SUCCESS with an extra attribute of an unknown type
  kConstructedContent,  // SUCCESS whose envelope is BER: indefinite lengths, and the encrypted
                        // content a constructed [0] of two OCTET STRINGs
};

struct Step {
  Reply reply = Reply::kSuccess;
  int fail_info = -1;
};

// One request as the CA saw it.
struct Recorded {
  std::string operation;       // "GetCACaps", "GetCACert", "PKIOperation"
  std::string message_type;    // "19" PKCSReq, "20" GetCertInitial (PKIOperation only)
  std::string transaction_id;
  std::string sender_nonce;
  std::string recipient_nonce;
  std::vector<std::string> attribute_oids;  // in the order received
  bool signature_ok = false;
  std::string opened_by;       // "ca" or "ra": whose key opened the envelope; empty when none
  std::string content;         // the opened content: PKCS#10 DER or issuerAndSubject DER
  std::string challenge_password;
  std::string cipher;          // the content-encryption algorithm's short name
};

class ScepCa {
 public:
  struct Options {
    bool with_ra = false;
    bool triple_des = false;  // answers under 3DES rather than DES
    int rsa_bits = 2048;
    std::string ca_name = "Morvask Test SCEP CA";
    // An outside CA to issue with (both or neither; the CA keeps references of its own); else a
    // new self-signed CA named `ca_name`.
    X509* ca_cert = nullptr;
    EVP_PKEY* ca_key = nullptr;
    long first_serial = 1000;  // of the certificates it issues
  };
  explicit ScepCa(Options options);
  ~ScepCa();  // Stop()
  ScepCa(const ScepCa&) = delete;
  ScepCa& operator=(const ScepCa&) = delete;

  // Binds 127.0.0.1 on a free port and serves on a thread of its own.
  bool Start();
  void Stop();
  int port() const;
  // "http://127.0.0.1:<port>/cgi-bin/pkiclient.exe"
  std::string Url() const;

  X509* ca_cert() const;
  X509* ra_cert() const;  // null without an RA
  std::string CaCertPem() const;

  // Answers to the coming PKIOperation requests, in order; when none is left, SUCCESS.
  void Script(std::vector<Step> steps);
  std::vector<Recorded> Requests() const;
  // PKIOperation requests of `message_type` received so far.
  int Count(const std::string& message_type) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace scepca

#endif  // TESTS_SCEPCA_SCEP_CA_H_
