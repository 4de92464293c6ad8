#include "auth/agent/agent_log.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "platform/thread/thread.h"

namespace credwarden {
namespace {

std::atomic<uint32_t> g_mask{kLogError | kLogWarning};
std::mutex g_sink_mutex;
LogSink g_sink;
LogSink g_capture;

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
  {
    std::lock_guard<std::mutex> hold(g_sink_mutex);
    capture = g_capture;
    if (wanted) sink = g_sink;
  }
  if (!wanted && !capture) return;
  char text[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (capture) capture(flag, text);
  if (!wanted) return;
  char line[2200];
  int n = std::snprintf(line, sizeof line, "%u.%u> %s: %s\n", platform::GetCurrentProcessId(),
                        platform::GetCurrentThreadId(), FlagName(flag), text);
  if (n > 0) std::fwrite(line, 1, std::min<size_t>(n, sizeof line - 1), stderr);
  if (sink) sink(flag, text);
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

}  // namespace credwarden
