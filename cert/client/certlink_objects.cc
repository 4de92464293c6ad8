// certlink's handles: result lists, search constraints and keys, validity windows, certificates,
// CRLs, key blobs and files.
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "cert/client/certlink.h"
#include "cert/client/certlink_objects.h"
#include "cert/common/crh_pem.h"
#include "platform/files/files.h"
#include "suite/lib/certkit/certkit.h"

namespace certlink {

// Allocates n + 1 bytes, so 5 input bytes take 6 and out[5] is the NUL. With n of 0 the result is
// still a non-null, one-byte buffer, which lets callers read null as an allocation failure and
// nothing else. The memory comes from malloc because CertlinkStringFree releases it with free.
char* CopyOut(const void* data, size_t n) {
  auto* out = static_cast<char*>(std::malloc(n + 1));
  if (out == nullptr) return nullptr;
  // An empty input may come with a null `data`, which memcpy must not be given even for zero
  // bytes.
  if (n != 0) std::memcpy(out, data, n);
  out[n] = '\0';
  return out;
}

uint32_t SetCertificateDer(CertlinkCertificate* cert, const void* der, size_t n) {
  const auto* start = static_cast<const unsigned char*>(der);
  const unsigned char* p = start;
  // d2i_X509 moves `p` past the bytes it consumed, so `start` keeps the beginning for the length
  // check and the copy below.
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(n));
  // A certificate followed by extra bytes is refused: if 900 of 904 bytes are consumed, `p` stops
  // 4 short of the end. X509_free accepts null, so one branch serves both failures.
  if (x == nullptr || p != start + n) {
    X509_free(x);
    return CERTLINK_E_FAILED;
  }
  // The old object goes only after the new one has decoded, so a failed call leaves the
  // certificate as it was. `x509` and `der` are replaced together and must keep describing the
  // same certificate.
  X509_free(cert->x509);
  cert->x509 = x;
  cert->der.assign(reinterpret_cast<const char*>(start), n);
  return 0;
}

namespace {

// Adds a key at the front of the list.
uint32_t AddKey(CertlinkKeyList* keys, uint32_t kind, const void* bytes, size_t n) {
  // Null bytes are allowed only with a length of 0, which adds a key with empty data.
  if (keys == nullptr || (bytes == nullptr && n != 0)) return CERTLINK_E_FAILED;
  crh::SearchKey k;
  k.kind = kind;
  if (n != 0) k.data.assign(static_cast<const char*>(bytes), n);
  // Inserting at the front reverses the order of the calls: adding A, B, then C leaves C, B, A.
  keys->keys.insert(keys->keys.begin(), std::move(k));
  return 0;
}

// Shared by the DNS, email, URI, OID and IP setters. Unlike AddKey it refuses null bytes even when
// the length is 0, because it would have to run strlen on them.
uint32_t AddBytesKey(CertlinkKeyList* keys, uint32_t kind, const void* bytes, uint32_t length) {
  if (bytes == nullptr) return CERTLINK_E_FAILED;
  // A length of 0 means NUL-terminated text: "example.com" with 0 is stored as 11 bytes, without
  // the NUL. Data that holds zero bytes needs its real length; 0A 00 00 01 passed with 0 would be
  // stored as the single byte 0A.
  const size_t n = length != 0 ? length : std::strlen(static_cast<const char*>(bytes));
  return AddKey(keys, kind, bytes, n);
}

// Both DN setters end here, so a name key holds DER whether the caller supplied text or DER.
uint32_t AddNameKey(CertlinkKeyList* keys, const X509_NAME* name) {
  unsigned char* der = nullptr;
  // With `der` null on entry, i2d_X509_NAME allocates the buffer itself. AddKey copies the bytes,
  // so the buffer is released here whatever AddKey returns.
  const int n = i2d_X509_NAME(name, &der);
  if (n <= 0) return CERTLINK_E_FAILED;
  const uint32_t r = AddKey(keys, crh::kKeyDn, der, static_cast<size_t>(n));
  OPENSSL_free(der);
  return r;
}

// Reads a whole file of the machine; PEM or base64 decoded when `pem`.
bool ReadWholeFile(const char* path, bool pem, std::string* out) {
  if (path == nullptr) return false;
  std::string contents;
  if (!platform::files::ReadFileContents(path, &contents)) return false;
  // `out` is written only on success; a failed read or decode leaves it untouched.
  if (!pem) {
    *out = std::move(contents);
    return true;
  }
  std::vector<uint8_t> der;
  if (!crh::DecodePemOrBase64(contents, &der)) return false;
  out->assign(der.begin(), der.end());
  return true;
}

}  // namespace
}  // namespace certlink

using certlink::CopyOut;

extern "C" {

// ---- Result lists ---------------------------------------------------------------------------------

uint32_t CertlinkCertListIsEmpty(CERTLINK_CERT_LIST list) {
  // A null list counts as empty, so the result of a search that delivered no list can be passed
  // straight in.
  return list == nullptr || list->certs.empty() ? 1 : 0;
}

// Both resting places of the cursor, -1 and certs.size(), give null here, and the other cursor
// functions rely on that check. The certificate still belongs to the list: passing it to
// CertlinkCertFree would make the list delete it a second time.
CERTLINK_CERT CertlinkCertListCurrent(CERTLINK_CERT_LIST list) {
  if (list == nullptr || list->cursor < 0 ||
      list->cursor >= static_cast<std::ptrdiff_t>(list->certs.size())) {
    return nullptr;
  }
  return list->certs[static_cast<size_t>(list->cursor)];
}

CERTLINK_CERT CertlinkCertListFirst(CERTLINK_CERT_LIST list) {
  if (list == nullptr) return nullptr;
  // On an empty list 0 equals certs.size(), so the lookup returns null.
  list->cursor = 0;
  return CertlinkCertListCurrent(list);
}

CERTLINK_CERT CertlinkCertListLast(CERTLINK_CERT_LIST list) {
  if (list == nullptr) return nullptr;
  // An empty list gives 0 - 1 = -1; the signed cast keeps the subtraction from wrapping round.
  list->cursor = static_cast<std::ptrdiff_t>(list->certs.size()) - 1;
  return CertlinkCertListCurrent(list);
}

CERTLINK_CERT CertlinkCertListNext(CERTLINK_CERT_LIST list) {
  if (list == nullptr) return nullptr;
  // The cursor stops at certs.size(). With 3 certificates it goes 0, 1, 2, 3, and further calls
  // stay at 3, so one CertlinkCertListPrev brings back the last certificate.
  if (list->cursor < static_cast<std::ptrdiff_t>(list->certs.size())) ++list->cursor;
  return CertlinkCertListCurrent(list);
}

CERTLINK_CERT CertlinkCertListPrev(CERTLINK_CERT_LIST list) {
  if (list == nullptr) return nullptr;
  // Stops at -1, so after running off the front one CertlinkCertListNext returns the first
  // certificate again.
  if (list->cursor >= 0) --list->cursor;
  return CertlinkCertListCurrent(list);
}

// The returned pointer and *text are the same allocation, to be freed once with
// CertlinkStringFree. Null means a null list, no text, a null `text` argument or no memory; for
// any non-null list *reason is filled in regardless.
char* CertlinkGetSearchState(CERTLINK_CERT_LIST list, uint32_t* reason, char** text) {
  if (list == nullptr) return nullptr;
  if (reason != nullptr) *reason = list->reason;
  if (list->text.empty() || text == nullptr) return nullptr;
  char* copy = CopyOut(list->text.data(), list->text.size());
  if (copy != nullptr) *text = copy;
  return copy;
}

// Deletes the certificates in the list as well, so pointers obtained through the cursor functions
// end with it.
CERTLINK_RESULT CertlinkCertListFree(CERTLINK_CERT_LIST list) {
  delete list;
  return 0;
}

// ---- Search constraints and keys ------------------------------------------------------------------

CERTLINK_SEARCH CertlinkSearchAllocate(void) { return new (std::nothrow) CertlinkSearch; }

// The search requests copy the constraints into their payload before they return, so a search can
// be freed while its reply is still outstanding.
CERTLINK_RESULT CertlinkSearchFree(CERTLINK_SEARCH search) {
  delete search;
  return 0;
}

CERTLINK_RESULT CertlinkSearchSetUnixTime(int64_t notBefore, int64_t notAfter,
                                          CERTLINK_SEARCH search) {
  if (search == nullptr) return CERTLINK_E_FAILED;
  search->constraints.not_before = notBefore;
  search->constraints.not_after = notAfter;
  return 0;
}

// Moves the keys out of the list instead of copying them. The caller still owns the emptied list
// and must free it; keys added to it afterwards do not reach this search.
CERTLINK_RESULT CertlinkSearchSetKeys(CERTLINK_KEY_LIST keys, CERTLINK_SEARCH search) {
  if (keys == nullptr || search == nullptr || search->keys_attached) return CERTLINK_E_FAILED;
  search->constraints.keys = std::move(keys->keys);
  keys->keys.clear();
  // Set even when the list was empty, so a search accepts one key list in its lifetime and a
  // second call fails.
  search->keys_attached = true;
  return 0;
}

CERTLINK_RESULT CertlinkSearchSetKeyType(uint32_t keyType, CERTLINK_SEARCH search) {
  if (search == nullptr) return CERTLINK_E_FAILED;
  search->constraints.key_type = keyType;
  return 0;
}

CERTLINK_RESULT CertlinkSearchSetKeyUsage(uint32_t keyUsage, CERTLINK_SEARCH search) {
  if (search == nullptr) return CERTLINK_E_FAILED;
  search->constraints.key_usage = keyUsage;
  return 0;
}

CERTLINK_RESULT CertlinkSearchSetPathLength(int32_t pathLength, CERTLINK_SEARCH search) {
  if (search == nullptr) return CERTLINK_E_FAILED;
  // The conversion is modulo 2^32, so a path length of -1 is stored as 4294967295.
  search->constraints.max_path_length = static_cast<uint32_t>(pathLength);
  return 0;
}

CERTLINK_RESULT CertlinkSearchSetRule(uint32_t rule, CERTLINK_SEARCH search) {
  if (search == nullptr) return CERTLINK_E_FAILED;
  search->constraints.rule = rule;
  return 0;
}

// Works one way: there is no call to clear the flag, so a search without group mode needs a new
// handle.
CERTLINK_RESULT CertlinkSearchSetGroupModeOn(CERTLINK_SEARCH search) {
  if (search == nullptr) return CERTLINK_E_FAILED;
  search->constraints.group_mode = true;
  return 0;
}

CERTLINK_KEY_LIST CertlinkSearchKeyAllocate(void) { return new (std::nothrow) CertlinkKeyList; }

CERTLINK_RESULT CertlinkSearchKeyFree(CERTLINK_KEY_LIST keys) {
  delete keys;
  return 0;
}

// The length is ignored, so `text` has to be NUL-terminated.
CERTLINK_RESULT CertlinkSearchKeySetDN(const char* text, uint32_t /*length*/,
                                       CERTLINK_KEY_LIST keys) {
  if (text == nullptr || keys == nullptr) return CERTLINK_E_FAILED;
  X509_NAME* name = nullptr;
  if (CkNameFromText(text, &name) != CK_OK) return CERTLINK_E_FAILED;
  const uint32_t r = certlink::AddNameKey(keys, name);
  X509_NAME_free(name);
  return r;
}

CERTLINK_RESULT CertlinkSearchKeySetDNDer(const unsigned char* der, uint32_t length,
                                          CERTLINK_KEY_LIST keys) {
  if (der == nullptr || keys == nullptr) return CERTLINK_E_FAILED;
  const unsigned char* p = der;
  X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(length));
  // The name must fill the whole input; trailing bytes are refused, as in SetCertificateDer.
  if (name == nullptr || p != der + length) {
    X509_NAME_free(name);
    return CERTLINK_E_FAILED;
  }
  const uint32_t r = certlink::AddNameKey(keys, name);
  X509_NAME_free(name);
  return r;
}

CERTLINK_RESULT CertlinkSearchKeySetDNS(const void* bytes, uint32_t length,
                                        CERTLINK_KEY_LIST keys) {
  return certlink::AddBytesKey(keys, crh::kKeyDns, bytes, length);
}

CERTLINK_RESULT CertlinkSearchKeySetEmail(const void* bytes, uint32_t length,
                                          CERTLINK_KEY_LIST keys) {
  return certlink::AddBytesKey(keys, crh::kKeyEmail, bytes, length);
}

CERTLINK_RESULT CertlinkSearchKeySetURI(const void* bytes, uint32_t length,
                                        CERTLINK_KEY_LIST keys) {
  return certlink::AddBytesKey(keys, crh::kKeyUri, bytes, length);
}

CERTLINK_RESULT CertlinkSearchKeySetOID(const void* bytes, uint32_t length,
                                        CERTLINK_KEY_LIST keys) {
  return certlink::AddBytesKey(keys, crh::kKeyOid, bytes, length);
}

CERTLINK_RESULT CertlinkSearchKeySetIP(const void* bytes, uint32_t length,
                                       CERTLINK_KEY_LIST keys) {
  return certlink::AddBytesKey(keys, crh::kKeyIp, bytes, length);
}

// The key stored is the hash of the public key, not the blob. A blob that is absent or does not
// import gives CERTLINK_E_PUBLIC_KEY, while a null list or a failed hash gives CERTLINK_E_FAILED.
CERTLINK_RESULT CertlinkSearchKeySetPublicKey(const CERTLINK_KEY_BLOB* blob,
                                              CERTLINK_KEY_LIST keys) {
  if (keys == nullptr) return CERTLINK_E_FAILED;
  if (blob == nullptr || blob->data == nullptr) return CERTLINK_E_PUBLIC_KEY;
  EVP_PKEY* key = nullptr;
  if (CkPublicKeyImport(blob->data, blob->length, &key) != CK_OK) return CERTLINK_E_PUBLIC_KEY;
  uint8_t hash[CK_PUBLIC_KEY_HASH_LENGTH];
  const int32_t r = CkPublicKeyHash(key, hash);
  // Freed before the hash result is tested, so both outcomes release the key.
  EVP_PKEY_free(key);
  if (r != CK_OK) return CERTLINK_E_FAILED;
  return certlink::AddKey(keys, crh::kKeyPublicKeyHash, hash, sizeof hash);
}

CERTLINK_VALIDITY CertlinkValidityAllocate(void) { return new (std::nothrow) CertlinkValidity; }

CERTLINK_RESULT CertlinkValidityFree(CERTLINK_VALIDITY validity) {
  delete validity;
  return 0;
}

// ---- Certificates ---------------------------------------------------------------------------------

CERTLINK_CERT CertlinkCertAllocate(void) { return new (std::nothrow) CertlinkCertificate; }

CERTLINK_RESULT CertlinkCertFree(CERTLINK_CERT cert) {
  delete cert;
  return 0;
}

CERTLINK_RESULT CertlinkCertSetBer(const unsigned char* der, uint32_t length, CERTLINK_CERT cert) {
  if (der == nullptr || cert == nullptr) return CERTLINK_E_FAILED;
  return certlink::SetCertificateDer(cert, der, length);
}

// Hands out a pointer into the certificate's own `der`, not a copy. It must not be freed, and it
// ends when the certificate is set again or freed.
CERTLINK_RESULT CertlinkCertGetBer(CERTLINK_CERT cert, const unsigned char** der,
                                   uint32_t* length) {
  if (cert == nullptr || cert->x509 == nullptr || der == nullptr || length == nullptr) {
    return CERTLINK_E_FAILED;
  }
  *der = reinterpret_cast<const unsigned char*>(cert->der.data());
  *length = static_cast<uint32_t>(cert->der.size());
  return 0;
}

CERTLINK_RESULT CertlinkCertGetSubjectDN(CERTLINK_CERT cert, char** text) {
  if (cert == nullptr || cert->x509 == nullptr || text == nullptr) return CERTLINK_E_FAILED;
  char* written = nullptr;
  uint32_t length = 0;
  if (CkNameToText(X509_get_subject_name(cert->x509), &written, &length) != CK_OK) {
    return CERTLINK_E_FAILED;
  }
  char* copy = CopyOut(written, length);
  // The text came from CkNameToText and goes back through CkFree, whose size includes the NUL that
  // `length` leaves out. The caller gets the malloc'd copy, which CertlinkStringFree can release.
  CkFree(written, length + 1);
  if (copy == nullptr) return CERTLINK_E_FAILED;
  *text = copy;
  return 0;
}

CERTLINK_RESULT CertlinkCertGetSubjectDNDer(CERTLINK_CERT cert, unsigned char** der,
                                            uint32_t* length) {
  if (cert == nullptr || cert->x509 == nullptr || der == nullptr || length == nullptr) {
    return CERTLINK_E_FAILED;
  }
  unsigned char* encoded = nullptr;
  const int n = i2d_X509_NAME(X509_get_subject_name(cert->x509), &encoded);
  if (n <= 0) return CERTLINK_E_FAILED;
  // CopyOut adds a NUL here too, but *length counts only the DER bytes.
  char* copy = CopyOut(encoded, static_cast<size_t>(n));
  OPENSSL_free(encoded);
  if (copy == nullptr) return CERTLINK_E_FAILED;
  *der = reinterpret_cast<unsigned char*>(copy);
  *length = static_cast<uint32_t>(n);
  return 0;
}

// Writes the serial number in decimal: the bytes 0A 1B become "2587".
CERTLINK_RESULT CertlinkCertGetSerialNumber(CERTLINK_CERT cert, char** text) {
  if (cert == nullptr || cert->x509 == nullptr || text == nullptr) return CERTLINK_E_FAILED;
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert->x509), nullptr);
  char* dec = bn != nullptr ? BN_bn2dec(bn) : nullptr;
  // The number is no longer needed once the decimal string exists; BN_free accepts null, so a
  // failed conversion takes the same path.
  BN_free(bn);
  if (dec == nullptr) return CERTLINK_E_FAILED;
  char* copy = CopyOut(dec, std::strlen(dec));
  OPENSSL_free(dec);
  if (copy == nullptr) return CERTLINK_E_FAILED;
  *text = copy;
  return 0;
}

// `blob` must hold null or malloc'd data, since whatever it holds is wiped and freed.
// CertlinkPublicKeyAllocate returns a zeroed blob that meets this.
CERTLINK_RESULT CertlinkCertGetPublicKey(CERTLINK_CERT cert, CERTLINK_KEY_BLOB* blob) {
  if (cert == nullptr || cert->x509 == nullptr || blob == nullptr) return CERTLINK_E_FAILED;
  // Borrowed from the certificate, so it is not freed here. Without a usable key the call returns
  // before the blob's old contents are touched.
  const EVP_PKEY* key = X509_get0_pubkey(cert->x509);
  if (key == nullptr) return CERTLINK_E_NO_PUBLIC_KEY;
  if (blob->data != nullptr) {
    OPENSSL_cleanse(blob->data, blob->length);
    std::free(blob->data);
  }
  // Emptied before the export, so a failure further down leaves an empty blob and not a pointer to
  // freed memory.
  blob->data = nullptr;
  blob->length = 0;
  uint8_t* exported = nullptr;
  uint32_t length = 0;
  if (CkPublicKeyExport(key, &exported, &length) != CK_OK) return CERTLINK_E_PUBLIC_KEY;
  char* copy = CopyOut(exported, length);
  CkFree(exported, length);
  if (copy == nullptr) return CERTLINK_E_PUBLIC_KEY;
  blob->data = reinterpret_cast<unsigned char*>(copy);
  blob->length = length;
  return 0;
}

// ---- CRLs -----------------------------------------------------------------------------------------

CERTLINK_CRL CertlinkCrlAllocate(void) { return new (std::nothrow) CertlinkCrl; }

CERTLINK_RESULT CertlinkCrlFree(CERTLINK_CRL crl) {
  delete crl;
  return 0;
}

CERTLINK_RESULT CertlinkCrlSetBer(const unsigned char* der, uint32_t length, CERTLINK_CRL crl) {
  if (der == nullptr || crl == nullptr) return CERTLINK_E_FAILED;
  const unsigned char* p = der;
  X509_CRL* decoded = d2i_X509_CRL(nullptr, &p, static_cast<long>(length));
  // As with certificates, the input must be exactly one CRL, and the old object and its DER stay
  // in place until the new one has decoded.
  if (decoded == nullptr || p != der + length) {
    X509_CRL_free(decoded);
    return CERTLINK_E_FAILED;
  }
  X509_CRL_free(crl->crl);
  crl->crl = decoded;
  crl->der.assign(reinterpret_cast<const char*>(der), length);
  return 0;
}

// The file must be PEM or base64, as decoding is always requested. A null path, a failed read or a
// failed text decode gives CERTLINK_E_READ_FILE; content that is not a CRL gives
// CERTLINK_E_FAILED.
CERTLINK_RESULT CertlinkCrlReadFromFile(const char* path, CERTLINK_CRL crl) {
  if (crl == nullptr) return CERTLINK_E_FAILED;
  std::string der;
  if (!certlink::ReadWholeFile(path, true, &der)) return CERTLINK_E_READ_FILE;
  return CertlinkCrlSetBer(reinterpret_cast<const unsigned char*>(der.data()),
                           static_cast<uint32_t>(der.size()), crl);
}

// ---- Key blobs and files --------------------------------------------------------------------------

CERTLINK_KEY_BLOB* CertlinkPublicKeyAllocate(void) {
  // calloc sets `data` to null and `length` to 0, the empty state that CertlinkCertGetPublicKey
  // and CertlinkPublicKeyFree test for.
  auto* blob = static_cast<CERTLINK_KEY_BLOB*>(std::calloc(1, sizeof(CERTLINK_KEY_BLOB)));
  return blob;
}

CERTLINK_RESULT CertlinkPublicKeyFree(CERTLINK_KEY_BLOB* blob) {
  if (blob == nullptr) return 0;
  if (blob->data != nullptr) {
    // The wipe needs `length` to match the allocation, so callers must not change it while `data`
    // is set.
    OPENSSL_cleanse(blob->data, blob->length);
    std::free(blob->data);
  }
  std::free(blob);
  return 0;
}

CERTLINK_RESULT CertlinkReadFile(const char* path, uint32_t pem, unsigned char** data,
                                 uint32_t* length) {
  if (data == nullptr || length == nullptr) return CERTLINK_E_READ_FILE;
  std::string contents;
  // The size is reported in 32 bits, so larger contents are refused instead of being cut. *data
  // and *length are set only on success.
  if (!certlink::ReadWholeFile(path, pem != 0, &contents) || contents.size() > UINT32_MAX) {
    return CERTLINK_E_READ_FILE;
  }
  char* copy = CopyOut(contents.data(), contents.size());
  if (copy == nullptr) return CERTLINK_E_READ_FILE;
  *data = reinterpret_cast<unsigned char*>(copy);
  *length = static_cast<uint32_t>(contents.size());
  return 0;
}

// Releases what CopyOut made: texts, encoded names and file contents. Null is accepted, since free
// ignores it.
CERTLINK_RESULT CertlinkStringFree(void* pointer) {
  std::free(pointer);
  return 0;
}

CERTLINK_RESULT CertlinkDelayLoadInitialize(void) { return 0; }

}  // extern "C"
