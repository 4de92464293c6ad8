// The narrow seam between the transfer service and the transfer library: every call the service
// makes into xfrapi goes through one XfrApi object, so tests can script transfers while the program
// uses the real library (MakeRealXfrApi).
//
// Threads: the service calls TransferPackage from several job threads at once; Initialize and Close
// only while no transfer runs (the service serialises them under its settings lock).
#ifndef TRANSFER_XFRSVC_XFR_API_SEAM_H_
#define TRANSFER_XFRSVC_XFR_API_SEAM_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/containers/xfr_request.h"
#include "platform/clock/clock.h"
#include "platform/sync/sync.h"
#include "transfer/common/xfr_error.h"
#include "transfer/common/xfr_records.h"

namespace xfrsvc {

// The progress callback as xfrapi calls it: the status record, the copied block (or null) and its
// length. The service reads no result; it may set the record's state to 9 or 11.
using ProgressFn = int32_t (*)(XfrTransferStatus* status, void* block, uint32_t length);

// The spool walk's callback: each valid spooled request, oldest first, with its spool file's path
// (null request: the spool holds no file). A nonzero result other than 37 stops the walk.
using SpoolFn = XfrErrorCode (*)(XfrRequest* request, const char* spool_path);

// What XfrInitialize takes, in its order.
struct XfrInitArgs {
  std::string root, package_dir;
  uint16_t mode = 0, transport = 0;
  std::string public_key;  // block 1; block 2 is always empty
  std::string spool_dir, proxy, path_part1, path_part2, user_name, password;
};

// The last used names of one package type (the library's LastUsedNameRecord): the host's
// identities and the last three names.
struct LastUsedNames {
  int16_t type = 0;
  std::vector<std::string> hosts;
  std::string names[3];
};

class XfrApi {
 public:
  virtual ~XfrApi() = default;
  // XfrInitialize; *indexed_type_count receives the number of indexed types.
  virtual XfrErrorCode Initialize(const XfrInitArgs& args, uint16_t* indexed_type_count) = 0;
  virtual XfrErrorCode Close() = 0;
  virtual uint32_t GetVersion() = 0;
  // One transfer on the calling thread; `cancel` may be null, `counter` may be null.
  virtual XfrErrorCode TransferPackage(XfrRequest* request, ProgressFn callback,
                                       platform::HANDLE cancel, const char* counter) = 0;
  // The library's host identity; valid until the next Initialize or Close. May be null.
  virtual const XfrHostInfo* GetHostInfo() = 0;
  virtual bool NoDownloadOverSlowConnection(int16_t type) = 0;
  // 0 with the calling thread's detail, else nonzero.
  virtual XfrErrorCode GetLastError(uint32_t* value) = 0;
  virtual XfrErrorCode CloseFileshareConn() = 0;
  virtual XfrErrorCode DeleteFile(const char* path) = 0;
  // XfrUploadSpool: deletes entries made before `cutoff` and calls `callback` for the others.
  virtual XfrErrorCode UploadSpool(SpoolFn callback, const platform::FILETIME& cutoff) = 0;
  // XfrGetIndexedTypes: the package types the naming rules keep an index for.
  virtual XfrErrorCode GetIndexedTypes(std::vector<int16_t>* types) = 0;
  // XfrGetLastUsedNames / XfrSetLastUsedNames for names->type with names->hosts.
  virtual XfrErrorCode GetLastUsedNames(LastUsedNames* names) = 0;
  virtual XfrErrorCode SetLastUsedNames(const LastUsedNames& names) = 0;
};

// The real library (libxfrapi).
std::unique_ptr<XfrApi> MakeRealXfrApi();

}  // namespace xfrsvc

#endif  // TRANSFER_XFRSVC_XFR_API_SEAM_H_
