// Buffers certkit hands out: each records its own size ahead of the bytes, so CkFree wipes all of
// it whatever length the caller passes.
#ifndef SUITE_LIB_CERTKIT_BUFFERS_H_
#define SUITE_LIB_CERTKIT_BUFFERS_H_

#include <cstddef>
#include <cstdint>

namespace certkit {

// A new buffer holding a copy of `size` bytes at `data` and, after them, one NUL byte (so a text
// is terminated). Null when memory is short.
uint8_t* HandOut(const void* data, size_t size);

// Wipes and frees a buffer made by HandOut; null is accepted.
void Release(void* pointer);

}  // namespace certkit

#endif  // SUITE_LIB_CERTKIT_BUFFERS_H_
