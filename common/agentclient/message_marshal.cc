#include "common/agentclient/message_marshal.h"

#include <cstring>

#include "broker/agentmsg/agentmsg.h"

bool PutRequestData(MVMA_MESSAGE message, const XfrRequest* request, int selector) {
  if (message == nullptr || request == nullptr) return false;
  try {
    CXfrRequestStream stream;
    if (!stream.WriteRequest(request)) return false;
    const uint8_t* bytes = stream.GetData();
    uint32_t length = static_cast<uint32_t>(stream.GetCount());
    StatusCode s = selector == kMessageDataArea ? MVMASetMessageData(message, bytes, length)
                                                : MVMASetResponseData(message, bytes, length);
    return StatusSucceeded(s);
  } catch (errcode) {
    return false;
  }
}

bool ReadTransferNotice(CValueStream* stream, XfrTransferStatus* status) {
  if (stream == nullptr || status == nullptr) return false;
  try {
    stream->Rewind();
    CTypedValue v;
    if (!stream->ReadValue(v)) return false;
    status->size = v.GetWord();
    if (!stream->ReadValue(v)) return false;
    status->jobId = v.GetDword();
    if (!stream->ReadValue(v)) return false;
    status->phase = v.GetInt();
    if (!stream->ReadValue(v)) return false;
    status->state = v.GetInt();
    if (!stream->ReadValue(v)) return false;
    const char* name = v.GetStringPtr();
    size_t n = name == nullptr ? 0 : std::strlen(name);
    if (n > kXfrFileNameChars - 1) n = kXfrFileNameChars - 1;
    if (n > 0) std::memcpy(status->fileName, name, n);
    status->fileName[n] = '\0';
    if (!stream->ReadValue(v)) return false;
    status->byteCount = v.GetDword();
    return true;
  } catch (errcode) {
    return false;
  }
}

bool GetNoticeData(MVMA_MESSAGE message, XfrTransferStatus* status, int selector) {
  if (message == nullptr || status == nullptr) return false;
  try {
    bool own = selector == kMessageDataArea;
    uint32_t size = own ? MVMAGetMessageDataSize(message) : MVMAGetResponseDataSize(message);
    if (size > 0x7FFFFFFF) return false;
    CValueStream stream;
    stream.SetLength(static_cast<int32_t>(size));
    if (size > 0) {
      StatusCode s = own ? MVMAGetMessageData(message, stream.GetData(), size)
                         : MVMAGetResponseData(message, stream.GetData(), size);
      if (!StatusSucceeded(s)) return false;
    }
    return ReadTransferNotice(&stream, status);
  } catch (errcode) {
    return false;
  }
}
