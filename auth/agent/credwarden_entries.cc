// Map of this file:
//   - crypto helpers over cryptolib (random source, SHA-1, Triple DES), framing;
//   - key contexts: soft contexts, the user key choice, sealing and opening with a user key;
//   - the sealed value (Seal, Open);
//   - the agent functions: get, add, remove, change passphrase, the soft-key functions; the table.
#include "auth/agent/credwarden_entries.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/agent/agent_context.h"
#include "auth/agent/agent_log.h"
#include "auth/agent/client_record.h"
#include "auth/agent/credential_store.h"
#include "auth/agent/messages.h"
#include "auth/agent/registry_entry.h"
#include "auth/agent/registry_storage.h"
#include "auth/client/credwarden_result.h"
#include "auth/common/credwarden_wire.h"
#include "auth/common/data_view.h"
#include "platform/base/coding.h"
#include "platform/security/security.h"
#include "platform/text/text.h"
#include "suite/lib/cryptolib/cryptolib.h"

namespace credwarden {
namespace {

// Turns clear credential values into sealed ones and back, and serves the agent's get, add, remove
// and passphrase-change requests on top of the credential store. A sealed value carries a one-off
// session key, itself encrypted under the user's key, which comes from a card through the provider
// or from the passphrase. Reading requests check their arguments and the provider, fetch a block
// of records from the store, choose the key from the hook state and open the records one by one.
// Adding runs the other way: it looks for an equal value, seals the new one and hands it to the
// store. A passphrase change instead walks the stores with a callback that opens each value it can
// and returns it sealed anew. The replaceable random source is the mutable state that the
// functions share, and it has its own mutex.
constexpr char kCbc[] = "3des-cbc";
constexpr char kEcb[] = "3des-ecb";
// A field for one encrypted item: up to 255 bytes of data, with the last byte holding the length
// used. The offsets below chain from it: 16 + 256 = 272 for the key block, 272 + 256 = 528 for the
// header digest, 528 + 20 = 548 for the plain digest. They are the stored format, so changing one
// makes existing values unreadable.
constexpr size_t kBlockField = 256;
constexpr size_t kOffTrace = 8;
constexpr size_t kOffIvBlock = 16;
constexpr size_t kOffKeyBlock = 272;
constexpr size_t kOffHeaderDigest = 528;
constexpr size_t kOffPlainDigest = 548;
constexpr size_t kDigest = 20;
constexpr size_t kIvLength = 8;

// Guards g_random both when it is replaced and while it runs. The mutex is not recursive, so a
// source must not call Random or SetRandomSourceForTesting itself.
std::mutex g_random_mutex;
RandomSource g_random;

bool Random(uint8_t* out, size_t length) {
  {
    // The inner scope drops the lock before the library call below; only an installed source runs
    // under it.
    std::lock_guard<std::mutex> hold(g_random_mutex);
    if (g_random) return g_random(out, length);
  }
  return MVCLRandomBytes(out, length) == MVCL_OK;
}

bool Sha1(const uint8_t* data, size_t length, uint8_t* digest) {
  // n goes in as the room in digest and comes back as the length written; anything other than 20
  // bytes counts as failure.
  uint32_t n = kDigest;
  return MVCLHash("sha1", data, length, digest, &n) == MVCL_OK && n == kDigest;
}

// The CBC cipher's lengths are used for the ECB passes too, so a passphrase key and a session key
// have the same size.
uint32_t KeyLength() { return MVCLCipherKeyLength(kCbc); }
uint32_t BlockLength() { return MVCLCipherBlockLength(kCbc); }

// One Triple DES pass over whole blocks; false when the cipher cannot be made or fails.
bool Transform(const char* name, const uint8_t* key, uint32_t key_length, const uint8_t* iv,
               bool encrypt, const uint8_t* in, uint8_t* out, size_t length) {
  // A new cipher object for each pass means that chaining starts from the given iv and no state
  // carries over between values. Callers pass the same buffer as in and out, so the pass has to
  // work in place.
  MVCL_CIPHER cipher = nullptr;
  if (MVCLCipherAllocate(name, key, key_length, iv, encrypt ? 1 : 0, &cipher) != MVCL_OK)
    return false;
  bool ok = MVCLCipherTransform(cipher, in, out, length) == MVCL_OK;
  MVCLCipherFree(cipher);
  return ok;
}

// Framing: u32 big-endian length, the bytes, random bytes one at a time up to whole blocks.
bool Frame(const uint8_t* data, size_t length, SecretBytes* out) {
  const size_t block = BlockLength();
  // The prefix has 32 bits, so longer data cannot be framed. A block length of 0, from a cipher
  // the library does not know, would divide by zero in the padding loop.
  if (length > 0xFFFFFFFFu || block == 0) return false;
  std::vector<uint8_t>& bytes = out->raw();
  out->Wipe();
  // With 8-byte blocks, 5 bytes of data make 4 + 5 = 9 and take 7 random bytes to reach 16; 20
  // bytes make exactly 24 and take none; empty data becomes 4 + 4 = 8.
  bytes.resize(4 + length);
  platform::PutBE32(bytes.data(), static_cast<uint32_t>(length));
  if (length != 0) std::memcpy(bytes.data() + 4, data, length);
  while (bytes.size() % block != 0) {
    uint8_t b = 0;
    if (!Random(&b, 1)) return false;
    bytes.push_back(b);
  }
  return true;
}

bool Unframe(const uint8_t* data, size_t length, SecretBytes* out) {
  // Must come first: the subtraction in the next check would wrap for fewer than 4 bytes.
  if (length < 4) return false;
  const uint32_t n = platform::GetBE32(data);
  // The bytes after the n announced ones are padding and are ignored: 16 bytes with the prefix 5
  // yield bytes 4 to 8. Decrypting with a wrong key often gives a length that does not fit, but it
  // can fit by chance, so Open also compares a digest.
  if (n > length - 4) return false;
  *out = SecretBytes(data + 4, n);
  return true;
}

// Adds "<message a>: <message b>" to the client's trace under the given code. Without a client or
// a trace function it does nothing, so callers need not check for either.
void Push(credwarden_client* client, uint32_t code, uint32_t a, uint32_t b) {
  if (client == nullptr || client->trace_push == nullptr) return;
  client->trace_push(&client->trace_head, code, MessageText(0), "%s: %s", MessageText(a),
                     MessageText(b));
}

// ---- Key contexts -----------------------------------------------------------------------------

// The passphrase key: SHA-1 of the passphrase's first n bytes, n its character count, then zero
// bytes up to the cipher's key length. Kept as the stored values need it.
bool PassphraseKey(const char* passphrase, SecretBytes* key) {
  const uint32_t key_length = KeyLength();
  // The digest is written straight into the key buffer, so a key shorter than 20 bytes would be
  // overrun.
  if (passphrase == nullptr || key_length < kDigest) return false;
  const std::string_view text(passphrase);
  // Count and size differ as soon as a character takes more than one byte: a passphrase of 9
  // characters in 10 bytes has only its first 9 bytes hashed. Hashing all the bytes would give
  // another key, and values sealed earlier would no longer open. The min keeps the read inside the
  // text.
  const size_t n = std::min(platform::text::CountChars(text), text.size());
  std::vector<uint8_t>& bytes = key->raw();
  key->Wipe();
  // Zeroing comes before the hash, which overwrites the first 20 bytes; with a 24-byte key the
  // last 4 stay zero.
  bytes.assign(key_length, 0);
  return Sha1(reinterpret_cast<const uint8_t*>(passphrase), n, bytes.data());
}

// Makes a context that the caller owns and gives back through FreeSoftKeyContext, or null when the
// passphrase is null, hashing fails or memory is short. The usage is stored in it and fixes the
// direction for its whole life, so sealing and opening need two contexts.
credwarden_key_context* MakeSoftContext(uint32_t key_type, const char* passphrase,
                                        uint32_t usage) {
  SecretBytes key;
  if (!PassphraseKey(passphrase, &key)) return nullptr;
  auto* context =
      static_cast<credwarden_key_context*>(std::calloc(1, sizeof(credwarden_key_context)));
  auto* bytes = static_cast<uint8_t*>(std::malloc(key.size()));
  // Both allocations are tested together so that one exit can free whichever succeeded. The key
  // has not been copied yet, so nothing needs wiping here.
  if (context == nullptr || bytes == nullptr) {
    std::free(context);
    std::free(bytes);
    return nullptr;
  }
  std::memcpy(bytes, key.data(), key.size());
  context->key_type = key_type;
  context->key = bytes;
  context->usage = usage;
  context->key_length = static_cast<uint32_t>(key.size());
  CW_TRACE("credwarden_entries: credwarden_get_key_context_ssh()");
  return context;
}

// Encrypts or decrypts a short item with a passphrase key. Encryption adds the length frame, so
// the output is longer than the input: a 24-byte session key becomes 28 and then 32 bytes, an
// 8-byte iv becomes 12 and then 16. Decryption removes the frame again and returns the exact
// original length.
uint32_t SoftCrypt(const credwarden_key_context* context, const uint8_t* data, size_t length,
                   SecretBytes* out) {
  if (context == nullptr || context->key == nullptr) return CREDWARDEN_INVALID_PARAMETER;
  const bool encrypt = context->usage == 0;
  if (encrypt) {
    SecretBytes framed;
    if (!Frame(data, length, &framed)) return CREDWARDEN_CRYPTO_ERROR;
    if (!Transform(kEcb, context->key, context->key_length, nullptr, true, framed.data(),
                   framed.data(), framed.size()))
      return CREDWARDEN_CRYPTO_ERROR;
    *out = std::move(framed);
    return CREDWARDEN_OK;
  }
  const size_t block = BlockLength();
  // Length 0 passes this test but fails in Unframe, which needs its 4 prefix bytes.
  if (block == 0 || length % block != 0) return CREDWARDEN_CRYPTO_ERROR;
  // Decryption happens in a copy, so the caller's data stays as it was.
  SecretBytes clear(data, length);
  if (!Transform(kEcb, context->key, context->key_length, nullptr, false, clear.data(),
                 clear.data(), clear.size()) ||
      !Unframe(clear.data(), clear.size(), out))
    return CREDWARDEN_CRYPTO_ERROR;
  return CREDWARDEN_OK;
}

// The user's key for one call: a provider (card) context or a soft one; released with it.
class UserKey {
 public:
  // Both pointers are borrowed and must outlive the key: card operations and the release go
  // through them.
  UserKey(credwarden_provider* provider, credwarden_client* client)
      : provider_(provider), client_(client) {}
  ~UserKey() { Release(); }
  // Two holders of one context would each release it.
  UserKey(const UserKey&) = delete;
  UserKey& operator=(const UserKey&) = delete;

  // Leaves the context to its owner instead of releasing it.
  credwarden_key_context* Take() { return std::exchange(context_, nullptr); }

  // Takes ownership of the context and releases the one held before. Null is allowed and leaves
  // the key empty; the context already held must not be passed again, as it would be freed first.
  void Set(credwarden_key_context* context) {
    Release();
    context_ = context;
  }
  credwarden_key_context* context() const { return context_; }
  // An empty key answers false and so counts as a card key; Crypt and Trace need a context to be
  // set first.
  bool soft() const { return context_ != nullptr && context_->key_type == CREDWARDEN_KEY_SOFT; }

  void Release() {
    if (context_ == nullptr) return;
    // The provider's own release function goes first when it has one, for soft contexts as well.
    // The local release applies only to soft contexts, whose memory layout is known here.
    if (FindOperation(provider_, "credwarden_free_key_context") != nullptr)
      CallProviderFunction("credwarden_free_key_context", provider_, client_,
                           reinterpret_cast<uintptr_t>(context_));
    else if (context_->key_type == CREDWARDEN_KEY_SOFT)
      FreeSoftKeyContext(context_);
    // Clearing the pointer makes a second call harmless, so callers can release early and still
    // leave the scope through the destructor.
    context_ = nullptr;
  }

  // Encrypts (usage 0) or decrypts with the key.
  uint32_t Crypt(const uint8_t* data, size_t length, SecretBytes* out) const {
    if (soft()) return SoftCrypt(context_, data, length, out);
    uint8_t* bytes = nullptr;
    uint32_t n = 0;
    // One provider function serves both directions: no direction is passed, only the context that
    // was obtained for a usage.
    uint32_t r = CallProviderFunction(
        "credwarden_encrypt", provider_, client_, reinterpret_cast<uintptr_t>(context_),
        reinterpret_cast<uintptr_t>(data), length, reinterpret_cast<uintptr_t>(&bytes),
        reinterpret_cast<uintptr_t>(&n));
    // Success without a buffer is turned into an error, so after CREDWARDEN_OK callers can rely on
    // out having been filled.
    if (r == CREDWARDEN_OK && bytes != nullptr) *out = SecretBytes(bytes, n);
    else if (r == CREDWARDEN_OK) r = CREDWARDEN_CRYPTO_ERROR;
    // The buffer is wiped and freed even when the call failed. The provider must have allocated it
    // with malloc.
    if (bytes != nullptr) {
      WipeBytes(bytes, n);
      std::free(bytes);
    }
    return r;
  }

  // Writes 8 bytes that identify the key in a sealed header, so Open can tell a value sealed under
  // another key before it decrypts anything. For a soft key they are the first 8 bytes of the
  // SHA-1 of the key's first 8 bytes; for a card the provider supplies them. Stored headers hold
  // the result, so the rule must stay as it is.
  uint32_t Trace(uint8_t* trace) const {
    if (soft()) {
      uint8_t digest[kDigest];
      if (context_->key_length < 8 || !Sha1(context_->key, 8, digest))
        return CREDWARDEN_CRYPTO_ERROR;
      std::memcpy(trace, digest, 8);
      return CREDWARDEN_OK;
    }
    return CallProviderFunction("credwarden_get_token_keytrace", provider_, client_,
                                reinterpret_cast<uintptr_t>(context_),
                                reinterpret_cast<uintptr_t>(trace), 8);
  }

 private:
  credwarden_provider* provider_;
  credwarden_client* client_;
  credwarden_key_context* context_ = nullptr;
};

// Choosing the user key (usage 0 to seal, 1 to open) from the hook state.
uint32_t ChooseUserKey(gina_hook_state* hook, uint32_t usage, UserKey* key,
                       credwarden_provider* provider, credwarden_client* client) {
  // A call without hook state is treated as a card user.
  const int32_t state = hook != nullptr ? hook->state_value : GINA_KEY_SMARTCARD;
  if (state == GINA_KEY_SMARTCARD) {
    // RSA is tried before DSA and the first context obtained wins. A failure for one type is not
    // reported by itself; only when both fail does the call end without a key.
    for (uint32_t type : {CREDWARDEN_KEY_RSA, CREDWARDEN_KEY_DSA}) {
      credwarden_key_context* context = nullptr;
      uint32_t r = CallProviderFunction("credwarden_get_key_context", provider, client, type,
                                        usage, 0, reinterpret_cast<uintptr_t>(&context));
      if (r == CREDWARDEN_OK && context != nullptr) {
        key->Set(context);
        return CREDWARDEN_OK;
      }
    }
    CW_WARN("credwarden_entries: ALERT!: No encryption keys found on smartcard, data can not be "
            "encrypted");
    return CREDWARDEN_NO_ENCRYPTIONKEY;
  }
  // hook cannot be null here, since a missing hook took the card branch above. A passphrase state
  // with no passphrase set falls through to the "no key" answer.
  if (state == GINA_KEY_PASSPHRASE && hook->passphrase != nullptr) {
    credwarden_key_context* context = MakeSoftContext(
        CREDWARDEN_KEY_SOFT, reinterpret_cast<const char*>(hook->passphrase), usage);
    if (context == nullptr) return CREDWARDEN_INTERNAL_ERROR;
    key->Set(context);
    return CREDWARDEN_OK;
  }
  return CREDWARDEN_NO_ENCRYPTIONKEY;
}

// ---- Sealed value -----------------------------------------------------------------------------

uint32_t Seal(const UserKey& key, const uint8_t* data, size_t length, SecretBytes* sealed) {
  // Builds header and body around a new random session key and iv, so the user key encrypts only
  // these two short items and never the value. sealed is touched only in the last step and keeps
  // its contents on failure.
  const uint32_t key_length = KeyLength();
  // The session key must have room for a whole digest, and the iv length is fixed in the format,
  // so a cipher with other sizes is refused.
  if (key_length < kDigest || BlockLength() != kIvLength) return CREDWARDEN_CRYPTO_ERROR;
  SecretBytes seed{std::vector<uint8_t>(512)};
  SecretBytes session{std::vector<uint8_t>(key_length, 0)};
  SecretBytes iv{std::vector<uint8_t>(kIvLength)};
  // The first 20 bytes of the session key are the SHA-1 of 512 random bytes; the rest keep the
  // zeros they were created with.
  if (!Random(seed.data(), seed.size()) || !Sha1(seed.data(), seed.size(), session.data()) ||
      !Random(iv.data(), iv.size()))
    return CREDWARDEN_CRYPTO_ERROR;
  // The zeros matter: the header digest covers the unused tails of the blocks and its own empty
  // field, and Open rebuilds exactly that state.
  SecretBytes header{std::vector<uint8_t>(kSealedHeaderSize, 0)};
  // Digest of the clear value. Open compares it at the end to prove that the right bytes came out.
  if (!Sha1(data, length, header.data() + kOffPlainDigest)) return CREDWARDEN_CRYPTO_ERROR;

  SecretBytes sealed_key, sealed_iv;
  // The key must have been made with usage 0; a soft context with another usage would try to
  // decrypt here.
  uint32_t r = key.Crypt(session.data(), session.size(), &sealed_key);
  if (r != CREDWARDEN_OK) {
    CW_TRACE("credwarden_entries: credwarden_encrypt_ssh(): error rand key");
    return r;
  }
  r = key.Crypt(iv.data(), iv.size(), &sealed_iv);
  if (r != CREDWARDEN_OK) {
    CW_TRACE("credwarden_entries: credwarden_encrypt_ssh(): error rand iv");
    return r;
  }
  // Each block records its length in one byte: a longer sealed block would overwrite it.
  if (sealed_key.size() > kBlockField - 1 || sealed_iv.size() > kBlockField - 1) {
    CW_WARN("credwarden_entries: credwarden_encrypt_ssh(): sealed key of %zu bytes does not fit "
            "the stored form (255 at most)", std::max(sealed_key.size(), sealed_iv.size()));
    return CREDWARDEN_CRYPTO_ERROR;
  }
  uint8_t* h = header.data();
  platform::PutLE32(h, 1);
  // Records the kind of key, 0 for a passphrase and 1 for a card, so that a value is not tried
  // with the other kind.
  platform::PutLE32(h + 4, key.soft() ? 0 : 1);
  r = key.Trace(h + kOffTrace);
  if (r != CREDWARDEN_OK) return r;
  std::memcpy(h + kOffIvBlock, sealed_iv.data(), sealed_iv.size());
  // The length goes into the last byte of the field, here byte 16 + 255 = 271 and for the key
  // block byte 527. A soft key stores 16 for the iv.
  h[kOffIvBlock + kBlockField - 1] = static_cast<uint8_t>(sealed_iv.size());
  std::memcpy(h + kOffKeyBlock, sealed_key.data(), sealed_key.size());
  h[kOffKeyBlock + kBlockField - 1] = static_cast<uint8_t>(sealed_key.size());
  // Has to be the last write into the header: it covers everything before it while its own field
  // is still zero. A field changed later would make Open refuse the value.
  if (!Sha1(h, kSealedHeaderSize, h + kOffHeaderDigest)) return CREDWARDEN_CRYPTO_ERROR;

  SecretBytes body;
  // Framing keeps the exact length, which whole-block encryption alone would lose; a 5-byte value
  // gives a body of 16 bytes after the header.
  if (!Frame(data, length, &body) ||
      !Transform(kCbc, session.data(), key_length, iv.data(), true, body.data(), body.data(),
                 body.size())) {
    CW_TRACE("credwarden_entries: credwarden_encrypt_ssh(): error blob");
    return CREDWARDEN_CRYPTO_ERROR;
  }
  std::vector<uint8_t>& out = sealed->raw();
  sealed->Wipe();
  out.reserve(header.size() + body.size());
  platform::AppendBytes(&out, header.data(), header.size());
  platform::AppendBytes(&out, body.data(), body.size());
  return CREDWARDEN_OK;
}

// Reverses Seal with a key made for opening (usage 1). The checks run from cheap to costly: size,
// header and key trace, then the user key on the session key, then the body. plain is assigned
// only after the last digest matches, so a failure leaves it as it was.
uint32_t Open(const UserKey& key, const uint8_t* value, size_t length, SecretBytes* plain) {
  if (length < kSealedHeaderSize) {
    CW_TRACE("credwarden_entries: credwarden_encrypt_ssh(): error dlen");
    return CREDWARDEN_CRYPTO_ERROR;
  }
  // A copy, because the digest field has to be zeroed before hashing and the stored value must not
  // change.
  SecretBytes header(value, kSealedHeaderSize);
  uint8_t* h = header.data();
  uint8_t stored_digest[kDigest], digest[kDigest], trace[8];
  // Save first, then clear: the digest was computed over a zero field, and the stored one is still
  // needed for the comparison.
  std::memcpy(stored_digest, h + kOffHeaderDigest, kDigest);
  std::memset(h + kOffHeaderDigest, 0, kDigest);
  if (!Sha1(h, kSealedHeaderSize, digest)) return CREDWARDEN_CRYPTO_ERROR;
  uint32_t r = key.Trace(trace);
  // A failing key operation keeps its own code. Callers thus see the difference between an
  // unavailable card and a value that does not match the key.
  if (r != CREDWARDEN_OK) return r;
  // The value must have format 1, the same key trace, the same kind of key and an intact header. A
  // value sealed under another passphrase normally stops here.
  if (platform::GetLE32(h) != 1 || std::memcmp(h + kOffTrace, trace, 8) != 0 ||
      platform::GetLE32(h + 4) != (key.soft() ? 0u : 1u) ||
      std::memcmp(digest, stored_digest, kDigest) != 0) {
    CW_TRACE("credwarden_entries: credwarden_encrypt_ssh(): error header");
    return CREDWARDEN_CRYPTO_ERROR;
  }
  // One byte holds at most 255, so the reads below stay inside the 256-byte fields whatever was
  // stored.
  const uint8_t key_block_length = h[kOffKeyBlock + kBlockField - 1];
  const uint8_t iv_block_length = h[kOffIvBlock + kBlockField - 1];
  SecretBytes session, iv;
  r = key.Crypt(h + kOffKeyBlock, key_block_length, &session);
  if (r != CREDWARDEN_OK) return r;
  r = key.Crypt(h + kOffIvBlock, iv_block_length, &iv);
  if (r != CREDWARDEN_OK) return r;
  // The cipher takes the iv without a length and the session key with the one found here, so both
  // must have exactly the expected size.
  if (session.size() != KeyLength() || iv.size() != kIvLength) return CREDWARDEN_CRYPTO_ERROR;
  const size_t body_length = length - kSealedHeaderSize;
  if (body_length % kIvLength != 0) return CREDWARDEN_CRYPTO_ERROR;
  SecretBytes body(value + kSealedHeaderSize, body_length);
  SecretBytes result;
  // The steps depend on their order: decrypt, take off the frame, hash the result, compare with
  // the digest from the header. Each failure gives the same crypto error, whether the body was
  // damaged or the session key was wrong.
  if (!Transform(kCbc, session.data(), static_cast<uint32_t>(session.size()), iv.data(), false,
                 body.data(), body.data(), body.size()) ||
      !Unframe(body.data(), body.size(), &result) ||
      !Sha1(result.data(), result.size(), digest) ||
      std::memcmp(digest, h + kOffPlainDigest, kDigest) != 0)
    return CREDWARDEN_CRYPTO_ERROR;
  *plain = std::move(result);
  return CREDWARDEN_OK;
}

// ---- Lists and store access -------------------------------------------------------------------

// Appends nodes to an out list in order; what is appended belongs to the list.
class ListBuilder {
 public:
  // tail_ points at the pointer to fill next: first the caller's head, later the next field of the
  // last node. Appending therefore needs no walk. An empty list leaves the head untouched, so
  // callers set it to null beforehand.
  explicit ListBuilder(credwarden_buffer** head) : tail_(head) {}
  bool Append(const uint8_t* data, size_t size) {
    auto* node = static_cast<credwarden_buffer*>(std::calloc(1, sizeof(credwarden_buffer)));
    // One byte more than size, for a closing zero that lets text be read as a C string; node->size
    // does not count it.
    auto* bytes = static_cast<uint8_t*>(std::malloc(size + 1));
    if (node == nullptr || bytes == nullptr || size > 0xFFFFFFFEu) {
      std::free(node);
      std::free(bytes);
      return false;
    }
    if (size != 0) std::memcpy(bytes, data, size);
    bytes[size] = 0;
    node->size = static_cast<uint32_t>(size);
    node->data = bytes;
    *tail_ = node;
    // calloc left next null, so the list is properly ended after every append.
    tail_ = &node->next;
    return true;
  }

 private:
  credwarden_buffer** tail_;
};

// The records of a value block, wiped and freed with it.
struct ValueBlock {
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
  uint32_t count = 0;
  // Runs on every way out of a function, also when the store's get failed and the fields kept
  // their initial null and zeros.
  ~ValueBlock() { registry_storage_free_block(bytes, size); }
  template <typename F>
  void ForEach(F&& visit) const {
    // Each record is a little-endian u32 length n, then n bytes, then one extra byte that n leaves
    // out. The walk ends when count is reached, when visit returns false, or quietly when the rest
    // of the block is too short for the record.
    platform::ByteReader reader(bytes, size);
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t n = 0;
      // A record with n = 5 needs 6 more bytes after its length, since the extra byte has to be
      // there too.
      if (!reader.ReadLE32(&n) || reader.remaining() < size_t{n} + 1) return;
      const uint8_t* record = reader.Take(size_t{n} + 1);
      if (!visit(record, n)) return;
    }
  }
};

credential_store* StoreOf(credwarden_provider* provider) {
  return static_cast<credential_store*>(provider->credential_store);
}

const credwarden_call_handle* CallOf(credwarden_client* client) {
  return client != nullptr ? client->call_handle : nullptr;
}

// Has to pass before StoreOf is used: it is the place where a null provider or a missing store is
// caught and reported to the client.
bool ProviderStarted(credwarden_provider* provider, credwarden_client* client) {
  if (provider != nullptr && provider->private_state != nullptr && StoreOf(provider) != nullptr)
    return true;
  Push(client, CREDWARDEN_NOT_INITIALIZED, 31, 30);
  return false;
}

bool IsLogonHook(credwarden_client* client) { return client != nullptr && client->logon_hook; }

}  // namespace

// The size counts the seven functions and the null pair that ends the table, so a new function
// needs a larger number as well as a new line.
credwarden_function_entry kCredwardenAgentFunctions[8] = {
    {"credwarden_get_entries", credwarden_get_entries},
    {"credwarden_add_entry", credwarden_add_entry},
    {"credwarden_remove_entry", credwarden_remove_entry},
    {"credwarden_change_passphrase", credwarden_change_passphrase},
    {"credwarden_get_soft_key_context", credwarden_get_soft_key_context},
    {"credwarden_soft_encrypt_data", credwarden_soft_encrypt_data},
    {"credwarden_soft_decrypt_data", credwarden_soft_decrypt_data},
    {nullptr, nullptr},
};

// Judges by length and the first two words alone and needs no key. True does not mean that the
// value opens; only Open checks the digests.
bool IsSealedValue(const uint8_t* value, size_t length) {
  if (value == nullptr || length < kSealedHeaderSize) return false;
  const uint32_t kind = platform::GetLE32(value + 4);
  return platform::GetLE32(value) == 1 && (kind == 0 || kind == 1);
}

void FreeSoftKeyContext(credwarden_key_context* context) {
  if (context == nullptr) return;
  // The key is wiped before the context, because its pointer and length are read from there.
  if (context->key != nullptr) {
    WipeBytes(context->key, context->key_length);
    std::free(context->key);
  }
  WipeBytes(context, sizeof *context);
  std::free(context);
}

// An empty source switches back to the library's random bytes.
void SetRandomSourceForTesting(RandomSource source) {
  std::lock_guard<std::mutex> hold(g_random_mutex);
  g_random = std::move(source);
}

}  // namespace credwarden

using namespace credwarden;

// ---- Agent functions --------------------------------------------------------------------------

namespace {

// count is the number of entries taken, not of list nodes: in names mode one entry adds two nodes,
// the service and then the user.
struct NamesWalk {
  ListBuilder list;
  bool plain;
  uint32_t count = 0;
};

// Store walk callback that only collects. It never sets the out parameters, so the walk replaces
// no value, and it returns non-zero only when memory runs out, which stops the walk.
uint32_t CollectCallback(void* context, const char* service, const char* user,
                         const uint8_t* value, uint32_t length, uint8_t**, uint32_t*) {
  auto* walk = static_cast<NamesWalk*>(context);
  if (walk->plain) {
    // Sealed values are passed over without being counted, so a store holding nothing else ends as
    // "not found".
    if (IsSealedValue(value, length)) return 0;
    if (!walk->list.Append(value, length)) return CREDWARDEN_INTERNAL_ERROR;
  } else if (!walk->list.Append(reinterpret_cast<const uint8_t*>(service), std::strlen(service)) ||
             !walk->list.Append(reinterpret_cast<const uint8_t*>(user), std::strlen(user))) {
    return CREDWARDEN_INTERNAL_ERROR;
  }
  ++walk->count;
  return 0;
}

}  // namespace

extern "C" uint32_t credwarden_get_entries(credwarden_provider* provider,
                                           credwarden_client* client, uintptr_t hook_word,
                                           uintptr_t service_word, uintptr_t user_word,
                                           uintptr_t flags_word, uintptr_t out_word, uintptr_t,
                                           uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  auto* hook = reinterpret_cast<gina_hook_state*>(hook_word);
  const char* service = reinterpret_cast<const char*>(service_word);
  const char* user = reinterpret_cast<const char*>(user_word);
  const uint32_t flags = static_cast<uint32_t>(flags_word);
  auto** out = reinterpret_cast<credwarden_buffer**>(out_word);
  // Comes before the write to *out; from there on each error leaves the caller with a null list.
  if (out == nullptr || service == nullptr || user == nullptr) return CREDWARDEN_INVALID_PARAMETER;
  *out = nullptr;
  if (!ProviderStarted(provider, client)) return CREDWARDEN_NOT_INITIALIZED;
  credential_store* store = StoreOf(provider);

  // Neither mode decrypts anything, so no user key is chosen and no card is needed.
  if ((flags & (CREDWARDEN_ENTRY_NAMES | CREDWARDEN_ENTRY_PLAIN)) != 0) {
    // Names win when both flags are given.
    NamesWalk walk{ListBuilder(out), (flags & CREDWARDEN_ENTRY_NAMES) == 0};
    uint32_t r = store->change(store, CallOf(client), service, user, flags, CollectCallback, &walk);
    if (r != CREDWARDEN_OK) {
      // A walk that fails midway may already have appended nodes; they are freed so that an error
      // never comes with a partial list.
      FreeBufferList(*out);
      *out = nullptr;
      return r;
    }
    if (walk.count == 0) {
      CW_TRACE("credwarden_entries: credwarden_get_entries error: %s|%s, no entries found", service,
               user);
      Push(client, 0, 19, 21);
      return CREDWARDEN_CREDSTORE_NOT_FOUND;
    }
    return CREDWARDEN_OK;
  }

  ValueBlock block;
  uint32_t r = store->get(store, CallOf(client), service, user, flags, &block.bytes, &block.size,
                          &block.count);
  if (r != CREDWARDEN_OK) {
    Push(client, r, 19, 20);
    return r;
  }
  UserKey key(provider, client);
  r = ChooseUserKey(hook, 1, &key, provider, client);
  if (r != CREDWARDEN_OK) {
    Push(client, r, 3, 4);
    return r;
  }
  ListBuilder list(out);
  uint32_t last = CREDWARDEN_OK;
  bool any = false;
  // A value that does not open is skipped and the walk goes on. With three records of which two
  // open under this key, the caller gets two values and CREDWARDEN_OK.
  block.ForEach([&](const uint8_t* record, uint32_t n) {
    SecretBytes plain;
    uint32_t code = Open(key, record, n, &plain);
    if (code == CREDWARDEN_OK && !list.Append(plain.data(), plain.size()))
      code = CREDWARDEN_INTERNAL_ERROR;
    if (code == CREDWARDEN_OK) any = true;
    else last = code;
    return true;
  });
  key.Release();
  if (any) return CREDWARDEN_OK;
  // Nothing was opened, and the code of the last failing record decides the answer. A crypto error
  // is reported as a passphrase error. CREDWARDEN_OK here means that no record was visited, and it
  // becomes "not found" like an internal error. Other codes, such as those of a card, pass
  // unchanged.
  uint32_t result = last;
  if (last == CREDWARDEN_CRYPTO_ERROR) {
    Push(client, CREDWARDEN_CRYPTO_ERROR, 19, 38);
    result = CREDWARDEN_PASSPHRASE_ERROR;
  } else if (last == CREDWARDEN_INTERNAL_ERROR || last == CREDWARDEN_OK) {
    result = CREDWARDEN_CREDSTORE_NOT_FOUND;
  }
  Push(client, result, 19, 21);
  CW_TRACE("credwarden_entries: credwarden_get_entries error: %s|%s, no entries could be "
           "encrypted", service, user);
  return result;
}

extern "C" uint32_t credwarden_add_entry(credwarden_provider* provider, credwarden_client* client,
                                         uintptr_t hook_word, uintptr_t service_word,
                                         uintptr_t user_word, uintptr_t flags_word,
                                         uintptr_t value_word, uintptr_t length_word, uintptr_t,
                                         uintptr_t, uintptr_t, uintptr_t) {
  auto* hook = reinterpret_cast<gina_hook_state*>(hook_word);
  const char* service = reinterpret_cast<const char*>(service_word);
  const char* user = reinterpret_cast<const char*>(user_word);
  const uint32_t flags = static_cast<uint32_t>(flags_word);
  const auto* value = reinterpret_cast<const uint8_t*>(value_word);
  const uint32_t length = static_cast<uint32_t>(length_word);
  // A null value is accepted only with length 0, which stands for an empty value.
  if (service == nullptr || user == nullptr || (value == nullptr && length != 0))
    return CREDWARDEN_INVALID_PARAMETER;
  if (!ProviderStarted(provider, client)) return CREDWARDEN_NOT_INITIALIZED;
  credential_store* store = StoreOf(provider);

  // An equal value already stored under these names? Found only by opening: sealing the same
  // value twice gives different bytes.
  {
    ValueBlock block;
    uint32_t r = store->get(store, CallOf(client), service, user, flags, &block.bytes,
                            &block.size, &block.count);
    bool equal = false;
    // A failed get or a missing key only skips the comparison; the add goes on and reports its own
    // errors later.
    if (r == CREDWARDEN_OK) {
      UserKey key(provider, client);
      if (ChooseUserKey(hook, 1, &key, provider, client) == CREDWARDEN_OK) {
        block.ForEach([&](const uint8_t* record, uint32_t n) {
          SecretBytes plain;
          if (Open(key, record, n, &plain) == CREDWARDEN_OK && plain.Equals(value, length))
            equal = true;
          // Returning false at the first match spares further key operations.
          return !equal;
        });
      }
    }
    if (equal) {
      // With the overwrite flag an equal value is already the wished result, so the call succeeds
      // without writing.
      if ((flags & CREDWARDEN_ENTRY_OVERWRITE) != 0) return CREDWARDEN_OK;
      Push(client, 0, 19, 22);
      return CREDWARDEN_CREDSTORE_ENTRY_EXISTS;
    }
    if (r == CREDWARDEN_CREDSTORE_NOT_FOUND) Push(client, r, 19, 21);
  }

  const bool common = (flags & CREDWARDEN_ENTRY_COMMON) != 0;
  if ((flags & CREDWARDEN_ENTRY_PLAIN) != 0) {
    // A clear value in the common store is readable by every client: only the logon hook may
    // put one there.
    if (common && !IsLogonHook(client)) {
      Push(client, 0, 19, 39);
      return CREDWARDEN_NOT_ALLOWED;
    }
    uint32_t r = store->add(store, CallOf(client), service, user, flags, value, length);
    if (r != CREDWARDEN_OK) Push(client, r, 19, 23);
    return r;
  }

  UserKey key(provider, client);
  // A second key is needed although one was chosen above: that one was made for opening, and a
  // context works in one direction only. It was also released with its scope.
  uint32_t r = ChooseUserKey(hook, 0, &key, provider, client);
  if (r != CREDWARDEN_OK) {
    Push(client, r, 3, 4);
    return r;
  }
  // In the common store, clients other than the logon hook may add only values sealed with a card.
  // A null hook passes because ChooseUserKey took it for a card.
  if (common && !IsLogonHook(client) && hook != nullptr &&
      hook->state_value != GINA_KEY_SMARTCARD) {
    Push(client, 0, 19, 39);
    return CREDWARDEN_NOT_ALLOWED;
  }
  SecretBytes sealed;
  r = Seal(key, value, length, &sealed);
  // The key is no longer needed once the value is sealed, so it is released before the store is
  // written.
  key.Release();
  if (r != CREDWARDEN_OK) return r;
  r = store->add(store, CallOf(client), service, user, flags, sealed.data(),
                 static_cast<uint32_t>(sealed.size()));
  if (r != CREDWARDEN_OK) Push(client, r, 19, 23);
  return r;
}

extern "C" uint32_t credwarden_remove_entry(credwarden_provider* provider,
                                            credwarden_client* client, uintptr_t hook_word,
                                            uintptr_t service_word, uintptr_t user_word,
                                            uintptr_t flags_word, uintptr_t value_word,
                                            uintptr_t length_word, uintptr_t, uintptr_t,
                                            uintptr_t, uintptr_t) {
  auto* hook = reinterpret_cast<gina_hook_state*>(hook_word);
  const char* service = reinterpret_cast<const char*>(service_word);
  const char* user = reinterpret_cast<const char*>(user_word);
  const uint32_t flags = static_cast<uint32_t>(flags_word);
  const auto* value = reinterpret_cast<const uint8_t*>(value_word);
  const uint32_t length = static_cast<uint32_t>(length_word);
  if (service == nullptr || user == nullptr || (value == nullptr && length != 0))
    return CREDWARDEN_INVALID_PARAMETER;
  if (!ProviderStarted(provider, client)) return CREDWARDEN_NOT_INITIALIZED;
  credential_store* store = StoreOf(provider);

  // Removes by name alone: no key is chosen, nothing is opened, and the value given by the caller
  // is not looked at.
  if ((flags & CREDWARDEN_ENTRY_FORCE) != 0) {
    uint32_t r = store->remove(store, CallOf(client), service, user, flags, nullptr, 0);
    if (r == CREDWARDEN_CREDSTORE_NOT_FOUND) Push(client, r, 19, 21);
    return r;
  }
  ValueBlock block;
  uint32_t r = store->get(store, CallOf(client), service, user, flags, &block.bytes, &block.size,
                          &block.count);
  if (r != CREDWARDEN_OK) {
    Push(client, r, 19, 20);
    return r;
  }
  UserKey key(provider, client);
  r = ChooseUserKey(hook, 1, &key, provider, client);
  if (r != CREDWARDEN_OK) {
    Push(client, r, 3, 4);
    return r;
  }
  const bool plain_mode = (flags & CREDWARDEN_ENTRY_PLAIN) != 0;
  bool removed = false;
  block.ForEach([&](const uint8_t* record, uint32_t n) {
    bool equal = false;
    if (plain_mode) {
      // Compares clear bytes directly. Testing n == 0 first keeps memcmp from being called with
      // the null value that is allowed for length 0.
      equal = !IsSealedValue(record, n) && n == length &&
              (n == 0 || std::memcmp(record, value, n) == 0);
    } else {
      SecretBytes plain;
      equal = Open(key, record, n, &plain) == CREDWARDEN_OK && plain.Equals(value, length);
    }
    if (!equal) return true;
    // The store gets the record as stored, not the caller's clear value: sealing that again would
    // give different bytes and could not match. r takes the outcome and becomes the result of the
    // whole call.
    r = store->remove(store, CallOf(client), service, user, flags, record, n);
    removed = true;
    // Only the first matching record is removed, even if an equal value was sealed a second time.
    return false;
  });
  key.Release();
  if (removed) return r;
  Push(client, 0, 19, 21);
  return CREDWARDEN_CREDSTORE_NOT_FOUND;
}

namespace {

// Totals over all the stores walked. visited counts each value offered, resealed those handed back
// under the new key, failed those that opened but could not be sealed or written. A value that did
// not open adds to visited alone: 5 visited with 3 resealed and 1 failed leaves 1 of that kind.
struct ResealWalk {
  credwarden_provider* provider;
  credwarden_client* client;
  const char* old_passphrase;
  const char* new_passphrase;
  uint32_t visited = 0;
  uint32_t resealed = 0;
  uint32_t failed = 0;
  uint32_t failure_code = CREDWARDEN_OK;
  bool stopped = false;
};

uint32_t ResealCallback(void* context, const char*, const char*, const uint8_t* value,
                        uint32_t length, uint8_t** new_value, uint32_t* new_length) {
  auto* walk = static_cast<ResealWalk*>(context);
  CW_TRACE("credwarden_entries: change notify callback, reencrypting entry len %d",
           static_cast<int>(length));
  ++walk->visited;
  UserKey old_key(walk->provider, walk->client), new_key(walk->provider, walk->client);
  credwarden_key_context* a = MakeSoftContext(CREDWARDEN_KEY_SOFT, walk->old_passphrase, 1);
  // Ownership passes before the null test below, so whichever context was made is released on the
  // error path.
  old_key.Set(a);
  credwarden_key_context* b = MakeSoftContext(CREDWARDEN_KEY_SOFT, walk->new_passphrase, 0);
  new_key.Set(b);
  if (a == nullptr || b == nullptr) {
    Push(walk->client, CREDWARDEN_INTERNAL_ERROR, 3, 34);
    CW_TRACE("credwarden_entries: could not generate key...");
    // Missing keys would stop every later value too, so the walk ends here, and the flag tells the
    // caller that this was not a single failed value.
    walk->stopped = true;
    return CREDWARDEN_INTERNAL_ERROR;
  }
  SecretBytes plain;
  // Clear values, card-sealed ones and those under a different passphrase are not touched:
  // returning 0 without setting the out parameters leaves the entry as it is.
  if (!IsSealedValue(value, length) || Open(old_key, value, length, &plain) != CREDWARDEN_OK) {
    CW_TRACE("credwarden_entries: could not decrypt value, continue...");
    return 0;
  }
  SecretBytes sealed;
  uint32_t r = Seal(new_key, plain.data(), plain.size(), &sealed);
  // A malloc'ed copy, because the store frees the new value itself.
  uint8_t* copy = r == CREDWARDEN_OK ? static_cast<uint8_t*>(std::malloc(sealed.size())) : nullptr;
  if (r == CREDWARDEN_OK && copy == nullptr) r = CREDWARDEN_INTERNAL_ERROR;
  if (r != CREDWARDEN_OK) {
    // Left under the old passphrase; the walk goes on with the other values.
    CW_TRACE("credwarden_entries: change passphrase: could not encrypt value");
    Push(walk->client, r, 3, 24);
    ++walk->failed;
    walk->failure_code = r;
    return 0;
  }
  std::memcpy(copy, sealed.data(), sealed.size());
  *new_value = copy;
  *new_length = static_cast<uint32_t>(sealed.size());
  // Counted before the store has written the value; a write that fails shows up as the return code
  // of change.
  ++walk->resealed;
  return 0;
}

}  // namespace

extern "C" uint32_t credwarden_change_passphrase(credwarden_provider* provider,
                                                 credwarden_client* client, uintptr_t pair_word,
                                                 uintptr_t length_word, uintptr_t,
                                                 uintptr_t hook_word, uintptr_t, uintptr_t,
                                                 uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  const auto* pair = reinterpret_cast<const char*>(pair_word);
  const size_t length = static_cast<uint32_t>(length_word);
  auto* hook = reinterpret_cast<gina_hook_state*>(hook_word);
  if (pair == nullptr || hook == nullptr) return CREDWARDEN_INVALID_PARAMETER;
  // The two passphrases lie behind each other, parted by a NUL. For "abc", NUL, "wxyz" with length
  // 8, old_length is 3, the new one starts at 4 and may have up to 8 - 3 - 1 = 4 bytes.
  const size_t old_length = strnlen(pair, length);
  // No NUL within length means that there is no second passphrase. Length 0 is refused here as
  // well.
  if (old_length >= length) return CREDWARDEN_INVALID_PARAMETER;
  const char* new_start = pair + old_length + 1;
  // The copy includes the NUL, since the key code reads the passphrase as a C string.
  SecretBytes old_passphrase(reinterpret_cast<const uint8_t*>(pair), old_length + 1);
  const size_t new_length = strnlen(new_start, length - old_length - 1);
  SecretBytes new_passphrase(reinterpret_cast<const uint8_t*>(new_start), new_length);
  // The new passphrase may run to the end of the input without a NUL, so one is added. new_length
  // does not count it.
  new_passphrase.raw().push_back(0);
  if (!ProviderStarted(provider, client)) return CREDWARDEN_NOT_INITIALIZED;
  credential_store* store = StoreOf(provider);

  CW_TRACE("credwarden_entries: change passphrase: reencrypting all values ");
  // walk keeps pointers into both buffers, so they must not be changed or resized until the stores
  // are done.
  ResealWalk walk{provider, client, reinterpret_cast<const char*>(old_passphrase.data()),
                  reinterpret_cast<const char*>(new_passphrase.data())};
  // The caller's own store; when the logon hook (the system account) asks, also the store of the
  // user who is logging on and the common store, whose values the passphrase seals too.
  struct Target {
    credwarden_call_handle call;
    uint32_t flags;
  };
  std::vector<Target> targets;
  const credwarden_call_handle* own = CallOf(client);
  if (own != nullptr) targets.push_back({*own, CREDWARDEN_ENTRY_USER});
  if (IsLogonHook(client) || own == nullptr) {
    // The uid comparison keeps a store from being walked twice when the user logging on is also
    // the caller. A second walk would find values that the old passphrase no longer opens.
    if (std::optional<uid_t> interactive = platform::InteractiveUser();
        interactive && (own == nullptr || own->uid != *interactive))
      targets.push_back({{0, static_cast<uint32_t>(*interactive), 0}, CREDWARDEN_ENTRY_USER});
    targets.push_back({{}, CREDWARDEN_ENTRY_COMMON});
  }
  for (const Target& t : targets) {
    // Lets the error handling below see whether this store offered any value at all, whatever
    // earlier stores added to the total.
    const uint32_t visited_before = walk.visited;
    uint32_t r = store->change(store, &t.call, "*", "*", t.flags, ResealCallback, &walk);
    if (r == CREDWARDEN_OK) continue;
    // No keys could be made, so the remaining stores are not tried and the hook keeps its old
    // passphrase.
    if (walk.stopped && walk.visited > 0) {
      Push(client, r, 19, 35);
      CW_TRACE("credwarden_entries: change passphrase: error reencrypting");
      return r;
    }
    // An error before the first value, for instance from a user without a store, leaves nothing
    // half done and does not fail the change.
    if (walk.visited == visited_before) {
      CW_TRACE("credwarden_entries: change passphrase: error reencrypting, but count = 0 so no "
               "error");
    } else {
      // A value could not be written back: it stays under the old passphrase, like one that
      // could not be sealed.
      ++walk.failed;
      walk.failure_code = r;
    }
  }
  if (walk.failed > 0) {
    Push(client, walk.failure_code, 19, 35);
    CW_TRACE("credwarden_entries: change passphrase: error reencrypting (%u values left as they "
             "were)", walk.failed);
  }
  // The hook moves to the new passphrase even after a partial success. With 3 values resealed and
  // 1 failed, the three open only with the new one; if values failed and none was resealed, the
  // old one stays in use.
  if (walk.failed == 0 || walk.resealed > 0) {
    auto* state = static_cast<HookState*>(hook);
    // Needed besides the passphrase itself: ChooseUserKey looks at this state first and would
    // otherwise go on asking for a card.
    state->state_value = GINA_KEY_PASSPHRASE;
    if (!state->SetPassphrase(new_passphrase.data(), new_length)) return CREDWARDEN_INTERNAL_ERROR;
    CW_TRACE("credwarden_entries: Got new passphrase key from gina ");
  }
  // Reported only after the hook was updated, so a caller can receive a failure code while the new
  // passphrase is already in use.
  if (walk.failed > 0) return walk.failure_code;
  // There were values but none opened with the old passphrase, which is reported as an error.
  // Empty stores end as success.
  if (walk.visited > 0 && walk.resealed == 0) {
    Push(client, CREDWARDEN_ERROR, 19, 36);
    CW_TRACE("credwarden_entries: change passphrase: no entries where reencrypted");
    return CREDWARDEN_ERROR;
  }
  return CREDWARDEN_OK;
}

extern "C" uint32_t credwarden_get_soft_key_context(credwarden_provider*, credwarden_client*,
                                                    uintptr_t key_type, uintptr_t passphrase,
                                                    uintptr_t usage, uintptr_t,
                                                    uintptr_t out_word, uintptr_t, uintptr_t,
                                                    uintptr_t, uintptr_t, uintptr_t) {
  auto** out = reinterpret_cast<credwarden_key_context**>(out_word);
  if (out == nullptr || passphrase == 0) return CREDWARDEN_INVALID_PARAMETER;
  *out = MakeSoftContext(static_cast<uint32_t>(key_type),
                         reinterpret_cast<const char*>(passphrase), static_cast<uint32_t>(usage));
  // The caller owns the context on success. A hashing failure and a lack of memory look the same
  // from outside; *out is null for both.
  return *out != nullptr ? CREDWARDEN_OK : CREDWARDEN_INTERNAL_ERROR;
}

namespace {

uint32_t SoftData(uintptr_t context_word, uintptr_t data_word, uintptr_t length_word,
                  uintptr_t out_word, uintptr_t out_length_word, bool encrypt) {
  auto* context = reinterpret_cast<credwarden_key_context*>(context_word);
  const auto* data = reinterpret_cast<const uint8_t*>(data_word);
  const size_t length = static_cast<uint32_t>(length_word);
  auto** out = reinterpret_cast<uint8_t**>(out_word);
  auto* out_length = reinterpret_cast<uint32_t*>(out_length_word);
  if (context == nullptr || out == nullptr || out_length == nullptr ||
      (data == nullptr && length != 0))
    return CREDWARDEN_INVALID_PARAMETER;
  *out = nullptr;
  *out_length = 0;
  // The context's usage decides the direction; the two names are the provider's view.
  (void)encrypt;
  SecretBytes result;
  uint32_t r = SoftCrypt(context, data, length, &result);
  if (r != CREDWARDEN_OK) return r;
  // The extra byte keeps the size above zero, so an empty result still gives a non-null pointer.
  // The caller owns the buffer, and out_length leaves that byte out.
  auto* bytes = static_cast<uint8_t*>(std::malloc(result.size() + 1));
  if (bytes == nullptr) return CREDWARDEN_INTERNAL_ERROR;
  if (!result.empty()) std::memcpy(bytes, result.data(), result.size());
  *out = bytes;
  *out_length = static_cast<uint32_t>(result.size());
  return CREDWARDEN_OK;
}

}  // namespace

extern "C" uint32_t credwarden_soft_encrypt_data(credwarden_provider*, credwarden_client*,
                                                 uintptr_t context, uintptr_t data,
                                                 uintptr_t length, uintptr_t out,
                                                 uintptr_t out_length, uintptr_t, uintptr_t,
                                                 uintptr_t, uintptr_t, uintptr_t) {
  return SoftData(context, data, length, out, out_length, true);
}

extern "C" uint32_t credwarden_soft_decrypt_data(credwarden_provider*, credwarden_client*,
                                                 uintptr_t context, uintptr_t data,
                                                 uintptr_t length, uintptr_t out,
                                                 uintptr_t out_length, uintptr_t, uintptr_t,
                                                 uintptr_t, uintptr_t, uintptr_t) {
  return SoftData(context, data, length, out, out_length, false);
}

// Seals or opens one value with a context supplied by the caller, using the same format as the
// stored entries but without the store. The context's usage picks the direction: 0 seals, anything
// else opens.
extern "C" uint32_t credwarden_encrypt_ssh(credwarden_provider* provider, credwarden_client* client,
                                           uintptr_t context_word, uintptr_t data_word,
                                           uintptr_t length_word, uintptr_t out_word,
                                           uintptr_t out_length_word, uintptr_t, uintptr_t,
                                           uintptr_t, uintptr_t, uintptr_t) {
  auto* context = reinterpret_cast<credwarden_key_context*>(context_word);
  const auto* data = reinterpret_cast<const uint8_t*>(data_word);
  const size_t length = static_cast<uint32_t>(length_word);
  auto** out = reinterpret_cast<uint8_t**>(out_word);
  auto* out_length = reinterpret_cast<uint32_t*>(out_length_word);
  if (context == nullptr || out == nullptr || out_length == nullptr ||
      (data == nullptr && length != 0))
    return CREDWARDEN_INVALID_PARAMETER;
  *out = nullptr;
  *out_length = 0;
  // Key types above the soft one are refused, before the context is given to a UserKey.
  if (context->key_type > CREDWARDEN_KEY_SOFT) return CREDWARDEN_ERROR;
  UserKey key(provider, client);
  key.Set(context);
  SecretBytes result;
  uint32_t r = context->usage == 0 ? Seal(key, data, length, &result)
                                   : Open(key, data, length, &result);
  // Must come before the first return after Set; otherwise the destructor would release a context
  // that the caller still uses.
  key.Take();  // the caller's context
  if (r != CREDWARDEN_OK) return r;
  auto* bytes = static_cast<uint8_t*>(std::malloc(result.size() + 1));
  if (bytes == nullptr) return CREDWARDEN_INTERNAL_ERROR;
  if (!result.empty()) std::memcpy(bytes, result.data(), result.size());
  *out = bytes;
  *out_length = static_cast<uint32_t>(result.size());
  return CREDWARDEN_OK;
}
