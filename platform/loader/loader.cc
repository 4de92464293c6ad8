#include "platform/base/mutex.h"
#include "platform/loader/loader.h"

#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "platform/base/base.h"
#include "platform/version/version.h"

namespace platform {

namespace {

// A built-in library: its symbols, some of which exist only on the Windows 9x flavor.
struct BuiltinLibrary {
  std::map<std::string, void*> symbols;
  std::set<std::string> only_on_9x;
};

}  // namespace

// A loaded module: either a host library (dlopen handle) or a built-in symbol table.
struct LoadedModuleTag {
  std::string key;   // host path, or "builtin:" + lower-case name + "#" + registration number
  void* dl = nullptr;
  std::shared_ptr<const BuiltinLibrary> builtin;
  int refs = 0;
};

namespace {

Mutex g_mu;
std::map<std::string, LoadedModuleTag*>* const g_by_key PT_GUARDED_BY(g_mu) =
    new std::map<std::string, LoadedModuleTag*>();
std::set<LoadedModuleTag*>* const g_live PT_GUARDED_BY(g_mu) = new std::set<LoadedModuleTag*>();
std::atomic<int> g_service_process_registered{0};

// Windows 9x's way to keep a process alive across log-off. Nothing ends a process at log-off
// here, so it only records the request.
uint32_t RegisterServiceProcessStandIn(uint32_t process_id, uint32_t type) {
  if (process_id != 0 && process_id != static_cast<uint32_t>(getpid())) return 0;
  g_service_process_registered = type == 1 ? 1 : 0;
  return 1;
}

struct BuiltinEntry {
  std::shared_ptr<const BuiltinLibrary> lib;
  uint64_t generation;
};

std::map<std::string, BuiltinEntry>* MakeDefaultBuiltins() {
  auto* m = new std::map<std::string, BuiltinEntry>();
  auto k32 = std::make_shared<BuiltinLibrary>();
  k32->symbols["RegisterServiceProcess"] = reinterpret_cast<void*>(&RegisterServiceProcessStandIn);
  k32->only_on_9x.insert("RegisterServiceProcess");
  (*m)["kernel32"] = BuiltinEntry{k32, 0};
  return m;
}

std::map<std::string, BuiltinEntry>* g_builtins = MakeDefaultBuiltins();
uint64_t g_builtin_generation = 0;
thread_local std::string t_error_text;

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool EndsWithNoCase(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

// The base name that host files are matched against: "exchook.dll" and "exchook" give "exchook";
// any other extension stays ("foo.drv").
std::string ModuleBase(const std::string& name) {
  if (EndsWithNoCase(name, ".dll")) return name.substr(0, name.size() - 4);
  return name;
}

bool IsPlainName(const char* name) {
  if (name == nullptr || *name == '\0' || *name == '.') return false;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\' || *p == ':') return false;
  }
  return true;
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Finds the host file for a module base name in one folder: "lib<base>.so" first, then
// "<base>.so", then the base itself when it already ends in ".so"; names compared without case.
std::string FindInFolder(const std::string& folder, const std::string& base) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return "";
  const std::string candidates[3] = {Lower("lib" + base + ".so"), Lower(base + ".so"),
                                     EndsWithNoCase(base, ".so") ? Lower(base) : std::string()};
  std::string found[3];
  while (dirent* e = readdir(dir)) {
    std::string entry = Lower(e->d_name);
    for (int i = 0; i < 3; ++i) {
      // Of several spellings that differ only in case, the first in byte order wins, so the
      // choice does not depend on the directory's order.
      if (!candidates[i].empty() && entry == candidates[i] &&
          (found[i].empty() || e->d_name < found[i])) {
        found[i] = e->d_name;
      }
    }
  }
  closedir(dir);
  for (const std::string& f : found) {
    if (f.empty()) continue;
    std::string path = folder + "/" + f;
    if (IsRegularFile(path)) return path;
  }
  return "";
}

std::string ExecutablePath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  buf[n] = '\0';
  return buf;
}

HMODULE Retain(const std::string& key, void* dl, std::shared_ptr<const BuiltinLibrary> builtin)
    REQUIRES(g_mu) {
  auto it = g_by_key->find(key);
  if (it != g_by_key->end()) {
    // dlopen counted one more reference of its own; ours is enough.
    if (dl != nullptr) dlclose(dl);
    it->second->refs++;
    return it->second;
  }
  auto* m = new LoadedModuleTag();
  m->key = key;
  m->dl = dl;
  m->builtin = std::move(builtin);
  m->refs = 1;
  (*g_by_key)[key] = m;
  g_live->insert(m);
  return m;
}

HMODULE OpenHostFile(const std::string& path) {
  // The canonical path is the module's identity, so two spellings share one module.
  char* real = realpath(path.c_str(), nullptr);
  std::string key = real != nullptr ? real : path;
  std::free(real);
  void* dl = dlopen(key.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (dl == nullptr) {
    const char* err = dlerror();
    t_error_text = err != nullptr ? err : "dlopen failed";
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  MutexLock l(&g_mu);
  return Retain(key, dl, nullptr);
}

HMODULE TryBuiltin(const std::string& base) {
  MutexLock l(&g_mu);
  auto it = g_builtins->find(Lower(base));
  if (it == g_builtins->end()) return nullptr;
  return Retain("builtin:" + Lower(base) + "#" + std::to_string(it->second.generation), nullptr,
                it->second.lib);
}

}  // namespace

std::vector<std::string> LibrarySearchPath() {
  std::vector<std::string> folders;
  const char* env = std::getenv("MORVASK_LIBRARY_PATH");
  if (env != nullptr) {
    std::string s = env;
    size_t start = 0;
    while (start <= s.size()) {
      size_t end = s.find(':', start);
      if (end == std::string::npos) end = s.size();
      std::string folder = s.substr(start, end - start);
      while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
      if (!folder.empty() && folder[0] == '/') folders.push_back(folder);
      start = end + 1;
    }
  }
  std::string exe = ExecutablePath();
  size_t slash = exe.rfind('/');
  if (slash != std::string::npos) folders.push_back(slash == 0 ? "/" : exe.substr(0, slash));
  return folders;
}

HMODULE LoadLibrary(const char* name) {
  t_error_text.clear();
  if (!IsPlainName(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  const std::string base = ModuleBase(name);
  if (HMODULE m = TryBuiltin(base)) return m;
  for (const std::string& folder : LibrarySearchPath()) {
    std::string path = FindInFolder(folder, base);
    if (!path.empty()) return OpenHostFile(path);
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

HMODULE LoadLibraryAt(const std::string& host_path) {
  t_error_text.clear();
  if (host_path.empty() || host_path[0] != '/' || host_path.back() == '/') {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  if (IsRegularFile(host_path)) return OpenHostFile(host_path);
  size_t slash = host_path.rfind('/');
  std::string folder = slash == 0 ? "/" : host_path.substr(0, slash);
  std::string leaf = host_path.substr(slash + 1);
  if (IsPlainName(leaf.c_str())) {
    std::string path = FindInFolder(folder, ModuleBase(leaf));
    if (!path.empty()) return OpenHostFile(path);
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

void* GetProcAddress(HMODULE module, const char* name) {
  std::shared_ptr<const BuiltinLibrary> builtin;
  void* dl = nullptr;
  {
    MutexLock l(&g_mu);
    if (g_live->count(module) == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    builtin = module->builtin;
    dl = module->dl;
  }
  if (name == nullptr || *name == '\0') {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  void* sym = nullptr;
  if (builtin != nullptr) {
    auto it = builtin->symbols.find(name);
    if (it != builtin->symbols.end() &&
        (builtin->only_on_9x.count(name) == 0 || !IsWindowsNT())) {
      sym = it->second;
    }
  } else {
    sym = dlsym(dl, name);
  }
  if (sym == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
  return sym;
}

bool FreeLibrary(HMODULE module) {
  void* dl = nullptr;
  {
    MutexLock l(&g_mu);
    if (g_live->count(module) == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    if (--module->refs > 0) return true;
    dl = module->dl;
    g_by_key->erase(module->key);
    g_live->erase(module);
    delete module;
  }
  if (dl != nullptr) dlclose(dl);
  return true;
}

std::string GetModuleFileName(HMODULE module) {
  if (module == nullptr) return ExecutablePath();
  MutexLock l(&g_mu);
  if (g_live->count(module) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return "";
  }
  return module->dl != nullptr ? module->key : std::string();
}

std::string GetModuleFileNameOfAddress(const void* address) {
  // Walks the loaded objects for the one whose segments hold the address. The main program is
  // the object without a name.
  struct Search {
    uintptr_t address = 0;
    bool found = false;
    std::string name;
  } search;
  search.address = reinterpret_cast<uintptr_t>(address);
  if (address != nullptr) {
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
          auto* s = static_cast<Search*>(data);
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr)& ph = info->dlpi_phdr[i];
            if (ph.p_type != PT_LOAD) continue;
            uintptr_t start = info->dlpi_addr + ph.p_vaddr;
            if (s->address >= start && s->address < start + ph.p_memsz) {
              s->found = true;
              s->name = info->dlpi_name != nullptr ? info->dlpi_name : "";
              return 1;
            }
          }
          return 0;
        },
        &search);
  }
  if (!search.found) {
    SetLastError(ERROR_INVALID_HANDLE);
    return "";
  }
  return search.name.empty() ? ExecutablePath() : search.name;
}

std::string LastLoaderErrorText() { return t_error_text; }

void RegisterBuiltinLibrary(const std::string& name, std::map<std::string, void*> symbols) {
  std::string key = Lower(ModuleBase(name));
  MutexLock l(&g_mu);
  if (symbols.empty()) {
    g_builtins->erase(key);
  } else {
    auto lib = std::make_shared<BuiltinLibrary>();
    lib->symbols = std::move(symbols);
    (*g_builtins)[key] = BuiltinEntry{lib, ++g_builtin_generation};
  }
}

bool ServiceProcessRegistered() { return g_service_process_registered.load() != 0; }

}  // namespace platform
