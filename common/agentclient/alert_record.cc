#include "common/agentclient/alert_record.h"

#include <cstring>
#include <new>

#include "platform/base/coding.h"
#include "suite/lib/policylib/policylib.h"
#include "suite/lib/policylib/scoped_handle.h"

namespace {

// Bytes of one text in the serialised form, its 4-byte length included.
uint64_t TextWireSize(const char* text) {
  return text == nullptr ? 4 : 4 + std::strlen(text) + 4;
}

void PutText(std::vector<uint8_t>* out, const char* text) {
  if (text == nullptr) {
    out->insert(out->end(), 4, 0);
    return;
  }
  size_t b = std::strlen(text);
  uint8_t head[4];
  platform::PutLE32(head, static_cast<uint32_t>(b + 4));
  out->insert(out->end(), head, head + 4);
  out->insert(out->end(), text, text + b);
  out->insert(out->end(), 4, 0);  // the NUL and three zero bytes
}

void PutWord(std::vector<uint8_t>* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
}

// Reads the serialised form with every length checked against the data.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool Word(uint16_t* v) {
    if (n_ - at_ < 2) return false;
    *v = platform::GetLE16(p_ + at_);
    at_ += 2;
    return true;
  }
  bool Text(std::string* text, bool* present) {
    if (n_ - at_ < 4) return false;
    uint32_t l = platform::GetLE32(p_ + at_);
    at_ += 4;
    *present = l != 0;
    text->clear();
    if (l == 0) return true;
    if (l < 4 || l > n_ - at_) return false;
    const char* s = reinterpret_cast<const char*>(p_ + at_);
    size_t b = l - 4;
    size_t end = 0;
    while (end < b && s[end] != '\0') ++end;  // a text ends at its first NUL
    text->assign(s, end);
    at_ += l;
    return true;
  }
  bool AtEnd() const { return at_ == n_; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t at_ = 0;
};

}  // namespace

StatusCode AlertMessageSize(const AlertRecord* record, uint32_t* size) {
  if (record == nullptr || size == nullptr) return AGENT_E_FAILED;
  if (record->size != kAlertRecordFull && record->size != kAlertRecordShort) {
    return AGENT_E_BAD_FORMAT;
  }
  if (record->argCount != 0 && record->args == nullptr) return AGENT_E_FAILED;
  uint64_t total = 10;
  total += TextWireSize(record->sourceOid) + TextWireSize(record->productName) +
           TextWireSize(record->auxText) + TextWireSize(record->reportFile) +
           TextWireSize(record->text);
  for (uint16_t i = 0; i < record->argCount; ++i) total += TextWireSize(record->args[i]);
  if (record->size == kAlertRecordFull) {
    total += TextWireSize(record->extText1) + TextWireSize(record->extText2);
  }
  if (total > 0x7FFFFFFF) return AGENT_E_FAILED;
  *size = static_cast<uint32_t>(total);
  return AGENT_S_OK;
}

StatusCode AlertSerialize(const AlertRecord* record, std::vector<uint8_t>* out) {
  uint32_t size = 0;
  StatusCode s = AlertMessageSize(record, &size);
  if (!StatusSucceeded(s)) return s;
  if (out == nullptr) return AGENT_E_FAILED;
  try {
    out->clear();
    out->reserve(size);
    PutWord(out, record->size);
    PutText(out, record->sourceOid);
    PutText(out, record->productName);
    PutWord(out, record->alertCode);
    PutWord(out, record->severity);
    PutText(out, record->auxText);
    PutText(out, record->reportFile);
    PutWord(out, record->argCount);
    for (uint16_t i = 0; i < record->argCount; ++i) PutText(out, record->args[i]);
    PutText(out, record->text);
    PutWord(out, record->auxWord);
    if (record->size == kAlertRecordFull) {
      PutText(out, record->extText1);
      PutText(out, record->extText2);
    }
  } catch (const std::bad_alloc&) {
    out->clear();
    return AGENT_E_NO_MEMORY;
  }
  return AGENT_S_OK;
}

StatusCode AlertParse(const void* data, size_t length, AlertRecordData* out) {
  if (data == nullptr || out == nullptr) return AGENT_E_FAILED;
  Reader r(static_cast<const uint8_t*>(data), length);
  try {
    *out = AlertRecordData();
    if (!r.Word(&out->size)) return AGENT_E_BAD_FORMAT;
    if (out->size != kAlertRecordFull && out->size != kAlertRecordShort) {
      return AGENT_E_BAD_FORMAT;
    }
    uint16_t count = 0;
    bool ok = r.Text(&out->sourceOid, &out->hasSourceOid) &&
              r.Text(&out->productName, &out->hasProductName) && r.Word(&out->alertCode) &&
              r.Word(&out->severity) && r.Text(&out->auxText, &out->hasAuxText) &&
              r.Text(&out->reportFile, &out->hasReportFile) && r.Word(&count);
    if (!ok) return AGENT_E_BAD_FORMAT;
    // Each insertion text takes at least 4 bytes: a count the data cannot hold is refused before
    // anything is reserved for it.
    if (uint64_t{count} * 4 > length) return AGENT_E_BAD_FORMAT;
    out->args.resize(count);
    for (uint16_t i = 0; i < count; ++i) {
      bool present = false;
      if (!r.Text(&out->args[i], &present)) return AGENT_E_BAD_FORMAT;
    }
    ok = r.Text(&out->text, &out->hasText) && r.Word(&out->auxWord);
    if (ok && out->size == kAlertRecordFull) {
      ok = r.Text(&out->extText1, &out->hasExtText1) && r.Text(&out->extText2, &out->hasExtText2);
    }
    if (!ok || !r.AtEnd()) return AGENT_E_BAD_FORMAT;
  } catch (const std::bad_alloc&) {
    return AGENT_E_NO_MEMORY;
  }
  return AGENT_S_OK;
}

StatusCode AlertBuildMessage(MVMA_MESSAGE* message, const AlertRecord* record) {
  if (message == nullptr || record == nullptr) return AGENT_E_FAILED;
  *message = nullptr;
  uint32_t size = 0;
  StatusCode s = AlertMessageSize(record, &size);
  if (!StatusSucceeded(s)) return s;
  // The buffer is a local vector: it is released on every path, including a message that could
  // not be made.
  std::vector<uint8_t> buffer;
  StatusCode built = AlertSerialize(record, &buffer);
  *message = MVMACreateMessage(ALERT_MSG_SEND);
  if (built == AGENT_E_NO_MEMORY || *message == nullptr) return AGENT_E_NO_MEMORY;
  if (!StatusSucceeded(built)) return built;
  return MVMASetMessageData(*message, buffer.data(), static_cast<uint32_t>(buffer.size()));
}

StatusCode AlertDeliver(MVMA_MODULE agent, const AlertRecord* record, int32_t timeoutMs,
                        int mode) {
  if (agent == nullptr || record == nullptr) return AGENT_E_INVALID_ARG;
  QMPHANDLE raw = nullptr;
  if (QmpCreatePolicyVar(&raw) != QMP_OK) return AGENT_E_FAILED;
  policylib::ScopedQmpHandle handler(raw);
  if (QmpSetOID(handler.get(), std::string(agentmsg::kOidAlertHandler).c_str()) != QMP_OK) {
    return AGENT_E_FAILED;
  }
  MVMA_MESSAGE message = nullptr;
  StatusCode s = AlertBuildMessage(&message, record);
  if (StatusSucceeded(s)) {
    if (mode == kAlertModeSend) {
      s = MVMASendMessage(agent, handler.get(), message, timeoutMs);
    } else if (mode == kAlertModePost) {
      s = MVMAPostMessage(agent, handler.get(), message, timeoutMs);
    } else {
      s = AGENT_E_FAILED;
    }
  }
  MVMADeleteMessage(message);
  return s;
}

StatusCode AlertSend(MVMA_MODULE agent, const AlertRecord* record, int32_t timeoutMs) {
  return AlertDeliver(agent, record, timeoutMs, kAlertModeSend);
}
