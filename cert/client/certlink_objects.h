// The objects behind certlink's handles, and the helpers the exports share.
#ifndef CERT_CLIENT_CERTLINK_OBJECTS_H_
#define CERT_CLIENT_CERTLINK_OBJECTS_H_

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cert/common/crh_packet.h"

// A certificate: the decoded object and the DER it was decoded from (handed out as it is).
struct CertlinkCertificate {
  CertlinkCertificate() = default;
  ~CertlinkCertificate() { X509_free(x509); }
  CertlinkCertificate(const CertlinkCertificate&) = delete;
  CertlinkCertificate& operator=(const CertlinkCertificate&) = delete;
  X509* x509 = nullptr;
  std::string der;
};

struct CertlinkCrl {
  CertlinkCrl() = default;
  ~CertlinkCrl() { X509_CRL_free(crl); }
  CertlinkCrl(const CertlinkCrl&) = delete;
  CertlinkCrl& operator=(const CertlinkCrl&) = delete;
  X509_CRL* crl = nullptr;
  std::string der;
};

// A search's result: the certificates found (owned) with a cursor, and the search state.
struct CertlinkCertList {
  CertlinkCertList() = default;
  ~CertlinkCertList() {
    for (CertlinkCertificate* c : certs) delete c;
  }
  CertlinkCertList(const CertlinkCertList&) = delete;
  CertlinkCertList& operator=(const CertlinkCertList&) = delete;
  std::vector<CertlinkCertificate*> certs;
  // -1 before the first, certs.size() past the last.
  std::ptrdiff_t cursor = 0;
  uint32_t status = 0;
  uint32_t reason = 0;
  std::string text;  // empty: the state has no text
};

struct CertlinkSearch {
  crh::SearchConstraints constraints;
  bool keys_attached = false;
};

// Keys in the order they are sent: the newest first.
struct CertlinkKeyList {
  std::vector<crh::SearchKey> keys;
};

struct CertlinkValidity {
  crh::ValidityWindow window;
};

namespace certlink {

// A malloc'd copy of `n` bytes with a NUL after them (freed with CertlinkStringFree); null when
// memory is short.
char* CopyOut(const void* data, size_t n);

// Decodes exactly `n` bytes of DER into `cert`. 0 or CERTLINK_E_FAILED (the certificate is then
// unchanged).
uint32_t SetCertificateDer(CertlinkCertificate* cert, const void* der, size_t n);

}  // namespace certlink

#endif  // CERT_CLIENT_CERTLINK_OBJECTS_H_
