// The agent's logger: every part of the agent writes its lines through here. Flags: Error (1),
// Warning (2), Trace (4); a line is written when its flag is in the current mask (Error|Warning
// at start). Lines go to standard error (the service log) as "%d.%d> %s: " and the text, and to
// the log file when one is open (its format belongs to the program shell). Thread-safe: each line
// is formatted in a buffer of its own and written with one call.
//
// Never pass a secret (PIN, passphrase, key bytes) to these functions, at any level.
#ifndef AUTH_AGENT_AGENT_LOG_H_
#define AUTH_AGENT_AGENT_LOG_H_

#include <cstdint>
#include <functional>
#include <string>

namespace credwarden {

inline constexpr uint32_t kLogError = 1;
inline constexpr uint32_t kLogWarning = 2;
inline constexpr uint32_t kLogTrace = 4;

void Log(uint32_t flag, const char* format, ...) __attribute__((format(printf, 2, 3)));
#define CW_ERROR(...) ::credwarden::Log(::credwarden::kLogError, __VA_ARGS__)
#define CW_WARN(...) ::credwarden::Log(::credwarden::kLogWarning, __VA_ARGS__)
#define CW_TRACE(...) ::credwarden::Log(::credwarden::kLogTrace, __VA_ARGS__)

uint32_t LogMask();
void SetLogMask(uint32_t mask);

// Where a finished line goes besides standard error (the program shell's log file); empty: only
// standard error. Called with the flag and the bare text.
using LogSink = std::function<void(uint32_t flag, const std::string& text)>;
void SetLogSink(LogSink sink);

// Tests: every line, whatever the mask, is also handed to `capture` while it is set.
void SetLogCaptureForTesting(LogSink capture);

}  // namespace credwarden

#endif  // AUTH_AGENT_AGENT_LOG_H_
