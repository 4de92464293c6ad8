// A strict check of the status report's HTML: every tag is one the report may use, with quoted
// attribute values; every element but BR is closed in order; text holds no "<", ">" or "&" that
// does not start a character reference.
#ifndef CERT_HANDLER_TESTS_HTML_CHECK_H_
#define CERT_HANDLER_TESTS_HTML_CHECK_H_

#include <cctype>
#include <set>
#include <string>
#include <vector>

namespace html_check {

inline std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

inline bool StrictlyWellFormed(const std::string& html, std::string* error) {
  static const std::set<std::string> kTags = {"h2", "font", "br", "p", "table", "tr", "th", "td"};
  std::vector<std::string> open;
  size_t i = 0;
  while (i < html.size()) {
    const char c = html[i];
    if (c == '>') {
      *error = "stray > at " + std::to_string(i);
      return false;
    }
    if (c == '&') {
      const size_t semi = html.find(';', i);
      const std::string ref = semi == std::string::npos ? "" : html.substr(i, semi - i + 1);
      static const std::set<std::string> kRefs = {"&amp;", "&lt;", "&gt;", "&quot;", "&#39;",
                                                  "&nbsp;"};
      if (kRefs.count(ref) == 0) {
        *error = "bad reference at " + std::to_string(i);
        return false;
      }
      i = semi + 1;
      continue;
    }
    if (c != '<') {
      ++i;
      continue;
    }
    const size_t end = html.find('>', i);
    if (end == std::string::npos) {
      *error = "unterminated tag";
      return false;
    }
    std::string tag = html.substr(i + 1, end - i - 1);
    const bool closing = !tag.empty() && tag[0] == '/';
    if (closing) tag.erase(0, 1);
    size_t name_end = 0;
    while (name_end < tag.size() && std::isalnum(static_cast<unsigned char>(tag[name_end]))) {
      ++name_end;
    }
    const std::string name = Lower(tag.substr(0, name_end));
    if (kTags.count(name) == 0) {
      *error = "unknown tag <" + tag + ">";
      return false;
    }
    // Attributes: name="value" pairs only.
    size_t k = name_end;
    while (k < tag.size()) {
      if (tag[k] == ' ') {
        ++k;
        continue;
      }
      size_t eq = tag.find('=', k);
      if (closing || eq == std::string::npos || eq + 1 >= tag.size() || tag[eq + 1] != '"') {
        *error = "bad attribute in <" + tag + ">";
        return false;
      }
      size_t close = tag.find('"', eq + 2);
      if (close == std::string::npos) {
        *error = "unterminated attribute in <" + tag + ">";
        return false;
      }
      k = close + 1;
    }
    if (name != "br") {
      if (!closing) {
        open.push_back(name);
      } else if (open.empty() || open.back() != name) {
        *error = "</" + name + "> does not close " + (open.empty() ? "anything" : open.back());
        return false;
      } else {
        open.pop_back();
      }
    }
    i = end + 1;
  }
  if (!open.empty()) {
    *error = "unclosed <" + open.back() + ">";
    return false;
  }
  return true;
}

}  // namespace html_check

#endif  // CERT_HANDLER_TESTS_HTML_CHECK_H_
