#include "auth/common/data_view.h"

#include <cstdlib>
#include <new>

#include <openssl/crypto.h>

namespace credwarden {

data_view* DataViewCreate(uint8_t* data, size_t length) {
  data_view* view = new (std::nothrow) data_view;
  if (view == nullptr) return nullptr;
  view->data = data;
  view->cursor = data;
  view->length = length;
  return view;
}

data_view* DataViewCreateEmpty() { return new (std::nothrow) data_view; }

void DataViewRelease(data_view* view, bool with_data) {
  if (view == nullptr) return;
  if (with_data && view->data != nullptr) {
    WipeBytes(view->data, view->length);
    std::free(view->data);
  }
  WipeBytes(view, sizeof *view);
  delete view;
}

void WipeBytes(void* data, size_t size) {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

}  // namespace credwarden
