// certkit: the suite's certificate library ("certkit.dll"): key blobs, distinguished names as
// text, the public-key hash and the signature schemes, over OpenSSL.
//
// Objects cross this interface as OpenSSL objects (X509*, X509_NAME*, EVP_PKEY*, const EVP_MD*):
// every caller links the same libcrypto. The caller owns what it receives and frees OpenSSL
// objects with OpenSSL (X509_free, X509_NAME_free, EVP_PKEY_free) and byte buffers and texts with
// CkFree.
//
// Formats (fixed: peers and stored files depend on them):
// - Public-key blob: the DER SubjectPublicKeyInfo as i2d_PUBKEY writes it (RSA: rsaEncryption
//   with NULL parameters). The same key gives the same bytes whether it comes from a certificate,
//   a private key or a modulus and exponent.
// - Private-key blob: DER PKCS#8 PrivateKeyInfo, unencrypted (the empty passphrase), or
//   EncryptedPrivateKeyInfo (PBES2, AES-256-CBC) under the passphrase given.
// - Public-key hash (search key kind 13): SHA-1 over the value of the subjectPublicKey BIT STRING
//   (as X509_pubkey_digest computes it for a certificate), 20 bytes.
// - Name text: RFC 4514. RDNs from the last of the DER sequence to the first, "," between RDNs,
//   "+" between the values of one RDN; the types CN, L, ST, O, OU, C, STREET, DC, UID, E
//   (emailAddress), UN (unstructuredName) and UA (unstructuredAddress) by these names, any other
//   type as its dotted identifier with the value as "#" and the hex of its DER; so is a value of
//   any type that is not compared as text (a NumericString, a BIT STRING, a SEQUENCE, ...), so that
//   the reader gives back the same value. Values are UTF-8
//   with the RFC 4514 escapes (a backslash before '"', '+', ',', ';', '<', '>', '\', a leading
//   '#' or blank and a trailing blank; "\XX" for NUL and other control bytes). The reader also
//   takes type names without regard to case, blanks around separators, ";" between RDNs, "\XX"
//   hex escapes, quoted values and "#" hex values for any type.
//
// Secrets: private keys, passphrases and private-key blobs are never logged; every buffer certkit
// hands out is wiped by CkFree, and intermediate copies of key material are wiped before release.
//
// Thread-safety: every function may be called from any thread; an object by one thread at a time.
//
// The library is a shared library ("libcertkit.so") exporting exactly these 12 functions.
#ifndef SUITE_LIB_CERTKIT_CERTKIT_H_
#define SUITE_LIB_CERTKIT_CERTKIT_H_

#include <stdint.h>

#include <openssl/types.h>

#if defined(__GNUC__)
#define CK_API __attribute__((visibility("default")))
#else
#define CK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Results.
enum {
  CK_OK = 0,
  CK_E_ARGUMENT = 1,     // a null pointer where one is needed
  CK_E_DECODE = 2,       // bytes or text that are not what the function reads
  CK_E_PASSPHRASE = 3,   // an encrypted private key without its passphrase, or a wrong one
  CK_E_UNSUPPORTED = 4,  // a key type or a scheme the function or the key cannot serve
  CK_E_MEMORY = 5,
  CK_E_FAILED = 6,       // OpenSSL failed otherwise
};

// Length of a public-key hash.
#define CK_PUBLIC_KEY_HASH_LENGTH 20

// Signature schemes (RSA keys, PKCS #1 v1.5 signatures with the named digest):
//   "rsa-pkcs1-md5"     MD5
//   "rsa-pkcs1-sha1"    SHA-1
//   "rsa-pkcs1-sha256"  SHA-256
// An empty name (or null) stands for CK_SCHEME_DEFAULT.
#define CK_SCHEME_RSA_PKCS1_MD5 "rsa-pkcs1-md5"
#define CK_SCHEME_RSA_PKCS1_SHA1 "rsa-pkcs1-sha1"
#define CK_SCHEME_RSA_PKCS1_SHA256 "rsa-pkcs1-sha256"
#define CK_SCHEME_DEFAULT CK_SCHEME_RSA_PKCS1_SHA1

// An empty certificate (X509_new); null when memory is short. The caller frees it (X509_free).
// Programs also probe for this name to see that the library is there.
CK_API X509* ssh_x509_cert_allocate(void);

// The text form of `name` in *text (NUL-terminated, freed with CkFree) and its length without the
// NUL in *length (may be null). CK_E_DECODE for a value that cannot be written.
CK_API int32_t CkNameToText(const X509_NAME* name, char** text, uint32_t* length);

// Reads the text form into a new name in *name (freed with X509_NAME_free). An empty text (or one
// of blanks only) is the empty name. CK_E_DECODE for text that does not read.
CK_API int32_t CkNameFromText(const char* text, X509_NAME** name);

// The public-key blob of `key` (a public or a private key) in *blob (freed with CkFree), its length
// in *length.
CK_API int32_t CkPublicKeyExport(const EVP_PKEY* key, uint8_t** blob, uint32_t* length);

// An RSA public key from its modulus and public exponent (unsigned big-endian bytes), in *key.
// CK_E_DECODE for an empty or zero modulus or exponent.
CK_API int32_t CkPublicKeyFromRsa(const uint8_t* modulus, uint32_t modulusLength,
                                  const uint8_t* exponent, uint32_t exponentLength, EVP_PKEY** key);

// Reads a public-key blob (exactly `length` bytes) into *key.
CK_API int32_t CkPublicKeyImport(const uint8_t* blob, uint32_t length, EVP_PKEY** key);

// The public-key hash of `key` (public or private) into `hash` (CK_PUBLIC_KEY_HASH_LENGTH bytes).
CK_API int32_t CkPublicKeyHash(const EVP_PKEY* key, uint8_t* hash);

// Reads a private-key blob (exactly `length` bytes) into *key. An unencrypted blob needs no
// passphrase (one given is not used); an encrypted one needs the passphrase it was written with:
// CK_E_PASSPHRASE when it is null, empty or wrong.
CK_API int32_t CkPrivateKeyImport(const uint8_t* blob, uint32_t length, const char* passphrase,
                                  EVP_PKEY** key);

// Converts a private key in a traditional DER form (PKCS #1 RSAPrivateKey, DSA private key) into
// an unencrypted private-key blob in *blob (freed with CkFree).
CK_API int32_t CkPrivateKeyConvert(const uint8_t* der, uint32_t length, uint8_t** blob,
                                   uint32_t* blobLength);

// The private-key blob of `key`, encrypted under `passphrase` unless it is null or empty, in *blob
// (freed with CkFree). CK_E_UNSUPPORTED for a key without its private part.
CK_API int32_t CkPrivateKeyExport(const EVP_PKEY* key, const char* passphrase, uint8_t** blob,
                                  uint32_t* length);

// The digest that signing with `scheme` uses, when `key` supports the scheme, in *digest (a static
// OpenSSL object: not freed). CK_E_UNSUPPORTED (and *digest null) for an unknown scheme or one the
// key cannot sign with.
CK_API int32_t CkSchemeDigest(const EVP_PKEY* key, const char* scheme, const EVP_MD** digest);

// Wipes and frees a buffer or text certkit handed out (null is accepted). The whole buffer is
// wiped whatever `length` says (certkit records each buffer's size); pass the length certkit
// reported. CK_OK.
CK_API int32_t CkFree(void* pointer, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif  // SUITE_LIB_CERTKIT_CERTKIT_H_
