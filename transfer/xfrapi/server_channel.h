// CXfrServerChannel: transport 2, the management server through srvlink.
//
// Downloads go to a "$Xf" temporary file beside the local name; it takes the local name in Finish,
// after Verify passed, so a rejected policy never replaces the good one.
#ifndef TRANSFER_XFRAPI_SERVER_CHANNEL_H_
#define TRANSFER_XFRAPI_SERVER_CHANNEL_H_

#include <string>

#include "transfer/common/xfr_file.h"
#include "transfer/srvlink/srvlink.h"
#include "transfer/xfrapi/channel.h"

namespace xfrapi {

class CXfrServerChannel : public CXfrChannel {
 public:
  // `package_name`: the type's last-used name; `counter` may be null.
  CXfrServerChannel(CXfrApi* api, XfrProgressCallback callback, std::string package_name,
                    const char* counter);
  // Gives the connection back and discards any unfinished file.
  ~CXfrServerChannel() override;

  XfrErrorCode Transfer(XfrRequest* request, platform::HANDLE cancel_event, bool stand_alone,
                        bool retry_pass, bool* spool) override;
  int64_t CopyData(bool spool) override;
  void Verify() override;
  XfrErrorCode Finish(const std::string* spool_directory, bool success) override;
  XfrErrorCode Connect() override;
  std::string PackageName() const override { return package_name_; }

  // srvlink's download progress, on this channel's thread.
  void OnDownloadProgress(XfrTransferStatus* record, void* data, uint32_t length);

 protected:
  void ResolveNames(bool local, std::string* name, std::string* spool_name) override;

 private:
  int64_t Upload();
  int64_t Download();
  void StoreSrvlinkError();
  void Disconnect();
  void DropDownload();

  MVMSConnection connection_ = nullptr;
  xfr::CXfrFile source_;
  xfr::CXfrFile target_;
  std::string package_name_;
  std::string assigned_name_;
  std::string counter_;
  bool have_counter_ = false;
  bool spooling_ = false;
  std::string download_path_;  // the temporary file a download went to, until Finish
  // The status record as srvlink reads and writes it: the packed 278-byte image.
  alignas(8) uint8_t wire_status_[kXfrTransferStatusSize] = {};
  std::string derived_identity_;
  const char* derived_identities_[1] = {nullptr};
  // The count of the last download report passed on; srvlink repeats a report (same count, no
  // data) while the server sends nothing.
  uint32_t forwarded_count_ = 0;
};

}  // namespace xfrapi

#endif  // TRANSFER_XFRAPI_SERVER_CHANNEL_H_
