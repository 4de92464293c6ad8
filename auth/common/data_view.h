// A byte view over parameter bytes: data, cursor, offset and length. Used by the agent for the
// parameter-list call and by the client library for its parameter lists.
#ifndef AUTH_COMMON_DATA_VIEW_H_
#define AUTH_COMMON_DATA_VIEW_H_

#include <cstddef>
#include <cstdint>

namespace credwarden {

struct data_view {
  uint8_t* data = nullptr;
  uint8_t* cursor = nullptr;
  size_t offset = 0;
  size_t length = 0;
};

// A view over `length` bytes at `data` (malloc'ed when it is to be released with its data), with
// the cursor at the start and offset 0; null when memory is short.
data_view* DataViewCreate(uint8_t* data, size_t length);
// A zeroed view; null when memory is short.
data_view* DataViewCreateEmpty();
// Releases the view; with `with_data` also its bytes, which are overwritten with zeros first
// (they may hold a secret). Null is ignored.
void DataViewRelease(data_view* view, bool with_data);

// Overwrites `size` bytes with zeros in a way the compiler cannot drop.
void WipeBytes(void* data, size_t size);

}  // namespace credwarden

#endif  // AUTH_COMMON_DATA_VIEW_H_
