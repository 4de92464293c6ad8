/*
 * Checks signature-block reading, DSA verification, public key parsing and base64 decoding, mostly
 * with tables that pair an input with the one result code it must give. Helpers assemble DER by
 * hand, so a case can break a single encoding rule while the rest stays well formed; fixtures
 * supply keys and a signed file from disk. MakeSigned wraps a body with a signature that verifies
 * under the fixture key, while MakeSignedWith wraps it with whatever DER the case passes. The
 * tables keep unreadable encoding, a wrong signature, a missing block and an unsuitable key apart,
 * since each has its own code.
 */
#include "driver/policy/files/signature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/policy/files/policy_results.h"
#include "driver/policy/files/tests/test_signing.h"

namespace policy {
namespace files {
namespace {

using testing::Der;
using testing::MakeSigned;
using testing::MakeSignedWith;
using testing::ReadFixture;
using testing::SignDer;

const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Uses EXPECT because ASSERT cannot stand in a function that returns a value; after a failed parse
// the caller goes on with whatever key was filled in.
DsaKey FixtureKey() {
  std::string der = ReadFixture("dsa_public.der");
  DsaKey key;
  EXPECT_EQ(parseDsaPublicKey(U(der), der.size(), &key), kResultOk);
  return key;
}

// Encodes big-endian unsigned bytes as a DER INTEGER. A set top bit would read as a minus sign, so
// a zero goes in front: {0x91} gives 02 02 00 91. An empty vector gives the number 0, 02 01 00.
// Leading zeros already in n are kept.
std::string Int(const std::vector<uint8_t>& n) {
  std::string c;
  if (n.empty() || (n[0] & 0x80)) c += '\0';
  c.append(n.begin(), n.end());
  return Der(0x02, c);
}

const std::string kOiwDsa("\x06\x05\x2B\x0E\x03\x02\x0C", 7);

// params holds finished DER values, and so does y, which lets a case put something other than an
// INTEGER in its place. The zero byte before y is the BIT STRING's count of unused bits.
std::string Spki(const std::string& oid, const std::string& params, const std::string& y) {
  return Der(0x30, Der(0x30, oid + Der(0x30, params)) + Der(0x03, std::string(1, '\0') + y));
}

const std::string kBody = "8:version1\r\n3\r\n{1 : Integer = 5}\r\n";

TEST(PolicySignature, FixtureSignedByOpensslCommandLineVerifies) {
  DsaKey key = FixtureKey();
  std::string file = ReadFixture("signed.bpf");
  ASSERT_FALSE(file.empty());
  size_t offset = 0;
  EXPECT_EQ(verifySignature(U(file), file.size(), key, &offset), kResultOk);
  EXPECT_EQ(file.substr(offset, 10), "8:version1");
}

struct SignedCase {
  const char* name;
  std::string file;
  int32_t result;
};

TEST(PolicySignature, SignatureBlockCases) {
  DsaKey key = FixtureKey();
  const std::string good = MakeSigned(kBody);
  std::string flipped = good;
  // The fifth byte from the end is the space before the 5 in kBody; it becomes '!', so the damage
  // lies in the signed text and the block stays readable.
  flipped[flipped.size() - 5] ^= 0x01;
  // The cases below rework this signature. Two INTEGERs take at most 2 * 23 bytes, so the outer
  // length fits one byte and substr(2) removes exactly the SEQUENCE header.
  const std::string der = SignDer(kBody);
  // A third INTEGER appended inside the SEQUENCE.
  std::string three = Der(0x30, der.substr(2) + Der(0x02, "\x01"));
  // r with 21 significant bytes.
  std::string longr = Der(0x30, Der(0x02, std::string(21, '\x7f')) + Der(0x02, "\x01"));
  // SEQUENCEs nested deeper than the reader enters, around the two INTEGERs.
  std::string deep = der;
  // der has a SEQUENCE of its own, so this gives kMaxDerDepth + 2 levels.
  for (int i = 0; i < kMaxDerDepth + 1; ++i) deep = Der(0x30, deep);
  std::string shallow = der;
  // Here the total is exactly kMaxDerDepth, and the unchanged INTEGERs inside still have to
  // verify.
  for (int i = 0; i < kMaxDerDepth - 1; ++i) shallow = Der(0x30, shallow);
  // Over 126 decoded bytes: bounded, refused, never written past the buffer.
  std::string big = Der(0x30, std::string(180, '\x05'));
  std::vector<SignedCase> cases = {
      {"good", good, kResultOk},
      {"base64 over several lines", MakeSigned(kBody, 7), kResultOk},
      {"one character per line", MakeSigned(kBody, 1), kResultOk},
      {"lines before BEGIN", MakeSigned(kBody, 64, "junk\r\nmore junk\n"), kResultOk},
      {"CR-less lines", MakeSigned(kBody, 64, "x\n"), kResultOk},
      {"one byte flipped after END", flipped, kResultBadSignature},
      {"body changed by one byte at its end", good + " ", kResultBadSignature},
      {"no BEGIN line", kBody, kResultFileError},
      {"empty file", "", kResultFileError},
      {"three INTEGERs", MakeSignedWith(three, kBody), kResultBadEncoding},
      {"one INTEGER", MakeSignedWith(Der(0x30, Der(0x02, "\x01")), kBody), kResultBadEncoding},
      {"INTEGER of 21 bytes", MakeSignedWith(longr, kBody), kResultBadEncoding},
      {"nesting too deep", MakeSignedWith(deep, kBody), kResultBadEncoding},
      {"nesting within the cap", MakeSignedWith(shallow, kBody), kResultOk},
      {"decoded body too long", MakeSignedWith(big, kBody), kResultBadEncoding},
      {"empty body", MakeSignedWith("", kBody), kResultBadEncoding},
      {"r and s swapped", MakeSignedWith(
           Der(0x30, Der(0x02, std::string(1, '\x01')) + Der(0x02, std::string(1, '\x01'))),
           kBody), kResultBadSignature},
  };
  for (const auto& c : cases) {
    size_t offset = 0;
    EXPECT_EQ(verifySignature(U(c.file), c.file.size(), key, &offset), c.result) << c.name;
  }
}

struct DerCase {
  const char* name;
  std::string r;  // the whole INTEGER value (tag, length, contents) or any other value
  int32_t result;
  std::vector<uint8_t> r_bytes;  // with 0: r as its 20 bytes, s always 1
  // Without this, the case 02 82 01 would take the tag of s as its second length byte and no
  // longer run out of data there.
  bool last = false;             // r runs to the end of the SEQUENCE (no s after it)
};

// INTEGERs at the edges of what a DER reader may take, as r of an otherwise ordinary signature.
TEST(PolicySignature, DerIntegerEdgeCases) {
  const std::string s = Der(0x02, "\x01");
  std::vector<uint8_t> twenty(20, 0x11);
  twenty[0] = 0x91;  // top bit set: needs its leading zero
  // The number 5 as it must come out: right-aligned, with 19 zeros in front.
  std::vector<uint8_t> small(20, 0);
  small[19] = 5;
  std::vector<uint8_t> zero(20, 0);
  const std::string twenty_text(twenty.begin(), twenty.end());
  // A zero in front of other bytes is accepted just where the next byte has its top bit set: 00 91
  // ... passes, while 00 05 and 00 00 91 ... do not.
  std::vector<DerCase> cases = {
      {"no content bytes", Der(0x02, ""), kResultBadEncoding, {}},
      {"length form 0x80 (no content)", std::string("\x02\x80", 2), kResultBadEncoding, {}},
      {"one byte", Der(0x02, "\x05"), kResultOk, small},
      {"one byte, long length form", std::string("\x02\x81\x01\x05", 4), kResultOk, small},
      {"the number 0", Der(0x02, std::string(1, '\0')), kResultOk, zero},
      {"20 bytes after the zero their top bit needs", Der(0x02, std::string(1, '\0') + twenty_text),
       kResultOk, twenty},
      {"20 bytes with the top bit, no zero (taken unsigned)", Der(0x02, twenty_text), kResultOk,
       twenty},
      {"superfluous leading zero", Der(0x02, std::string("\0\x05", 2)), kResultBadEncoding, {}},
      {"two superfluous zeros before a top bit", Der(0x02, std::string(2, '\0') + twenty_text),
       kResultBadEncoding, {}},
      {"21 significant bytes", Der(0x02, std::string(21, '\x7f')), kResultBadEncoding, {}},
      {"21 significant bytes after a zero", Der(0x02, std::string(1, '\0') + '\x80' +
                                                          std::string(20, '\x01')),
       kResultBadEncoding, {}},
      {"contents past the data", std::string("\x02\x05\x01", 3), kResultBadEncoding, {}, true},
      {"length bytes past the data", std::string("\x02\x82\x01", 3), kResultBadEncoding, {},
       true},
  };
  for (const auto& c : cases) {
    const std::string der = Der(0x30, c.last ? c.r : c.r + s);
    const std::string file = MakeSignedWith(der, kBody);
    SignatureBlock block;
    ASSERT_EQ(readSignatureBlock(U(file), file.size(), &block), c.result) << c.name;
    if (c.result != kResultOk) continue;
    // rs holds r in bytes 0 to 19 and s in 20 to 39, both big-endian, so s = 1 shows up in byte
    // 39.
    EXPECT_EQ(std::vector<uint8_t>(block.rs, block.rs + 20), c.r_bytes) << c.name;
    EXPECT_EQ(block.rs[39], 1) << c.name;
    // An r of 0 is refused by the arithmetic, never reached as an empty number.
    DsaKey key = FixtureKey();
    size_t offset = 0;
    EXPECT_EQ(verifySignature(U(file), file.size(), key, &offset), kResultBadSignature) << c.name;
  }
}

// The two functions differ on text before BEGIN: readSignatureBlock searches past it,
// skipSignatureBlock answers 0 unless the first line is BEGIN.
TEST(PolicySignature, SignedBytesStartAfterEndLine) {
  std::string file = MakeSigned(kBody, 10, "before\r\n");
  SignatureBlock block;
  ASSERT_EQ(readSignatureBlock(U(file), file.size(), &block), kResultOk);
  EXPECT_EQ(file.substr(block.signedOffset), kBody);
  EXPECT_EQ(skipSignatureBlock(U(file), file.size()), 0u) << "first line is not BEGIN";
  std::string plain = MakeSigned(kBody);
  EXPECT_EQ(plain.substr(skipSignatureBlock(U(plain), plain.size())), kBody);
  EXPECT_EQ(skipSignatureBlock(U(kBody), kBody.size()), 0u);
}

TEST(PolicySignature, DsaVerifyRefusesOutOfRangeHalves) {
  DsaKey key = FixtureKey();
  uint8_t digest[20] = {1};
  uint8_t rs[40] = {};
  EXPECT_FALSE(dsaVerify(key, rs, digest)) << "r = s = 0";
  // Fills the r half exactly, because an accepted q has 160 bits, 20 bytes. Both halves must lie
  // above 0 and below q, so q itself is the first value too large.
  std::copy(key.q.begin(), key.q.end(), rs);  // r = q
  rs[39] = 1;
  EXPECT_FALSE(dsaVerify(key, rs, digest));
}

struct KeyCase {
  const char* name;
  std::string der;
  int32_t result;
};

TEST(PolicyPublicKey, KeyFileCases) {
  DsaKey k = FixtureKey();
  const std::string params = Int(k.p) + Int(k.q) + Int(k.g);
  std::vector<uint8_t> even_p = k.p;
  even_p.back() &= 0xFE;
  std::vector<uint8_t> zero;
  // Without its top byte q has 19 bytes, 152 bits.
  std::vector<uint8_t> q_short(k.q.begin() + 1, k.q.end());
  // The parser looks for the OID and exactly four INTEGERs wherever they sit, which is why the
  // flat form and the OID at the end pass. Unreadable DER or another count is kResultBadEncoding;
  // readable numbers out of range are kResultKeyNotDsa.
  std::vector<KeyCase> cases = {
      {"fixture", ReadFixture("dsa_public.der"), kResultOk},
      {"built the usual way", Spki(kOiwDsa, params, Int(k.y)), kResultOk},
      {"flat SEQUENCE", Der(0x30, kOiwDsa + params + Int(k.y)), kResultOk},
      {"standard DSA OID", ReadFixture("dsa_public_std.der"), kResultKeyNotDsa},
      {"q of 224 bits", ReadFixture("dsa_public_q224.der"), kResultKeyNotDsa},
      {"q of 152 bits", Spki(kOiwDsa, Int(k.p) + Int(q_short) + Int(k.g), Int(k.y)),
       kResultKeyNotDsa},
      {"no OID", Der(0x30, params + Int(k.y)), kResultKeyNotDsa},
      {"OID after the numbers", Der(0x30, params + Int(k.y) + kOiwDsa), kResultOk},
      {"three INTEGERs", Spki(kOiwDsa, params, Der(0x05, "")), kResultBadEncoding},
      {"five INTEGERs", Spki(kOiwDsa, params + Int(k.g), Int(k.y)), kResultBadEncoding},
      {"g zero", Spki(kOiwDsa, Int(k.p) + Int(k.q) + Int(zero), Int(k.y)), kResultKeyNotDsa},
      {"y zero", Spki(kOiwDsa, params, Int(zero)), kResultKeyNotDsa},
      {"y equal to p", Spki(kOiwDsa, params, Int(k.p)), kResultKeyNotDsa},
      {"p even", Spki(kOiwDsa, Int(even_p) + Int(k.q) + Int(k.g), Int(k.y)), kResultKeyNotDsa},
      {"p longer than 8192 bits",
       Spki(kOiwDsa, Int(std::vector<uint8_t>(kMaxModulusBytes + 1, 0x7F)) + Int(k.q) + Int(k.g),
            Int(k.y)),
       kResultKeyNotDsa},
      {"empty", "", kResultBadEncoding},
      {"length form 0x84", std::string("\x30\x84\0\0\0\0", 6), kResultBadEncoding},
      {"contents past the data", std::string("\x30\x10\x02\x01\x01", 5), kResultBadEncoding},
      {"y without content bytes", Spki(kOiwDsa, params, Der(0x02, "")), kResultBadEncoding},
      {"g with a superfluous leading zero",
       Spki(kOiwDsa, Int(k.p) + Int(k.q) + Der(0x02, std::string("\0\x05", 2)), Int(k.y)),
       kResultBadEncoding},
      {"empty BIT STRING", Der(0x30, kOiwDsa + params + Der(0x03, "")), kResultBadEncoding},
  };
  for (const auto& c : cases) {
    DsaKey key;
    EXPECT_EQ(parseDsaPublicKey(U(c.der), c.der.size(), &key), c.result) << c.name;
  }
}

TEST(PolicyPublicKey, TrailingBytesAfterTheFirstValueAreIgnored) {
  std::string der = ReadFixture("dsa_public.der") + std::string(3, '\0');
  DsaKey key;
  EXPECT_EQ(parseDsaPublicKey(U(der), der.size(), &key), kResultOk);
}

TEST(PolicyBase64, DecodesGroupsAndBoundsTheOutput) {
  std::vector<uint8_t> out;
  ASSERT_TRUE(decodeBase64("aGVsbG8=", 126, &out));
  // The = counts as six zero bits instead of shortening the output: 8 characters are two groups,
  // hence 6 bytes with a zero at the end.
  EXPECT_EQ(std::string(out.begin(), out.end()), std::string("hello\0", 6));
  ASSERT_TRUE(decodeBase64("aGVsbG8=xy", 126, &out));
  // Six bytes and not 12 also shows that a call replaces the earlier content of out.
  EXPECT_EQ(out.size(), 6u) << "an incomplete last group is dropped";
  // 172 characters are 43 groups, 129 bytes, over the limit of 126; the 168 in the next check give
  // exactly 126.
  EXPECT_FALSE(decodeBase64(std::string(172, 'A'), 126, &out));
  EXPECT_TRUE(decodeBase64(std::string(168, 'A'), 126, &out));
  EXPECT_FALSE(decodeBase64("a*bc", 126, &out));
}

}  // namespace
}  // namespace files
}  // namespace policy
