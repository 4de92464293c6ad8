/*
 * Moves one package between the package directory and a share or local folder. Transfer resolves
 * the names, opens source_ and target_ and may divert an upload to the spool; CopyData pumps the
 * open files, Verify checks a received package, and Finish closes or discards the target. They
 * have to run in that order, since the paths, open files and spooling_ set by Transfer steer the
 * rest. Transfer, Finish and Connect turn Xfr exceptions into codes, while CopyData and Verify let
 * them out.
 */
#include "transfer/xfrapi/share_channel.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/base/base.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "transfer/xfrapi/host_identity.h"
#include "transfer/xfrapi/spool.h"

namespace xfrapi {
namespace {

namespace pf = platform::files;
using xfr::ThrowXfr;

// Large enough that the system calls per package are few; a whole number of progress blocks.
constexpr uint32_t kCopyChunk = 1024 * 1024;
static_assert(kCopyChunk % kBlockSize == 0);

}  // namespace

CXfrShareChannel::CXfrShareChannel(CXfrApi* api, XfrProgressCallback callback)
    : CXfrChannel(api, callback, XFR_TRANSPORT_SHARE) {}

// Discarding here covers a transfer abandoned before Finish; the release pairs with the single
// AddShareUse in Transfer.
CXfrShareChannel::~CXfrShareChannel() {
  target_.Discard();
  if (using_share_) api_->ReleaseShareUse();
}

XfrErrorCode CXfrShareChannel::Transfer(XfrRequest* request, platform::HANDLE cancel_event,
                                        bool stand_alone, bool retry_pass, bool* spool) {
  request_ = request;
  cancel_event_ = cancel_event;
  stand_alone_ = stand_alone;
  retry_pass_ = retry_pass;
  if (spool != nullptr) *spool = false;
  spooling_ = false;
  if (request == nullptr || spool == nullptr) return XFR_ERR_BAD_ARGUMENT;
  try {
    KeyCheck();
    ResolveNames(true, &local_name_, &spool_name_);
    MakeFolders(local_name_);
    ReportProgress(kPhaseWorking, kStateResolved, 0, local_name_.c_str());

    if (!stand_alone) {
      if (!api_->connection_usable()) ThrowXfr(XFR_ERR_NETWORK);
      // One use per channel, however often Transfer runs, because the destructor gives back just
      // one.
      if (!using_share_) {
        api_->AddShareUse();
        using_share_ = true;
      }
      remote_name_.clear();
      try {
        ResolveNames(false, &remote_name_, nullptr);
      } catch (const xfr::CXfrExceptionImp& e) {
        // The empty name tells the loop below that there is no remote place. A spoolable request
        // then goes to the spool on its first attempt, while a locked administration or an unknown
        // host ends the transfer at once.
        remote_name_.clear();
        if (e.Code() == XFR_ERR_ADMIN_LOCKED || e.Code() == XFR_ERR_HOST_UNKNOWN) throw;
        if (e.Code() == XFR_ERR_NETWORK) {
          if (!IsSpoolable()) throw;
          ReportProgress(kPhaseWorking, kStateUnreachable, 0, "");
        }
      }
    } else {
      remote_name_ = local_name_;
    }
    source_path_ = IsUpload() ? local_name_ : remote_name_;
    target_path_ = IsUpload() ? remote_name_ : local_name_;

    // The fourth attempt is the one for the spool. If the share answers but the target will not
    // open, attempts 1 to 3 fail and attempt 4 opens spool_name_; with an empty remote name
    // attempt 1 does so already.
    const int tries = IsSpoolable() ? 4 : 3;
    XfrErrorCode last = XFR_ERR_GENERAL;
    bool done = false;
    for (int attempt = 1; attempt <= tries && !done; ++attempt) {
      ReportProgress(kPhaseWorking, kStateTry, 0, "");
      // The source stays open when only the target failed, so a later attempt does not repeat the
      // signature test.
      if (!source_.IsOpen()) {
        if (request_->type == 13) WriteRegistrationTimeStamp(source_path_);
        XfrErrorCode rc = source_.Open(source_path_.c_str(), pf::GENERIC_READ,
                                       pf::FILE_SHARE_READ, pf::OPEN_EXISTING);
        if (rc != XFR_OK) {
          platform::SetLastError(source_.LastSystemError());
          last = rc;
          continue;
        }
        if (IsUpload()) UploadSignatureTest(source_path_);
      }
      if (stand_alone) {
        done = true;
        break;
      }
      if (IsSpoolable() && (attempt == 4 || remote_name_.empty())) {
        spooling_ = true;
        *spool = true;
        target_path_ = spool_name_;
        // The package already lies where the spool wants it. target_ stays closed, so CopyData
        // reads and reports without writing, and Finish has no target to close.
        if (platform::text::EqualsNoCase(spool_name_, source_path_)) return XFR_OK;
        MakeFolders(spool_name_);
      }
      XfrErrorCode rc = target_.Open(target_path_.c_str(), pf::GENERIC_WRITE, pf::FILE_SHARE_READ,
                                     xfr::kXfrCreateSafeWrite);
      if (rc != XFR_OK) {
        platform::SetLastError(target_.LastSystemError());
        ReportProgress(kPhaseWaiting, kStateTry, 0, nullptr);
        last = rc;
        continue;
      }
      ReportProgress(kPhaseWorking, kStateOpen, 0, target_.WorkingName().c_str());
      done = true;
    }
    if (!done) ThrowXfr(last);
    return XFR_OK;
  } catch (const xfr::CXfrExceptionImp& e) {
    return AnswerTransferFailure(e);
  }
}

int64_t CXfrShareChannel::CopyData(bool /*spool*/) {
  ReportProgress(kPhaseWorking, kStateCopying, 0, nullptr);
  if (!source_.IsOpen()) {
    // A spooled package that is its own spool copy has nothing to copy.
    if (spooling_ && platform::text::EqualsNoCase(spool_name_, source_path_)) return 0;
    ThrowXfr(XFR_ERR_FAILED);
  }
  // Read and written in large chunks; reported block by block, as the caller counts them. Whole
  // blocks are shown to the callback where they lie in the chunk (the chunk is written already, so
  // nothing the callback does to them reaches the target); only a short last block is copied, to
  // be shown zero-padded to a full block. The chunk itself is not zero-filled: only what was read
  // is ever shown.
  std::unique_ptr<char[]> chunk(new char[kCopyChunk]);
  int64_t total = 0;
  while (true) {
    int32_t n = source_.Read(chunk.get(), kCopyChunk);
    if (n == 0) break;
    // A write that takes fewer bytes than were read counts as a failure. The target may rightly be
    // closed, as in a stand-alone check, and then the read alone drives the progress reports.
    if (n < 0 || (target_.IsOpen() && target_.Write(chunk.get(), static_cast<uint32_t>(n)) != n)) {
      SetLastError(n < 0 ? source_.LastSystemError() : target_.LastSystemError());
      total = -1;
      break;
    }
    for (int32_t at = 0; at < n; at += kBlockSize) {
      const int32_t size = std::min<int32_t>(kBlockSize, n - at);
      char* shown = chunk.get() + at;
      char last[kBlockSize];
      if (size < static_cast<int32_t>(kBlockSize)) {
        std::memcpy(last, shown, static_cast<size_t>(size));
        std::memset(last + size, 0, kBlockSize - static_cast<size_t>(size));
        shown = last;
      }
      // The return value keeps the 64-bit count; the report carries its low 32 bits. With full
      // reads, a file of 1 MiB plus 10 bytes comes as 1048576, 10 and 0, and total ends at
      // 1048586.
      total += size;
      ReportProgress(kPhaseWorking, kStateProgress, static_cast<uint32_t>(total), nullptr, shown,
                     kBlockSize);
    }
  }
  if (total < 0) ReportProgress(kPhaseDone, kStateFailed, 0, nullptr);
  return total;
}

void CXfrShareChannel::Verify() {
  if (stand_alone_) {
    CheckLabelAndSignature(source_path_, source_path_);
    return;
  }
  // The signature test of an upload ran on its source in Transfer, so nothing received is left to
  // check.
  if (IsUpload() || spooling_) return;
  // The received file is checked while it is still the temporary file; it takes its final name
  // only in Finish. Its label is the one beside the package in the communication directory (for
  // type 4 the host list inside the received file itself).
  if (target_.IsOpen()) {
    if (XfrErrorCode rc = target_.Seal()) {
      SetLastError(target_.LastSystemError());
      ThrowXfr(rc);
    }
  }
  const std::string& received = target_.WorkingName();
  CheckLabelAndSignature(received, request_->type == 4 ? received : source_path_);
}

XfrErrorCode CXfrShareChannel::Finish(const std::string* spool_directory, bool success) {
  try {
    if (source_.IsOpen()) {
      if (XfrErrorCode rc = source_.Close()) ThrowXfr(rc);
    }
    if (stand_alone_) {
      ReportProgress(kPhaseDone, kStateDone, status_.byteCount, source_path_.c_str());
      return XFR_OK;
    }
    // Dropping the target is the whole job after a failed step, so the answer is XFR_OK and not
    // the earlier error.
    if (!success) {
      target_.Discard();
      return XFR_OK;
    }
    // The target is still open after an upload or a spool copy, and sealed after a verified
    // download; Close takes both.
    if (target_.IsOpen() || target_.IsSealed()) {
      if (XfrErrorCode rc = target_.Close()) {
        SetLastError(target_.LastSystemError());
        // Returned and not thrown, because the failure is reported here and the handler below
        // makes a report of its own.
        ReportProgress(kPhaseDone, kStateFailed, status_.byteCount, nullptr);
        return rc;
      }
    }
    ReportProgress(kPhaseDone, kStateDone, status_.byteCount, target_path_.c_str());
    // This has to follow Close: WriteSpoolFile opens spool_name_ by name and stores its last-write
    // time, so the package must already be complete there. The caller sees two reports, done for
    // the copy and then spooled.
    if (spooling_) {
      if (spool_directory == nullptr) ThrowXfr(XFR_ERR_NO_SPOOL_DIR);
      XfrErrorCode rc =
          WriteSpoolFile(*spool_directory, api_->package_directory(), spool_name_, *request_);
      if (rc != XFR_OK) ThrowXfr(rc);
      ReportProgress(kPhaseSpooled, kStateDone, status_.byteCount, local_name_.c_str());
    } else if (IsUpload()) {
      DeleteUploadedSource();
    }
    return XFR_OK;
  } catch (const xfr::CXfrExceptionImp& e) {
    target_.Discard();
    ReportFinishFailed();
    return e.Code();
  }
}

XfrErrorCode CXfrShareChannel::Connect() {
  try {
    const std::string& resource = api_->share_resource();
    const std::string& root = api_->root();
    if (PathKind(resource.c_str()) == 1) {
      uint32_t attributes = pf::GetFileAttributes(resource);
      if (attributes == pf::INVALID_FILE_ATTRIBUTES ||
          !(attributes & pf::FILE_ATTRIBUTE_DIRECTORY)) {
        ThrowXfr(XFR_ERR_NETWORK);
      }
    } else if (PathKind(resource.c_str()) == 4) {
      // An existing connection is dropped and made afresh. One that is in use stays, and the
      // answer is success without the probe below; one that is already gone is no obstacle.
      if (api_->share_connected()) {
        uint32_t r = api_->CancelShareConnection(false);
        if (r == kErrorDeviceInUse) return XFR_OK;  // kept: a transfer is using it
        if (r != 0 && r != kErrorNotConnected) {
          platform::SetLastError(r);
          ThrowXfr(XFR_ERR_NETWORK);
        }
      }
      if (uint32_t r = api_->AddShareConnection()) {
        platform::SetLastError(r);
        ThrowXfr(XFR_ERR_NETWORK);
      }
    } else {
      platform::SetLastError(platform::ERROR_PATH_NOT_FOUND);
      ThrowXfr(XFR_ERR_BAD_ARGUMENT);
    }
    std::string config = root;
    platform::text::AppendSeparator(&config, '\\');
    config += "commdir.cfg";
    // Reaching the folder is not enough: commdir.cfg under the root must also open for reading.
    xfr::CXfrFile probe;
    XfrErrorCode rc = probe.Open(config.c_str(), pf::GENERIC_READ, pf::FILE_SHARE_READ,
                                 pf::OPEN_EXISTING);
    if (rc != XFR_OK) {
      platform::SetLastError(probe.LastSystemError());
      ThrowXfr(rc);
    }
    probe.Close();
    return XFR_OK;
  } catch (const xfr::CXfrExceptionImp& e) {
    SetLastErrorFromSystem();
    // A network failure is answered with its detail when that is not 0, so the result need not be
    // one of the XFR_ERR_ codes.
    return e.Code() == XFR_ERR_NETWORK && e.Detail() != 0 ? e.Detail() : e.Code();
  }
}

}  // namespace xfrapi
