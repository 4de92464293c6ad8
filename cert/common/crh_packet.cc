/*
 * Converts certificate handler requests, replies and certificate records to and from a flat
 * big-endian byte string. An encoder appends elements through one Writer and takes its buffer; the
 * matching decoder walks the bytes with a Reader whose failure sticks, so intermediate results can
 * be dropped and the last one tested. Elements carry no tags, so each write sequence and its read
 * sequence must list the same fields in the same order. A finished payload becomes the last string
 * of a packet, which may draw its message number from a process-wide counter behind a mutex.
 */
#include "cert/common/crh_packet.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <mutex>

#include "broker/agentmsg/agentmsg.h"
#include "cert/common/crh_time_text.h"
#include "platform/base/mutex.h"

namespace crh {

// ---- Elements -------------------------------------------------------------------------------------

void Writer::String(std::string_view s) {
  U32(static_cast<uint32_t>(s.size()));
  platform::AppendBytes(&out_, s.data(), s.size());
}

// Writes the bit length of the value, not its byte count, followed by the bytes from the first
// nonzero one. For 00 01 02, one byte is skipped, the top byte 01 has 1 significant bit and 2
// bytes remain, so the count is (2 - 1) * 8 + 1 = 9.
void Writer::Integer(const std::vector<uint8_t>& magnitude) {
  size_t first = 0;
  while (first < magnitude.size() && magnitude[first] == 0) ++first;
  // An empty vector and one holding just zero bytes both end here and are written as zero. It also
  // ensures that magnitude[first] below exists and is nonzero.
  if (first == magnitude.size()) {
    U32(0);
    return;
  }
  uint32_t top_bits = 0;
  for (uint8_t b = magnitude[first]; b != 0; b >>= 1) ++top_bits;
  const size_t bytes = magnitude.size() - first;
  U32(static_cast<uint32_t>((bytes - 1) * 8 + top_bits));
  platform::AppendBytes(&out_, magnitude.data() + first, bytes);
}

void Writer::TimeText(const Time& t) { String(FormatTimeText(t)); }

void Writer::Keys(const KeyList& keys) {
  U32(static_cast<uint32_t>(keys.size()));
  for (const SearchKey& k : keys) {
    U32(k.kind);
    String(k.data);
    U32(k.flag);
  }
}

// Both key lists are written even when empty, as a count of 0, because the reader expects every
// field at its place.
void Writer::Constraints(const SearchConstraints& c) {
  TimeText(c.not_before);
  TimeText(c.not_after);
  Keys(c.keys);
  U32(c.max_path_length);
  U32(c.key_usage);
  U32(c.key_type);
  U32(c.rule);
  Boolean(c.group_mode);
  Keys(c.second_keys);
}

void Writer::Validity(const ValidityWindow& v) {
  TimeText(v.not_before);
  TimeText(v.not_after);
}

void Writer::Record(const CertRecord& r) {
  String(r.der);
  U32(r.entry_flags);
  Boolean(r.trusted);
  TimeText(r.trusted_until);
  TimeText(r.trusted_window_start);
  TimeText(r.trusted_window_end);
  TimeText(r.trust_computed);
  U32(r.path_length);
  Integer(r.trust_number);
  U32(r.bookkeeping);
  Boolean(r.revoked);
  TimeText(r.revocation_time);
  U32(r.revocation_reason);
  TimeText(r.revocation_second_date);
  String(r.revocation_text);
}

bool Reader::Boolean(bool* v) {
  uint8_t b = 0;
  // A failed read leaves b at 0, so the output becomes false rather than staying as it was.
  const bool ok = in_.ReadU8(&b);
  *v = b != 0;
  return ok;
}

bool Reader::String(std::string* s) {
  uint32_t length = 0;
  if (!in_.ReadBE32(&length)) return false;
  const uint8_t* p = in_.Take(length);  // checked against what remains before any copy
  if (p == nullptr) return false;
  // The length is given explicitly, so zero bytes inside DER or other binary data are kept.
  s->assign(reinterpret_cast<const char*>(p), length);
  return true;
}

bool Reader::Integer(std::vector<uint8_t>* magnitude) {
  uint32_t bits = 0;
  if (!in_.ReadBE32(&bits)) return false;
  // Rounds the bit count up to whole bytes: 9 bits give (9 + 7) / 8 = 2. Widening first keeps the
  // addition from wrapping for counts near 2^32 where size_t has 64 bits.
  const size_t bytes = (static_cast<size_t>(bits) + 7) / 8;
  const uint8_t* p = in_.Take(bytes);
  if (p == nullptr) return false;
  // Input may carry zero bytes at the front even though Writer doesn't produce them. Dropping them
  // gives equal numbers equal vectors, which the default comparison of CertRecord relies on: 16
  // bits with bytes 00 05 become just 05.
  size_t first = 0;
  while (first < bytes && p[first] == 0) ++first;
  magnitude->assign(p + first, p + bytes);
  return true;
}

// Only a broken string element fails the reader. Text that doesn't parse as a time still lets the
// following fields be read.
bool Reader::TimeText(Time* t) {
  std::string text;
  if (!String(&text)) return false;
  *t = ParseTimeText(text);
  return true;
}

bool Reader::CountFits(uint32_t count, size_t min_size) {
  // The product is formed in 64 bits, since in 32 bits a count of 0x40000000 times 12 would wrap
  // to 0 and pass.
  if (!in_.ok() || static_cast<uint64_t>(count) * min_size > in_.remaining()) {
    // Marks the reader itself as failed, so callers that ignore this result, such as Constraints
    // with its key lists, still see the failure through ok().
    in_.Fail();
    return false;
  }
  return true;
}

bool Reader::Keys(KeyList* keys) {
  keys->clear();
  uint32_t count = 0;
  // Each key is at least its kind, its data's length and its flag.
  if (!U32(&count) || !CountFits(count, 12)) return false;
  // The count has been bounded by the remaining input, so this allocation can't grow far beyond
  // the size of the payload.
  keys->reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    SearchKey k;
    U32(&k.kind);
    String(&k.data);
    U32(&k.flag);
    // One check covers the three reads above; a key that was only partly read is not added to the
    // list.
    if (!ok()) return false;
    keys->push_back(std::move(k));
  }
  return true;
}

bool Reader::Constraints(SearchConstraints* c) {
  TimeText(&c->not_before);
  TimeText(&c->not_after);
  Keys(&c->keys);
  U32(&c->max_path_length);
  U32(&c->key_usage);
  U32(&c->key_type);
  U32(&c->rule);
  Boolean(&c->group_mode);
  Keys(&c->second_keys);
  return ok();
}

bool Reader::Validity(ValidityWindow* v) {
  TimeText(&v->not_before);
  TimeText(&v->not_after);
  return ok();
}

bool Reader::Record(CertRecord* r) {
  String(&r->der);
  U32(&r->entry_flags);
  Boolean(&r->trusted);
  TimeText(&r->trusted_until);
  TimeText(&r->trusted_window_start);
  TimeText(&r->trusted_window_end);
  TimeText(&r->trust_computed);
  U32(&r->path_length);
  Integer(&r->trust_number);
  U32(&r->bookkeeping);
  Boolean(&r->revoked);
  TimeText(&r->revocation_time);
  U32(&r->revocation_reason);
  TimeText(&r->revocation_second_date);
  String(&r->revocation_text);
  return ok();
}

// ---- Payloads -------------------------------------------------------------------------------------

std::string EncodeCertRecord(const CertRecord& record) {
  Writer w;
  w.Record(record);
  return w.Take();
}

bool DecodeCertRecord(std::string_view bytes, CertRecord* record) {
  Reader r(bytes);
  return r.Record(record);
}

std::string EncodeCertAdd(const CertAddRequest& request) {
  Writer w;
  w.U32(request.keep_flag);
  // The record is wrapped in a string with its own length, so the outer reader can step over it as
  // one unit.
  w.String(EncodeCertRecord(request.record));
  return w.Take();
}

bool DecodeCertAdd(std::string_view payload, CertAddRequest* request) {
  Reader r(payload);
  std::string record;
  r.U32(&request->keep_flag);
  // The record is decoded by a second Reader, whose failure doesn't reach r, so both results have
  // to be combined here.
  return r.String(&record) && DecodeCertRecord(record, &request->record);
}

std::string EncodeCrlAdd(std::string_view der) {
  Writer w;
  w.String(der);
  return w.Take();
}

bool DecodeCrlAdd(std::string_view payload, std::string* der) {
  Reader r(payload);
  return r.String(der);
}

std::string EncodeSearch(const SearchRequest& request) {
  Writer w;
  w.Constraints(request.constraints);
  w.Validity(request.validity);
  return w.Take();
}

bool DecodeSearch(std::string_view payload, SearchRequest* request) {
  Reader r(payload);
  // The result can be dropped: after a failure here the reader stays failed, and Validity returns
  // ok() for the whole payload.
  r.Constraints(&request->constraints);
  return r.Validity(&request->validity);
}

std::string EncodeSearchPath(const SearchPathRequest& request) {
  Writer w;
  w.Constraints(request.ca);
  w.Constraints(request.end_entity);
  w.Validity(request.validity);
  return w.Take();
}

bool DecodeSearchPath(std::string_view payload, SearchPathRequest* request) {
  Reader r(payload);
  r.Constraints(&request->ca);
  r.Constraints(&request->end_entity);
  return r.Validity(&request->validity);
}

namespace {

// Shared by the enrolment request and its removal, so both use the same identity layout. An empty
// item still writes its four-byte length, which keeps the later items in position; four empty
// items take 16 bytes.
void WriteIdentity(Writer* w, const Identity& id) {
  w->String(id.ip_address);
  w->String(id.dns_name);
  w->String(id.email);
  w->String(id.subject_dn);
}

bool ReadIdentity(Reader* r, Identity* id) {
  r->String(&id->ip_address);
  r->String(&id->dns_name);
  r->String(&id->email);
  r->String(&id->subject_dn);
  return r->ok();
}

}  // namespace

std::string EncodeCertRequest(const CertRequest& request) {
  Writer w;
  w.String(request.key_blob);
  WriteIdentity(&w, request.identity);
  w.String(request.scheme);
  return w.Take();
}

bool DecodeCertRequest(std::string_view payload, CertRequest* request) {
  Reader r(payload);
  r.String(&request->key_blob);
  ReadIdentity(&r, &request->identity);
  return r.String(&request->scheme);
}

std::string EncodeCertRequestRemove(const Identity& identity) {
  Writer w;
  WriteIdentity(&w, identity);
  return w.Take();
}

bool DecodeCertRequestRemove(std::string_view payload, Identity* identity) {
  Reader r(payload);
  return ReadIdentity(&r, identity);
}

std::string EncodeCaNames(const std::vector<std::string>& names) {
  Writer w;
  w.U32(static_cast<uint32_t>(names.size()));
  for (const std::string& n : names) w.String(n);
  return w.Take();
}

bool DecodeCaNames(std::string_view payload, std::vector<std::string>* names) {
  names->clear();
  Reader r(payload);
  uint32_t count = 0;
  // An empty name still takes the 4 bytes of its length, so 4 is the smallest size per name.
  if (!r.U32(&count) || !r.CountFits(count, 4)) return false;
  names->reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    std::string n;
    if (!r.String(&n)) return false;
    names->push_back(std::move(n));
  }
  return true;
}

std::string EncodeSearchResult(const SearchResult& result) {
  Writer w;
  // The count stands ahead of the status fields, not directly before the entries it counts.
  w.U32(static_cast<uint32_t>(result.entries.size()));
  w.U32(result.status);
  w.U32(result.reason);
  w.String(result.state_text);
  for (const SearchResultEntry& e : result.entries) {
    w.U32(0);  // entry kind: certificate
    w.String(EncodeCertRecord(e.record));
    w.U32(e.identifier);
    w.Keys(e.names);
    w.U32(e.lock_time);
    w.U32(e.expiry_time);
  }
  return w.Take();
}

bool DecodeSearchResult(std::string_view payload, SearchResult* result) {
  result->entries.clear();
  Reader r(payload);
  uint32_t count = 0;
  // The count is read first but checked only after the state text, when the remaining bytes are
  // those left for entries. A count of 3 then needs at least 12 bytes. If any of these reads
  // failed, CountFits returns false as well.
  r.U32(&count);
  r.U32(&result->status);
  r.U32(&result->reason);
  r.String(&result->state_text);
  // Each entry is at least its kind.
  if (!r.CountFits(count, 4)) return false;
  // Skipped kinds use up a turn of the loop, so the result may hold fewer entries than the count
  // says.
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t kind = 0;
    if (!r.U32(&kind)) return false;
    if (kind != 0) continue;  // an entry of another kind carries nothing more
    SearchResultEntry e;
    std::string record;
    if (!r.String(&record) || !DecodeCertRecord(record, &e.record)) return false;
    r.U32(&e.identifier);
    r.Keys(&e.names);
    r.U32(&e.lock_time);
    r.U32(&e.expiry_time);
    if (!r.ok()) return false;
    result->entries.push_back(std::move(e));
  }
  return true;
}

// ---- Packet ---------------------------------------------------------------------------------------

std::string crh_packet_encode(Packet* packet) {
  // The number is stored in the packet so that the caller can match a reply to it. The status is
  // left unchanged, so encoding the same packet again takes another number.
  if (packet->status == CRH_STATUS_NEW_ID) packet->message_number = NextMessageNumber();
  Writer w;
  // The header size covers five u32 fields and the payload's length, 5 * 4 + 4 = 24, so the buffer
  // is sized once for the whole packet.
  w.bytes().reserve(kPacketHeaderSize + packet->payload.size());
  w.U32(kPacketVersion);
  w.U32(packet->message_number);
  w.U32(packet->request_type);
  w.U32(packet->status);
  w.U32(packet->spare);
  w.String(packet->payload);
  return w.Take();
}

// Fields are stored as they are read, so on failure the packet may be partly filled; use it only
// when the result is 0.
uint32_t crh_packet_decode(const void* data, size_t length, Packet* packet) {
  if (data == nullptr || packet == nullptr) return CERTLINK_E_FAILED;
  Reader r(data, length);
  r.U32(&packet->version);
  r.U32(&packet->message_number);
  r.U32(&packet->request_type);
  r.U32(&packet->status);
  r.U32(&packet->spare);
  r.String(&packet->payload);
  return r.ok() ? 0 : CERTLINK_E_FAILED;
}

uint32_t crh_result_code(uint32_t status) {
  switch (status) {
    case 0:
      return 0;
    case 9:
    case 11:
    case 12:
      return CERTLINK_E_CM;
    case 17:
      return CERTLINK_E_CM_SEVERE;
    default:
      return CERTLINK_E_FAILED;
  }
}

// ---- Message numbers ------------------------------------------------------------------------------

namespace {

struct Counter {
  platform::Mutex mutex;
  // A separate flag is needed because 0 is itself a valid message number and can't mean that no
  // start has been drawn.
  bool started GUARDED_BY(mutex) = false;
  uint32_t next GUARDED_BY(mutex) = 0;
};

// Initialisation of a local static runs once even when threads race to the first call, so all
// callers lock the same mutex.
Counter& TheCounter() {
  static Counter* counter = new Counter;  // lives for the process, also during exit
  return *counter;
}

uint32_t RandomStart() {
  uint32_t value = 0;
  unsigned char bytes[4];
  if (RAND_bytes(bytes, sizeof bytes) == 1) value = platform::GetBE32(bytes);
  OPENSSL_cleanse(bytes, sizeof bytes);
  // The divisor is 0x7FFFFFFF, which maps any 32-bit value into 0 to 0x7FFFFFFE; 0xFFFFFFFF, for
  // instance, gives 1.
  return value % (kLastMessageNumber + 1);
}

}  // namespace

uint32_t NextMessageNumber() {
  Counter& c = TheCounter();
  platform::MutexLock hold(&c.mutex);
  if (!c.started) {
    c.next = RandomStart();
    c.started = true;
  }
  // After 0x7FFFFFFE is handed out, next rests at 0x7FFFFFFF, and the following call turns it into
  // 0 before use. The test and the increment share one lock, so two threads can't take the same
  // value.
  if (c.next > kLastMessageNumber) c.next = 0;
  return c.next++;
}

void SetNextMessageNumberForTesting(uint32_t next) {
  Counter& c = TheCounter();
  platform::MutexLock hold(&c.mutex);
  // Without this, the next NextMessageNumber call would draw a random start and overwrite the
  // value set here.
  c.started = true;
  c.next = next > kLastMessageNumber ? 0 : next;
}

}  // namespace crh
