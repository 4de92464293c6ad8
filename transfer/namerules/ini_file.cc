/*
 * Parses INI text once, in the constructor, into sections with their entries in file order, and
 * answers lookups from that copy. The text passes through SplitLines and Classify, which drop
 * blank lines, ";" comments and lines that are neither header nor key. GetString and GetInt both
 * go through Find, which ignores case, strips one pair of quotes and limits the length. Malformed
 * input raises no error: a lookup that finds nothing yields the caller's default.
 */
#include "transfer/namerules/ini_file.h"

#include <climits>

#include "transfer/namerules/mbcs.h"

namespace namerules {
namespace {

constexpr size_t kMaxValue = 1039;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// One line of the text, with its position, so that writers can keep everything else untouched.
struct Line {
  size_t begin;     // first byte of the line
  size_t end;       // one past its last byte before the line end
  size_t next;      // first byte of the next line
};

std::vector<Line> SplitLines(std::string_view bytes) {
  std::vector<Line> lines;
  size_t i = 0;
  while (i < bytes.size()) {
    size_t nl = bytes.find('\n', i);
    size_t end = nl == std::string_view::npos ? bytes.size() : nl;
    size_t next = nl == std::string_view::npos ? bytes.size() : nl + 1;
    size_t content_end = end;
    // The test against i protects an empty line, where the byte before belongs to the previous
    // line. For "a\r\nb" the lines are {0, 1, 3} and {3, 4, 4}.
    if (content_end > i && bytes[content_end - 1] == '\r') --content_end;
    lines.push_back({i, content_end, next});
    i = next;
  }
  return lines;
}

// Left in place, the UTF-8 mark would stand before the first "[" and that header would not be
// recognised.
size_t SkipBom(std::string_view bytes) {
  return bytes.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
}

// Classifies a trimmed line: section header (name out), key (key and raw value out), or other.
enum class Kind { kSection, kKey, kOther };
Kind Classify(std::string_view line, std::string_view* name, std::string_view* value) {
  std::string_view t = Trim(line);
  if (t.empty() || t.front() == ';') return Kind::kOther;
  if (t.front() == '[') {
    // The last "]" closes the name, so "[a]b]" names the section "a]b". A header without one is
    // ignored, and the keys after it go to the section before.
    size_t close = t.rfind(']');
    if (close == std::string_view::npos || close == 0) return Kind::kOther;
    *name = Trim(t.substr(1, close - 1));
    return Kind::kSection;
  }
  size_t eq = mbcs::FindChar(t, '=');
  if (eq == std::string_view::npos) return Kind::kOther;
  *name = Trim(t.substr(0, eq));
  *value = Trim(t.substr(eq + 1));
  return Kind::kKey;
}

}  // namespace

IniFile::IniFile(std::string_view bytes) {
  bytes.remove_prefix(SkipBom(bytes));
  Section* current = nullptr;
  for (const Line& l : SplitLines(bytes)) {
    std::string_view name, value;
    switch (Classify(bytes.substr(l.begin, l.end - l.begin), &name, &value)) {
      case Kind::kSection:
        sections_.push_back({std::string(name), {}});
        // Taken anew after each push_back, because growing the container may move the sections
        // that current pointed to.
        current = &sections_.back();
        break;
      case Kind::kKey:
        // Keys before the first header belong to no section and are dropped.
        if (current != nullptr) current->entries.push_back({std::string(name), std::string(value)});
        break;
      case Kind::kOther:
        break;
    }
  }
}

std::optional<std::string> IniFile::Find(std::string_view section, std::string_view key) const {
  for (const Section& s : sections_) {
    if (!mbcs::EqualNoCase(s.name, section)) continue;
    // Later sections of the same name are never consulted: the first one wins.
    for (const Entry& e : s.entries) {
      if (!mbcs::EqualNoCase(e.key, key)) continue;
      std::string_view v = e.value;
      // Blanks were trimmed before the quotes come off, so quoting preserves outer blanks: " a "
      // in quotes keeps both. The size test stops a lone quote from counting as a pair.
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
      }
      return mbcs::Truncate(v, kMaxValue);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::string IniFile::GetString(std::string_view section, std::string_view key,
                               std::string_view def) const {
  std::optional<std::string> v = Find(section, key);
  return v ? *v : mbcs::Truncate(def, kMaxValue);
}

int32_t IniFile::GetInt(std::string_view section, std::string_view key, int32_t def) const {
  std::optional<std::string> v = Find(section, key);
  // An empty value gives the default, but text without digits does not: "abc" gives 0.
  if (!v || v->empty()) return def;
  return ParseDecimal(*v);
}

int32_t ParseDecimal(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  int64_t value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + (text[i] - '0');
    // Capping at 2147483648 in every round keeps long digit strings from overflowing value. The
    // extra one above INT32_MAX lets "-2147483648" come out exact, while the positive number is
    // cut to 2147483647 below. Parsing stops at the first non-digit, so "12ab" gives 12.
    if (value > static_cast<int64_t>(INT32_MAX) + 1) value = static_cast<int64_t>(INT32_MAX) + 1;
    ++i;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  return static_cast<int32_t>(value);
}

}  // namespace namerules
