// CMvmsClient: the process's one management-server client behind the MVMS exports.
//
// Map of the state:
//   - session: open between Initialize and Cleanup (user agent, proxy, the named pool guard);
//   - pool: at most kMaxPoolEntries entries, each one libcurl share (which keeps its server
//     connection open for reuse; every request runs on a fresh easy handle that joins it) with the
//     URL parts of its current holder and an in-use flag;
//   - error store: the calling thread's detail of its last failure.
//
// Locks, in the order they are taken:
//   1. session_mu_ (process): exclusive in Initialize and Cleanup, which open and close the guard;
//      shared around every use of the guard, so the guard is never closed under a user.
//   2. guard_ ("MVMSHost2.dll", shared by every process that loads the library): write holds for
//      connect, disconnect and cleanup, read holds for lookups.
//   3. mu_ (process): the pool's fields themselves.
//   An entry's request_mu is taken alone, for the length of one HTTP exchange, so no two threads
//   ever use one entry's connection at once; no other lock is held while a request runs (the
//   share's own locks are libcurl's, inside it).
//
// Entries are shared pointers: a request keeps its entry alive even if Cleanup empties the pool
// meanwhile; the entry is closed and its password wiped when the last holder lets go.
#ifndef TRANSFER_SRVLINK_MVMS_CLIENT_H_
#define TRANSFER_SRVLINK_MVMS_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/mutex.h"
#include "transfer/common/xfr_error.h"
#include "transfer/common/xfr_thread_errors.h"
#include "transfer/namerules/swmr_guard.h"
#include "transfer/srvlink/srvlink.h"
#include "transfer/srvlink/url_parts.h"

namespace srvlink {

inline constexpr size_t kMaxPoolEntries = 2;
inline constexpr char kPoolGuardName[] = "MVMSHost2.dll";
inline constexpr char kUserAgent[] = "Morvask Management Server Agent";
// Size of the blocks in which downloads are reported.
inline constexpr size_t kDownloadBlock = 512;

struct PoolEntry;

// What a request needs of the session, copied out under the locks.
struct RequestSettings {
  std::string user_agent;
  std::string proxy;
  std::string ca_file;
};

class CMvmsClient {
 public:
  // The process's client; made on first use and never destroyed (threads may still call while
  // the process ends).
  static CMvmsClient& Instance();

  XfrErrorCode Initialize(int16_t use_proxy, const char* proxy);
  XfrErrorCode Connect(const char* url, const char* user, const char* password,
                       MVMSConnection* connection);
  XfrErrorCode Disconnect(MVMSConnection connection);
  XfrErrorCode GetVersion(MVMSConnection connection, uint16_t* major, uint16_t* minor);
  XfrErrorCode GetPackageName(MVMSConnection connection, uint16_t type, uint16_t identity_count,
                              const char* const* identities, char* name, uint32_t* size);
  XfrErrorCode SendPackage(MVMSConnection connection, uint16_t type, uint16_t identity_count,
                           const char* const* identities, const char* local_file, char* name,
                           int32_t* size);
  XfrErrorCode DownloadFile(MVMSConnection connection, const char* name, const char* local_path,
                            MVMSProgressCallback callback, XfrTransferStatus* record,
                            const char* counter);
  XfrErrorCode Cleanup();

  xfr::CXfrThreadErrors& errors() { return errors_; }

  // For tests (not exported): how long Connect waits for a busy pool (default 10 minutes), and a
  // CA file that https requests trust instead of the system's.
  void SetPoolWaitForTesting(std::chrono::milliseconds wait);
  void SetCaFileForTesting(const std::string& ca_file);

 private:
  CMvmsClient() = default;

  // The entry and a copy of its URL parts for one request; 6 when the handle is not in the pool.
  XfrErrorCode Lookup(MVMSConnection connection, std::shared_ptr<PoolEntry>* entry,
                      UrlParts* parts, RequestSettings* settings);

  platform::SharedMutex session_mu_;
  SingleWriterMultiReaderGuard guard_;
  platform::Mutex mu_;
  platform::CondVar released_;  // signalled on mu_ when an entry is released or the pool emptied
  bool initialized_ GUARDED_BY(mu_) = false;
  std::string user_agent_ GUARDED_BY(mu_);
  std::string proxy_ GUARDED_BY(mu_);  // empty: direct
  std::string ca_file_ GUARDED_BY(mu_);
  std::chrono::milliseconds pool_wait_ GUARDED_BY(mu_) = std::chrono::minutes(10);
  std::vector<std::shared_ptr<PoolEntry>> pool_ GUARDED_BY(mu_);
  uint64_t release_generation_ GUARDED_BY(mu_) = 0;
  uintptr_t next_id_ GUARDED_BY(mu_) = 0x4D560001;
  xfr::CXfrThreadErrors errors_;
};

}  // namespace srvlink

#endif  // TRANSFER_SRVLINK_MVMS_CLIENT_H_
