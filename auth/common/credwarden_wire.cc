/*
 * Converts the plug-in interface's linked records to lrpc bytes and back. Lists and single nodes
 * share one pair of node-body helpers, and the readers of both record kinds copy their bytes
 * through ReadSizedBytes, which holds the size word and the array to each other. The list readers
 * append through a tail pointer, so wire order is kept, and on failure they free the partial chain
 * and hand back null.
 */
#include "auth/common/credwarden_wire.h"

#include <cstdlib>
#include <cstring>
#include <span>

#include "auth/common/data_view.h"

namespace credwarden {

using platform::lrpc::Reader;
using platform::lrpc::Writer;

platform::lrpc::InterfaceId InterfaceIdentity() {
  return *platform::lrpc::InterfaceId::Parse(kInterfaceUuid, kInterfaceMajor, kInterfaceMinor);
}

namespace {

// Reads an optional byte array of exactly `size` bytes into a malloc'ed copy (null for size 0
// or an absent array).
bool ReadSizedBytes(Reader& in, uint32_t size, uint8_t** out) {
  *out = nullptr;
  std::span<const uint8_t> bytes;
  bool present = false;
  if (!in.OptionalBytes(&bytes, &present)) return false;
  // An absent array is accepted only for size 0, and a count that differs from the size word is
  // refused before anything is allocated.
  if (!present) return size == 0;
  if (bytes.size() != size) return false;
  if (size == 0) return true;
  *out = static_cast<uint8_t*>(std::malloc(size));
  if (*out == nullptr) return false;
  std::memcpy(*out, bytes.data(), size);
  return true;
}

void WriteNodeBody(Writer& out, const credwarden_buffer* node) {
  // A node without data goes out as size 0 whatever its size field holds, because ReadSizedBytes
  // refuses a nonzero size without bytes.
  uint32_t size = node->data != nullptr ? node->size : 0;
  out.U32(size);
  out.OptionalBytes(node->data, size);
}

bool ReadNodeBody(Reader& in, credwarden_buffer** node) {
  *node = nullptr;
  uint32_t size = 0;
  if (!in.U32(&size)) return false;
  credwarden_buffer* n = static_cast<credwarden_buffer*>(std::calloc(1, sizeof **node));
  if (n == nullptr) return false;
  if (!ReadSizedBytes(in, size, &n->data)) {
    std::free(n);
    return false;
  }
  // Set only once the data is in place, so FreeBufferList wipes exactly the bytes that were
  // allocated.
  n->size = size;
  *node = n;
  return true;
}

}  // namespace

void WriteBufferList(Writer& out, const credwarden_buffer* list) {
  for (const credwarden_buffer* n = list; n != nullptr; n = n->next) {
    out.U8(1);
    WriteNodeBody(out, n);
  }
  out.U8(0);
}

bool ReadBufferList(Reader& in, credwarden_buffer** list) {
  *list = nullptr;
  credwarden_buffer** tail = list;
  for (;;) {
    uint8_t more = 0;
    if (!in.U8(&more) || more > 1) break;
    if (more == 0) return true;
    if (!ReadNodeBody(in, tail)) break;
    // The new node's next is null from calloc, so the chain is properly ended whenever the loop
    // stops.
    tail = &(*tail)->next;
  }
  FreeBufferList(*list);
  *list = nullptr;
  return false;
}

void FreeBufferList(credwarden_buffer* list) {
  while (list != nullptr) {
    credwarden_buffer* next = list->next;
    if (list->data != nullptr) {
      WipeBytes(list->data, list->size);
      std::free(list->data);
    }
    std::free(list);
    list = next;
  }
}

void WriteBufferNode(Writer& out, const credwarden_buffer* node) {
  out.U8(node != nullptr ? 1 : 0);
  if (node != nullptr) WriteNodeBody(out, node);
}

bool ReadBufferNode(Reader& in, credwarden_buffer** node) {
  *node = nullptr;
  uint8_t present = 0;
  if (!in.U8(&present) || present > 1) return false;
  return present == 0 || ReadNodeBody(in, node);
}

void WriteErrorTrace(Writer& out, const credwarden_error_trace* list) {
  for (const credwarden_error_trace* e = list; e != nullptr; e = e->next) {
    out.U8(1);
    out.U32(e->code);
    uint32_t length = e->text != nullptr ? e->length : 0;
    out.U32(length);
    out.OptionalBytes(e->text, length);
  }
  out.U8(0);
}

bool ReadErrorTrace(Reader& in, credwarden_error_trace** list) {
  *list = nullptr;
  credwarden_error_trace** tail = list;
  for (;;) {
    uint8_t more = 0;
    if (!in.U8(&more) || more > 1) break;
    if (more == 0) return true;
    uint32_t code = 0, length = 0;
    if (!in.U32(&code) || !in.U32(&length)) break;
    // The entry joins the chain before its text is read, so a later break leaves it for
    // FreeErrorTrace to release; calloc has already made text and next null.
    auto* e = static_cast<credwarden_error_trace*>(std::calloc(1, sizeof **list));
    if (e == nullptr) break;
    *tail = e;
    e->code = code;
    if (!ReadSizedBytes(in, length, &e->text)) break;
    // For length 3 the byte at index 2 must be 0; length 0 leaves text null, so the check is
    // skipped.
    e->length = length;
    // The text is a C text: it must end with its NUL.
    if (length != 0 && e->text[length - 1] != 0) break;
    tail = &e->next;
  }
  FreeErrorTrace(*list);
  *list = nullptr;
  return false;
}

void FreeErrorTrace(credwarden_error_trace* list) {
  while (list != nullptr) {
    credwarden_error_trace* next = list->next;
    std::free(list->text);
    std::free(list);
    list = next;
  }
}

void WriteKeyProperties(Writer& out, const credwarden_key_properties& props) {
  out.U32(props.value);
  WriteBufferList(out, props.list);
}

bool ReadKeyProperties(Reader& in, credwarden_key_properties* props) {
  // Cleared first, so the caller can pass the list to FreeBufferList even when reading the value
  // fails.
  props->list = nullptr;
  props->value = 0;
  return in.U32(&props->value) && ReadBufferList(in, &props->list);
}

}  // namespace credwarden
