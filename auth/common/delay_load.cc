#include "auth/common/delay_load.h"

#include "platform/files/files.h"
#include "platform/registry/registry.h"

namespace credwarden {

DelayLoadLibrary::DelayLoadLibrary(const char* name, std::vector<const char*> functions)
    : name_(name), functions_(std::move(functions)) {}

std::string DelayLoadCommonDirectory() {
  auto root = platform::registry::GetString(platform::HKEY_LOCAL_MACHINE, "Software\\Quillmoor\\Morvask",
                                  "InstallationRootDirectory");
  if (!root || root->size() > 260) return "";
  std::string dir = *root;
  if (dir.empty() || dir.back() != '\\') dir += '\\';
  return dir + "Common\\";
}

void* DelayLoadLibrary::Resolve(size_t index) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (module_ == nullptr) {
    platform::HMODULE m = platform::LoadLibrary(name_);
    if (m == nullptr) {
      std::string common = DelayLoadCommonDirectory();
      std::string host;
      if (!common.empty() && platform::files::MapPath(common + name_, &host))
        m = platform::LoadLibraryAt(host);
    }
    if (m == nullptr) throw DelayLoadError{kDelayLoadNoLibrary, name_, ""};
    std::vector<void*> addresses;
    for (const char* f : functions_) {
      void* a = platform::GetProcAddress(m, f);
      if (a == nullptr) {
        platform::FreeLibrary(m);
        throw DelayLoadError{kDelayLoadNoFunction, name_, f};
      }
      addresses.push_back(a);
    }
    module_ = m;
    addresses_ = std::move(addresses);
  }
  return addresses_.at(index);
}

int DelayLoadProbe(DelayLoadLibrary& library, size_t index, DelayLoadResult* result) {
  try {
    library.Resolve(index);
    return 0;
  } catch (const DelayLoadError& e) {
    result->library = e.library;
    result->function = e.function;
    return e.code == kDelayLoadNoLibrary ? 1 : 2;
  }
}

}  // namespace credwarden
