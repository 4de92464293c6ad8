// PolicyStore: the one object of the driver that holds the policy: the variables of the signed base
// policy, the variables changed on this workstation (the incremental policy) and the defaults of the
// definition files. It answers lookups by identifier (incremental, then base, then definitions),
// validates and applies changes against the definitions, keeps the sorted identifier list that FIND
// and NEXT walk, builds change lists for the clients' change queues and schedules the lazy rewrite
// of the incremental policy file.
//
// What lives elsewhere, reached through hooks: the policy files and their loading (the files layer
// sets the incremental file's load state, the incremental writer and installs what it loads), and
// the clients' change queues (a PolicyChangeSink).
//
// Locking: `lock` is one executive resource. Lookups, findId, export and writeIncremental hold it
// shared; setVariable, setVariables, imports and installs hold it exclusive. Methods say what the
// caller must hold. Every method runs at PASSIVE_LEVEL.
#ifndef DRIVER_POLICY_STORE_POLICY_STORE_H_
#define DRIVER_POLICY_STORE_POLICY_STORE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "driver/policy/store/lazy_writer.h"
#include "driver/policy/store/policy_change_list.h"
#include "driver/policy/store/policy_set.h"
#include "driver/policy/store/policy_store_result.h"
#include "driver/policy/value/policy_node.h"
#include "platform/kernel/kernel.h"

namespace policy {

// The clients' change queues, as the store sees them.
class PolicyChangeSink {
 public:
  virtual ~PolicyChangeSink() = default;
  // Whether any client has a change queue; without one no change list is built at all. Called
  // under the store lock (shared or exclusive): must not call back into the store.
  virtual bool hasClientQueues() = 0;
  // Queues `list` to every client's queue except the originator's (nullptr: every client). Called
  // without the store lock.
  virtual void queueChangeList(const PolicyChangeList& list, const void* originator) = 0;
};

// One loaded definition file.
struct DefinitionFile {
  PolicySet set;
  platform::kernel::WideString name;
};

// The loaded definition files; a new one goes to the front, so lookups in list order see the last
// loaded file first. Not thread-safe (the store lock guards it).
class DefinitionList {
 public:
  DefinitionList() = default;
  ~DefinitionList();
  DefinitionList(const DefinitionList&) = delete;
  DefinitionList& operator=(const DefinitionList&) = delete;

  size_t count() const { return files_.size(); }
  const DefinitionFile& at(size_t i) const { return *files_[i]; }
  // Puts a file at the front. False (set untouched) when memory runs out.
  bool addFront(PolicySet&& set, std::u16string_view name);
  // Frees the file at `i`.
  void removeAt(size_t i);
  void clear();
  // The definition of `oid` in list order, or nullptr.
  const PolicyNode* find(const PolicyOid& oid) const;

 private:
  PoolVector<DefinitionFile*, kSetTag> files_;
};

class PolicyStore {
 public:
  PolicyStore();
  // Tears down as teardown() does when that was not called.
  ~PolicyStore();
  PolicyStore(const PolicyStore&) = delete;
  PolicyStore& operator=(const PolicyStore&) = delete;

  // ---- Lifecycle ----------------------------------------------------------------------------
  // Creates the lazy writer with `idle_limit` and `max_limit` ticks, writing through
  // writeIncremental(). PSR_OK or PSR_NO_RESOURCES. Call once, before any change.
  int32_t createLazyWriter(uint32_t idle_limit = 2, uint32_t max_limit = 60);
  // Flushes a pending write (queued ones included), stops the lazy writer for good, and drains its
  // work item: after this no work item runs on the store. Returns the last write's result. The
  // sets stay (the destructor frees them). Idempotent. REQUIRES: `lock` not held by the caller
  // (the write takes it shared).
  int32_t teardown();

  // The incremental file's load state (-475 until loaded): while it is not 0 every lookup and set
  // fails with PSR_STORE_UNAVAILABLE. Thread-safe.
  void setIncrementalFileState(int32_t state) { incremental_state_.store(state); }
  int32_t incrementalFileState() const { return incremental_state_.load(); }

  // The write behind writeIncremental: rewrites the incremental policy file from the set it is
  // given and returns a PolicyStoreResult. Called with `lock` held shared. Set before
  // createLazyWriter's first write can run.
  using IncrementalWriter = std::function<int32_t(const PolicySet& incremental)>;
  void setIncrementalWriter(IncrementalWriter writer);

  // The clients' change queues (nullptr: none). Not owned; must outlive the store's use of it.
  void setChangeSink(PolicyChangeSink* sink);

  // importState: kImportStateNormal unless the files layer recorded a recovery at start.
  void setImportState(int32_t state) { import_state_.store(state); }
  // Reads it and resets it to kImportStateNormal (the file-information query).
  int32_t takeImportState() { return import_state_.exchange(kImportStateNormal); }
  int32_t importState() const { return import_state_.load(); }

  // ---- The lock ---------------------------------------------------------------------------------
  void lockShared();
  void lockExclusive();
  void unlock();

  // ---- Lookups (REQUIRES: `lock` held shared or exclusive) ------------------------------------------
  // The variable at `oid`: incremental, then base, then definition files in list order. PSR_OK with
  // `*node` and `*source` (kSourceIncremental, kSourceBase, kSourceDefinition);
  // PSR_STORE_UNAVAILABLE; PSR_NOT_FOUND. Checks the level. `*node` stays valid while the lock is
  // held. Allocates nothing.
  int32_t getVariable(const PolicyOid& oid, const PolicyNode** node, uint32_t* source);

  // The first identifier of the sorted list at or after `oid` (inclusive) or strictly after it, or
  // nullptr. The list (incremental, base and definition identifiers, each once, in identifier
  // order) is rebuilt here when a change invalidated it; a rebuild that runs out of memory gives
  // nullptr. Valid while the lock is held.
  const PolicyOid* findId(const PolicyOid& oid, bool inclusive);

  // ---- Changes (take `lock` exclusive themselves; REQUIRES: not held by the caller) -------------
  // Sets (or, for a value node of type 0, deletes) one variable. Takes ownership of `node`.
  // PSR_OK (also when the incremental policy already held the value: then no notice and no write),
  // PSR_STORE_UNAVAILABLE, PSR_NOT_FOUND (no definition, the empty identifier), PSR_TYPE_MISMATCH,
  // PSR_FINAL, PSR_CONSTRAINT (also a value that could not be written to the policy file: an
  // IpAddress that is not four dotted octets, an identifier value with a wildcard),
  // PSR_DUPLICATE_ROW, PSR_NO_RESOURCES. On PSR_OK: markDirty and the change list (one entry kind 1
  // per identifier, also every identifier a delete removed) goes to every client but the
  // originator, unless `quiet`. Checks the level.
  int32_t setVariable(PolicyNode&& node, bool quiet, const void* originator);
  // Sets `count` variables all or nothing: each is validated against the state before the call;
  // the first failure (other than "unchanged", which skips that node) is returned with its index in
  // `*failing_index` and nothing is applied. Takes ownership of every node (moved from). Checks the
  // level.
  int32_t setVariables(PolicyNode* nodes, size_t count, bool quiet, const void* originator,
                       size_t* failing_index);

  // ---- Installs (REQUIRES: `lock` held exclusive, or the store still starting) ---------------------
  // Validates `node` against its definition (base entry, else definition files) and, with
  // `insert`, hangs it in the incremental set (ownership passes on PSR_OK only). A value node of
  // type 0 is a delete request: checked (not the root; a definition or incremental entries must
  // exist; nothing removed may be final) but never inserted. Results as setVariable, plus
  // PSR_UNCHANGED.
  int32_t validateAndInsert(PolicyNode* node, bool insert);

  // Makes `new_base` the base (it is left empty), drops the definition files all of whose
  // identifiers it holds (not when it is empty), re-validates the incremental entries against it
  // and, when `changes` is given, adds an entry per effective variable that changed (1), appeared
  // (2) or disappeared (3). Returns the all-kept flag: false when an incremental entry failed
  // validation and was dropped. Memory exhaustion while building `changes` leaves it incomplete.
  bool installBase(PolicySet&& new_base, ChangeListBuilder* changes);
  // Replaces the incremental set by the entries of `loaded` that pass validation (`loaded` is left
  // empty). Change entries and result as installBase.
  bool installIncremental(PolicySet&& loaded, ChangeListBuilder* changes);

  // Puts a loaded definition file at the front of the list. False when memory runs out.
  bool addDefinitionFile(PolicySet&& set, std::u16string_view name);
  // Merges a definition file of the second kind into the extension set (a later variable replaces
  // an earlier one). False when memory runs out (what was merged stays).
  bool addExtensionDefinitions(PolicySet&& set);
  // Frees the extension set (end of the start).
  void discardExtensionSet();
  // Keep only the entries of `set` defined by a definition file or the extension set (start).
  bool filterBase(PolicySet* set);
  // Keep only the entries of `set` defined by a definition file or present in the current base
  // (import). False when memory runs out (set unchanged).
  bool filterImport(PolicySet* set);

  // Whether a change list should be built (a sink with client queues). REQUIRES: `lock` held.
  bool wantsChangeLists();
  // Queues every list of `changes` to the sink (REQUIRES: `lock` not held).
  void queueChanges(ChangeListBuilder& changes, const void* originator);

  // ---- Lazy write ------------------------------------------------------------------------------------
  // Takes `lock` shared, runs the incremental writer on the incremental set, releases. Returns its
  // result (PSR_OK without a writer).
  int32_t writeIncremental();
  void markDirty();
  // Writes a pending change now (system shutdown). REQUIRES: `lock` not held by the caller.
  int32_t flushNow();
  const LazyWriter& lazyWriter() const { return lazy_writer_; }

  // ---- Read access for export and the file-information query (REQUIRES: `lock` held) ----------
  const PolicySet& baseSet() const { return base_set_; }
  const PolicySet& incrementalSet() const { return incremental_set_; }
  const DefinitionList& definitions() const { return definitions_; }
  const PolicySet& extensionSet() const { return extension_set_; }

 private:
  int32_t checkValue(PolicyValue* value, const PolicyValue& definition);
  int32_t checkTable(PolicyTable* table, const PolicyTable& definition);
  int32_t checkDelete(const PolicyOid& oid);
  const PolicyNode* definitionOf(const PolicyOid& oid) const;
  // validateAndInsert without the gate (installs run while the store starts).
  int32_t validateNode(PolicyNode* node, bool insert);
  // Adds a kind 1 entry for `oid` and for every incremental entry a delete of it removes.
  bool addDeleteChanges(const PolicyOid& oid, ChangeListBuilder* changes);
  // Re-validates every entry of `source` into the (empty) incremental set; the entries that fail
  // go to `rejects`. Returns the all-kept flag (false also when `source` could not be taken apart:
  // it is then left as it was and `rejects` empty).
  bool revalidateInto(PolicySet* source, PoolVector<PolicyNode*, kSetTag>* rejects);
  void invalidateSortedIds() { sorted_ids_valid_.store(false); }
  bool rebuildSortedIds();

  platform::kernel::ERESOURCE lock_;
  PolicySet base_set_;
  PolicySet incremental_set_;
  DefinitionList definitions_;
  PolicySet extension_set_;

  std::atomic<int32_t> incremental_state_;
  std::atomic<int32_t> import_state_;
  IncrementalWriter writer_;
  PolicyChangeSink* sink_ = nullptr;

  LazyWriter lazy_writer_;
  bool lazy_writer_created_ = false;
  bool torn_down_ = false;

  // Rebuilt under its own mutex so two readers holding `lock` shared never rebuild at once.
  platform::kernel::FAST_MUTEX sorted_ids_mutex_;
  PoolVector<const PolicyOid*, kSetTag> sorted_ids_;
  std::atomic<bool> sorted_ids_valid_{false};
};

// RAII holds of the store lock.
class PolicyStoreSharedHold {
 public:
  explicit PolicyStoreSharedHold(PolicyStore* store) : store_(store) { store_->lockShared(); }
  ~PolicyStoreSharedHold() { store_->unlock(); }
  PolicyStoreSharedHold(const PolicyStoreSharedHold&) = delete;
  PolicyStoreSharedHold& operator=(const PolicyStoreSharedHold&) = delete;

 private:
  PolicyStore* store_;
};

class PolicyStoreExclusiveHold {
 public:
  explicit PolicyStoreExclusiveHold(PolicyStore* store) : store_(store) { store_->lockExclusive(); }
  ~PolicyStoreExclusiveHold() { store_->unlock(); }
  PolicyStoreExclusiveHold(const PolicyStoreExclusiveHold&) = delete;
  PolicyStoreExclusiveHold& operator=(const PolicyStoreExclusiveHold&) = delete;

 private:
  PolicyStore* store_;
};

}  // namespace policy

#endif  // DRIVER_POLICY_STORE_POLICY_STORE_H_
