// Inside policylib: the object behind a handle and the helpers shared by its source files.
#ifndef SUITE_LIB_POLICYLIB_POLICYLIB_INTERNAL_H_
#define SUITE_LIB_POLICYLIB_POLICYLIB_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "driver/policy/value/policy_node.h"
#include "platform/base/coding.h"
#include "suite/lib/policylib/policylib.h"

// An identifier handle (variable == false) or a variable. A variable whose node has kind 0 holds
// no value yet. Callers never see its address: a QMPHANDLE is a number that the handle table maps
// to the object while it lives.
struct QmpObject {
  bool variable = false;
  policy::PolicyNode node;
  // The PackedOID of node.oid, built on demand; empty when it must be rebuilt.
  std::vector<uint8_t> packed;
};

namespace policylib {

// The most records one group set package may carry (the store's own limit).
inline constexpr uint32_t kMaxGroupRecords = 4096;

// The table of live handles. Handle numbers are never used twice in a process, so a closed
// handle stays invalid even when its object's memory is reused. Thread-safe.
//
// Adds the object; null when memory runs out (the object is then freed).
QMPHANDLE RegisterHandle(std::unique_ptr<QmpObject> object);
// The object behind a handle, or nullptr for null or a number that is not a live handle (never
// one, or closed). The object stays valid until its handle is closed; a handle is used by one
// thread at a time, so no other thread closes it meanwhile.
QmpObject* FromHandle(QMPHANDLE handle);
// Takes the object out of the table (nullptr when the handle is not live).
std::unique_ptr<QmpObject> UnregisterHandle(QMPHANDLE handle);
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

// Byte coding of packages and controls: the platform's one little-endian coder.
using platform::GetLE16;
using platform::GetLE32;
using platform::PutLE16;
using platform::PutLE32;

}  // namespace policylib

#endif  // SUITE_LIB_POLICYLIB_POLICYLIB_INTERNAL_H_
