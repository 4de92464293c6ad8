// Transport 2 before srvlink is in the tree: no server session, no server channel.
#include "transfer/xfrapi/server_session.h"

namespace xfrapi {

XfrErrorCode ServerSessionStart(const std::string&) { return XFR_ERR_NOT_SUPPORTED; }
void ServerSessionEnd() {}
std::unique_ptr<CXfrChannel> MakeServerChannel(CXfrApi*, XfrProgressCallback, int16_t,
                                               const char*) {
  return nullptr;
}

}  // namespace xfrapi
