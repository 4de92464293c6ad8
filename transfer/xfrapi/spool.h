// The spool of uploads: a spoolable upload that could not reach the share or the server leaves
// its package under its local name in the package directory and a spool file in the spool
// directory; XfrUploadSpool later hands the spooled requests, oldest first, to the caller.
//
// Spool file "Xfr<hex>.tmp" (little-endian):
//   0  28  "Xfr Spool File Header v#1.1" and its NUL
//   28  8  last-write time of the package (FILETIME)
//   36  4  N, the length of the request stream, at most 512
//   40  N  the XfrRequest in its typed-value stream form; its file name is the package's path
//          relative to the package directory
//
// A stored package name is used only when it is a plain relative path below the package directory
// (no drive, no leading separator, no ".." component): a spool file naming anything else is
// treated as damaged, so it never makes the library upload or delete a file outside that folder.
//
// No state of its own; the functions may run on several threads (a walk holds no lock over the
// directory, so files that appear during a walk are handled by the next one).
#ifndef TRANSFER_XFRAPI_SPOOL_H_
#define TRANSFER_XFRAPI_SPOOL_H_

#include <string>

#include "common/containers/xfr_request.h"
#include "platform/clock/clock.h"
#include "transfer/common/xfr_error.h"
#include "transfer/xfrapi/xfrapi.h"

namespace xfrapi {

inline constexpr char kSpoolHeader[] = "Xfr Spool File Header v#1.1";
inline constexpr size_t kSpoolHeaderBytes = 28;
inline constexpr size_t kSpoolFixedBytes = 40;
inline constexpr uint32_t kMaxSpoolRequestBytes = 512;

// Writes a spool file for `request`, whose package was copied to `local_name` below
// `package_directory`. Results: 0; 8 without a spool directory; 6 when the local name is not
// below the package directory or the request does not fit in 512 bytes; 24 when the package
// cannot be opened (no spool file is left); 1 when the spool file cannot be made or written.
XfrErrorCode WriteSpoolFile(const std::string& spool_directory,
                            const std::string& package_directory, const std::string& local_name,
                            const XfrRequest& request);

// Reads a spool file. On 0, *request holds the request (the caller frees it with XfrRequestFree)
// with its file name as a full path in the package directory. Otherwise *request is left freed.
// *package_path receives the package's full path whenever the stored name was read and is
// acceptable, else is empty. Results: 0, 5 (header or stored name), 14, 24, 25, 27, 1.
XfrErrorCode ReadSpoolFile(const std::string& path, const std::string& package_directory,
                           const platform::FILETIME& cutoff, XfrRequest* request,
                           std::string* package_path);

// Reads the spool file; deletes its package when the name was read, then the spool file.
void RemoveExpiredSpoolFile(const std::string& path, const std::string& package_directory,
                            const platform::FILETIME& cutoff);

// The walk of XfrUploadSpool over `spool_directory`.
XfrErrorCode UploadSpool(const std::string& spool_directory, const std::string& package_directory,
                         XfrSpoolCallback callback, const platform::FILETIME& cutoff);

}  // namespace xfrapi

#endif  // TRANSFER_XFRAPI_SPOOL_H_
