// The files behind one policy store: reading the driver's parameters, loading everything in order
// when the driver starts (public key, definition files, signed base policy, incremental policy
// with recovery from its backup), importing a new signed base policy and staging a file.
//
// The store object itself (sets, validation, change lists, lazy writer) is the caller's
// PolicyStore; this object holds the file objects and the key and installs what it loads through
// the store's operations.
//
// Files that hold incremental policy (the incremental file and its backup) can carry share and
// server passwords, so they are kept readable and writable by their owner only.
#ifndef DRIVER_POLICY_FILES_POLICY_STORE_FILES_H_
#define DRIVER_POLICY_FILES_POLICY_STORE_FILES_H_

#include <cstdint>
#include <memory>
#include <string_view>

#include "driver/policy/files/parameters.h"
#include "driver/policy/files/policy_file.h"
#include "driver/policy/store/policy_store.h"

namespace policy {

// Staging types.
inline constexpr uint32_t kStageBase = 0;
inline constexpr uint32_t kStageIncremental = 1;
inline constexpr uint32_t kStageDefinition = 2;

class PolicyStoreFiles {
 public:
  // `store` must outlive this object. REQUIRES: the store is new (nothing installed).
  explicit PolicyStoreFiles(PolicyStore* store);
  // Tears the store's lazy writer down first (it writes through the incremental file object),
  // then closes the files.
  ~PolicyStoreFiles();
  PolicyStoreFiles(const PolicyStoreFiles&) = delete;
  PolicyStoreFiles& operator=(const PolicyStoreFiles&) = delete;

  // Reads the parameters under the service key at `service_key_path` and loads everything, in
  // this order: lazy writer, public key, "*.qpf" then "*.qpx" definition files, base policy,
  // incremental policy and backup with recovery, install of the incremental policy. Returns 0, or
  // -509 when the parameters cannot be read or the lazy writer cannot be made. Call once, before
  // any request. PASSIVE_LEVEL.
  int32_t start(std::u16string_view service_key_path);

  // Verifies the signed base policy at `path` (device form) and makes it the base: the file is
  // copied into the base file (written beside it, flushed and renamed over it, then read back and
  // compared), the new base installed and the change list queued. The candidate must carry a valid
  // signature (an empty file is refused). Results: 0; -477 no key; the load's failure and line; -480
  // when the base file cannot be replaced (the old base, its file and its state stay). Takes the
  // store lock exclusive. PASSIVE_LEVEL.
  LoadResult importBase(std::u16string_view path);

  // Loads `path` only to check it: type 0 a signed base policy (mode 0x1E; kept as the staged file
  // on success, with its header), type 1 an incremental policy (0x09), type 2 a definition file
  // (0x08). Results and line of the load; -477 for type 0 without a key. Takes the store lock
  // exclusive. PASSIVE_LEVEL.
  LoadResult stageFile(std::u16string_view path, uint32_t type);

  // State for the file-information query and tests. REQUIRES: the store lock held (after start).
  const files::PolicyFileParameters& parameters() const { return parameters_; }
  const PolicyFile& baseFile() const { return base_; }
  const PolicyFile& incrementalFile() const { return incremental_; }
  const PolicyFile* stagedFile() const { return staged_.get(); }
  const PublicKeyObject& publicKey() const { return key_; }

 private:
  void loadDefinitionFiles(std::u16string_view directory);
  void loadBase();
  void loadIncremental();
  // Writes `set` to `file` (incremental or backup) as the writer does, keeping the file readable
  // by its owner only.
  int32_t writeFile(PolicyFile* file, const PolicySet& set);
  // Copies the candidate's bytes into the base file. 0 or -480.
  int32_t replaceBaseFile(const FileBytes& bytes);

  PolicyStore* store_;
  files::PolicyFileParameters parameters_;
  PolicyFile base_;
  PolicyFile incremental_;
  PolicyFile backup_;
  std::unique_ptr<PolicyFile> staged_;
  PublicKeyObject key_;
};

// The driver's start: `files` built over `store` reads its parameters and loads everything (see
// PolicyStoreFiles::start). 0 or -509.
int32_t PolicyStoreStart(PolicyStore* store, PolicyStoreFiles* files,
                         std::u16string_view service_key_path);

// Makes the file at `device_path` readable and writable by its owner only, creating it empty when
// it does not exist. False when it cannot be created or its permissions cannot be set.
bool restrictToOwner(std::u16string_view device_path, bool create);

}  // namespace policy

#endif  // DRIVER_POLICY_FILES_POLICY_STORE_FILES_H_
