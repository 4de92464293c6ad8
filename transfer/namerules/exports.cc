// The 28 exports. Each takes a snapshot of the library state, turns every failure into a result
// code and never lets an exception out.
#include <cstring>
#include <new>

#include "transfer/namerules/library_state.h"
#include "transfer/namerules/mbcs.h"
#include "transfer/namerules/namerules.h"

namespace namerules {
int16_t InitializeImpl(const char* comm_dir, const char* local_dir, int16_t mode);
int16_t UninitializeImpl();
int16_t UpdateConfigImpl(const char* path);
int16_t FinishPD(const char* path);
int16_t CheckLabel(int16_t type, uint16_t count, const char* const* labels, const char* path);
int16_t AckHostData(int16_t type, const char* host, const char* file_name, uint16_t flag,
                    uint16_t in_transaction);
}  // namespace namerules

using namespace namerules;  // NOLINT: the exports are the library's C face

namespace {

// Runs f once, before returning, so the exports' lambdas can capture their arguments by reference.
// The catch-all also covers a failed allocation while a string or vector is being built. Values f
// returns pass through unchanged, including positive ones such as the directory number from
// NAMERULES_GetDirType.
template <typename F>
NamerulesResult Guarded(F&& f) {
  try {
    return static_cast<NamerulesResult>(f());
  } catch (...) {
    return NAMERULES_E_FAILURE;
  }
}

// Snapshot for a type query: reloads once when the type is unknown. Returns 0 or the code.
int16_t SnapshotForType(int16_t type, Snapshot* s) {
  *s = TakeSnapshot();
  if (!s->loaded()) return -15;
  if (s->config->TypeExists(type)) return 0;
  // The type may have been added since the configuration was read, so it is read again once. The
  // snapshot must then be taken anew, as s still holds the configuration from before the reload. A
  // type that stays unknown costs one reload per call and ends in -6.
  if (int16_t rc = Reload(nullptr)) return rc;
  *s = TakeSnapshot();
  if (!s->loaded()) return -15;
  return s->config->TypeExists(type) ? 0 : -6;
}

std::string DirRoot(const Snapshot& s, const CommDirRecord& d) {
  std::string n = s.root + d.path;
  mbcs::ReplaceChar(n, '/', '\\');
  mbcs::AppendSeparator(n, '\\');
  return n;
}

}  // namespace

extern "C" {

NamerulesResult NAMERULES_Initialize(const char* commDir, const char* localDir, int16_t mode) {
  return Guarded([&] { return InitializeImpl(commDir, localDir, mode); });
}

NamerulesResult NAMERULES_Uninitialize(void) {
  return Guarded([&] { return UninitializeImpl(); });
}

NamerulesResult NAMERULES_Terminate(void) {
  return Guarded([&]() -> int16_t {
    Snapshot s = TakeSnapshot();
    // Without an event there is nothing to signal, hence -10. The call only sets the event and
    // does not wait for whoever listens to it.
    if (!s.terminate) return -10;
    return platform::SetEvent(s.terminate.get()) ? 0 : -1;
  });
}

NamerulesResult NAMERULES_GetVersion(void) { return 1; }

NamerulesResult NAMERULES_GetConfigVersion(void) {
  return Guarded([&]() -> int16_t {
    Snapshot s = TakeSnapshot();
    // Without a configuration the answer is 0 rather than an error code, unlike the queries below,
    // which give -15 when the library is not loaded.
    return s.config ? static_cast<int16_t>(s.config->version()) : 0;
  });
}

NamerulesResult NAMERULES_UpdateConfig(const char* newConfigPath) {
  return Guarded([&] { return UpdateConfigImpl(newConfigPath); });
}

NamerulesResult NAMERULES_GetTypesCounts(uint16_t* typeCount, uint16_t* indexedTypeCount) {
  return Guarded([&]() -> int16_t {
    Snapshot s = TakeSnapshot();
    // The loaded check comes before the argument check, so null pointers yield -15 rather than -3
    // while nothing is loaded.
    if (!s.loaded()) return -15;
    if (typeCount == nullptr || indexedTypeCount == nullptr) return -3;
    *typeCount = s.config->TypeCount();
    *indexedTypeCount = s.config->IndexedTypeCount();
    return 0;
  });
}

NamerulesResult NAMERULES_GetIndexedTypes(int16_t* typeIds, uint16_t* count) {
  return Guarded([&]() -> int16_t {
    Snapshot s = TakeSnapshot();
    if (!s.loaded()) return -15;
    if (typeIds == nullptr || count == nullptr) return -3;
    std::vector<int16_t> ids = s.config->IndexedTypes();
    // On entry *count is the room in typeIds, counted in elements; on return it is the full number
    // of indexed types. With 5 types and room for 3, the first 3 are copied, *count becomes 5 and
    // the result is -5, so the caller can retry with a larger array.
    size_t fit = std::min<size_t>(ids.size(), *count);
    std::copy(ids.begin(), ids.begin() + static_cast<ptrdiff_t>(fit), typeIds);
    *count = static_cast<uint16_t>(ids.size());
    return fit < ids.size() ? -5 : 0;
  });
}

NamerulesResult NAMERULES_GetTypeRoot(int16_t typeId, char* path, uint16_t* length) {
  return Guarded([&]() -> int16_t {
    Snapshot s;
    if (int16_t rc = SnapshotForType(typeId, &s)) return rc;
    const CommDirRecord* d = s.config->FindDir(s.config->DirOfType(typeId));
    // A type can be known and still have no usable directory, which is -9 and not the -6 of an
    // unknown type.
    if (d == nullptr || d->path.empty()) return -9;
    return CopyOut(DirRoot(s, *d), path, length);
  });
}

NamerulesResult NAMERULES_GetSubdir(int16_t dirNumber, uint16_t partCount,
                                    const char* const* parts, char* path, uint16_t* length) {
  return Guarded([&]() -> int16_t {
    Snapshot s = TakeSnapshot();
    if (!s.loaded()) return -15;
    // The same single reload as in SnapshotForType, but keyed on the directory number.
    if (!s.config->DirExists(dirNumber)) {
      if (int16_t rc = Reload(nullptr)) return rc;
      s = TakeSnapshot();
      if (!s.loaded()) return -15;
      if (!s.config->DirExists(dirNumber)) return -6;
    }
    // The lookup uses the same snapshot that DirExists has just accepted; keep the two together,
    // because d is used without a null check.
    const CommDirRecord* d = s.config->FindDir(dirNumber);
    if (d->path.empty()) return -9;
    if (partCount > 0 && parts == nullptr) return -3;
    std::string n = DirRoot(s, *d);
    for (uint16_t i = 0; i < partCount; ++i) {
      // An empty part would put two separators in a row into the path.
      if (parts[i] == nullptr || parts[i][0] == '\0') return -3;
      // The test is for two dots anywhere in the part, so a harmless-looking "a..b" is refused
      // with -21 as well as "..". For directory "out" under "C:\comm\", parts "x" and "y" give
      // "C:\comm\out\x\y\", with the closing separator.
      if (strstr(parts[i], "..") != nullptr) return -21;
      n += parts[i];
      n += '\\';
    }
    return CopyOut(n, path, length);
  });
}

NamerulesResult NAMERULES_GetTypeExtension(int16_t typeId, char* text, uint16_t* length) {
  return Guarded([&]() -> int16_t {
    Snapshot s;
    if (int16_t rc = SnapshotForType(typeId, &s)) return rc;
    // FindType can be dereferenced here because SnapshotForType returned 0 for this very snapshot.
    // The text handed out is the type record's name field.
    return CopyOut(s.config->FindType(typeId)->name, text, length);
  });
}

NamerulesResult NAMERULES_GetMIMEType(int16_t typeId, char* text, uint16_t* length) {
  return Guarded([&]() -> int16_t {
    Snapshot s;
    if (int16_t rc = SnapshotForType(typeId, &s)) return rc;
    return CopyOut(s.config->FindType(typeId)->mimeType, text, length);
  });
}

NamerulesResult NAMERULES_NoDownloadOverSlowConnection(int16_t typeId) {
  return Guarded([&]() -> int16_t {
    Snapshot s;
    if (int16_t rc = SnapshotForType(typeId, &s)) return rc;
    // A yes or no answer in result codes: 0 when the flag is set, -1 when it is clear. Here -1 is
    // therefore not a sign of failure.
    return s.config->FindType(typeId)->noDownloadOverSlowConnection ? 0 : -1;
  });
}

NamerulesResult NAMERULES_GetDirType(int16_t typeId) {
  return Guarded([&]() -> int16_t {
    Snapshot s;
    if (int16_t rc = SnapshotForType(typeId, &s)) return rc;
    int16_t dir = s.config->DirOfType(typeId);
    // Directory number and error code share the return value, so only positive numbers may go out
    // as directories; zero and below become -9.
    return dir > 0 ? dir : -9;
  });
}

NamerulesResult NAMERULES_GetLockParams(int16_t dirNumber, char* lockPath, uint16_t* length,
                                        int32_t* timeout, int32_t* updatePeriod) {
  return Guarded([&]() -> int16_t {
    Snapshot s = TakeSnapshot();
    if (!s.loaded()) return -15;
    std::string folder;
    // Number 0 stands for the root folder, which has lock settings of its own and no directory
    // record to look up.
    if (dirNumber == 0) {
      folder = s.root;
    } else if (!DirFolder(s, dirNumber, &folder)) {
      return -1;
    }
    const std::string* file = s.config->LockFile(dirNumber);
    if (file == nullptr || file->empty()) return -9;
    if (lockPath == nullptr || length == nullptr) return -3;
    // Everything is checked before anything is written: a failure leaves the caller's buffers as
    // they were.
    int32_t t = 0;
    int32_t p = 0;
    // The two numbers are optional: a null pointer skips its lookup. When one is asked for, 0
    // means it is not configured and the call fails with -9.
    if (timeout != nullptr && (t = s.config->LockTimeout(dirNumber)) == 0) return -9;
    if (updatePeriod != nullptr && (p = s.config->LockUpdatePeriod(dirNumber)) == 0) return -9;
    // The path is copied before the numbers are stored, since CopyOut can still fail and *timeout
    // and *updatePeriod must then stay untouched.
    if (int16_t rc = CopyOut(folder + *file, lockPath, length)) return rc;
    if (timeout != nullptr) *timeout = t;
    if (updatePeriod != nullptr) *updatePeriod = p;
    return 0;
  });
}

NamerulesResult NAMERULES_GetTransactionParams(char* transactionDir, uint16_t* transactionLength,
                                               char* recoveryDir, uint16_t* recoveryLength) {
  return Guarded([&]() -> int16_t {
    Snapshot s = TakeSnapshot();
    if (!s.config) return -9;
    if (transactionDir == nullptr || transactionLength == nullptr || recoveryDir == nullptr ||
        recoveryLength == nullptr) {
      return -3;
    }
    const std::string& t = s.config->transactionDir();
    const std::string& r = s.config->transactionRecoveryDir();
    // Using >= keeps a byte for the terminator: a 10-character path needs a length of 11. With 10
    // the result is -5 and the length is set to 10, the size without the terminator. Both sizes
    // are checked before either copy, so -5 leaves both text buffers alone, but only the first one
    // found too small has its length updated.
    if (t.size() >= *transactionLength) {
      *transactionLength = static_cast<uint16_t>(t.size());
      return -5;
    }
    if (r.size() >= *recoveryLength) {
      *recoveryLength = static_cast<uint16_t>(r.size());
      return -5;
    }
    CopyOut(t, transactionDir, transactionLength);
    CopyOut(r, recoveryDir, recoveryLength);
    return 0;
  });
}

NamerulesResult NAMERULES_CompileName(int16_t callType, int16_t typeId, uint16_t partCount,
                                      const char* const* parts, const char* sourcePath,
                                      char* name, uint16_t* length) {
  return Guarded([&]() -> int16_t {
    // Both pointers are checked first because *length is already read as an argument of the call
    // below.
    if (name == nullptr || length == nullptr) return -3;
    std::string n;
    // The size is checked before an indexed name's number is remembered, so a name that does not
    // fit uses up no number.
    if (int16_t rc = namerules::CompileName(callType, typeId, partCount, parts, sourcePath, &n,
                                            *length)) {
      return rc;
    }
    // Too small: -5 and the length as it was.
    if (n.size() >= *length) return -5;
    // The size check above guarantees room for the terminator: an 8-character name needs *length
    // of at least 9. Afterwards *length is 8, without the terminator.
    memcpy(name, n.data(), n.size());
    name[n.size()] = '\0';
    *length = static_cast<uint16_t>(n.size());
    return 0;
  });
}

NamerulesResult NAMERULES_CompileNameEx(int16_t callType, int16_t typeId, uint16_t partCount,
                                        const char* const* parts, const char* sourcePath,
                                        uint16_t hostAccess, char* name, uint16_t* length) {
  return Guarded([&]() -> int16_t {
    // Call type 1 skips the host access check. For the others, the type's directory must admit
    // hostAccess before a name is compiled, so a refused host uses up no number.
    if (callType != 1) {
      Snapshot s;
      if (int16_t rc = SnapshotForType(typeId, &s)) return rc;
      if (!s.config->HostAccessAllowed(s.config->DirOfType(typeId), hostAccess)) return -21;
    }
    return NAMERULES_CompileName(callType, typeId, partCount, parts, sourcePath, name, length);
  });
}

NamerulesResult NAMERULES_CheckPathPermissions(int16_t typeId, uint16_t hostAccess,
                                               const char* path) {
  return Guarded([&]() -> int16_t {
    Snapshot s = TakeSnapshot();
    if (!s.loaded()) return -15;
    // An unknown type is not worth a reload here, in contrast to the queries that go through
    // SnapshotForType.
    int16_t dir = s.config->DirOfType(typeId);
    if (!s.config->HostAccessAllowed(dir, hostAccess)) return -21;
    if (path == nullptr || path[0] == '\0') return -3;
    std::string_view rest(path);
    // Only one leading separator is dropped; a second one stays and makes the comparison with the
    // directory path fail.
    if (rest.front() == '/' || rest.front() == '\\') rest.remove_prefix(1);
    if (rest.empty()) return -3;
    const CommDirRecord* d = s.config->FindDir(dir);
    if (d == nullptr || d->path.empty()) return -9;
    const std::string& p = d->path;
    // The path must lie below the directory, not merely start with the same letters. For p =
    // "out\a" (5 bytes), "out\a\f.txt" has a separator at index 5 and passes, while "out\ab" has
    // 'b' there and fails. The size test also keeps rest[p.size()] in range and refuses the
    // directory itself. The comparison is exact, so case and the kind of separator inside p
    // matter.
    bool inside = rest.size() > p.size() && rest.substr(0, p.size()) == p &&
                  (rest[p.size()] == '\\' || rest[p.size()] == '/') &&
                  !mbcs::EndsWithChar(p, '\\') && !mbcs::EndsWithChar(p, '/');
    // A directory path that itself ends in a separator is followed directly by the rest.
    if (!inside && (mbcs::EndsWithChar(p, '\\') || mbcs::EndsWithChar(p, '/'))) {
      // For p = "out\" the path "out\f.txt" is inside, and "out\" alone is not.
      inside = rest.size() > p.size() && rest.substr(0, p.size()) == p;
    }
    if (!inside || rest.find("..") != std::string_view::npos) return -21;
    return 0;
  });
}

NamerulesResult NAMERULES_GetBiggestName(int16_t callType, int16_t typeId, uint16_t hostCount,
                                         const char* const* hosts) {
  return Guarded([&]() -> int16_t {
    Snapshot s = TakeSnapshot();
    if (!s.loaded()) return -15;
    // The lock is declared after s, so it is released before the snapshot holding the index goes
    // away. The mutex is recursive, which lets code further down lock it again on the same thread.
    std::lock_guard<std::recursive_mutex> hold(s.index->mutex());
    return namerules::GetBiggestName(s, callType, typeId, hostCount, hosts);
  });
}

NamerulesResult NAMERULES_GetBiggestNameEx(int16_t callType, int16_t typeId, uint16_t hostCount,
                                           const char* const* hosts, uint32_t* number) {
  return Guarded([&]() -> int16_t {
    Snapshot s = TakeSnapshot();
    if (!s.loaded()) return -15;
    std::lock_guard<std::recursive_mutex> hold(s.index->mutex());
    return namerules::GetBiggestNameEx(s, callType, typeId, hostCount, hosts, number);
  });
}

NamerulesResult NAMERULES_SetLastUsedNames(const LastUsedNameRecord* record) {
  return Guarded([&]() -> int16_t {
    Snapshot s = TakeSnapshot();
    if (!s.loaded()) return -15;
    // In mode 2 the last used names can be neither set nor fetched; both calls give -20.
    if (s.mode == 2) return -20;
    // Held over storing and the lookup that follows, so that no other holder of this mutex can
    // change the index between them.
    std::lock_guard<std::recursive_mutex> hold(s.index->mutex());
    if (int16_t rc = s.index->Store(record)) return rc;
    int16_t rc = namerules::GetBiggestName(s, 1, record->type, record->hostCount, record->hosts);
    // Code -18 from the lookup counts as success here. Other codes are passed on, although the
    // record has been stored by then.
    return rc == -18 ? 0 : rc;
  });
}

NamerulesResult NAMERULES_GetLastUsedNames(LastUsedNameRecord* record) {
  return Guarded([&]() -> int16_t {
    Snapshot s = TakeSnapshot();
    if (!s.loaded()) return -15;
    if (s.mode == 2) return -20;
    return s.index->Fetch(record);
  });
}

NamerulesResult NAMERULES_RefreshIndexInfo(int16_t typeId, uint16_t hostCount,
                                           const char* const* hosts) {
  return Guarded([&]() -> int16_t {
    Snapshot s = TakeSnapshot();
    if (!s.loaded()) return -15;
    // Types that are not indexed have nothing to refresh, which counts as success.
    if (s.config->Method(typeId) != kMethodIndexed) return 0;
    if (hostCount > 0 && hosts == nullptr) return -3;
    OwnedRecord rec(typeId, hostCount, hosts);
    // ReadIndex follows the index files to the host's folder and fills it into rec; only a
    // complete result is stored. A host count of 0 passes the check above and is refused in there.
    if (int16_t rc = ReadIndex(s, rec.get())) return rc;
    return s.index->Store(rec.get());
  });
}

NamerulesResult NAMERULES_FinishPD(const char* hostListPath) {
  return Guarded([&] { return namerules::FinishPD(hostListPath); });
}

NamerulesResult NAMERULES_IsLockedByAdmin(int16_t typeId, int32_t limitSeconds) {
  // The temporary snapshot lives until the call has returned, so a reference to it stays valid
  // throughout.
  return Guarded([&] { return namerules::IsLockedByAdmin(TakeSnapshot(), typeId, limitSeconds); });
}

NamerulesResult NAMERULES_CheckLabel(int16_t typeId, uint16_t labelCount,
                                     const char* const* labels, const char* packagePath) {
  return Guarded([&] { return namerules::CheckLabel(typeId, labelCount, labels, packagePath); });
}

NamerulesResult NAMERULES_AckHostData(int16_t typeId, const char* host, const char* fileName,
                                      uint16_t flag, uint16_t inTransaction) {
  return Guarded(
      [&] { return namerules::AckHostData(typeId, host, fileName, flag, inTransaction); });
}

}  // extern "C"
