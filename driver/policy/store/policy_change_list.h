// PolicyChangeList: the notice of one change, queued to the clients' change queues and carried as
// the data of the policy-changed agent message. Little-endian, written by this encoder (never a
// native struct):
//
//   0  u32  sequence number: 0 when built; each client's copy is stamped when queued
//   4  u16  entry count
//   6       entries, each: u16 kind, u16 arc count n, n u32 arcs
//
// A list holds at most 65535 entries (the count is 16 bits); a change of more variables is
// carried by several lists (ChangeListBuilder).
#ifndef DRIVER_POLICY_STORE_POLICY_CHANGE_LIST_H_
#define DRIVER_POLICY_STORE_POLICY_CHANGE_LIST_H_

#include <cstddef>
#include <cstdint>

#include "driver/policy/value/policy_oid.h"
#include "driver/policy/value/pool_allocator.h"

namespace policy {

inline constexpr uint32_t kChangeTag = platform::kernel::PoolTag("Pchg");

enum PolicyChangeKind : uint16_t {
  kChangeValue = 1,    // value set or changed
  kChangeAdded = 2,    // variable added (base-policy imports)
  kChangeRemoved = 3,  // variable removed (base-policy imports)
};

inline constexpr size_t kChangeListHeaderSize = 6;
inline constexpr size_t kMaxChangeEntries = 0xFFFF;

class PolicyChangeList {
 public:
  PolicyChangeList() = default;
  PolicyChangeList(PolicyChangeList&&) noexcept = default;
  PolicyChangeList& operator=(PolicyChangeList&&) noexcept = default;
  PolicyChangeList(const PolicyChangeList&) = delete;
  PolicyChangeList& operator=(const PolicyChangeList&) = delete;

  // Appends an entry. False when memory runs out or the list already holds kMaxChangeEntries
  // entries (the list is then unchanged).
  bool add(uint16_t kind, const PolicyOid& oid);

  uint16_t count() const;
  uint32_t sequence() const;
  void setSequence(uint32_t sequence);

  // The encoded list: 6 + sum(4 + 4n) bytes.
  const uint8_t* data() const;
  size_t size() const;

  // Deep copy (a client's stamped copy). False when memory runs out.
  bool copyFrom(const PolicyChangeList& other);

  // Reads an encoded list of exactly `length` bytes; false (list unchanged) when it is malformed:
  // shorter than the header, entries running past the end, an arc count above 128, or bytes left
  // over.
  bool decode(const uint8_t* data, size_t length);

  // Entry access for readers of a decoded or built list: kind and identifier of entry `i`.
  // REQUIRES: i < count(). The identifier is read into `oid` (false when memory runs out).
  uint16_t kindAt(size_t i) const;
  bool oidAt(size_t i, PolicyOid* oid) const;

 private:
  void ensureHeader();
  size_t offsetOf(size_t i) const;

  PoolVector<uint8_t, kChangeTag> bytes_;
};

// Builds the lists of one change: entries go to the current list until it is full, then to a new
// one. Empty when no entry was added.
class ChangeListBuilder {
 public:
  ChangeListBuilder() = default;
  ChangeListBuilder(const ChangeListBuilder&) = delete;
  ChangeListBuilder& operator=(const ChangeListBuilder&) = delete;

  // False when memory runs out (what was added stays).
  bool add(uint16_t kind, const PolicyOid& oid);
  size_t entryCount() const { return entries_; }
  bool empty() const { return entries_ == 0; }
  size_t listCount() const { return lists_.size(); }
  const PolicyChangeList& list(size_t i) const { return lists_[i]; }
  PolicyChangeList& list(size_t i) { return lists_[i]; }
  void clear();

 private:
  PoolVector<PolicyChangeList, kChangeTag> lists_;
  size_t entries_ = 0;
};

}  // namespace policy

#endif  // DRIVER_POLICY_STORE_POLICY_CHANGE_LIST_H_
