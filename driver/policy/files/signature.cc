/*
 * Turns signature text and key bytes into numbers and decides whether policy bytes carry a valid
 * DSA signature. One bounded DER reader serves both inputs: a key must yield four INTEGERs, a
 * signature block two. verifySignature finds the block, decodes its base64 into r and s, hashes
 * the bytes after the block with SHA-1 and passes the digest to dsaVerify. Failures come back as
 * result codes, or as false from the hash and the DSA arithmetic. No state is shared between
 * calls.
 */
#include "driver/policy/files/signature.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "driver/policy/files/policy_results.h"

namespace policy {
namespace files {

namespace {

constexpr uint8_t kTagInteger = 0x02;
constexpr uint8_t kTagBitString = 0x03;
constexpr uint8_t kTagOid = 0x06;
constexpr uint8_t kTagSequence = 0x30;

// 1.3.14.3.2.12, the OIW identifier of DSA keys.
constexpr uint8_t kDsaOid[] = {0x2B, 0x0E, 0x03, 0x02, 0x0C};

// Walks nested DER recursively and flattens it: INTEGERs land in one list in the order met,
// whatever their depth, so callers tell them apart by position. The output object is borrowed and
// must outlive the walker.
class DerWalker {
 public:
  DerWalker(size_t max_integers, size_t max_integer_bytes, DerContents* out)
      : max_integers_(max_integers), max_integer_bytes_(max_integer_bytes), out_(out) {}

  // Reads one value at data[*pos..end); advances *pos past it.
  bool readValue(const uint8_t* data, size_t* pos, size_t end, int depth) {
    // Bounds the recursion, since the nesting depth comes from the input and each level uses
    // stack.
    if (depth > kMaxDerDepth) return false;
    if (*pos >= end) return false;
    uint8_t tag = data[(*pos)++];
    if (*pos >= end) return false;
    uint8_t first = data[(*pos)++];
    size_t length = 0;
    if (first < 0x80) {
      length = first;
    } else if (first == 0x80) {
      length = 0;
    } else if (first >= 0x81 && first <= 0x83) {
      // Long form: the low bits of the first byte give the number of length bytes, high byte
      // first. For example 82 01 0A gives count 2 and length 1 * 256 + 10 = 266.
      size_t count = first - 0x80;
      if (end - *pos < count) return false;
      for (size_t i = 0; i < count; ++i) length = (length << 8) | data[(*pos)++];
    } else {
      return false;
    }
    // Compared with what remains rather than by adding to the position, so a huge length cannot
    // wrap around. From here on start and stop lie inside the buffer.
    if (end - *pos < length) return false;
    const size_t start = *pos;
    const size_t stop = start + length;
    *pos = stop;
    switch (tag) {
      case kTagSequence: {
        size_t inner = start;
        // Children are bounded by this sequence's stop, not the caller's end, so an inner length
        // cannot reach past its parent.
        while (inner < stop) {
          if (!readValue(data, &inner, stop, depth + 1)) return false;
        }
        return true;
      }
      case kTagInteger: {
        if (out_->integers.size() >= max_integers_) return false;
        // An INTEGER has at least one content byte, and a leading zero byte only where the next
        // byte's top bit would otherwise make the number negative: anything else is no DER.
        if (length == 0) return false;
        // For example 00 7F is refused, while 00 80 passes and is kept as the single byte 80.
        if (length > 1 && data[start] == 0 && (data[start + 1] & 0x80) == 0) return false;
        size_t skip = start;
        while (skip < stop && data[skip] == 0) ++skip;
        // The limit applies after the leading zeros are gone, so a sign byte does not count. The
        // number 0 becomes an empty vector, which callers must handle.
        if (stop - skip > max_integer_bytes_) return false;
        out_->integers.emplace_back(data + skip, data + stop);
        return true;
      }
      case kTagBitString: {
        if (length == 0) return false;
        // The first content byte is the count of unused bits, not data. The value wrapped behind
        // it is read as DER, which is how a key's y joins p, q and g in the list.
        size_t inner = start + 1;
        if (inner == stop) return true;  // no bits at all: nothing inside
        return readValue(data, &inner, stop, depth + 1);
      }
      case kTagOid:
        // A later identifier does not replace the first one.
        if (!out_->haveOid) {
          out_->haveOid = true;
          out_->firstOid.assign(data + start, data + stop);
        }
        return true;
      // Other types are stepped over unread; the position already stands behind them.
      default:
        return true;
    }
  }

 private:
  size_t max_integers_;
  size_t max_integer_bytes_;
  DerContents* out_;
};

int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // Padding counts as zero bits, so "TQ==" decodes to 4D 00 00 rather than to one byte.
  if (c == '=') return 0;
  return -1;
}

// One line of the file as the block reader sees it: at most kMaxKeptLineChars characters kept,
// carriage returns dropped.
struct Line {
  char kept[kMaxKeptLineChars];
  size_t length = 0;
  std::string_view view() const { return std::string_view(kept, length); }
  bool contains(std::string_view marker) const { return view().find(marker) != view().npos; }
};

// Reads the line starting at *pos; *pos moves past its line feed (or to the end). False at the
// end of the data (no line left).
bool NextLine(const uint8_t* data, size_t size, size_t* pos, Line* line) {
  // An empty line still returns true with length 0; only the end of the data returns false.
  if (*pos >= size) return false;
  line->length = 0;
  while (*pos < size) {
    char c = static_cast<char>(data[(*pos)++]);
    if (c == '\n') break;
    if (c == '\r') continue;
    // The excess of a long line is consumed but not kept, so the position stays exact while a
    // marker beyond the limit goes unseen.
    if (line->length < kMaxKeptLineChars) line->kept[line->length++] = c;
  }
  return true;
}

struct BnFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn FromBytes(const uint8_t* bytes, size_t size) {
  return Bn(BN_bin2bn(bytes, static_cast<int>(size), nullptr));
}
Bn FromBytes(const std::vector<uint8_t>& bytes) { return FromBytes(bytes.data(), bytes.size()); }

}  // namespace

int32_t readDer(const uint8_t* data, size_t size, size_t max_integers, size_t max_integer_bytes,
                DerContents* out) {
  *out = DerContents();
  DerWalker walker(max_integers, max_integer_bytes, out);
  size_t pos = 0;
  // On failure the output is cleared, so numbers read before the error never reach the caller.
  if (data == nullptr || !walker.readValue(data, &pos, size, 0)) {
    *out = DerContents();
    return kResultBadEncoding;
  }
  return kResultOk;
}

bool decodeBase64(std::string_view text, size_t max_bytes, std::vector<uint8_t>* out) {
  out->clear();
  // Works on whole groups of four and ignores a remainder: 10 characters give 2 groups and 6
  // bytes. The size limit is checked before memory is reserved.
  size_t groups = text.size() / 4;
  if (groups * 3 > max_bytes) return false;
  out->reserve(groups * 3);
  for (size_t g = 0; g < groups; ++g) {
    uint32_t bits = 0;
    for (size_t i = 0; i < 4; ++i) {
      int d = Base64Digit(text[g * 4 + i]);
      if (d < 0) {
        out->clear();
        return false;
      }
      bits = (bits << 6) | static_cast<uint32_t>(d);
    }
    out->push_back(static_cast<uint8_t>(bits >> 16));
    out->push_back(static_cast<uint8_t>(bits >> 8));
    out->push_back(static_cast<uint8_t>(bits));
  }
  return true;
}

int32_t parseDsaPublicKey(const uint8_t* data, size_t size, DsaKey* key) {
  *key = DsaKey();
  DerContents der;
  // No byte limit is set here, so an oversized number is reported below as an unsuitable key and
  // not as bad encoding. A fifth INTEGER already fails in the reader.
  int32_t result = readDer(data, size, 4, SIZE_MAX, &der);
  if (result != kResultOk) return result;
  if (der.integers.size() != 4) return kResultBadEncoding;
  if (!der.haveOid || der.firstOid.size() != sizeof(kDsaOid) ||
      std::memcmp(der.firstOid.data(), kDsaOid, sizeof(kDsaOid)) != 0) {
    return kResultKeyNotDsa;
  }
  for (const auto& n : der.integers) {
    if (n.empty() || n.size() > kMaxModulusBytes) return kResultKeyNotDsa;  // zero or too long
  }
  const auto& p = der.integers[0];
  const auto& q = der.integers[1];
  // q must be exactly 160 bits: 20 bytes with the top bit set.
  if (q.size() != kSignatureHalf || (q[0] & 0x80) == 0) return kResultKeyNotDsa;
  if ((p.back() & 1) == 0) return kResultKeyNotDsa;
  Bn bp = FromBytes(p), bg = FromBytes(der.integers[2]), by = FromBytes(der.integers[3]);
  if (!bp || !bg || !by) return kResultNoMemory;
  // 1 < g < p and 1 < y < p; anything else cannot belong to a DSA group.
  if (BN_is_one(bg.get()) || BN_cmp(bg.get(), bp.get()) >= 0 || BN_is_one(by.get()) ||
      BN_cmp(by.get(), bp.get()) >= 0) {
    return kResultKeyNotDsa;
  }
  // Filled in only after every check, so a refused key stays empty, and dsaVerify rejects an empty
  // key.
  key->p = p;
  key->q = q;
  key->g = der.integers[2];
  key->y = der.integers[3];
  return kResultOk;
}

int32_t readSignatureBlock(const uint8_t* data, size_t size, SignatureBlock* block) {
  *block = SignatureBlock();
  size_t pos = 0;
  Line line;
  bool begun = false;
  while (NextLine(data, size, &pos, &line)) {
    if (line.contains(kBeginSignature)) {
      begun = true;
      break;
    }
  }
  if (!begun) return kResultFileError;
  std::string body;
  while (NextLine(data, size, &pos, &line)) {
    if (line.contains(kEndSignature)) break;
    for (char c : line.view()) {
      // Leaves only the character loop. Lines are still read up to the end marker, so signedOffset
      // is right even when the body is cut.
      if (body.size() >= kMaxSignatureChars) break;
      if (Base64Digit(c) >= 0) body.push_back(c);
    }
  }
  block->signedOffset = pos;
  std::vector<uint8_t> der_bytes;
  if (!decodeBase64(body, kMaxSignatureBytes, &der_bytes)) return kResultBadEncoding;
  DerContents der;
  int32_t result = readDer(der_bytes.data(), der_bytes.size(), 2, kSignatureHalf, &der);
  if (result != kResultOk) return result;
  if (der.integers.size() != 2) return kResultBadEncoding;
  for (size_t i = 0; i < 2; ++i) {
    const auto& n = der.integers[i];
    if (n.empty()) continue;  // the number 0: left as zero bytes, which no signature verifies
    // Right-aligns each number in its half: a 19-byte r leaves rs[0] zero and fills rs[1] to
    // rs[19]. The reader's kSignatureHalf limit keeps the subtraction from going below zero.
    std::memcpy(block->rs + i * kSignatureHalf + (kSignatureHalf - n.size()), n.data(), n.size());
  }
  return kResultOk;
}

// Returns the offset after the block without decoding or checking it, or 0 when the first line
// does not open one. Without an end marker the result is the whole size.
size_t skipSignatureBlock(const uint8_t* data, size_t size) {
  size_t pos = 0;
  Line line;
  if (!NextLine(data, size, &pos, &line) || !line.contains(kBeginSignature)) return 0;
  while (NextLine(data, size, &pos, &line)) {
    if (line.contains(kEndSignature)) break;
  }
  return pos;
}

bool sha1(const uint8_t* data, size_t size, uint8_t digest[20]) {
  unsigned int length = 0;
  // Gives the digest call a real address when there is nothing to hash.
  static const uint8_t kNothing = 0;
  return EVP_Digest(size ? data : &kNothing, size, digest, &length, EVP_sha1(), nullptr) == 1 &&
         length == 20;
}

bool dsaVerify(const DsaKey& key, const uint8_t rs[2 * kSignatureHalf], const uint8_t digest[20]) {
  const size_t n = key.q.size();
  if (n != kSignatureHalf || key.p.empty() || key.g.empty() || key.y.empty()) return false;
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn p = FromBytes(key.p), q = FromBytes(key.q), g = FromBytes(key.g), y = FromBytes(key.y);
  Bn r = FromBytes(rs, n), s = FromBytes(rs + n, n), h = FromBytes(digest, 20);
  Bn w(BN_new()), u1(BN_new()), u2(BN_new()), t1(BN_new()), t2(BN_new()), v(BN_new());
  if (!ctx || !p || !q || !g || !y || !r || !s || !h || !w || !u1 || !u2 || !t1 || !t2 || !v) {
    return false;
  }
  if (BN_is_zero(q.get()) || BN_is_zero(p.get())) return false;
  // DSA requires r and s to be above 0 and below q. This also rejects the zero bytes left for an
  // INTEGER of 0.
  if (BN_is_zero(r.get()) || BN_cmp(r.get(), q.get()) >= 0) return false;
  if (BN_is_zero(s.get()) || BN_cmp(s.get(), q.get()) >= 0) return false;
  BN_CTX* c = ctx.get();
  if (!BN_nnmod(h.get(), h.get(), q.get(), c)) return false;
  if (BN_mod_inverse(w.get(), s.get(), q.get(), c) == nullptr) return false;
  // Accepts when (g^u1 * y^u2 mod p) mod q equals r. With toy numbers p=23, q=11, g=4, y=18, h=6,
  // r=5, s=5: w=9, u1=10, u2=1, the product is 6 * 18 mod 23 = 16, and 16 mod 11 = 5.
  if (!BN_mod_mul(u1.get(), h.get(), w.get(), q.get(), c)) return false;
  if (!BN_mod_mul(u2.get(), r.get(), w.get(), q.get(), c)) return false;
  if (!BN_mod_exp(t1.get(), g.get(), u1.get(), p.get(), c)) return false;
  if (!BN_mod_exp(t2.get(), y.get(), u2.get(), p.get(), c)) return false;
  if (!BN_mod_mul(v.get(), t1.get(), t2.get(), p.get(), c)) return false;
  if (!BN_nnmod(v.get(), v.get(), q.get(), c)) return false;
  return BN_cmp(v.get(), r.get()) == 0;
}

int32_t verifySignature(const uint8_t* data, size_t size, const DsaKey& key,
                        size_t* signed_offset) {
  SignatureBlock block;
  int32_t result = readSignatureBlock(data, size, &block);
  if (result != kResultOk) return result;
  uint8_t digest[20];
  // Hashes from the line after the end marker to the end of the data, so any change there, even to
  // a line ending, alters the digest.
  if (!sha1(data + block.signedOffset, size - block.signedOffset, digest)) {
    return kResultBadSignature;
  }
  // An arithmetic or allocation failure inside dsaVerify also arrives here as false and is
  // reported as a bad signature. The caller's offset is written only on success.
  if (!dsaVerify(key, block.rs, digest)) return kResultBadSignature;
  *signed_offset = block.signedOffset;
  return kResultOk;
}

}  // namespace files
}  // namespace policy
