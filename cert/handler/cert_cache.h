// certkeeper's certificate cache: a directory of certificate files ("pem", "bin", "cer", "crt",
// "der") and CRL files ("crl") that survives restarts, the comparisons that decide whether a file
// holds the same, an older or a newer certificate or CRL, our PEM writer, and the list of watched
// identities whose certificates are kept in it.
//
// Trust in the directory: what it holds is loaded and locked in the store at every start, so the
// directory is created private to its owner, and a directory or file that other users can write is
// refused (event 44) rather than loaded. Every file is named by its full path; the process's
// working directory is never changed.
//
// Main thread only.
#ifndef CERT_HANDLER_CERT_CACHE_H_
#define CERT_HANDLER_CERT_CACHE_H_

#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cert/handler/cert_manager.h"

namespace certkeeper {

inline constexpr char kPemCertBegin[] = "-----BEGIN CERTIFICATE-----";
inline constexpr char kPemCertEnd[] = "-----END CERTIFICATE-----";
inline constexpr char kPemCrlBegin[] = "-----BEGIN CRL-----";
inline constexpr char kPemCrlEnd[] = "-----END CRL-----";
inline constexpr char kPemRequestBegin[] = "-----BEGIN CERTIFICATE REQUEST-----";
inline constexpr char kPemRequestEnd[] = "-----END CERTIFICATE REQUEST-----";

// The PEM text: the begin line, the base64 of `der` in lines of 75 characters, the end line, each
// followed by "\n".
std::string CrhPemText(const std::string& begin, const std::string& end, const std::string& der);
// Writes it to `path` (a Windows path; replaced safely, readable by its owner only). False for an
// empty path or a failed write.
bool CrhWritePem(const std::string& path, const std::string& begin, const std::string& end,
                 const std::string& der);
// A file's bytes as DER: PEM first, else the whole file. False when it cannot be read.
bool CrhReadCertFile(const std::string& path, std::string* der);

// 3 unrelated, 1 a is newer, 2 b is newer, 0 equal.
int CrhCertCompare(X509* a, X509* b);
int CrhCrlCompare(X509_CRL* a, X509_CRL* b);
bool CrhSameHolder(X509* a, X509* b);

class CrhCache {
 public:
  // `directory`: the cache directory as a Windows path.
  explicit CrhCache(std::string directory) : directory_(std::move(directory)) {}

  // Creates the directory (private to its owner) when it is missing. False, with event 44, when
  // it cannot be made or other users can write it: the cache then stores and loads nothing.
  bool Prepare();
  bool usable() const { return usable_; }
  const std::string& directory() const { return directory_; }

  int StoreCert(X509* cert);  // 1 when written
  int StoreCrl(X509_CRL* crl);  // 1 when written or already present
  int DeleteCert(X509* cert);  // 1 when a file was deleted

  // The files that read and decode (others, and files other users can write, are skipped).
  std::vector<std::unique_ptr<CmCert>> Certificates() const;
  std::vector<std::unique_ptr<CmCrl>> Crls() const;

  // Offers every cached certificate to the request manager's acceptance (`accept`: 1 when it took
  // it); 1 when one was accepted.
  int AcceptHostCerts(const std::function<int(X509*)>& accept) const;
  // Loading at start-up and reload: the offer above when `accept` is given, then every cached
  // certificate added with replacement, locked without time limit, then every CRL.
  void Load(CrhCertManager* manager, const std::function<int(X509*)>& accept = nullptr) const;

 private:
  std::vector<std::string> Files(bool certificates) const;
  std::string NewName(const std::string& der, const char* extension) const;

  std::string directory_;
  bool usable_ = false;
};

// Watched identities: kinds 1 subject DN, 2 IPv4 address (dotted), 3 DNS name, 4 e-mail address.
class CrhWatchList {
 public:
  static constexpr size_t kCapacity = 32;
  // 1 when added; 0 for kind 0 or above 4, an empty value, a full list or a duplicate.
  int Add(int kind, const std::string& value);
  void Clear() { entries_.clear(); }
  size_t size() const { return entries_.size(); }
  // Whether `cert` matches a watched identity. DNS names and e-mail addresses match when equal
  // without regard to case, or when the watched value continues with "." after the certificate's
  // value (a short host name); never an empty value.
  bool Matches(X509* cert) const;
  // Stores a matching certificate in the cache.
  void Check(X509* cert, CrhCache* cache) const;

 private:
  struct Entry {
    int kind;
    std::string value;
  };
  std::vector<Entry> entries_;
};

}  // namespace certkeeper

#endif  // CERT_HANDLER_CERT_CACHE_H_
