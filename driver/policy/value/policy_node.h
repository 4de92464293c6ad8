// One policy variable: its identifier and either one typed value or a table.
#ifndef DRIVER_POLICY_VALUE_POLICY_NODE_H_
#define DRIVER_POLICY_VALUE_POLICY_NODE_H_

#include <cstdint>

#include "driver/policy/value/policy_oid.h"
#include "driver/policy/value/policy_table.h"
#include "driver/policy/value/policy_value.h"

namespace policy {

inline constexpr uint16_t kPolicyMagic = 0xD25A;

enum PolicyNodeKind : uint16_t {
  kNodeNone = 0,  // made for decoding, not yet filled
  kNodeValue = 1,
  kNodeTable = 2,
};

enum PolicySource : uint32_t {
  kSourceNone = 0,
  kSourceDefinition = 1,  // definition default
  kSourceBase = 2,        // base policy
  kSourceIncremental = 3, // incremental policy
};

// Owns its identifier and its value or table (`value` for kind 1, `table` for kind 2).
struct PolicyNode {
  PolicyNode() = default;
  PolicyNode(PolicyNode&&) noexcept = default;
  PolicyNode& operator=(PolicyNode&&) noexcept = default;
  PolicyNode(const PolicyNode&) = delete;
  PolicyNode& operator=(const PolicyNode&) = delete;

  // An empty node of `kind` (empty identifier, a fresh value, no table).
  void make(uint16_t node_kind);
  // Frees everything; kind 0, source 0.
  void reset();
  // Deep copy; false (node unchanged) when memory runs out.
  bool copyFrom(const PolicyNode& other);

  uint16_t kind = kNodeNone;
  uint16_t magic = kPolicyMagic;
  uint32_t source = kSourceNone;
  PolicyOid oid;
  PolicyValue value;
  PolicyTable table;
};

// Whether the text writer's output of a value or node reads back as the same thing. It does not
// for: an identifier value (set) with no arcs or with a wildcard arc, a type without a keyword
// (Undefined or unknown), an IpAddress that is not four dotted decimal octets, a table cell whose
// type is not its column's, and the same inside choice lists. The store refuses such values before
// they reach a policy file.
bool valueHasTextForm(const PolicyValue& value);
bool nodeHasTextForm(const PolicyNode& node);

}  // namespace policy

#endif  // DRIVER_POLICY_VALUE_POLICY_NODE_H_
