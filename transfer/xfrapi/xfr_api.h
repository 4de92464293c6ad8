// CXfrApi: the one process-wide state of the transfer library.
//
// Set by Initialize and Reset, which the caller serialises against every other export (the
// transfer service holds its own guard). Between them, transfers on several threads read the
// settings without a lock; what transfers write (the last-used names of transport 2, the share
// connection and its usable flag) is under mutex_. The host information record handed out by
// XfrGetHostInfo is never changed in place: each initialisation makes a new one and old ones are
// kept until the library is unloaded, so a job thread still reading one is never left holding
// freed texts.
#ifndef TRANSFER_XFRAPI_XFR_API_H_
#define TRANSFER_XFRAPI_XFR_API_H_

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/mutex.h"
#include "suite/lib/sealcheck/sealcheck.h"
#include "transfer/common/xfr_error.h"
#include "transfer/common/xfr_thread_errors.h"
#include "transfer/xfrapi/host_identity.h"
#include "transfer/xfrapi/xfrapi.h"

namespace xfrapi {

// Win32 network-connection answers of the share connection.
inline constexpr uint32_t kErrorDeviceInUse = 2404;
inline constexpr uint32_t kErrorNotConnected = 2250;

class CXfrApi {
 public:
  static CXfrApi& Instance();

  CXfrApi();
  CXfrApi(const CXfrApi&) = delete;
  CXfrApi& operator=(const CXfrApi&) = delete;

  struct Settings {
    std::string root, package_directory, spool_directory, proxy, path_part1, path_part2;
    std::string user_name, password;
    const void* key1 = nullptr;
    uint32_t key1_length = 0;
    const void* key2 = nullptr;
    uint32_t key2_length = 0;
    uint16_t mode = 0, transport = 0;
  };
  // XfrInitialize's steps after the argument checks of the export. Any failure resets.
  XfrErrorCode Initialize(const Settings& settings, uint16_t* indexed_type_count);
  // Back to the state after load: drops the share connection (forced) or srvlink's session,
  // namerules, keys and the credential copies (wiped).
  void Reset();

  bool initialized() const { return !root_.empty(); }
  uint16_t mode() const { return mode_; }
  uint16_t transport() const { return transport_; }
  const std::string& root() const { return root_; }  // request root for transport 2
  const std::string& naming_root() const { return naming_root_; }
  const std::string& package_directory() const { return package_directory_; }
  const std::string& spool_directory() const { return spool_directory_; }
  const std::string& share_resource() const { return share_resource_; }
  const std::string& user_name() const { return user_name_; }
  const std::string& password() const { return password_; }
  const std::vector<int16_t>& indexed_types() const { return indexed_types_; }
  bool IsIndexedType(int16_t type) const;
  const HostIdentity& host_identity() const { return host_identity_; }
  // The key for signature kind 1 or 2; 0 when it is not loaded.
  SealKey Key(int32_t kind) const { return kind == 1 ? key1_ : kind == 2 ? key2_ : 0; }

  XfrHostInfo* host_info() { return host_info_.load(); }

  // Last-used names (transport 2). Get answers false for a type without a slot.
  bool GetLastUsedName(int16_t type, std::string* name);
  bool SetLastUsedName(int16_t type, const std::string& name);

  // The share connection (transport 1) and whether the last connect request succeeded.
  bool connection_usable();
  void set_connection_usable(bool usable);
  bool share_connected();
  // Connects to the share: it must be in the machine's share table and reachable. Answers a
  // system error (0 on success). Credentials are not used (shares are not mounted here).
  uint32_t AddShareConnection();
  // Drops the connection. Not forced while a transfer uses the share: ERROR_DEVICE_IN_USE.
  // ERROR_NOT_CONNECTED when none is held.
  uint32_t CancelShareConnection(bool forced);
  // A transfer on the share holds a use of the connection while it runs.
  void AddShareUse();
  void ReleaseShareUse();

  xfr::CXfrThreadErrors& errors() { return errors_; }

 private:
  void ReplaceHostInfo(const HostIdentity* identity);

  // Settings: written by Initialize and Reset only.
  std::string root_, naming_root_, package_directory_, spool_directory_, proxy_;
  std::string share_resource_, user_name_, password_;
  uint16_t mode_ = 1, transport_ = 1;
  bool naming_ready_ = false;
  bool srvlink_ready_ = false;
  std::vector<int16_t> indexed_types_;
  uint16_t type_count_ = 0;
  HostIdentity host_identity_;
  SealKey key1_ = 0, key2_ = 0;

  platform::Mutex mutex_;
  // The type's last-used name (transport 2), made empty on first use for a type the
  // configuration defines; null for any other type id.
  std::string* LastUsedSlot(int16_t type) REQUIRES(mutex_);
  std::map<int16_t, std::string> last_used_names_ GUARDED_BY(mutex_);
  bool share_connected_ GUARDED_BY(mutex_) = false;
  bool connection_usable_ GUARDED_BY(mutex_) = false;
  int share_uses_ GUARDED_BY(mutex_) = 0;

  // Host information records: the current one and every earlier one (see above).
  struct HostInfoTexts {
    XfrHostInfo record;
    std::string wins, dns, addresses;
  };
  std::atomic<XfrHostInfo*> host_info_{nullptr};
  std::list<std::unique_ptr<HostInfoTexts>> host_infos_;

  xfr::CXfrThreadErrors errors_;
};

// The path kinds of a request's file name: 4 UNC, 1 drive path, 2 relative with "\", 0 other
// (also null, a length of 1 or more than 1040).
int PathKind(const char* path);

// True when `path` (a drive or UNC path) lies below `directory` and has no "." or ".."
// component. Case-insensitive, as the files layer matches names.
bool IsBelow(std::string_view path, std::string_view directory);

// True when `path` is a full drive path ("C:\\...") of a file that the files layer maps, without
// "." or ".." components.
bool IsMappedDrivePath(std::string_view path);

}  // namespace xfrapi

#endif  // TRANSFER_XFRAPI_XFR_API_H_
