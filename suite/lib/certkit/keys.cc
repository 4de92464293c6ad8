// Key blobs, the public-key hash, the signature schemes and the buffers certkit hands out.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "suite/lib/certkit/buffers.h"
#include "suite/lib/certkit/certkit.h"

namespace certkit {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free>;
struct SigFree {
  void operator()(X509_SIG* p) const { X509_SIG_free(p); }
};
using SigPtr = std::unique_ptr<X509_SIG, SigFree>;

// Hands out the DER that an i2d function wrote (`der`, `n` bytes, OpenSSL's allocation), which it
// wipes and frees.
int32_t HandOutDer(unsigned char* der, int n, uint8_t** out, uint32_t* length) {
  if (n <= 0 || der == nullptr) return CK_E_FAILED;
  uint8_t* copy = HandOut(der, static_cast<size_t>(n));
  OPENSSL_clear_free(der, static_cast<size_t>(n));
  if (copy == nullptr) return CK_E_MEMORY;
  *out = copy;
  *length = static_cast<uint32_t>(n);
  return CK_OK;
}

int32_t ExportPkcs8(const EVP_PKEY* key, const char* passphrase, uint8_t** blob,
                    uint32_t* length) {
  P8Ptr p8(EVP_PKEY2PKCS8(key));
  if (!p8) return CK_E_UNSUPPORTED;
  unsigned char* der = nullptr;
  int n = 0;
  if (passphrase == nullptr || passphrase[0] == '\0') {
    n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
  } else {
    SigPtr sig(PKCS8_encrypt(-1, EVP_aes_256_cbc(), passphrase,
                             static_cast<int>(std::strlen(passphrase)), nullptr, 0,
                             PKCS5_DEFAULT_ITER, p8.get()));
    if (!sig) return CK_E_FAILED;
    n = i2d_X509_SIG(sig.get(), &der);
  }
  return HandOutDer(der, n, blob, length);
}

struct Scheme {
  const char* name;
  int key_type;
  const EVP_MD* (*digest)();
};
const Scheme kSchemes[] = {
    {CK_SCHEME_RSA_PKCS1_MD5, EVP_PKEY_RSA, EVP_md5},
    {CK_SCHEME_RSA_PKCS1_SHA1, EVP_PKEY_RSA, EVP_sha1},
    {CK_SCHEME_RSA_PKCS1_SHA256, EVP_PKEY_RSA, EVP_sha256},
};

}  // namespace
}  // namespace certkit

using certkit::PkeyPtr;

extern "C" {

X509* ssh_x509_cert_allocate(void) { return X509_new(); }

int32_t CkPublicKeyExport(const EVP_PKEY* key, uint8_t** blob, uint32_t* length) {
  if (key == nullptr || blob == nullptr || length == nullptr) return CK_E_ARGUMENT;
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(key, &der);
  return certkit::HandOutDer(der, n, blob, length);
}

int32_t CkPublicKeyFromRsa(const uint8_t* modulus, uint32_t modulusLength, const uint8_t* exponent,
                           uint32_t exponentLength, EVP_PKEY** key) {
  if (modulus == nullptr || exponent == nullptr || key == nullptr) return CK_E_ARGUMENT;
  *key = nullptr;
  BIGNUM* n = BN_bin2bn(modulus, static_cast<int>(modulusLength), nullptr);
  BIGNUM* e = BN_bin2bn(exponent, static_cast<int>(exponentLength), nullptr);
  int32_t result = CK_E_FAILED;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  if (n == nullptr || e == nullptr || bld == nullptr) {
    result = CK_E_MEMORY;
  } else if (BN_is_zero(n) || BN_is_zero(e)) {
    result = CK_E_DECODE;
  } else if (OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
             OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) == 1 &&
             (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
             (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) != nullptr &&
             EVP_PKEY_fromdata_init(ctx) == 1 &&
             EVP_PKEY_fromdata(ctx, key, EVP_PKEY_PUBLIC_KEY, params) == 1) {
    result = CK_OK;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return result;
}

int32_t CkPublicKeyImport(const uint8_t* blob, uint32_t length, EVP_PKEY** key) {
  if (blob == nullptr || key == nullptr) return CK_E_ARGUMENT;
  *key = nullptr;
  const unsigned char* p = blob;
  PkeyPtr k(d2i_PUBKEY(nullptr, &p, static_cast<long>(length)));
  if (!k || p != blob + length) return CK_E_DECODE;
  *key = k.release();
  return CK_OK;
}

int32_t CkPublicKeyHash(const EVP_PKEY* key, uint8_t* hash) {
  if (key == nullptr || hash == nullptr) return CK_E_ARGUMENT;
  X509_PUBKEY* pub = nullptr;
  // X509_PUBKEY_set takes a non-const key but only reads it (it encodes the public part).
  if (X509_PUBKEY_set(&pub, const_cast<EVP_PKEY*>(key)) != 1) return CK_E_UNSUPPORTED;
  const unsigned char* bits = nullptr;
  int n = 0;
  int32_t result = CK_E_FAILED;
  unsigned int written = 0;
  if (X509_PUBKEY_get0_param(nullptr, &bits, &n, nullptr, pub) == 1 &&
      EVP_Digest(bits, static_cast<size_t>(n), hash, &written, EVP_sha1(), nullptr) == 1 &&
      written == CK_PUBLIC_KEY_HASH_LENGTH) {
    result = CK_OK;
  }
  X509_PUBKEY_free(pub);
  return result;
}

int32_t CkPrivateKeyImport(const uint8_t* blob, uint32_t length, const char* passphrase,
                           EVP_PKEY** key) {
  if (blob == nullptr || key == nullptr) return CK_E_ARGUMENT;
  *key = nullptr;
  const unsigned char* p = blob;
  certkit::P8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(length)));
  if (!p8 || p != blob + length) {
    p8.reset();
    p = blob;
    certkit::SigPtr sig(d2i_X509_SIG(nullptr, &p, static_cast<long>(length)));
    if (!sig || p != blob + length) return CK_E_DECODE;
    if (passphrase == nullptr || passphrase[0] == '\0') return CK_E_PASSPHRASE;
    p8.reset(PKCS8_decrypt(sig.get(), passphrase, static_cast<int>(std::strlen(passphrase))));
    if (!p8) return CK_E_PASSPHRASE;
  }
  PkeyPtr k(EVP_PKCS82PKEY(p8.get()));
  if (!k) return CK_E_DECODE;
  *key = k.release();
  return CK_OK;
}

int32_t CkPrivateKeyConvert(const uint8_t* der, uint32_t length, uint8_t** blob,
                            uint32_t* blobLength) {
  if (der == nullptr || blob == nullptr || blobLength == nullptr) return CK_E_ARGUMENT;
  PkeyPtr k;
  for (int type : {EVP_PKEY_RSA, EVP_PKEY_DSA}) {
    const unsigned char* p = der;
    k.reset(d2i_PrivateKey(type, nullptr, &p, static_cast<long>(length)));
    if (k && p == der + length) break;
    k.reset();
  }
  if (!k) return CK_E_DECODE;
  return certkit::ExportPkcs8(k.get(), nullptr, blob, blobLength);
}

int32_t CkPrivateKeyExport(const EVP_PKEY* key, const char* passphrase, uint8_t** blob,
                           uint32_t* length) {
  if (key == nullptr || blob == nullptr || length == nullptr) return CK_E_ARGUMENT;
  return certkit::ExportPkcs8(key, passphrase, blob, length);
}

int32_t CkSchemeDigest(const EVP_PKEY* key, const char* scheme, const EVP_MD** digest) {
  if (key == nullptr || digest == nullptr) return CK_E_ARGUMENT;
  *digest = nullptr;
  if (scheme == nullptr || scheme[0] == '\0') scheme = CK_SCHEME_DEFAULT;
  for (const certkit::Scheme& s : certkit::kSchemes) {
    if (std::strcmp(s.name, scheme) != 0) continue;
    if (EVP_PKEY_get_base_id(key) != s.key_type) return CK_E_UNSUPPORTED;
    *digest = s.digest();
    return CK_OK;
  }
  return CK_E_UNSUPPORTED;
}

int32_t CkFree(void* pointer, uint32_t /*length*/) {
  certkit::Release(pointer);
  return CK_OK;
}

}  // extern "C"
