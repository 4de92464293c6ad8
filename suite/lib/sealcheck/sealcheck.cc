// The key table and the three exports. The DER, base64 and DSA code is the policy store's
// (driver/policy/files/signature.h).
#include "suite/lib/sealcheck/sealcheck.h"

#include <map>
#include <memory>
#include <new>
#include <string>

#include "driver/policy/files/signature.h"
#include "platform/base/mutex.h"
#include "platform/files/files.h"

namespace sealcheck {
namespace {

// Largest file verified; signed packages are policies and small texts.
constexpr uint64_t kMaxSignedFileBytes = 64ull << 20;

// Maps handle numbers to shared keys under one mutex. Because Find hands out a shared_ptr, a key
// removed during a verification lives on until that verification drops its copy.
class KeyTable {
 public:
  SealKey Add(std::shared_ptr<const policy::files::DsaKey> key) {
    platform::MutexLock hold(&mutex_);
    SealKey id = next_++;
    // After handle 0xFFFFFFFF the unsigned counter wraps to 0, the value that stands for no key,
    // so it moves on to 1.
    if (next_ == 0) next_ = 1;
    keys_[id] = std::move(key);
    return id;
  }
  std::shared_ptr<const policy::files::DsaKey> Find(SealKey id) {
    platform::MutexLock hold(&mutex_);
    auto it = keys_.find(id);
    return it == keys_.end() ? nullptr : it->second;
  }
  bool Remove(SealKey id) {
    platform::MutexLock hold(&mutex_);
    // erase returns the number of entries removed, 1 or 0, so a second delete of the same handle
    // yields false.
    return keys_.erase(id) == 1;
  }

 private:
  platform::Mutex mutex_;
  SealKey next_ GUARDED_BY(mutex_) = 1;
  std::map<SealKey, std::shared_ptr<const policy::files::DsaKey>> keys_ GUARDED_BY(mutex_);
};

KeyTable& Keys() {
  static KeyTable* table = new KeyTable;  // lives as long as the process: exports may run late
  return *table;
}

}  // namespace
}  // namespace sealcheck

extern "C" {

int32_t SealDecodePublicKey(const void* block, uint32_t length, SealKey* key) {
  // This check must come first, since the next line stores through key. From there on a failure
  // leaves the caller with 0, because Add runs only after a successful parse.
  if (key == nullptr) return SEAL_E_ARGUMENT;
  *key = 0;
  if (block == nullptr || length == 0) return SEAL_E_ARGUMENT;
  try {
    auto parsed = std::make_shared<policy::files::DsaKey>();
    if (policy::files::parseDsaPublicKey(static_cast<const uint8_t*>(block), length,
                                         parsed.get()) != 0) {
      return SEAL_E_KEY;
    }
    *key = sealcheck::Keys().Add(std::move(parsed));
    return SEAL_OK;
  } catch (const std::bad_alloc&) {
    return SEAL_E_MEMORY;
  }
}

int32_t SealVerifyFile(SealKey key, const char* path) {
  if (path == nullptr || *path == '\0') return SEAL_E_ARGUMENT;
  try {
    // This local reference holds the key for the whole call, so the table's mutex need not be held
    // while the file is read and verified.
    std::shared_ptr<const policy::files::DsaKey> dsa = sealcheck::Keys().Find(key);
    if (!dsa) return SEAL_E_ARGUMENT;
    namespace pf = platform::files;
    pf::WIN32_FILE_ATTRIBUTE_DATA data;
    if (!pf::GetFileAttributesEx(path, &data)) return SEAL_E_FILE;
    // The size arrives as two 32-bit halves: high 1 and low 0 is 4294967296 bytes, which the low
    // half alone would show as an empty file.
    uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    // Checked before the read, so that an oversized file is not loaded into memory; exactly
    // 67108864 bytes still passes.
    if (size > sealcheck::kMaxSignedFileBytes) return SEAL_E_SIGNATURE;
    std::string bytes;
    if (!pf::ReadFileContents(path, &bytes)) return SEAL_E_FILE;
    size_t signed_offset = 0;
    return policy::files::verifySignature(reinterpret_cast<const uint8_t*>(bytes.data()),
                                          bytes.size(), *dsa, &signed_offset) == 0
               ? SEAL_OK
               : SEAL_E_SIGNATURE;
  } catch (const std::bad_alloc&) {
    return SEAL_E_MEMORY;
  }
}

int32_t SealDeleteKey(SealKey key) {
  return sealcheck::Keys().Remove(key) ? SEAL_OK : SEAL_E_ARGUMENT;
}

}  // extern "C"
