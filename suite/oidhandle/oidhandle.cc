/*
 * Keeps dotted identifier text behind opaque handles, each a separate heap object marked with a
 * magic number. Creating and replacing run the whole text through ValidOid before storing it,
 * while replacing, reading and closing first pass the handle through Live. Exceptions from string
 * copies are turned into error codes, so none leaves the C functions.
 */
#include "suite/oidhandle/oidhandle.h"

#include <cstring>
#include <new>
#include <string>
#include <string_view>

struct QmpObject {
  std::uint32_t magic = 0;
  std::string oid;
};

namespace {

constexpr std::uint32_t kMagic = 0x4F494448u;  // "OIDH"
// The longest identifier a handle takes: 128 arcs of up to ten digits and their dots.
constexpr std::size_t kMaxOidText = 128 * 11;

QmpObject* Live(QMPHANDLE handle) {
  if (handle == nullptr || handle->magic != kMagic) return nullptr;
  return handle;
}

bool ValidOid(std::string_view text) {
  if (text.empty() || text.size() > kMaxOidText) return false;
  std::size_t arcs = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    // For "1.22" the first round takes "1" and the second, finding no dot, takes the rest, "22",
    // and accepts. "1." leaves an empty second arc and is refused.
    const std::string_view arc =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Ten digits give at most 9999999999, so the 64-bit sum below cannot overflow before its range
    // check.
    if (arc.empty() || arc.size() > 10) return false;
    if (arc != "*") {
      unsigned long long value = 0;
      for (char c : arc) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
      }
      if (value > 0xFFFFFFFEull) return false;  // 0xFFFFFFFF is the wildcard
    }
    if (++arcs > 128) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

extern "C" {

int32_t QmpCreatePolicyOID(const char* dotted, QMPHANDLE* handle) {
  if (handle == nullptr) return OIDHANDLE_E_INVALID_ARG;
  *handle = nullptr;
  if (dotted == nullptr) return OIDHANDLE_E_INVALID_ARG;
  if (!ValidOid(dotted)) return OIDHANDLE_E_BAD_OID;
  QmpObject* object = new (std::nothrow) QmpObject;
  if (object == nullptr) return OIDHANDLE_E_NO_MEMORY;
  try {
    object->oid = dotted;
  } catch (const std::bad_alloc&) {
    // The caller gets no handle on this path, so the object must be freed here.
    delete object;
    return OIDHANDLE_E_NO_MEMORY;
  }
  object->magic = kMagic;
  *handle = object;
  return OIDHANDLE_OK;
}

int32_t QmpSetOID(QMPHANDLE handle, const char* dotted) {
  QmpObject* object = Live(handle);
  if (object == nullptr || dotted == nullptr) return OIDHANDLE_E_INVALID_ARG;
  if (!ValidOid(dotted)) return OIDHANDLE_E_BAD_OID;
  try {
    // A string assignment that throws leaves the old text in place, which keeps the identifier
    // unchanged on failure.
    object->oid = dotted;
  } catch (const std::bad_alloc&) {
    return OIDHANDLE_E_NO_MEMORY;
  }
  return OIDHANDLE_OK;
}

int32_t QmpGetOID(QMPHANDLE handle, char* buffer, uint32_t size) {
  const QmpObject* object = Live(handle);
  if (object == nullptr || buffer == nullptr) return OIDHANDLE_E_INVALID_ARG;
  if (object->oid.size() + 1 > size) {
    // With size 0 there is no room even for the NUL, so nothing is written.
    if (size > 0) buffer[0] = '\0';
    return OIDHANDLE_E_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, object->oid.c_str(), object->oid.size() + 1);
  return OIDHANDLE_OK;
}

int32_t QmpClose(QMPHANDLE handle) {
  if (handle == nullptr) return OIDHANDLE_OK;
  QmpObject* object = Live(handle);
  if (object == nullptr) return OIDHANDLE_E_INVALID_ARG;
  object->magic = 0;
  delete object;
  return OIDHANDLE_OK;
}

}  // extern "C"
