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

// In memory an identifier is one pointer: the empty identifier holds no memory, any other one
// block of paged pool holding the arc count, the arcs and the cached dotted text. Moving is a
// pointer swap; every change that sets arcs allocates a block of the new size first, so a change
// that runs out of memory leaves the identifier as it was.
class PolicyOidArena;

class PolicyOid {
 public:
  PolicyOid() = default;
  ~PolicyOid() {
    if (block_ != nullptr) release();
  }
  PolicyOid(PolicyOid&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  PolicyOid& operator=(PolicyOid&& other) noexcept {
    if (this != &other) {
      Block* taken = other.block_;
      other.block_ = nullptr;
      adopt(taken);
    }
    return *this;
  }
  // Copies allocate: use copyFrom, which reports a failure.
  PolicyOid(const PolicyOid&) = delete;
  PolicyOid& operator=(const PolicyOid&) = delete;

  size_t count() const { return block_ == nullptr ? 0 : block_->count; }
  bool empty() const { return block_ == nullptr; }
  uint32_t arc(size_t i) const { return block_->arcs()[i]; }
  // The arcs (nullptr for the empty identifier).
  const uint32_t* arcs() const { return block_ == nullptr ? nullptr : block_->arcs(); }
  bool hasWildcard() const;
  // Asks the processor to bring the identifier's memory into its cache: for a caller that will
  // read many identifiers in a row (a set going) and knows which ones come next.
  void prefetch() const { __builtin_prefetch(block_); }

  // Each of these fails (false) and leaves the identifier unchanged when the result would have
  // more than kMaxArcs arcs or when memory runs out.
  bool assign(const uint32_t* arcs, size_t count);
  bool copyFrom(const PolicyOid& other);
  bool append(uint32_t arc);
  bool append(const PolicyOid& tail);
  bool prepend(const PolicyOid& head);
  void clear() {
    if (block_ != nullptr) release();
  }

  // The dotted text ("1.3.6.*"; "" for the empty identifier), built on first use and kept until
  // the identifier changes. nullptr when memory runs out. Safe to call from several threads at
  // once while nobody changes the identifier.
  const char* text() const;

  // ---- Packed form ----
  size_t packedSize() const { return 2 + 4 * count(); }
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
  friend class PolicyOidArena;
  friend class PolicyOidRelease;
  struct Batch;
  // The block: this header, then `count` arcs. A pool block of its own, or carved from the batch
  // of a PolicyOidArena.
  struct Block {
    std::atomic<char*> text;  // the dotted text once built (pool, kOidTag)
    uint32_t count;
    uint32_t batch_offset;  // bytes back to the batch it was carved from; 0: a pool block of its own
    uint32_t* arcs() { return reinterpret_cast<uint32_t*>(this + 1); }
    const uint32_t* arcs() const { return reinterpret_cast<const uint32_t*>(this + 1); }
  };
  static_assert(sizeof(Block) % alignof(uint32_t) == 0, "arcs follow the header");

  // A block of `count` arcs (not yet written); nullptr when memory runs out. REQUIRES: count > 0.
  static Block* newBlock(size_t count);
  static void freeBlock(Block* block);
  // Takes `block` (nullptr: the empty identifier) in place of the current one.
  void adopt(Block* block) {
    if (block_ != nullptr) freeBlock(block_);
    block_ = block;
  }
  void release();

  Block* block_ = nullptr;
};

// Makes the identifiers of many variables out of shared pool blocks (kOidTag) of a few dozen
// identifiers each, instead of one allocation per identifier: the parser of a large policy uses one.
// An identifier made here behaves like any other (it may be moved, changed and freed on any thread);
// a shared block goes back when the last identifier carved from it is freed and the arena has moved
// on: to a lookaside list that keeps up to 8 MB of them for the next arena (keptOidBatchBytes),
// else to the pool. Not thread-safe itself: one arena per reader.
class PolicyOidArena {
 public:
  PolicyOidArena() = default;
  ~PolicyOidArena() { retire(); }
  PolicyOidArena(const PolicyOidArena&) = delete;
  PolicyOidArena& operator=(const PolicyOidArena&) = delete;

  // As oid->assign(arcs, count), with the memory from the arena.
  bool assign(PolicyOid* oid, const uint32_t* arcs, size_t count);

 private:
  // Gives up the arena's hold on the current batch.
  void retire();

  PolicyOid::Batch* batch_ = nullptr;
  char* next_ = nullptr;
  char* end_ = nullptr;
  int64_t carved_ = 0;
};

// Frees many identifiers in a row (a whole set going), with one update of a shared block's count
// per run of identifiers carved from the same block instead of one per identifier: the blocks go
// back at the latest when this object goes. Not thread-safe itself: one per freeing thread.
class PolicyOidRelease {
 public:
  PolicyOidRelease() = default;
  ~PolicyOidRelease() { flush(); }
  PolicyOidRelease(const PolicyOidRelease&) = delete;
  PolicyOidRelease& operator=(const PolicyOidRelease&) = delete;

  // Empties `oid`, freeing what it held.
  void release(PolicyOid* oid);
  // Settles the counts held back so far.
  void flush();

 private:
  PolicyOid::Batch* batch_ = nullptr;
  int64_t pending_ = 0;  // identifiers of batch_ freed and not yet counted
};

// The batches of identifiers freed that arenas keep for reuse: their bytes, and giving them all
// back to the pool. Thread-safe.
size_t keptOidBatchBytes();
void releaseKeptOidBatches();

// Same count and the same arcs; wildcards are taken literally.
bool operator==(const PolicyOid& a, const PolicyOid& b);
inline bool operator!=(const PolicyOid& a, const PolicyOid& b) { return !(a == b); }

// The identifier order: arc by arc as unsigned numbers over the shorter length, skipping positions
// where either arc is a wildcard; the first difference decides; otherwise the shorter sorts first.
// Negative, 0 or positive.
int compareOids(const PolicyOid& a, const PolicyOid& b);

}  // namespace policy

#endif  // DRIVER_POLICY_VALUE_POLICY_OID_H_
