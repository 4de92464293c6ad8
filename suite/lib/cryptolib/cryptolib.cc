#include "suite/lib/cryptolib/cryptolib.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <new>
#include <cstring>

struct MvclCipher {
  EVP_CIPHER_CTX* ctx = nullptr;
  uint32_t block_length = 0;
};

namespace cryptolib {
namespace {

const EVP_MD* DigestByName(const char* name) {
  if (name == nullptr) return nullptr;
  if (std::strcmp(name, "sha1") == 0) return EVP_sha1();
  if (std::strcmp(name, "md5") == 0) return EVP_md5();
  return nullptr;
}

const EVP_CIPHER* CipherByName(const char* name, bool* cbc) {
  if (name == nullptr) return nullptr;
  if (std::strcmp(name, "3des-ecb") == 0) {
    *cbc = false;
    return EVP_des_ede3_ecb();
  }
  if (std::strcmp(name, "3des-cbc") == 0) {
    *cbc = true;
    return EVP_des_ede3_cbc();
  }
  return nullptr;
}

}  // namespace
}  // namespace cryptolib

using cryptolib::CipherByName;
using cryptolib::DigestByName;

extern "C" {

int32_t MVCLDelayLoadInitialize(void) { return MVCL_OK; }

int32_t MVCLHash(const char* name, const void* data, size_t length, uint8_t* digest,
                 uint32_t* digestLength) {
  const EVP_MD* md = DigestByName(name);
  if (md == nullptr) return MVCL_E_ALGORITHM;
  if ((data == nullptr && length != 0) || digestLength == nullptr) return MVCL_E_ARGUMENT;
  const uint32_t needed = static_cast<uint32_t>(EVP_MD_get_size(md));
  if (digest == nullptr || *digestLength < needed) {
    *digestLength = needed;
    return MVCL_E_BUFFER;
  }
  unsigned int written = 0;
  if (EVP_Digest(data, length, digest, &written, md, nullptr) != 1) return MVCL_E_FAILED;
  *digestLength = written;
  return MVCL_OK;
}

uint32_t MVCLCipherKeyLength(const char* name) {
  bool cbc = false;
  const EVP_CIPHER* c = CipherByName(name, &cbc);
  return c == nullptr ? 0 : static_cast<uint32_t>(EVP_CIPHER_get_key_length(c));
}

uint32_t MVCLCipherBlockLength(const char* name) {
  bool cbc = false;
  const EVP_CIPHER* c = CipherByName(name, &cbc);
  return c == nullptr ? 0 : static_cast<uint32_t>(EVP_CIPHER_get_block_size(c));
}

int32_t MVCLCipherAllocate(const char* name, const uint8_t* key, uint32_t keyLength,
                           const uint8_t* iv, int32_t encrypt, MVCL_CIPHER* cipher) {
  if (cipher == nullptr) return MVCL_E_ARGUMENT;
  *cipher = nullptr;
  bool cbc = false;
  const EVP_CIPHER* c = CipherByName(name, &cbc);
  if (c == nullptr) return MVCL_E_ALGORITHM;
  if (key == nullptr) return MVCL_E_ARGUMENT;
  if (keyLength != static_cast<uint32_t>(EVP_CIPHER_get_key_length(c))) return MVCL_E_KEY;
  const uint32_t block = static_cast<uint32_t>(EVP_CIPHER_get_block_size(c));
  uint8_t zero_iv[EVP_MAX_IV_LENGTH] = {};
  auto* made = new (std::nothrow) MvclCipher;
  if (made == nullptr) return MVCL_E_FAILED;
  made->block_length = block;
  made->ctx = EVP_CIPHER_CTX_new();
  if (made->ctx == nullptr ||
      EVP_CipherInit_ex(made->ctx, c, nullptr, key, cbc ? (iv != nullptr ? iv : zero_iv) : nullptr,
                        encrypt != 0 ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(made->ctx, 0) != 1) {
    MVCLCipherFree(made);
    return MVCL_E_FAILED;
  }
  *cipher = made;
  return MVCL_OK;
}

int32_t MVCLCipherTransform(MVCL_CIPHER cipher, const uint8_t* in, uint8_t* out, size_t length) {
  if (cipher == nullptr || cipher->ctx == nullptr) return MVCL_E_ARGUMENT;
  if (length % cipher->block_length != 0) return MVCL_E_LENGTH;
  if (length == 0) return MVCL_OK;
  if (in == nullptr || out == nullptr) return MVCL_E_ARGUMENT;
  // EVP takes int lengths: go in whole-block steps below INT_MAX.
  const size_t step = (static_cast<size_t>(INT_MAX) / cipher->block_length) * cipher->block_length;
  for (size_t done = 0; done < length;) {
    const size_t n = length - done < step ? length - done : step;
    int written = 0;
    if (EVP_CipherUpdate(cipher->ctx, out + done, &written, in + done, static_cast<int>(n)) != 1 ||
        static_cast<size_t>(written) != n) {
      return MVCL_E_FAILED;
    }
    done += n;
  }
  return MVCL_OK;
}

int32_t MVCLCipherFree(MVCL_CIPHER cipher) {
  if (cipher == nullptr) return MVCL_OK;
  // EVP_CIPHER_CTX_free cleanses the key schedule before it releases it.
  EVP_CIPHER_CTX_free(cipher->ctx);
  delete cipher;
  return MVCL_OK;
}

int32_t MVCLRandomBytes(void* buffer, size_t length) {
  if (buffer == nullptr && length != 0) return MVCL_E_ARGUMENT;
  auto* p = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    const int n = length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
    if (RAND_bytes(p, n) != 1) return MVCL_E_FAILED;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return MVCL_OK;
}

}  // extern "C"
