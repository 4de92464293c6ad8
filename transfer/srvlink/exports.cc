// The nine C exports: each forwards to the process's client and turns any exception that escapes
// it into 1, so nothing C++ crosses the library's edge.
#include <new>

#include "transfer/srvlink/mvms_client.h"
#include "transfer/srvlink/srvlink.h"

namespace {

// Runs one client call and returns its result or, if it throws, a code: the library's own
// exception keeps its code, a failed allocation gives XFR_ERR_OUT_OF_MEMORY, anything else
// XFR_ERR_GENERAL.
template <typename Fn>
XfrErrorCode Guarded(Fn&& fn) {
  try {
    return fn();
  } catch (const xfr::CXfrExceptionImp& e) {
    // The code alone would lose the detail, so it goes into the error store that MVMSGetLastError
    // reads.
    srvlink::CMvmsClient::Instance().errors().Set(e.Detail());
    return e.Code();
  } catch (const std::bad_alloc&) {
    return XFR_ERR_OUT_OF_MEMORY;
  } catch (...) {
    return XFR_ERR_GENERAL;
  }
}

// The client is made on first use and never deleted, so these functions share one session and
// pool.
srvlink::CMvmsClient& Client() { return srvlink::CMvmsClient::Instance(); }

}  // namespace

extern "C" {

// Needed before MVMSConnect. Repeating it while initialised succeeds but keeps the earlier proxy.
MVMS_API XfrErrorCode MVMSInitialize(int16_t useProxy, const char* proxy) {
  return Guarded([&] { return Client().Initialize(useProxy, proxy); });
}

// The handle is a pool entry's id, not an address. With the pool full, the call waits a bounded
// time for a disconnect.
MVMS_API XfrErrorCode MVMSConnect(const char* url, const char* user, const char* password,
                                  MVMSConnection* connection) {
  return Guarded([&] { return Client().Connect(url, user, password, connection); });
}

MVMS_API XfrErrorCode MVMSDisconnect(MVMSConnection connection) {
  return Guarded([&] { return Client().Disconnect(connection); });
}

MVMS_API XfrErrorCode MVMSGetVersion(MVMSConnection connection, uint16_t* major, uint16_t* minor) {
  return Guarded([&] { return Client().GetVersion(connection, major, minor); });
}

// `size` enters as the buffer's capacity and leaves as the length with its terminator: "a.pkg"
// gives 6.
MVMS_API XfrErrorCode MVMSGetPackageName(MVMSConnection connection, uint16_t type,
                                         uint16_t identityCount, const char* const* identities,
                                         char* name, uint32_t* size) {
  return Guarded([&] {
    return Client().GetPackageName(connection, type, identityCount, identities, name, size);
  });
}

// `size` enters as the capacity of `name` but leaves as the package's byte count, or -1 if nothing
// was sent.
MVMS_API XfrErrorCode MVMSSendPackage(MVMSConnection connection, uint16_t type,
                                      uint16_t identityCount, const char* const* identities,
                                      const char* localFile, char* name, int32_t* size) {
  return Guarded([&] {
    return Client().SendPackage(connection, type, identityCount, identities, localFile, name,
                                size);
  });
}

MVMS_API XfrErrorCode MVMSDownloadFile(MVMSConnection connection, const char* name,
                                       const char* localPath, MVMSProgressCallback callback,
                                       struct XfrTransferStatus* record, const char* counter) {
  return Guarded([&] {
    return Client().DownloadFile(connection, name, localPath, callback, record, counter);
  });
}

// Outstanding handles stop working; a new MVMSInitialize is needed before connecting again.
MVMS_API XfrErrorCode MVMSCleanup(void) {
  return Guarded([&] { return Client().Cleanup(); });
}

MVMS_API XfrErrorCode MVMSGetLastError(uint32_t* value) {
  return Client().errors().GetLastErrorExport(value);
}

}  // extern "C"
