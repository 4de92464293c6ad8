// CNameIndex: per indexed package type, what the library knows of each host (its folder under the
// type's directory, the last number used, the index file it was found in), plus the per-type
// number used by the call types that name no host. Also the helpers for LastUsedNameRecord and the
// parser of index files.
#ifndef TRANSFER_NAMERULES_NAME_INDEX_H_
#define TRANSFER_NAMERULES_NAME_INDEX_H_

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/text.h"
#include "transfer/namerules/comm_dir_config.h"
#include "transfer/namerules/namerules.h"

namespace namerules {

// ---- LastUsedNameRecord -------------------------------------------------------------------------

// Bounded read of one of the record's 1040-byte texts.
std::string RecordText(const char (&field)[NAMERULES_TEXT_SIZE]);
// Stores at most 1039 bytes (on a character boundary) and the NUL.
void SetRecordText(char (&field)[NAMERULES_TEXT_SIZE], std::string_view value);

// A record made by the library from a type and a host list: it owns copies of the host names (at
// most 1039 bytes each) and frees them. Not copyable.
class OwnedRecord {
 public:
  OwnedRecord(int16_t type, uint16_t hostCount, const char* const* hosts);
  OwnedRecord(const OwnedRecord&) = delete;
  OwnedRecord& operator=(const OwnedRecord&) = delete;
  LastUsedNameRecord* get() { return &record_; }
  const LastUsedNameRecord* get() const { return &record_; }
  const std::vector<std::string>& hosts() const { return hosts_; }

 private:
  LastUsedNameRecord record_{};
  std::vector<std::string> hosts_;
  std::vector<char*> pointers_;
};

// The record's fixed 3130-byte exchange form: size, type and host count (little-endian 16-bit), a
// 32-bit host-array slot (written as 0: a pointer means nothing outside its process) and the three
// 1040-byte texts.
inline constexpr size_t kRecordWireSize = NAMERULES_LAST_USED_NAME_RECORD_SIZE;
std::array<uint8_t, kRecordWireSize> EncodeRecord(const LastUsedNameRecord& record);
// Fills size, type, host count and the texts (each cut at its first NUL, at most 1039 bytes);
// hosts become null. False when `bytes` is not exactly 3130 bytes or the size field is not 3130.
bool DecodeRecord(std::string_view bytes, LastUsedNameRecord* record);

// ---- Index files ----------------------------------------------------------------------------------

// Result of looking for a host in the text of one index file.
struct IndexLookup {
  enum Kind { kNoMatch, kFolder, kChain, kMissingL, kUnsafe } kind = kNoMatch;
  std::string host;   // the matching "H" line's host
  std::string value;  // the "L" value: the host's folder, or the next index file's name
};

// True when an "L" value names another index file: longer than two characters and ending in "idx"
// (any case).
bool IsChainValue(std::string_view value);

// Scans index-file lines (as read in text mode) for the first "H" line whose text equals one of
// `hosts` exactly, and reads the "L" line after it. A folder value must stay inside the type's
// directory and a chained index file must be a plain file name; otherwise kUnsafe.
IndexLookup ScanIndex(const std::vector<std::string>& lines, const std::vector<std::string>& hosts);

// ---- The cache ------------------------------------------------------------------------------------

class CNameIndex {
 public:
  CNameIndex() = default;
  CNameIndex(const CNameIndex&) = delete;
  CNameIndex& operator=(const CNameIndex&) = delete;

  // One empty entry per indexed type of `config`. False when the configuration has no types.
  bool SetUp(const CCommDirConfig& config);
  void Clear();

  // The lock of the whole index. Name compilation holds it from the cache lookup to the storing
  // of the new number; the operations below take it themselves (it is recursive).
  std::recursive_mutex& mutex() { return mu_; }

  // Set (under the lock) when a reload replaced this index; a compilation that finds it set starts
  // again on the current index.
  bool retired() const { return retired_; }
  void Retire() { retired_ = true; }

  int EntryOf(int16_t type);
  // Result codes as the library's: 0, -15, -3, -8, -6 (and -10 for Fetch).
  int16_t Store(const LastUsedNameRecord* record);
  int16_t Fetch(LastUsedNameRecord* record);
  int16_t Forget(const LastUsedNameRecord* record);
  // REQUIRES: the lock is held by the caller.
  int16_t GetTypeNumber(int16_t type, std::string* out);
  int16_t SetTypeNumber(int16_t type, std::string_view text);

 private:
  struct HostEntry {
    std::string indexFile, hostFolder, lastNumber;
  };
  struct Entry {
    int16_t type = 0;
    std::map<std::string, HostEntry, platform::text::LessNoCase> hosts;
    std::string typeNumber;
  };
  int16_t Check(const LastUsedNameRecord* record, Entry** entry);

  std::recursive_mutex mu_;
  std::vector<Entry> entries_;
  bool retired_ = false;
};

}  // namespace namerules

#endif  // TRANSFER_NAMERULES_NAME_INDEX_H_
