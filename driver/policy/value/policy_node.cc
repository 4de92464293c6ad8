/*
 * Resets and deep-copies policy nodes, and decides whether a value or a whole node survives a trip
 * through text. The text check goes from node to cells to values to nested choice lists and stops
 * at the first misfit.
 */
#include "driver/policy/value/policy_node.h"

namespace policy {

// The kind is set after the reset, because reset() puts it back to kNodeNone.
void PolicyNode::make(uint16_t node_kind) {
  reset();
  kind = node_kind;
}

void PolicyNode::reset() {
  kind = kNodeNone;
  magic = kPolicyMagic;
  source = kSourceNone;
  oid.clear();
  value.reset();
  table.reset();
}

// All allocations go into a separate node that is moved in only once they have succeeded, so a
// failure frees the partial copy and leaves this node as it was.
bool PolicyNode::copyFrom(const PolicyNode& other) {
  if (this == &other) return true;
  PolicyNode fresh;
  if (!fresh.oid.copyFrom(other.oid) || !fresh.value.copyFrom(other.value) ||
      !fresh.table.copyFrom(other.table)) {
    return false;
  }
  fresh.kind = other.kind;
  fresh.magic = other.magic;
  fresh.source = other.source;
  *this = std::move(fresh);
  return true;
}

namespace {

// The parser's Octet: up to three digits, a leading "0" only alone, value below 256.
bool IsDottedQuad(const uint8_t* bytes, size_t count) {
  size_t i = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet != 0) {
      if (i >= count || bytes[i] != '.') return false;
      ++i;
    }
    size_t start = i;
    unsigned value = 0;
    // The digit run stops at three, so "1234" fails on its fourth digit, where a dot or the end is
    // required.
    while (i < count && i - start < 3 && bytes[i] >= '0' && bytes[i] <= '9') {
      if (i > start && bytes[start] == '0') return false;
      value = value * 10 + (bytes[i] - '0');
      ++i;
    }
    if (i == start || value > 255) return false;
  }
  return i == count;
}

bool ValueHasTextForm(const PolicyValue& value, int depth) {
  // The outermost value has depth 0, so this bounds the recursion at kMaxChoiceNesting levels of
  // lists.
  if (depth > kMaxChoiceNesting) return false;
  if (value.type() == kTypeUndefined || value.type() > kMaxValueType) return false;
  if (value.type() == kTypeNull && value.unset()) return false;  // a Null reads back set
  // An unset value has no content to check, but its choice list is still examined below.
  if (!value.unset()) {
    if (value.storage() == kStorageOid &&
        (value.identifier().empty() || value.identifier().hasWildcard())) {
      return false;
    }
    if (value.type() == kTypeIpAddress && !IsDottedQuad(value.bytes(), value.byteCount())) {
      return false;
    }
  }
  if (const PolicyChoiceList* list = value.choices()) {
    for (uint32_t i = 0; i < list->count(); ++i) {
      if (list->at(i).type() != value.type() || !ValueHasTextForm(list->at(i), depth + 1)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

bool valueHasTextForm(const PolicyValue& value) { return ValueHasTextForm(value, 0); }

bool nodeHasTextForm(const PolicyNode& node) {
  if (node.kind == kNodeValue) return valueHasTextForm(node.value);
  if (node.kind != kNodeTable) return false;
  const PolicyTable& table = node.table;
  // Column types are checked on their own, so a table without rows is still refused for a bad
  // column type.
  for (int c = 0; c < table.columnCount(); ++c) {
    uint16_t type = table.columnType(c);
    if (type == kTypeUndefined || type > kMaxValueType) return false;
  }
  for (int r = 0; r < table.rowCount(); ++r) {
    for (int c = 0; c < table.columnCount(); ++c) {
      const PolicyValue* cell = table.cell(r, c);
      if (cell->type() != table.columnType(c) || !valueHasTextForm(*cell)) return false;
    }
  }
  return true;
}

}  // namespace policy
