// CXfrChannel: one transfer for XfrTransferPackage. The base resolves names through namerules,
// checks labels and signatures and reports progress; CXfrShareChannel (transport 1) and
// CXfrServerChannel (transport 2) move the bytes.
//
// Failures travel as xfr::CXfrExceptionImp {code, detail}. Transfer, Finish and Connect catch
// their own and answer codes; CopyData and Verify raise to XfrTransferPackage.
//
// The rule every channel keeps: a received file takes its final name only in Finish, and only
// after Verify passed (the target stays a "$Xf" temporary file until then and is deleted on any
// failure, or when the channel is destroyed unfinished). So a rejected policy never replaces the
// good one.
//
// A channel lives on one thread for one XfrTransferPackage call.
#ifndef TRANSFER_XFRAPI_CHANNEL_H_
#define TRANSFER_XFRAPI_CHANNEL_H_

#include <string>

#include "common/containers/xfr_request.h"
#include "platform/sync/sync.h"
#include "transfer/common/xfr_error.h"
#include "transfer/xfrapi/xfr_api.h"
#include "transfer/xfrapi/xfrapi.h"

namespace xfrapi {

// Progress phases and states as the channels report them (phase, state).
enum : int32_t {
  kPhaseWorking = 1,
  kPhaseWaiting = 2,
  kPhaseDone = 3,
  kPhaseCancelled = 5,
  kPhaseSpooled = 6,
  kStateResolved = 2,
  kStateTry = 3,
  kStateOpen = 4,
  kStateCopying = 5,
  kStateProgress = 6,
  kStateBadSignature = 7,
  kStateDone = 8,
  kStateFailed = 9,
  kStateUnreachable = 10,
  kStateCannotGoOn = 11,
  kStateRegistration = 13,
};

inline constexpr uint32_t kBlockSize = 512;

class CXfrChannel {
 public:
  CXfrChannel(CXfrApi* api, XfrProgressCallback callback, int transport);
  virtual ~CXfrChannel() = default;
  CXfrChannel(const CXfrChannel&) = delete;
  CXfrChannel& operator=(const CXfrChannel&) = delete;

  // Prepares the pass: names, connection, source and target open. 0 or the code (a 4 with a
  // detail answers the detail). *spool is set when the upload goes to the spool instead.
  virtual XfrErrorCode Transfer(XfrRequest* request, platform::HANDLE cancel_event,
                                bool stand_alone, bool retry_pass, bool* spool) = 0;
  // Moves the bytes. The count, negative on failure. Raises.
  virtual int64_t CopyData(bool spool) = 0;
  // Label and signature check of what was received. Raises.
  virtual void Verify() = 0;
  // Ends the pass: with success the target takes its final name (and a spooled upload gets its
  // spool file); without, the target is discarded. 0 or the code.
  virtual XfrErrorCode Finish(const std::string* spool_directory, bool success) = 0;
  // Type 0: connects to the share or server. 0 or the code.
  virtual XfrErrorCode Connect() = 0;

  // The package name on the server (transport 2), for the last-used name.
  virtual std::string PackageName() const { return {}; }
  // The local name of the pass (after Transfer).
  const std::string& local_name() const { return local_name_; }

 protected:
  // Reports progress. A set cancel event turns any report but state 8 into (5, 9) and raises 13
  // after the callback saw it. With a callback, a state the callback changed to 11 raises 12, to
  // 9 raises 13; a report that itself carries state 9 or 11 does not raise by itself, so the
  // code that caused it stays the answer.
  void ReportProgress(int32_t phase, int32_t state, uint32_t count, const char* name,
                      void* extra = nullptr, uint32_t extra_value = 0);

  // The local (call type 1) or remote (call type 0) name of the request. Raises.
  std::string CompileName(bool local);
  // The local or remote name, with the lock wait (share) and the new-name rule; for a local name
  // of a spoolable upload also the spool name. Raises.
  virtual void ResolveNames(bool local, std::string* name, std::string* spool_name);

  void SetLastErrorFromSystem();
  void SetLastError(uint32_t value);
  [[noreturn]] void RaiseNetwork(uint32_t detail);  // 4 with detail 9 or 48, system error set

  // Raises 17 when the request's signature kind needs a key that is not loaded.
  void KeyCheck();
  // The label check of a received package (`label_path`: where its label belongs; for type 4 the
  // file itself) and the signature check of `path`. Raises 45, 4, 9, 21, 13, 15.
  // An empty `label_path` checks the signature only.
  void CheckLabelAndSignature(const std::string& path, const std::string& label_path);
  // The signature of an upload's source. Raises 15.
  void UploadSignatureTest(const std::string& path);
  // "HOST.HRG" in the package directory, then report (1, 13). 0, or 1.
  XfrErrorCode WriteHostRegistration();
  // Makes the missing folders of a local drive or UNC path. Raises 28.
  void MakeFolders(const std::string& path);
  // Handles the codes a Transfer catches (reports), shared by both channels. Returns the answer,
  // or raises the code on.
  XfrErrorCode AnswerTransferFailure(const xfr::CXfrExceptionImp& e);
  // The last step of a Finish that failed with a code already chosen: reports (done, failed);
  // what that report raises gives way to the chosen code.
  void ReportFinishFailed();
  // After a finished upload: deletes the source when the request named it without a full path,
  // unless a callback turned the pass's state from done.
  void DeleteUploadedSource();

  bool IsUpload() const { return request_ != nullptr && (request_->flags & kXfrFlagUpload); }
  bool IsSpoolable() const {
    return IsUpload() && (request_->flags & kXfrFlagMaySpool);
  }
  // Identities as namerules and srvlink take them: the request's, or the channel's own copy where
  // the channel derived one (the caller's buffers are never written).
  const char* const* Identities() const {
    return identities_ != nullptr ? identities_ : request_->identities;
  }

  CXfrApi* api_;
  XfrProgressCallback callback_;
  XfrRequest* request_ = nullptr;
  const char* const* identities_ = nullptr;
  platform::HANDLE cancel_event_ = nullptr;
  XfrTransferStatus status_;
  bool stand_alone_ = false;
  bool retry_pass_ = false;
  int transport_;
  std::string source_path_, target_path_;
  std::string local_name_, spool_name_, remote_name_;
};

}  // namespace xfrapi

#endif  // TRANSFER_XFRAPI_CHANNEL_H_
