/*
 * Does the work that the transfer channels share: it turns a request into local and remote names,
 * checks labels and signatures, makes folders, reports progress and maps failures to answers. A
 * derived channel must set request_ before it uses the name and check helpers, which read its
 * fields directly. Failures are raised, and AnswerTransferFailure turns those a Transfer caught
 * into a code or raises them on. ReportProgress can raise as well, so a cancel or a callback can
 * end a pass at a report; status_ carries the last state and byte count from one report to the
 * next.
 */
#include "transfer/xfrapi/channel.h"

#include <cstring>

#include "platform/base/base.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "transfer/namerules/namerules.h"
#include "transfer/xfrapi/host_identity.h"

namespace xfrapi {
namespace {

namespace pf = platform::files;
using xfr::ThrowXfr;

// Enough rounds of refresh and re-read for any index; more means the index keeps changing.
constexpr int kMaxCompileRounds = 8;

}  // namespace

CXfrChannel::CXfrChannel(CXfrApi* api, XfrProgressCallback callback, int transport)
    : api_(api), callback_(callback), transport_(transport) {
  XfrTransferStatusInit(&status_);
}

void CXfrChannel::SetLastErrorFromSystem() { api_->errors().Set(platform::GetLastError()); }

void CXfrChannel::SetLastError(uint32_t value) { api_->errors().Set(value); }

void CXfrChannel::RaiseNetwork(uint32_t detail) {
  // XfrGetLastError hands out system codes, so these two details are translated before the raise.
  // Another detail leaves the stored error as it was.
  if (detail == XFR_ERR_NET_PATH_NOT_FOUND) SetLastError(platform::ERROR_BAD_NETPATH);
  if (detail == XFR_ERR_ACCESS_DENIED) SetLastError(platform::ERROR_ACCESS_DENIED);
  ThrowXfr(XFR_ERR_NETWORK, detail);
}

void CXfrChannel::ReportProgress(int32_t phase, int32_t state, uint32_t count, const char* name,
                                 void* extra, uint32_t extra_value) {
  bool cancelled = false;
  // The zero timeout only polls the event, so the test does not wait. A done report is left alone:
  // a cancel that arrives after the work succeeded does not turn it into a failure.
  if (state != kStateDone && cancel_event_ != nullptr &&
      platform::WaitForSingleObject(cancel_event_, 0) == platform::WAIT_OBJECT_0) {
    phase = kPhaseCancelled;
    state = kStateFailed;
    cancelled = true;
  }
  if (callback_ != nullptr) {
    status_.phase = phase;
    status_.state = state;
    if (name != nullptr) {
      const char* shown = name;
      // For a finished upload the callback sees only the last component: "\\srv\share\a.pkg" is
      // shown as "a.pkg".
      if (IsUpload() && state == kStateDone) {
        const char* slash = std::strrchr(name, '\\');
        if (slash != nullptr) shown = slash + 1;
      }
      std::strncpy(status_.fileName, shown, kXfrFileNameChars - 1);
      status_.fileName[kXfrFileNameChars - 1] = '\0';
    }
    // A done report keeps the byte count of the report before it, and the count passed in is
    // ignored.
    if (state != kStateDone) status_.byteCount = count;
    callback_(&status_, extra, extra_value);
    // The callback answers by changing status_.state. Comparing with the state that was sent keeps
    // a report that already says failed from raising here, so its sender can raise the more exact
    // code.
    const int32_t after = status_.state;
    if (after != state) {
      if (after == XFR_STATE_ENDED) ThrowXfr(XFR_ERR_ENDED);
      if (after == XFR_STATE_FAILED) ThrowXfr(XFR_ERR_FAILED);
    }
  }
  if (cancelled) ThrowXfr(XFR_ERR_FAILED);
}

// Asks namerules for the name and supplies what it lacks between tries: an index that is not
// cached is refreshed, a missing last number is looked up, and the name is compiled again. On a
// retry pass a remote name is not accepted until a refresh has succeeded, even when it compiled at
// once.
std::string CXfrChannel::CompileName(bool local) {
  const int16_t call_type = local ? NAMERULES_CALL_LOCAL : NAMERULES_CALL_COMM_ROOT;
  const int16_t type = static_cast<int16_t>(request_->type);
  char buffer[NAMERULES_TEXT_SIZE];
  auto compile = [&]() -> int16_t {
    // Set anew for each try, since the call takes its address and could leave another value in it.
    uint16_t length = sizeof buffer;
    return NAMERULES_CompileName(call_type, type, request_->identityCount, Identities(),
                                 request_->fileName, buffer, &length);
  };
  auto refresh = [&]() {
    int16_t r = NAMERULES_RefreshIndexInfo(type, request_->identityCount, Identities());
    switch (r) {
      case 0:
        // Lets the next round accept a remote name. If the flag stayed set, each compiled name
        // would lead to another refresh until the rounds ran out.
        retry_pass_ = false;
        return;
      case NAMERULES_E_ACCESS_DENIED:
        ThrowXfr(XFR_ERR_NETWORK, 0);
      case NAMERULES_E_ADMIN_LOCKED:
        ThrowXfr(XFR_ERR_ADMIN_LOCKED);
      case NAMERULES_E_HOST_NOT_LISTED:
        ThrowXfr(XFR_ERR_HOST_UNKNOWN);
      case NAMERULES_E_NOT_FOUND:
        // When the naming root is there, the miss is answered as an unknown host; when it is not,
        // as a network path that cannot be found.
        if (pf::GetFileAttributes(api_->naming_root()) != pf::INVALID_FILE_ATTRIBUTES &&
            (pf::GetFileAttributes(api_->naming_root()) & pf::FILE_ATTRIBUTE_DIRECTORY)) {
          SetLastErrorFromSystem();
          ThrowXfr(XFR_ERR_HOST_UNKNOWN);
        }
        RaiseNetwork(XFR_ERR_NET_PATH_NOT_FOUND);
      default:
        ThrowXfr(XFR_ERR_NAME_NOT_COMPILED);
    }
  };
  auto biggest = [&]() {
    int16_t r = NAMERULES_GetBiggestName(call_type, type, request_->identityCount, Identities());
    if (r == 0) return;
    if (r == NAMERULES_E_NOT_NUMBERED) ThrowXfr(XFR_ERR_NAME_NOT_COMPILED);
    if (r == NAMERULES_E_ADMIN_LOCKED) ThrowXfr(XFR_ERR_ADMIN_LOCKED);
    if (r == NAMERULES_E_ACCESS_DENIED) RaiseNetwork(XFR_ERR_ACCESS_DENIED);
    if (r == NAMERULES_E_NOT_FOUND) RaiseNetwork(XFR_ERR_NET_PATH_NOT_FOUND);
    ThrowXfr(XFR_ERR_NAME_NOT_COMPILED);
  };

  int16_t rc = compile();
  for (int round = 0; round < kMaxCompileRounds; ++round) {
    if (rc == 0) {
      if (!retry_pass_ || local) {
        if (local || !IsUpload()) return buffer;
        // An upload's remote name must pass the label check too. A result not handled here falls
        // through to the refresh below, and the name is compiled again from the new index.
        int16_t label = NAMERULES_CheckLabel(type, request_->identityCount, Identities(), buffer);
        if (label == 0) return buffer;
        if (label == NAMERULES_E_ACCESS_DENIED) RaiseNetwork(XFR_ERR_ACCESS_DENIED);
        if (label == NAMERULES_E_NOT_FOUND) RaiseNetwork(XFR_ERR_NET_PATH_NOT_FOUND);
        if (label == NAMERULES_E_ADMIN_LOCKED) ThrowXfr(XFR_ERR_ADMIN_LOCKED);
      }
      refresh();
    } else if (rc == NAMERULES_E_NOT_CACHED) {
      refresh();
    } else if (rc == NAMERULES_E_NO_LAST_NUMBER) {
      biggest();
    } else if (rc == NAMERULES_E_ADMIN_LOCKED) {
      ThrowXfr(XFR_ERR_ADMIN_LOCKED);
    } else {
      ThrowXfr(XFR_ERR_NAME_NOT_COMPILED);
    }
    rc = compile();
  }
  ThrowXfr(XFR_ERR_NAME_NOT_COMPILED);
}

void CXfrChannel::ResolveNames(bool local, std::string* name, std::string* spool_name) {
  if (name == nullptr) ThrowXfr(XFR_ERR_BAD_ARGUMENT);
  const int kind = PathKind(request_->fileName);
  if (local && (kind == 1 || kind == 4)) {
    // A full path from a request: a drive path names a file of this machine wherever it lies
    // (the certificate handler's requests lie in its own cache); a UNC path only one of the
    // package or communication directory. No "." or ".." component either way.
    const std::string path = request_->fileName;
    if (path.size() > kMaxText ||
        !((kind == 1 && IsMappedDrivePath(path)) || IsBelow(path, api_->package_directory()) ||
          (transport_ == XFR_TRANSPORT_SHARE && IsBelow(path, api_->root())))) {
      ThrowXfr(XFR_ERR_BAD_ARGUMENT);
    }
    *name = path;
    // The request's own path names the source, but the spool name is still compiled by the name
    // rules.
    if (IsSpoolable() && spool_name != nullptr) *spool_name = CompileName(true);
    return;
  }
  if (transport_ == XFR_TRANSPORT_SHARE) {
    // Tested before compiling, so a type the administrator locked is refused before its name is
    // worked out.
    int16_t r = NAMERULES_IsLockedByAdmin(static_cast<int16_t>(request_->type), -1);
    if (r != 0) {
      SetLastErrorFromSystem();
      if (r == NAMERULES_E_ADMIN_LOCKED) ThrowXfr(XFR_ERR_ADMIN_LOCKED);
      if (r == NAMERULES_E_ACCESS_DENIED) RaiseNetwork(XFR_ERR_ACCESS_DENIED);
      if (r == NAMERULES_E_NOT_FOUND) RaiseNetwork(XFR_ERR_NET_PATH_NOT_FOUND);
      ThrowXfr(XFR_ERR_GENERAL);
    }
  }
  *name = CompileName(local);
  // Concerns the side that gets written: the local name of a download or the remote name of an
  // upload. If that name is taken, GetBiggestName runs and the name is compiled once more; a
  // second name that is taken too raises XFR_ERR_NO_NEW_NAME.
  const bool new_name = (request_->flags & kXfrFlagNewName) &&
                        ((local && !IsUpload()) || (!local && IsUpload()));
  if (new_name && pf::GetFileAttributes(*name) != pf::INVALID_FILE_ATTRIBUTES) {
    const int16_t call_type = local ? NAMERULES_CALL_LOCAL : NAMERULES_CALL_COMM_ROOT;
    int16_t r = NAMERULES_GetBiggestName(call_type, static_cast<int16_t>(request_->type),
                                         request_->identityCount, Identities());
    if (r == NAMERULES_E_NOT_NUMBERED) ThrowXfr(XFR_ERR_NAME_NOT_COMPILED);
    if (r == NAMERULES_E_ADMIN_LOCKED) ThrowXfr(XFR_ERR_ADMIN_LOCKED);
    if (r == NAMERULES_E_ACCESS_DENIED) RaiseNetwork(XFR_ERR_ACCESS_DENIED);
    if (r == NAMERULES_E_NOT_FOUND) RaiseNetwork(XFR_ERR_NET_PATH_NOT_FOUND);
    *name = CompileName(local);
    if (pf::GetFileAttributes(*name) != pf::INVALID_FILE_ATTRIBUTES) {
      ThrowXfr(XFR_ERR_NO_NEW_NAME);
    }
  }
  // Without a full path in the request, the compiled local name serves as the spool name as well,
  // so the caller must pass a place for it.
  if (local && (kind == 0 || kind == 2) && IsSpoolable()) {
    if (spool_name == nullptr) ThrowXfr(XFR_ERR_BAD_ARGUMENT);
    *spool_name = *name;
  }
}

void CXfrChannel::KeyCheck() {
  const int32_t kind = request_->signatureKind;
  if ((kind == 1 || kind == 2) && api_->Key(kind) == 0) ThrowXfr(XFR_ERR_NO_PUBLIC_KEY);
}

void CXfrChannel::CheckLabelAndSignature(const std::string& path, const std::string& label_path) {
  if (path.empty()) ThrowXfr(XFR_ERR_BAD_ARGUMENT);
  if (!IsUpload() && !label_path.empty()) {
    int16_t r = NAMERULES_CheckLabel(static_cast<int16_t>(request_->type),
                                     request_->identityCount, Identities(), label_path.c_str());
    switch (r) {
      case 0:
        break;
      case NAMERULES_E_ADMIN_LOCKED:
        ThrowXfr(XFR_ERR_ADMIN_LOCKED);
      case NAMERULES_E_NOT_FOUND:
        RaiseNetwork(XFR_ERR_NET_PATH_NOT_FOUND);
      case NAMERULES_E_ACCESS_DENIED:
        ThrowXfr(XFR_ERR_ACCESS_DENIED);
      // Of the failures Verify can raise, this code is the one RunTransfer may answer with another
      // pass; the others end the transfer.
      case NAMERULES_E_LABEL:
        ThrowXfr(XFR_ERR_HOST_NOT_LISTED);
      default:
        ReportProgress(kPhaseDone, kStateFailed, status_.byteCount, nullptr);
        ThrowXfr(XFR_ERR_FAILED);
    }
  }
  // UploadSignatureTest covers the source of an upload, and kind 0 asks for no signature.
  if (IsUpload() || request_->signatureKind == 0) return;
  if (SealVerifyFile(api_->Key(request_->signatureKind), path.c_str()) != SEAL_OK) {
    ReportProgress(kPhaseDone, kStateBadSignature, status_.byteCount, nullptr);
    ThrowXfr(XFR_ERR_BAD_SIGNATURE);
  }
}

void CXfrChannel::UploadSignatureTest(const std::string& path) {
  if (request_->signatureKind == 0) return;
  if (SealVerifyFile(api_->Key(request_->signatureKind), path.c_str()) != SEAL_OK) {
    ThrowXfr(XFR_ERR_BAD_SIGNATURE);
  }
}

XfrErrorCode CXfrChannel::WriteHostRegistration() {
  const std::string path = HostRegistrationPath(api_->package_directory());
  // Returns before the report, so a callback that sees kStateRegistration can count on the write
  // having succeeded.
  if (WriteHostRegistrationFile(path, api_->host_identity()) != 0) return XFR_ERR_GENERAL;
  ReportProgress(kPhaseWorking, kStateRegistration, 0, path.c_str());
  return XFR_OK;
}

// Walks the path one backslash at a time and creates what is missing, except the first folder it
// looks at. For "C:\a\b\f.txt" it starts at index 3 and looks at "C:\a"; if that is missing it
// returns without an error and creates nothing. Otherwise it creates "C:\a\b" when needed and
// stops, because no backslash follows "f.txt".
void CXfrChannel::MakeFolders(const std::string& path) {
  const int kind = PathKind(path.c_str());
  size_t pos;
  if (kind == 1) {
    pos = 3;  // after "C:\"
  } else if (kind == 4) {
    // "\\server\share\first\": the base is the share and its first folder.
    size_t slashes = 0;
    pos = std::string::npos;
    for (size_t i = 0; i < path.size(); ++i) {
      if (path[i] == '\\' && ++slashes == 5) {
        pos = i + 1;
        break;
      }
    }
    // With fewer than five backslashes no folder lies below the base, so there is nothing to make.
    if (pos == std::string::npos) return;
  } else {
    ThrowXfr(XFR_ERR_BAD_LOCAL_PATH);
  }
  bool first = true;
  while (true) {
    size_t next = path.find('\\', pos);
    if (next == std::string::npos) return;  // the last component is the file
    const std::string folder = path.substr(0, next);
    uint32_t attributes = pf::GetFileAttributes(folder);
    if (attributes == pf::INVALID_FILE_ATTRIBUTES) {
      if (first) return;
      // Another transfer may make the same folder at the same time.
      if (!pf::CreateDirectory(folder) && platform::GetLastError() != platform::ERROR_ALREADY_EXISTS) {
        ThrowXfr(XFR_ERR_BAD_LOCAL_PATH);
      }
    }
    first = false;
    pos = next + 1;
  }
}

void CXfrChannel::ReportFinishFailed() {
  try {
    ReportProgress(kPhaseDone, kStateFailed, status_.byteCount, nullptr);
  } catch (const xfr::CXfrExceptionImp&) {
  }
}

void CXfrChannel::DeleteUploadedSource() {
  const int kind = PathKind(request_->fileName);
  // status_.state still holds what the callback left there at the last report, so this must run
  // after the done report and before any other one.
  if ((kind == 0 || kind == 2) && (callback_ == nullptr || status_.state == kStateDone)) {
    pf::DeleteFile(source_path_);
  }
}

XfrErrorCode CXfrChannel::AnswerTransferFailure(const xfr::CXfrExceptionImp& e) {
  const XfrErrorCode code = e.Code();
  switch (code) {
    case XFR_ERR_NETWORK:
      // Detail 0 means the raise stored no system error; RaiseNetwork has already stored one for
      // its details.
      if (e.Detail() == 0) SetLastErrorFromSystem();
      // The empty name clears status_.fileName, while the null name in the other reports leaves
      // the last one standing.
      ReportProgress(kPhaseWorking, kStateUnreachable, 0, "");
      break;
    case XFR_ERR_BAD_ARGUMENT:
    case XFR_ERR_NO_NEW_NAME:
    case XFR_ERR_NO_PUBLIC_KEY:
    case XFR_ERR_NAME_NOT_COMPILED:
    case XFR_ERR_BAD_LOCAL_PATH:
      ReportProgress(kPhaseWorking, kStateCannotGoOn, 0, nullptr);
      break;
    case XFR_ERR_FILE_NOT_FOUND:
      // A download with kXfrFlagMaySpool gets no report here, but the code is still returned.
      if (IsUpload() || !(request_->flags & kXfrFlagMaySpool)) {
        ReportProgress(kPhaseWorking, kStateCannotGoOn, 0, nullptr);
      }
      break;
    case XFR_ERR_BAD_SIGNATURE:
      ReportProgress(kPhaseWorking, kStateBadSignature, 0, nullptr);
      break;
    case XFR_ERR_HOST_UNKNOWN:
      // An unknown host that asks for type 4 writes its registration file before the code is
      // raised on. A failed write does not change that code.
      if (request_->type == 4 && !stand_alone_) {
        WriteHostRegistration();
        ReportProgress(kPhaseDone, kStateFailed, 0, nullptr);
      }
      throw e;
    default:
      throw e;
  }
  // XFR_ERR_NETWORK with detail XFR_ERR_ACCESS_DENIED answers XFR_ERR_ACCESS_DENIED; without a
  // detail it stays XFR_ERR_NETWORK.
  return code == XFR_ERR_NETWORK && e.Detail() != 0 ? e.Detail() : code;
}

}  // namespace xfrapi
