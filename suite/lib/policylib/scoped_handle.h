// Owners for policylib's handles, for the system's C++ callers: the handle is closed exactly once,
// on every path, when its owner goes.
#ifndef SUITE_LIB_POLICYLIB_SCOPED_HANDLE_H_
#define SUITE_LIB_POLICYLIB_SCOPED_HANDLE_H_

#include <memory>

#include "suite/lib/policylib/policylib.h"

namespace policylib {

struct QmpHandleCloser {
  void operator()(QMPHANDLE handle) const { QmpClose(handle); }
};
struct QmpDeviceCloser {
  void operator()(QMPDEVICE device) const { QmpCloseDevice(device); }
};

// ScopedQmpHandle id(QmpCreatePolicyOID(...)); ... QmpGetInt(id.get(), ...);
using ScopedQmpHandle = std::unique_ptr<QmpObject, QmpHandleCloser>;
using ScopedQmpDevice = std::unique_ptr<QmpDevice, QmpDeviceCloser>;

}  // namespace policylib

#endif  // SUITE_LIB_POLICYLIB_SCOPED_HANDLE_H_
