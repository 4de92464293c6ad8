// The transfer libraries' answer codes (XfrErrorCode), the detail values that travel with them, and
// the exception that carries a code and its detail from the failing step to the export that turns
// it back into a code.
//
// The codes are plain C values so the exported headers of xfrapi and srvlink can use them; the
// exception is C++ and never crosses a library's edge: every export catches it and answers its
// code, keeping the detail in the calling thread's error store (xfr_thread_errors.h).
#ifndef TRANSFER_COMMON_XFR_ERROR_H_
#define TRANSFER_COMMON_XFR_ERROR_H_

#include <stdint.h>

// Positive 32-bit results of xfrapi, srvlink and the spool callback.
typedef uint32_t XfrErrorCode;

enum {
  XFR_OK = 0,
  // A file could not be created, opened, read or written; an unexpected exception; a server answer
  // outside the mapped statuses; the library is not initialised.
  XFR_ERR_GENERAL = 1,
  XFR_ERR_NOT_SUPPORTED = 3,       // mode or transport not allowed (stand-alone mode)
  XFR_ERR_NETWORK = 4,             // share or server not reachable (detail in the error store)
  XFR_ERR_SPOOL_HEADER = 5,        // spool file header not recognised
  XFR_ERR_BAD_ARGUMENT = 6,        // null or over-long text, bad transport, bad path
  XFR_ERR_NO_NEW_NAME = 7,         // the compiled name exists even after a re-read
  XFR_ERR_NO_SPOOL_DIR = 8,        // no spool directory for a spooled upload
  XFR_ERR_ACCESS_DENIED = 9,       // delete/move failed, label unreadable, credentials refused
  XFR_ERR_NO_PACKAGE = 10,         // the server does not have the requested package
  XFR_ERR_OUT_OF_MEMORY = 11,      // out of memory, or a file too large to upload
  XFR_ERR_ENDED = 12,              // callback left state 11; server answered 400 or 501
  XFR_ERR_FAILED = 13,             // callback left state 9; finishing failed; 304, 409, 504
  XFR_ERR_FILE_NOT_FOUND = 14,
  XFR_ERR_BAD_SIGNATURE = 15,
  XFR_ERR_NO_PUBLIC_KEY = 17,
  XFR_ERR_NAME_NOT_COMPILED = 20,
  XFR_ERR_HOST_NOT_LISTED = 21,    // the label or signed host list does not name the host
  XFR_ERR_NAMERULES_INIT = 22,
  XFR_ERR_SPOOL_LIST = 23,         // the spool directory could not be listed
  XFR_ERR_TRUNCATED = 24,          // spool file truncated, package unopenable, short upload read
  XFR_ERR_SPOOL_CHANGED = 25,
  XFR_ERR_SPOOL_TOO_OLD = 27,
  XFR_ERR_BAD_LOCAL_PATH = 28,     // folders not creatable, or neither drive nor UNC path
  XFR_ERR_SPOOL_STOPPED = 29,      // the spool callback asked to stop
  XFR_ERR_ADMIN_LOCKED = 45,
  XFR_ERR_HOST_UNKNOWN = 46,       // not in the name index, or 404 to a name request
  XFR_ERR_NET_PATH_NOT_FOUND = 48  // detail of 4, also answered in its place
};

// Detail values kept in the error store besides system error codes.
enum {
  XFR_DETAIL_NO_SERVER_VERSION = 58  // srvlink: the server's version could not be read
};

#ifdef __cplusplus

namespace xfr {

// The exception of the transfer libraries: a code and its detail (a system error, srvlink's last
// error, or 0). Thrown by value, caught by reference; cheap to copy.
class CXfrExceptionImp {
 public:
  CXfrExceptionImp(XfrErrorCode code, uint32_t detail) : code_(code), detail_(detail) {}
  virtual ~CXfrExceptionImp() = default;
  CXfrExceptionImp(const CXfrExceptionImp&) = default;
  CXfrExceptionImp& operator=(const CXfrExceptionImp&) = default;

  virtual XfrErrorCode Code() const { return code_; }
  virtual uint32_t Detail() const { return detail_; }

 private:
  XfrErrorCode code_;
  uint32_t detail_;
};

// Raises CXfrExceptionImp{code, detail}.
[[noreturn]] inline void ThrowXfr(XfrErrorCode code, uint32_t detail = 0) {
  throw CXfrExceptionImp(code, detail);
}

}  // namespace xfr

#endif  // __cplusplus

#endif  // TRANSFER_COMMON_XFR_ERROR_H_
