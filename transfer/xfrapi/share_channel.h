// CXfrShareChannel: transport 1, a share named in the machine's share table or a local folder.
#ifndef TRANSFER_XFRAPI_SHARE_CHANNEL_H_
#define TRANSFER_XFRAPI_SHARE_CHANNEL_H_

#include "transfer/common/xfr_file.h"
#include "transfer/xfrapi/channel.h"

namespace xfrapi {

class CXfrShareChannel : public CXfrChannel {
 public:
  CXfrShareChannel(CXfrApi* api, XfrProgressCallback callback);
  ~CXfrShareChannel() override;

  XfrErrorCode Transfer(XfrRequest* request, platform::HANDLE cancel_event, bool stand_alone,
                        bool retry_pass, bool* spool) override;
  int64_t CopyData(bool spool) override;
  void Verify() override;
  XfrErrorCode Finish(const std::string* spool_directory, bool success) override;
  XfrErrorCode Connect() override;

 private:
  xfr::CXfrFile source_;
  xfr::CXfrFile target_;
  bool spooling_ = false;
  bool using_share_ = false;  // holds a use of the share connection
};

}  // namespace xfrapi

#endif  // TRANSFER_XFRAPI_SHARE_CHANNEL_H_
