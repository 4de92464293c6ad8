/*
 * Carries one package between this machine and a server through the MVMS calls of srvlink. The
 * steps build on each other: Transfer resolves the names and connects, CopyData moves the bytes,
 * Verify checks a download while it is still a temporary file, and Finish puts it under its local
 * name. When the server cannot be reached and the upload is spoolable, Transfer or Upload sets
 * `spooling_`. CopyData then brings the package to its spool name and Finish writes the spool
 * file. The channel owns the connection and the temporary file, and its destructor releases both.
 */
#include "transfer/xfrapi/server_channel.h"

#include <cstring>

#include "platform/base/base.h"
#include "platform/base/coding.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "transfer/namerules/namerules.h"
#include "transfer/xfrapi/server_session.h"
#include "transfer/xfrapi/spool.h"

namespace xfrapi {
namespace {

namespace pf = platform::files;
using xfr::ThrowXfr;

// The channel whose download runs on this thread: srvlink's progress callback carries no context
// of its own.
thread_local CXfrServerChannel* t_downloading = nullptr;

// Finds the channel through the thread's own pointer, so a report is passed on only on the thread
// that called MVMSDownloadFile and while a DownloadScope is alive there.
void DownloadProgress(XfrTransferStatus* record, void* data, uint32_t length) {
  if (t_downloading != nullptr && record != nullptr) {
    t_downloading->OnDownloadProgress(record, data, length);
  }
}

// An empty user name or password is none: srvlink then keeps the credentials written into the
// server's URL instead of replacing them with empty ones.
const char* NullIfEmpty(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

// Names the channel for DownloadProgress as long as the object lives. The destructor sets null and
// does not restore an earlier value, so two scopes must not be nested on one thread.
class DownloadScope {
 public:
  explicit DownloadScope(CXfrServerChannel* channel) { t_downloading = channel; }
  ~DownloadScope() { t_downloading = nullptr; }
  DownloadScope(const DownloadScope&) = delete;
  DownloadScope& operator=(const DownloadScope&) = delete;
};

}  // namespace

XfrErrorCode ServerSessionStart(const std::string& proxy) {
  return MVMSInitialize(0, proxy.c_str());
}

void ServerSessionEnd() { MVMSCleanup(); }

// The name last used for this type becomes the channel's first guess. Download tries it before it
// asks the server for a name, unless this is a retry pass.
std::unique_ptr<CXfrChannel> MakeServerChannel(CXfrApi* api, XfrProgressCallback callback,
                                               int16_t type, const char* counter) {
  std::string name;
  api->GetLastUsedName(type, &name);
  return std::make_unique<CXfrServerChannel>(api, callback, name, counter);
}

CXfrServerChannel::CXfrServerChannel(CXfrApi* api, XfrProgressCallback callback,
                                     std::string package_name, const char* counter)
    : CXfrChannel(api, callback, XFR_TRANSPORT_SERVER), package_name_(std::move(package_name)) {
  // The flag keeps an empty counter apart from none at all: Download passes null to srvlink only
  // when no counter was given.
  if (counter != nullptr) {
    counter_ = counter;
    have_counter_ = true;
  }
}

// Covers a channel dropped before Finish: neither a half-written target nor a temporary download
// is left behind.
CXfrServerChannel::~CXfrServerChannel() {
  target_.Discard();
  DropDownload();
  Disconnect();
}

void CXfrServerChannel::Disconnect() {
  if (connection_ != nullptr) MVMSDisconnect(connection_);
  connection_ = nullptr;
}

// Clearing the path makes a repeated call harmless. Finish clears it too once the file has moved
// to its local name.
void CXfrServerChannel::DropDownload() {
  if (!download_path_.empty()) pf::DeleteFile(download_path_);
  download_path_.clear();
}

void CXfrServerChannel::StoreSrvlinkError() {
  uint32_t value = 0;
  if (MVMSGetLastError(&value) == XFR_OK) SetLastError(value);
}

void CXfrServerChannel::OnDownloadProgress(XfrTransferStatus* record, void* data,
                                           uint32_t length) {
  // A timeout of 0 only polls the event, so the download is not held up.
  const bool cancelled = cancel_event_ != nullptr &&
                         platform::WaitForSingleObject(cancel_event_, 0) == platform::WAIT_OBJECT_0;
  // A repeated report tells the caller nothing new: it only gives the cancel event its say.
  const uint32_t count = record->byteCount;
  // Download sets `forwarded_count_` to 0 before each try, so reports without data are dropped
  // until the byte count first leaves 0. A cancellation gets through even when the count has not
  // changed.
  if (data == nullptr && count == forwarded_count_ && !cancelled) return;
  forwarded_count_ = count;
  status_.phase = record->phase;
  status_.state = record->state;
  std::memcpy(status_.fileName, record->fileName, kXfrFileNameChars);
  // The copy takes a fixed number of characters, so the last one is set to NUL in case the
  // record's name fills the whole field.
  status_.fileName[kXfrFileNameChars - 1] = '\0';
  status_.byteCount = count;
  // srvlink reads the state back after this call: 9 ends the download with 13, 11 with 12.
  if (cancelled) {
    status_.phase = kPhaseCancelled;
    status_.state = kStateFailed;
  }
  if (callback_ != nullptr) callback_(&status_, data, length);
  // Copied back only after the callback has run, so changes it makes to `status_` reach srvlink as
  // well as a cancellation.
  record->phase = status_.phase;
  record->state = status_.state;
}

// Local names come from the base class. For the server side there are two outcomes: either an
// identity is derived and `name` stays untouched, or the base class compiles a name that replaces
// `package_name_` and is the one Download starts with.
void CXfrServerChannel::ResolveNames(bool local, std::string* name, std::string* spool_name) {
  if (local) {
    CXfrChannel::ResolveNames(true, name, spool_name);
    return;
  }
  // A single identity that starts with a blank asks for the derived one. An empty string does not,
  // since its first character is NUL.
  const bool derive = request_->type == 13 && request_->identityCount == 1 &&
                      request_->identities != nullptr && request_->identities[0] != nullptr &&
                      request_->identities[0][0] == ' ';
  if (derive) {
    // The host's identity is the registration name the naming rules give without identities.
    char buffer[NAMERULES_TEXT_SIZE];
    uint16_t length = sizeof buffer;
    if (NAMERULES_CompileName(NAMERULES_CALL_COMM_ROOT, 13, 0, nullptr, request_->fileName,
                              buffer, &length) != 0) {
      ThrowXfr(XFR_ERR_NAME_NOT_COMPILED);
    }
    std::string compiled(buffer);
    // Keeps what stands between the last slash and the last dot after it: "a/b/PC1.LAB.X" becomes
    // "PC1.LAB".
    size_t slash = compiled.find_last_of('/');
    std::string part = slash == std::string::npos ? compiled : compiled.substr(slash + 1);
    size_t dot = part.find_last_of('.');
    if (dot != std::string::npos) part.resize(dot);
    // Kept by the channel: the caller's identity buffer may be shorter than the derived text.
    derived_identity_ = part;
    // Points into `derived_identity_`, so that string must not change without setting this pointer
    // again.
    derived_identities_[0] = derived_identity_.c_str();
    identities_ = derived_identities_;
    return;
  }
  if (request_->type != 13 || request_->identityCount != 1) {
    if (IsUpload()) ThrowXfr(XFR_ERR_GENERAL);  // the server names uploads
  }
  CXfrChannel::ResolveNames(false, name, nullptr);
  package_name_ = *name;
}

// Prepares the transfer and moves no package data. On success there is either an open connection
// or `*spool` is true and `spooling_` is set, and CopyData goes by these. Errors thrown inside are
// turned into a return code.
XfrErrorCode CXfrServerChannel::Transfer(XfrRequest* request, platform::HANDLE cancel_event,
                                         bool stand_alone, bool retry_pass, bool* spool) {
  request_ = request;
  cancel_event_ = cancel_event;
  stand_alone_ = stand_alone;
  retry_pass_ = retry_pass;
  spooling_ = false;
  if (spool != nullptr) *spool = false;
  if (request == nullptr || spool == nullptr) return XFR_ERR_BAD_ARGUMENT;
  try {
    if (stand_alone) ThrowXfr(XFR_ERR_NOT_SUPPORTED);
    KeyCheck();
    ResolveNames(true, &local_name_, &spool_name_);
    MakeFolders(local_name_);
    ReportProgress(kPhaseWorking, kStateResolved, 0, local_name_.c_str());
    // An indexed download needs no name here, because Download uses the remembered one or asks the
    // server. For uploads other than type 13 the server gives the name.
    if (request->type == 13 ||
        (!IsUpload() && !api_->IsIndexedType(static_cast<int16_t>(request->type)))) {
      std::string remote;
      ResolveNames(false, &remote, nullptr);
    }
    source_path_ = IsUpload() ? local_name_ : std::string();
    target_path_ = IsUpload() ? spool_name_ : local_name_;

    // A spoolable upload that cannot connect goes to the spool in its fourth try. Otherwise three
    // failed tries end the loop and the last error is thrown.
    const int tries = IsSpoolable() ? 4 : 3;
    XfrErrorCode last = XFR_ERR_NETWORK;
    bool done = false;
    for (int attempt = 1; attempt <= tries && !done; ++attempt) {
      ReportProgress(kPhaseWorking, kStateTry, 0, "");
      if (connection_ == nullptr) ReportProgress(kPhaseWaiting, kStateTry, 0, nullptr);
      const bool usable = api_->connection_usable();
      if (connection_ == nullptr) {
        if (usable) {
          last = MVMSConnect(api_->root().c_str(), NullIfEmpty(api_->user_name()),
                             NullIfEmpty(api_->password()), &connection_);
          if (last != XFR_OK) connection_ = nullptr;
        } else {
          last = XFR_ERR_NETWORK;
        }
        if (connection_ == nullptr) {
          if (usable) StoreSrvlinkError();
          // Spools at once when the API reports the connection as not usable, since further tries
          // would not reach MVMSConnect. Otherwise the tries are used up first.
          if (IsSpoolable() && (attempt == tries || !usable)) {
            spooling_ = true;
            *spool = true;
            UploadSignatureTest(source_path_);
            done = true;
            break;
          }
          // Without a usable connection and without spooling, waiting for more tries is pointless:
          // `last` is XFR_ERR_NETWORK and is thrown after the loop.
          if (!usable) break;
          continue;
        }
      }
      if (IsUpload()) {
        // Reached only with a connection. A connection left from an earlier Connect skips the
        // connecting above, so the first try gets here directly.
        if (pf::GetFileAttributes(source_path_) == pf::INVALID_FILE_ATTRIBUTES) {
          ThrowXfr(XFR_ERR_FILE_NOT_FOUND);
        }
        UploadSignatureTest(source_path_);
      }
      done = true;
    }
    if (!done) ThrowXfr(last);
    ReportProgress(kPhaseWorking, kStateOpen, 0, IsUpload() ? nullptr : local_name_.c_str());
    return XFR_OK;
  } catch (const xfr::CXfrExceptionImp& e) {
    return AnswerTransferFailure(e);
  }
}

// Has two ways: over the connection, or into the spool. An upload can begin on the first and
// change to the second when Upload loses the server and sets `spooling_`. With neither a
// connection nor spooling there is nothing to do and the answer is 0.
int64_t CXfrServerChannel::CopyData(bool /*spool*/) {
  try {
    ReportProgress(kPhaseWorking, kStateCopying, 0, nullptr);
    int64_t count = 0;
    if (connection_ != nullptr && !spooling_) {
      count = IsUpload() ? Upload() : Download();
      if (!spooling_) return count;
    } else if (!spooling_) {
      return 0;
    }
    // Spooling (uploads only): the package to its spool name.
    XfrErrorCode rc = source_.Open(source_path_.c_str(), pf::GENERIC_READ, pf::FILE_SHARE_READ,
                                   pf::OPEN_EXISTING);
    if (rc != XFR_OK) {
      SetLastError(source_.LastSystemError());
      ThrowXfr(XFR_ERR_FILE_NOT_FOUND);
    }
    // The package already lies under its spool name. Opening the target would mean writing to the
    // very file being read, so only its size is taken.
    if (platform::text::EqualsNoCase(source_path_, spool_name_)) {
      count = static_cast<int64_t>(source_.GetSize());
    } else {
      MakeFolders(spool_name_);
      rc = target_.Open(spool_name_.c_str(), pf::GENERIC_WRITE, pf::FILE_SHARE_READ,
                        xfr::kXfrCreateSafeWrite);
      if (rc != XFR_OK) {
        SetLastError(target_.LastSystemError());
        ReportProgress(kPhaseWorking, kStateFailed, 0, nullptr);
        ThrowXfr(rc);
      }
      char block[kBlockSize];
      while (true) {
        int32_t n = source_.Read(block, sizeof block);
        if (n == 0) break;
        // A read error or a short write ends the copy with -1. The target stays open here; Finish
        // closes it or discards it.
        if (n < 0 || target_.Write(block, static_cast<uint32_t>(n)) != n) {
          count = -1;
          break;
        }
        count += n;
        ReportProgress(kPhaseWorking, kStateProgress, static_cast<uint32_t>(count), nullptr,
                       block, kBlockSize);
      }
    }
    if (count < 0) ReportProgress(kPhaseDone, kStateFailed, 0, nullptr);
    return count;
  } catch (const xfr::CXfrExceptionImp& e) {
    // Reports the failure in the form that fits the code, then throws it on so the caller still
    // decides what follows.
    switch (e.Code()) {
      case XFR_ERR_HOST_UNKNOWN:
        // For type 4, a server that does not know this host leads to a host registration being
        // written.
        if (request_->type == 4) WriteHostRegistration();
        break;
      case XFR_ERR_NETWORK:
        ReportProgress(kPhaseWorking, kStateUnreachable, 0, "");
        break;
      case XFR_ERR_FAILED:
        ReportProgress(kPhaseWorking, kStateFailed, 0, nullptr);
        break;
      case XFR_ERR_ENDED:
        ReportProgress(kPhaseWorking, kStateCannotGoOn, 0, nullptr);
        break;
      default:
        break;
    }
    throw;
  }
}

// Makes at most two rounds. The first uses the remembered name if there is one. If the server has
// no such package and the type is indexed, the second round asks the server for the name. A name
// that came from the server in the first round is not asked for again.
int64_t CXfrServerChannel::Download() {
  const int16_t type = static_cast<int16_t>(request_->type);
  const bool indexed = api_->IsIndexedType(type);
  bool from_memory = !package_name_.empty() && !retry_pass_;
  // The body goes to a temporary file beside the local name; it takes that name in Finish.
  std::string folder = local_name_.substr(0, local_name_.find_last_of('\\'));
  for (int round = 0; round < 2; ++round) {
    if (package_name_.empty() || retry_pass_ || round > 0) {
      char name[NAMERULES_TEXT_SIZE] = {};
      uint32_t size = sizeof name;
      XfrErrorCode rc = MVMSGetPackageName(connection_, request_->type, request_->identityCount,
                                           Identities(), name, &size);
      if (rc != XFR_OK) {
        StoreSrvlinkError();
        ThrowXfr(rc);
      }
      package_name_ = name;
      retry_pass_ = false;
    }
    // Removes a temporary file left by an earlier call on this channel before its path is
    // overwritten.
    DropDownload();
    if (pf::GetTempFileName(folder, "$Xf", 0, &download_path_) == 0) {
      // No file was made, so no path may remain for DropDownload to delete later.
      download_path_.clear();
      SetLastErrorFromSystem();
      ThrowXfr(XFR_ERR_GENERAL);
    }
    XfrErrorCode rc;
    {
      // The inner block ends the scope right after the call, before any error is thrown below.
      DownloadScope scope(this);
      forwarded_count_ = 0;
      XfrTransferStatusInit(&srvlink_status_);
      rc = MVMSDownloadFile(connection_, package_name_.c_str(), download_path_.c_str(),
                            DownloadProgress, &srvlink_status_,
                            have_counter_ ? counter_.c_str() : nullptr);
    }
    if (rc == XFR_OK) {
      status_.byteCount = srvlink_status_.byteCount;
      return status_.byteCount;
    }
    DropDownload();
    // Only a missing package can lead to a second round; every other error ends the download here.
    if (rc != XFR_ERR_NO_PACKAGE) {
      StoreSrvlinkError();
      ThrowXfr(rc);
    }
    package_name_.clear();
    if (!(indexed && from_memory)) break;
    from_memory = false;
  }
  // The server does not have the package: the caller learns it as such.
  ThrowXfr(XFR_ERR_NO_PACKAGE);
}

int64_t CXfrServerChannel::Upload() {
  const int kind = PathKind(request_->fileName);
  std::string base;
  // For kinds 1 and 4 only the last part of the path is sent: "x\y\a.pkg" gives "a.pkg". Without a
  // backslash the whole text stays, because npos + 1 is 0. Kinds not handled here send an empty
  // name.
  if (kind == 1 || kind == 4) {
    base = request_->fileName;
    base = base.substr(base.find_last_of('\\') + 1);
  } else if (kind == 2 || (request_->fileName != nullptr && kind == 0)) {
    base = request_->fileName != nullptr ? request_->fileName : "";
  }
  char name[NAMERULES_TEXT_SIZE] = {};
  // The array starts out zeroed and its last byte is never written, so a cut name is still
  // terminated.
  std::strncpy(name, base.c_str(), sizeof name - 1);
  int32_t size = sizeof name;
  // `name` and `size` work both ways. They go in as the proposed name and the buffer size; on
  // success they are read as the name the server assigned and the byte count.
  XfrErrorCode rc = MVMSSendPackage(connection_, request_->type, request_->identityCount,
                                    Identities(), source_path_.c_str(), name, &size);
  if (rc == XFR_OK) {
    assigned_name_ = name;
    if (size > 0) status_.byteCount = static_cast<uint32_t>(size);
    return size;
  }
  StoreSrvlinkError();
  if (rc == XFR_ERR_NETWORK) {
    ReportProgress(kPhaseWorking, kStateUnreachable, 0, "");
    // Setting the flag makes CopyData go on with the spool copy and Finish write the spool file.
    // An upload that cannot be spooled throws the network error instead.
    if (IsSpoolable()) {
      spooling_ = true;
      return -1;
    }
  }
  ThrowXfr(rc);
}

// Has to run before Finish, while the download is still under its temporary name, so that a
// package failing the check has not yet replaced the local file. Uploads had their signature test
// in Transfer.
void CXfrServerChannel::Verify() {
  if (IsUpload() || spooling_) return;
  if (download_path_.empty()) ThrowXfr(XFR_ERR_FAILED);
  // Type 4 carries its host list inside the signed file. Other indexed packages are named for
  // this host by the server itself; their label files live beside the package on the server
  // side, not here.
  const int16_t type = static_cast<int16_t>(request_->type);
  const bool label = type == 4 || !api_->IsIndexedType(type);
  CheckLabelAndSignature(download_path_, label ? download_path_ : std::string());
}

// With `success` false it only cleans up and reports XFR_OK. Otherwise the order matters: the
// target is closed first, so the package is complete under its spool name before WriteSpoolFile
// refers to it.
XfrErrorCode CXfrServerChannel::Finish(const std::string* /*spool_directory*/, bool success) {
  try {
    if (source_.IsOpen()) {
      if (XfrErrorCode rc = source_.Close()) ThrowXfr(rc);
    }
    if (!success) {
      target_.Discard();
      DropDownload();
      return XFR_OK;
    }
    if (target_.IsOpen() || target_.IsSealed()) {
      if (XfrErrorCode rc = target_.Close()) {
        SetLastError(target_.LastSystemError());
        ThrowXfr(rc);
      }
    }
    if (!download_path_.empty()) {
      // Without MOVEFILE_COPY_ALLOWED the move works only within one volume. The temporary file is
      // made in the local name's folder for that reason.
      if (!pf::MoveFileEx(download_path_, local_name_,
                          pf::MOVEFILE_REPLACE_EXISTING | pf::MOVEFILE_WRITE_THROUGH)) {
        // Taken before DropDownload, because deleting the file could change the system's last
        // error.
        SetLastErrorFromSystem();
        DropDownload();
        ThrowXfr(XFR_ERR_ACCESS_DENIED);
      }
      download_path_.clear();
    }
    if (spooling_) {
      XfrErrorCode rc = WriteSpoolFile(api_->spool_directory(), api_->package_directory(),
                                       spool_name_, *request_);
      if (rc != XFR_OK) ThrowXfr(rc);
      ReportProgress(kPhaseSpooled, kStateDone, status_.byteCount, local_name_.c_str());
      return XFR_OK;
    }
    ReportProgress(kPhaseDone, kStateDone, status_.byteCount,
                   !assigned_name_.empty() ? assigned_name_.c_str() : local_name_.c_str());
    // Reached only after the server took the package. A spooled upload returned above, so its
    // source is not deleted here.
    if (IsUpload()) DeleteUploadedSource();
    return XFR_OK;
  } catch (const xfr::CXfrExceptionImp& e) {
    target_.Discard();
    DropDownload();
    ReportFinishFailed();
    return e.Code();
  }
}

// Replaces any connection the channel has and asks the server for its version, so success means
// that the server answered. The connection then stays open and Transfer uses it without connecting
// again; after a failure none is left.
XfrErrorCode CXfrServerChannel::Connect() {
  Disconnect();
  XfrErrorCode rc = MVMSConnect(api_->root().c_str(), NullIfEmpty(api_->user_name()),
                                NullIfEmpty(api_->password()), &connection_);
  if (rc == XFR_OK) {
    uint16_t major = 0, minor = 0;
    rc = MVMSGetVersion(connection_, &major, &minor);
  } else {
    connection_ = nullptr;
  }
  if (rc != XFR_OK) {
    StoreSrvlinkError();
    Disconnect();
  }
  return rc;
}

}  // namespace xfrapi
