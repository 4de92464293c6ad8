/*
 * Starts and stops the transfer library and guards the state its transfers share. Initialize
 * copies the settings, then brings up namerules, the share name or server session, the keys, the
 * spool directory and the host identity in that order. A step that gives up calls Reset, which
 * undoes only what the ready flags and key handles show as started. Afterwards transfers read the
 * settings directly, while last-used names and the share connection go through short accessors
 * that take the mutex. The path functions at the top are independent of that state.
 */
#include "transfer/xfrapi/xfr_api.h"

#include <cstring>

#include <openssl/crypto.h>

#include "platform/base/base.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/version/version.h"
#include "transfer/namerules/namerules.h"
#include "transfer/xfrapi/server_session.h"
#include "transfer/common/xfr_path.h"

namespace xfrapi {
namespace {

namespace pf = platform::files;

void Wipe(std::string* secret) {
  // Overwritten before clear(), which only drops the length and would leave the characters in
  // memory.
  if (!secret->empty()) OPENSSL_cleanse(secret->data(), secret->size());
  secret->clear();
  secret->shrink_to_fit();
}

}  // namespace

int PathKind(const char* path) {
  if (path == nullptr) return 0;
  size_t n = std::strlen(path);
  if (n == 1 || n > 1040) return 0;
  // Tested before the plain backslash search, which would also match a UNC path. "C:\a" gives 1,
  // "C:a\b" and "a\b" give 2, and "a.txt" or an empty text gives 0.
  if (n >= 2 && path[0] == '\\' && path[1] == '\\') return 4;
  if (n >= 3 && path[1] == ':' && path[2] == '\\') return 1;
  if (std::strchr(path, '\\') != nullptr) return 2;
  return 0;
}

bool IsBelow(std::string_view path, std::string_view directory) {
  if (directory.empty() || xfr::PathHasDotComponent(path)) return false;
  std::string base(directory);
  while (!base.empty() && (base.back() == '\\' || base.back() == '/')) base.pop_back();
  // At least one character must follow the separator, so the directory itself is not below itself.
  // The length check also keeps the index of the next character in range.
  if (base.empty() || path.size() <= base.size() + 1) return false;
  if (platform::text::CompareNoCaseN(path, base, base.size()) != 0) return false;
  // A matching prefix is not enough: for "C:\pkg", the path "C:\pkgs\a" has "s" at index 6 and is
  // refused, while "C:\pkg\a" passes.
  char next = path[base.size()];
  return next == '\\' || next == '/';
}

bool IsMappedDrivePath(std::string_view path) {
  if (path.size() < 4 || path[1] != ':' || path[2] != '\\') return false;
  if (xfr::PathHasDotComponent(path) || path.back() == '\\' || path.back() == '/') return false;
  std::string host;
  return platform::files::MapPath(path, &host);
}

CXfrApi& CXfrApi::Instance() {
  static CXfrApi* api = new CXfrApi;  // outlives every thread that may still call an export
  return *api;
}

// Installs an empty record at once, so that Reset can read through host_info_ without a null
// check.
CXfrApi::CXfrApi() { ReplaceHostInfo(nullptr); }

void CXfrApi::ReplaceHostInfo(const HostIdentity* identity) {
  // The record points into strings of the same heap object. Moving the unique_ptr into the list
  // leaves that object in place, so the pointers stay good.
  auto texts = std::make_unique<HostInfoTexts>();
  XfrHostInfoInit(&texts->record);
  if (identity != nullptr) {
    texts->wins = identity->wins_name;
    texts->dns = identity->dns_name;
    texts->addresses = identity->ip_addresses;
    texts->record.winsName = texts->wins.data();
    texts->record.dnsNames = texts->dns.data();
    texts->record.ipAddresses = texts->addresses.data();
    texts->record.dhcp = identity->dhcp ? 1 : 0;
  }
  // Published only once it is completely filled, because readers load the pointer without a lock.
  host_info_.store(&texts->record);
  host_infos_.push_back(std::move(texts));
}

bool CXfrApi::IsIndexedType(int16_t type) const {
  for (int16_t t : indexed_types_) {
    if (t == type) return true;
  }
  return false;
}

void CXfrApi::Reset() {
  // Must run before transport_ goes back to its default below, as it decides which connection is
  // dropped. With no share connected, the cancel just answers kErrorNotConnected.
  if (transport_ == XFR_TRANSPORT_SHARE) {
    CancelShareConnection(true);
  } else if (srvlink_ready_) {
    ServerSessionEnd();
  }
  srvlink_ready_ = false;
  if (naming_ready_) NAMERULES_Uninitialize();
  naming_ready_ = false;
  if (key1_ != 0) SealDeleteKey(key1_);
  if (key2_ != 0) SealDeleteKey(key2_);
  key1_ = key2_ = 0;
  Wipe(&password_);
  Wipe(&user_name_);
  Wipe(&proxy_);
  root_.clear();
  naming_root_.clear();
  package_directory_.clear();
  spool_directory_.clear();
  share_resource_.clear();
  mode_ = XFR_MODE_STANDALONE;
  transport_ = XFR_TRANSPORT_SHARE;
  indexed_types_.clear();
  type_count_ = 0;
  host_identity_ = HostIdentity{};
  {
    platform::MutexLock hold(&mutex_);
    last_used_names_.clear();
    share_connected_ = false;
    connection_usable_ = false;
  }
  // Only a record with texts is replaced, so repeated resets do not add empty records to the kept
  // list.
  if (host_info_.load()->winsName != nullptr) ReplaceHostInfo(nullptr);
}

namespace {

// Joins two texts with one "/" (none added when the first ends in "/"; a leading "/" of the
// second dropped).
std::string JoinUrl(const std::string& a, const std::string& b) {
  std::string tail = b;
  // Only one slash is dropped, and an empty second part still leaves a trailing one: "a" and ""
  // give "a/".
  if (!tail.empty() && tail.front() == '/') tail.erase(0, 1);
  if (!a.empty() && a.back() == '/') return a + tail;
  return a + "/" + tail;
}

}  // namespace

XfrErrorCode CXfrApi::Initialize(const Settings& s, uint16_t* indexed_type_count) {
  XfrErrorCode rc = XFR_OK;
  mode_ = s.mode;
  transport_ = s.transport;
  package_directory_ = s.package_directory;
  if (transport_ == XFR_TRANSPORT_SERVER) {
    root_ = JoinUrl(s.root, s.path_part1);
    naming_root_ = JoinUrl(s.root, s.path_part2);
    proxy_ = s.proxy;
  } else {
    // From here initialized() answers true, as it looks at root_ alone, so later failures have to
    // go through Reset.
    root_ = s.root;
    naming_root_ = s.root;
  }

  if (NAMERULES_Initialize(naming_root_.c_str(), package_directory_.c_str(),
                           NAMERULES_MODE_LOCAL) != 0) {
    Reset();
    return XFR_ERR_NAMERULES_INIT;
  }
  // Set only after success, so that Reset does not uninitialise namerules when its start failed.
  naming_ready_ = true;
  uint16_t indexed = 0;
  if (NAMERULES_GetTypesCounts(&type_count_, &indexed) != 0) {
    Reset();
    return XFR_ERR_NAMERULES_INIT;
  }
  indexed_types_.assign(indexed, 0);
  // Passed in as the room in the array and read back as the number of entries, to which the list
  // is then cut.
  uint16_t count = indexed;
  if (indexed > 0 && NAMERULES_GetIndexedTypes(indexed_types_.data(), &count) != 0) {
    Reset();
    return XFR_ERR_NAMERULES_INIT;
  }
  indexed_types_.resize(count);
  if (indexed_type_count != nullptr) *indexed_type_count = static_cast<uint16_t>(count);

  if (transport_ == XFR_TRANSPORT_SHARE) {
    const std::string& r = root_;
    if (r.size() >= 2 && r[0] == '\\' && r[1] == '\\') {
      // Cuts at the fourth backslash to keep server and share only: in "\\srv\comm\sub" it is at
      // index 10, giving "\\srv\comm". With fewer than four, the whole root is kept. No connection
      // is made here.
      size_t slashes = 0, cut = r.size();
      for (size_t i = 0; i < r.size(); ++i) {
        if (r[i] == '\\' && ++slashes == 4) {
          cut = i;
          break;
        }
      }
      share_resource_ = r.substr(0, cut);
    } else if (r.size() >= 3 && r[1] == ':' && r[2] == '\\') {
      share_resource_ = r;
    } else {
      Reset();
      return XFR_ERR_BAD_ARGUMENT;
    }
  } else {
    // One empty last-used name per package type: made when a type is first named (see
    // LastUsedSlot), as the configuration has no list of its type ids.
    rc = ServerSessionStart(proxy_);
    if (rc != XFR_OK) {
      Reset();
      return rc;
    }
    srvlink_ready_ = true;
  }

  if (s.key1 != nullptr && s.key1_length > 0) SealDecodePublicKey(s.key1, s.key1_length, &key1_);
  if (s.key2 != nullptr && s.key2_length > 0) SealDecodePublicKey(s.key2, s.key2_length, &key2_);

  if (s.spool_directory.empty() || s.spool_directory.size() > kMaxText) {
    Reset();
    return XFR_ERR_BAD_ARGUMENT;
  }
  spool_directory_ = s.spool_directory;

  rc = static_cast<XfrErrorCode>(DetermineHostIdentity(&host_identity_));
  if (rc != XFR_OK) {
    Reset();
    return rc;
  }
  ReplaceHostInfo(&host_identity_);

  // Windows 9x kept no credentials for shares.
  if (platform::IsWindowsNT() || transport_ != XFR_TRANSPORT_SHARE) {
    // Copied last, when no step can fail any more, so a failed call never stores them in the
    // members.
    user_name_ = s.user_name;
    password_ = s.password;
  }
  return XFR_OK;
}

// The pointer leads into the map, so callers copy through it while still holding the mutex. A new
// slot is created only after namerules confirms the type.
std::string* CXfrApi::LastUsedSlot(int16_t type) {
  auto it = last_used_names_.find(type);
  if (it != last_used_names_.end()) return &it->second;
  // Every package type the configuration defines has a slot, empty until set.
  if (NAMERULES_GetDirType(type) <= 0) return nullptr;
  return &last_used_names_[type];
}

// A defined type that was never set answers true with an empty name, and this read creates its
// slot.
bool CXfrApi::GetLastUsedName(int16_t type, std::string* name) {
  platform::MutexLock hold(&mutex_);
  const std::string* slot = LastUsedSlot(type);
  if (slot == nullptr) return false;
  *name = *slot;
  return true;
}

bool CXfrApi::SetLastUsedName(int16_t type, const std::string& name) {
  platform::MutexLock hold(&mutex_);
  std::string* slot = LastUsedSlot(type);
  if (slot == nullptr) return false;
  *slot = name;
  return true;
}

bool CXfrApi::connection_usable() {
  platform::MutexLock hold(&mutex_);
  return connection_usable_;
}

void CXfrApi::set_connection_usable(bool usable) {
  platform::MutexLock hold(&mutex_);
  connection_usable_ = usable;
}

bool CXfrApi::share_connected() {
  platform::MutexLock hold(&mutex_);
  return share_connected_;
}

uint32_t CXfrApi::AddShareConnection() {
  // The share must be one the machine's share table names, and its folder must be there.
  std::string host_path;
  if (!pf::MapPath(share_resource_, &host_path)) return platform::GetLastError();
  uint32_t attributes = pf::GetFileAttributes(share_resource_);
  if (attributes == pf::INVALID_FILE_ATTRIBUTES) return platform::GetLastError();
  if (!(attributes & pf::FILE_ATTRIBUTE_DIRECTORY)) return platform::ERROR_BAD_NETPATH;
  // The lock is taken only after the file checks, so a slow share does not hold up other users of
  // the mutex.
  platform::MutexLock hold(&mutex_);
  share_connected_ = true;
  return 0;
}

uint32_t CXfrApi::CancelShareConnection(bool forced) {
  platform::MutexLock hold(&mutex_);
  if (!share_connected_) return kErrorNotConnected;
  // With one use held, an unforced cancel answers kErrorDeviceInUse and changes nothing, while a
  // forced one drops the connection and clears the usable flag too.
  if (!forced && share_uses_ > 0) return kErrorDeviceInUse;
  share_connected_ = false;
  connection_usable_ = connection_usable_ && !forced;
  return 0;
}

// Each call needs one matching ReleaseShareUse. Reset leaves the count alone, so a missed release
// would keep unforced cancels refused even after a new Initialize.
void CXfrApi::AddShareUse() {
  platform::MutexLock hold(&mutex_);
  ++share_uses_;
}

void CXfrApi::ReleaseShareUse() {
  platform::MutexLock hold(&mutex_);
  --share_uses_;
}

}  // namespace xfrapi
