// Test support: the transfer service with fixed settings for the share fixture of the transfer
// library's tests ("\\srv\comm", package directory C:\pkg, spool C:\spool, 100 ms intervals).
#ifndef TRANSFER_XFRSVC_TESTS_SHARE_SERVICE_H_
#define TRANSFER_XFRSVC_TESTS_SHARE_SERVICE_H_

#include "transfer/xfrsvc/xfr_service.h"

namespace xfrsvc {

class ShareService : public CXfrService {
 public:
  using CXfrService::CXfrService;

 protected:
  bool LoadSettings(int) override REQUIRES(settings_mutex_) {
    settings_.mode = 2;
    settings_.transport = 1;
    settings_.root = "\\\\srv\\comm";
    settings_.package_dir = "C:\\pkg";
    settings_.spool_dir = "C:\\spool";
    settings_.first_interval = 100;
    settings_.second_interval = 100;
    return true;
  }
};

}  // namespace xfrsvc

#endif  // TRANSFER_XFRSVC_TESTS_SHARE_SERVICE_H_
