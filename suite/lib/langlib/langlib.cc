#include "suite/lib/langlib/langlib.h"

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/loader/loader.h"
#include "platform/text/text.h"

namespace langlib {
namespace {

using platform::HMODULE;

constexpr uint16_t kOwnerStringId = 10000;
constexpr size_t kMaxCodeLength = 8;
constexpr size_t kMaxBaseLength = 64;

platform::Mutex g_mu;
std::set<MVLD_HANDLE>* const g_live PT_GUARDED_BY(g_mu) = new std::set<MVLD_HANDLE>();

bool IsAsciiAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// A language code chooses a file; it comes from a policy value, so only a plain code passes.
bool IsPlainCode(const char* code) {
  if (code == nullptr) return false;
  size_t n = std::strlen(code);
  return n >= 1 && n <= kMaxCodeLength && std::all_of(code, code + n, IsAsciiAlnum);
}

bool IsPlainBase(const char* base) {
  if (base == nullptr) return false;
  size_t n = std::strlen(base);
  return n >= 1 && n <= kMaxBaseLength &&
         std::all_of(base, base + n, [](char c) { return IsAsciiAlnum(c) || c == '_' || c == '-'; });
}

// The resource's bytes as a string view into the module; false when the module has none.
bool RawResource(HMODULE module, unsigned int id, const char* type, std::string_view* out) {
  if (id > 0xFFFF) return false;
  platform::HRSRC r =
      platform::FindResourceA(module, platform::MAKEINTRESOURCEA(static_cast<uint16_t>(id)), type);
  if (r == nullptr) return false;
  const void* data = platform::LockResource(platform::LoadResource(module, r));
  if (data == nullptr) return false;
  *out = std::string_view(static_cast<const char*>(data), platform::SizeofResource(module, r));
  return true;
}

MVLD_HANDLE Register(HMODULE module, const char* code) {
  auto* record = new MVLD_LANGUAGE_RECORD();
  record->hResourceModule = module;
  std::strncpy(record->languageCode, code, sizeof(record->languageCode) - 1);
  platform::MutexLock l(&g_mu);
  g_live->insert(record);
  return record;
}

// Files of `folder` named "*.<code>.so" (without case), in name order.
std::vector<std::string> CandidatesIn(const std::string& folder, const std::string& code) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  const std::string suffix = "." + platform::text::ToLower(code) + ".so";
  while (dirent* e = readdir(dir)) {
    std::string lower = platform::text::ToLower(e->d_name);
    if (lower.size() > suffix.size() &&
        lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0) {
      names.push_back(e->d_name);
    }
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// Runs `fn` with the string's ANSI form while the handle is held live.
template <typename Fn>
int WithString(MVLD_HANDLE handle, unsigned int id, Fn fn) {
  platform::MutexLock l(&g_mu);
  if (g_live->count(handle) == 0) return MVLD_E_HANDLE;
  std::string_view utf8;
  if (!RawResource(handle->hResourceModule, id, platform::RT_STRING, &utf8)) {
    return MVLD_E_RESOURCE;
  }
  fn(platform::text::Utf8ToAnsiLossy(utf8));
  return MVLD_OK;
}

}  // namespace
}  // namespace langlib

extern "C" {

int MVLD_RegisterLanguageHandle(const char* owner_module_id, const char* language_code,
                                MVLD_HANDLE* handle) {
  using namespace langlib;
  if (handle == nullptr) return MVLD_E_PARAMETER;
  *handle = nullptr;
  if (owner_module_id == nullptr || *owner_module_id == '\0') return MVLD_E_PARAMETER;
  if (!IsPlainCode(language_code)) return MVLD_E_LANGUAGE;
  for (const std::string& folder : platform::LibrarySearchPath()) {
    for (const std::string& name : CandidatesIn(folder, language_code)) {
      HMODULE module = platform::LoadLibraryAt(folder + "/" + name);
      if (module == nullptr) continue;
      std::string_view owner;
      // The identifier is compared as the exact bytes the library holds.
      if (RawResource(module, kOwnerStringId, platform::RT_STRING, &owner) &&
          owner == owner_module_id) {
        *handle = Register(module, language_code);
        return MVLD_OK;
      }
      platform::FreeLibrary(module);
    }
  }
  return MVLD_E_NOT_FOUND;
}

int MVLD_RegisterLanguageHandleByName(const char* base_name, const char* language_code,
                                      MVLD_HANDLE* handle) {
  using namespace langlib;
  if (handle == nullptr) return MVLD_E_PARAMETER;
  *handle = nullptr;
  if (!IsPlainBase(base_name)) return MVLD_E_PARAMETER;
  if (!IsPlainCode(language_code)) return MVLD_E_LANGUAGE;
  const std::string name = std::string(base_name) + "." + language_code;
  HMODULE module = platform::LoadLibrary(name.c_str());
  if (module == nullptr) return MVLD_E_NOT_FOUND;
  *handle = Register(module, language_code);
  return MVLD_OK;
}

int MVLD_UnregisterLanguageHandle(MVLD_HANDLE* handle) {
  using namespace langlib;
  if (handle == nullptr) return MVLD_E_PARAMETER;
  MVLD_HANDLE record = *handle;
  {
    platform::MutexLock l(&g_mu);
    if (g_live->erase(record) == 0) return MVLD_E_HANDLE;
  }
  platform::FreeLibrary(record->hResourceModule);
  delete record;
  *handle = nullptr;
  return MVLD_OK;
}

int MVLD_GetStringResource(MVLD_HANDLE handle, unsigned int id, char* buffer, int size) {
  using namespace langlib;
  if (buffer == nullptr || size < 1) return MVLD_E_PARAMETER;
  buffer[0] = '\0';
  return WithString(handle, id, [&](const std::string& ansi) {
    // Cut at the last character boundary that leaves room for the NUL, so a double-byte
    // character is never split.
    size_t end = 0;
    const size_t room = static_cast<size_t>(size) - 1;
    while (end < ansi.size()) {
      size_t next = platform::text::CharNextIndex(ansi, end);
      if (next > room) break;
      end = next;
    }
    std::memcpy(buffer, ansi.data(), end);
    buffer[end] = '\0';
  });
}

int MVLD_GetStringResourceLength(MVLD_HANDLE handle, unsigned int id) {
  using namespace langlib;
  int length = -1;
  WithString(handle, id, [&](const std::string& ansi) { length = static_cast<int>(ansi.size()); });
  return length;
}

int MVLD_GetDialogResource(MVLD_HANDLE handle, unsigned int id, const void** resource) {
  using namespace langlib;
  if (resource == nullptr) return MVLD_E_PARAMETER;
  *resource = nullptr;
  platform::MutexLock l(&g_mu);
  if (g_live->count(handle) == 0) return MVLD_E_HANDLE;
  std::string_view data;
  if (!RawResource(handle->hResourceModule, id, platform::RT_DIALOG, &data)) {
    return MVLD_E_RESOURCE;
  }
  *resource = data.data();
  return MVLD_OK;
}

int MVLD_DelayLoadInitialize(void) { return 0; }

}  // extern "C"
