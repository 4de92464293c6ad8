// Name compilation and the search for the largest number in a host's folder.
#include <cstdio>
#include <cstring>

#include "transfer/namerules/file_ops.h"
#include "transfer/namerules/library_state.h"
#include "transfer/namerules/mbcs.h"

namespace namerules {
namespace {

// Leading decimal digits as an unsigned 32-bit value (saturating); 0 without digits.
uint32_t LeadingNumber(std::string_view text) {
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xFFFFFFFFu) v = 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(v);
}

bool ContainsDotDot(const char* part) { return strstr(part, "..") != nullptr; }

// Appends `sep` when the name is longer than one character and does not end in it.
void AppendSepIfLong(std::string& n, char sep) {
  if (n.size() > 1) mbcs::AppendSeparator(n, sep);
}

// Holds the write lock of a name index, unless a reload retired that index meanwhile.
class IndexHold {
 public:
  explicit IndexHold(const std::shared_ptr<CNameIndex>& index) {
    index->mutex().lock();
    if (index->retired()) {
      index->mutex().unlock();
      return;
    }
    held_ = index;
  }
  ~IndexHold() { release(); }
  IndexHold(const IndexHold&) = delete;
  IndexHold& operator=(const IndexHold&) = delete;
  bool held() const { return held_ != nullptr; }
  void release() {
    if (held_) held_->mutex().unlock();
    held_.reset();
  }

 private:
  std::shared_ptr<CNameIndex> held_;
};

// Answer of one compilation attempt whose index was replaced before it could be locked.
constexpr int16_t kRetry = 1;
constexpr int kMaxAttempts = 100;

int16_t CompileOnce(int16_t call_type, int16_t type, uint16_t part_count,
                    const char* const* parts, const char* source, std::string* name,
                    size_t capacity);

}  // namespace

int16_t CompileName(int16_t call_type, int16_t type, uint16_t part_count,
                    const char* const* parts, const char* source, std::string* name,
                    size_t capacity) {
  // A reload that replaces the name index retires the old one; a compilation that finds its index
  // retired starts again on the current configuration and index.
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    int16_t rc = CompileOnce(call_type, type, part_count, parts, source, name, capacity);
    if (rc != kRetry) return rc;
  }
  return -1;
}

namespace {

int16_t CompileOnce(int16_t call_type, int16_t type, uint16_t part_count,
                    const char* const* parts, const char* source, std::string* name,
                    size_t capacity) {
  // 1. Arguments and state.
  if (part_count > 0 && parts == nullptr) return -3;
  for (uint16_t i = 0; i < part_count; ++i) {
    if (parts[i] == nullptr || parts[i][0] == '\0') return -3;
  }
  Snapshot s = TakeSnapshot();
  if (!s.loaded()) return -15;
  if (call_type < 0 || call_type > 3) return -3;
  if (call_type == 1 && s.mode != 1) return -3;
  // 2. Separators.
  const char sep = (call_type == 0 && s.http) ? '/' : '\\';
  const char other = sep == '/' ? '\\' : '/';
  // 3. Unknown type: reload once.
  if (!s.config->TypeExists(type)) {
    if (int16_t rc = Reload(nullptr)) return rc;
    s = TakeSnapshot();
    if (!s.loaded()) return -15;
    if (!s.config->TypeExists(type)) return -6;
  }
  const CCommDirConfig& config = *s.config;
  const PackageTypeRecord& t = *config.FindType(type);
  // 4. Method.
  int32_t m = t.method;
  if (m == 0) return -9;
  if (call_type == 2 || call_type == 3) m = kMethodJoined;
  // 5. Parts that are joined into the path must not climb out of it.
  if (m == kMethodJoined || m == kMethodChecksum) {
    for (uint16_t i = 0; i < part_count; ++i) {
      if (ContainsDotDot(parts[i])) return -21;
    }
  }
  // 6. Provide-name rule.
  const int32_t r = t.provideName;
  if (source == nullptr && type != 4 && r == 0 && (call_type == 0 || call_type == 1)) return -3;
  // 7. Name ending.
  const std::string& e = t.name;
  if (e.empty() && r == 2) return -9;
  // 8. Base name.
  std::string b;
  if (source != nullptr && source[0] != '\0' && m != kMethodChecksum) {
    mbcs::PathParts p = mbcs::SplitPath(source);
    bool unc = p.dir.size() >= 2 && p.dir[0] == sep && p.dir[1] == sep;
    if (call_type != 1 || !p.drive.empty() || unc) {
      b = p.fname + p.ext;
    } else {
      b = p.dir + p.fname + p.ext;
    }
  } else if (source != nullptr && r != 2) {
    b = source;
  }
  if (!b.empty() && b[0] == sep) b.erase(0, 1);
  // 9. Folder of the type.
  const CommDirRecord* dir = config.FindDir(t.subDir);
  if (dir == nullptr || dir->path.empty()) return -9;
  std::string n = call_type == 1 ? s.local : s.root;
  if (call_type == 3) {
    if (config.transactionDir().empty()) return -9;
    n += config.transactionDir();
    n.push_back(sep);
  }
  n += dir->path;
  mbcs::ReplaceChar(n, other, sep);
  AppendSepIfLong(n, sep);

  if (m == kMethodJoined) {
    // 10. Joined parts.
    for (uint16_t i = 0; i < part_count; ++i) {
      n += parts[i];
      n.push_back(sep);
    }
    if (r == 2) {
      n += e;
    } else if (!b.empty()) {
      n += b;
      if (call_type == 2 || call_type == 3) n += e;
    }
    *name = std::move(n);
    return 0;
  }
  if (m == kMethodChecksum) {
    // 11. Content checksum.
    if (part_count > 0) {
      n += parts[0];
    } else {
      if (source == nullptr || source[0] == '\0') return -3;
      uint32_t crc = fileops::FileCrc32(source);
      if (crc == 0) return -3;
      char hex[16];
      snprintf(hex, sizeof hex, "%x", crc);
      n += hex;
    }
    n += e;
    *name = std::move(n);
    return 0;
  }
  if (m != kMethodIndexed) return -3;  // 13.

  // 14. Indexed: the host's folder and next number, under the index's write lock.
  OwnedRecord rec(type, part_count, parts);
  IndexHold hold(s.index);
  if (!hold.held()) return kRetry;
  CNameIndex& index = *s.index;
  int16_t rc = index.Fetch(rec.get());
  if (s.mode == 2) {
    if (rc == -10) {
      rc = ReadIndex(s, rec.get());
      if (rc == 0) rc = index.Store(rec.get());
    }
    if (rc != 0) return rc;
  } else if (rc != 0 && (call_type == 0 || type == 4)) {
    return rc;
  }
  std::string host_folder = RecordText(rec.get()->hostFolder);
  // The folder comes from index files and from callers: it must stay inside the type's directory.
  if (!mbcs::IsContainedRelative(host_folder)) return -21;
  if (call_type == 0) {
    n += host_folder;
  } else if (type == 4) {
    mbcs::PathParts p = mbcs::SplitPath(host_folder);
    if (!p.fname.empty() || !p.ext.empty()) n += p.fname + p.ext;
  }
  if (r == -1) return -9;
  if (r == 0) {
    hold.release();
    if (type != 4 && !b.empty()) {
      if (n.size() > 1 && !mbcs::EndsWithChar(n, sep)) n.push_back(sep);
      n += b;
    }
    *name = std::move(n);
    return 0;
  }
  if (n.size() > 1 && !mbcs::EndsWithChar(n, sep)) n.push_back(sep);
  std::string number;
  if (r == 1) {
    std::string last;
    if (call_type != 0) {
      if (index.GetTypeNumber(type, &last) != 0) return -13;
    } else {
      last = RecordText(rec.get()->lastNumber);
      if (last.empty()) {
        if (s.mode == 1) return -13;
        uint32_t biggest = 0;
        if (GetBiggestNameEx(s, 0, type, part_count, parts, &biggest) != 0) return -13;
        last = std::to_string(biggest);
        SetRecordText(rec.get()->lastNumber, last);
      }
    }
    size_t dot = last.find('.');
    if (dot != std::string::npos) last.resize(dot);
    number = std::to_string(static_cast<uint64_t>(LeadingNumber(last)) + 1);
    n += number;
    if (call_type == 0) SetRecordText(rec.get()->lastNumber, number);
  }
  if (e.empty()) return -9;
  n += e;
  // A name the caller cannot take must not use up its number.
  if (n.size() >= capacity) return -5;
  *name = std::move(n);
  if (r == 1) {
    // A failure to remember the number does not change the answer.
    if (call_type == 0) {
      index.Store(rec.get());
    } else {
      index.SetTypeNumber(type, number);
    }
  }
  return 0;
}

}  // namespace

int16_t GetBiggestName(const Snapshot& s, int16_t call_type, int16_t type, uint16_t host_count,
                       const char* const* hosts) {
  if (!s.loaded()) return -15;
  const CCommDirConfig& config = *s.config;
  if (config.ProvideName(type) != 1) return -18;
  const PackageTypeRecord& t = *config.FindType(type);
  const CommDirRecord* dir = config.FindDir(t.subDir);
  if (dir == nullptr || dir->path.empty()) return -9;
  const char sep = (call_type == 0 && s.http) ? '/' : '\\';
  std::string f = (call_type == 0 ? s.root : s.local) + dir->path;
  mbcs::AppendSeparator(f, sep);
  if (t.name.empty()) return -9;
  OwnedRecord rec(type, host_count, hosts);
  if (call_type == 0) {
    if (int16_t rc = s.index->Fetch(rec.get())) return rc;
    std::string folder = RecordText(rec.get()->hostFolder);
    if (!mbcs::IsContainedRelative(folder)) return -21;
    f += folder;
  }
  if (int16_t rc = fileops::CheckAccess(f)) return rc;
  std::string pattern = f;
  mbcs::AppendSeparator(pattern, sep);
  pattern += "*" + t.name;
  std::vector<std::string> names;
  if (int16_t rc = fileops::ListFiles(pattern, &names)) return rc;
  uint32_t biggest = 0;
  for (const std::string& found : names) {
    mbcs::PathParts p = mbcs::SplitPath(found);
    uint32_t v = LeadingNumber(p.fname);
    if (v > biggest) biggest = v;
  }
  std::string text = std::to_string(biggest);
  if (call_type == 0) {
    SetRecordText(rec.get()->lastNumber, text);
    return s.index->Store(rec.get());
  }
  std::lock_guard<std::recursive_mutex> hold(s.index->mutex());
  return s.index->SetTypeNumber(type, text);
}

int16_t GetBiggestNameEx(const Snapshot& s, int16_t call_type, int16_t type, uint16_t host_count,
                         const char* const* hosts, uint32_t* number) {
  int16_t rc = GetBiggestName(s, call_type, type, host_count, hosts);
  if (rc != 0 || number == nullptr) return rc;
  std::string text;
  if (call_type == 0) {
    OwnedRecord rec(type, host_count, hosts);
    if (int16_t f = s.index->Fetch(rec.get())) return f;
    text = RecordText(rec.get()->lastNumber);
  } else {
    if (s.mode == 2) return -3;
    std::lock_guard<std::recursive_mutex> hold(s.index->mutex());
    if (s.index->GetTypeNumber(type, &text) != 0) return -13;
  }
  *number = LeadingNumber(text);
  return 0;
}

}  // namespace namerules
