// PolicySet: the variables of one source (definition file, base or incremental policy), kept as a
// trie over identifier arcs. Each trie node holds its arc, the variable whose identifier ends there
// (or none), its parent and its children in ascending arc order (binary search per arc).
//
// Enumeration is depth first, a node's entry before its children, children in arc order: for
// identifiers without wildcard arcs that is the identifier order of compareOids.
//
// Memory: the trie nodes of a set, and the variables inserted by value (insert), come from chunks
// of paged pool that the set owns; slots it frees are reused by its later inserts, and the chunks go
// back when the set is cleared or destroyed (the largest ones to lookaside lists, from which the
// next large set takes them: a base policy that is reloaded reuses the memory of the one it
// replaced). Loading a policy of many variables thus costs a few large allocations instead of
// several small ones per variable; clearing a set reads its nodes in the order they lie in memory. Variables handed over as pool nodes
// (insertOwned, hang) stay those nodes, and detachAll hands them back as the same nodes; a
// variable inserted by value is moved into a new pool node when it is detached. Nothing here may
// run above APC_LEVEL. Not thread-safe: the store's lock guards every set it holds; const member
// functions only read.
#ifndef DRIVER_POLICY_STORE_POLICY_SET_H_
#define DRIVER_POLICY_STORE_POLICY_SET_H_

#include <cstddef>
#include <cstdint>
#include <functional>

#include "driver/policy/value/policy_node.h"
#include "driver/policy/value/pool_allocator.h"

namespace policy {

inline constexpr uint32_t kSetTag = platform::kernel::PoolTag("Pset");

// A PolicyNode in paged pool, owned through a raw pointer by a set or by whoever took it out.
// nullptr when memory runs out.
PolicyNode* newPolicyNode();
// Moves `node` into a new pool node (node is left empty); nullptr (node untouched) on no memory.
PolicyNode* newPolicyNode(PolicyNode&& node);
// Frees a node from newPolicyNode; nullptr is ignored.
void freePolicyNode(PolicyNode* node);

// The memory of dropped sets that is kept for the next large set (full chunks and identifier
// batches, see SlotChunks): its bytes, and giving it all back to the pool (the driver does once the
// store has been idle, see KeptMemoryTrimmer, and when it unloads). Thread-safe.
size_t keptPolicyMemoryBytes();
void releaseKeptPolicyMemory();

class PolicyTrieNode;

// The children of a trie node: an array of pointers in paged pool (kSetTag), ascending by arc,
// that doubles when full. Smaller than a vector, since every variable has a trie node.
class TrieChildren {
 public:
  TrieChildren() = default;
  ~TrieChildren() {
    if (items_ != nullptr) release();
  }
  TrieChildren(const TrieChildren&) = delete;
  TrieChildren& operator=(const TrieChildren&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  PolicyTrieNode* operator[](size_t i) const { return items_[i]; }
  PolicyTrieNode* back() const { return items_[size_ - 1]; }
  PolicyTrieNode* const* begin() const { return items_; }
  PolicyTrieNode* const* end() const { return items_ + size_; }
  // Inserts at `at`; false (unchanged) when memory runs out.
  bool insert(size_t at, PolicyTrieNode* child);
  void erase(size_t at);
  void pop_back() { --size_; }
  // Keeps the first `n`. REQUIRES: n <= size().
  void truncate(size_t n) { size_ = static_cast<uint32_t>(n); }
  void set(size_t i, PolicyTrieNode* child) { items_[i] = child; }
  void swap(TrieChildren& other) noexcept;
  // Frees the array.
  void release();

 private:
  PolicyTrieNode** items_ = nullptr;
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
};

class PolicyTrieNode {
 public:
  PolicyTrieNode(const PolicyTrieNode&) = delete;
  PolicyTrieNode& operator=(const PolicyTrieNode&) = delete;

  uint32_t arc() const { return arc_; }
  // The variable whose identifier ends here, or nullptr.
  const PolicyNode* entry() const { return entry_; }
  PolicyNode* entry() { return entry_; }
  const PolicyTrieNode* parent() const { return parent_; }
  size_t childCount() const { return children_.size(); }
  const PolicyTrieNode* child(size_t i) const { return children_[i]; }
  PolicyTrieNode* child(size_t i) { return children_[i]; }
  // The child with `arc`, or nullptr (binary search).
  const PolicyTrieNode* findChild(uint32_t arc) const;
  PolicyTrieNode* findChild(uint32_t arc);

  // Made and freed by PolicySet only.
  PolicyTrieNode() = default;
  ~PolicyTrieNode() = default;

 private:
  friend class PolicySet;

  uint32_t arc_ = 0;
  bool entry_in_chunk_ = false;  // the entry's memory is the set's (else a pool node)
  PolicyNode* entry_ = nullptr;
  PolicyTrieNode* parent_ = nullptr;
  TrieChildren children_;
};

class PolicySet {
 public:
  PolicySet() = default;
  ~PolicySet();
  PolicySet(PolicySet&& other) noexcept;
  PolicySet& operator=(PolicySet&& other) noexcept;
  PolicySet(const PolicySet&) = delete;
  PolicySet& operator=(const PolicySet&) = delete;

  // Number of entries (variables).
  size_t count() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The root: the empty identifier. It never holds an entry.
  const PolicyTrieNode& root() const { return root_; }

  // Hangs `entry` (which must have a non-empty identifier) at its identifier, creating missing
  // trie nodes; an entry already there is freed and replaced (the count is unchanged). Takes
  // ownership of `entry` only on success (the pool node itself is kept, and detachAll hands it
  // back). False for an empty identifier or when memory runs out (the set is then as it was).
  bool insertOwned(PolicyNode* entry);
  // The same for a node by value: it is moved into the set (left empty on success, untouched on
  // failure).
  bool insert(PolicyNode&& entry);

  // A fresh entry of `kind` whose identifier is `oid` (moved in; not empty), in place of any entry
  // there, for the caller to fill in place. nullptr (`oid` untouched, the set as it was) for an
  // empty identifier or when memory runs out.
  PolicyNode* emplace(PolicyOid&& oid, uint16_t kind);
  // The same, with the identifier made by `arena` from `count` arcs at `arcs` (a reader's arcs,
  // which it keeps). nullptr (the set as it was) for no arcs, more than kMaxArcs, or when memory
  // runs out.
  PolicyNode* emplace(const uint32_t* arcs, size_t count, PolicyOidArena* arena, uint16_t kind);

  // The entry at exactly `oid` (arcs compared literally, wildcards included), or nullptr.
  const PolicyNode* find(const PolicyOid& oid) const;
  PolicyNode* find(const PolicyOid& oid);
  // The trie node of `oid`, or nullptr. The empty identifier gives the root.
  const PolicyTrieNode* findNode(const PolicyOid& oid) const;

  // Removes the node of `oid` from its parent with its whole subtree: every entry whose
  // identifier is `oid` or extends it. `removed` (optional) is called with each removed entry's
  // identifier, in enumeration order, before the entry is freed. Returns the number of entries
  // removed. The empty identifier is refused (0): it would remove the whole set. Never allocates.
  size_t remove(const PolicyOid& oid,
                const std::function<void(const PolicyOid& removed)>& removed = nullptr);

  // Every entry depth first; `visit` returns false to stop. Returns false when stopped.
  bool forEach(const std::function<bool(const PolicyNode& entry)>& visit) const;
  bool forEachMutable(const std::function<bool(PolicyNode& entry)>& visit);
  // Every entry at or below `node`, depth first; `visit` returns false to stop.
  static bool forEachBelow(const PolicyTrieNode* node,
                           const std::function<bool(const PolicyNode& entry)>& visit);

  // Takes every entry out, in enumeration order, into `out` as pool nodes from newPolicyNode
  // (ownership passes to the caller); the set is left empty. False (set and `out` unchanged) when
  // memory runs out.
  bool detachAll(PoolVector<PolicyNode*, kSetTag>* out);

  // Frees every entry for which `drop` returns true, keeping the entries below it, and prunes the
  // nodes left empty. Returns the number freed. Never allocates.
  size_t removeEntriesIf(const std::function<bool(const PolicyNode& entry)>& drop);

  // Frees every entry and node.
  void clear();

  // ---- Building blocks of all-or-nothing batches (the store's setVariables) ----
  // The trie node of `oid`, created with its missing ancestors. nullptr for the empty identifier
  // or when memory runs out; the nodes created so far stay (empty) until prune().
  PolicyTrieNode* ensurePath(const PolicyOid& oid);
  // Hangs `entry` (a pool node, which the set then owns) at `node` (from ensurePath), freeing any
  // entry already there. Never allocates.
  void hang(PolicyTrieNode* node, PolicyNode* entry);
  // Frees every entry at or below `node`, keeping the trie nodes; `removed` as in remove().
  // Returns the number of entries freed. Never allocates.
  size_t dropEntriesBelow(PolicyTrieNode* node,
                          const std::function<void(const PolicyOid& removed)>& removed = nullptr);
  // The trie node of `oid` (mutable), or nullptr.
  PolicyTrieNode* findNodeMutable(const PolicyOid& oid);
  // Removes every node that holds no entry and has no children (the root stays). Never allocates.
  void prune();

 private:
  friend size_t keptPolicyMemoryBytes();
  friend void releaseKeptPolicyMemory();

  // ensurePath for `n` (1 to kMaxArcs) arcs at `arcs`.
  PolicyTrieNode* ensurePath(const uint32_t* arcs, size_t n);

  // Slots of one size carved from chunks of paged pool (kSetTag) that grow from a few slots to
  // kMaxChunkSlots; a slot given back is reused first. Chunks of the full size come from, and go
  // back to, a lookaside list per slot size shared by every set, so that a large set built after
  // another one was dropped (a base policy reloaded) reuses the dropped set's memory.
  class SlotChunks {
   public:
    explicit SlotChunks(size_t slot_size) : slot_size_(slot_size), full_(FullChunks(slot_size)) {}
    ~SlotChunks() { releaseAll(); }
    SlotChunks(const SlotChunks&) = delete;
    SlotChunks& operator=(const SlotChunks&) = delete;
    // Takes the other's chunks (its slots keep their addresses); the other is left empty.
    void takeFrom(SlotChunks* other);
    // An uninitialised slot; nullptr when memory runs out.
    void* take();
    void give(void* slot);
    // Frees every chunk. REQUIRES: every slot taken is given back or no longer used.
    void releaseAll();
    // Calls `visit(slot)` with every slot given back; `visit` may overwrite the slot.
    template <typename Visit>
    void forEachGiven(Visit visit);
    // Calls `visit(slot, ahead)` with every slot carved so far, given back or not, chunk by chunk
    // in address order; `ahead` is the slot `kAhead` places later in the same chunk, or nullptr.
    template <size_t kAhead, typename Visit>
    void forEachCarved(Visit visit);

   private:
    struct Chunk {
      Chunk* next;
      size_t capacity;
      size_t used;
    };
    // The lookaside list of full chunks of `slot_size`.
    static platform::kernel::PagedLookasideList* FullChunks(size_t slot_size);
    // take() when the newest chunk is full: the first slot of a new one.
    void* takeInNewChunk();
    friend size_t keptPolicyMemoryBytes();
    friend void releaseKeptPolicyMemory();
    void freeChunk(Chunk* chunk);

    size_t slot_size_;
    platform::kernel::PagedLookasideList* full_;
    Chunk* chunks_ = nullptr;  // newest first
    void* free_ = nullptr;     // slots given back, linked through their first bytes
  };

  // A trie node from the chunks; nullptr when memory runs out.
  PolicyTrieNode* newTrieNode();
  // Frees `node`'s entry and destroys the node; its slot is kept for reuse unless the whole set is
  // going (`reuse` false: the chunks are released next). REQUIRES: no children left.
  void deleteTrieNode(PolicyTrieNode* node, bool reuse = true, PolicyOidRelease* oids = nullptr);
  // Frees the entry at `node`, if any (the count is not changed); a slot in the chunks is kept for
  // reuse unless `reuse` is false. The entry's identifier goes through `oids` when given.
  void freeEntry(PolicyTrieNode* node, bool reuse = true, PolicyOidRelease* oids = nullptr);
  // Puts `entry` at `node` in place of what was there.
  void setEntry(PolicyTrieNode* node, PolicyNode* entry, bool in_chunk);

  void destroySubtree(PolicyTrieNode* node, bool reuse = true);
  size_t removeIn(PolicyTrieNode* node, const std::function<bool(const PolicyNode&)>& drop);
  static bool forEachIn(const PolicyTrieNode* node,
                        const std::function<bool(const PolicyNode&)>& visit);
  void unlinkFromParent(PolicyTrieNode* node);
  void pruneUpwards(PolicyTrieNode* node);
  bool pruneBelow(PolicyTrieNode* node);
  static void countChunkEntries(const PolicyTrieNode* node, size_t* count);
  // Moves every entry at or below `node` to `out` in enumeration order; entries in chunks move
  // into the pool nodes at `shells`.
  void takeEntries(PolicyTrieNode* node, PoolVector<PolicyNode*, kSetTag>* out,
                   PolicyNode* const* shells, size_t* next_shell);
  void resetHint() {
    hint_ = &root_;
    hint_depth_ = 0;
  }

  PolicyTrieNode root_;
  size_t count_ = 0;
  SlotChunks trie_nodes_{sizeof(PolicyTrieNode)};
  SlotChunks entries_{sizeof(PolicyNode)};
  // The node ensurePath reached last and its arcs: text order puts most identifiers next to the
  // one before them, so most inserts start from here instead of the root.
  PolicyTrieNode* hint_ = &root_;
  size_t hint_depth_ = 0;
  uint32_t hint_arcs_[kMaxArcs];
};

}  // namespace policy

#endif  // DRIVER_POLICY_STORE_POLICY_SET_H_
