/*
 * Resolves a policy identifier through three layers, incremental over base over definition files,
 * and accepts writes into the incremental layer only after checking them against the other two. A
 * write is validated and applied under the exclusive lock; its change lists are queued and the
 * lazy writer is marked dirty after the lock is released. Installing a base or incremental set
 * empties the incremental layer and validates its entries again one by one. Lookups return
 * pointers into the sets and take no store lock themselves, so the caller holds it while using the
 * result. The sorted identifier index also points into the sets and is invalidated whenever
 * entries come or go.
 */
#include "driver/policy/store/policy_store.h"

#include <algorithm>
#include <new>
#include <utility>

namespace policy {

namespace k = platform::kernel;

namespace {

// Reports lack of memory as nullptr instead of throwing. The object has to go back through
// PoolDelete, which runs the destructor and frees with the same tag.
template <typename T>
T* PoolNew() {
  void* memory = k::ExAllocatePoolWithTag(k::PagedPool, sizeof(T), kSetTag);
  return memory == nullptr ? nullptr : new (memory) T();
}

template <typename T>
void PoolDelete(T* object) {
  if (object == nullptr) return;
  object->~T();
  k::ExFreePoolWithTag(object, kSetTag);
}

// A delete travels as an ordinary value node of type kTypeUndefined, so the set functions serve
// both purposes. A table node is never a delete request.
bool IsDeleteRequest(const PolicyNode& node) {
  return node.kind == kNodeValue && node.value.type() == kTypeUndefined;
}

// Gives `value` the type `type` of the same storage, keeping payload, unset state, access and
// restrictions. False when memory runs out.
bool Retype(PolicyValue* value, uint16_t type) {
  // The new value is built aside and moved over at the very end, so every false return leaves
  // `value` as it was.
  PolicyValue fresh;
  fresh.make(type);
  // Both callers compare the storage before calling, which is why they can report a false result
  // as PSR_NO_RESOURCES.
  if (fresh.storage() != value->storage()) return false;
  if (value->unset()) {
    markUnset(&fresh);
  } else {
    switch (value->storage()) {
      case kStorageOid:
        if (!fresh.setIdentifier(value->identifier())) return false;
        break;
      case kStorageBytes:
        if (!fresh.setBytes(value->bytes(), static_cast<long>(value->byteCount()))) return false;
        break;
      case kStorageNumber:
        fresh.setNumber(value->number());
        break;
      default:
        break;
    }
  }
  fresh.setAccess(value->access());
  if (!copyRestrictions(&fresh, *value)) return false;
  *value = std::move(fresh);
  return true;
}

// A cell of a new table must be of its column's type; one of the same storage takes it.
int32_t FitToType(PolicyValue* value, uint16_t type) {
  if (value->type() == type) return PSR_OK;
  if (storageOfType(type) != value->storage()) return PSR_TYPE_MISMATCH;
  return Retype(value, type) ? PSR_OK : PSR_NO_RESOURCES;
}

// Tables with a key column are compared by key, so row order does not matter: rows keyed 1, 2 and
// rows keyed 2, 1 with the same cells are equal. Without a key column, row r is compared with row
// r. Key cells are skipped in the cell loop because finding the row has already matched them.
bool TablesDiffer(const PolicyTable& a, const PolicyTable& b) {
  if (!sameShape(a, b) || a.rowCount() != b.rowCount()) return true;
  const int columns = b.columnCount();
  for (int r = 0; r < b.rowCount(); ++r) {
    int match = r;
    if (a.hasKeyColumn()) {
      match = findRowByKey(a, b.row(r));
      if (match < 0) return true;
    }
    for (int c = 0; c < columns; ++c) {
      if (a.isKeyColumn(c)) continue;
      if (!valuesEqual(*a.cell(match, c), *b.cell(r, c))) return true;
    }
  }
  return false;
}

// The flags are copied because validateNode overwrites a node's restrictions with those of its new
// definition. In installBase the same node can appear in the list from before and the one from
// after, and reading the flags from it later would hide the difference.
struct Effective {
  const PolicyNode* node;
  uint16_t flags;  // restriction bits when collected
};
using EffectiveList = PoolVector<Effective, kSetTag>;

// Tables give 0, which leaves their comparison entirely to TablesDiffer.
uint16_t FlagsOf(const PolicyNode& node) {
  return node.kind == kNodeValue ? static_cast<uint16_t>(node.value.restrictionFlags() & kRestrictMask)
                                 : 0;
}

// The effective entries of the two sets in identifier order: every incremental entry, and the base
// entries whose identifier the incremental set does not hold. False when memory runs out.
bool CollectEffective(const PolicySet& incremental, const PolicySet& base, EffectiveList* out) {
  try {
    EffectiveList inc, bas;
    // Room for all entries is reserved first, so the push_back calls inside the callbacks do not
    // reallocate.
    inc.reserve(incremental.count());
    bas.reserve(base.count());
    incremental.forEach([&](const PolicyNode& e) {
      inc.push_back({&e, FlagsOf(e)});
      return true;
    });
    base.forEach([&](const PolicyNode& e) {
      bas.push_back({&e, FlagsOf(e)});
      return true;
    });
    out->clear();
    out->reserve(inc.size() + bas.size());
    size_t i = 0, j = 0;
    // Merges two ascending lists; on equal identifiers the base entry is skipped because the
    // incremental one hides it. Incremental 1.2, 1.5 and base 1.2, 1.3 give 1.2 (incremental), 1.3
    // (base), 1.5 (incremental).
    while (i < inc.size() || j < bas.size()) {
      if (j == bas.size()) {
        out->push_back(inc[i++]);
      } else if (i == inc.size()) {
        out->push_back(bas[j++]);
      } else {
        int c = compareOids(inc[i].node->oid, bas[j].node->oid);
        if (c <= 0) {
          if (c == 0) ++j;
          out->push_back(inc[i++]);
        } else {
          out->push_back(bas[j++]);
        }
      }
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// A change of restrictions counts as a difference even when the value is the same. Kinds are
// compared first so that both nodes are then read through the same member.
bool EntriesDiffer(const Effective& a, const Effective& b) {
  if (a.node->kind != b.node->kind || a.flags != b.flags) return true;
  if (a.node->kind == kNodeTable) return TablesDiffer(a.node->table, b.node->table);
  return !valuesEqual(a.node->value, b.node->value);
}

// Adds the kind 1, 2 and 3 entries that take `before` to `after`.
void CompareEffective(const EffectiveList& before, const EffectiveList& after,
                      ChangeListBuilder* changes) {
  // Walks both ascending lists in step. Before 1.1, 1.2 and after 1.2, 1.3 give 1.1 removed, 1.2
  // as a value change if its entries differ, and 1.3 added.
  size_t i = 0, j = 0;
  while (i < before.size() || j < after.size()) {
    if (j == after.size()) {
      changes->add(kChangeRemoved, before[i++].node->oid);
    } else if (i == before.size()) {
      changes->add(kChangeAdded, after[j++].node->oid);
    } else {
      int c = compareOids(before[i].node->oid, after[j].node->oid);
      if (c < 0) {
        changes->add(kChangeRemoved, before[i++].node->oid);
      } else if (c > 0) {
        changes->add(kChangeAdded, after[j++].node->oid);
      } else {
        if (EntriesDiffer(before[i], after[j])) changes->add(kChangeValue, after[j].node->oid);
        ++i;
        ++j;
      }
    }
  }
}

}  // namespace

// ---- DefinitionList -----------------------------------------------------------------------------------

DefinitionList::~DefinitionList() { clear(); }

// The new file goes to the front, so find sees it before the files added earlier. The set is moved
// in last: on failure the caller still has it intact.
bool DefinitionList::addFront(PolicySet&& set, std::u16string_view name) {
  DefinitionFile* file = PoolNew<DefinitionFile>();
  if (file == nullptr) return false;
  if (!file->name.assign(name)) {
    PoolDelete(file);
    return false;
  }
  try {
    files_.insert(files_.begin(), file);
  } catch (const std::bad_alloc&) {
    PoolDelete(file);
    return false;
  }
  file->set = std::move(set);
  return true;
}

// Destroys the file's set with its entries, so the caller has to invalidate the sorted
// identifiers. An index past the end is ignored.
void DefinitionList::removeAt(size_t i) {
  if (i >= files_.size()) return;
  PoolDelete(files_[i]);
  files_.erase(files_.begin() + static_cast<ptrdiff_t>(i));
}

void DefinitionList::clear() {
  for (DefinitionFile* file : files_) PoolDelete(file);
  // Swapping with an empty vector also gives the array back, which clear() on the vector would not
  // do.
  PoolVector<DefinitionFile*, kSetTag>().swap(files_);
}

// The first hit wins: a file added later hides the same identifier in an earlier one.
const PolicyNode* DefinitionList::find(const PolicyOid& oid) const {
  for (const DefinitionFile* file : files_) {
    if (const PolicyNode* node = file->set.find(oid)) return node;
  }
  return nullptr;
}

// ---- PolicyStore: lifecycle ------------------------------------------------------------------------

PolicyStore::PolicyStore()
    : incremental_state_(PSR_FILE_NOT_LOADED), import_state_(kImportStateNormal) {
  // The state starts as PSR_FILE_NOT_LOADED; until it becomes PSR_OK, getVariable and the set
  // functions answer PSR_STORE_UNAVAILABLE.
  k::ExInitializeResourceLite(&lock_);
  k::ExInitializeFastMutex(&sorted_ids_mutex_);
}

PolicyStore::~PolicyStore() {
  // The lazy writer has to stop before the lock is deleted, because its callback writeIncremental
  // takes that lock.
  teardown();
  k::ExDeleteResourceLite(&lock_);
}

// Works once per store; a second call is refused. The callback captures `this`, so the writer must
// be shut down before the store goes away.
int32_t PolicyStore::createLazyWriter(uint32_t idle_limit, uint32_t max_limit) {
  if (lazy_writer_created_) return PSR_NO_RESOURCES;
  if (!lazy_writer_.create(idle_limit, max_limit, [this] { return writeIncremental(); })) {
    return PSR_NO_RESOURCES;
  }
  lazy_writer_created_ = true;
  return PSR_OK;
}

int32_t PolicyStore::teardown() {
  // A repeated call, such as the destructor's after an explicit teardown, does not shut the writer
  // down again but returns the result of its last write.
  if (torn_down_) return lazy_writer_.lastWriteResult();
  torn_down_ = true;
  return lazy_writer_created_ ? lazy_writer_.shutdown() : PSR_OK;
}

void PolicyStore::setIncrementalWriter(IncrementalWriter writer) { writer_ = std::move(writer); }

void PolicyStore::setChangeSink(PolicyChangeSink* sink) { sink_ = sink; }

// A resource may only be held with normal kernel APCs disabled, otherwise the thread could be
// suspended while owning it. Entering the critical region does that, and unlock has to run on the
// same thread to leave it again.
void PolicyStore::lockShared() { k::ExEnterCriticalRegionAndAcquireResourceShared(&lock_); }
void PolicyStore::lockExclusive() { k::ExEnterCriticalRegionAndAcquireResourceExclusive(&lock_); }
void PolicyStore::unlock() { k::ExReleaseResourceAndLeaveCriticalRegion(&lock_); }

// ---- Lookups ------------------------------------------------------------------------------------------

int32_t PolicyStore::getVariable(const PolicyOid& oid, const PolicyNode** node,
                                 uint32_t* source) {
  k::CheckPassiveLevel(k::kSiteStoreGet);
  // This gate covers all three layers: base and definition values are not served either until the
  // incremental policy is available. `node` and `source` are written only on a hit.
  if (incremental_state_.load() != PSR_OK) return PSR_STORE_UNAVAILABLE;
  if (const PolicyNode* hit = incremental_set_.find(oid)) {
    *node = hit;
    *source = kSourceIncremental;
    return PSR_OK;
  }
  if (const PolicyNode* hit = base_set_.find(oid)) {
    *node = hit;
    *source = kSourceBase;
    return PSR_OK;
  }
  if (const PolicyNode* hit = definitions_.find(oid)) {
    *node = hit;
    *source = kSourceDefinition;
    return PSR_OK;
  }
  return PSR_NOT_FOUND;
}

// The entry whose type, restrictions and access govern a write. A base entry takes the place of
// the definition file's; the incremental set is left out because its entries are what gets
// checked.
const PolicyNode* PolicyStore::definitionOf(const PolicyOid& oid) const {
  if (const PolicyNode* base = base_set_.find(oid)) return base;
  return definitions_.find(oid);
}

bool PolicyStore::rebuildSortedIds() {
  struct Ranked {
    const PolicyOid* oid;
    // Position in collection order: incremental entries first, then base, then definition files
    // from the front. This is the precedence getVariable uses.
    size_t rank;
  };
  try {
    size_t total = incremental_set_.count() + base_set_.count();
    for (size_t i = 0; i < definitions_.count(); ++i) total += definitions_.at(i).set.count();
    PoolVector<Ranked, kSetTag> all;
    all.reserve(total);
    auto collect = [&all](const PolicyNode& e) {
      all.push_back({&e.oid, all.size()});
      return true;
    };
    incremental_set_.forEach(collect);
    base_set_.forEach(collect);
    for (size_t i = 0; i < definitions_.count(); ++i) definitions_.at(i).set.forEach(collect);
    std::sort(all.begin(), all.end(), [](const Ranked& a, const Ranked& b) {
      int c = compareOids(*a.oid, *b.oid);
      // std::sort does not keep equal elements in order, so the rank breaks the tie. If 1.3 has
      // rank 0 in the incremental set and rank 5 in the base, the incremental one sorts first and
      // the loop below keeps it.
      return c != 0 ? c < 0 : a.rank < b.rank;
    });
    PoolVector<const PolicyOid*, kSetTag> ids;
    ids.reserve(all.size());
    for (const Ranked& r : all) {
      if (!ids.empty() && *ids.back() == *r.oid) continue;
      ids.push_back(r.oid);
    }
    // Swapped in only when complete; running out of memory earlier leaves the previous index
    // untouched.
    sorted_ids_.swap(ids);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

const PolicyOid* PolicyStore::findId(const PolicyOid& oid, bool inclusive) {
  // Several holders of the shared lock can arrive here at once, so the mutex lets one of them
  // rebuild while the others wait and then find the flag set. The acquire load pairs with the
  // release store below: whoever sees true without the mutex also sees the finished index.
  if (!sorted_ids_valid_.load(std::memory_order_acquire)) {
    k::ExAcquireFastMutex(&sorted_ids_mutex_);
    bool ok = sorted_ids_valid_.load(std::memory_order_relaxed) || rebuildSortedIds();
    if (ok) sorted_ids_valid_.store(true, std::memory_order_release);
    k::ExReleaseFastMutex(&sorted_ids_mutex_);
    // nullptr thus means either that no identifier follows or that the index could not be built.
    if (!ok) return nullptr;
  }
  size_t lo = 0, hi = sorted_ids_.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    int c = compareOids(*sorted_ids_[mid], oid);
    if (c == 0) {
      // With 1.1, 1.3, 1.5 in the index, asking for 1.3 gives 1.3 when inclusive and 1.5
      // otherwise. Asking for 1.4 never hits equality; the loop ends with lo = 2, which gives 1.5.
      // Asking for what follows 1.5 gives nullptr.
      size_t at = inclusive ? mid : mid + 1;
      return at < sorted_ids_.size() ? sorted_ids_[at] : nullptr;
    }
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < sorted_ids_.size() ? sorted_ids_[lo] : nullptr;
}

// ---- Validation ---------------------------------------------------------------------------------------

int32_t PolicyStore::checkValue(PolicyValue* value, const PolicyValue& definition) {
  // A value of another type but the same storage takes the definition's type. This happens before
  // the restrictions are tested, so a refused value may already have been retyped.
  if (value->type() != definition.type()) {
    if (value->storage() != definition.storage()) return PSR_TYPE_MISMATCH;
    if (!Retype(value, definition.type())) return PSR_NO_RESOURCES;
  }
  if ((definition.restrictionFlags() & kRestrictMask) == 0) return PSR_OK;
  // Final refuses even a value equal to the definition's; checkTable therefore compares cells
  // before it calls this.
  if (definition.isFinal()) return PSR_FINAL;
  if (const PolicyRange* range = definition.range()) {
    return range->contains(value->number()) ? PSR_OK : PSR_CONSTRAINT;
  }
  if ((definition.restrictionFlags() & kRestrictChoice) != 0) {
    // The value must equal one of the choices. A missing or empty list matches nothing and ends in
    // PSR_CONSTRAINT.
    const PolicyChoiceList* list = definition.choices();
    for (uint32_t i = 0; list != nullptr && i < list->count(); ++i) {
      if (valuesEqual(*value, list->at(i))) return PSR_OK;
    }
    return PSR_CONSTRAINT;
  }
  return PSR_OK;
}

// Checks shape and cell types first, then each row against the definition row with the same key,
// and last the definition rows that the table leaves out. The table is adapted on the way (flags,
// types, restrictions, access), so after a failure it may be partly changed.
int32_t PolicyStore::checkTable(PolicyTable* table, const PolicyTable& definition) {
  if (!sameShape(*table, definition)) return PSR_TYPE_MISMATCH;
  if (definition.fixedSize() && table->rowCount() != definition.rowCount()) return PSR_CONSTRAINT;
  // The bits in the mask come from the definition, the others from the table. If the mask were
  // 0x3, table flags 0x5 and definition flags 0x2 would give 0x4 | 0x2 = 0x6.
  table->setTableFlags(static_cast<uint16_t>((table->tableFlags() & ~kTableDefinitionFlags) |
                                             (definition.tableFlags() & kTableDefinitionFlags)));
  const int columns = table->columnCount();
  // Every cell is of its column's type (the key cells too: they are compared by value only).
  for (int r = 0; r < table->rowCount(); ++r) {
    for (int c = 0; c < columns; ++c) {
      int32_t fit = FitToType(table->cell(r, c), definition.columnType(c));
      if (fit != PSR_OK) return fit;
    }
  }
  // One byte per definition row, set once a table row has claimed it.
  PoolVector<uint8_t, kSetTag> matched;
  try {
    matched.assign(static_cast<size_t>(definition.rowCount()), 0);
  } catch (const std::bad_alloc&) {
    return PSR_NO_RESOURCES;
  }
  for (int r = 0; r < table->rowCount(); ++r) {
    int match = findRowByKey(definition, table->row(r));
    if (match >= 0) {
      // Two table rows that reach the same definition row have the same key.
      if (matched[static_cast<size_t>(match)] != 0) return PSR_DUPLICATE_ROW;
      matched[static_cast<size_t>(match)] = 1;
      for (int c = 0; c < columns; ++c) {
        PolicyValue* cell = table->cell(r, c);
        const PolicyValue* def_cell = definition.cell(match, c);
        // Only cells that differ are checked, so a final cell may be sent back with its defined
        // value, while a changed one yields PSR_FINAL.
        if (!definition.isKeyColumn(c) && !valuesEqual(*cell, *def_cell)) {
          int32_t check = checkValue(cell, *def_cell);
          if (check != PSR_OK) return check;
        }
      }
      // Runs over all cells, including key cells and unchanged ones, so the stored row carries the
      // definition's restrictions and access throughout.
      for (int c = 0; c < columns; ++c) {
        PolicyValue* cell = table->cell(r, c);
        const PolicyValue* def_cell = definition.cell(match, c);
        if (!copyRestrictions(cell, *def_cell)) return PSR_NO_RESOURCES;
        cell->setAccess(def_cell->access());
      }
    } else if (findRowByKey(*table, table->row(r)) != r) {
      // This row has a key the definition lacks. If rows 2 and 4 share such a key, the lookup
      // gives one index for both, so at least one of them is not found at its own index and ends
      // here.
      return PSR_DUPLICATE_ROW;
    }
  }
  // A definition row may be left out of the table unless one of its cells is final.
  for (int m = 0; m < definition.rowCount(); ++m) {
    if (matched[static_cast<size_t>(m)] != 0) continue;
    for (int c = 0; c < columns; ++c) {
      if (definition.cell(m, c)->isFinal()) return PSR_CONSTRAINT;
    }
  }
  return PSR_OK;
}

int32_t PolicyStore::checkDelete(const PolicyOid& oid) {
  // The root stands for the whole incremental policy: it is never removed.
  if (oid.empty()) return PSR_NOT_FOUND;
  const PolicyNode* definition = definitionOf(oid);
  const PolicyTrieNode* held = incremental_set_.findNode(oid);
  // `held` may be a trie node without an entry of its own, so an identifier that only has entries
  // below it can be deleted too.
  if (definition == nullptr && held == nullptr) return PSR_NOT_FOUND;
  if (definition != nullptr && definition->kind == kNodeValue && definition->value.isFinal()) {
    return PSR_FINAL;
  }
  // Defined but not held in the incremental set: the delete is accepted although there is nothing
  // to remove.
  if (held == nullptr) return PSR_OK;
  // Nothing final may go with the subtree.
  int32_t result = PSR_OK;
  PolicySet::forEachBelow(held, [&](const PolicyNode& entry) {
    const PolicyNode* def = definitionOf(entry.oid);
    if (def != nullptr && def->kind == kNodeValue && def->value.isFinal()) {
      result = PSR_FINAL;
      return false;
    }
    return true;
  });
  return result;
}

// Checks one node against its definition and fits it to it. With `insert` the node must be a pool
// node; the set owns it after PSR_OK, and on any other result it remains the caller's.
int32_t PolicyStore::validateNode(PolicyNode* node, bool insert) {
  if (node->oid.empty()) return PSR_NOT_FOUND;
  if (IsDeleteRequest(*node)) return checkDelete(node->oid);
  const PolicyNode* definition = definitionOf(node->oid);
  if (definition == nullptr) return PSR_NOT_FOUND;
  if (node->kind != definition->kind) return PSR_TYPE_MISMATCH;
  if (node->kind == kNodeValue) {
    int32_t check = checkValue(&node->value, definition->value);
    if (check != PSR_OK) return check;
    const PolicyNode* held = incremental_set_.find(node->oid);
    // Compared after checkValue, which may have retyped the new value to the definition's type.
    // Only value nodes can come back as PSR_UNCHANGED.
    if (held != nullptr && held->kind == kNodeValue && valuesEqual(held->value, node->value)) {
      return PSR_UNCHANGED;
    }
    // The stored value carries its definition's restrictions and access, so these have to be
    // renewed when the base changes; installBase does that by validating again.
    if (!copyRestrictions(&node->value, definition->value)) return PSR_NO_RESOURCES;
    node->value.setAccess(definition->value.access());
  } else if (node->kind == kNodeTable) {
    int32_t check = checkTable(&node->table, definition->table);
    if (check != PSR_OK) return check;
  } else {
    return PSR_TYPE_MISMATCH;
  }
  // What the store accepts must survive the next rewrite of the incremental policy file.
  if (!nodeHasTextForm(*node)) return PSR_CONSTRAINT;
  node->source = kSourceIncremental;
  if (insert) {
    if (!incremental_set_.insertOwned(node)) return PSR_NO_RESOURCES;
    invalidateSortedIds();
  }
  return PSR_OK;
}

int32_t PolicyStore::validateAndInsert(PolicyNode* node, bool insert) {
  // Only the set functions pass this gate. The installs reach validateNode through revalidateInto
  // and so work before the incremental state is PSR_OK.
  if (incremental_state_.load() != PSR_OK) return PSR_STORE_UNAVAILABLE;
  return validateNode(node, insert);
}

// ---- Changes --------------------------------------------------------------------------------------------

bool PolicyStore::wantsChangeLists() { return sink_ != nullptr && sink_->hasClientQueues(); }

void PolicyStore::queueChanges(ChangeListBuilder& changes, const void* originator) {
  if (sink_ == nullptr) return;
  for (size_t i = 0; i < changes.listCount(); ++i) {
    if (changes.list(i).count() != 0) sink_->queueChangeList(changes.list(i), originator);
  }
}

bool PolicyStore::addDeleteChanges(const PolicyOid& oid, ChangeListBuilder* changes) {
  // Deleted identifiers are reported as value changes, not removals, since a base or definition
  // value may show through afterwards. The changes have to be gathered before the subtree is
  // removed, because they are read from it.
  if (!changes->add(kChangeValue, oid)) return false;
  const PolicyTrieNode* held = incremental_set_.findNode(oid);
  if (held == nullptr) return true;
  bool ok = true;
  PolicySet::forEachBelow(held, [&](const PolicyNode& entry) {
    if (entry.oid != oid && !changes->add(kChangeValue, entry.oid)) ok = false;
    return ok;
  });
  return ok;
}

int32_t PolicyStore::setVariable(PolicyNode&& node_in, bool quiet, const void* originator) {
  k::CheckPassiveLevel(k::kSiteStoreSetOne);
  if (incremental_state_.load() != PSR_OK) {
    node_in.reset();
    return PSR_STORE_UNAVAILABLE;
  }
  // The pool copy is made before the lock is taken. It must be a pool node, because installBase
  // relies on incremental entries keeping their address when detached.
  PolicyNode* node = newPolicyNode(std::move(node_in));
  if (node == nullptr) {
    node_in.reset();
    return PSR_NO_RESOURCES;
  }
  ChangeListBuilder changes;
  bool notify;
  int32_t result;
  {
    PolicyStoreExclusiveHold hold(this);
    notify = !quiet && wantsChangeLists();
    // Validation does not insert here: the change has to be recorded first, so that running out of
    // memory for it leaves the set as it was.
    result = validateAndInsert(node, false);
    if (result == PSR_OK) {
      if (IsDeleteRequest(*node)) {
        if (notify && !addDeleteChanges(node->oid, &changes)) {
          result = PSR_NO_RESOURCES;
        } else {
          incremental_set_.remove(node->oid);
          invalidateSortedIds();
        }
      } else if (notify && !changes.add(kChangeValue, node->oid)) {
        result = PSR_NO_RESOURCES;
      } else if (!incremental_set_.insertOwned(node)) {
        result = PSR_NO_RESOURCES;
      } else {
        node = nullptr;  // the set owns it now
        invalidateSortedIds();
      }
    }
  }
  // Frees a refused node or a delete request that has done its work; after an insert `node` is
  // nullptr and this does nothing.
  freePolicyNode(node);
  if (result == PSR_OK) {
    markDirty();
    if (notify) queueChanges(changes, originator);
  }
  // An unchanged value counts as success for the caller, but it neither marks the store dirty nor
  // queues a change.
  return result == PSR_UNCHANGED ? PSR_OK : result;
}

// Sets all nodes or none. Whatever the result, the caller's nodes are left empty.
int32_t PolicyStore::setVariables(PolicyNode* nodes, size_t count, bool quiet,
                                  const void* originator, size_t* failing_index) {
  k::CheckPassiveLevel(k::kSiteStoreSetMany);
  if (count == 0) return PSR_OK;
  if (count == 1) {
    *failing_index = 0;
    return setVariable(std::move(nodes[0]), quiet, originator);
  }
  auto free_all = [&] {
    for (size_t i = 0; i < count; ++i) nodes[i].reset();
  };
  // Three arrays parallel to `nodes`: whether a node is unchanged, its pool copy and its trie
  // node. A delete request has neither a copy nor a place.
  PoolVector<uint8_t, kSetTag> skip;
  PoolVector<PolicyNode*, kSetTag> owned;
  PoolVector<PolicyTrieNode*, kSetTag> places;
  try {
    skip.assign(count, 0);
    owned.assign(count, nullptr);
    places.assign(count, nullptr);
  } catch (const std::bad_alloc&) {
    *failing_index = 0;
    free_all();
    return PSR_NO_RESOURCES;
  }

  ChangeListBuilder changes;
  bool notify = false;
  size_t remaining = 0;
  // The hold lives inside this lambda, so the lock is already released when the nodes are freed
  // and the changes queued.
  const int32_t result = [&]() -> int32_t {
    PolicyStoreExclusiveHold hold(this);
    // 1. Validate every node against the state before the call.
    for (size_t i = 0; i < count; ++i) {
      int32_t check = validateAndInsert(&nodes[i], false);
      if (check == PSR_UNCHANGED) {
        skip[i] = 1;
        nodes[i].reset();
        continue;
      }
      if (check != PSR_OK) {
        *failing_index = i;
        return check;
      }
      ++remaining;
    }

    // 2. Everything that allocates, before anything changes: the change lists, the nodes' places
    //    in the trie and their pool copies.
    notify = !quiet && remaining != 0 && wantsChangeLists();
    bool ok = true;
    size_t at = 0;
    for (; ok && at < count; ++at) {
      if (skip[at] != 0) continue;
      if (IsDeleteRequest(nodes[at])) {
        ok = !notify || addDeleteChanges(nodes[at].oid, &changes);
        continue;
      }
      // The order matters: newPolicyNode empties nodes[at], so the change and the trie path, which
      // both read its identifier, come first.
      ok = (!notify || changes.add(kChangeValue, nodes[at].oid)) &&
           (places[at] = incremental_set_.ensurePath(nodes[at].oid)) != nullptr &&
           (owned[at] = newPolicyNode(std::move(nodes[at]))) != nullptr;
    }
    if (!ok) {
      // Pool copies not made yet are nullptr and ignored; prune then removes the empty trie nodes
      // that ensurePath has created. The loop has stepped `at` once more after the failure:
      // failing at index 2 leaves at = 3, hence at - 1.
      for (PolicyNode* node : owned) freePolicyNode(node);
      incremental_set_.prune();
      *failing_index = at - 1;
      return PSR_NO_RESOURCES;
    }

    // 3. Apply in order; nothing here allocates.
    for (size_t i = 0; i < count; ++i) {
      if (skip[i] != 0) continue;
      if (owned[i] == nullptr) {  // a delete request
        if (PolicyTrieNode* place = incremental_set_.findNodeMutable(nodes[i].oid)) {
          // Keeps the trie nodes, since places[] may point into this subtree. Deleting 1.2 and
          // then setting 1.2.1 leaves the new 1.2.1 in place; in the opposite order the delete
          // drops it.
          incremental_set_.dropEntriesBelow(place);
        }
        continue;
      }
      incremental_set_.hang(places[i], owned[i]);
    }
    // Pruning waits until the whole batch is applied, when no entry of places[] is used any more.
    incremental_set_.prune();
    if (remaining != 0) invalidateSortedIds();
    return PSR_OK;
  }();
  free_all();
  if (result != PSR_OK) return result;
  if (remaining != 0) {
    markDirty();
    if (notify) queueChanges(changes, originator);
  }
  return PSR_OK;
}

// ---- Installs -------------------------------------------------------------------------------------------

bool PolicyStore::revalidateInto(PolicySet* source, PoolVector<PolicyNode*, kSetTag>* rejects) {
  PoolVector<PolicyNode*, kSetTag> entries;
  try {
    // Reserved before anything is taken out, so storing a reject cannot fail once the entries are
    // detached. A false result with no rejects and a non-empty source therefore means that nothing
    // was taken out.
    rejects->reserve(rejects->size() + source->count());
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!source->detachAll(&entries)) return false;
  bool all_kept = true;
  for (PolicyNode* entry : entries) {
    // A delete request has no meaning in a loaded policy and is rejected. Accepted entries now
    // belong to the incremental set, rejected ones to the caller.
    int32_t result = IsDeleteRequest(*entry) ? PSR_TYPE_MISMATCH : validateNode(entry, true);
    if (result != PSR_OK) {
      rejects->push_back(entry);  // capacity reserved above
      all_kept = false;
    }
  }
  return all_kept;
}

// Replaces the base, then validates every incremental entry against the new definitions. It takes
// no lock itself, so the caller must hold the store exclusively.
bool PolicyStore::installBase(PolicySet&& new_base, ChangeListBuilder* changes) {
  // `before` points at the incremental entries while they are taken out and validated again.
  // That holds because every incremental entry is a pool node hung with insertOwned or hang,
  // which detachAll hands back as the same node: nothing is ever inserted into the incremental
  // set by value.
  EffectiveList before, after;
  if (changes != nullptr && !CollectEffective(incremental_set_, base_set_, &before)) {
    changes = nullptr;  // no memory for the comparison: the install still happens
  }
  // `before` points into the old base as well, so it stays alive in a local until the comparison
  // is done; moving a set does not move its entries.
  PolicySet old_base = std::move(base_set_);
  base_set_ = std::move(new_base);

  if (!base_set_.empty()) {
    // Drops each definition file whose variables are all in the new base, since base entries are
    // found first anyway. Counting down keeps the indices still to be visited valid after a
    // removal.
    for (size_t i = definitions_.count(); i-- > 0;) {
      bool all_in_base = definitions_.at(i).set.forEach(
          [this](const PolicyNode& e) { return base_set_.find(e.oid) != nullptr; });
      if (all_in_base) definitions_.removeAt(i);
    }
  }

  // validateNode looks in incremental_set_ and inserts into it, so that set has to start empty
  // while the old entries go through.
  PolicySet old_incremental = std::move(incremental_set_);
  PoolVector<PolicyNode*, kSetTag> rejects;
  bool all_kept = revalidateInto(&old_incremental, &rejects);
  if (!all_kept && rejects.empty() && !old_incremental.empty()) {
    // The entries could not even be taken out: keep them as they were.
    incremental_set_ = std::move(old_incremental);
  }

  if (changes != nullptr && CollectEffective(incremental_set_, base_set_, &after)) {
    CompareEffective(before, after, changes);
  }
  invalidateSortedIds();
  // Rejects are freed only now because `before` still pointed at them during the comparison.
  for (PolicyNode* entry : rejects) freePolicyNode(entry);
  return all_kept;
}

bool PolicyStore::installIncremental(PolicySet&& loaded, ChangeListBuilder* changes) {
  EffectiveList before, after;
  if (changes != nullptr && !CollectEffective(incremental_set_, base_set_, &before)) {
    changes = nullptr;
  }
  // Kept until the function returns, because `before` refers to its entries.
  PolicySet discarded = std::move(incremental_set_);
  PolicySet incoming = std::move(loaded);
  PoolVector<PolicyNode*, kSetTag> rejects;
  bool all_kept = revalidateInto(&incoming, &rejects);
  if (changes != nullptr && CollectEffective(incremental_set_, base_set_, &after)) {
    CompareEffective(before, after, changes);
  }
  invalidateSortedIds();
  for (PolicyNode* entry : rejects) freePolicyNode(entry);
  // False tells the caller that the store does not hold everything that was loaded; the installs
  // do not mark the store dirty themselves.
  return all_kept;
}

bool PolicyStore::addDefinitionFile(PolicySet&& set, std::u16string_view name) {
  if (!definitions_.addFront(std::move(set), name)) return false;
  invalidateSortedIds();
  return true;
}

bool PolicyStore::addExtensionDefinitions(PolicySet&& set) {
  PoolVector<PolicyNode*, kSetTag> entries;
  if (!set.detachAll(&entries)) return false;
  bool ok = true;
  for (PolicyNode* entry : entries) {
    // An entry that cannot be inserted is freed and the rest still go in, so a false result can
    // leave part of the set added. An entry with the same identifier is replaced.
    if (!extension_set_.insertOwned(entry)) {
      freePolicyNode(entry);
      ok = false;
    }
  }
  return ok;
}

void PolicyStore::discardExtensionSet() { extension_set_.clear(); }

bool PolicyStore::filterBase(PolicySet* set) {
  // A base entry needs a definition in a definition file or the extension set; being in the
  // current base is not enough. The extension set serves this test, while getVariable and
  // definitionOf do not look in it.
  set->removeEntriesIf([this](const PolicyNode& e) {
    return definitions_.find(e.oid) == nullptr && extension_set_.find(e.oid) == nullptr;
  });
  return true;
}

bool PolicyStore::filterImport(PolicySet* set) {
  // For an import the current base counts as a definition, but the extension set does not.
  set->removeEntriesIf([this](const PolicyNode& e) {
    return definitions_.find(e.oid) == nullptr && base_set_.find(e.oid) == nullptr;
  });
  return true;
}

// ---- Lazy write ------------------------------------------------------------------------------------------

int32_t PolicyStore::writeIncremental() {
  // The shared lock lets readers go on during the write while changes wait, so the writer sees one
  // consistent set. Without a writer the write counts as done.
  PolicyStoreSharedHold hold(this);
  return writer_ ? writer_(incremental_set_) : PSR_OK;
}

void PolicyStore::markDirty() { lazy_writer_.markDirty(); }

int32_t PolicyStore::flushNow() { return lazy_writer_created_ ? lazy_writer_.flushNow() : PSR_OK; }

}  // namespace policy
