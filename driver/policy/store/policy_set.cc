#include "driver/policy/store/policy_set.h"

#include <algorithm>
#include <new>
#include <utility>

namespace policy {

namespace {
using platform::kernel::ExAllocatePoolWithTag;
using platform::kernel::ExFreePoolWithTag;
using platform::kernel::PagedPool;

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
  if (fresh != nullptr) *fresh = std::move(node);
  return fresh;
}

void freePolicyNode(PolicyNode* node) { PoolDelete(node); }

// ---- PolicyTrieNode ---------------------------------------------------------------------------------

const PolicyTrieNode* PolicyTrieNode::findChild(uint32_t arc) const {
  size_t i = LowerBound(children_, arc);
  return i < children_.size() && children_[i]->arc_ == arc ? children_[i] : nullptr;
}

PolicyTrieNode* PolicyTrieNode::findChild(uint32_t arc) {
  size_t i = LowerBound(children_, arc);
  return i < children_.size() && children_[i]->arc_ == arc ? children_[i] : nullptr;
}

// ---- PolicySet ----------------------------------------------------------------------------------------

PolicySet::~PolicySet() { clear(); }

PolicySet::PolicySet(PolicySet&& other) noexcept { *this = std::move(other); }

PolicySet& PolicySet::operator=(PolicySet&& other) noexcept {
  if (this == &other) return *this;
  clear();
  root_.children_.swap(other.root_.children_);
  for (PolicyTrieNode* child : root_.children_) child->parent_ = &root_;
  count_ = other.count_;
  other.count_ = 0;
  return *this;
}

void PolicySet::destroySubtree(PolicyTrieNode* node) {
  // Iterative, so a deep identifier cannot exhaust the stack.
  PolicyTrieNode* current = node;
  while (current != nullptr) {
    if (!current->children_.empty()) {
      PolicyTrieNode* child = current->children_.back();
      current->children_.pop_back();
      current = child;
      continue;
    }
    PolicyTrieNode* parent = current == node ? nullptr : current->parent_;
    freePolicyNode(current->entry_);
    current->entry_ = nullptr;
    PoolDelete(current);
    current = parent;
  }
}

void PolicySet::clear() {
  for (PolicyTrieNode* child : root_.children_) destroySubtree(child);
  PoolVector<PolicyTrieNode*, kSetTag>().swap(root_.children_);
  count_ = 0;
}

PolicyTrieNode* PolicySet::ensurePath(const PolicyOid& oid) {
  if (oid.empty()) return nullptr;
  PolicyTrieNode* node = &root_;
  for (size_t i = 0; i < oid.count(); ++i) {
    uint32_t arc = oid.arc(i);
    size_t at = LowerBound(node->children_, arc);
    if (at < node->children_.size() && node->children_[at]->arc_ == arc) {
      node = node->children_[at];
      continue;
    }
    PolicyTrieNode* fresh = PoolNew<PolicyTrieNode>();
    if (fresh == nullptr) return nullptr;
    fresh->arc_ = arc;
    fresh->parent_ = node;
    try {
      node->children_.insert(node->children_.begin() + static_cast<ptrdiff_t>(at), fresh);
    } catch (const std::bad_alloc&) {
      PoolDelete(fresh);
      return nullptr;
    }
    node = fresh;
  }
  return node;
}

void PolicySet::hang(PolicyTrieNode* node, PolicyNode* entry) {
  if (node->entry_ != nullptr) {
    freePolicyNode(node->entry_);
  } else {
    ++count_;
  }
  node->entry_ = entry;
}

bool PolicySet::insertOwned(PolicyNode* entry) {
  if (entry == nullptr || entry->oid.empty()) return false;
  PolicyTrieNode* node = ensurePath(entry->oid);
  if (node == nullptr) {
    // Take away the empty nodes this insert made.
    PolicyTrieNode* deepest = &root_;
    for (size_t i = 0; i < entry->oid.count(); ++i) {
      PolicyTrieNode* next = deepest->findChild(entry->oid.arc(i));
      if (next == nullptr) break;
      deepest = next;
    }
    pruneUpwards(deepest);
    return false;
  }
  hang(node, entry);
  return true;
}

bool PolicySet::insert(PolicyNode&& entry) {
  if (entry.oid.empty()) return false;
  PolicyNode* owned = newPolicyNode(std::move(entry));
  if (owned == nullptr) return false;
  if (!insertOwned(owned)) {
    entry = std::move(*owned);
    freePolicyNode(owned);
    return false;
  }
  return true;
}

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
  return node == nullptr ? nullptr : node->entry_;
}

PolicyNode* PolicySet::find(const PolicyOid& oid) {
  PolicyTrieNode* node = findNodeMutable(oid);
  return node == nullptr ? nullptr : node->entry_;
}

void PolicySet::unlinkFromParent(PolicyTrieNode* node) {
  PolicyTrieNode* parent = node->parent_;
  size_t at = LowerBound(parent->children_, node->arc_);
  if (at < parent->children_.size() && parent->children_[at] == node) {
    parent->children_.erase(parent->children_.begin() + static_cast<ptrdiff_t>(at));
  }
  node->parent_ = nullptr;
}

size_t PolicySet::dropEntriesBelow(PolicyTrieNode* node,
                                   const std::function<void(const PolicyOid&)>& removed) {
  size_t dropped = 0;
  // Depth first without recursion: walk down to children, back up through parents.
  PolicyTrieNode* current = node;
  size_t next_child = 0;
  // Visit `current`'s entry first (preorder).
  auto visit = [&](PolicyTrieNode* n) {
    if (n->entry_ != nullptr) {
      if (removed) removed(n->entry_->oid);
      freePolicyNode(n->entry_);
      n->entry_ = nullptr;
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
    next_child = LowerBound(parent->children_, current->arc_) + 1;
    current = parent;
  }
  return dropped;
}

size_t PolicySet::remove(const PolicyOid& oid,
                         const std::function<void(const PolicyOid&)>& removed) {
  if (oid.empty()) return 0;
  PolicyTrieNode* node = findNodeMutable(oid);
  if (node == nullptr) return 0;
  size_t dropped = dropEntriesBelow(node, removed);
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
    PoolDelete(node);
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
      PoolDelete(child);
    } else {
      node->children_[kept++] = child;
    }
  }
  node->children_.resize(kept);
  return node->entry_ == nullptr && node->children_.empty();
}

void PolicySet::prune() { pruneBelow(&root_); }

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

bool PolicySet::forEachMutable(const std::function<bool(PolicyNode&)>& visit) {
  return forEachIn(&root_, [&](const PolicyNode& entry) {
    return visit(const_cast<PolicyNode&>(entry));
  });
}

size_t PolicySet::removeIn(PolicyTrieNode* node,
                           const std::function<bool(const PolicyNode&)>& drop) {
  size_t dropped = 0;
  if (node->entry_ != nullptr && drop(*node->entry_)) {
    freePolicyNode(node->entry_);
    node->entry_ = nullptr;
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

bool PolicySet::detachAll(PoolVector<PolicyNode*, kSetTag>* out) {
  size_t start = out->size();
  try {
    out->reserve(start + count_);
  } catch (const std::bad_alloc&) {
    return false;
  }
  forEachIn(&root_, [&](const PolicyNode& entry) {
    out->push_back(const_cast<PolicyNode*>(&entry));
    return true;
  });
  // The entries now belong to `out`: unhang them before the nodes go.
  for (size_t i = start; i < out->size(); ++i) {
    PolicyTrieNode* node = findNodeMutable((*out)[i]->oid);
    if (node != nullptr) node->entry_ = nullptr;
  }
  count_ = 0;
  clear();
  return true;
}

}  // namespace policy
