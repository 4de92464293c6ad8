// Map: PEM text and files | comparisons | the cache directory | watched identities.
#include "cert/handler/cert_cache.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>

#include "cert/common/crh_pem.h"
#include "cert/handler/events.h"
#include "platform/files/files.h"

namespace certkeeper {

namespace {

// Keeps certificates and CRLs as PEM files in one directory, and decides when two of them belong
// to the same holder or issuer and which is newer. Prepare must succeed first: until then the
// listing is empty and the store calls return 0. Loading, storing and deleting all go through the
// same listing, which filters by extension and passes over files that others can write. Storing a
// certificate leans on the comparisons to refuse, replace or add. The watch list matches a
// certificate against configured identities and hands a match to the cache.
std::string Base64(const std::string& der) {
  // The extra byte is for the NUL that EVP_EncodeBlock appends: 10 bytes need 16 characters plus
  // 1. The resize below drops it again.
  std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(der.data()),
                                static_cast<int>(der.size()));
  out.resize(n);
  return out;
}

// Gives an empty text for a null name and for one without entries, which the comparisons below
// take as "no name". Clearing ESC_MSB leaves non-ASCII characters unescaped.
std::string NameText(const X509_NAME* name) {
  if (name == nullptr || X509_NAME_entry_count(name) == 0) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The pointer leads into the BIO's own memory, so the text must be copied before BIO_free.
  std::string text(data, n);
  BIO_free(bio);
  return text;
}

// Alternative names by kind, texts as the certificate holds them.
std::vector<std::pair<int, std::string>> AltNames(const GENERAL_NAMES* names) {
  std::vector<std::pair<int, std::string>> out;
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    unsigned char* der = nullptr;
    const int n = i2d_GENERAL_NAME(const_cast<GENERAL_NAME*>(g), &der);
    // Holds the whole name in DER, so later comparisons are byte for byte and letter case counts.
    // A name that cannot be encoded is left out.
    if (n > 0) out.emplace_back(g->type, std::string(reinterpret_cast<char*>(der), n));
    OPENSSL_free(der);
  }
  return out;
}

std::vector<std::pair<int, std::string>> SubjectAltNames(X509* x) {
  // Null when the extension is absent or does not decode; the result is then an empty list, and
  // freeing null is harmless.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  auto out = AltNames(names);
  GENERAL_NAMES_free(names);
  return out;
}

// Each kind present in both is equal in both.
bool AltNamesEqual(const std::vector<std::pair<int, std::string>>& a,
                   const std::vector<std::pair<int, std::string>>& b) {
  // A kind that only one side has is ignored: DNS "x" plus an address equals DNS "x" alone. Within
  // a kind the order counts, so "x","y" differs from "y","x".
  for (int kind = 0; kind <= GEN_RID; ++kind) {
    std::vector<std::string> ka, kb;
    for (const auto& [k, v] : a) if (k == kind) ka.push_back(v);
    for (const auto& [k, v] : b) if (k == kind) kb.push_back(v);
    if (!ka.empty() && !kb.empty() && ka != kb) return false;
  }
  return true;
}

std::vector<std::string> Emails(X509* x) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_EMAIL) {
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.rfc822Name)),
                       ASN1_STRING_length(g->d.rfc822Name));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

bool CommonNameHasAt(X509* x) {
  X509_NAME* name = X509_get_subject_name(x);
  // Each search resumes after index i, so -1 starts at the first entry, and a negative result ends
  // the loop once no common name is left.
  for (int i = -1; (i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) >= 0;) {
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    const std::string cn(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
    if (cn.find(" at ") != std::string::npos || cn.find(" AT ") != std::string::npos) return true;
  }
  return false;
}

std::string Lower(std::string s) {
  // The cast matters because tolower is undefined for negative values, which a plain char above
  // 127 can be.
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string CertDer(X509* x) {
  unsigned char* out = nullptr;
  const int n = i2d_X509(x, &out);
  std::string der(n > 0 ? reinterpret_cast<char*>(out) : "", n > 0 ? n : 0);
  OPENSSL_free(out);
  return der;
}

std::string CrlDer(X509_CRL* c) {
  unsigned char* out = nullptr;
  const int n = i2d_X509_CRL(c, &out);
  std::string der(n > 0 ? reinterpret_cast<char*>(out) : "", n > 0 ? n : 0);
  OPENSSL_free(out);
  return der;
}

}  // namespace

// ---- PEM -----------------------------------------------------------------------------------------

std::string CrhPemText(const std::string& begin, const std::string& end, const std::string& der) {
  const std::string b64 = Base64(der);
  std::string out = begin + "\n";
  // substr clips the last line: 200 bytes become 268 characters, split 75, 75, 75 and 43.
  for (size_t at = 0; at < b64.size(); at += 75) out += b64.substr(at, 75) + "\n";
  return out + end + "\n";
}

bool CrhWritePem(const std::string& path, const std::string& begin, const std::string& end,
                 const std::string& der) {
  // An empty path is how NewName reports that it found no free name.
  if (path.empty()) return false;
  return platform::files::ReplaceFileContents(path, CrhPemText(begin, end, der)) &&
         platform::files::RestrictToOwner(path);
}

// Accepts PEM or raw DER whatever the file is called. Content that is not PEM is handed on
// unchanged with a true result, so the caller's decoder has to reject rubbish.
bool CrhReadCertFile(const std::string& path, std::string* der) {
  std::string file;
  if (!platform::files::ReadFileContents(path, &file)) return false;
  std::vector<uint8_t> bytes;
  if (crh::DecodePem(file, &bytes)) {
    der->assign(bytes.begin(), bytes.end());
  } else {
    *der = std::move(file);
  }
  return true;
}

// ---- Comparisons ----------------------------------------------------------------------------------

bool CrhSameHolder(X509* a, X509* b) {
  const std::string sa = NameText(X509_get_subject_name(a)), sb = NameText(X509_get_subject_name(b));
  const auto na = SubjectAltNames(a), nb = SubjectAltNames(b);
  // With equal subjects, alternative names can only contradict: they count only when both
  // certificates have some.
  if (!sa.empty() && sa == sb) return na.empty() || nb.empty() || AltNamesEqual(na, nb);
  // With no subject on either side, the alternative names alone must identify the holder, so both
  // must have them.
  if (sa.empty() && sb.empty()) return !na.empty() && !nb.empty() && AltNamesEqual(na, nb);
  if (na.empty() || nb.empty() || !AltNamesEqual(na, nb)) return false;
  const auto ea = Emails(a), eb = Emails(b);
  // The subjects differ here. Agreeing alternative names are then not enough: the e-mail lists
  // must be equal and not empty, and at least one common name must contain " at " or " AT ".
  return !ea.empty() && ea == eb && (CommonNameHasAt(a) || CommonNameHasAt(b));
}

// Returns 3 for different issuers or holders, 0 for the same certificate, 1 when a is newer and 2
// when b is. The later start of validity wins; on a tie the larger serial does, so serial 7
// against 9 gives 2.
int CrhCertCompare(X509* a, X509* b) {
  if (NameText(X509_get_issuer_name(a)) != NameText(X509_get_issuer_name(b))) return 3;
  if (!CrhSameHolder(a, b)) return 3;
  const int start = ASN1_TIME_compare(X509_get0_notBefore(a), X509_get0_notBefore(b));
  if (start != 0) return start > 0 ? 1 : 2;
  const int serial = ASN1_INTEGER_cmp(X509_get0_serialNumber(a), X509_get0_serialNumber(b));
  return serial > 0 ? 1 : serial < 0 ? 2 : 0;
}

int CrhCrlCompare(X509_CRL* a, X509_CRL* b) {
  const std::string ia = NameText(X509_CRL_get_issuer(a)), ib = NameText(X509_CRL_get_issuer(b));
  // Without issuer names the issuer alternative names stand in, and here the complete lists must
  // be equal, order included. If only one side has a name, the texts differ and the result is 3.
  if (ia.empty() && ib.empty()) {
    auto* xa = static_cast<GENERAL_NAMES*>(X509_CRL_get_ext_d2i(a, NID_issuer_alt_name, nullptr, nullptr));
    auto* xb = static_cast<GENERAL_NAMES*>(X509_CRL_get_ext_d2i(b, NID_issuer_alt_name, nullptr, nullptr));
    const auto na = AltNames(xa), nb = AltNames(xb);
    GENERAL_NAMES_free(xa);
    GENERAL_NAMES_free(xb);
    if (na.empty() || nb.empty() || na != nb) return 3;
  } else if (ia != ib) {
    return 3;
  }
  // Only the issue time ranks two CRLs of one issuer; 0 means equal times, not equal contents.
  const int c = ASN1_TIME_compare(X509_CRL_get0_lastUpdate(a), X509_CRL_get0_lastUpdate(b));
  return c > 0 ? 1 : c < 0 ? 2 : 0;
}

// ---- The directory --------------------------------------------------------------------------------

bool CrhCache::Prepare() {
  // Cleared first so that each early return leaves the cache switched off, even if an earlier call
  // had succeeded.
  usable_ = false;
  if (directory_.empty()) return false;
  const uint32_t attributes = platform::files::GetFileAttributes(directory_);
  if (attributes == platform::files::INVALID_FILE_ATTRIBUTES &&
      !platform::files::CreatePrivateDirectory(directory_)) {
    CrhReportEvent(44, {"K172"});
    return false;
  }
  // Starts as true and is tested together with the call's result, so a failed query refuses the
  // directory just as a writable one does.
  bool others = true;
  if (!platform::files::IsWritableByOthers(directory_, &others) || others) {
    CrhReportEvent(44, {"K340"});
    return false;
  }
  usable_ = true;
  return true;
}

std::vector<std::string> CrhCache::Files(bool certificates) const {
  std::vector<std::string> out;
  if (!usable_) return out;
  platform::files::WIN32_FIND_DATA data{};
  platform::files::FindHandle find = platform::files::FindFirstFile(directory_ + "\\*", &data);
  if (find == platform::files::INVALID_FIND_HANDLE) return out;
  do {
    const std::string name = data.cFileName;
    // In a do-while loop, continue jumps to the condition, so the search still advances to the
    // next file.
    if ((data.dwFileAttributes & platform::files::FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    const std::string ext = Lower(name.substr(dot + 1));
    const bool cert = ext == "pem" || ext == "bin" || ext == "cer" || ext == "crt" || ext == "der";
    // Picks by the last extension in any letter case: "a.crl.PEM" is listed as a certificate,
    // "b.CRL" as a CRL.
    if (certificates ? !cert : ext != "crl") continue;
    const std::string path = directory_ + "\\" + name;
    bool others = true;
    if (!platform::files::IsWritableByOthers(path, &others) || others) {
      CrhReportEvent(44, {"K341"});
      continue;
    }
    out.push_back(path);
  } while (platform::files::FindNextFile(find, &data));
  platform::files::FindClose(find);
  // Sorting makes the order independent of the file system, which matters to callers that act on
  // the first match.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::unique_ptr<CmCert>> CrhCache::Certificates() const {
  std::vector<std::unique_ptr<CmCert>> out;
  for (const std::string& path : Files(true)) {
    std::string der;
    if (!CrhReadCertFile(path, &der)) continue;
    if (auto cert = CmCertFromDer(der)) out.push_back(std::move(cert));
  }
  return out;
}

std::vector<std::unique_ptr<CmCrl>> CrhCache::Crls() const {
  std::vector<std::unique_ptr<CmCrl>> out;
  for (const std::string& path : Files(false)) {
    std::string der;
    if (!CrhReadCertFile(path, &der)) continue;
    if (auto crl = CmCrlFromDer(der)) out.push_back(std::move(crl));
  }
  return out;
}

std::string CrhCache::NewName(const std::string& der, const char* extension) const {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
  // Eight digest bytes make 16 digits plus the final NUL. Each snprintf writes two digits and a
  // NUL that the next one overwrites.
  char hex[17];
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  // A taken name gets a suffix from "-1" to "-999"; if all are taken, the empty result makes the
  // write fail.
  for (int n = 0; n < 1000; ++n) {
    const std::string path = directory_ + "\\c" + hex + (n == 0 ? "" : "-" + std::to_string(n)) + "." + extension;
    if (platform::files::GetFileAttributes(path) == platform::files::INVALID_FILE_ATTRIBUTES) return path;
  }
  return {};
}

// Returns 1 only when the certificate was written; 0 also covers the case where the same or a
// newer one is already held.
int CrhCache::StoreCert(X509* cert) {
  if (!usable_ || cert == nullptr) return 0;
  std::string older;
  for (const std::string& path : Files(true)) {
    std::string der;
    if (!CrhReadCertFile(path, &der)) continue;
    auto held = CmCertFromDer(der);
    if (!held) continue;
    const int c = CrhCertCompare(held->x509.get(), cert);
    if (c == 0 || c == 1) return 0;
    // The scan goes on after an older copy is found, because a later file may hold the same or a
    // newer certificate and must still stop the write. Only the first older file is replaced.
    if (c == 2 && older.empty()) older = path;
  }
  // The older file keeps its name, so PEM text may land in a ".der" file; reading copes because it
  // tries PEM first regardless of extension.
  const std::string path = !older.empty() ? older : NewName(CertDer(cert), "pem");
  return CrhWritePem(path, kPemCertBegin, kPemCertEnd, CertDer(cert)) ? 1 : 0;
}

int CrhCache::StoreCrl(X509_CRL* crl) {
  if (!usable_ || crl == nullptr) return 0;
  for (const std::string& path : Files(false)) {
    std::string der;
    if (!CrhReadCertFile(path, &der)) continue;
    auto held = CmCrlFromDer(der);
    // A CRL already held counts as success, unlike in StoreCert. Older CRLs are not replaced; the
    // new one is added beside them.
    if (held && CrhCrlCompare(held->crl.get(), crl) == 0) return 1;
  }
  const std::string path = NewName(CrlDer(crl), "crl");
  return CrhWritePem(path, kPemCrlBegin, kPemCrlEnd, CrlDer(crl)) ? 1 : 0;
}

int CrhCache::DeleteCert(X509* cert) {
  for (const std::string& path : Files(true)) {
    std::string der;
    if (!CrhReadCertFile(path, &der)) continue;
    auto held = CmCertFromDer(der);
    if (!held) continue;
    const int c = CrhCertCompare(held->x509.get(), cert);
    // Deletes the first file holding the same certificate or a newer one of the same holder and
    // issuer, then stops.
    if (c == 0 || c == 1) return platform::files::DeleteFile(path) ? 1 : 0;
  }
  return 0;
}

int CrhCache::AcceptHostCerts(const std::function<int(X509*)>& accept) const {
  int accepted = 0;
  if (!accept) return 0;
  for (auto& cert : Certificates())
    if (accept(cert->x509.get()) == 1) accepted = 1;
  return accepted;
}

void CrhCache::Load(CrhCertManager* manager, const std::function<int(X509*)>& accept) const {
  if (manager == nullptr) return;
  AcceptHostCerts(accept);
  // The directory is read a second time because this loop gives the certificates away, while the
  // callback above only borrowed them.
  for (auto& cert : Certificates()) {
    CmCert* added = nullptr;
    // The lock is tried only after a successful add, when `added` is set. A refused certificate is
    // passed over, but a failed lock ends the certificates; the CRLs still load.
    if (manager->AddCertReplacing(std::move(cert), &added) == kCmOk && !manager->SetLock(added, 1)) break;
  }
  for (auto& crl : Crls()) manager->AddCrl(std::move(crl));
}

// ---- Watched identities ---------------------------------------------------------------------------

int CrhWatchList::Add(int kind, const std::string& value) {
  // The kinds are those that Matches handles: 1 subject, 2 IPv4 address, 3 DNS name, 4 e-mail. A
  // full list and an exact duplicate are refused with 0 as well.
  if (kind < 1 || kind > 4 || value.empty() || entries_.size() >= kCapacity) return 0;
  for (const Entry& e : entries_) {
    if (e.kind == kind && e.value == value) return 0;
  }
  entries_.push_back({kind, value});
  return 1;
}

namespace {

// Equal without regard to case, or `watched` continues with "." after `have`.
bool ShortNameMatch(const std::string& have, const std::string& watched) {
  if (have.empty() || watched.empty() || have.size() > watched.size()) return false;
  if (strncasecmp(have.data(), watched.data(), have.size()) != 0) return false;
  // "host" matches a watched "host.example", but "hos" does not, since the next character is "t".
  // A certificate name longer than the watched one fails the size test above.
  return have.size() == watched.size() || watched[have.size()] == '.';
}

}  // namespace

bool CrhWatchList::Matches(X509* cert) const {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  auto values = [&](int type) {
    std::vector<std::string> out;
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
      if (g->type != type) continue;
      // The last branch takes any other type as an address, so callers may pass only GEN_DNS,
      // GEN_EMAIL or GEN_IPADD.
      const ASN1_STRING* s = type == GEN_DNS ? g->d.dNSName : type == GEN_EMAIL ? g->d.rfc822Name : g->d.iPAddress;
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
    }
    return out;
  };
  bool match = false;
  const std::string subject = NameText(X509_get_subject_name(cert));
  for (const Entry& e : entries_) {
    switch (e.kind) {
      case 1:
        // The watched text must be written as NameText prints subjects; only letter case may
        // differ.
        match = !subject.empty() && strcasecmp(subject.c_str(), e.value.c_str()) == 0;
        break;
      case 2: {
        unsigned a, b, c, d;
        char tail;
        if (std::sscanf(e.value.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 ||
            b > 255 || c > 255 || d > 255) {
          break;
        }
        const std::string want{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                               static_cast<char>(d)};
        for (const std::string& ip : values(GEN_IPADD)) match = match || ip == want;
        break;
      }
      case 3:
        for (const std::string& v : values(GEN_DNS)) match = match || ShortNameMatch(v, e.value);
        break;
      case 4:
        for (const std::string& v : values(GEN_EMAIL)) match = match || ShortNameMatch(v, e.value);
        break;
      default: break;
    }
    // Leaves the loop rather than returning, so that the decoded names are freed below.
    if (match) break;
  }
  GENERAL_NAMES_free(names);
  return match;
}

void CrhWatchList::Check(X509* cert, CrhCache* cache) const {
  if (cache != nullptr && Matches(cert)) cache->StoreCert(cert);
}

}  // namespace certkeeper
