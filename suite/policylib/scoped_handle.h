// Owners for policylib's handles, for the system's C++ callers: the handle is closed exactly once,
// on every path, when its owner goes.
#ifndef SUITE_POLICYLIB_SCOPED_HANDLE_H_
#define SUITE_POLICYLIB_SCOPED_HANDLE_H_

#include <memory>

#include "suite/policylib/policylib.h"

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

#endif  // SUITE_POLICYLIB_SCOPED_HANDLE_H_
