#include "platform/launch/launch.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>
#include <vector>

#include "platform/base/base.h"
#include "platform/files/files.h"
#include "platform/registry/registry.h"

extern char** environ;

namespace platform {
namespace launch {
namespace {

constexpr char kProgramsKey[] = "SOFTWARE\\Quillmoor\\Morvask\\Platform\\Programs";

bool IsPlainName(std::string_view name) {
  return !name.empty() && name.find_first_of("/\\:") == std::string_view::npos;
}

}  // namespace

bool SetProgramMapping(std::string_view name, const std::string& host_program) {
  if (!IsPlainName(name)) return false;
  if (host_program.empty()) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kProgramsKey, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
      return true;
    }
    RegDeleteValue(key, std::string(name).c_str());
    RegCloseKey(key);
    return true;
  }
  if (host_program[0] != '/') return false;
  return registry::SetString(HKEY_LOCAL_MACHINE, kProgramsKey, name, host_program) ==
         ERROR_SUCCESS;
}

uint32_t WinExec(const char* command_line, uint32_t /*show*/) {
  if (command_line == nullptr || command_line[0] == '\0') return ERROR_BAD_FORMAT;
  std::string_view line(command_line);
  size_t blank = line.find(' ');
  std::string_view name = line.substr(0, blank);
  if (!IsPlainName(name)) return ERROR_FILE_NOT_FOUND;
  std::optional<std::string> program =
      registry::GetString(HKEY_LOCAL_MACHINE, kProgramsKey, name);
  if (!program || program->empty() || (*program)[0] != '/') return ERROR_FILE_NOT_FOUND;
  std::vector<std::string> args{*program};
  if (blank != std::string_view::npos && blank + 1 < line.size()) {
    std::string host;
    if (!files::MapPath(line.substr(blank + 1), &host)) return ERROR_PATH_NOT_FOUND;
    args.push_back(host);
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, program->c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    return ERROR_FILE_NOT_FOUND;
  }
  // The started program runs on its own; a thread of ours collects its end so it leaves no zombie.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return 33;
}

}  // namespace launch
}  // namespace platform
