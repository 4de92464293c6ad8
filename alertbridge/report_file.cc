#include "alertbridge/report_file.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/base/base.h"
#include "platform/files/files.h"
#include "platform/registry/registry.h"

namespace alertbridge {

std::string ReportFolder() {
  std::optional<std::string> setting = platform::registry::GetString(
      platform::HKEY_LOCAL_MACHINE, kBridgeSettingsKey, kReportFolderValue);
  std::string folder = setting.value_or("");
  if (folder.empty()) return platform::MachinePath("log/reports");
  if (folder.front() == '/') return folder;
  for (const auto& part : std::filesystem::path(folder)) {
    if (part == "..") return std::string();
  }
  return platform::MachinePath(folder);
}

std::optional<std::string> ReadReportFile(const char* report_file, const std::string& folder,
                                          size_t max_bytes) {
  if (report_file == nullptr || report_file[0] == '\0' || folder.empty()) return std::nullopt;
  std::string host_path;
  if (report_file[0] == '/') {
    host_path = report_file;
  } else if (!platform::files::MapPath(report_file, &host_path)) {
    return std::nullopt;
  }
  // Compare real paths: neither ".." nor a link may lead out of the folder.
  std::error_code ec;
  std::filesystem::path file = std::filesystem::canonical(host_path, ec);
  if (ec) return std::nullopt;
  std::filesystem::path root = std::filesystem::canonical(folder, ec);
  if (ec) return std::nullopt;
  auto [root_end, file_at] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (root_end != root.end() || file_at == file.end()) return std::nullopt;
  if (!std::filesystem::is_regular_file(file, ec) || ec) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string contents(max_bytes, '\0');
  in.read(contents.data(), static_cast<std::streamsize>(max_bytes));
  if (in.bad()) return std::nullopt;
  contents.resize(static_cast<size_t>(in.gcount()));
  return contents;
}

}  // namespace alertbridge
