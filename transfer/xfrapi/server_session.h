// srvlink's session for transport 2, as the API object starts and ends it.
#ifndef TRANSFER_XFRAPI_SERVER_SESSION_H_
#define TRANSFER_XFRAPI_SERVER_SESSION_H_

#include <memory>
#include <string>

#include "transfer/common/xfr_error.h"
#include "transfer/xfrapi/channel.h"

namespace xfrapi {

// MVMSInitialize with the proxy switch off (the proxy text is handed on); its failure code.
XfrErrorCode ServerSessionStart(const std::string& proxy);
// MVMSCleanup.
void ServerSessionEnd();

// A server channel for one transfer of `type`, starting from the type's last-used name; null
// when this build has no server channel.
std::unique_ptr<CXfrChannel> MakeServerChannel(CXfrApi* api, XfrProgressCallback callback,
                                               int16_t type, const char* counter);

}  // namespace xfrapi

#endif  // TRANSFER_XFRAPI_SERVER_SESSION_H_
