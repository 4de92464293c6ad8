// Test support: a transfer library that hands every call to another one (the real library), for
// tests that watch or hold one kind of call and leave the rest to the real side.
#ifndef TRANSFER_XFRSVC_TESTS_FORWARDING_API_H_
#define TRANSFER_XFRSVC_TESTS_FORWARDING_API_H_

#include <memory>
#include <utility>
#include <vector>

#include "transfer/xfrsvc/xfr_api_seam.h"

namespace xfrsvc {

class ForwardingXfrApi : public XfrApi {
 public:
  explicit ForwardingXfrApi(std::unique_ptr<XfrApi> real) : real_(std::move(real)) {}

  XfrErrorCode Initialize(const XfrInitArgs& a, uint16_t* c) override {
    return real_->Initialize(a, c);
  }
  XfrErrorCode Close() override { return real_->Close(); }
  uint32_t GetVersion() override { return real_->GetVersion(); }
  XfrErrorCode TransferPackage(XfrRequest* r, ProgressFn cb, platform::HANDLE cancel,
                               const char* counter) override {
    return real_->TransferPackage(r, cb, cancel, counter);
  }
  const XfrHostInfo* GetHostInfo() override { return real_->GetHostInfo(); }
  bool NoDownloadOverSlowConnection(int16_t t) override {
    return real_->NoDownloadOverSlowConnection(t);
  }
  XfrErrorCode GetLastError(uint32_t* v) override { return real_->GetLastError(v); }
  XfrErrorCode CloseFileshareConn() override { return real_->CloseFileshareConn(); }
  XfrErrorCode DeleteFile(const char* path) override { return real_->DeleteFile(path); }
  XfrErrorCode UploadSpool(SpoolFn cb, const platform::FILETIME& cutoff) override {
    return real_->UploadSpool(cb, cutoff);
  }
  XfrErrorCode GetIndexedTypes(std::vector<int16_t>* t) override {
    return real_->GetIndexedTypes(t);
  }
  XfrErrorCode GetLastUsedNames(LastUsedNames* n) override { return real_->GetLastUsedNames(n); }
  XfrErrorCode SetLastUsedNames(const LastUsedNames& n) override {
    return real_->SetLastUsedNames(n);
  }

 private:
  std::unique_ptr<XfrApi> real_;
};

}  // namespace xfrsvc

#endif  // TRANSFER_XFRSVC_TESTS_FORWARDING_API_H_
