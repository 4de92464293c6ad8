// Object identifiers of policy variables: the in-memory PolicyOid and its packed wire form.
//
// PackedOID, little-endian: u16 arc count n (0 to 128), then n u32 arcs. An arc of 0xFFFFFFFF is a
// wildcard: "*" in text, equal to any arc in the identifier order (but equal only to itself under
// operator==).
#ifndef DRIVER_POLICY_VALUE_POLICY_OID_H_
#define DRIVER_POLICY_VALUE_POLICY_OID_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "driver/policy/value/pool_allocator.h"

namespace policy {

inline constexpr uint32_t kWildcardArc = 0xFFFFFFFF;
inline constexpr size_t kMaxArcs = 128;

class PolicyOid {
 public:
  PolicyOid() = default;
  ~PolicyOid();
  PolicyOid(PolicyOid&& other) noexcept;
  PolicyOid& operator=(PolicyOid&& other) noexcept;
  // Copies allocate: use copyFrom, which reports a failure.
  PolicyOid(const PolicyOid&) = delete;
  PolicyOid& operator=(const PolicyOid&) = delete;

  size_t count() const { return arcs_.size(); }
  bool empty() const { return arcs_.empty(); }
  uint32_t arc(size_t i) const { return arcs_[i]; }
  const uint32_t* arcs() const { return arcs_.data(); }
  bool hasWildcard() const;

  // Each of these fails (false) and leaves the identifier unchanged when the result would have
  // more than kMaxArcs arcs or when memory runs out.
  bool assign(const uint32_t* arcs, size_t count);
  bool copyFrom(const PolicyOid& other);
  bool append(uint32_t arc);
  bool append(const PolicyOid& tail);
  bool prepend(const PolicyOid& head);
  void clear();

  // The dotted text ("1.3.6.*"; "" for the empty identifier), built on first use and kept until
  // the identifier changes. nullptr when memory runs out. Safe to call from several threads at
  // once while nobody changes the identifier.
  const char* text() const;

  // ---- Packed form ----
  size_t packedSize() const { return 2 + 4 * arcs_.size(); }
  // Writes packedSize() bytes to `out`.
  void writePacked(uint8_t* out) const;

  enum class ReadResult { kOk, kTruncated, kTooManyArcs, kNoMemory };
  // Reads a PackedOID from the start of `data`; on kOk `*consumed` is its size and `*this` holds
  // it; otherwise `*this` is unchanged.
  ReadResult readPacked(const uint8_t* data, size_t length, size_t* consumed);

  // Reads dotted text: decimal arcs (each below 2^32) or "*", joined by "."; "" is the empty
  // identifier. False on anything else, on more than kMaxArcs arcs, or when memory runs out.
  bool parseText(std::string_view text);

 private:
  void dropText();

  PoolVector<uint32_t, kOidTag> arcs_;
  mutable std::atomic<char*> text_{nullptr};
};

// Same count and the same arcs; wildcards are taken literally.
bool operator==(const PolicyOid& a, const PolicyOid& b);
inline bool operator!=(const PolicyOid& a, const PolicyOid& b) { return !(a == b); }

// The identifier order: arc by arc as unsigned numbers over the shorter length, skipping positions
// where either arc is a wildcard; the first difference decides; otherwise the shorter sorts first.
// Negative, 0 or positive.
int compareOids(const PolicyOid& a, const PolicyOid& b);

}  // namespace policy

#endif  // DRIVER_POLICY_VALUE_POLICY_OID_H_
