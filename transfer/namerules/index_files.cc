// Reading the index files for a host, and rebuilding the transaction copies from a host list.
#include <algorithm>

#include "platform/text/text.h"
#include "transfer/namerules/file_ops.h"
#include "transfer/namerules/library_state.h"
#include "transfer/namerules/mbcs.h"

namespace namerules {
namespace {

constexpr char kMasterIndex[] = "master.idx";
// Index files a single lookup may read before it gives up: enough for any sensible chain, and a
// bound for chains that loop.
constexpr int kMaxIndexReads = 16;

std::string StripLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return std::string(line);
}

// A host of a host list becomes a folder name inside the transaction folder: one plain level.
bool IsPlainFolderName(std::string_view host) {
  return !host.empty() && host != "." && mbcs::IsContainedRelative(host) &&
         mbcs::FindLastSeparator(host) == std::string_view::npos;
}

}  // namespace

int16_t ReadIndex(const Snapshot& s, LastUsedNameRecord* record) {
  if (record == nullptr) return -3;
  const CCommDirConfig& config = *s.config;
  if (config.Method(record->type) != kMethodIndexed || s.index->EntryOf(record->type) < 0) {
    return -6;
  }
  if (record->hostCount == 0 || record->hosts == nullptr) return -3;
  std::vector<std::string> hosts;
  for (uint16_t i = 0; i < record->hostCount; ++i) {
    if (record->hosts[i] != nullptr) hosts.emplace_back(record->hosts[i]);
  }
  for (int reads = 0; reads < kMaxIndexReads; ++reads) {
    std::string folder;
    if (!DirFolder(s, config.DirOfType(record->type), &folder)) return -6;
    std::string file = RecordText(record->indexFile);
    const bool master = file.empty();
    if (master) file = kMasterIndex;
    if (int16_t rc = IsLockedByAdmin(s, record->type, s.mode == 1 ? -1 : 0)) return rc;
    std::vector<std::string> lines;
    if (int16_t rc = fileops::ReadLines(folder + file, &lines)) return rc;
    IndexLookup found = ScanIndex(lines, hosts);
    switch (found.kind) {
      case IndexLookup::kNoMatch:
        if (!master) {
          SetRecordText(record->indexFile, "");
          continue;
        }
        s.index->Forget(record);
        return -7;
      case IndexLookup::kMissingL:
        return -4;
      case IndexLookup::kUnsafe:
        return -21;
      case IndexLookup::kChain:
        SetRecordText(record->indexFile, found.value);
        continue;
      case IndexLookup::kFolder:
        SetRecordText(record->hostFolder, found.value);
        return 0;
    }
  }
  // The chain never reached the host's folder (it loops, or keeps sending the lookup back).
  s.index->Forget(record);
  return -7;
}

int16_t FinishPD(const char* path) {
  if (path == nullptr || path[0] == '\0') return -3;
  Snapshot s = TakeSnapshot();
  if (!s.loaded()) return -15;
  std::vector<std::string> lines;
  if (int16_t rc = fileops::ReadLines(path, &lines)) return rc;

  struct Host {
    std::string name, value;
  };
  std::vector<Host> hosts;
  bool bad = false;
  for (size_t i = 0; i < lines.size() && !bad; i += 2) {
    if (lines[i].empty() || lines[i][0] != 'H') {
      bad = true;
      break;
    }
    std::string host = StripLineEnd(std::string_view(lines[i]).substr(1));
    if (i + 1 >= lines.size()) break;  // the file ends directly after an "H" line
    if (lines[i + 1].empty() || lines[i + 1][0] != 'L') {
      bad = true;
      break;
    }
    // Host names come from outside and name folders that are made and removed below.
    if (!IsPlainFolderName(host)) {
      bad = true;
      break;
    }
    for (const Host& h : hosts) bad = bad || mbcs::EqualNoCase(h.name, host);
    hosts.push_back({host, StripLineEnd(std::string_view(lines[i + 1]).substr(1))});
  }
  if (bad) return -1;
  if (s.config->DirCount() == 0) return 0;
  std::stable_sort(hosts.begin(), hosts.end(), [](const Host& a, const Host& b) {
    return mbcs::CompareNoCase(a.name, b.name) < 0;
  });

  std::lock_guard<std::recursive_mutex> hold(s.index->mutex());
  const int16_t type4_dir = s.config->DirOfType(4);
  for (const CommDirRecord& d : s.config->dirs()) {
    if (d.kind != kDirIndexed || d.number == type4_dir) continue;
    std::string folder;
    if (!TransactionFolder(s, d.number, &folder)) return -1;
    std::string sub = s.config->transactionDir() + "\\" + d.path;
    if (fileops::MakeFolders(s.root, sub) != 0) return -1;
    if (fileops::Copy(folder + kMasterIndex, path) != 0) return -1;
    for (const Host& h : hosts) {
      if (fileops::MakeFolders(folder, h.name) != 0) return -1;
      std::string host_folder = folder + h.name;
      mbcs::AppendSeparator(host_folder, '\\');
      if (d.label.empty() || fileops::WriteWhole(host_folder + d.label, h.value) != 0) return -1;
    }
    std::vector<std::string> subfolders;
    if (fileops::ListSubfolders(folder, &subfolders) != 0) return -1;
    for (const std::string& sf : subfolders) {
      bool listed = false;
      for (const Host& h : hosts) listed = listed || mbcs::EqualNoCase(h.name, sf);
      if (!listed && fileops::RemoveTree(folder + sf) != 0) return -1;
    }
  }
  return 0;
}

}  // namespace namerules
