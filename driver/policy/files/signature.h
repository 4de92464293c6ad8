// The cryptographic side of signed policy files: the signature block at the head of a file
// (base64 of DER SEQUENCE { INTEGER r, INTEGER s }), the DSA public key file (one DER value with
// four INTEGERs p, q, g, y and the DSA object identifier 1.3.14.3.2.12), and DSA verification over
// SHA-1 of the bytes after the block.
//
// The DER and base64 readers are our own because their acceptance rules are the system's: DER
// values are walked loosely (SEQUENCEs and BIT STRINGs are entered, other tags skipped, trailing
// bytes ignored) and only the count of INTEGERs and the first OBJECT IDENTIFIER matter. Every size
// is bounded: nesting, the decoded signature, each INTEGER. The arithmetic and SHA-1 are OpenSSL's.
//
// All functions are pure (no shared state) and may be called from several threads.
#ifndef DRIVER_POLICY_FILES_SIGNATURE_H_
#define DRIVER_POLICY_FILES_SIGNATURE_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace policy {
namespace files {

// The lines that open and close a signature block. A line "contains" them anywhere in its first
// kMaxKeptLineChars characters.
inline constexpr std::string_view kBeginSignature = "-----BEGIN SIGNATURE-----";
inline constexpr std::string_view kEndSignature = "-----END SIGNATURE-----";
// Characters kept of one line when looking for the markers and the base64 body.
inline constexpr size_t kMaxKeptLineChars = 127;
// Base64 characters taken from the body, and the bytes they may decode to.
inline constexpr size_t kMaxSignatureChars = 255;
inline constexpr size_t kMaxSignatureBytes = 126;
// Deepest nesting of SEQUENCEs and BIT STRINGs the DER reader enters.
inline constexpr int kMaxDerDepth = 8;
// r and s, 20 big-endian bytes each.
inline constexpr size_t kSignatureHalf = 20;
// Largest p the key reader takes, in bytes (8192 bits).
inline constexpr size_t kMaxModulusBytes = 1024;

// What one DER walk found.
struct DerContents {
  // The INTEGERs in order, each as an unsigned big-endian number without leading zero bytes.
  std::vector<std::vector<uint8_t>> integers;
  // Content bytes of the first OBJECT IDENTIFIER, and whether there was one.
  std::vector<uint8_t> firstOid;
  bool haveOid = false;
};

// Reads the first DER value of `data`. At most `max_integers` INTEGERs are collected (one more is
// malformed), each at most `max_integer_bytes` long after leading zeros are dropped. Returns 0 or
// -479 (malformed: bad length form, contents past the data, too many or too long INTEGERs, an
// INTEGER without content bytes or with a superfluous leading zero byte, nesting deeper than
// kMaxDerDepth, an empty BIT STRING or no data at all).
int32_t readDer(const uint8_t* data, size_t size, size_t max_integers, size_t max_integer_bytes,
                DerContents* out);

// Decodes base64 characters (RFC 1421 alphabet; "=" counts as zero bits) four at a time, 3 bytes
// per group; characters after the last whole group are dropped. False when the output would exceed
// `max_bytes` (nothing partial is trusted) or a character is outside the alphabet.
bool decodeBase64(std::string_view text, size_t max_bytes, std::vector<uint8_t>* out);

// A parsed DSA public key: unsigned big-endian numbers without leading zero bytes.
struct DsaKey {
  std::vector<uint8_t> p, q, g, y;
};

// Parses a public key file's bytes. Results: 0; -479 malformed DER or not exactly four INTEGERs;
// -478 no OBJECT IDENTIFIER, a first one other than 1.3.14.3.2.12, any number 0, or a key this
// system does not verify with: q not 160 bits, p even or longer than kMaxModulusBytes, g or y not
// in 2..p-1.
int32_t parseDsaPublicKey(const uint8_t* data, size_t size, DsaKey* key);

// Where a signature block was found in a file's bytes.
struct SignatureBlock {
  uint8_t rs[2 * kSignatureHalf] = {};  // r then s, 20 big-endian bytes each
  size_t signedOffset = 0;              // first byte after the END line (its line feed)
};

// Finds and decodes the signature block of `data`: skips lines up to the one containing the BEGIN
// marker, takes base64 characters of the following lines up to the one containing the END marker
// (or the end of the data), decodes them and reads r and s. Results: 0; -480 no BEGIN line; -479
// undecodable body, malformed DER, not exactly two INTEGERs, or an INTEGER longer than 20 bytes.
int32_t readSignatureBlock(const uint8_t* data, size_t size, SignatureBlock* block);

// DSA verification (FIPS 186 with SHA-1) of the 20-byte `digest` with the 40 signature bytes
// `rs`. r and s are the first and second n bytes, n being q's byte length. False also for a key
// the arithmetic cannot use (q not 20 bytes, a zero modulus) and when OpenSSL runs out of memory.
bool dsaVerify(const DsaKey& key, const uint8_t rs[2 * kSignatureHalf],
               const uint8_t digest[20]);

// SHA-1 of `size` bytes. False only when OpenSSL fails.
bool sha1(const uint8_t* data, size_t size, uint8_t digest[20]);

// Where the policy text begins when a signature block is only skipped, not verified: when the
// first line contains the BEGIN marker, just after the line that contains the END marker (or the
// end of the data when none does); otherwise 0.
size_t skipSignatureBlock(const uint8_t* data, size_t size);

// The whole check of a signed file's bytes: block, digest of the bytes after it, DSA. Results: 0
// (and `signed_offset` set to where the signed text begins), or the failures of
// readSignatureBlock, or -476 when the signature does not verify.
int32_t verifySignature(const uint8_t* data, size_t size, const DsaKey& key,
                        size_t* signed_offset);

}  // namespace files
}  // namespace policy

#endif  // DRIVER_POLICY_FILES_SIGNATURE_H_
