// Administrator lock files, label files, the signed host list and the host-data acknowledgement.
#include <cstring>

#include "platform/clock/clock.h"
#include "platform/files/files.h"
#include "transfer/namerules/file_ops.h"
#include "transfer/namerules/library_state.h"
#include "transfer/namerules/mbcs.h"

namespace namerules {
namespace {

namespace files = platform::files;

// -1 when there is no terminate event or it is set; 0 when the time passed.
int16_t WaitOnTerminate(const Snapshot& s, uint32_t ms) {
  if (!s.terminate) return -1;
  uint32_t r = platform::WaitForSingleObject(s.terminate.get(), ms);
  return r == platform::WAIT_TIMEOUT ? 0 : -1;
}

std::string StripLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return std::string(line);
}

bool MatchesALabel(std::string_view text, uint16_t count, const char* const* labels) {
  for (uint16_t i = 0; i < count; ++i) {
    if (labels[i] != nullptr && text == labels[i]) return true;
  }
  return false;
}

// The host lines of a signed policy text: after the "END SIGNATURE" line, two more lines, then
// "H<length>:<name>" lines up to the first line that begins with "{".
int16_t CheckSignedHostList(const std::string& path, uint16_t count, const char* const* labels) {
  std::vector<std::string> lines;
  if (fileops::ReadLines(path, &lines) != 0) return -3;
  size_t i = 0;
  while (i < lines.size() && lines[i].find("END SIGNATURE") == std::string::npos) ++i;
  // At least two lines must follow the marker. With it at index 5 of 8 lines, 8 - 5 - 1 = 2
  // passes, i becomes 8 and the empty list ends in -14.
  if (i == lines.size() || lines.size() - i - 1 < 2) return -14;
  for (i += 3; i < lines.size(); ++i) {
    std::string line = StripLineEnd(lines[i]);
    if (!line.empty() && line[0] == '{') break;
    size_t colon = line.find(':');
    // A line without a colon, an empty one included, ends the list; a line with a colon that does
    // not start with 'H' is skipped.
    if (colon == std::string::npos) break;
    if (line.empty() || line[0] != 'H') continue;
    std::string_view digits = std::string_view(line).substr(1, colon - 1);
    uint64_t length = 0;
    bool numeric = !digits.empty();
    for (char c : digits) {
      // The bound is tested before the multiplication, so length stays at or below 65535 * 10 + 9
      // however many digits follow.
      if (c < '0' || c > '9' || length > 0xFFFF) {
        numeric = false;
        break;
      }
      length = length * 10 + static_cast<uint64_t>(c - '0');
    }
    std::string_view name = std::string_view(line).substr(colon + 1);
    // The declared length decides what is compared: "H4:host7" is matched as "host", while
    // "H9:host7" is skipped because its name is too short.
    if (!numeric || length == 0 || name.size() < length) continue;
    if (MatchesALabel(name.substr(0, length), count, labels)) return 0;
  }
  return -14;
}

// Host data of type 6: "Checked" in section "Properties0".
int16_t WriteType6(const std::string& path, uint16_t flag) {
  // A missing file is answered with -3 before the write, because the Win32 function of this name
  // would create it.
  if (path.empty() || files::GetFileAttributes(path) == files::INVALID_FILE_ATTRIBUTES) return -3;
  std::string value = std::to_string(flag);
  return files::WritePrivateProfileString("Properties0", "Checked", value.c_str(), path) ? 0 : -1;
}

// Host data of type 7: the character after "<!-- ack", blanks, "=" and blanks becomes "1" or "0".
int16_t WriteType7(const std::string& path, uint16_t flag) {
  if (path.empty()) return -3;
  files::FileHandle f = files::CreateFile(path, files::GENERIC_READ | files::GENERIC_WRITE,
                                          files::FILE_SHARE_READ, files::OPEN_EXISTING);
  if (f == files::INVALID_FILE_HANDLE) return -3;
  int16_t result = -1;
  std::string content;
  char buffer[4096];
  uint32_t got = 0;
  bool read_ok = true;
  // A successful read of 0 bytes is the end of the file; after a failed read nothing is searched
  // or written.
  while ((read_ok = files::ReadFile(f, buffer, sizeof buffer, &got)) && got > 0) {
    content.append(buffer, got);
  }
  size_t at = read_ok ? content.find("<!-- ack") : std::string::npos;
  if (at != std::string::npos) {
    // With "<!-- ack = 0 -->" at offset 0, p starts at 8, finds '=' at 9 and stops at 11. One byte
    // is replaced in place, so the file keeps its length.
    size_t p = at + strlen("<!-- ack");
    while (p < content.size() && (content[p] == ' ' || content[p] == '\t')) ++p;
    if (p < content.size() && content[p] == '=') {
      ++p;
      while (p < content.size() && (content[p] == ' ' || content[p] == '\t')) ++p;
      // Only a value character is replaced: never a line end, never past the end of the file.
      if (p < content.size() && content[p] != '\r' && content[p] != '\n') {
        const char c = flag != 0 ? '1' : '0';
        uint32_t written = 0;
        if (files::SetFilePointerEx(f, static_cast<int64_t>(p), nullptr, files::FILE_BEGIN) &&
            files::WriteFile(f, &c, 1, &written) && written == 1) {
          result = 0;
        }
      }
    }
  }
  files::CloseHandle(f);
  return result;
}

int16_t WriteHostData(int16_t type, const std::string& path, uint16_t flag) {
  return type == 6 ? WriteType6(path, flag) : WriteType7(path, flag);
}

}  // namespace

// Tells a live lock from an abandoned one by its modification time: the owner has to change it
// within each step of `step` milliseconds. Returns 0 when the lock is absent, disappears or goes
// stale, -19 when it is still refreshed at the limit, -9 when no lock file or timeout is
// configured, and -1 when the wait is ended. A limit of 0 allows one step, a negative one waits
// without end.
int16_t IsLockedByAdmin(const Snapshot& s, int16_t type, int32_t limit_seconds) {
  if (!s.loaded()) return -15;
  std::string folder;
  std::string lock_file;
  int32_t step = 0;
  if (type == 0) {
    folder = s.root;
    lock_file = s.config->adminLockFile();
    step = s.config->adminLockTimeout();
  } else {
    int16_t dir = s.config->DirOfType(type);
    if (!DirFolder(s, dir, &folder)) return -1;
    lock_file = *s.config->LockFile(dir);
    step = s.config->LockTimeout(dir);
  }
  if (lock_file.empty() || step <= 0) return -9;
  const std::string path = folder + lock_file;
  int64_t m = 0;
  if (fileops::ModificationTime(path, &m) != 0) return 0;
  const int64_t t0 = platform::UnixTimeSeconds();
  for (;;) {
    if (WaitOnTerminate(s, static_cast<uint32_t>(step)) != 0) return -1;
    int64_t now_m = 0;
    if (fileops::ModificationTime(path, &now_m) != 0) return 0;
    if (now_m == m) {
      // Nobody refreshed the lock for a whole step: its owner is gone.
      fileops::Delete(path);
      return 0;
    }
    if (limit_seconds == 0) return -19;
    m = now_m;
    if (limit_seconds < 0) continue;
    // The limit is tested after whole steps, so the wait can overrun it: with a step of 5000 ms
    // and a limit of 12, a refreshed lock gives -19 after about 15 seconds.
    if (platform::UnixTimeSeconds() - t0 >= limit_seconds) return -19;
  }
}

int16_t CheckLabel(int16_t type, uint16_t count, const char* const* labels, const char* path) {
  Snapshot s = TakeSnapshot();
  if (!s.loaded()) return -15;
  // Types that are not indexed pass here, before the other arguments are looked at.
  if (s.config->Method(type) != kMethodIndexed) return 0;
  if (type == 4) {
    if (count == 0 || labels == nullptr || path == nullptr || path[0] == '\0') return -3;
    return CheckSignedHostList(path, count, labels);
  }
  if (count == 0 || labels == nullptr || path == nullptr) return -3;
  // Mode 1 waits as long as the lock is refreshed; other modes give up after one step. A type
  // without lock settings ends here with -9.
  if (int16_t rc = IsLockedByAdmin(s, type, s.mode == 1 ? -1 : 0)) return rc;
  const CommDirRecord* dir = s.config->FindDir(s.config->DirOfType(type));
  if (dir == nullptr || dir->label.empty()) return -14;
  // Only the folder of `path` is used: "D:\in\a.zip" with the label "label.txt" reads
  // "D:\in\label.txt".
  mbcs::PathParts p = mbcs::SplitPath(path);
  std::string label_path = p.drive + p.dir + dir->label;
  std::vector<std::string> lines;
  int16_t rc = fileops::ReadLines(label_path, &lines, 1039, 2);
  if (rc == -17) return -14;
  if (rc != 0) return rc;
  for (const std::string& line : lines) {
    if (MatchesALabel(StripLineEnd(line), count, labels)) return 0;
  }
  return -14;
}

int16_t AckHostData(int16_t type, const char* host, const char* file_name, uint16_t flag,
                    uint16_t in_transaction) {
  Snapshot s = TakeSnapshot();
  if (!s.loaded()) return -15;
  if (host == nullptr || host[0] == '\0' || (type != 6 && type != 7)) return -3;
  const bool one_file = file_name != nullptr && file_name[0] != '\0';
  const char* pattern = one_file ? file_name : "*";
  std::string compiled;
  const char* parts[] = {host};
  // Call types 2 and 3 make CompileName join folder, host and name whatever the type's method is;
  // 3 puts the transaction directory in front. It also refuses a host containing ".." with -21,
  // and cuts any folder off file_name.
  if (int16_t rc = CompileName(in_transaction != 0 ? 3 : 2, type, 1, parts, pattern, &compiled)) {
    return rc;
  }
  if (compiled.size() >= 1040) return -5;
  if (one_file) return WriteHostData(type, compiled, flag);
  size_t star = mbcs::FindChar(compiled, '*');
  std::vector<std::string> names;
  fileops::ListFiles(compiled, &names);
  for (const std::string& found : names) {
    // The listed names are appended to the text before the star: "out\h1\*.txt" and the found
    // "a.txt" give "out\h1\a.txt".
    std::string target = compiled.substr(0, star == std::string::npos ? compiled.size() : star);
    target += found;
    WriteHostData(type, target, flag);  // a file that cannot be written is left as it is
  }
  return 0;
}

}  // namespace namerules
