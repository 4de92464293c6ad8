// The report file an alert names: read only from the system's own report folder, and only up to a
// bound, so that an alert cannot make the bridge send any file the agent can read, or a huge one.
//
// The folder is the setting "ReportFolder" (REG_SZ) of HKEY_LOCAL_MACHINE
// "SOFTWARE\Quillmoor\Morvask\Alert Bridge": a host folder, absolute or relative to the machine
// root (without ".."); default "log/reports" under the machine root. It is read at every call.
#ifndef ALERTBRIDGE_REPORT_FILE_H_
#define ALERTBRIDGE_REPORT_FILE_H_

#include <cstddef>
#include <optional>
#include <string>

namespace alertbridge {

inline constexpr char kBridgeSettingsKey[] = "SOFTWARE\\Quillmoor\\Morvask\\Alert Bridge";
inline constexpr char kReportFolderValue[] = "ReportFolder";
// Report bytes beyond this are left out of the event.
inline constexpr size_t kMaxReportBytes = 16384;

// The report folder's host path from the setting (or the default); empty when the setting holds
// a relative path with "..".
std::string ReportFolder();

// The first `max_bytes` bytes of the report file `report_file` names: a Windows path (mapped by
// platform/files) or an absolute host path. None when the name is null or empty, the file is not
// a regular file inside `folder` once every link is resolved, or it cannot be read.
std::optional<std::string> ReadReportFile(const char* report_file, const std::string& folder,
                                          size_t max_bytes = kMaxReportBytes);

}  // namespace alertbridge

#endif  // ALERTBRIDGE_REPORT_FILE_H_
