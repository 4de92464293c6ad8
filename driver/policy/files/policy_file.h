// One file of the policy store (base policy, incremental policy, its backup, a staged file, a
// definition file) and the one loader they all go through; and the DSA public key file that
// signed base policies are verified with.
//
// A file is read whole into memory once per load, and the signature check, the parser and (for an
// import) the copy into the base file all use those same bytes, so a file changed on disk between
// the steps cannot pass the check with one content and be installed with another.
#ifndef DRIVER_POLICY_FILES_POLICY_FILE_H_
#define DRIVER_POLICY_FILES_POLICY_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "driver/policy/files/signature.h"
#include "driver/policy/store/policy_set.h"
#include "driver/policy/text/policy_text_parser.h"
#include "driver/policy/value/pool_allocator.h"
#include "platform/kernel/kernel.h"

namespace policy {

inline constexpr uint32_t kFileTag = platform::kernel::PoolTag("Pfil");
using FileBytes = PoolVector<uint8_t, kFileTag>;

// loadPolicyFile mode bits.
inline constexpr uint32_t kLoadKeepOpen = 0x01;        // open read/write, keep open on success
inline constexpr uint32_t kLoadVerify = 0x02;          // verify the signature (with a key)
inline constexpr uint32_t kLoadHeader = 0x04;          // the text must have a header; keep it
inline constexpr uint32_t kLoadParseOnly = 0x08;       // build no set
inline constexpr uint32_t kLoadShareRead = 0x10;       // share reading while kept open
inline constexpr uint32_t kLoadKeepOnFailure = 0x20;   // keep open after a failed load too

// The callers' modes.
inline constexpr uint32_t kModeBaseAtStart = 0x37;
inline constexpr uint32_t kModeImportCandidate = 0x17;
inline constexpr uint32_t kModeStagedBase = 0x1E;
inline constexpr uint32_t kModeIncremental = 0x01;
inline constexpr uint32_t kModeStagedIncremental = 0x09;
inline constexpr uint32_t kModeDefinition = 0x00;
inline constexpr uint32_t kModeStagedDefinition = 0x08;

// The public key object. Not thread-safe; the store's start and its lock order the users.
class PublicKeyObject {
 public:
  PublicKeyObject() = default;
  // Closes the key file.
  ~PublicKeyObject();
  PublicKeyObject(const PublicKeyObject&) = delete;
  PublicKeyObject& operator=(const PublicKeyObject&) = delete;

  // Drops the key and closes its file; state -477.
  void reset();
  bool loaded() const { return state == 0; }

  platform::kernel::WideString path;
  platform::kernel::KernelFile keptFile = platform::kernel::kNoFile;  // open without sharing
  files::DsaKey key;
  FileBytes raw;  // the key file's bytes
  int32_t state = -477;
};

// Loads the key file at `path` (device form) into `key`, dropping any previous key first. The
// file is opened for reading without sharing and kept open while the key lives. Returns the key's
// new state: 0; -480 cannot open or read; -468 empty; -4 no memory; -479 malformed DER or not four
// INTEGERs; -478 not a DSA key this system verifies with (see parseDsaPublicKey). PASSIVE_LEVEL.
int32_t loadPublicKey(PublicKeyObject* key, std::u16string_view path);

// One policy file. Not thread-safe; the store's lock (or the start) orders the users.
class PolicyFile {
 public:
  PolicyFile() = default;
  // Closes a kept file; wipes the bytes kept from the last load.
  ~PolicyFile();
  PolicyFile(const PolicyFile&) = delete;
  PolicyFile& operator=(const PolicyFile&) = delete;

  // Closes the kept file, if any.
  void closeKept();
  bool keepsFile() const { return keptFile != platform::kernel::kNoFile; }

  platform::kernel::WideString path;  // device form
  PolicyHeader header;                // base and staged files (mode bit 2)
  platform::kernel::KernelFile keptFile = platform::kernel::kNoFile;
  uint32_t keptShareMode = 0;         // the share mode keptFile was opened with
  int32_t state = -475;               // -475 until loaded, then 0 or the load's result

  // Of the last load: how the open went (STATUS_SUCCESS or the open's failure), and the bytes
  // read when the caller asked to keep them.
  platform::kernel::NTSTATUS openStatus = platform::kernel::STATUS_SUCCESS;
  FileBytes bytes;
};

struct LoadResult {
  int32_t result = 0;
  uint32_t line = 0;  // where the parser stopped (0 when it did not run)
};

// Options of loadPolicyFile beyond the mode.
struct LoadOptions {
  // Keep the bytes read in file->bytes (an import copies them).
  bool keepBytes = false;
  // Refuse a file that holds no signature block even when it is empty (an import or a staged base
  // must carry a valid signature; an empty base at start loads as an empty base).
  bool requireSignature = false;
};

// The one loader. `path` (device form), when given, replaces the file's path; an empty path, or
// none given and none kept, is -475. Mode bits as above; `key` is used with kLoadVerify when it is
// loaded (state 0), else the block is only skipped. `set` receives the variables in text order (a
// later one replaces an earlier one of the same identifier) unless kLoadParseOnly; it may be
// nullptr then. Results: 0; -475; -480 (open or read failure, no signature block); the
// verification's -476/-479; the parser's -470..-473 or -4, with the line where reading stopped;
// -4 when memory runs out. Any file kept from an earlier load is closed first. On success the
// file is kept open with kLoadKeepOpen, on failure with kLoadKeepOnFailure; `state` := the result.
// PASSIVE_LEVEL.
LoadResult loadPolicyFile(PolicyFile* file, const std::u16string_view* path, uint32_t mode,
                          const PublicKeyObject* key, PolicySet* set,
                          const LoadOptions& options = LoadOptions());

// Overwrites the bytes (policy text can hold share and server passwords) and frees them.
void releaseFileBytes(FileBytes* bytes);

// Reads the whole file behind `handle` from its start into `out`. 0, -480 (size unknown or short
// read) or -4. Leaves the file position at 0.
int32_t readWholeFile(platform::kernel::KernelFile handle, FileBytes* out);

}  // namespace policy

#endif  // DRIVER_POLICY_FILES_POLICY_FILE_H_
