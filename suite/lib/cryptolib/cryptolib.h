// cryptolib: the suite's crypto library ("cryptolib.dll"): digests, Triple DES and random bytes,
// on OpenSSL's EVP interface.
//
// Names: digests "sha1" (20 bytes) and "md5" (16 bytes); ciphers "3des-ecb" and "3des-cbc"
// (24-byte key, 8-byte block). Names are compared exactly.
//
// No padding anywhere: a transform takes whole blocks only; framing data to the block length is
// the caller's business.
//
// Secrets: the key handed to MVCLCipherAllocate is copied into the cipher's key schedule only;
// MVCLCipherFree wipes the schedule before releasing it.
//
// Thread-safety: every function may be called from any thread; one cipher by one thread at a time.
//
// The library is a shared library ("libcryptolib.so") exporting exactly these 8 functions.
#ifndef SUITE_LIB_CRYPTOLIB_CRYPTOLIB_H_
#define SUITE_LIB_CRYPTOLIB_CRYPTOLIB_H_

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define MVCL_API __attribute__((visibility("default")))
#else
#define MVCL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Results.
enum {
  MVCL_OK = 0,
  MVCL_E_ARGUMENT = 1,   // a null pointer where one is needed, a dead cipher
  MVCL_E_ALGORITHM = 2,  // a name this library does not know
  MVCL_E_KEY = 3,        // a key of the wrong length
  MVCL_E_LENGTH = 4,     // data that is not whole blocks
  MVCL_E_BUFFER = 5,     // an output buffer too small
  MVCL_E_FAILED = 6,     // the crypto library failed (no memory, no random source)
};

typedef struct MvclCipher* MVCL_CIPHER;

// The probe a program calls to see that the library is there: does nothing; MVCL_OK.
MVCL_API int32_t MVCLDelayLoadInitialize(void);

// Digest `length` bytes at `data` with the digest `name` into `digest`, whose size the caller
// passes in *digestLength; *digestLength is set to the digest's length (20 or 16). MVCL_E_BUFFER
// (with *digestLength set to the size needed) when the buffer is too small.
MVCL_API int32_t MVCLHash(const char* name, const void* data, size_t length, uint8_t* digest,
                          uint32_t* digestLength);

// The key length and the block length of the cipher `name` in bytes (24 and 8 for "3des-ecb"
// and "3des-cbc"); 0 for a name this library does not know.
MVCL_API uint32_t MVCLCipherKeyLength(const char* name);
MVCL_API uint32_t MVCLCipherBlockLength(const char* name);

// Makes a cipher `name` with `key` (`keyLength` must be the cipher's key length) for encryption
// (`encrypt` nonzero) or decryption. `iv` is the block-length initialisation vector of a CBC
// cipher, or null for zeros; an ECB cipher ignores it. *cipher is null on failure.
MVCL_API int32_t MVCLCipherAllocate(const char* name, const uint8_t* key, uint32_t keyLength,
                                    const uint8_t* iv, int32_t encrypt, MVCL_CIPHER* cipher);

// Transforms `length` bytes (a multiple of the block length; 0 is allowed) from `in` to `out`
// (`out` may equal `in`). CBC chaining carries over from one call to the next, so several calls
// give the bytes one call over the joined data would give.
MVCL_API int32_t MVCLCipherTransform(MVCL_CIPHER cipher, const uint8_t* in, uint8_t* out,
                                     size_t length);

// Wipes and releases a cipher (null is accepted). MVCL_OK.
MVCL_API int32_t MVCLCipherFree(MVCL_CIPHER cipher);

// Fills `length` bytes at `buffer` from OpenSSL's CSPRNG. MVCL_E_FAILED when it cannot.
MVCL_API int32_t MVCLRandomBytes(void* buffer, size_t length);

#ifdef __cplusplus
}
#endif

#endif  // SUITE_LIB_CRYPTOLIB_CRYPTOLIB_H_
