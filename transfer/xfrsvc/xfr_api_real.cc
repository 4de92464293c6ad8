// The seam over the real transfer library.
#include "transfer/xfrapi/xfrapi.h"
#include "transfer/xfrsvc/xfr_api_seam.h"

namespace xfrsvc {
namespace {

const char* OrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

class RealXfrApi : public XfrApi {
 public:
  XfrErrorCode Initialize(const XfrInitArgs& a, uint16_t* count) override {
    return XfrInitialize(a.root.c_str(), a.package_dir.c_str(), a.mode, a.transport,
                         a.public_key.empty() ? nullptr : a.public_key.data(),
                         static_cast<uint32_t>(a.public_key.size()), nullptr, 0,
                         a.spool_dir.c_str(), OrNull(a.proxy), OrNull(a.path_part1),
                         OrNull(a.path_part2), OrNull(a.user_name), OrNull(a.password), count);
  }
  XfrErrorCode Close() override { return XfrClose(); }
  uint32_t GetVersion() override { return XfrGetVersion(); }
  XfrErrorCode TransferPackage(XfrRequest* request, ProgressFn callback, platform::HANDLE cancel,
                               const char* counter) override {
    return XfrTransferPackage(request, callback, cancel, counter);
  }
  const XfrHostInfo* GetHostInfo() override { return XfrGetHostInfo(); }
  bool NoDownloadOverSlowConnection(int16_t type) override {
    return XfrNoDownloadOverSlowConnection(type) != 0;
  }
  XfrErrorCode GetLastError(uint32_t* value) override { return XfrGetLastError(value); }
  XfrErrorCode CloseFileshareConn() override { return XfrCloseFileshareConn(); }
};

}  // namespace

std::unique_ptr<XfrApi> MakeRealXfrApi() { return std::make_unique<RealXfrApi>(); }

}  // namespace xfrsvc
