// Windows path forms to host paths: prefixes, drive and share tables, component lookup.
#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <mutex>

#include "platform/base/base.h"
#include "platform/files/internal.h"
#include "platform/text/text.h"

#if MV_FILES_HAVE_REGISTRY
#include "platform/registry/registry.h"
#endif

namespace platform {
namespace files {
namespace internal {
namespace {

// Turns Windows drive, share and NT-prefixed names into host paths. Resolve works in stages: it
// strips the prefix, finds the root directory in a table, reduces the components by text alone,
// then walks the disk to match names without regard to ASCII case. The setters near the end spell
// drive and share names the way Resolve spells them for its lookups, so both sides must change
// together. The current directory is a separate mutex-guarded string that Resolve does not
// consult, so a path without a drive or share is refused.
constexpr char kDrivesKey[] = "SOFTWARE\\Quillmoor\\Morvask\\Platform\\Drives";
constexpr char kSharesKey[] = "SOFTWARE\\Quillmoor\\Morvask\\Platform\\Shares";

bool IsSep(char c) { return c == '\\' || c == '/'; }

// Folds only A-Z, so the bytes of non-ASCII UTF-8 characters must match exactly: "A.TXT" equals
// "a.txt", but accented capitals and small letters stay different.
bool AsciiEqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool Fail(uint32_t code) {
  SetLastError(code);
  return false;
}

#if !MV_FILES_HAVE_REGISTRY
// Without the registry layer the tables live in this process only.
std::mutex g_table_mutex;
// Holds drives and shares in one map, told apart by the "table_key|name" form of the key. Callers
// must hold g_table_mutex. The map is never destroyed, so it stays usable while other static
// objects are torn down at exit.
std::map<std::string, std::string, text::LessNoCase>& Table() {
  static auto* table = new std::map<std::string, std::string, text::LessNoCase>();
  return *table;
}
#endif

// The host directory named by a table entry (`key` is "X:" or "\\server\share"), or false.
bool LookupTable(const char* table_key, const std::string& name, std::string* host) {
#if MV_FILES_HAVE_REGISTRY
  // A missing entry is an ordinary answer here, so the lookup must not disturb the caller's last
  // error; Resolve picks the code to report.
  uint32_t saved = GetLastError();
  std::optional<std::string> value = registry::GetString(HKEY_LOCAL_MACHINE, table_key, name);
  SetLastError(saved);
  if (!value.has_value() || value->empty()) return false;
  *host = *value;
#else
  std::lock_guard<std::mutex> lock(g_table_mutex);
  auto it = Table().find(std::string(table_key) + "|" + name);
  if (it == Table().end()) return false;
  *host = it->second;
#endif
  if (host->front() != '/') {
    // A relative entry stays below the machine root.
    const std::string padded = "/" + *host + "/";
    // The added slashes let one search catch ".." at the start, middle or end: "a/.." becomes
    // "/a/../" and is refused, while "..data" becomes "/..data/" and passes.
    if (padded.find("/../") != std::string::npos) return false;
    *host = MachinePath(*host);
  }
  while (host->size() > 1 && host->back() == '/') host->pop_back();
  return true;
}

// Removal can be repeated: a table key or value that is already gone counts as success. Other
// registry errors become the last error.
bool WriteTable(const char* table_key, const std::string& name, const std::string& host) {
#if MV_FILES_HAVE_REGISTRY
  LSTATUS rc;
  if (host.empty()) {
    HKEY key = nullptr;
    rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, table_key, 0x20006 /* KEY_WRITE */, &key);
    if (rc == ERROR_FILE_NOT_FOUND) return true;
    if (rc == ERROR_SUCCESS) {
      rc = RegDeleteValue(key, name.c_str());
      RegCloseKey(key);
      if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
    }
  } else {
    rc = registry::SetString(HKEY_LOCAL_MACHINE, table_key, name, host);
  }
  if (rc != ERROR_SUCCESS) return Fail(static_cast<uint32_t>(rc));
  return true;
#else
  std::lock_guard<std::mutex> lock(g_table_mutex);
  std::string k = std::string(table_key) + "|" + name;
  if (host.empty()) {
    Table().erase(k);
  } else {
    Table()[k] = host;
  }
  return true;
#endif
}

// An explicit table entry wins, even for C. Only C has a fallback, and is_default tells Resolve
// that it may create that directory on first use.
bool DriveRoot(char letter, std::string* host, bool* is_default) {
  const char upper = static_cast<char>((letter >= 'a' && letter <= 'z') ? letter - 32 : letter);
  std::string name{upper, ':'};
  *is_default = false;
  if (LookupTable(kDrivesKey, name, host)) return true;
  if (upper == 'C') {
    *host = MachinePath("c");
    *is_default = true;
    return true;
  }
  return false;
}

// Splits `s` at single-byte separators, never at a trail byte that equals '\'.
std::vector<std::string_view> SplitComponents(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    // The length test keeps a double-byte character whole when its second byte has the value of a
    // backslash; testing the byte alone would cut the name in two.
    if (IsSep(s[i]) && text::CharLength(s, i) == 1) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
      ++i;
    } else {
      i = text::CharNextIndex(s, i);
    }
  }
  // The tail is pushed even when empty, so the result has at least one part. "\a\" gives "", "a",
  // "", and Resolve reads the empty last part as a trailing separator.
  parts.push_back(s.substr(start));
  return parts;
}

// Looks only at single-byte characters, because a trail byte may share its value with a forbidden
// one such as '|'. Separators need no case, since SplitComponents has already removed them.
bool ValidComponent(std::string_view c, bool allow_wildcards) {
  for (size_t i = 0; i < c.size(); i = text::CharNextIndex(c, i)) {
    if (text::CharLength(c, i) != 1) continue;
    const auto b = static_cast<uint8_t>(c[i]);
    if (b < 0x20) return false;
    switch (b) {
      case '<':
      case '>':
      case ':':
      case '"':
      case '|':
        return false;
      case '?':
      case '*':
        if (!allow_wildcards) return false;
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

bool SetTableEntry(bool drive, const std::string& name, const std::string& host) {
  return WriteTable(drive ? kDrivesKey : kSharesKey, name, host);
}

bool FindEntry(const std::string& dir, const std::string& name, std::string* found) {
  struct stat st;
  std::string exact = dir + "/" + name;
  // lstat lets a dangling link count as found, so Resolve gets to see the link and refuse it
  // instead of treating the name as free.
  if (lstat(exact.c_str(), &st) == 0) {
    *found = name;
    return true;
  }
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool any = false;
  while (struct dirent* e = readdir(d)) {
    std::string_view candidate(e->d_name);
    if (candidate == "." || candidate == "..") continue;
    // Directory order is unspecified, so the smallest name in byte order wins and the result stays
    // the same between calls. With "Readme" and "README" on disk, "readme" finds "README".
    if (AsciiEqualNoCase(candidate, name) && (!any || candidate < *found)) {
      *found = std::string(candidate);
      any = true;
    }
  }
  closedir(d);
  return any;
}

bool Resolve(std::string_view path, bool wildcards_in_last, Resolved* out) {
  *out = Resolved();
  if (path.empty()) return Fail(ERROR_PATH_NOT_FOUND);
  if (path.size() > kMaxPathBytes) return Fail(ERROR_FILENAME_EXCED_RANGE);
  if (path.find('\0') != std::string_view::npos) return Fail(ERROR_INVALID_NAME);

  std::string_view rest = path;
  bool unc = false;
  // The NT namespace forms: "\\?\", "\\.\", "\??\" and "\DosDevices\", each followed by "X:..."
  // or "UNC\server\share...".
  auto strip_device_prefix = [&]() -> bool {
    if (rest.size() >= 4 && IsSep(rest[0]) && IsSep(rest[1]) &&
        (rest[2] == '?' || rest[2] == '.') && IsSep(rest[3])) {
      rest.remove_prefix(4);
      return true;
    }
    if (rest.size() >= 4 && IsSep(rest[0]) && rest[1] == '?' && rest[2] == '?' && IsSep(rest[3])) {
      rest.remove_prefix(4);
      return true;
    }
    if (rest.size() >= 12 && IsSep(rest[0]) && AsciiEqualNoCase(rest.substr(1, 10), "DosDevices") &&
        IsSep(rest[11])) {
      rest.remove_prefix(12);
      return true;
    }
    return false;
  };
  // "\\?\" hands names to the file system as written; every other form loses trailing dots and
  // blanks of each name, as Win32 trimmed them ("name." and "name" are one file).
  const bool literal = rest.size() >= 4 && IsSep(rest[0]) && IsSep(rest[1]) && rest[2] == '?';
  if (strip_device_prefix()) {
    // After this, "\\?\UNC\srv\data\f" and "\\srv\data\f" have both become "srv\data\f" and share
    // the code below.
    if (rest.size() >= 4 && AsciiEqualNoCase(rest.substr(0, 3), "UNC") && IsSep(rest[3])) {
      rest.remove_prefix(4);
      unc = true;
    } else if (!(rest.size() >= 2 && rest[1] == ':')) {
      return Fail(ERROR_PATH_NOT_FOUND);  // a device or an object name, not a file
    }
  } else if (rest.size() >= 2 && IsSep(rest[0]) && IsSep(rest[1])) {
    rest.remove_prefix(2);
    unc = true;
  }

  std::vector<std::string_view> parts;
  if (unc) {
    parts = SplitComponents(rest);
    if (parts.size() < 2 || parts[0].empty() || parts[1].empty()) return Fail(ERROR_BAD_NETPATH);
    // Rebuilt with backslashes whatever separators the caller used, which is the form
    // SetShareMapping stores.
    std::string share = "\\\\" + std::string(parts[0]) + "\\" + std::string(parts[1]);
    if (!LookupTable(kSharesKey, share, &out->root)) return Fail(ERROR_BAD_NETPATH);
    parts.erase(parts.begin(), parts.begin() + 2);
  } else {
    const char letter = rest.empty() ? '\0' : rest[0];
    const bool is_letter = (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
    // Relative names and names such as "\dir" end here. "C:dir" passes and is taken from the drive
    // root, just like "C:\dir".
    if (!(rest.size() >= 2 && is_letter && rest[1] == ':')) return Fail(ERROR_PATH_NOT_FOUND);
    bool is_default = false;
    if (!DriveRoot(letter, &out->root, &is_default)) return Fail(ERROR_PATH_NOT_FOUND);
    if (is_default) {
      struct stat st;
      // Only the default C directory is created on demand. A mapped root that is missing makes the
      // later root check fail.
      if (stat(out->root.c_str(), &st) != 0) {
        // The machine root stays private; the drive below it is readable like a system drive.
        MakeDirectories(MachineRoot());
        MakeDirectories(out->root, 0755);
      }
    }
    rest.remove_prefix(2);
    parts = SplitComponents(rest);
  }

  // Lexical pass: drop empty and "." components, apply "..", check the names.
  std::vector<std::string> names;
  for (size_t k = 0; k < parts.size(); ++k) {
    std::string_view c = parts[k];
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // A ".." with nothing left to remove would climb above the drive or share root, so the path
      // fails. Elsewhere it cancels the name before it without a disk check: "C:\a\..\b" works
      // even if "a" does not exist.
      if (names.empty()) return Fail(ERROR_BAD_PATHNAME);
      names.pop_back();
      continue;
    }
    // Counts raw parts, not kept names. In "C:\d\*.txt\" the last part is the empty one, so
    // "*.txt" is checked as an ordinary name and its '*' is refused.
    const bool last = (k + 1 == parts.size());
    const bool pattern = wildcards_in_last && last;
    if (!literal && !pattern) {
      while (!c.empty() && (c.back() == '.' || c.back() == ' ')) c.remove_suffix(1);
      if (c.empty()) continue;
    }
    if (!ValidComponent(c, pattern)) return Fail(ERROR_INVALID_NAME);
    std::string utf8;
    if (!text::AnsiToUtf8(c, &utf8)) return Fail(ERROR_INVALID_NAME);
    names.push_back(std::move(utf8));
  }
  // A pattern that ends in a separator lists nothing, as on Windows.
  out->trailing_separator = !parts.empty() && parts.back().empty() && !names.empty();

  struct stat root_st;
  // stat follows links, so the root itself may be a link to a directory; the components below it
  // may not.
  if (stat(out->root.c_str(), &root_st) != 0 || !S_ISDIR(root_st.st_mode)) {
    return Fail(unc ? ERROR_BAD_NETPATH : ERROR_PATH_NOT_FOUND);
  }

  std::string cur = out->root;
  out->parent_exists = true;
  if (names.empty()) {
    out->host = cur;
    out->parent_host = cur;
    out->is_root = true;
    out->exists = true;
    out->st = root_st;
    return true;
  }
  for (size_t k = 0; k < names.size(); ++k) {
    const bool last = (k + 1 == names.size());
    if (last) {
      out->parent_host = cur;
      out->last_given = names[k];
    }
    std::string found;
    // Once a folder is missing, the disk is no longer searched and the remaining names are
    // appended as given. If "C:\Data\new\f.txt" finds "data" but no "new", host ends in
    // "data/new/f.txt", parent_exists is false and the call still succeeds. If only the last name
    // is missing, parent_exists stays true, which tells a caller that the name could be created
    // there.
    bool have =
        out->parent_exists && !(last && wildcards_in_last) && FindEntry(cur, names[k], &found);
    if (!have) {
      cur += "/" + names[k];
      if (!last) out->parent_exists = false;
      continue;
    }
    cur += "/" + found;
    struct stat st;
    // The entry can vanish between FindEntry and this call; it then counts as missing.
    if (lstat(cur.c_str(), &st) != 0) {
      if (!last) out->parent_exists = false;
      continue;
    }
    // A link could lead out of the drive or share root, so one found at any level ends the call,
    // the last component included. A wildcard component is not looked up and so not tested.
    if (S_ISLNK(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    if (last) {
      out->exists = true;
      out->st = st;
      out->last_found = found;
    } else if (!S_ISDIR(st.st_mode)) {
      // A plain file cannot hold the names that follow, so they are treated as lying under a
      // missing folder.
      out->parent_exists = false;
    }
  }
  out->host = cur;
  return true;
}

}  // namespace internal

// Success means the path is well formed and its root exists, not that the file does. On failure
// host_path is left untouched.
bool MapPath(std::string_view windows_path, std::string* host_path) {
  internal::Resolved r;
  if (!internal::Resolve(windows_path, false, &r)) return false;
  *host_path = r.host;
  return true;
}

// Stores the letter in upper case, as DriveRoot looks it up. An empty host_directory removes the
// entry, which returns C to its default. The directory is not checked here but at each Resolve.
bool SetDriveMapping(char drive, const std::string& host_directory) {
  const bool is_letter = (drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z');
  if (!is_letter) return internal::Fail(ERROR_INVALID_PARAMETER);
  const char upper = static_cast<char>(drive >= 'a' ? drive - 32 : drive);
  return internal::SetTableEntry(true, std::string{upper, ':'}, host_directory);
}

// Brings the name to the form Resolve looks up, so "//srv/data/" is stored as "\\srv\data". An
// empty host_directory removes the mapping.
bool SetShareMapping(std::string_view unc_share, const std::string& host_directory) {
  std::string name(unc_share);
  for (char& c : name) {
    if (c == '/') c = '\\';
  }
  while (text::EndsWithChar(name, '\\') && name.size() > 2) name.pop_back();
  if (name.size() < 5 || name[0] != '\\' || name[1] != '\\') {
    return internal::Fail(ERROR_INVALID_PARAMETER);
  }
  return internal::SetTableEntry(false, name, host_directory);
}

namespace {
std::mutex g_current_directory_mu;
// Callers must hold g_current_directory_mu for as long as they use the string. Empty means that no
// directory has been set.
std::string* CurrentDirectory() {
  static auto* directory = new std::string();
  return directory;
}
}  // namespace

// For "C:\data" a null or short buffer yields 8, the size needed with the terminator, and a
// successful copy yields 7, the length without it. Zero means no directory has been set.
uint32_t GetCurrentDirectoryA(uint32_t size, char* buffer) {
  std::lock_guard<std::mutex> hold(g_current_directory_mu);
  const std::string& directory = *CurrentDirectory();
  if (directory.empty()) return 0;
  if (buffer == nullptr || size < directory.size() + 1) {
    return static_cast<uint32_t>(directory.size() + 1);
  }
  std::memcpy(buffer, directory.c_str(), directory.size() + 1);
  return static_cast<uint32_t>(directory.size());
}

// Stores the path as the caller wrote it, not the host path, and only after the checks pass, so a
// failed call keeps the old directory.
bool SetCurrentDirectoryA(const char* path) {
  if (path == nullptr || *path == '\0') return internal::Fail(ERROR_INVALID_PARAMETER);
  std::string host;
  if (!MapPath(path, &host)) return false;
  struct stat info;
  if (::stat(host.c_str(), &info) != 0) return internal::Fail(ERROR_PATH_NOT_FOUND);
  if (!S_ISDIR(info.st_mode)) return internal::Fail(ERROR_DIRECTORY);
  std::lock_guard<std::mutex> hold(g_current_directory_mu);
  *CurrentDirectory() = path;
  return true;
}

}  // namespace files
}  // namespace platform
