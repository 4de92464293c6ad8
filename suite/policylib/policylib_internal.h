// Inside policylib: the object behind a handle and the helpers shared by its source files.
#ifndef SUITE_POLICYLIB_POLICYLIB_INTERNAL_H_
#define SUITE_POLICYLIB_POLICYLIB_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "driver/policy/value/policy_node.h"
#include "suite/policylib/policylib.h"

// An identifier handle (variable == false) or a variable. A variable whose node has kind 0 holds
// no value yet.
struct QmpObject {
  uint32_t magic = 0x514D504Fu;  // policylib::kObjectMagic
  bool variable = false;
  policy::PolicyNode node;
  // The PackedOID of node.oid, built on demand; empty when it must be rebuilt.
  std::vector<uint8_t> packed;
};

namespace policylib {

inline constexpr uint32_t kObjectMagic = 0x514D504Fu;  // "QMPO"
// The most records one group set package may carry (the store's own limit).
inline constexpr uint32_t kMaxGroupRecords = 4096;

// The object behind a handle, or nullptr for null or something that is not a live handle.
QmpObject* FromHandle(QMPHANDLE handle);
void InvalidatePacked(QmpObject* object);

// Overwrites the byte strings of the node's value or cells (they may be passwords).
void WipeNode(const policy::PolicyNode& node);

// Memory handed out by the Pak and device functions: PakFreeMemory wipes it (packages carry
// values, which may be passwords) before freeing it. nullptr when memory runs out.
uint8_t* AllocOut(size_t size);

// Encodes the node as a PolicyValueRecord with the given options.
int32_t EncodeNode(const policy::PolicyNode& node, uint32_t options, std::vector<uint8_t>* out);
// Replaces the object's value (and identifier, when the record carries one) by the record.
// The object is unchanged on failure.
int32_t DecodeInto(QmpObject* object, const uint8_t* bytes, size_t size);

inline void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t GetLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetLE32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace policylib

#endif  // SUITE_POLICYLIB_POLICYLIB_INTERNAL_H_
