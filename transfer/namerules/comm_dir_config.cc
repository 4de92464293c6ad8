/*
 * Turns the text of a configuration file into type and directory records and answers queries on
 * them. Load first reads the shared defaults, the column list and the numbered rows, then builds
 * the directories, and last the types, which mark the directories they are indexed in. A type
 * points to its directory by number, so most queries go from type id to type record to directory
 * record. Lookups return pointers into the object's own vectors, which stay valid as long as the
 * configuration lives and is not loaded again.
 */
#include "transfer/namerules/comm_dir_config.h"

#include "transfer/namerules/ini_file.h"
#include "transfer/namerules/mbcs.h"

namespace namerules {
namespace {

constexpr size_t kMaxColumns = 20;

// The order must match kNames in ColumnOf, which casts the index of the matching name to this
// enum.
enum Column { kColTypeId, kColMethod, kColSubDir, kColProvideName, kColName, kColNoSlow, kColMime,
              kColSkip };

Column ColumnOf(std::string_view name) {
  static constexpr std::string_view kNames[] = {"TypeID", "Method", "SubDir", "ProvideName",
                                                 "Name", "NoDownloadOverSlowConnection",
                                                 "MIMEType"};
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if (mbcs::EqualNoCase(name, kNames[i])) return static_cast<Column>(i);
  }
  // An unknown column keeps its place in the list, so the fields after it still line up with their
  // own columns.
  return kColSkip;
}

// Splits a comma-separated row: blanks before a field are skipped, blanks after it dropped, and
// double-byte characters are stepped over whole.
std::vector<std::string> SplitFields(std::string_view text, size_t max_fields) {
  std::vector<std::string> fields;
  size_t i = 0;
  // With <= a trailing comma still yields its empty last field: "4 , 2," gives "4", "2" and "". An
  // empty text gives one empty field.
  while (i <= text.size() && fields.size() < max_fields) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t start = i;
    while (i < text.size() && !(text[i] == ',' && mbcs::CharLen(text, i) == 1)) {
      i += mbcs::CharLen(text, i);
    }
    std::string_view field = text.substr(start, i - start);
    while (!field.empty() && (field.back() == ' ' || field.back() == '\t')) field.remove_suffix(1);
    fields.emplace_back(field);
    if (i >= text.size()) break;
    ++i;  // the comma
  }
  return fields;
}

// Lets "\in" in the file count as the relative path "in" instead of being rejected as a rooted
// one.
std::string StripLeadingSeparators(std::string_view s) {
  while (!s.empty() && (s.front() == '\\' || s.front() == '/')) s.remove_prefix(1);
  return std::string(s);
}

}  // namespace

// The -4 returns all come before dirs_ and types_ are touched, so a failed load leaves both as
// they were; rejected_ may already have gained entries.
int16_t CCommDirConfig::Load(std::string_view bytes) {
  IniFile ini(bytes);
  // Texts that name a place below the communication root must stay below it.
  auto contained = [this](std::string value, const char* what) {
    if (mbcs::IsContainedRelative(value)) return value;
    rejected_.push_back(std::string(what) + "=" + value);
    return std::string();
  };

  CommDirRecord defaults;
  defaults.lockFile = contained(ini.GetString("Access", "LockFile"), "LockFile");
  defaults.lockTimeout = ini.GetInt("Access", "LockTimeout", 0);
  defaults.lockUpdatePeriod = ini.GetInt("Access", "LockUpdatePeriod", 0);
  defaults.label = contained(ini.GetString("Access", "Label"), "Label");
  defaults.hostAccess = static_cast<uint16_t>(ini.GetInt("Access", "HostAccess", 0));

  std::string params = ini.GetString("Packages", "Params");
  if (params.empty()) return -4;
  std::vector<Column> columns;
  for (const std::string& name : SplitFields(params, kMaxColumns)) {
    if (name.empty()) return -4;
    columns.push_back(ColumnOf(name));
  }

  std::vector<std::string> rows;
  // Numbering must start at 1 and have no gaps: with Type1, Type2 and Type4, the last is not read.
  // The Dir entries below follow the same rule.
  for (unsigned n = 1;; ++n) {
    std::string row = ini.GetString("Packages", "Type" + std::to_string(n));
    if (row.empty()) break;
    rows.push_back(std::move(row));
  }
  if (rows.empty()) return -4;
  std::vector<std::string> dir_paths;
  for (unsigned n = 1;; ++n) {
    std::string path = ini.GetString("Dirs", "Dir" + std::to_string(n));
    if (path.empty()) break;
    dir_paths.push_back(std::move(path));
  }
  if (dir_paths.empty()) return -4;

  dirs_.clear();
  for (size_t i = 0; i < dir_paths.size(); ++i) {
    CommDirRecord d = defaults;
    d.number = static_cast<int16_t>(i + 1);
    std::string section = "AccessDir" + std::to_string(i + 1);
    // A rejected path leaves the record in place with an empty path, so later directories keep
    // their numbers; CompileName answers -9 for such a directory.
    d.path = contained(StripLeadingSeparators(dir_paths[i]), "Dir");
    std::string lock = ini.GetString(section, "LockFile");
    // A rejected override does not fall back to the default: the directory then has no lock file
    // at all. The label works alike.
    if (!lock.empty()) d.lockFile = contained(lock, "LockFile");
    std::string label = ini.GetString(section, "Label");
    if (!label.empty()) d.label = contained(label, "Label");
    // -1 stands for a missing value, so 0 in the section does replace the default, while a
    // negative number leaves it.
    int32_t v = ini.GetInt(section, "LockTimeout", -1);
    if (v >= 0) d.lockTimeout = v;
    v = ini.GetInt(section, "LockUpdatePeriod", -1);
    if (v >= 0) d.lockUpdatePeriod = v;
    v = ini.GetInt(section, "HostAccess", -1);
    if (v >= 0) d.hostAccess = static_cast<uint16_t>(v);
    dirs_.push_back(std::move(d));
  }

  types_.clear();
  for (const std::string& row : rows) {
    PackageTypeRecord t;
    // Fields beyond the columns are dropped, and a short row leaves the remaining members at their
    // defaults, such as "text/plain" for the MIME type.
    std::vector<std::string> fields = SplitFields(row, columns.size());
    for (size_t c = 0; c < fields.size() && c < columns.size(); ++c) {
      const std::string& f = fields[c];
      switch (columns[c]) {
        case kColTypeId: t.typeId = static_cast<int16_t>(ParseDecimal(f)); break;
        case kColMethod: t.method = ParseDecimal(f); break;
        case kColSubDir: t.subDir = static_cast<int16_t>(ParseDecimal(f)); break;
        case kColProvideName: t.provideName = ParseDecimal(f); break;
        case kColName: t.name = mbcs::Truncate(f, 1039); break;
        case kColNoSlow: t.noDownloadOverSlowConnection = ParseDecimal(f) != 0; break;
        case kColMime:
          if (!f.empty()) t.mimeType = mbcs::Truncate(f, 1039);
          break;
        case kColSkip: break;
      }
    }
    // A type's file-name ending becomes part of a path: it must not climb out of its folder.
    if (!mbcs::IsContainedRelative(t.name)) {
      rejected_.push_back("Name=" + t.name);
      t.name.clear();
    }
    if (t.method == kMethodIndexed) {
      // Needs dirs_ to be complete, which is why the types are built after the directories.
      for (CommDirRecord& d : dirs_) {
        if (d.number == t.subDir) {
          d.kind = kDirIndexed;
          break;
        }
      }
    }
    types_.push_back(std::move(t));
  }

  adminLockFile_ = contained(ini.GetString("Access", "AdminLockFile"), "AdminLockFile");
  adminLockTimeout_ = ini.GetInt("Access", "AdminLockTimeout", 0);
  adminLockUpdatePeriod_ = ini.GetInt("Access", "AdminLockUpdatePeriod", 0);
  transactionDir_ = contained(ini.GetString("Dirs", "TransactionDir"), "TransactionDir");
  transactionRecoveryDir_ =
      contained(ini.GetString("Dirs", "TransactionRecoveryDir"), "TransactionRecoveryDir");
  version_ = static_cast<uint16_t>(ini.GetInt("Version", "Version", 0));
  // Without a Version entry, a file with 5 types gets version 5 here, whereas PeekVersion returns
  // 0 for the same bytes.
  if (version_ == 0) version_ = static_cast<uint16_t>(types_.size());
  return 0;
}

uint16_t CCommDirConfig::PeekVersion(std::string_view bytes) {
  return static_cast<uint16_t>(IniFile(bytes).GetInt("Version", "Version", 0));
}

uint16_t CCommDirConfig::IndexedTypeCount() const {
  uint16_t n = 0;
  for (const auto& t : types_) n += t.method == kMethodIndexed ? 1 : 0;
  return n;
}

std::vector<int16_t> CCommDirConfig::IndexedTypes() const {
  std::vector<int16_t> out;
  for (const auto& t : types_) {
    if (t.method == kMethodIndexed) out.push_back(t.typeId);
  }
  return out;
}

std::vector<int16_t> CCommDirConfig::IndexedDirs() const {
  std::vector<int16_t> out;
  for (const auto& d : dirs_) {
    if (d.kind == kDirIndexed) out.push_back(d.number);
  }
  return out;
}

const PackageTypeRecord* CCommDirConfig::FindType(int16_t typeId) const {
  for (const auto& t : types_) {
    if (t.typeId == typeId) return &t;
  }
  return nullptr;
}

const CommDirRecord* CCommDirConfig::FindDir(int16_t number) const {
  // Number 0 means the communication root in the lock queries and has no record of its own.
  if (number <= 0) return nullptr;
  for (const auto& d : dirs_) {
    if (d.number == number) return &d;
  }
  return nullptr;
}

int32_t CCommDirConfig::Method(int16_t typeId) const {
  const PackageTypeRecord* t = FindType(typeId);
  return t ? t->method : 0;
}

int32_t CCommDirConfig::ProvideName(int16_t typeId) const {
  const PackageTypeRecord* t = FindType(typeId);
  return t ? t->provideName : -1;
}

int16_t CCommDirConfig::DirOfType(int16_t typeId) const {
  const PackageTypeRecord* t = FindType(typeId);
  return t ? t->subDir : -1;
}

const std::string* CCommDirConfig::LockFile(int16_t dir) const {
  if (dir == 0) return &adminLockFile_;
  const CommDirRecord* d = FindDir(dir);
  return d ? &d->lockFile : nullptr;
}

int32_t CCommDirConfig::LockTimeout(int16_t dir) const {
  if (dir == 0) return adminLockTimeout_;
  const CommDirRecord* d = FindDir(dir);
  // The negative answer also fails a caller's test for a positive timeout, as in IsLockedByAdmin.
  return d ? d->lockTimeout : -3;
}

int32_t CCommDirConfig::LockUpdatePeriod(int16_t dir) const {
  if (dir == 0) return adminLockUpdatePeriod_;
  const CommDirRecord* d = FindDir(dir);
  return d ? d->lockUpdatePeriod : -3;
}

bool CCommDirConfig::HostAccessAllowed(int16_t dir, uint16_t mask) const {
  const CommDirRecord* d = FindDir(dir);
  // One shared bit is enough: access 5 allows mask 4 but not mask 2. A mask of 0 is refused.
  return d != nullptr && (d->hostAccess & mask) != 0;
}

bool CCommDirConfig::SameIndexLayout(const CCommDirConfig& other) const {
  std::vector<int16_t> mine = IndexedTypes(), theirs = other.IndexedTypes();
  if (mine != theirs) return false;
  for (int16_t id : mine) {
    int16_t a = DirOfType(id), b = other.DirOfType(id);
    if (a != b) return false;
    const CommDirRecord* da = FindDir(a);
    const CommDirRecord* db = other.FindDir(b);
    // Two missing directories count as equal, one missing does not; past this test db is non-null
    // whenever da is. Lock, label and access settings play no part in the comparison.
    if ((da == nullptr) != (db == nullptr)) return false;
    if (da != nullptr && da->path != db->path) return false;
  }
  return true;
}

}  // namespace namerules
