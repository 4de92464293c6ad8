// The library's process-wide state and the internal operations that several exports share.
#ifndef TRANSFER_NAMERULES_LIBRARY_STATE_H_
#define TRANSFER_NAMERULES_LIBRARY_STATE_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/sync/sync.h"
#include "transfer/namerules/comm_dir_config.h"
#include "transfer/namerules/name_index.h"

namespace namerules {

// The terminate event, closed when the last user lets it go (a wait in progress keeps it).
using EventRef = std::shared_ptr<platform::KernelObjectTag>;

// What an export works with: a consistent copy of the library state taken at its start. The
// configuration and index it holds stay alive while the export runs, even when a reload replaces
// them meanwhile.
struct Snapshot {
  int mode = 0;
  bool http = false;
  std::string root;   // ends in its separator
  std::string local;  // ends in "\"
  std::shared_ptr<const CCommDirConfig> config;
  std::shared_ptr<CNameIndex> index;
  EventRef terminate;

  bool loaded() const { return config != nullptr && index != nullptr; }
  char RootSeparator() const { return http ? '/' : '\\'; }
};

// Lock order, wherever more than one is held: State::reload_mu, then a CNameIndex's mutex, then
// State::mu. State::mu is held only to copy or swap pointers.
struct State {
  std::mutex reload_mu;  // serialises Initialize, Uninitialize, UpdateConfig and reloads
  platform::Mutex mu;
  Snapshot current GUARDED_BY(mu);
};

State& GetState();
Snapshot TakeSnapshot();

// Reloads "commdir.cfg" from the local directory (or `path`) as the library does for an unknown
// type; keeps the current configuration when the version is unchanged or the file is bad.
int16_t Reload(const char* path);

// Path builders. False when the directory is unknown or has no path / there is no transaction
// directory.
bool DirFolder(const Snapshot& s, int16_t dir, std::string* out);
bool TransactionFolder(const Snapshot& s, int16_t dir, std::string* out);

// Internal forms of the exports that others call.
int16_t IsLockedByAdmin(const Snapshot& s, int16_t type, int32_t limit_seconds);
int16_t ReadIndex(const Snapshot& s, LastUsedNameRecord* record);
int16_t GetBiggestName(const Snapshot& s, int16_t call_type, int16_t type, uint16_t host_count,
                       const char* const* hosts);
int16_t GetBiggestNameEx(const Snapshot& s, int16_t call_type, int16_t type, uint16_t host_count,
                         const char* const* hosts, uint32_t* number);
// `capacity` is the caller's buffer in bytes: a name of `capacity` bytes or more (it needs its NUL)
// gives -5, and an indexed name then remembers no number.
int16_t CompileName(int16_t call_type, int16_t type, uint16_t part_count,
                    const char* const* parts, const char* source, std::string* name,
                    size_t capacity = SIZE_MAX);

// Copies `text` out by the library's rule: 0 when it fits (with its NUL), else -5; the length is
// set in both cases. -3 for null pointers.
int16_t CopyOut(std::string_view text, char* buffer, uint16_t* length);

}  // namespace namerules

#endif  // TRANSFER_NAMERULES_LIBRARY_STATE_H_
