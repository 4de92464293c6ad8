// PolicySet: the variables of one source (definition file, base or incremental policy), kept as a
// trie over identifier arcs. Each trie node holds its arc, the variable whose identifier ends there
// (or none), its parent and its children in ascending arc order (binary search per arc).
//
// Enumeration is depth first, a node's entry before its children, children in arc order: for
// identifiers without wildcard arcs that is the identifier order of compareOids.
//
// Memory comes from paged pool; nothing here may run above APC_LEVEL. Not thread-safe: the store's
// lock guards every set it holds.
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
  PolicyNode* entry_ = nullptr;
  PolicyTrieNode* parent_ = nullptr;
  PoolVector<PolicyTrieNode*, kSetTag> children_;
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
  // ownership of `entry` only on success. False for an empty identifier or when memory runs out
  // (the set is then as it was).
  bool insertOwned(PolicyNode* entry);
  // The same for a node by value: it is moved into pool memory (left empty on success).
  bool insert(PolicyNode&& entry);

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

  // Takes every entry out, in enumeration order, into `out` (ownership passes to the caller);
  // the set is left empty. False (set unchanged) when `out` cannot grow.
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
  // Hangs `entry` at `node` (from ensurePath), freeing any entry already there. Never allocates.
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
  static void destroySubtree(PolicyTrieNode* node);
  static size_t removeIn(PolicyTrieNode* node,
                         const std::function<bool(const PolicyNode&)>& drop);
  static bool forEachIn(const PolicyTrieNode* node,
                        const std::function<bool(const PolicyNode&)>& visit);
  void unlinkFromParent(PolicyTrieNode* node);
  void pruneUpwards(PolicyTrieNode* node);
  static bool pruneBelow(PolicyTrieNode* node);

  PolicyTrieNode root_;
  size_t count_ = 0;
};

}  // namespace policy

#endif  // DRIVER_POLICY_STORE_POLICY_SET_H_
