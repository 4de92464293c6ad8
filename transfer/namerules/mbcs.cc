#include "transfer/namerules/mbcs.h"

#include "platform/text/text.h"

namespace namerules::mbcs {

namespace text = platform::text;

bool IsLead(unsigned char c) { return text::IsDBCSLeadByte(c); }

size_t CharLen(std::string_view s, size_t i) {
  size_t n = text::CharLength(s, i);
  return n == 0 ? 1 : n;
}

bool EndsWithChar(std::string_view s, char c) { return text::EndsWithChar(s, c); }

void AppendSeparator(std::string& s, char c) { text::AppendSeparator(&s, c); }

void ReplaceChar(std::string& s, char from, char to) {
  for (size_t i = 0; i < s.size(); i += CharLen(s, i)) {
    if (s[i] == from && CharLen(s, i) == 1) s[i] = to;
  }
}

size_t FindChar(std::string_view s, char c, size_t from) { return text::FindChar(s, c, from); }

size_t FindLastSeparator(std::string_view s) {
  size_t found = std::string_view::npos;
  for (size_t i = 0; i < s.size(); i += CharLen(s, i)) {
    if ((s[i] == '\\' || s[i] == '/') && CharLen(s, i) == 1) found = i;
  }
  return found;
}

int CompareNoCase(std::string_view a, std::string_view b) { return text::CompareNoCase(a, b); }

std::string Truncate(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t i = 0;
  while (i < s.size()) {
    size_t n = CharLen(s, i);
    if (i + n > max) break;
    i += n;
  }
  return std::string(s.substr(0, i));
}

std::vector<std::string> SplitLevels(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < s.size();) {
    size_t n = CharLen(s, i);
    if (n == 1 && (s[i] == '\\' || s[i] == '/')) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.append(s.substr(i, n));
    }
    i += n;
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

bool IsContainedRelative(std::string_view s) {
  if (s.empty()) return true;
  if (CharLen(s, 0) == 1 && (s[0] == '\\' || s[0] == '/')) return false;
  if (FindChar(s, ':') != std::string_view::npos) return false;
  for (const std::string& level : SplitLevels(s)) {
    // Windows ignores trailing dots and blanks of a level, so ". ." and "..." climb too.
    size_t end = level.find_last_not_of(". ");
    if (end == std::string::npos) {
      if (level != ".") return false;
    }
  }
  return true;
}

PathParts SplitPath(std::string_view path) {
  PathParts p;
  std::string_view rest = path;
  if (rest.size() >= 2 && rest[1] == ':' && CharLen(rest, 0) == 1) {
    p.drive = std::string(rest.substr(0, 2));
    rest.remove_prefix(2);
  }
  size_t sep = FindLastSeparator(rest);
  std::string_view file = rest;
  if (sep != std::string_view::npos) {
    p.dir = std::string(rest.substr(0, sep + 1));
    file = rest.substr(sep + 1);
  }
  size_t dot = std::string_view::npos;
  for (size_t i = 0; i < file.size(); i += CharLen(file, i)) {
    if (file[i] == '.' && CharLen(file, i) == 1) dot = i;
  }
  if (dot == std::string_view::npos) {
    p.fname = std::string(file);
  } else {
    p.fname = std::string(file.substr(0, dot));
    p.ext = std::string(file.substr(dot));
  }
  return p;
}

}  // namespace namerules::mbcs
