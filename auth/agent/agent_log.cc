#include "auth/agent/agent_log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>

#include "platform/thread/thread.h"

namespace credwarden {
namespace {

std::atomic<uint32_t> g_mask{kLogError | kLogWarning};
std::mutex g_sink_mutex;
LogSink g_sink;
LogSink g_capture;
std::function<void(const std::string&)> g_debugger;

// A line, its prefix included, is packed into 256 bytes with its terminator.
constexpr size_t kLineLimit = 255;
constexpr char kPackFailure[] = "!LogEvent:  Could not pack string into 256 bytes\n";

std::atomic<int> g_global_level{0};
std::atomic<bool> g_debug_console{false};
std::mutex g_levels_mutex;
std::map<std::string, int, std::less<>> g_module_levels;

void DebuggerOutput(const std::function<void(const std::string&)>& redirect, const char* data,
                    size_t size) {
  if (redirect) redirect(std::string(data, size));
  else std::fwrite(data, 1, size, stderr);
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

const char* FlagName(uint32_t flag) {
  switch (flag) {
    case kLogError:
      return "Error";
    case kLogWarning:
      return "Warn";
    default:
      return "Trace";
  }
}

}  // namespace

void Log(uint32_t flag, const char* format, ...) {
  bool wanted = (g_mask.load() & flag) != 0;
  LogSink sink, capture;
  std::function<void(const std::string&)> debugger;
  {
    std::lock_guard<std::mutex> hold(g_sink_mutex);
    capture = g_capture;
    if (wanted) {
      sink = g_sink;
      debugger = g_debugger;
    }
  }
  if (!wanted && !capture) return;
  char text[2048];
  va_list args;
  va_start(args, format);
  int text_length = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (text_length < 0) return;
  if (capture) capture(flag, text);
  if (!wanted) return;
  // The line, its newline and the terminator.
  char line[kLineLimit + 2];
  int prefix = std::snprintf(line, sizeof line, "%u.%u> %s: ", platform::GetCurrentProcessId(),
                             platform::GetCurrentThreadId(), FlagName(flag));
  if (prefix < 0) return;
  const size_t total = static_cast<size_t>(prefix) + static_cast<size_t>(text_length);
  const size_t kept = std::min(total, kLineLimit);
  if (static_cast<size_t>(prefix) < kept)
    std::memcpy(line + prefix, text, kept - static_cast<size_t>(prefix));
  line[kept] = '\0';
  if (total <= kLineLimit) {
    line[kept] = '\n';
    DebuggerOutput(debugger, line, kept + 1);
    line[kept] = '\0';
  } else {
    DebuggerOutput(debugger, kPackFailure, sizeof kPackFailure - 1);
  }
  if (sink) sink(flag, std::string(line, kept));
}

uint32_t LogMask() { return g_mask.load(); }
void SetLogMask(uint32_t mask) { g_mask.store(mask); }

void SetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> hold(g_sink_mutex);
  g_sink = std::move(sink);
}

void SetLogCaptureForTesting(LogSink capture) {
  std::lock_guard<std::mutex> hold(g_sink_mutex);
  g_capture = std::move(capture);
}

void SetDebuggerOutputForTesting(std::function<void(const std::string&)> output) {
  std::lock_guard<std::mutex> hold(g_sink_mutex);
  g_debugger = std::move(output);
}

void SetGlobalDebugLevel(int level) { g_global_level.store(level); }
int GlobalDebugLevel() { return g_global_level.load(); }

void SetModuleDebugLevels(const std::string& text) {
  std::map<std::string, int, std::less<>> levels;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string pair = text.substr(start, end - start);
    start = end + 1;
    if (Trim(pair).empty()) continue;
    const size_t eq = pair.find('=');
    const std::string name = eq == std::string::npos ? "" : Trim(pair.substr(0, eq));
    const std::string number = eq == std::string::npos ? "" : Trim(pair.substr(eq + 1));
    char* stop = nullptr;
    errno = 0;
    long level = number.empty() ? 0 : std::strtol(number.c_str(), &stop, 10);
    if (name.empty() || number.empty() || *stop != '\0' || errno != 0 || level < INT_MIN ||
        level > INT_MAX) {
      CW_WARN("ignoring debug level '%s'", pair.c_str());
      continue;
    }
    levels[name] = static_cast<int>(level);
  }
  std::lock_guard<std::mutex> hold(g_levels_mutex);
  g_module_levels = std::move(levels);
}

bool DebugWanted(const char* module, int level) {
  int limit = g_global_level.load();
  if (module != nullptr) {
    std::lock_guard<std::mutex> hold(g_levels_mutex);
    if (auto it = g_module_levels.find(std::string_view(module)); it != g_module_levels.end())
      limit = it->second;
  }
  return level <= limit;
}

void SetDebugConsole(bool console) { g_debug_console.store(console); }

void DebugMessage(const char* module, int level, const char* format, ...) {
  if (!DebugWanted(module, level)) return;
  char text[2048];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return;
  if (g_debug_console.load()) {
    std::function<void(const std::string&)> debugger;
    {
      std::lock_guard<std::mutex> hold(g_sink_mutex);
      debugger = g_debugger;
    }
    const std::string line = std::string("Debug  : ") + text + "\n";
    DebuggerOutput(debugger, line.data(), line.size());
    return;
  }
  Log(kLogTrace, "%s", text);
}

}  // namespace credwarden
