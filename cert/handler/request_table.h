// certkeeper's request status table ".11.2.16.10": one row per enrolment request, kept in a policy
// variable read at start-up and written back whole (PolicySetPackage) at every change, so the
// management server and the status report see each step.
//
// Rows are found by column 0 compared without regard to case; with several matching rows a read
// takes the last and a write changes all. Column 5 is never written. Times of columns 2 and 7 are
// local time; column 9 (end of validity) is written and read in UTC, so the expiry test compares
// like with like.
//
// Also here: the PKCS#10 request the manager sends, and the file name of a request file.
//
// Main thread only.
#ifndef CERT_HANDLER_REQUEST_TABLE_H_
#define CERT_HANDLER_REQUEST_TABLE_H_

#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cert/common/crh_packet.h"
#include "suite/lib/policylib/policylib.h"

namespace certkeeper {

inline constexpr char kRequestTableOid[] = "1.3.6.1.4.1.7392.11.2.16.10";
inline constexpr int kRequestColumns = 11;

enum RequestColumn : int {
  kColDn = 0,
  kColState = 1,
  kColSent = 2,
  kColProtocol = 3,
  kColReference = 4,
  kColRequestMd5 = 6,
  kColReceived = 7,
  kColIssuer = 8,
  kColNotAfter = 9,
  kColKeyMd5 = 10,
};

class CrhRequestTable {
 public:
  using Writer = std::function<int32_t(QMPHANDLE variable)>;

  CrhRequestTable() = default;
  ~CrhRequestTable() { Release(); }
  CrhRequestTable(const CrhRequestTable&) = delete;
  CrhRequestTable& operator=(const CrhRequestTable&) = delete;

  // Keeps `variable` (the table as read; null or not a table: an empty table of 11 columns is made)
  // and writes every change through `writer`.
  void Load(QMPHANDLE variable, Writer writer);
  void Release();

  // -1 without a row; 0 when the row's state cannot be read.
  int State(const std::string& dn) const;
  std::string Text(const std::string& dn, int column) const;  // empty without a row
  int Int(const std::string& dn, int column) const;            // -1 without a row
  bool SetState(const std::string& dn, int state) { return SetInt(dn, kColState, state); }
  bool SetInt(const std::string& dn, int column, int value);
  bool SetText(const std::string& dn, int column, const std::string& text);
  // Appends {dn, state 0, reference "-", protocol}.
  bool Append(const std::string& dn, int protocol);
  // Removes every row of `dn`; false when there was none.
  bool Remove(const std::string& dn);
  // The DNs of all rows, in table order.
  std::vector<std::string> Dns() const;
  int writes() const { return writes_; }

 private:
  std::vector<int32_t> Rows(const std::string& dn) const;
  bool Write();
  QMPHANDLE variable_ = nullptr;
  Writer writer_;
  int writes_ = 0;
};

// "%.4d/%.2d/%.2d %.2d:%.2d" of `when`, local time or UTC.
std::string CrhTableTime(int64_t when, bool utc);
// Reads that text (UTC); false when it does not parse.
bool CrhParseTableTimeUtc(const std::string& text, int64_t* when);
// Upper-case hex pairs joined by ":" of the MD5 of `bytes`.
std::string CrhMd5Text(const std::string& bytes);
// The MD5 text of a key's exported public-key blob; empty when it cannot be exported.
std::string CrhKeyMd5Text(EVP_PKEY* key);

// The request file's name: the e-mail address, else the DN's text after the first "cn=" (else
// "CN="). Empty when the name could leave its folder or holds control characters ("..", "\",
// "/", ":").
std::string CrhRequestFileName(const crh::Identity& identity);

// The private key from a key blob: imported with an empty passphrase, else converted first.
EVP_PKEY* CrhImportRequestKey(const std::string& blob);

// The DER PKCS#10 request. `scheme` empty takes certkit's default. For SCEP, `challenge` (when
// not empty) goes in as a challengePassword PrintableString and, when `unstructured` is set,
// ",UA=" / ",UN=" parts follow the DN. False when the key, scheme or subject do not fit.
bool CrhBuildPkcs10(const crh::Identity& identity, EVP_PKEY* key, const std::string& scheme, bool scep,
                    bool unstructured, const std::string& challenge, std::string* der);

}  // namespace certkeeper

#endif  // CERT_HANDLER_REQUEST_TABLE_H_
