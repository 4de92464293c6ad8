/*
 * Turns the argument lists of the broker's procedures into bytes and back. An Encode appends its
 * fields to a Writer and the matching Decode reads them in the same order; no field is tagged, so
 * the two must change together, on both ends of the call. Byte arrays go through two pairs of
 * helpers, one for [in] and one for [out], whose reading halves check the size against the array.
 * The batched get reuses the single get's encoding for its messages.
 */
#include "broker/wire/broker_interface.h"

namespace broker::rpc {

using platform::lrpc::Reader;
using platform::lrpc::Writer;

platform::lrpc::InterfaceId BrokerInterfaceId() {
  // The result is dereferenced unchecked, so an edited UUID constant must still parse.
  return *platform::lrpc::InterfaceId::Parse(kBrokerInterfaceUuid, kBrokerInterfaceMajor,
                                             kBrokerInterfaceMinor);
}

namespace {

// [in] size, [in, size_is(size)] array.
void PutSizedArray(Writer& w, std::int32_t size, std::span<const std::uint8_t> bytes) {
  // Both lengths are sent as given: three bytes need size 3, or GetSizedArray refuses the list at
  // the other end.
  w.I32(size);
  w.Bytes(bytes);
}

bool GetSizedArray(Reader& r, std::int32_t* size, std::span<const std::uint8_t>* bytes) {
  if (!r.I32(size) || !r.Bytes(bytes)) return false;
  // The sign is tested first because the cast would turn -1 into a huge unsigned number.
  return *size >= 0 && bytes->size() == static_cast<std::size_t>(*size);
}

// [out] size, [out] pointer to array[size]: absent for a size of 0 or less.
void PutOutArray(Writer& w, std::int32_t size, const std::vector<std::uint8_t>& bytes) {
  w.I32(size);
  // The size decides, not the vector: with size 0 or less, bytes held in the vector are not sent,
  // while the size itself still travels unchanged.
  if (size > 0) {
    w.OptionalBytes(bytes.data(), bytes.size());
  } else {
    w.OptionalBytes(nullptr, 0);
  }
}

bool GetOutArray(Reader& r, std::int32_t* size, std::vector<std::uint8_t>* bytes) {
  std::span<const std::uint8_t> view;
  bool present = false;
  if (!r.I32(size) || !r.OptionalBytes(&view, &present)) return false;
  // Size 5 without an array fails, and so does size 0 with one; size -1 without an array passes.
  if (present != (*size > 0)) return false;
  if (present && view.size() != static_cast<std::size_t>(*size)) return false;
  // Copies the bytes, so unlike the views of GetSizedArray they outlive the reader's buffer.
  bytes->assign(view.begin(), view.end());
  return true;
}

}  // namespace

void RegisterIn::Encode(Writer& w) const { PutSizedArray(w, oidSize, oid); }
bool RegisterIn::Decode(Reader& r) { return GetSizedArray(r, &oidSize, &oid); }

void RegisterOut::Encode(Writer& w) const {
  w.ContextHandle(module);
  w.U32(result);
}
bool RegisterOut::Decode(Reader& r) { return r.ContextHandle(&module) && r.U32(&result); }

void UnregisterIn::Encode(Writer& w) const { w.ContextHandle(module); }
bool UnregisterIn::Decode(Reader& r) { return r.ContextHandle(&module); }

void UnregisterOut::Encode(Writer& w) const {
  w.ContextHandle(module);
  w.U32(result);
}
bool UnregisterOut::Decode(Reader& r) { return r.ContextHandle(&module) && r.U32(&result); }

void SendIn::Encode(Writer& w) const {
  w.ContextHandle(module);
  PutSizedArray(w, oidSize, recipientOid);
  PutSizedArray(w, dataSize, data);
  w.U32(messageId);
  w.I32(timeoutMs);
}
bool SendIn::Decode(Reader& r) {
  // The chain stops at the first failure with earlier fields already overwritten, so the struct is
  // usable only after true. PostIn is this same type, so a change here alters posts too.
  return r.ContextHandle(&module) && GetSizedArray(r, &oidSize, &recipientOid) &&
         GetSizedArray(r, &dataSize, &data) && r.U32(&messageId) && r.I32(&timeoutMs);
}

void SendOut::Encode(Writer& w) const {
  PutOutArray(w, responseSize, response);
  w.U32(responseStatus);
  w.U32(result);
}
bool SendOut::Decode(Reader& r) {
  return GetOutArray(r, &responseSize, &response) && r.U32(&responseStatus) && r.U32(&result);
}

void PostOut::Encode(Writer& w) const { w.U32(result); }
bool PostOut::Decode(Reader& r) { return r.U32(&result); }

void GetIn::Encode(Writer& w) const {
  w.ContextHandle(module);
  w.I32(timeoutMs);
}
bool GetIn::Decode(Reader& r) { return r.ContextHandle(&module) && r.I32(&timeoutMs); }

void GetOut::Encode(Writer& w) const {
  PutOutArray(w, senderSize, senderOid);
  PutOutArray(w, dataSize, data);
  w.U32(messageId);
  w.I32(deliveryNumber);
  w.I32(needsReply);
  w.U32(senderUser);
  w.U32(result);
}
bool GetOut::Decode(Reader& r) {
  return GetOutArray(r, &senderSize, &senderOid) && GetOutArray(r, &dataSize, &data) &&
         r.U32(&messageId) && r.I32(&deliveryNumber) && r.I32(&needsReply) && r.U32(&senderUser) &&
         r.U32(&result);
}

void ReplyIn::Encode(Writer& w) const {
  w.ContextHandle(module);
  PutSizedArray(w, dataSize, data);
  w.I32(deliveryNumber);
  w.U32(status);
}
bool ReplyIn::Decode(Reader& r) {
  return r.ContextHandle(&module) && GetSizedArray(r, &dataSize, &data) &&
         r.I32(&deliveryNumber) && r.U32(&status);
}

void ReplyOut::Encode(Writer& w) const { w.U32(result); }
bool ReplyOut::Decode(Reader& r) { return r.U32(&result); }

void ReplyAndGetIn::Encode(Writer& w) const {
  w.ContextHandle(module);
  // The reply fields follow even when this is 0, which keeps the layout fixed; their defaults,
  // size 0 and an empty view, decode cleanly.
  w.I32(hasReply);
  PutSizedArray(w, dataSize, data);
  w.I32(deliveryNumber);
  w.U32(status);
  w.I32(timeoutMs);
  w.I32(maxMessages);
}
bool ReplyAndGetIn::Decode(Reader& r) {
  return r.ContextHandle(&module) && r.I32(&hasReply) && GetSizedArray(r, &dataSize, &data) &&
         r.I32(&deliveryNumber) && r.U32(&status) && r.I32(&timeoutMs) && r.I32(&maxMessages);
}

namespace {
// The least one encoded GetOut takes: two sizes with absent arrays and four numbers.
constexpr std::size_t kMinGetOutSize = 4 + 1 + 4 + 1 + 4 * 4;
}  // namespace

void ReplyAndGetOut::Encode(Writer& w) const {
  w.U32(replyResult);
  w.U32(static_cast<std::uint32_t>(messages.size()));
  for (const GetOut& m : messages) m.Encode(w);
  w.U32(result);
}
bool ReplyAndGetOut::Decode(Reader& r) {
  std::uint32_t count = 0;
  if (!r.U32(&replyResult) || !r.Count(&count, kMinGetOutSize)) return false;
  // Clearing before the resize makes every element a fresh default, with nothing left from an
  // earlier decode.
  messages.clear();
  messages.resize(count);
  for (GetOut& m : messages) {
    // On failure the vector keeps its full length, with the later elements still at their
    // defaults.
    if (!m.Decode(r)) return false;
  }
  return r.U32(&result);
}

std::vector<std::uint8_t> OidWireBytes(const std::string& oid) {
  std::vector<std::uint8_t> out(oid.begin(), oid.end());
  // The NUL counts towards the size sent: "1.3" becomes four bytes.
  out.push_back(0);
  return out;
}

std::string OidFromWire(std::span<const std::uint8_t> bytes) {
  return agentmsg::DecodeOidData(bytes.data(), bytes.size());
}

}  // namespace broker::rpc
