// Typed policy values: the eleven value types, their storage, access, restrictions (range or
// choice list), and the comparisons and copies the store relies on.
#ifndef DRIVER_POLICY_VALUE_POLICY_VALUE_H_
#define DRIVER_POLICY_VALUE_POLICY_VALUE_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "driver/policy/value/policy_oid.h"
#include "driver/policy/value/pool_allocator.h"

namespace policy {

// PolicyValueType: the numbers are the wire values; the names are the keywords of the text.
enum PolicyValueType : uint16_t {
  kTypeUndefined = 0,
  kTypeNull = 1,
  kTypeOid = 2,
  kTypeString = 3,
  kTypeDisplayString = 4,
  kTypeIpAddress = 5,
  kTypeOpaque = 6,
  kTypeInteger = 7,
  kTypeCounter = 8,
  kTypeGauge = 9,
  kTypeTimeticks = 10,
};
inline constexpr uint16_t kMaxValueType = kTypeTimeticks;

// "Undefined", "Null", "OID", ... "Timeticks"; "<UNKNOWN>" for any other number.
const char* policyValueTypeName(uint32_t type);

enum ValueStorage : uint16_t {
  kStorageNone = 0,
  kStorageOid = 1,
  kStorageBytes = 2,
  kStorageNumber = 3,
};
// The storage a type uses (none for unknown types).
inline ValueStorage storageOfType(uint32_t type) {
  switch (type) {
    case kTypeOid:
      return kStorageOid;
    case kTypeString:
    case kTypeDisplayString:
    case kTypeIpAddress:
    case kTypeOpaque:
      return kStorageBytes;
    case kTypeInteger:
    case kTypeCounter:
    case kTypeGauge:
    case kTypeTimeticks:
      return kStorageNumber;
    default:
      return kStorageNone;
  }
}

// restrictionFlags bits.
inline constexpr uint16_t kRestrictHidden = 0x1;
inline constexpr uint16_t kRestrictFinal = 0x2;
inline constexpr uint16_t kRestrictChoice = 0x4;
inline constexpr uint16_t kRestrictRange = 0x8;
inline constexpr uint16_t kRestrictMask = 0xF;

// access bits; a new value is readable and writable.
inline constexpr uint8_t kAccessRead = 0x1;
inline constexpr uint8_t kAccessWrite = 0x2;
inline constexpr uint8_t kAccessReadWrite = 0x3;

struct PolicyRange {
  uint32_t isSigned = 0;  // 1 for an Integer range
  uint32_t min = 0;
  uint32_t max = 0;

  // `number` within [min, max], compared as signed numbers when isSigned is 1.
  bool contains(uint32_t number) const;
};

class PolicyChoiceList;

// Frees a choice list that lives in paged pool.
struct ChoiceListDeleter {
  void operator()(PolicyChoiceList* list) const noexcept;
};
using ChoiceListPtr = std::unique_ptr<PolicyChoiceList, ChoiceListDeleter>;
// A new empty list in paged pool; nullptr when memory runs out.
ChoiceListPtr newChoiceList();

// A byte string in paged pool (kBytesTag): one pointer to a block holding the count and the bytes;
// the empty string holds no memory. Not thread-safe for changes.
class PoolBytes {
 public:
  PoolBytes() = default;
  ~PoolBytes() { clear(); }
  PoolBytes(PoolBytes&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  PoolBytes& operator=(PoolBytes&& other) noexcept;
  PoolBytes(const PoolBytes&) = delete;
  PoolBytes& operator=(const PoolBytes&) = delete;

  const uint8_t* data() const { return block_ == nullptr ? nullptr : block_ + kHeader; }
  size_t size() const;
  bool empty() const { return block_ == nullptr; }
  // Replaces the bytes by a copy of `n` bytes at `bytes`. False (unchanged) when memory runs out
  // or `n` does not fit 32 bits.
  bool assign(const uint8_t* bytes, size_t n);
  void clear() {
    if (block_ != nullptr) release();
  }

 private:
  static constexpr size_t kHeader = 4;  // the count, u32
  void release();
  uint8_t* block_ = nullptr;
};

// One typed value. Operations that allocate return false when memory runs out and leave the value
// as it was. Not thread-safe for changes; const use from several threads is safe.
class PolicyValue {
 public:
  PolicyValue();
  ~PolicyValue() = default;
  PolicyValue(PolicyValue&& other) noexcept;
  PolicyValue& operator=(PolicyValue&& other) noexcept;
  PolicyValue(const PolicyValue&) = delete;
  PolicyValue& operator=(const PolicyValue&) = delete;

  // A fresh value of `type`: storage from the type, no payload, not unset, access 3, no
  // restrictions.
  void make(uint16_t type);
  // Back to storage none, type 0, not unset, access 3, no restriction.
  void reset();

  uint16_t storage() const { return storage_; }
  uint16_t type() const { return type_; }
  uint16_t restrictionFlags() const { return restrictionFlags_; }
  bool unset() const { return unset_ != 0; }
  uint8_t access() const { return access_; }
  void setAccess(uint8_t access) { access_ = access & kAccessReadWrite; }
  void setHidden(bool on) { setBit(kRestrictHidden, on); }
  void setFinal(bool on) { setBit(kRestrictFinal, on); }
  bool hidden() const { return (restrictionFlags_ & kRestrictHidden) != 0; }
  bool isFinal() const { return (restrictionFlags_ & kRestrictFinal) != 0; }

  // Payload. Each setter requires the matching storage (false otherwise) and clears `unset`.
  bool setIdentifier(const PolicyOid& oid);
  // From a PackedOID of `length` bytes that must hold exactly the identifier.
  bool setIdentifierPacked(const uint8_t* packed, size_t length);
  // `count` < 0 takes the bytes up to the terminating zero.
  bool setBytes(const void* bytes, long count);
  bool setNumber(uint32_t number);

  const PolicyOid& identifier() const { return oid_; }
  const uint8_t* bytes() const { return bytes_.data(); }
  size_t byteCount() const { return bytes_.size(); }
  uint32_t number() const { return number_; }
  int32_t signedNumber() const { return static_cast<int32_t>(number_); }

  // Restrictions. A range wins over a choice list wherever both bits are set.
  const PolicyRange* range() const;  // nullptr unless bit 3
  const PolicyChoiceList* choices() const;  // nullptr unless bit 2 and not bit 3
  // Attaches a range (bit 3) and drops any choice list (bit 2).
  void setRange(const PolicyRange& range);
  // Attaches an empty choice list (bit 2), dropping any range (bit 3); returns it to be filled,
  // or nullptr when memory runs out.
  PolicyChoiceList* attachChoices();
  // Drops bits 2 and 3 and what they attach; keeps hidden and final.
  void clearRestrictions();

  // Deep copy with restrictions, `unset` and `access`.
  bool copyFrom(const PolicyValue& other);

 private:
  friend void markUnset(PolicyValue* value);
  friend bool copyRestrictions(PolicyValue* target, const PolicyValue& source);
  friend class RecordReader;

  void setBit(uint16_t bit, bool on) {
    restrictionFlags_ = static_cast<uint16_t>(on ? restrictionFlags_ | bit : restrictionFlags_ & ~bit);
  }
  void dropPayload();

  uint16_t storage_ = kStorageNone;
  uint16_t type_ = kTypeUndefined;
  uint16_t restrictionFlags_ = 0;
  uint8_t unset_ = 0;
  uint8_t access_ = kAccessReadWrite;
  uint32_t number_ = 0;
  PolicyRange range_;
  PolicyOid oid_;
  PoolBytes bytes_;
  ChoiceListPtr choices_;
};

// The allowed values of a variable, each of the variable's type.
class PolicyChoiceList {
 public:
  PolicyChoiceList() = default;
  PolicyChoiceList(const PolicyChoiceList&) = delete;
  PolicyChoiceList& operator=(const PolicyChoiceList&) = delete;

  uint32_t count() const { return static_cast<uint32_t>(values_.size()); }
  const PolicyValue& at(uint32_t i) const { return values_[i]; }
  PolicyValue& at(uint32_t i) { return values_[i]; }
  // Takes `value` over; false (value untouched) when memory runs out.
  bool append(PolicyValue&& value);
  bool copyFrom(const PolicyChoiceList& other);
  void reserve(uint32_t count) { values_.reserve(count); }  // may throw std::bad_alloc

 private:
  PoolVector<PolicyValue, kChoiceTag> values_;
};

// Values of different storage are unequal; otherwise, when either is unset, they are equal exactly
// when both are; otherwise identifiers by ==, byte strings by count and bytes, numbers by their 32
// bits, storage none always equal. Neither the type nor the restrictions count.
bool valuesEqual(const PolicyValue& a, const PolicyValue& b);

// Keeps type, access and restrictions; drops the payload; sets `unset`.
void markUnset(PolicyValue* value);

// Replaces the target's restriction bits and its range or choice list by deep copies of the
// source's. False (target unchanged) when memory runs out.
bool copyRestrictions(PolicyValue* target, const PolicyValue& source);

// Inline: a large policy makes one value per variable.
inline void PolicyValue::make(uint16_t type) {
  reset();
  type_ = type;
  storage_ = storageOfType(type);
}

inline void PolicyValue::reset() {
  storage_ = kStorageNone;
  type_ = kTypeUndefined;
  restrictionFlags_ = 0;
  unset_ = 0;
  access_ = kAccessReadWrite;
  dropPayload();
  range_ = PolicyRange();
  choices_.reset();
}

inline void PolicyValue::dropPayload() {
  oid_.clear();
  bytes_.clear();
  number_ = 0;
}

inline bool PolicyValue::setNumber(uint32_t number) {
  if (storage_ != kStorageNumber) return false;
  number_ = number;
  unset_ = 0;
  return true;
}

// Maximum nesting of choice lists (a list inside a value of a list inside ...) that records may
// carry; deeper records are refused by the encoder and the decoder.
inline constexpr int kMaxChoiceNesting = 16;

}  // namespace policy

#endif  // DRIVER_POLICY_VALUE_POLICY_VALUE_H_
