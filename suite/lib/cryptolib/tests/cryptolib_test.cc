// cryptolib: digests against their published vectors, Triple DES against known answers, and the
// library's export list.
#include "suite/lib/cryptolib/cryptolib.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/exports.h"

namespace {

// Reads two characters per byte, so "f69f" gives 0xf6 and 0x9f. The bound i + 1 < size drops an
// odd last character and keeps an empty string from underflowing the unsigned size; a pair that
// does not begin like a hex number makes std::stoi throw.
std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string ToHex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // High nibble first, in lower case, so 0xa9 becomes "a9" and the result compares directly with
    // the expected strings.
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

TEST(CryptolibExports, ExactlyTheEightFunctions) {
  // Comparing whole sets fails on a missing function and equally on an extra symbol that leaks out
  // of the library.
  const std::set<std::string> expected = {
      "MVCLDelayLoadInitialize", "MVCLHash",           "MVCLCipherKeyLength",
      "MVCLCipherBlockLength",   "MVCLCipherAllocate", "MVCLCipherTransform",
      "MVCLCipherFree",          "MVCLRandomBytes"};
  EXPECT_EQ(testing_support::ExportedSymbols(CRYPTOLIB_SO_PATH), expected);
  EXPECT_EQ(MVCLDelayLoadInitialize(), MVCL_OK);
}

TEST(CryptolibHash, PublishedVectors) {
  const struct {
    const char* name;
    // A std::string carries its own length, which lets the table hold an empty message and one of
    // a million bytes beside the short ones.
    std::string data;
    const char* digest;
  } cases[] = {
      // FIPS 180 (SHA-1) examples.
      {"sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"sha1", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"sha1", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      // RFC 1321 test suite (MD5).
      {"md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"md5", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"md5", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    uint8_t digest[64];
    // Both an input and an output: it goes in as the buffer size, 64, and comes back as 20 or 16,
    // so it has to be set afresh for each case. ToHex then reads just the bytes the digest filled.
    uint32_t length = sizeof digest;
    ASSERT_EQ(MVCLHash(c.name, c.data.data(), c.data.size(), digest, &length), MVCL_OK);
    EXPECT_EQ(ToHex(digest, length), c.digest) << c.name << " of " << c.data.substr(0, 20);
  }
}

TEST(CryptolibHash, RefusesUnknownNamesAndShortBuffers) {
  uint8_t digest[20];
  // One byte short of a SHA-1 digest. The refused call still has to report the 20 bytes it needs,
  // so that a caller can retry with a larger buffer.
  uint32_t length = 19;
  EXPECT_EQ(MVCLHash("sha1", "abc", 3, digest, &length), MVCL_E_BUFFER);
  EXPECT_EQ(length, 20u);
  length = sizeof digest;
  EXPECT_EQ(MVCLHash("SHA1", "abc", 3, digest, &length), MVCL_E_ALGORITHM);
  // A null name counts as an unknown algorithm, whereas null data with a nonzero length, below, is
  // an argument error.
  EXPECT_EQ(MVCLHash(nullptr, "abc", 3, digest, &length), MVCL_E_ALGORITHM);
  EXPECT_EQ(MVCLHash("md5", nullptr, 3, digest, &length), MVCL_E_ARGUMENT);
}

TEST(CryptolibCipher, Lengths) {
  EXPECT_EQ(MVCLCipherKeyLength("3des-ecb"), 24u);
  EXPECT_EQ(MVCLCipherKeyLength("3des-cbc"), 24u);
  EXPECT_EQ(MVCLCipherBlockLength("3des-ecb"), 8u);
  EXPECT_EQ(MVCLCipherBlockLength("3des-cbc"), 8u);
  // Zero is the answer for an unknown name and for a null one alike, so these two queries need no
  // separate error code.
  EXPECT_EQ(MVCLCipherKeyLength("des-cbc"), 0u);
  EXPECT_EQ(MVCLCipherBlockLength(nullptr), 0u);
}

// NIST SP 800-67 example (ECB); the CBC answer with the IV below.
const std::vector<uint8_t> kKey = Hex("0123456789abcdef23456789abcdef01456789abcdef0123");
// 24 characters, exactly three 8-byte blocks, as nothing pads the data. The expected ciphertexts
// depend on each letter, the odd spelling included.
const std::string kPlain = "The qufck brown fox jump";
const std::vector<uint8_t> kIv = Hex("f69f2445df4f9b17");

TEST(CryptolibCipher, KnownAnswersBothWays) {
  const struct {
    const char* name;
    const uint8_t* iv;
    const char* cipher;
  } cases[] = {
      {"3des-ecb", nullptr, "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900"},
      {"3des-cbc", kIv.data(), "a5c282bad0de3774becd2e04386b589fb5057d8552fc4336"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MVCL_CIPHER enc = nullptr, dec = nullptr;
    // The direction is fixed when a cipher is made, so a round trip takes two. Each gets the same
    // IV and starts its own chain from it, which is why the decryption is not disturbed by the
    // encryption before it.
    ASSERT_EQ(MVCLCipherAllocate(c.name, kKey.data(), 24, c.iv, 1, &enc), MVCL_OK);
    ASSERT_EQ(MVCLCipherAllocate(c.name, kKey.data(), 24, c.iv, 0, &dec), MVCL_OK);
    std::vector<uint8_t> out(kPlain.size());
    ASSERT_EQ(MVCLCipherTransform(enc, reinterpret_cast<const uint8_t*>(kPlain.data()), out.data(),
                                  out.size()),
              MVCL_OK);
    EXPECT_EQ(ToHex(out.data(), out.size()), c.cipher);
    // In place, back again.
    ASSERT_EQ(MVCLCipherTransform(dec, out.data(), out.data(), out.size()), MVCL_OK);
    EXPECT_EQ(std::string(out.begin(), out.end()), kPlain);
    EXPECT_EQ(MVCLCipherFree(enc), MVCL_OK);
    EXPECT_EQ(MVCLCipherFree(dec), MVCL_OK);
  }
}

TEST(CryptolibCipher, CbcChainsAcrossCalls) {
  std::vector<uint8_t> data(64);
  // Random input will do here because the library is compared with itself, one call against
  // several, and not with a known answer.
  ASSERT_EQ(MVCLRandomBytes(data.data(), data.size()), MVCL_OK);
  // Both directions matter: CBC carries the last ciphertext block forward, which is the output
  // when encrypting but the input when decrypting.
  for (int encrypt : {1, 0}) {
    MVCL_CIPHER whole = nullptr, pieces = nullptr;
    ASSERT_EQ(MVCLCipherAllocate("3des-cbc", kKey.data(), 24, kIv.data(), encrypt, &whole),
              MVCL_OK);
    ASSERT_EQ(MVCLCipherAllocate("3des-cbc", kKey.data(), 24, kIv.data(), encrypt, &pieces),
              MVCL_OK);
    std::vector<uint8_t> one(data.size()), many(data.size());
    ASSERT_EQ(MVCLCipherTransform(whole, data.data(), one.data(), data.size()), MVCL_OK);
    size_t at = 0;
    // The sizes add up to 64 and start at offsets 0, 8, 8, 32, 40 and 56. The empty call in second
    // place must leave the chaining state as it was, and the 24-byte one mixes chaining inside a
    // call with chaining between calls.
    for (size_t n : {8, 0, 24, 8, 16, 8}) {
      ASSERT_EQ(MVCLCipherTransform(pieces, data.data() + at, many.data() + at, n), MVCL_OK);
      at += n;
    }
    // Guards the size list: if it were edited to cover less than the data, the tail of many would
    // stay zero and the comparison below would mislead.
    ASSERT_EQ(at, data.size());
    EXPECT_EQ(one, many) << "encrypt " << encrypt;
    MVCLCipherFree(whole);
    MVCLCipherFree(pieces);
  }
}

TEST(CryptolibCipher, RefusesWhatItCannotDo) {
  // A non-null marker that is not dereferenced; it lets the null check after the failed allocation
  // show that the function itself cleared the handle.
  MVCL_CIPHER c = reinterpret_cast<MVCL_CIPHER>(1);
  EXPECT_EQ(MVCLCipherAllocate("3des-cbc", kKey.data(), 16, nullptr, 1, &c), MVCL_E_KEY);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(MVCLCipherAllocate("aes-cbc", kKey.data(), 24, nullptr, 1, &c), MVCL_E_ALGORITHM);
  EXPECT_EQ(MVCLCipherAllocate("3des-ecb", nullptr, 24, nullptr, 1, &c), MVCL_E_ARGUMENT);
  ASSERT_EQ(MVCLCipherAllocate("3des-ecb", kKey.data(), 24, nullptr, 1, &c), MVCL_OK);
  uint8_t buf[12] = {};
  // 12 bytes are one block and a half, so the call is refused as a whole.
  EXPECT_EQ(MVCLCipherTransform(c, buf, buf, 12), MVCL_E_LENGTH);  // no padding: whole blocks
  EXPECT_EQ(MVCLCipherTransform(nullptr, buf, buf, 8), MVCL_E_ARGUMENT);
  EXPECT_EQ(MVCLCipherFree(c), MVCL_OK);
  EXPECT_EQ(MVCLCipherFree(nullptr), MVCL_OK);

  // A CBC cipher without an IV starts from zeros: its first block is the ECB block of the data.
  MVCL_CIPHER cbc = nullptr, ecb = nullptr;
  ASSERT_EQ(MVCLCipherAllocate("3des-cbc", kKey.data(), 24, nullptr, 1, &cbc), MVCL_OK);
  ASSERT_EQ(MVCLCipherAllocate("3des-ecb", kKey.data(), 24, nullptr, 1, &ecb), MVCL_OK);
  uint8_t a[8], b[8];
  const auto* plain = reinterpret_cast<const uint8_t*>(kPlain.data());
  // CBC XORs the first plaintext block with the IV, and XOR with zeros changes nothing, hence the
  // match with ECB. The comparison stops at 8 bytes because the second CBC block would be mixed
  // with the first ciphertext block.
  ASSERT_EQ(MVCLCipherTransform(cbc, plain, a, 8), MVCL_OK);
  ASSERT_EQ(MVCLCipherTransform(ecb, plain, b, 8), MVCL_OK);
  EXPECT_EQ(ToHex(a, 8), ToHex(b, 8));
  MVCLCipherFree(cbc);
  MVCLCipherFree(ecb);
}

TEST(CryptolibRandom, FillsTheBuffer) {
  // Both start as zeros, so a call that reported success without writing would leave them equal
  // and be caught. Two real 32-byte draws coincide with a chance of 1 in 2^256.
  std::vector<uint8_t> a(32, 0), b(32, 0);
  ASSERT_EQ(MVCLRandomBytes(a.data(), a.size()), MVCL_OK);
  ASSERT_EQ(MVCLRandomBytes(b.data(), b.size()), MVCL_OK);
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::vector<uint8_t>(32, 0));
  // A null buffer is accepted as long as no bytes are asked for; asking for one makes it an
  // argument error.
  EXPECT_EQ(MVCLRandomBytes(nullptr, 0), MVCL_OK);
  EXPECT_EQ(MVCLRandomBytes(nullptr, 1), MVCL_E_ARGUMENT);
}

}  // namespace
