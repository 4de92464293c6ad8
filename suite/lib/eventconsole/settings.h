// The event-console library's settings and the reader of its configuration file (the format is
// described in eventconsole.h).
#ifndef SUITE_LIB_EVENTCONSOLE_SETTINGS_H_
#define SUITE_LIB_EVENTCONSOLE_SETTINGS_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace eventconsole {

struct Settings {
  bool buffer_events = false;
  std::string buffer_path;  // host path; empty: the default under the machine root
  size_t buffer_max_bytes = 64 * 1024;
  std::string console_user;  // user name or uid; empty: root only
};

// Reads `text` (the file's contents) over `settings`. `config_dir` is the file's folder, against
// which a relative buffer path counts. False, with the defaults left in `settings`, when a value is
// malformed (BufferEvents not YES or NO, BufferEvtMaxSize not a number from 1 to 65536, or an
// empty BufferEvtPath or ConsoleUser).
bool ParseSettings(std::string_view text, const std::string& config_dir, Settings* settings);

// The buffer file's host path for `settings`.
std::string BufferPath(const Settings& settings);

}  // namespace eventconsole

#endif  // SUITE_LIB_EVENTCONSOLE_SETTINGS_H_
