#include "transfer/namerules/library_state.h"

#include <cstring>

#include "transfer/namerules/file_ops.h"
#include "transfer/namerules/mbcs.h"

namespace namerules {

State& GetState() {
  static State* state = new State();  // never destroyed: exports may run during process exit
  return *state;
}

Snapshot TakeSnapshot() {
  State& st = GetState();
  platform::MutexLock l(&st.mu);
  return st.current;
}

namespace {

// Reads and parses a configuration file. A missing file reads as empty (-4).
int16_t LoadConfigFile(const std::string& path, std::shared_ptr<CCommDirConfig>* out,
                       std::string* bytes_out = nullptr) {
  std::string bytes;
  if (fileops::ReadAll(path, &bytes) != 0) bytes.clear();
  auto config = std::make_shared<CCommDirConfig>();
  if (int16_t rc = config->Load(bytes)) return rc;
  *out = std::move(config);
  if (bytes_out != nullptr) *bytes_out = std::move(bytes);
  return 0;
}

// Installs `fresh` as the current configuration. REQUIRES: reload_mu held.
int16_t Install(std::shared_ptr<CCommDirConfig> fresh) {
  State& st = GetState();
  Snapshot s = TakeSnapshot();
  if (!s.loaded()) {
    auto index = std::make_shared<CNameIndex>();
    if (!index->SetUp(*fresh)) return -1;
    platform::MutexLock l(&st.mu);
    st.current.config = std::move(fresh);
    st.current.index = std::move(index);
    return 0;
  }
  if (fresh->version() == s.config->version()) return 0;
  if (!s.config->SameIndexLayout(*fresh)) {
    // The cached folders and numbers belong to the old types and directories: start a new cache.
    // The old index is retired under its own lock, so no compilation still works in it.
    auto index = std::make_shared<CNameIndex>();
    if (!index->SetUp(*fresh)) return -1;
    std::lock_guard<std::recursive_mutex> hold(s.index->mutex());
    s.index->Retire();
    platform::MutexLock l(&st.mu);
    st.current.config = std::move(fresh);
    st.current.index = std::move(index);
    return 0;
  }
  platform::MutexLock l(&st.mu);
  st.current.config = std::move(fresh);
  return 0;
}

std::string LocalConfigPath(const Snapshot& s) { return s.local + "commdir.cfg"; }

}  // namespace

int16_t Reload(const char* path) {
  State& st = GetState();
  std::lock_guard<std::mutex> reload(st.reload_mu);
  Snapshot s = TakeSnapshot();
  if (s.mode == 0) return -15;
  std::shared_ptr<CCommDirConfig> fresh;
  if (int16_t rc = LoadConfigFile(path != nullptr ? std::string(path) : LocalConfigPath(s), &fresh)) {
    return rc;  // the current configuration stays
  }
  return Install(std::move(fresh));
}

bool DirFolder(const Snapshot& s, int16_t dir, std::string* out) {
  if (!s.config) return false;
  const CommDirRecord* d = s.config->FindDir(dir);
  if (d == nullptr || d->path.empty()) return false;
  std::string n = s.root + d->path;
  mbcs::AppendSeparator(n, s.RootSeparator());
  *out = std::move(n);
  return true;
}

bool TransactionFolder(const Snapshot& s, int16_t dir, std::string* out) {
  if (!s.config || s.config->transactionDir().empty()) return false;
  const CommDirRecord* d = s.config->FindDir(dir);
  if (d == nullptr || d->path.empty()) return false;
  std::string n = s.root + s.config->transactionDir();
  mbcs::AppendSeparator(n, '\\');
  n += d->path;
  mbcs::AppendSeparator(n, '\\');
  *out = std::move(n);
  return true;
}

int16_t CopyOut(std::string_view text, char* buffer, uint16_t* length) {
  if (buffer == nullptr || length == nullptr) return -3;
  uint16_t len = text.size() > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(text.size());
  if (text.size() >= *length) {
    *length = len;
    return -5;
  }
  memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  *length = len;
  return 0;
}

// ---- Initialise, uninitialise, update ------------------------------------------------------------

int16_t InitializeImpl(const char* comm_dir, const char* local_dir, int16_t mode) {
  State& st = GetState();
  std::lock_guard<std::mutex> reload(st.reload_mu);
  Snapshot s = TakeSnapshot();
  if (s.mode != 0 || s.index) return -2;
  if (comm_dir == nullptr) return -3;
  if (mode != 2 && (local_dir == nullptr || *local_dir == '\0')) return -3;

  Snapshot n;
  std::string root = comm_dir;
  constexpr std::string_view kHttp = "http://";
  if (root.size() >= kHttp.size() && mbcs::EqualNoCase(root.substr(0, kHttp.size()), kHttp)) {
    std::string rest = root.substr(kHttp.size());
    size_t slash = rest.find('/');
    if (rest.empty() || slash == std::string::npos || slash == 0) return -3;
    n.http = true;
    root = rest.substr(slash);
  }
  if (mode == 2) {
    n.local = comm_dir;
  } else if (mode == 1) {
    n.local = local_dir;
  } else {
    return -3;
  }
  n.mode = mode;
  mbcs::ReplaceChar(n.local, '/', '\\');
  mbcs::AppendSeparator(n.local, '\\');
  if (n.http) {
    mbcs::ReplaceChar(root, '\\', '/');
  } else {
    mbcs::ReplaceChar(root, '/', '\\');
  }
  mbcs::AppendSeparator(root, n.RootSeparator());
  n.root = std::move(root);

  platform::HANDLE ev = platform::CreateEvent(true, false, nullptr);
  if (ev == nullptr) return -1;
  n.terminate = EventRef(ev, [](platform::KernelObjectTag* h) { platform::CloseHandle(h); });

  std::shared_ptr<CCommDirConfig> config;
  if (int16_t rc = LoadConfigFile(LocalConfigPath(n), &config)) return rc;
  auto index = std::make_shared<CNameIndex>();
  if (!index->SetUp(*config)) return -1;
  n.config = std::move(config);
  n.index = std::move(index);
  platform::MutexLock l(&st.mu);
  st.current = std::move(n);
  return 0;
}

int16_t UninitializeImpl() {
  State& st = GetState();
  std::lock_guard<std::mutex> reload(st.reload_mu);
  Snapshot old;
  {
    platform::MutexLock l(&st.mu);
    old = std::move(st.current);
    st.current = Snapshot();
  }
  // `old` goes here; exports still running keep their own references.
  return 0;
}

int16_t UpdateConfigImpl(const char* path) {
  if (path == nullptr || *path == '\0') return -3;
  State& st = GetState();
  std::unique_lock<std::mutex> reload(st.reload_mu);
  Snapshot s = TakeSnapshot();
  if (s.mode == 0) return -15;
  std::string bytes;
  fileops::ReadAll(path, &bytes);
  if (s.loaded() && CCommDirConfig::PeekVersion(bytes) <= s.config->version()) return -8;
  std::shared_ptr<CCommDirConfig> fresh;
  if (fresh = std::make_shared<CCommDirConfig>(); fresh->Load(bytes) != 0) {
    // A broken newer file must not take the working configuration away: keep serving it.
    return -3;
  }
  if (fileops::Copy(LocalConfigPath(s), path) != 0) return -1;
  if (Install(fresh) != 0) return -1;
  int16_t result = 0;
  for (const CommDirRecord& d : fresh->dirs()) {
    if (d.path.empty()) continue;
    if (int16_t rc = fileops::MakeFolders(s.local, d.path)) result = rc;
  }
  return result;
}

}  // namespace namerules
