/*
 * Builds signed policy files for the tests from a fixture private key. A missing fixture or a
 * failed signing step comes back as an empty string, not an error, so it surfaces as a file with
 * an empty signature block. MakeSigned signs the body and passes the result to MakeSignedWith,
 * which also wraps a signature that the test supplies itself.
 */
#include "driver/policy/files/tests/test_signing.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <sstream>

namespace policy {
namespace files {
namespace testing {

std::string FixturePath(const std::string& name) {
  return std::string(POLICYFILES_FIXTURES) + "/" + name;
}

std::string ReadFixture(const std::string& name) {
  std::ifstream in(FixturePath(name), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string SignDer(const std::string& body) {
  std::string pem = ReadFixture("dsa_private.pem");
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  std::string der;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t length = 0;
  if (key && ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, key) == 1 &&
      EVP_DigestSign(ctx, nullptr, &length,
                     reinterpret_cast<const unsigned char*>(body.data()), body.size()) == 1) {
    // The first call gave only an upper bound. A DER signature varies in length because its
    // integers drop leading zeros, so the second call's length trims the buffer.
    der.resize(length);
    if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(der.data()), &length,
                       reinterpret_cast<const unsigned char*>(body.data()), body.size()) == 1) {
      der.resize(length);
    } else {
      der.clear();
    }
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return der;
}

std::string Base64(const std::string& bytes) {
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte: 5 input bytes give 4 * 2
  // + 1 = 9, and the resize leaves 8 characters.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(n);
  return out;
}

std::string MakeSignedWith(const std::string& der, const std::string& body, size_t width,
                           const std::string& before) {
  std::string text = before;
  text += "-----BEGIN SIGNATURE-----\r\n";
  std::string b64 = Base64(der);
  // `width` must not be zero, or `i` would never advance.
  for (size_t i = 0; i < b64.size(); i += width) text += b64.substr(i, width) + "\r\n";
  text += "-----END SIGNATURE-----\r\n";
  return text + body;
}

std::string MakeSigned(const std::string& body, size_t width, const std::string& before) {
  return MakeSignedWith(SignDer(body), body, width, before);
}

std::string Der(unsigned char tag, const std::string& contents) {
  std::string out(1, static_cast<char>(tag));
  size_t n = contents.size();
  // Shortest length form: 200 becomes 81 C8, 300 becomes 82 01 2C. Contents must stay below 65536
  // bytes.
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else if (n < 0x100) {
    out += '\x81';
    out += static_cast<char>(n);
  } else {
    out += '\x82';
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  }
  return out + contents;
}

}  // namespace testing
}  // namespace files
}  // namespace policy
