// Libraries loaded on first use (the delay-load routine), shared by the authentication agent and
// its provider plug-in. A program keeps one table per such library: its plain name and the
// functions it takes from it. The first use of any function loads the library through the loader
// (its library folders; the name is never a path), or, when that fails, from the install root's
// "Common" folder; then every function of the table is resolved at once. A library that cannot be
// loaded raises kDelayLoadNoLibrary, a missing function kDelayLoadNoFunction (as DelayLoadError).
#ifndef AUTH_COMMON_DELAY_LOAD_H_
#define AUTH_COMMON_DELAY_LOAD_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/loader/loader.h"

namespace credwarden {

inline constexpr uint32_t kDelayLoadNoLibrary = 0xC06D007E;
inline constexpr uint32_t kDelayLoadNoFunction = 0xC06D007F;

struct DelayLoadError {
  uint32_t code;
  std::string library;
  std::string function;  // empty for kDelayLoadNoLibrary
};

class DelayLoadLibrary {
 public:
  DelayLoadLibrary(const char* name, std::vector<const char*> functions);
  DelayLoadLibrary(const DelayLoadLibrary&) = delete;
  DelayLoadLibrary& operator=(const DelayLoadLibrary&) = delete;

  // DelayLoadHelper: the address of function `index`, loading and resolving on first use.
  // Throws DelayLoadError. Thread-safe.
  void* Resolve(size_t index);
  template <typename F>
  F Get(size_t index) {
    return reinterpret_cast<F>(Resolve(index));
  }
  const char* name() const { return name_; }
  const char* function(size_t index) const { return functions_[index]; }

 private:
  const char* name_;
  std::vector<const char*> functions_;
  std::mutex mutex_;
  platform::HMODULE module_ = nullptr;
  std::vector<void*> addresses_;
};

// The install root's "Common\" folder as a Windows path ("<InstallationRootDirectory>\Common\"),
// or empty when the value cannot be read. Read at every call (the agent calls it only on loads).
std::string DelayLoadCommonDirectory();

struct DelayLoadResult {
  std::string library;
  std::string function;
};

// DelayLoadProbe: resolves function `index` of `library`. 0 done; 1 the library is missing; 2 the
// function is missing (the names in *result).
int DelayLoadProbe(DelayLoadLibrary& library, size_t index, DelayLoadResult* result);

}  // namespace credwarden

#endif  // AUTH_COMMON_DELAY_LOAD_H_
