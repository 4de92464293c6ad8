#include "suite/lib/eventconsole/settings.h"

#include <strings.h>

#include <cctype>
#include <charconv>

#include "platform/base/base.h"

namespace eventconsole {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool Is(std::string_view a, const char* b) {
  return a.size() == std::char_traits<char>::length(b) &&
         ::strncasecmp(a.data(), b, a.size()) == 0;
}

}  // namespace

bool ParseSettings(std::string_view text, const std::string& config_dir, Settings* settings) {
  Settings read;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = Trim(line.substr(0, eq));
    std::string_view value = Trim(line.substr(eq + 1));
    if (Is(key, "BufferEvents")) {
      if (Is(value, "YES")) {
        read.buffer_events = true;
      } else if (Is(value, "NO")) {
        read.buffer_events = false;
      } else {
        return false;
      }
    } else if (Is(key, "BufferEvtPath")) {
      if (value.empty()) return false;
      read.buffer_path = value.front() == '/' || config_dir.empty()
                             ? std::string(value)
                             : config_dir + "/" + std::string(value);
    } else if (Is(key, "BufferEvtMaxSize")) {
      unsigned kb = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), kb);
      if (ec != std::errc() || p != value.data() + value.size() || kb < 1 || kb > 65536) {
        return false;
      }
      read.buffer_max_bytes = size_t{kb} * 1024;
    } else if (Is(key, "ConsoleUser")) {
      if (value.empty()) return false;
      read.console_user = std::string(value);
    }
  }
  *settings = read;
  return true;
}

std::string BufferPath(const Settings& settings) {
  return settings.buffer_path.empty() ? platform::MachinePath("log/teceif.cache")
                                      : settings.buffer_path;
}

}  // namespace eventconsole
