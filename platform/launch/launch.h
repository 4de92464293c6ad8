// Starting the host's programs under the names the system started them by ("notepad.exe <file>",
// "eventvwr.exe"). A program name is looked up in the table of programs:
//   HKEY_LOCAL_MACHINE "SOFTWARE\Quillmoor\Morvask\Platform\Programs", value = the Windows program
//   name (matched case-insensitively), data (REG_SZ) = the absolute host path of the program.
// A name the table does not hold does not run: there is no search path and no shell, so nothing in
// a command line can choose another program or add commands. The command line is the program name
// and, after the first blank, the rest of the line as one argument: a Windows path, which the
// program receives mapped to its host path (platform/files), so it can never be taken for an
// option. Thread-safe.
#ifndef PLATFORM_LAUNCH_LAUNCH_H_
#define PLATFORM_LAUNCH_LAUNCH_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {
namespace launch {

inline constexpr uint32_t SW_SHOWNORMAL = 1;
inline constexpr uint32_t ERROR_BAD_FORMAT = 11;

// As WinExec: a value above 31 when the program started (it runs on; nobody waits for it, and the
// layer reaps it when it ends); ERROR_FILE_NOT_FOUND (2) for a program the table does not name or
// whose file cannot run, ERROR_PATH_NOT_FOUND (3) for an argument that is not a mapped Windows
// path, ERROR_BAD_FORMAT (11) for an empty command line. `show` is accepted and not used.
uint32_t WinExec(const char* command_line, uint32_t show);

// Names `host_program` (absolute) as the program behind `name`; an empty path removes the entry.
// False for a relative path or a name with a path separator.
bool SetProgramMapping(std::string_view name, const std::string& host_program);

}  // namespace launch
}  // namespace platform

#endif  // PLATFORM_LAUNCH_LAUNCH_H_
