/*
 * Stores, edits, compares and converts object identifiers. Changes that set arcs build and fill a
 * new block before adopt() swaps it in and frees the old one, so a failed allocation changes
 * nothing and the source arcs may lie in the old block. A block is either a pool allocation of its
 * own or a piece of a batch shared with other identifiers, told apart by batch_offset. The batch's
 * atomic `live` count decides who gives it back: PolicyOidArena adds a large hold while carving
 * and swaps it for the real count in retire(), while freeBlock() and PolicyOidRelease subtract the
 * identifiers freed.
 */
#include "driver/policy/value/policy_oid.h"

#include <cstring>
#include <new>

#include "platform/base/coding.h"

namespace policy {

namespace {
using platform::kernel::ExAllocatePoolWithTag;
using platform::kernel::ExFreePoolWithTag;
using platform::kernel::PagedPool;

// Writes `value` in decimal at `out`; returns the number of digits.
size_t PutDecimal(uint32_t value, char* out) {
  // Ten digits are enough for the largest 32-bit value, 4294967295. They come out lowest first and
  // are reversed on output; the do-while gives "0" for zero.
  char digits[10];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return n;
}
}  // namespace

// A shared block of a PolicyOidArena: this header, then the identifiers' blocks. `live` counts the
// identifiers not yet freed, plus kArenaHold while the arena still carves from it.
struct PolicyOid::Batch {
  std::atomic<int64_t> live;
  int64_t reserved;
};

namespace {
constexpr size_t kBatchBytes = 4096;
// Far more than the blocks that fit in one batch, so frees on other threads can't bring `live` to
// 0 while the arena is still carving.
constexpr int64_t kArenaHold = int64_t{1} << 40;
// Batches freed with a large policy that is dropped are kept for the one that replaces it: up to
// 8 MB, the identifiers of about 130,000 variables.
constexpr size_t kKeptBatches = 2048;

// Never destroyed: identifiers may be freed by static objects' destructors at exit.
platform::kernel::PagedLookasideList& Batches() {
  static auto* list = new platform::kernel::PagedLookasideList(kBatchBytes, kOidTag, kKeptBatches);
  return *list;
}
}  // namespace

// The new block has no cached text, so adopting it also drops the dotted text of the old arcs. The
// caller must write all `count` arcs before the block is adopted.
PolicyOid::Block* PolicyOid::newBlock(size_t count) {
  void* memory = ExAllocatePoolWithTag(PagedPool, sizeof(Block) + 4 * count, kOidTag);
  if (memory == nullptr) return nullptr;
  auto* block = new (memory) Block;
  block->text.store(nullptr, std::memory_order_relaxed);
  block->count = static_cast<uint32_t>(count);
  block->batch_offset = 0;
  return block;
}

void PolicyOid::freeBlock(Block* block) {
  if (block == nullptr) return;
  char* text = block->text.load(std::memory_order_acquire);
  if (text != nullptr) ExFreePoolWithTag(text, kOidTag);
  // The batch address has to be worked out before the block's destructor runs, since it comes from
  // the block's own header.
  Batch* batch = block->batch_offset == 0
                     ? nullptr
                     : reinterpret_cast<Batch*>(reinterpret_cast<char*>(block) -
                                                block->batch_offset);
  block->~Block();
  // The thread that takes `live` from 1 to 0 gives the batch back. Acquire-release ordering makes
  // the other threads' last uses of the batch happen before that.
  if (batch == nullptr) {
    ExFreePoolWithTag(block, kOidTag);
  } else if (batch->live.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    batch->~Batch();
    Batches().Free(batch);
  }
}

// Does the work of freeBlock() but only counts the decrement of a shared batch in pending_. Until
// flush() settles it, `live` stays too high, which keeps the batch allocated. Identifiers from
// batches A, A, B cost two atomic updates instead of three.
void PolicyOidRelease::release(PolicyOid* oid) {
  using Block = PolicyOid::Block;
  Block* block = oid->block_;
  if (block == nullptr) return;
  oid->block_ = nullptr;
  if (block->batch_offset == 0) {
    PolicyOid::freeBlock(block);
    return;
  }
  char* text = block->text.load(std::memory_order_acquire);
  if (text != nullptr) ExFreePoolWithTag(text, kOidTag);
  auto* batch =
      reinterpret_cast<PolicyOid::Batch*>(reinterpret_cast<char*>(block) - block->batch_offset);
  block->~Block();
  // A different batch ends the run, so the count held for the previous one is settled first.
  if (batch != batch_) {
    flush();
    batch_ = batch;
  }
  ++pending_;
}

void PolicyOidRelease::flush() {
  // pending_ is 0 whenever batch_ is null, so testing it first also guards the dereference. The
  // old count equals pending_ only if these were the last identifiers and the arena has let go.
  if (pending_ != 0 && batch_->live.fetch_sub(pending_, std::memory_order_acq_rel) == pending_) {
    batch_->~Batch();
    Batches().Free(batch_);
  }
  batch_ = nullptr;
  pending_ = 0;
}

size_t keptOidBatchBytes() { return Batches().Depth() * Batches().block_bytes(); }

void releaseKeptOidBatches() { Batches().Trim(); }

// ---- PolicyOidArena ------------------------------------------------------------------------------

bool PolicyOidArena::assign(PolicyOid* oid, const uint32_t* arcs, size_t count) {
  if (count > kMaxArcs) return false;
  if (count == 0) {
    oid->release();
    return true;
  }
  using Block = PolicyOid::Block;
  constexpr size_t kAlign = alignof(Block);
  static_assert(sizeof(PolicyOid::Batch) % kAlign == 0, "blocks follow the batch header");
  // Rounded up so the next header is aligned. With a 16-byte header and 8-byte alignment, 7 arcs
  // need 44 bytes and take 48.
  const size_t bytes = (sizeof(Block) + 4 * count + kAlign - 1) / kAlign * kAlign;
  // A new batch needs no second size check: even kMaxArcs arcs take 512 bytes plus the header,
  // well below kBatchBytes.
  if (batch_ == nullptr || static_cast<size_t>(end_ - next_) < bytes) {
    // The old batch is given up before the allocation. If that fails, batch_ stays null and the
    // next call tries again.
    retire();
    void* memory = Batches().Allocate();
    if (memory == nullptr) return false;
    batch_ = new (memory) PolicyOid::Batch;
    batch_->live.store(kArenaHold, std::memory_order_relaxed);
    batch_->reserved = 0;
    next_ = static_cast<char*>(memory) + sizeof(PolicyOid::Batch);
    end_ = static_cast<char*>(memory) + kBatchBytes;
    carved_ = 0;
  }
  auto* block = new (next_) Block;
  next_ += bytes;
  ++carved_;
  block->text.store(nullptr, std::memory_order_relaxed);
  block->count = static_cast<uint32_t>(count);
  // Never 0, since blocks start after the batch header; freeBlock() relies on 0 meaning a separate
  // pool block.
  block->batch_offset =
      static_cast<uint32_t>(reinterpret_cast<char*>(block) - reinterpret_cast<char*>(batch_));
  // Not memcpy: with its size known to be small the compiler makes it a string move, whose start
  // costs more than these few arcs.
  uint32_t* to = block->arcs();
  for (size_t i = 0; i < count; ++i) to[i] = arcs[i];
  oid->adopt(block);
  return true;
}

void PolicyOidArena::retire() {
  if (batch_ == nullptr) return;
  PolicyOid::Batch* batch = batch_;
  batch_ = nullptr;
  // Trade the hold for the identifiers carved: whoever brings `live` to 0 frees the batch.
  const int64_t drop = kArenaHold - carved_;
  if (batch->live.fetch_sub(drop, std::memory_order_acq_rel) == drop) {
    batch->~Batch();
    Batches().Free(batch);
  }
}

void PolicyOid::release() {
  freeBlock(block_);
  block_ = nullptr;
}

bool PolicyOid::hasWildcard() const {
  const size_t n = count();
  for (size_t i = 0; i < n; ++i) {
    if (block_->arcs()[i] == kWildcardArc) return true;
  }
  return false;
}

bool PolicyOid::assign(const uint32_t* arcs, size_t count) {
  if (count > kMaxArcs) return false;
  if (count == 0) {
    release();
    return true;
  }
  Block* block = newBlock(count);
  if (block == nullptr) return false;
  std::memcpy(block->arcs(), arcs, 4 * count);
  adopt(block);
  return true;
}

// An empty source passes a null pointer with count 0, which assign() turns into a release without
// reading it.
bool PolicyOid::copyFrom(const PolicyOid& other) {
  if (this == &other) return true;
  return assign(other.arcs(), other.count());
}

bool PolicyOid::append(uint32_t arc) {
  const size_t n = count();
  if (n >= kMaxArcs) return false;
  Block* block = newBlock(n + 1);
  if (block == nullptr) return false;
  if (n != 0) std::memcpy(block->arcs(), arcs(), 4 * n);
  block->arcs()[n] = arc;
  adopt(block);
  return true;
}

// Appending an identifier to itself works, because both halves are copied before adopt() frees the
// old block. An empty tail returns early and keeps the cached text.
bool PolicyOid::append(const PolicyOid& tail) {
  const size_t n = count();
  const size_t m = tail.count();
  if (n + m > kMaxArcs) return false;
  if (m == 0) return true;
  Block* block = newBlock(n + m);
  if (block == nullptr) return false;
  if (n != 0) std::memcpy(block->arcs(), arcs(), 4 * n);
  std::memcpy(block->arcs() + n, tail.arcs(), 4 * m);
  adopt(block);
  return true;
}

bool PolicyOid::prepend(const PolicyOid& head) {
  const size_t n = count();
  const size_t m = head.count();
  if (n + m > kMaxArcs) return false;
  if (m == 0) return true;
  Block* block = newBlock(n + m);
  if (block == nullptr) return false;
  std::memcpy(block->arcs(), head.arcs(), 4 * m);
  if (n != 0) std::memcpy(block->arcs() + m, arcs(), 4 * n);
  adopt(block);
  return true;
}

// The returned pointer belongs to the block, so it is valid only until the identifier is changed
// or destroyed.
const char* PolicyOid::text() const {
  if (block_ == nullptr) return "";
  char* cached = block_->text.load(std::memory_order_acquire);
  if (cached != nullptr) return cached;
  // At most 10 digits and a dot per arc.
  const size_t n = block_->count;
  auto* built = static_cast<char*>(ExAllocatePoolWithTag(PagedPool, n * 11 + 1, kOidTag));
  if (built == nullptr) return nullptr;
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i != 0) built[at++] = '.';
    const uint32_t arc = block_->arcs()[i];
    if (arc == kWildcardArc) {
      built[at++] = '*';
    } else {
      at += PutDecimal(arc, built + at);
    }
  }
  built[at] = '\0';
  // Another reader may have built it at the same time: keep the first.
  char* expected = nullptr;
  // On failure the exchange puts the winner's pointer in `expected`. All readers thus share one
  // string, and the loser frees its own copy.
  if (!block_->text.compare_exchange_strong(expected, built, std::memory_order_acq_rel)) {
    ExFreePoolWithTag(built, kOidTag);
    return expected;
  }
  return built;
}

void PolicyOid::writePacked(uint8_t* out) const {
  const size_t n = count();
  // kMaxArcs is 128, so the count fits in 16 bits. The empty identifier is written as two zero
  // bytes.
  platform::PutLE16(out, static_cast<uint16_t>(n));
  for (size_t i = 0; i < n; ++i) platform::PutLE32(out + 2 + 4 * i, block_->arcs()[i]);
}

PolicyOid::ReadResult PolicyOid::readPacked(const uint8_t* data, size_t length, size_t* consumed) {
  platform::ByteReader reader(data, length);
  uint16_t n = 0;
  if (!reader.ReadLE16(&n)) return ReadResult::kTruncated;
  // The count is checked before any arcs are taken, so an oversized one is reported as
  // kTooManyArcs even when the data is also too short.
  if (n > kMaxArcs) return ReadResult::kTooManyArcs;
  const uint8_t* packed = reader.Take(4 * static_cast<size_t>(n));
  if (packed == nullptr) return ReadResult::kTruncated;
  if (n == 0) {
    release();
  } else {
    Block* block = newBlock(n);
    if (block == nullptr) return ReadResult::kNoMemory;
    for (size_t i = 0; i < n; ++i) block->arcs()[i] = platform::GetLE32(packed + 4 * i);
    adopt(block);
  }
  *consumed = reader.offset();
  return ReadResult::kOk;
}

bool PolicyOid::parseText(std::string_view text) {
  uint32_t arcs[kMaxArcs];
  size_t n = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (n == kMaxArcs) return false;
    if (text[i] == '*') {
      arcs[n++] = kWildcardArc;
      ++i;
    } else {
      uint64_t v = 0;
      size_t start = i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        v = v * 10 + static_cast<uint64_t>(text[i] - '0');
        // Checked after each digit, so `v` is below 2^32 before every multiplication and the
        // 64-bit sum cannot wrap.
        if (v > 0xFFFFFFFFull) return false;
        ++i;
      }
      // No digit where an arc must start: this refuses a leading dot, "1..2" and any other
      // character.
      if (i == start) return false;
      arcs[n++] = static_cast<uint32_t>(v);
    }
    if (i < text.size()) {
      // A dot must have something after it, so "1.3." fails here instead of ending the loop as
      // "1.3".
      if (text[i] != '.' || i + 1 == text.size()) return false;
      ++i;
    }
  }
  return assign(arcs, n);
}

bool operator==(const PolicyOid& a, const PolicyOid& b) {
  return a.count() == b.count() &&
         (a.count() == 0 || std::memcmp(a.arcs(), b.arcs(), a.count() * sizeof(uint32_t)) == 0);
}

int compareOids(const PolicyOid& a, const PolicyOid& b) {
  const size_t na = a.count();
  const size_t nb = b.count();
  const size_t n = na < nb ? na : nb;
  const uint32_t* x = a.arcs();
  const uint32_t* y = b.arcs();
  for (size_t i = 0; i < n; ++i) {
    // 1.*.5 against 1.3.7 skips the second arc and is decided by 5 < 7, giving -1; 1.* against 1.3
    // gives 0 although operator== tells them apart.
    if (x[i] == y[i] || x[i] == kWildcardArc || y[i] == kWildcardArc) continue;
    return x[i] < y[i] ? -1 : 1;
  }
  if (na == nb) return 0;
  return na < nb ? -1 : 1;
}

}  // namespace policy
