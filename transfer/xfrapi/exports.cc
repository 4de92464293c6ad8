// The exports. Each turns every failure into an XfrErrorCode and lets no exception out.
#include <cstring>
#include <memory>
#include <new>

#include <openssl/crypto.h>

#include "platform/files/files.h"
#include "platform/text/text.h"
#include "transfer/namerules/namerules.h"
#include "transfer/xfrapi/host_identity.h"
#include "transfer/xfrapi/server_session.h"
#include "transfer/xfrapi/share_channel.h"
#include "transfer/xfrapi/spool.h"
#include "transfer/xfrapi/xfr_api.h"
#include "transfer/xfrapi/xfrapi.h"

namespace xfrapi {
namespace {

namespace pf = platform::files;

CXfrApi& Api() { return CXfrApi::Instance(); }

// A text argument of at most kMaxText characters.
bool FitsText(const char* text) { return text != nullptr && std::strlen(text) <= kMaxText; }

// Cuts a root of 1040 characters or more to 1039 bytes without splitting a double-byte character.
std::string CutRoot(const char* root) {
  // Steps by whole characters and stops before the one that would pass the limit. With a limit of
  // 1039, a two-byte character at index 1038 would end at 1040, so the text is cut to 1038 bytes.
  std::string text(root);
  if (text.size() <= kMaxText) return text;
  size_t end = 0;
  while (end < text.size()) {
    size_t next = platform::text::CharNextIndex(text, end);
    if (next > kMaxText) break;
    end = next;
  }
  return text.substr(0, end);
}

// The boundary between C++ and the C callers: an exception must not cross it. A transfer exception
// answers its code and loses its detail; anything else, such as a failed allocation, answers
// XFR_ERR_GENERAL.
template <typename F>
XfrErrorCode Guarded(F&& f) {
  try {
    return f();
  } catch (const xfr::CXfrExceptionImp& e) {
    return e.Code();
  } catch (...) {
    return XFR_ERR_GENERAL;
  }
}

// Runs one request on one channel, in one or more passes of Transfer, CopyData, Verify and Finish.
// What CopyData or Verify raises skips Finish and goes to Guarded; the channel is destroyed on the
// way out, which discards an unfinished target.
XfrErrorCode RunTransfer(XfrRequest* request, XfrProgressCallback callback,
                         platform::HANDLE cancel_event, const char* counter) {
  CXfrApi& api = Api();
  if (request == nullptr) return XFR_ERR_BAD_ARGUMENT;
  // A stand-alone client only receives, so an upload is refused before a channel is made.
  if (api.mode() == XFR_MODE_STANDALONE && (request->flags & kXfrFlagUpload)) {
    return XFR_ERR_NOT_SUPPORTED;
  }
  std::unique_ptr<CXfrChannel> channel;
  try {
    if (api.transport() == XFR_TRANSPORT_SHARE) {
      channel = std::make_unique<CXfrShareChannel>(&api, callback);
    } else if (api.transport() == XFR_TRANSPORT_SERVER) {
      channel = MakeServerChannel(&api, callback, static_cast<int16_t>(request->type), counter);
      if (!channel) return XFR_ERR_NOT_SUPPORTED;
    } else {
      return XFR_ERR_NOT_SUPPORTED;
    }
  } catch (const std::bad_alloc&) {
    return XFR_ERR_OUT_OF_MEMORY;
  }

  // Type 0 moves no package: it only tries the connection and records whether it can be used.
  if (request->type == 0) {
    XfrErrorCode result = channel->Connect();
    api.set_connection_usable(result == XFR_OK);
    return result;
  }

  const bool download = !(request->flags & kXfrFlagUpload);
  // Only a download of type 4 is repeated. Three retries allow four passes: the counter goes 3, 2,
  // 1, 0, and a fourth failure finds it at 0 and leaves the loop.
  int retries = download && request->type == 4 ? 3 : 0;
  bool retry_pass = false;
  XfrErrorCode result = XFR_OK;
  while (true) {
    bool spool = false;
    // The same channel serves every pass. From the second pass on retry_pass is true, which makes
    // CompileName refresh the index before it accepts a remote name.
    result = channel->Transfer(request, cancel_event, api.mode() == XFR_MODE_STANDALONE,
                               retry_pass, &spool);
    if (result == XFR_OK) {
      if (api.transport() == XFR_TRANSPORT_SERVER && request->type == 13) {
        WriteRegistrationTimeStamp(channel->local_name());
      }
      int64_t n = channel->CopyData(spool);
      if (n < 0) {
        result = XFR_ERR_GENERAL;
      } else {
        try {
          channel->Verify();
        } catch (const xfr::CXfrExceptionImp& e) {
          // Swallowed only while a retry is left, so that Finish can discard the rejected file
          // before the next pass. On the last pass the same code leaves as an exception.
          if (e.Code() != XFR_ERR_HOST_NOT_LISTED || retries == 0) throw;
          result = XFR_ERR_HOST_NOT_LISTED;
        }
      }
      const std::string& spool_directory = api.spool_directory();
      // Runs after a failed copy too, with success false, so the target is discarded. A failing
      // Finish replaces the result with XFR_ERR_FAILED, which also ends the retries.
      if (channel->Finish(spool ? &spool_directory : nullptr, result == XFR_OK) != XFR_OK) {
        result = XFR_ERR_FAILED;
      }
    }
    // Only a missing file or a label that does not list this host is worth another pass; success
    // and the other codes end the loop.
    if (result != XFR_ERR_FILE_NOT_FOUND && result != XFR_ERR_HOST_NOT_LISTED) break;
    retry_pass = true;
    if (retries == 0) break;
    --retries;
  }
  // Recorded only after Finish succeeded, so a failed transfer does not change the last-used name.
  if (api.transport() == XFR_TRANSPORT_SERVER && result == XFR_OK) {
    api.SetLastUsedName(static_cast<int16_t>(request->type), channel->PackageName());
  }
  return result;
}

}  // namespace
}  // namespace xfrapi

using xfrapi::Api;
using xfrapi::Guarded;

extern "C" {

XfrErrorCode XfrInitialize(const char* root, const char* packageDir, uint16_t mode,
                           uint16_t transport, const void* publicKey1, uint32_t publicKey1Length,
                           const void* publicKey2, uint32_t publicKey2Length,
                           const char* spoolDir, const char* proxy, const char* pathPart1,
                           const char* pathPart2, const char* userName, const char* password,
                           uint16_t* indexedTypeCount) {
  return Guarded([&]() -> XfrErrorCode {
    xfrapi::CXfrApi& api = Api();
    // Comes before the argument checks, so a call refused for bad arguments has still dropped the
    // earlier settings.
    api.Reset();
    // The two paths are treated differently: a root that is too long is cut further down, a
    // package directory that is too long is refused.
    if (root == nullptr || !xfrapi::FitsText(packageDir)) return XFR_ERR_BAD_ARGUMENT;
    if (mode != XFR_MODE_STANDALONE && mode != XFR_MODE_COMMUNICATING) {
      return XFR_ERR_NOT_SUPPORTED;
    }
    // A communicating client may use the share or the server, a stand-alone one only the share
    // transport.
    if (mode == XFR_MODE_COMMUNICATING
            ? (transport != XFR_TRANSPORT_SHARE && transport != XFR_TRANSPORT_SERVER)
            : transport != XFR_TRANSPORT_SHARE) {
      return XFR_ERR_BAD_ARGUMENT;
    }
    xfrapi::CXfrApi::Settings s;
    s.root = xfrapi::CutRoot(root);
    s.package_directory = packageDir;
    s.mode = mode;
    s.transport = transport;
    // The path parts are required for the server transport and ignored for the share. The proxy
    // may be null, which becomes an empty text.
    if (transport == XFR_TRANSPORT_SERVER) {
      if (pathPart1 == nullptr || pathPart2 == nullptr) return XFR_ERR_BAD_ARGUMENT;
      if (proxy != nullptr && !xfrapi::FitsText(proxy)) return XFR_ERR_BAD_ARGUMENT;
      s.path_part1 = pathPart1;
      s.path_part2 = pathPart2;
      s.proxy = proxy != nullptr ? proxy : "";
    }
    s.key1 = publicKey1;
    s.key1_length = publicKey1Length;
    s.key2 = publicKey2;
    s.key2_length = publicKey2Length;
    s.spool_directory = spoolDir != nullptr ? spoolDir : "";
    // A spool directory that is too long counts as none given and does not fail the call.
    if (spoolDir != nullptr && std::strlen(spoolDir) > xfrapi::kMaxText) s.spool_directory.clear();
    if (userName != nullptr) s.user_name = userName;
    if (password != nullptr) s.password = password;
    XfrErrorCode rc = api.Initialize(s, indexedTypeCount);
    // Must follow Initialize, which takes the password from s; rc keeps the answer while this copy
    // is wiped.
    OPENSSL_cleanse(s.password.data(), s.password.size());
    return rc;
  });
}

XfrErrorCode XfrClose(void) {
  return Guarded([]() -> XfrErrorCode {
    Api().Reset();
    return XFR_OK;
  });
}

uint32_t XfrGetVersion(void) { return 512; }

XfrErrorCode XfrTransferPackage(XfrRequest* request, XfrProgressCallback callback,
                                platform::HANDLE cancelEvent, const char* counter) {
  return Guarded([&] { return xfrapi::RunTransfer(request, callback, cancelEvent, counter); });
}

XfrErrorCode XfrGetLastUsedNames(LastUsedNameRecord* record) {
  return Guarded([&]() -> XfrErrorCode {
    if (record == nullptr) return XFR_ERR_BAD_ARGUMENT;
    // With the server transport the name comes from the store that RunTransfer fills; otherwise
    // namerules fills the record.
    if (Api().transport() == XFR_TRANSPORT_SERVER) {
      std::string name;
      Api().GetLastUsedName(record->type, &name);
      // The copy stops one short of the field and the last byte is set to zero, so a name that is
      // too long is cut but still ends properly.
      std::strncpy(record->lastNumber, name.c_str(), NAMERULES_TEXT_SIZE - 1);
      record->lastNumber[NAMERULES_TEXT_SIZE - 1] = '\0';
      return XFR_OK;
    }
    return NAMERULES_GetLastUsedNames(record) == 0 ? XFR_OK : XFR_ERR_GENERAL;
  });
}

XfrErrorCode XfrSetLastUsedNames(LastUsedNameRecord* record) {
  return Guarded([&]() -> XfrErrorCode {
    if (record == nullptr) return XFR_ERR_BAD_ARGUMENT;
    XfrErrorCode slot = XFR_OK;
    if (Api().transport() == XFR_TRANSPORT_SERVER) {
      // The length is bounded by the field size, since the caller's text may fill the field
      // without a closing zero.
      std::string name(record->lastNumber, strnlen(record->lastNumber, NAMERULES_TEXT_SIZE));
      if (!Api().SetLastUsedName(record->type, name)) slot = XFR_ERR_BAD_ARGUMENT;
    }
    // Called even when the slot above refused the name, so namerules gets the record either way;
    // the slot's error is then answered first.
    NamerulesResult rc = NAMERULES_SetLastUsedNames(record);
    if (slot != XFR_OK) return slot;
    return rc == 0 ? XFR_OK : XFR_ERR_GENERAL;
  });
}

XfrErrorCode XfrGetIndexedTypes(int16_t* typeIds, uint16_t* count) {
  return Guarded([&]() -> XfrErrorCode {
    if (!Api().initialized()) return XFR_ERR_NETWORK;
    const auto& types = Api().indexed_types();
    // *count holds the room in typeIds on entry and the number written on return. With five types
    // and a count of 3 nothing is written and the count stays 3.
    if (typeIds == nullptr || count == nullptr || *count < types.size()) {
      return XFR_ERR_BAD_ARGUMENT;
    }
    for (size_t i = 0; i < types.size(); ++i) typeIds[i] = types[i];
    *count = static_cast<uint16_t>(types.size());
    return XFR_OK;
  });
}

XfrErrorCode XfrGetNextAvailableName(void*, void*, void*, void*, void*) { return XFR_OK; }

XfrHostInfo* XfrGetHostInfo(void) { return Api().host_info(); }

XfrErrorCode XfrUploadSpool(XfrSpoolCallback callback, const platform::FILETIME* cutoff) {
  return Guarded([&]() -> XfrErrorCode {
    // Before initialization this answers XFR_ERR_GENERAL, whereas XfrGetIndexedTypes answers
    // XFR_ERR_NETWORK.
    if (!Api().initialized()) return XFR_ERR_GENERAL;
    if (callback == nullptr || cutoff == nullptr) return XFR_ERR_BAD_ARGUMENT;
    return xfrapi::UploadSpool(Api().spool_directory(), Api().package_directory(), callback,
                               *cutoff);
  });
}

XfrErrorCode XfrDeleteFile(const char* path) {
  return Guarded([&]() -> XfrErrorCode {
    if (path == nullptr) return XFR_ERR_BAD_ARGUMENT;
    // Whatever made the deletion fail, the answer is XFR_ERR_ACCESS_DENIED.
    return xfrapi::pf::DeleteFile(path) ? XFR_OK : XFR_ERR_ACCESS_DENIED;
  });
}

XfrErrorCode XfrGetLastError(uint32_t* value) {
  // Reads the error store that the channels write through SetLastError, not the current system
  // error.
  return Guarded([&]() -> XfrErrorCode { return Api().errors().GetLastErrorExport(value); });
}

int32_t XfrNoDownloadOverSlowConnection(int16_t typeId) {
  // Turns the namerules result round: 0 there becomes 1 here, and any other value becomes 0.
  return NAMERULES_NoDownloadOverSlowConnection(typeId) == 0 ? 1 : 0;
}

XfrErrorCode XfrCloseFileshareConn(void) {
  return Guarded([]() -> XfrErrorCode {
    if (Api().transport() == XFR_TRANSPORT_SHARE) {
      // The connection is marked unusable only when the cancel worked. The caller gets XFR_OK in
      // either case, and also with the server transport, where nothing is done.
      if (Api().CancelShareConnection(true) == 0) Api().set_connection_usable(false);
    }
    return XFR_OK;
  });
}

}  // extern "C"
