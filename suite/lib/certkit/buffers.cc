#include "suite/lib/certkit/buffers.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

namespace certkit {

namespace {
// Room for the recorded size, keeping the bytes aligned as malloc's are.
constexpr size_t kHeader = 16;
}  // namespace

uint8_t* HandOut(const void* data, size_t size) {
  if (size > SIZE_MAX - kHeader - 1) return nullptr;
  auto* base = static_cast<uint8_t*>(std::malloc(kHeader + size + 1));
  if (base == nullptr) return nullptr;
  const size_t total = size + 1;
  std::memcpy(base, &total, sizeof total);
  uint8_t* bytes = base + kHeader;
  if (size != 0) std::memcpy(bytes, data, size);
  bytes[size] = 0;
  return bytes;
}

void Release(void* pointer) {
  if (pointer == nullptr) return;
  uint8_t* base = static_cast<uint8_t*>(pointer) - kHeader;
  size_t total = 0;
  std::memcpy(&total, base, sizeof total);
  OPENSSL_cleanse(base, kHeader + total);
  std::free(base);
}

}  // namespace certkit
