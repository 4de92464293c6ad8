// The agent's logger: every part of the agent writes its lines through here. Flags: Error (1),
// Warning (2), Trace (4); a line is written when its flag is in the current mask (Error|Warning
// at start). A line is "%d.%d> %s: " and the text, at most 255 characters in all: it goes to the
// debugger output (standard error, the service log) or, when longer, the debugger output gets
// "!LogEvent:  Could not pack string into 256 bytes" instead; the log file, when one is open (its
// format belongs to the program shell), gets the line cut to 255 characters, so nothing of a long
// line's start is lost. Thread-safe: each line is formatted in a buffer of its own and written
// with one call.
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
// Tests: what would go to the debugger output goes to `output` instead while it is set.
void SetDebuggerOutputForTesting(std::function<void(const std::string&)> output);

// Debug messages of the agent's modules. Each names its module and a level; it is emitted when
// its level is not above the module's own level ("-D") or, for a module without one, the global
// level ("-G"; 3 in the service modes). Emitted messages go to the debug output: the logger with
// the Trace flag, or in console mode standard error as "Debug  : %s\n".
inline constexpr char kModuleRpcServer[] = "credwarden_rpc_server";
inline constexpr char kModuleClientHandler[] = "credwarden_client_handler";
inline constexpr char kModuleAgent[] = "authagent";

void SetGlobalDebugLevel(int level);
int GlobalDebugLevel();
// Replaces the per-module levels with those of `text`: comma-separated pairs "module=level"
// (blanks around names and numbers ignored). A pair without a name or a whole number is skipped
// and reported through the warning output; an empty text clears every module level.
void SetModuleDebugLevels(const std::string& text);
bool DebugWanted(const char* module, int level);
void SetDebugConsole(bool console);
void DebugMessage(const char* module, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
#define CW_DEBUG(module, level, ...) ::credwarden::DebugMessage(module, level, __VA_ARGS__)

}  // namespace credwarden

#endif  // AUTH_AGENT_AGENT_LOG_H_
