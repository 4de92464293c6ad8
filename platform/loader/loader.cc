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
#include "platform/base/coding.h"
#include "platform/version/version.h"

namespace platform {

namespace {

// A built-in library: its symbols, some of which exist only on the Windows 9x flavor.
struct BuiltinLibrary {
  std::map<std::string, void*> symbols;
  std::set<std::string> only_on_9x;
};

}  // namespace

// One resource of a module: its numbers and where its bytes lie in the module's memory.
struct ResourceEntry {
  uint16_t type = 0;
  uint16_t id = 0;
  const uint8_t* data = nullptr;
  uint32_t size = 0;
};

// A loaded module: either a host library (dlopen handle) or a built-in symbol table.
//
// A host library's module holds one host reference (`dl`) while it has references of ours
// (`refs` > 0). A module with none is borrowed: it names a library that someone else loaded (a
// host's own dlopen) and was handed out by GetModuleHandleExA without a reference, as Windows does;
// it keeps nothing loaded, so that the library goes when its loader lets it go.
struct LoadedModuleTag {
  std::string key;   // host path, or "builtin:" + lower-case name + "#" + registration number
  void* dl = nullptr;
  std::shared_ptr<const BuiltinLibrary> builtin;
  int refs = 0;
  // Counts every time the module is handed out, so that a FreeLibrary that decided to drop it
  // outside the lock sees whether someone took it in the meantime.
  uint64_t handouts = 0;
  bool is_program = false;
  uintptr_t base = 0;  // load address of a library, once known (see IndexResources)
  // Filled on the first resource lookup; the entries point into the mapped file.
  bool resources_indexed = false;
  bool resources_valid = false;
  std::vector<ResourceEntry> resources;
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

// A module whose library was unloaded by its loader and loaded again at another address: what
// was indexed belongs to the old mapping.
void Rebase(LoadedModuleTag* m, uintptr_t base) REQUIRES(g_mu) {
  if (base == 0 || m->base == base) return;
  m->base = base;
  m->resources_indexed = false;
  m->resources_valid = false;
  m->resources.clear();
}

// Adds one reference of ours to the module of `key`, made when there is none. `dl` is a host
// reference that comes with it (null for a built-in library); `base` the library's load address
// when known.
// A host reference that the module does not need is left in `*surplus`, for the caller to close
// once g_mu is released.
HMODULE Retain(const std::string& key, void* dl, std::shared_ptr<const BuiltinLibrary> builtin,
               uintptr_t base = 0, void** surplus = nullptr) REQUIRES(g_mu) {
  auto it = g_by_key->find(key);
  if (it != g_by_key->end()) {
    LoadedModuleTag* m = it->second;
    if (m->refs == 0) Rebase(m, base);
    if (m->dl == nullptr) {
      m->dl = dl;  // a borrowed module now holds the library
    } else if (dl != nullptr) {
      *surplus = dl;  // dlopen counted one more reference of its own; ours is enough
    }
    m->refs++;
    m->handouts++;
    return m;
  }
  auto* m = new LoadedModuleTag();
  m->key = key;
  m->dl = dl;
  m->builtin = std::move(builtin);
  m->refs = 1;
  m->handouts = 1;
  m->base = base;
  (*g_by_key)[key] = m;
  g_live->insert(m);
  return m;
}

// The load address of the loaded object named `path`; 0 when none is. Asked of the host loader's
// list, which it reads under its lock: another thread's dlopen of the same library may still be
// filling in the link map that dlinfo would hand out.
uintptr_t BaseOfObject(const std::string& path) {
  struct Search {
    const std::string* path;
    uintptr_t base = 0;
  } search{&path, 0};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* s = static_cast<Search*>(data);
        if (info->dlpi_name == nullptr || *s->path != info->dlpi_name) return 0;
        s->base = info->dlpi_addr;
        return 1;
      },
      &search);
  return search.base;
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
  const uintptr_t base = BaseOfObject(key);
  void* surplus = nullptr;
  HMODULE m = nullptr;
  {
    MutexLock l(&g_mu);
    m = Retain(key, dl, nullptr, base, &surplus);
  }
  if (surplus != nullptr) dlclose(surplus);
  return m;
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
  std::string key;
  {
    MutexLock l(&g_mu);
    if (g_live->count(module) == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    builtin = module->builtin;
    dl = module->dl;
    key = module->key;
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
  } else if (dl != nullptr) {
    sym = dlsym(dl, name);
  } else {
    // A borrowed module: asked of the library as it is loaded now, without keeping it loaded.
    void* now = dlopen(key.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (now != nullptr) {
      sym = dlsym(now, name);
      dlclose(now);
    }
  }
  if (sym == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
  return sym;
}

namespace {

void DropModule(LoadedModuleTag* module) REQUIRES(g_mu) {
  g_by_key->erase(module->key);
  g_live->erase(module);
  delete module;
}

}  // namespace

bool FreeLibrary(HMODULE module) {
  void* dl = nullptr;
  std::string key;
  uint64_t handouts = 0;
  {
    MutexLock l(&g_mu);
    if (g_live->count(module) == 0 || module->refs <= 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    if (--module->refs > 0) return true;
    if (module->dl == nullptr) {
      DropModule(module);  // a built-in library
      return true;
    }
    dl = module->dl;
    module->dl = nullptr;
    key = module->key;
    handouts = module->handouts;
  }
  // Without the lock: unloading runs the library's destructors, which may call in here.
  dlclose(dl);
  // Loaded still by someone else (a host's own dlopen): code in it may hold the module, which
  // stays, borrowed. Otherwise it goes, unless it was handed out again meanwhile.
  void* still = dlopen(key.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (still != nullptr) {
    dlclose(still);
    return true;
  }
  MutexLock l(&g_mu);
  if (g_live->count(module) != 0 && module->refs == 0 && module->handouts == handouts) {
    DropModule(module);
  }
  return true;
}

std::string GetModuleFileName(HMODULE module) {
  if (module == nullptr) return ExecutablePath();
  MutexLock l(&g_mu);
  if (g_live->count(module) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return "";
  }
  return module->builtin == nullptr ? module->key : std::string();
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

// ---- Resources and the module of an address ----------------------------------------------------
namespace platform {

namespace {

constexpr char kNoteOwner[] = "Morvask";
constexpr uint32_t kNoteType = 0x5253564D;     // "MVRS"
constexpr uint32_t kBlobMagic = 0x5253564D;    // "MVRS", little-endian at the blob's start
constexpr uint32_t kBlobVersion = 1;
constexpr size_t kBlobHeader = 12;
constexpr size_t kBlobEntry = 12;

// The loaded object (program or library) whose segments hold an address.
struct ObjectInfo {
  bool found = false;
  bool is_program = false;
  std::string name;
  uintptr_t base = 0;
};

ObjectInfo ObjectOfAddress(uintptr_t address) {
  struct Search {
    uintptr_t address;
    bool first = true;
    ObjectInfo info;
  } search{address, true, ObjectInfo()};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* s = static_cast<Search*>(data);
        const bool first = s->first;
        s->first = false;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          if (s->address >= start && s->address < start + ph.p_memsz) {
            s->info.found = true;
            // The program is the first object listed; it has no name.
            s->info.is_program = first;
            s->info.name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            s->info.base = info->dlpi_addr;
            return 1;
          }
        }
        return 0;
      },
      &search);
  return search.info;
}

// The resource blob of the loaded object at `base` (the program when `program`): the descriptor
// of our note in one of its PT_NOTE segments. Null when it carries none.
const uint8_t* FindResourceNote(uintptr_t base, bool program, size_t* size) {
  struct Search {
    uintptr_t base;
    bool program;
    bool first = true;
    const uint8_t* blob = nullptr;
    size_t size = 0;
  } search{base, program, true, nullptr, 0};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* s = static_cast<Search*>(data);
        const bool first = s->first;
        s->first = false;
        if (s->program ? !first : (first || info->dlpi_addr != s->base)) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_NOTE) continue;
          ByteReader notes(reinterpret_cast<const uint8_t*>(info->dlpi_addr + ph.p_vaddr),
                           ph.p_memsz);
          while (notes.remaining() >= 12) {
            uint32_t name_size = 0, desc_size = 0, type = 0;
            notes.ReadLE32(&name_size);
            notes.ReadLE32(&desc_size);
            notes.ReadLE32(&type);
            const uint8_t* name = notes.Take((name_size + 3u) & ~3u);
            const size_t desc_padded = (static_cast<size_t>(desc_size) + 3u) & ~size_t{3};
            const uint8_t* desc = notes.Take(desc_padded);
            if (name == nullptr || desc == nullptr) break;
            if (type == kNoteType && name_size == sizeof(kNoteOwner) &&
                std::memcmp(name, kNoteOwner, sizeof(kNoteOwner)) == 0) {
              s->blob = desc;
              s->size = desc_size;
              return 1;
            }
          }
        }
        return 1;  // the object was found; it carries no resources
      },
      &search);
  *size = search.size;
  return search.blob;
}


// Reads the blob's table: "MVRS", version, count, then per entry type (16), id (16), offset (32)
// and size (32), offsets from the blob's start. Every range is checked against the blob.
bool ParseResourceBlob(const uint8_t* blob, size_t size, std::vector<ResourceEntry>* out) {
  ByteReader r(blob, size);
  uint32_t magic = 0, version = 0, count = 0;
  r.ReadLE32(&magic);
  r.ReadLE32(&version);
  r.ReadLE32(&count);
  if (!r.ok() || magic != kBlobMagic || version != kBlobVersion) return false;
  if (count > (size - kBlobHeader) / kBlobEntry) return false;
  for (uint32_t i = 0; i < count; ++i) {
    ResourceEntry e;
    uint32_t offset = 0;
    r.ReadLE16(&e.type);
    r.ReadLE16(&e.id);
    r.ReadLE32(&offset);
    r.ReadLE32(&e.size);
    if (!r.ok() || offset > size || e.size > size - offset) return false;
    e.data = blob + offset;
    out->push_back(e);
  }
  return true;
}

// Makes sure `module`'s resources are indexed. The program headers are walked without g_mu
// (dl_iterate_phdr takes the host loader's lock).
bool IndexResources(HMODULE module) {
  uintptr_t base = 0;
  bool program = false;
  std::string key;
  {
    MutexLock l(&g_mu);
    if (g_live->count(module) == 0 || module->builtin != nullptr) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    if (module->resources_indexed) return true;
    base = module->base;
    program = module->is_program;
    key = module->key;
  }
  // A library we opened is listed under the path we gave the host loader (its key). Asked of
  // the loader's own list, which it reads under its lock.
  if (!program && base == 0) base = BaseOfObject(key);
  size_t size = 0;
  const uint8_t* blob = FindResourceNote(base, program, &size);
  std::vector<ResourceEntry> entries;
  const bool valid = blob != nullptr && ParseResourceBlob(blob, size, &entries);
  MutexLock l(&g_mu);
  if (g_live->count(module) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (!module->resources_indexed) {
    module->resources_indexed = true;
    module->resources_valid = valid;
    module->resources = std::move(entries);
  }
  return true;
}

// The module of a loaded object, made when the object was not loaded through LoadLibrary.
HMODULE ModuleOfObject(const ObjectInfo& object, bool add_reference) {
  std::string key;
  if (object.is_program) {
    key = ExecutablePath();
  } else {
    char* real = realpath(object.name.c_str(), nullptr);
    key = real != nullptr ? real : object.name;
    std::free(real);
  }
  if (!object.is_program && !add_reference) {
    // Windows hands out such a module without a reference: taking one here (a dlopen that is
    // never closed) would keep the library loaded after its loader let it go.
    MutexLock l(&g_mu);
    auto it = g_by_key->find(key);
    if (it != g_by_key->end()) {
      if (it->second->refs == 0) Rebase(it->second, object.base);
      it->second->handouts++;
      return it->second;
    }
    auto* m = new LoadedModuleTag();
    m->key = key;
    m->base = object.base;
    m->handouts = 1;
    (*g_by_key)[key] = m;
    g_live->insert(m);
    return m;
  }
  if (object.is_program) {
    MutexLock l(&g_mu);
    auto it = g_by_key->find(key);
    if (it != g_by_key->end()) {
      if (add_reference) it->second->refs++;
      it->second->handouts++;
      return it->second;
    }
  }
  void* dl = object.is_program ? dlopen(nullptr, RTLD_NOW)
                               : dlopen(object.name.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (dl == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  void* surplus = nullptr;
  HMODULE m = nullptr;
  {
    MutexLock l(&g_mu);
    // A library's module takes the reference that dlopen counted; the program's keeps its first
    // one for the life of the process.
    m = Retain(key, dl, nullptr, object.base, &surplus);
    if (object.is_program) {
      m->is_program = true;
      if (add_reference) m->refs++;
    }
  }
  if (surplus != nullptr) dlclose(surplus);
  return m;
}

HMODULE ProgramModule() {
  ObjectInfo program;
  program.found = true;
  program.is_program = true;
  return ModuleOfObject(program, false);
}

}  // namespace

bool GetModuleHandleExA(uint32_t flags, const void* address, HMODULE* module) {
  if (module == nullptr || (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  *module = nullptr;
  ObjectInfo object = ObjectOfAddress(reinterpret_cast<uintptr_t>(address));
  if (address == nullptr || !object.found) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return false;
  }
  *module = ModuleOfObject(object, (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) == 0);
  return *module != nullptr;
}

HRSRC FindResourceA(HMODULE module, const char* name, const char* type) {
  if (module == nullptr) module = ProgramModule();
  if (module == nullptr || !IndexResources(module)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  MutexLock l(&g_mu);
  if (!module->resources_valid) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
  }
  if (!IS_INTRESOURCE(type)) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
  }
  const auto type_id = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(type));
  bool type_seen = false;
  for (const ResourceEntry& e : module->resources) {
    if (e.type != type_id) continue;
    type_seen = true;
    if (IS_INTRESOURCE(name) && e.id == static_cast<uint16_t>(reinterpret_cast<uintptr_t>(name))) {
      return &e;
    }
  }
  SetLastError(type_seen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
  return nullptr;
}

namespace {

// Whether `resource` is one of `module`'s entries (the handle is checked, never trusted).
bool OwnsResource(HMODULE module, HRSRC resource) REQUIRES(g_mu) {
  if (g_live->count(module) == 0 || !module->resources_valid) return false;
  const std::vector<ResourceEntry>& v = module->resources;
  for (const ResourceEntry& e : v) {
    if (&e == resource) return true;
  }
  return false;
}

}  // namespace

HGLOBAL LoadResource(HMODULE module, HRSRC resource) {
  if (module == nullptr) module = ProgramModule();
  MutexLock l(&g_mu);
  if (!OwnsResource(module, resource)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return resource->data;
}

uint32_t SizeofResource(HMODULE module, HRSRC resource) {
  if (module == nullptr) module = ProgramModule();
  MutexLock l(&g_mu);
  if (!OwnsResource(module, resource)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return resource->size;
}

}  // namespace platform
