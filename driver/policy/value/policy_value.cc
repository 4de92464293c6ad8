/*
 * Keeps one typed value as a storage kind, a payload for that kind and an optional range or choice
 * list, with variable-size memory taken from paged pool. Payload setters test the storage first,
 * so make() has to give a value its type before a payload is accepted. Copies are built aside and
 * then moved or swapped in, so a failure halfway leaves the target as it was. Values in a choice
 * list can own lists themselves, and for that reason PolicyValue::copyFrom, copyRestrictions and
 * PolicyChoiceList::copyFrom call one another down the nesting.
 */
#include "driver/policy/value/policy_value.h"

#include <cstring>
#include <new>

namespace policy {

namespace {
using platform::kernel::ExAllocatePoolWithTag;
using platform::kernel::ExFreePoolWithTag;
using platform::kernel::PagedPool;
}  // namespace

const char* policyValueTypeName(uint32_t type) {
  // Indexed by the type number, so the order must follow PolicyValueType; the bound below keeps 11
  // and above out of the table.
  static const char* const kNames[] = {"Undefined", "Null",   "OID",     "String",
                                       "DisplayString", "IpAddress", "Opaque", "Integer",
                                       "Counter",   "Gauge",  "Timeticks"};
  return type <= kMaxValueType ? kNames[type] : "<UNKNOWN>";
}

bool PolicyRange::contains(uint32_t number) const {
  // Both bounds are inclusive. With min 0xFFFFFFFB and max 5, a signed range reads -5..5 and
  // accepts 0xFFFFFFFE (-2); compared unsigned, the same bounds would accept nothing.
  if (isSigned == 1) {
    auto n = static_cast<int32_t>(number);
    return n >= static_cast<int32_t>(min) && n <= static_cast<int32_t>(max);
  }
  return number >= min && number <= max;
}

void ChoiceListDeleter::operator()(PolicyChoiceList* list) const noexcept {
  // The list was built by placement new in a pool block, so its destructor runs by hand, and
  // first: it frees what the values own before the block itself goes.
  list->~PolicyChoiceList();
  ExFreePoolWithTag(list, kChoiceTag);
}

ChoiceListPtr newChoiceList() {
  void* memory = ExAllocatePoolWithTag(PagedPool, sizeof(PolicyChoiceList), kChoiceTag);
  if (memory == nullptr) return nullptr;
  return ChoiceListPtr(new (memory) PolicyChoiceList());
}

// ---- PoolBytes -----------------------------------------------------------------------------------

PoolBytes& PoolBytes::operator=(PoolBytes&& other) noexcept {
  // Without this test a self-move would free the block and lose the bytes.
  if (this != &other) {
    clear();
    block_ = other.block_;
    other.block_ = nullptr;
  }
  return *this;
}

size_t PoolBytes::size() const {
  if (block_ == nullptr) return 0;
  uint32_t n;
  std::memcpy(&n, block_, sizeof(n));
  return n;
}

bool PoolBytes::assign(const uint8_t* bytes, size_t n) {
  if (n > UINT32_MAX) return false;
  uint8_t* fresh = nullptr;
  // For n == 0 `fresh` stays null, which is how the empty string is stored; `bytes` is not read
  // then and may be null.
  if (n != 0) {
    fresh = static_cast<uint8_t*>(ExAllocatePoolWithTag(PagedPool, kHeader + n, kBytesTag));
    if (fresh == nullptr) return false;
    const auto count = static_cast<uint32_t>(n);
    std::memcpy(fresh, &count, sizeof(count));
    std::memcpy(fresh + kHeader, bytes, n);
  }
  // The old block goes only after the copy is complete, so `bytes` may point into it and a failed
  // allocation changes nothing.
  clear();
  block_ = fresh;
  return true;
}

void PoolBytes::release() {
  // Needs a non-null block_; clear() makes that check.
  ExFreePoolWithTag(block_, kBytesTag);
  block_ = nullptr;
}

// ---- PolicyValue ---------------------------------------------------------------------------------

PolicyValue::PolicyValue() = default;
PolicyValue::PolicyValue(PolicyValue&& other) noexcept = default;
PolicyValue& PolicyValue::operator=(PolicyValue&& other) noexcept = default;

bool PolicyValue::setIdentifier(const PolicyOid& oid) {
  if (storage_ != kStorageOid || !oid_.copyFrom(oid)) return false;
  unset_ = 0;
  return true;
}

bool PolicyValue::setIdentifierPacked(const uint8_t* packed, size_t length) {
  if (storage_ != kStorageOid) return false;
  PolicyOid oid;
  size_t consumed = 0;
  // Parsed into a local so a refusal leaves oid_ alone. Trailing bytes are refused too: one arc
  // packs into 2 + 4 = 6 bytes, so a length of 7 fails.
  if (oid.readPacked(packed, length, &consumed) != PolicyOid::ReadResult::kOk ||
      consumed != length) {
    return false;
  }
  oid_ = std::move(oid);
  unset_ = 0;
  return true;
}

bool PolicyValue::setBytes(const void* bytes, long count) {
  if (storage_ != kStorageBytes) return false;
  size_t n = count < 0 ? std::strlen(static_cast<const char*>(bytes)) : static_cast<size_t>(count);
  if (!bytes_.assign(static_cast<const uint8_t*>(bytes), n)) return false;
  unset_ = 0;
  return true;
}

const PolicyRange* PolicyValue::range() const {
  return (restrictionFlags_ & kRestrictRange) != 0 ? &range_ : nullptr;
}

const PolicyChoiceList* PolicyValue::choices() const {
  if ((restrictionFlags_ & kRestrictRange) != 0 || (restrictionFlags_ & kRestrictChoice) == 0) {
    return nullptr;
  }
  return choices_.get();
}

void PolicyValue::setRange(const PolicyRange& range) {
  choices_.reset();
  range_ = range;
  // Hidden and final survive: flags 0x6 (final, choice) become 0xA (final, range).
  restrictionFlags_ = static_cast<uint16_t>((restrictionFlags_ & ~kRestrictChoice) | kRestrictRange);
}

PolicyChoiceList* PolicyValue::attachChoices() {
  // Allocated before anything changes, so on failure the previous restriction stays in force. The
  // value owns the returned list.
  ChoiceListPtr list = newChoiceList();
  if (!list) return nullptr;
  choices_ = std::move(list);
  range_ = PolicyRange();
  restrictionFlags_ = static_cast<uint16_t>((restrictionFlags_ & ~kRestrictRange) | kRestrictChoice);
  return choices_.get();
}

void PolicyValue::clearRestrictions() {
  choices_.reset();
  range_ = PolicyRange();
  restrictionFlags_ = static_cast<uint16_t>(restrictionFlags_ & ~(kRestrictChoice | kRestrictRange));
}

bool PolicyValue::copyFrom(const PolicyValue& other) {
  if (this == &other) return true;
  PolicyValue fresh;
  fresh.storage_ = other.storage_;
  fresh.type_ = other.type_;
  fresh.unset_ = other.unset_;
  fresh.access_ = other.access_;
  fresh.number_ = other.number_;
  if (!fresh.oid_.copyFrom(other.oid_) ||
      !fresh.bytes_.assign(other.bytes_.data(), other.bytes_.size())) {
    return false;
  }
  if (!copyRestrictions(&fresh, other)) return false;
  *this = std::move(fresh);
  return true;
}

// ---- PolicyChoiceList ------------------------------------------------------------------------------

bool PolicyChoiceList::append(PolicyValue&& value) {
  try {
    // Growth allocates before it moves anything, which keeps `value` intact on failure. It can
    // also relocate the elements, so references obtained from at() do not outlive an append.
    values_.push_back(std::move(value));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool PolicyChoiceList::copyFrom(const PolicyChoiceList& other) {
  if (this == &other) return true;
  PoolVector<PolicyValue, kChoiceTag> fresh;
  try {
    // Values cannot be copy-constructed, so empty ones are made first and then filled through
    // copyFrom.
    fresh.resize(other.values_.size());
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (size_t i = 0; i < fresh.size(); ++i) {
    if (!fresh[i].copyFrom(other.values_[i])) return false;
  }
  values_.swap(fresh);
  return true;
}

// ---- Free functions ----------------------------------------------------------------------------------

bool valuesEqual(const PolicyValue& a, const PolicyValue& b) {
  if (a.storage() != b.storage()) return false;
  if (a.unset() || b.unset()) return a.unset() && b.unset();
  switch (a.storage()) {
    case kStorageOid:
      return a.identifier() == b.identifier();
    case kStorageBytes:
      // An empty string has a null data pointer, so memcmp is skipped for it.
      return a.byteCount() == b.byteCount() &&
             (a.byteCount() == 0 || std::memcmp(a.bytes(), b.bytes(), a.byteCount()) == 0);
    case kStorageNumber:
      return a.number() == b.number();
    default:
      return true;
  }
}

void markUnset(PolicyValue* value) {
  // Storage stays, so a later setter still accepts a payload and clears the mark.
  value->dropPayload();
  value->unset_ = 1;
}

bool copyRestrictions(PolicyValue* target, const PolicyValue& source) {
  if (target == &source) return true;
  ChoiceListPtr list;
  // A list hidden behind a range bit is not copied. `list` then stays null, and the assignment
  // below drops whatever list the target had.
  if (source.choices_ != nullptr && (source.restrictionFlags_ & kRestrictRange) == 0) {
    list = newChoiceList();
    if (!list || !list->copyFrom(*source.choices_)) return false;
  }
  target->choices_ = std::move(list);
  target->range_ = source.range_;
  target->restrictionFlags_ = source.restrictionFlags_ & kRestrictMask;
  return true;
}

}  // namespace policy
