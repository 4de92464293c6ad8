// The Windows profile (INI file) functions.
#include <string>
#include <vector>

#include "platform/base/base.h"
#include "platform/files/files.h"
#include "platform/text/text.h"

namespace platform {
namespace files {
namespace {

// Reads and edits INI files as lists of text lines, with no cache: each call loads the file anew.
// The getters go through FindValue, which tracks the current section and falls back to the
// caller's default when nothing matches. The writer finds the section's range of lines, changes
// only what it must and replaces the whole file. Both sides use SectionOf and KeyOf, so a change
// to how a line is parsed affects reading and writing alike.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A final line end adds no empty line, but blank lines inside the text are kept so that the writer
// can put them back. "a\r\n\r\nb\r\n" gives "a", "", "b".
std::vector<std::string> SplitLines(const std::string& contents) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < contents.size()) {
    size_t end = contents.find('\n', start);
    if (end == std::string::npos) end = contents.size();
    std::string line = contents.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// The section name of a "[name]" line, or false.
bool SectionOf(std::string_view line, std::string_view* name) {
  std::string_view t = Trim(line);
  if (t.empty() || t.front() != '[') return false;
  // Text after the bracket is ignored, so "[ net ] x" names the section "net". A line with no
  // closing bracket is not a header.
  size_t close = text::FindChar(t, ']');
  if (close == std::string_view::npos) return false;
  *name = Trim(t.substr(1, close - 1));
  return true;
}

// The key and value of a "key=value" line, or false.
bool KeyOf(std::string_view line, std::string_view* key, std::string_view* value) {
  // The first '=' divides the line, so "a=b=c" has the key "a" and the value "b=c".
  size_t eq = text::FindChar(line, '=');
  if (eq == std::string_view::npos) return false;
  *key = Trim(line.substr(0, eq));
  if (value != nullptr) *value = Trim(line.substr(eq + 1));
  return true;
}

// Cuts `s` to at most `max_bytes` bytes without splitting a character.
void CutTo(std::string* s, size_t max_bytes) {
  if (s->size() <= max_bytes) return;
  // Steps by whole characters and stops before the one that would pass the limit. With characters
  // of 1, 2 and 2 bytes and a limit of 4, i goes 0, 1, 3 and the result has 3 bytes.
  size_t i = 0;
  while (i < s->size()) {
    size_t next = text::CharNextIndex(*s, i);
    if (next > max_bytes) break;
    i = next;
  }
  s->resize(i);
}

bool FindValue(std::string_view section, std::string_view key, std::string_view file,
               std::string* value) {
  std::string contents;
  uint32_t saved = GetLastError();
  if (!ReadFileContents(file, &contents)) {
    SetLastError(saved);
    return false;
  }
  bool in_section = false;
  for (const std::string& line : SplitLines(contents)) {
    std::string_view name;
    if (SectionOf(line, &name)) {
      // Evaluated again at each header, so when a section name occurs twice, a key missing from
      // the first is still found in the second.
      in_section = text::EqualsNoCase(name, section);
      continue;
    }
    if (!in_section) continue;
    std::string_view k, v;
    if (KeyOf(line, &k, &v) && text::EqualsNoCase(k, key)) {
      // Removes one pair of matching quotes, which preserves blanks inside them. The size test
      // keeps a value that is a single quote mark.
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
      }
      value->assign(v);
      return true;
    }
  }
  return false;
}

}  // namespace

// max_chars counts bytes and includes room for a terminator, so 10 allows 9 bytes; 0 means no
// limit. The default is cut in the same way.
std::string GetPrivateProfileString(std::string_view section, std::string_view key,
                                    std::string_view default_value, std::string_view file,
                                    size_t max_chars) {
  std::string value;
  if (!FindValue(section, key, file, &value)) value.assign(default_value);
  if (max_chars > 0) CutTo(&value, max_chars - 1);
  return value;
}

// The default is used only when the key or file cannot be read. A value with no leading digits
// gives 0, and "12abc" gives 12.
int32_t GetPrivateProfileInt(std::string_view section, std::string_view key, int32_t default_value,
                             std::string_view file) {
  std::string value;
  if (!FindValue(section, key, file, &value)) return default_value;
  size_t i = 0;
  while (i < value.size() && IsBlank(value[i])) ++i;
  bool negative = false;
  if (i < value.size() && (value[i] == '-' || value[i] == '+')) negative = value[i++] == '-';
  int64_t n = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    n = n * 10 + (value[i] - '0');
    if (n > 0xFFFFFFFFll) n = 0xFFFFFFFFll;  // wraps as the 32-bit original did, without overflow
  }
  uint32_t u = static_cast<uint32_t>(n);
  // Negating as unsigned avoids signed overflow: "-2147483648" gives 0x80000000, which negates to
  // itself and converts to the lowest int32_t.
  if (negative) u = 0u - u;
  return static_cast<int32_t>(u);
}

// A null key deletes the whole section and a null value deletes one key. Deleting something that
// is absent succeeds.
bool WritePrivateProfileString(std::string_view section, const char* key, const char* value,
                               std::string_view file) {
  // A line end or a bracket in a name, or a line end in a value, would write lines of its own.
  auto bad = [](std::string_view s, std::string_view forbidden) {
    return s.find_first_of(forbidden) != std::string_view::npos;
  };
  if (section.empty() || bad(section, "\r\n]") ||
      (key != nullptr && (bad(key, "\r\n=") || *key == '\0' || *key == '[')) ||
      (value != nullptr && bad(value, "\r\n"))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::string contents;
  const uint32_t attrs = GetFileAttributes(file);
  // Only a file known to be missing may start as empty contents. Other failures return early,
  // since going on would replace an existing file with just the new entry.
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    if (!ReadFileContents(file, &contents)) return false;
  } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
    return false;
  } else if (key == nullptr || value == nullptr) {
    return true;  // nothing to delete
  }

  std::vector<std::string> lines = SplitLines(contents);
  // The section's header line and the end of its lines (before the next header).
  size_t header = lines.size(), end = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view name;
    if (!SectionOf(lines[i], &name)) continue;
    // header equal to lines.size() means not found yet. Once it is set, the next header of
    // whatever name closes the range, so only the first section of that name is edited.
    if (header == lines.size()) {
      if (text::EqualsNoCase(name, section)) header = i;
    } else {
      end = i;
      break;
    }
  }
  bool changed = false;
  if (key == nullptr) {
    if (header != lines.size()) {
      lines.erase(lines.begin() + static_cast<ptrdiff_t>(header),
                  lines.begin() + static_cast<ptrdiff_t>(end));
      changed = true;
    }
  } else if (header == lines.size()) {
    if (value != nullptr) {
      lines.push_back("[" + std::string(section) + "]");
      lines.push_back(std::string(key) + "=" + value);
      changed = true;
    }
  } else {
    size_t at = end;
    for (size_t i = header + 1; i < end; ++i) {
      std::string_view k;
      if (KeyOf(lines[i], &k, nullptr) && text::EqualsNoCase(k, key)) {
        at = i;
        break;
      }
    }
    // at still equal to end means that the section lacks the key.
    if (at != end) {
      if (value == nullptr) {
        lines.erase(lines.begin() + static_cast<ptrdiff_t>(at));
      } else {
        // The whole line is replaced, so the key takes the caller's spelling and blanks around '='
        // are dropped.
        lines[at] = std::string(key) + "=" + value;
      }
      changed = true;
    } else if (value != nullptr) {
      // After the section's last non-blank line, so blank lines between sections stay put.
      size_t insert = end;
      while (insert > header + 1 && Trim(lines[insert - 1]).empty()) --insert;
      // With "[a]", "x=1", "", "[b]", insert moves back from 3 to 2 and the new line lands right
      // after "x=1".
      lines.insert(lines.begin() + static_cast<ptrdiff_t>(insert), std::string(key) + "=" + value);
      changed = true;
    }
  }
  // Leaves the file unwritten when there was nothing to delete.
  if (!changed) return true;
  std::string out;
  // Every line gets CR LF, so a file that used bare LF is converted by its first change.
  for (const std::string& line : lines) {
    out += line;
    out += "\r\n";
  }
  return ReplaceFileContents(file, out);
}

}  // namespace files
}  // namespace platform
