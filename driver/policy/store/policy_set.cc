/*
 * Holds policy entries in a trie keyed by identifier arcs, with children sorted by arc so that
 * walks come out in identifier order. Trie nodes and most entries live in slots carved from chunks
 * that double in size; freed slots are linked for reuse, and full-size chunks go to shared lists
 * that outlive the set. Entries handed in by pointer stay separate pool blocks, and a flag on the
 * trie node tells the two kinds apart. Inserts start from a hint, the end of the last path, so
 * code that deletes nodes must keep the hint valid.
 */
#include "driver/policy/store/policy_set.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace policy {

namespace {
using platform::kernel::ExAllocatePoolWithTag;
using platform::kernel::ExFreePoolWithTag;
using platform::kernel::PagedPool;

// Reports a failed allocation as nullptr instead of throwing. Objects made here must go through
// PoolDelete, which runs the destructor and frees with the same tag.
template <typename T>
T* PoolNew() {
  void* memory = ExAllocatePoolWithTag(PagedPool, sizeof(T), kSetTag);
  return memory == nullptr ? nullptr : new (memory) T();
}

template <typename T>
void PoolDelete(T* object) {
  if (object == nullptr) return;
  object->~T();
  ExFreePoolWithTag(object, kSetTag);
}

// Index of the first child whose arc is not below `arc`.
template <typename Children>
size_t LowerBound(const Children& children, uint32_t arc) {
  // With arcs 1, 3, 6 and a search for 4, mid 1 (arc 3) moves lo to 2 and mid 2 (arc 6) moves hi
  // to 2, so 2 is returned. An arc above all the others gives size(), which callers must check
  // before indexing.
  size_t lo = 0, hi = children.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (children[mid]->arc() < arc) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}
}  // namespace

PolicyNode* newPolicyNode() { return PoolNew<PolicyNode>(); }

PolicyNode* newPolicyNode(PolicyNode&& node) {
  PolicyNode* fresh = PoolNew<PolicyNode>();
  // Moved only after the allocation succeeded, so on nullptr the caller still has its node intact.
  if (fresh != nullptr) *fresh = std::move(node);
  return fresh;
}

void freePolicyNode(PolicyNode* node) { PoolDelete(node); }

// ---- TrieChildren -----------------------------------------------------------------------------------

bool TrieChildren::insert(size_t at, PolicyTrieNode* child) {
  // Grows 2, 4, 8 and so on. A failed allocation returns before anything is changed.
  if (size_ == capacity_) {
    const uint32_t capacity = capacity_ == 0 ? 2 : capacity_ * 2;
    auto* grown = static_cast<PolicyTrieNode**>(
        ExAllocatePoolWithTag(PagedPool, sizeof(PolicyTrieNode*) * capacity, kSetTag));
    if (grown == nullptr) return false;
    // The first growth has no old array, and memcpy must not be given a null pointer even for zero
    // bytes.
    if (size_ != 0) std::memcpy(grown, items_, sizeof(PolicyTrieNode*) * size_);
    ExFreePoolWithTag(items_, kSetTag);
    items_ = grown;
    capacity_ = capacity;
  }
  if (at != size_) {
    std::memmove(items_ + at + 1, items_ + at, sizeof(PolicyTrieNode*) * (size_ - at));
  }
  items_[at] = child;
  ++size_;
  return true;
}

void TrieChildren::erase(size_t at) {
  // Requires at < size_. Only the pointer is removed: the child itself stays alive, and the
  // capacity is kept.
  std::memmove(items_ + at, items_ + at + 1, sizeof(PolicyTrieNode*) * (size_ - at - 1));
  --size_;
}

void TrieChildren::swap(TrieChildren& other) noexcept {
  std::swap(items_, other.items_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
}

// Frees the pointer array only; the children belong to the set's chunks.
void TrieChildren::release() {
  ExFreePoolWithTag(items_, kSetTag);
  items_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

// ---- PolicyTrieNode ---------------------------------------------------------------------------------

const PolicyTrieNode* PolicyTrieNode::findChild(uint32_t arc) const {
  size_t i = LowerBound(children_, arc);
  return i < children_.size() && children_[i]->arc_ == arc ? children_[i] : nullptr;
}

PolicyTrieNode* PolicyTrieNode::findChild(uint32_t arc) {
  size_t i = LowerBound(children_, arc);
  return i < children_.size() && children_[i]->arc_ == arc ? children_[i] : nullptr;
}

// ---- PolicySet: chunks ----------------------------------------------------------------------------

namespace {
// Slots per chunk: small sets (the incremental policy, a definition file) stay small, large ones
// (a base policy) grow by large chunks.
constexpr size_t kFirstChunkSlots = 8;
// Must be kFirstChunkSlots times a power of two: doubling 8 seven times lands exactly on 1024, the
// capacity that marks a chunk as belonging to the shared lists.
constexpr size_t kMaxChunkSlots = 1024;
constexpr size_t kSlotAlign = alignof(void*);
// With 8-byte pointers, 20 becomes 24 and 24 stays 24, so each slot starts suitably aligned for a
// pointer.
constexpr size_t RoundUp(size_t n) { return (n + kSlotAlign - 1) / kSlotAlign * kSlotAlign; }
static_assert(alignof(PolicyTrieNode) <= kSlotAlign && alignof(PolicyNode) <= kSlotAlign);
// RoundUp then leaves the node size unchanged, which lets clear() index from one trie slot to a
// later one as in an array.
static_assert(sizeof(PolicyTrieNode) % kSlotAlign == 0, "trie slots are an array of nodes");
// give() writes the free-list link into the first bytes of the slot itself.
static_assert(sizeof(PolicyTrieNode) >= sizeof(void*) && sizeof(PolicyNode) >= sizeof(void*),
              "a free slot holds a link");
}  // namespace

namespace {
// Full chunks kept for the next large set: enough for the trie and the entries of a set of about
// 130,000 variables (5 MB and 10 MB).
constexpr size_t kKeptFullChunks = 128;
}  // namespace

platform::kernel::PagedLookasideList* PolicySet::SlotChunks::FullChunks(size_t slot_size) {
  using platform::kernel::PagedLookasideList;
  // The list is chosen by block size. A slot size that matches neither list gets nullptr, and its
  // full chunks then come from the pool directly.
  const size_t bytes = RoundUp(sizeof(Chunk)) + kMaxChunkSlots * RoundUp(slot_size);
  // Never destroyed: sets may be freed by static objects' destructors at exit.
  static auto* trie_nodes = new PagedLookasideList(
      RoundUp(sizeof(Chunk)) + kMaxChunkSlots * RoundUp(sizeof(PolicyTrieNode)), kSetTag,
      kKeptFullChunks);
  static auto* entries = new PagedLookasideList(
      RoundUp(sizeof(Chunk)) + kMaxChunkSlots * RoundUp(sizeof(PolicyNode)), kSetTag,
      kKeptFullChunks);
  if (bytes == trie_nodes->block_bytes()) return trie_nodes;
  if (bytes == entries->block_bytes()) return entries;
  return nullptr;
}

size_t keptPolicyMemoryBytes() {
  size_t bytes = keptOidBatchBytes();
  for (size_t slot_size : {sizeof(PolicyTrieNode), sizeof(PolicyNode)}) {
    platform::kernel::PagedLookasideList* list = PolicySet::SlotChunks::FullChunks(slot_size);
    bytes += list->Depth() * list->block_bytes();
  }
  return bytes;
}

// Frees only what the lists keep for reuse; chunks held by live sets are not touched.
void releaseKeptPolicyMemory() {
  releaseKeptOidBatches();
  for (size_t slot_size : {sizeof(PolicyTrieNode), sizeof(PolicyNode)}) {
    PolicySet::SlotChunks::FullChunks(slot_size)->Trim();
  }
}

void PolicySet::SlotChunks::freeChunk(Chunk* chunk) {
  // The capacity tells where the chunk came from, so this test must match the one in
  // takeInNewChunk. Otherwise a block would be returned to the wrong allocator.
  if (chunk->capacity == kMaxChunkSlots && full_ != nullptr) {
    full_->Free(chunk);
  } else {
    ExFreePoolWithTag(chunk, kSetTag);
  }
}

// Chunks change owner without moving, so pointers to trie nodes and entries stay valid. Both sides
// must use the same slot size, as the free slots come along too.
void PolicySet::SlotChunks::takeFrom(SlotChunks* other) {
  releaseAll();
  chunks_ = other->chunks_;
  free_ = other->free_;
  other->chunks_ = nullptr;
  other->free_ = nullptr;
}

void* PolicySet::SlotChunks::take() {
  // Slots given back are used before new ones are carved. The result is raw memory, in which the
  // caller constructs the object.
  if (free_ != nullptr) {
    void* slot = free_;
    free_ = *static_cast<void**>(slot);
    return slot;
  }
  // Only the newest chunk can have uncarved slots, since another chunk is added only once it is
  // full.
  if (chunks_ == nullptr || chunks_->used == chunks_->capacity) return takeInNewChunk();
  return reinterpret_cast<char*>(chunks_) + RoundUp(sizeof(Chunk)) +
         RoundUp(slot_size_) * chunks_->used++;
}

void* PolicySet::SlotChunks::takeInNewChunk() {
  const size_t header = RoundUp(sizeof(Chunk));
  const size_t slot_size = RoundUp(slot_size_);
  // Capacities run 8, 16, 32 up to 1024 and stay there.
  size_t capacity =
      chunks_ == nullptr ? kFirstChunkSlots : std::min(chunks_->capacity * 2, kMaxChunkSlots);
  void* memory = capacity == kMaxChunkSlots && full_ != nullptr
                     ? full_->Allocate()
                     : ExAllocatePoolWithTag(PagedPool, header + capacity * slot_size, kSetTag);
  if (memory == nullptr) return nullptr;
  auto* chunk = static_cast<Chunk*>(memory);
  chunk->next = chunks_;
  chunk->capacity = capacity;
  // The first slot goes to the caller at once.
  chunk->used = 1;
  chunks_ = chunk;
  return reinterpret_cast<char*>(chunk) + header;
}

// The object in the slot must already be destroyed, because the link overwrites its first bytes.
void PolicySet::SlotChunks::give(void* slot) {
  *static_cast<void**>(slot) = free_;
  free_ = slot;
}

// Runs no destructors: whatever lives in the slots must be destroyed first.
void PolicySet::SlotChunks::releaseAll() {
  while (chunks_ != nullptr) {
    Chunk* next = chunks_->next;
    freeChunk(chunks_);
    chunks_ = next;
  }
  free_ = nullptr;
}

template <typename Visit>
void PolicySet::SlotChunks::forEachGiven(Visit visit) {
  void* slot = free_;
  while (slot != nullptr) {
    // Read before the visit, which may overwrite the link, as clear() does by constructing a node
    // in the slot.
    void* next = *static_cast<void**>(slot);
    visit(slot);
    slot = next;
  }
}

// Visits every slot handed out so far, including those since given back; the visitor has to tell
// them apart.
template <size_t kAhead, typename Visit>
void PolicySet::SlotChunks::forEachCarved(Visit visit) {
  const size_t header = RoundUp(sizeof(Chunk));
  const size_t slot_size = RoundUp(slot_size_);
  for (Chunk* chunk = chunks_; chunk != nullptr; chunk = chunk->next) {
    char* slot = reinterpret_cast<char*>(chunk) + header;
    for (size_t i = 0; i < chunk->used; ++i, slot += slot_size) {
      // With 20 used slots and kAhead 8, slot 11 is passed slot 19, and slots 12 to 19 are passed
      // nullptr.
      visit(slot, i + kAhead < chunk->used ? slot + kAhead * slot_size : nullptr);
    }
  }
}

PolicyTrieNode* PolicySet::newTrieNode() {
  void* slot = trie_nodes_.take();
  return slot == nullptr ? nullptr : new (slot) PolicyTrieNode();
}

// Leaves count_ to the caller. With `reuse` false the slot is not linked for reuse, which suits a
// caller about to release all chunks.
void PolicySet::freeEntry(PolicyTrieNode* node, bool reuse, PolicyOidRelease* oids) {
  if (node->entry_ == nullptr) return;
  // Must come before the entry is destroyed, since the identifier is a member of it.
  if (oids != nullptr) oids->release(&node->entry_->oid);
  if (node->entry_in_chunk_) {
    node->entry_->~PolicyNode();
    if (reuse) entries_.give(node->entry_);
  } else {
    freePolicyNode(node->entry_);
  }
  node->entry_ = nullptr;
  node->entry_in_chunk_ = false;
}

// Replacing an entry frees the old one and leaves count_ as it was; only a node without an entry
// adds one.
void PolicySet::setEntry(PolicyTrieNode* node, PolicyNode* entry, bool in_chunk) {
  if (node->entry_ != nullptr) {
    freeEntry(node);
  } else {
    ++count_;
  }
  node->entry_ = entry;
  node->entry_in_chunk_ = in_chunk;
}

void PolicySet::deleteTrieNode(PolicyTrieNode* node, bool reuse, PolicyOidRelease* oids) {
  // The next ensurePath starts at the hint and climbs its parents, so it must not point at a freed
  // node. Nodes are deleted from the bottom up, so a hint deeper in a branch is reset before its
  // ancestors go.
  if (node == hint_) resetHint();
  freeEntry(node, reuse, oids);
  node->~PolicyTrieNode();
  if (reuse) trie_nodes_.give(node);
}

// ---- PolicySet ----------------------------------------------------------------------------------------

PolicySet::~PolicySet() { clear(); }

PolicySet::PolicySet(PolicySet&& other) noexcept { *this = std::move(other); }

PolicySet& PolicySet::operator=(PolicySet&& other) noexcept {
  if (this == &other) return *this;
  clear();
  root_.children_.swap(other.root_.children_);
  // The root is a member and does not move with the chunks, so its new children still point at the
  // other set's root.
  for (PolicyTrieNode* child : root_.children_) child->parent_ = &root_;
  count_ = other.count_;
  other.count_ = 0;
  trie_nodes_.takeFrom(&other.trie_nodes_);
  entries_.takeFrom(&other.entries_);
  // Both hints go back to their own root: the other set's may point at a node that now belongs
  // here.
  other.resetHint();
  resetHint();
  return *this;
}

// Deletes children before parents. `node` must already be unlinked from its parent, and count_ is
// not adjusted, so remove() drops and counts the entries first.
void PolicySet::destroySubtree(PolicyTrieNode* node, bool reuse) {
  PolicyOidRelease oids;
  // Iterative, so a deep identifier cannot exhaust the stack.
  PolicyTrieNode* current = node;
  while (current != nullptr) {
    if (!current->children_.empty()) {
      // Popped before the descent, so when the walk climbs back the parent no longer refers to a
      // deleted child.
      PolicyTrieNode* child = current->children_.back();
      current->children_.pop_back();
      current = child;
      continue;
    }
    PolicyTrieNode* parent = current == node ? nullptr : current->parent_;
    deleteTrieNode(current, reuse, &oids);
    current = parent;
  }
}

void PolicySet::clear() {
  // Every node goes, and the chunks with them. The trie nodes are read chunk by chunk in address
  // order rather than by walking the trie: a large set goes at the speed of reading its memory.
  // Slots given back hold no node: each becomes an empty node marked as such.
  PolicyNode* const given_back = reinterpret_cast<PolicyNode*>(this);  // never an entry
  // Each free slot needs a real node, because the pass over the carved slots below destroys a node
  // in every one. The set's own address cannot be that of an entry, so it serves as the mark.
  trie_nodes_.forEachGiven([&](void* slot) { (new (slot) PolicyTrieNode())->entry_ = given_back; });
  PolicyOidRelease oids;
  // The entries and identifiers lie in the order of their nodes, but each is reached through a
  // pointer: ask for them a few nodes ahead (the entry first, its identifier once it is there).
  constexpr size_t kAhead = 8;
  trie_nodes_.forEachCarved<kAhead>([&](void* slot, void* ahead) {
    if (ahead != nullptr) {
      const PolicyNode* coming = static_cast<PolicyTrieNode*>(ahead)->entry_;
      if (coming != nullptr && coming != given_back) __builtin_prefetch(coming);
      // Four slots on is still inside the chunk, because a slot eight on exists. That node's entry
      // was asked for four visits ago, when it was the one ahead.
      const PolicyNode* next = static_cast<PolicyTrieNode*>(slot)[kAhead / 2].entry_;
      if (next != nullptr && next != given_back) next->oid.prefetch();
    }
    auto* node = static_cast<PolicyTrieNode*>(slot);
    if (node->entry_ == given_back) {
      node->entry_ = nullptr;
    } else {
      // No reuse: linking the slots would be wasted work, as all chunks are released below.
      freeEntry(node, false, &oids);
    }
    node->~PolicyTrieNode();
  });
  oids.flush();
  // The root outlives the clear, and its child array still holds pointers to the nodes just
  // destroyed.
  root_.children_.release();
  count_ = 0;
  trie_nodes_.releaseAll();
  entries_.releaseAll();
  resetHint();
}

PolicyTrieNode* PolicySet::ensurePath(const PolicyOid& oid) {
  return oid.empty() ? nullptr : ensurePath(oid.arcs(), oid.count());
}

PolicyTrieNode* PolicySet::ensurePath(const uint32_t* arcs, size_t n) {
  // Start from the deepest node the last path shares with this one.
  size_t depth = 0;
  const size_t limit = std::min(n, hint_depth_);
  // Mostly the identifier differs from the last one in its last arc only.
  if (limit > 1 && std::memcmp(hint_arcs_, arcs, 4 * (limit - 1)) == 0) depth = limit - 1;
  while (depth < limit && hint_arcs_[depth] == arcs[depth]) ++depth;
  PolicyTrieNode* node = hint_;
  for (size_t up = hint_depth_; up > depth; --up) node = node->parent_;
  for (; depth < n; ++depth) {
    const uint32_t arc = arcs[depth];
    TrieChildren& children = node->children_;
    // Text order appends: look at the last child before searching.
    size_t at = children.size();
    // A new arc above the last child's leaves `at` at the end, which is its sorted place, so the
    // search is skipped.
    if (at != 0 && children[at - 1]->arc_ >= arc) at = LowerBound(children, arc);
    if (at < children.size() && children[at]->arc_ == arc) {
      node = children[at];
    } else {
      PolicyTrieNode* fresh = newTrieNode();
      if (fresh == nullptr) break;
      fresh->arc_ = arc;
      fresh->parent_ = node;
      if (!children.insert(at, fresh)) {
        // Not linked to the parent yet, so deleting it is enough; nodes made earlier on the path
        // are left for the caller to prune.
        deleteTrieNode(fresh);
        break;
      }
      node = fresh;
    }
    hint_arcs_[depth] = arc;
  }
  // Stored after a failure too: depth then counts only the arcs that have nodes, so hint and arcs
  // still agree.
  hint_ = node;
  hint_depth_ = depth;
  return depth == n ? node : nullptr;
}

void PolicySet::hang(PolicyTrieNode* node, PolicyNode* entry) { setEntry(node, entry, false); }

// Ownership passes only on true; on false the caller must still free the entry. It has to come
// from newPolicyNode, as it is later freed by freePolicyNode. An entry already at that identifier
// is replaced.
bool PolicySet::insertOwned(PolicyNode* entry) {
  if (entry == nullptr || entry->oid.empty()) return false;
  PolicyTrieNode* node = ensurePath(entry->oid);
  if (node == nullptr) {
    // Take away the empty nodes this insert made.
    pruneUpwards(hint_);
    return false;
  }
  hang(node, entry);
  return true;
}

bool PolicySet::insert(PolicyNode&& entry) {
  if (entry.oid.empty()) return false;
  PolicyTrieNode* node = ensurePath(entry.oid);
  void* slot = node == nullptr ? nullptr : entries_.take();
  if (slot == nullptr) {
    // When only the slot is missing, the hint is the finished path's node. If this call made it,
    // it is empty and goes; if it holds an entry or children, pruning stops at once.
    pruneUpwards(hint_);
    return false;
  }
  // The caller's entry is moved from only here, so a failed insert leaves it intact.
  setEntry(node, new (slot) PolicyNode(std::move(entry)), true);
  return true;
}

PolicyNode* PolicySet::emplace(PolicyOid&& oid, uint16_t kind) {
  if (oid.empty()) return nullptr;
  PolicyTrieNode* node = ensurePath(oid);
  void* slot = node == nullptr ? nullptr : entries_.take();
  if (slot == nullptr) {
    pruneUpwards(hint_);
    return nullptr;
  }
  auto* entry = new (slot) PolicyNode();
  entry->kind = kind;
  entry->oid = std::move(oid);
  setEntry(node, entry, true);
  return entry;
}

PolicyNode* PolicySet::emplace(const uint32_t* arcs, size_t count, PolicyOidArena* arena,
                               uint16_t kind) {
  // Checked here because the arcs come straight from the caller, without a PolicyOid around them.
  if (count == 0 || count > kMaxArcs) return nullptr;
  // The path from the caller's arcs, before the identifier is made: they are the arcs of the
  // last identifier but one or two, already in the cache, where a fresh identifier's are not.
  PolicyTrieNode* node = ensurePath(arcs, count);
  void* slot = node == nullptr ? nullptr : entries_.take();
  PolicyNode* entry = slot == nullptr ? nullptr : new (slot) PolicyNode();
  if (entry != nullptr && !arena->assign(&entry->oid, arcs, count)) {
    // Destroyed and given back before pruning, as the trie node does not refer to this entry yet.
    entry->~PolicyNode();
    entries_.give(slot);
    entry = nullptr;
  }
  if (entry == nullptr) {
    pruneUpwards(hint_);
    return nullptr;
  }
  entry->kind = kind;
  setEntry(node, entry, true);
  return entry;
}

// An empty identifier yields the root, which never holds an entry because the inserts refuse empty
// identifiers; find() then returns nullptr.
const PolicyTrieNode* PolicySet::findNode(const PolicyOid& oid) const {
  const PolicyTrieNode* node = &root_;
  for (size_t i = 0; i < oid.count() && node != nullptr; ++i) node = node->findChild(oid.arc(i));
  return node;
}

PolicyTrieNode* PolicySet::findNodeMutable(const PolicyOid& oid) {
  PolicyTrieNode* node = &root_;
  for (size_t i = 0; i < oid.count() && node != nullptr; ++i) node = node->findChild(oid.arc(i));
  return node;
}

const PolicyNode* PolicySet::find(const PolicyOid& oid) const {
  const PolicyTrieNode* node = findNode(oid);
  return node == nullptr ? nullptr : node->entry();
}

PolicyNode* PolicySet::find(const PolicyOid& oid) {
  PolicyTrieNode* node = findNodeMutable(oid);
  return node == nullptr ? nullptr : node->entry();
}

// Requires a parent, so never call it with the root. The node is neither freed nor emptied.
void PolicySet::unlinkFromParent(PolicyTrieNode* node) {
  PolicyTrieNode* parent = node->parent_;
  size_t at = LowerBound(parent->children_, node->arc_);
  if (at < parent->children_.size() && parent->children_[at] == node) {
    parent->children_.erase(at);
  }
  node->parent_ = nullptr;
}

// Drops the entries but leaves the trie nodes in place, so the walk can still climb through
// parent_.
size_t PolicySet::dropEntriesBelow(PolicyTrieNode* node,
                                   const std::function<void(const PolicyOid&)>& removed) {
  size_t dropped = 0;
  // Depth first without recursion: walk down to children, back up through parents.
  PolicyTrieNode* current = node;
  size_t next_child = 0;
  // Visit `current`'s entry first (preorder).
  auto visit = [&](PolicyTrieNode* n) {
    if (n->entry_ != nullptr) {
      // Called before the entry is freed; the identifier reference is valid only during the call.
      if (removed) removed(n->entry_->oid);
      freeEntry(n);
      --count_;
      ++dropped;
    }
  };
  visit(current);
  while (true) {
    if (next_child < current->children_.size()) {
      current = current->children_[next_child];
      next_child = 0;
      visit(current);
      continue;
    }
    if (current == node) break;
    PolicyTrieNode* parent = current->parent_;
    // Finds the next sibling from the arc, so no stack of positions is needed. With child arcs 2,
    // 5, 9, coming back from 5 gives 1 + 1 = 2, the child with arc 9.
    next_child = LowerBound(parent->children_, current->arc_) + 1;
    current = parent;
  }
  return dropped;
}

// Removes the entry at the identifier and everything below it. The entries go first, while the
// branch is whole; then the branch is cut off and freed, and ancestors left empty are pruned.
size_t PolicySet::remove(const PolicyOid& oid,
                         const std::function<void(const PolicyOid&)>& removed) {
  if (oid.empty()) return 0;
  PolicyTrieNode* node = findNodeMutable(oid);
  if (node == nullptr) return 0;
  size_t dropped = dropEntriesBelow(node, removed);
  // Saved now, because unlinkFromParent clears parent_.
  PolicyTrieNode* parent = node->parent_;
  unlinkFromParent(node);
  destroySubtree(node);
  pruneUpwards(parent);
  return dropped;
}

void PolicySet::pruneUpwards(PolicyTrieNode* node) {
  while (node != nullptr && node != &root_ && node->entry_ == nullptr && node->children_.empty()) {
    PolicyTrieNode* parent = node->parent_;
    unlinkFromParent(node);
    deleteTrieNode(node);
    node = parent;
  }
}

bool PolicySet::pruneBelow(PolicyTrieNode* node) {
  // Returns whether `node` itself ended up empty. Recursion depth is bounded by the 128 arcs of an
  // identifier.
  size_t kept = 0;
  for (size_t i = 0; i < node->children_.size(); ++i) {
    PolicyTrieNode* child = node->children_[i];
    if (pruneBelow(child)) {
      deleteTrieNode(child);
    } else {
      // `kept` never exceeds `i`, so compacting in place cannot overwrite a child that is still to
      // be read.
      node->children_.set(kept++, child);
    }
  }
  node->children_.truncate(kept);
  return node->entry_ == nullptr && node->children_.empty();
}

void PolicySet::prune() { pruneBelow(&root_); }

// An entry comes before those below it, and children follow in ascending arc order. False from
// `visit` ends the whole walk. The visitor must not insert or remove, as the child arrays are
// being iterated.
bool PolicySet::forEachIn(const PolicyTrieNode* node,
                          const std::function<bool(const PolicyNode&)>& visit) {
  if (node->entry_ != nullptr && !visit(*node->entry_)) return false;
  for (const PolicyTrieNode* child : node->children_) {
    if (!forEachIn(child, visit)) return false;
  }
  return true;
}

bool PolicySet::forEach(const std::function<bool(const PolicyNode&)>& visit) const {
  return forEachIn(&root_, visit);
}

bool PolicySet::forEachBelow(const PolicyTrieNode* node,
                             const std::function<bool(const PolicyNode&)>& visit) {
  return forEachIn(node, visit);
}

// The visitor must not change an entry's oid: the entry would stay under its old path, where a
// lookup by the new one misses it.
bool PolicySet::forEachMutable(const std::function<bool(PolicyNode&)>& visit) {
  return forEachIn(&root_, [&](const PolicyNode& entry) {
    return visit(const_cast<PolicyNode&>(entry));
  });
}

// Frees entries only and leaves the empty nodes, so the child arrays stay unchanged during the
// walk; removeEntriesIf then corrects count_ and prunes.
size_t PolicySet::removeIn(PolicyTrieNode* node,
                           const std::function<bool(const PolicyNode&)>& drop) {
  size_t dropped = 0;
  if (node->entry_ != nullptr && drop(*node->entry_)) {
    freeEntry(node);
    ++dropped;
  }
  for (PolicyTrieNode* child : node->children_) dropped += removeIn(child, drop);
  return dropped;
}

size_t PolicySet::removeEntriesIf(const std::function<bool(const PolicyNode&)>& drop) {
  size_t dropped = removeIn(&root_, drop);
  count_ -= dropped;
  if (dropped != 0) prune();
  return dropped;
}

// Appends all entries to `out` as separate pool nodes that the caller then owns. Everything that
// can fail happens before the first entry is taken, so on false the set still has all its entries.
bool PolicySet::detachAll(PoolVector<PolicyNode*, kSetTag>* out) {
  const size_t start = out->size();
  size_t in_chunks = 0;
  try {
    out->reserve(start + count_);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Pool nodes for the entries that live in the set's chunks first, so that running out of memory
  // changes nothing.
  PoolVector<PolicyNode*, kSetTag> shells;
  countChunkEntries(&root_, &in_chunks);
  try {
    shells.reserve(in_chunks);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (size_t i = 0; i < in_chunks; ++i) {
    PolicyNode* shell = newPolicyNode();
    if (shell == nullptr) {
      // Only the shells made so far need freeing; no entry has moved yet.
      for (PolicyNode* made : shells) freePolicyNode(made);
      return false;
    }
    shells.push_back(shell);
  }
  size_t next_shell = 0;
  takeEntries(&root_, out, shells.data(), &next_shell);
  count_ = 0;
  clear();
  return true;
}

// Must count exactly the entries for which takeEntries uses a shell, or that walk would run past
// the array.
void PolicySet::countChunkEntries(const PolicyTrieNode* node, size_t* count) {
  if (node->entry_ != nullptr && node->entry_in_chunk_) ++*count;
  for (const PolicyTrieNode* child : node->children_) countChunkEntries(child, count);
}

void PolicySet::takeEntries(PolicyTrieNode* node, PoolVector<PolicyNode*, kSetTag>* out,
                            PolicyNode* const* shells, size_t* next_shell) {
  if (node->entry_ != nullptr) {
    PolicyNode* entry = node->entry_;
    if (node->entry_in_chunk_) {
      // Chunk memory goes with the set, so the entry moves to a pool node and gets a new address;
      // an entry already in the pool keeps its own.
      PolicyNode* shell = shells[(*next_shell)++];
      *shell = std::move(*entry);
      entry->~PolicyNode();
      entries_.give(entry);
      entry = shell;
    }
    node->entry_ = nullptr;
    node->entry_in_chunk_ = false;
    out->push_back(entry);  // capacity reserved by detachAll
  }
  for (PolicyTrieNode* child : node->children_) takeEntries(child, out, shells, next_shell);
}

}  // namespace policy
