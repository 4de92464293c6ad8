// The PEM and base64 reader.
#include "cert/common/crh_pem.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace crh {
namespace {

std::vector<uint8_t> SomeBytes(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 37 + 11);
  return v;
}

// Base64 of `bytes` in lines of 64 characters, each ended by `eol`.
std::string Base64Lines(const std::vector<uint8_t>& bytes, const std::string& eol) {
  // EVP_EncodeBlock ends its output with a zero byte, hence the + 1; its return value leaves that
  // byte out, so resize drops it. 301 bytes need 404 characters, the last two of them "=".
  std::string b64(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  b64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), bytes.data(),
                             static_cast<int>(bytes.size())));
  std::string out;
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + eol;
  return out;
}

TEST(CrhPacketPem, FilesAsTheReaderTakesThem) {
  const std::vector<uint8_t> der = SomeBytes(301);  // padding "=" at the end
  // In the DER bytes the one '-' is at index 250 with no line end after it, so no body is found.
  // In "mostly comment" 40 base64 characters stand against 475 bytes: the half-the-size rule
  // counts the whole file, not only the body.
  const struct {
    const char* name;
    std::string file;
    bool pem;
    bool pem_or_base64;
  } cases[] = {
      {"LF", "-----BEGIN X509 CRL-----\n" + Base64Lines(der, "\n") + "-----END X509 CRL-----\n",
       true, true},
      {"CRLF",
       "-----BEGIN CERTIFICATE-----\r\n" + Base64Lines(der, "\r\n") +
           "-----END CERTIFICATE-----\r\n",
       true, true},
      {"bare base64", Base64Lines(der, "\n"), false, true},
      {"DER", std::string(der.begin(), der.end()), false, false},
      {"header only", "-----BEGIN CERTIFICATE-----\n", false, false},
      // Most of the file is not base64: not PEM.
      {"mostly comment",
       "-----BEGIN X-----\n" + Base64Lines(SomeBytes(30), "\n") + "-----END X-----\n" +
           std::string(400, '#'),
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out;
    EXPECT_EQ(DecodePem(c.file, &out), c.pem);
    if (c.pem) {
      EXPECT_EQ(out, der);
    }
    // Emptied so that the second comparison cannot pass on what DecodePem left.
    out.clear();
    EXPECT_EQ(DecodePemOrBase64(c.file, &out), c.pem_or_base64);
    if (c.pem_or_base64) {
      EXPECT_EQ(out, der);
    }
  }
}

TEST(CrhPacketPem, MalformedBase64IsRefused) {
  std::vector<uint8_t> out;
  EXPECT_FALSE(DecodeBase64Text("QUJD=REVG", &out));  // padding inside
  EXPECT_FALSE(DecodeBase64Text("QUJDR", &out));      // not whole groups
  // Eight of ten characters remain after filtering, enough for the half-the-size rule; QUJD gives
  // ABC and REVG gives DEF.
  EXPECT_TRUE(DecodeBase64Text("QUJD\nREVG\n", &out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "ABCDEF");
}

}  // namespace
}  // namespace crh
