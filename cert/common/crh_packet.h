// The certificate request packet: the one codec of the requests that programs send to the
// certificate handler through the certificate client library, and of the handler's replies.
//
// Wire form. Every element is one of:
//   u32      4 bytes, big-endian;
//   boolean  1 byte, 1 for true (the writer writes 1 for any nonzero value; the reader takes any
//            nonzero byte as true);
//   string   u32 length L and L bytes, no terminator (an absent string is L = 0);
//   integer  u32 bit count B and ceil(B/8) bytes of the unsigned magnitude, most significant
//            first (zero is B = 0 and no bytes).
// A packet is version (1), message number, request type, status, spare (u32 each) and the payload
// as one string: 24 bytes of header, then the payload bytes. Bytes after the payload are ignored;
// the version is not checked on reading.
//
// Reading: every reader checks each length and count against the bytes that remain before it
// allocates anything, so a packet that claims more than it holds fails at once; a failed read
// leaves its output in an unspecified but valid state (everything it built is released by the
// ordinary destructors).
//
// Thread-safety: the codec functions are pure; the message-number counter is process-wide and
// guarded by one lock, so packets may be written from any thread.
#ifndef CERT_COMMON_CRH_PACKET_H_
#define CERT_COMMON_CRH_PACKET_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/coding.h"

namespace crh {

// Request types (`crh_request_type`).
enum : uint32_t {
  CRH_REQUEST_CERT_ADD = 0,
  CRH_REQUEST_CRL_ADD = 1,
  CRH_REQUEST_SEARCH = 2,
  CRH_REQUEST_SEARCH_PATH = 3,
  CRH_REQUEST_CA_NAMES = 4,
  CRH_REQUEST_CERT_REQUEST = 5,
  CRH_REQUEST_STATUS = 6,
  CRH_REQUEST_CERT_REQUEST_REMOVE = 7,
};
inline constexpr uint32_t kLastRequestType = CRH_REQUEST_CERT_REQUEST_REMOVE;

// The status of a request packet; writing a packet with it assigns a new message number.
inline constexpr uint32_t CRH_STATUS_NEW_ID = 999;
inline constexpr uint32_t kPacketVersion = 1;
inline constexpr size_t kPacketHeaderSize = 24;

// The last message number handed out before the counter wraps to 0.
inline constexpr uint32_t kLastMessageNumber = 0x7FFFFFFE;

// Search key kinds of a key list.
enum : uint32_t {
  kKeyDnDer2 = 2,
  kKeyDn = 3,
  kKeyIp = 4,
  kKeyDns = 5,
  kKeyUri = 6,
  kKeySerial = 8,
  kKeyEmail = 10,
  kKeyOid = 12,
  kKeyPublicKeyHash = 13,
  kKeySerialIssuerHash = 14,
};

// A point in time, seconds since 1970-01-01 00:00:00 UTC; unset is std::nullopt.
using Time = std::optional<int64_t>;

struct SearchKey {
  uint32_t kind = 0;
  std::string data;
  uint32_t flag = 0;
  bool operator==(const SearchKey&) const = default;
};
// In the order written on the wire.
using KeyList = std::vector<SearchKey>;

struct SearchConstraints {
  Time not_before;
  Time not_after;
  KeyList keys;
  uint32_t max_path_length = 0xFFFFFFFFu;  // -1: no limit
  uint32_t key_usage = 0;
  uint32_t key_type = 0;
  uint32_t rule = 0;
  bool group_mode = false;  // set: every matching certificate; clear: the first
  KeyList second_keys;      // carried, not used by the searches
  bool operator==(const SearchConstraints&) const = default;
};

struct ValidityWindow {
  Time not_before;
  Time not_after;
  bool operator==(const ValidityWindow&) const = default;
};

// One certificate with the certificate manager's trust bookkeeping, in wire order.
struct CertRecord {
  std::string der;
  uint32_t entry_flags = 0;
  bool trusted = false;
  Time trusted_until;
  Time trusted_window_start;
  Time trusted_window_end;
  Time trust_computed;
  uint32_t path_length = 0;
  std::vector<uint8_t> trust_number;  // integer magnitude, big-endian, no leading zero bytes
  uint32_t bookkeeping = 0;
  bool revoked = false;
  Time revocation_time;
  uint32_t revocation_reason = 0;
  Time revocation_second_date;
  std::string revocation_text;
  bool operator==(const CertRecord&) const = default;
};

struct SearchResultEntry {
  CertRecord record;
  uint32_t identifier = 0;
  KeyList names;
  uint32_t lock_time = 0;
  uint32_t expiry_time = 0;
  bool operator==(const SearchResultEntry&) const = default;
};

struct SearchResult {
  uint32_t status = 0;
  uint32_t reason = 0;  // 0 to 16
  std::string state_text;
  std::vector<SearchResultEntry> entries;  // certificate entries only
  bool operator==(const SearchResult&) const = default;
};

// Type 0 request.
struct CertAddRequest {
  uint32_t keep_flag = 0;  // nonzero: keep the entry in the store without time limit
  CertRecord record;
  bool operator==(const CertAddRequest&) const = default;
};

// The identity of an enrolment request (types 5 and 7); an empty text is an absent item.
struct Identity {
  std::string ip_address;
  std::string dns_name;
  std::string email;
  std::string subject_dn;
  bool operator==(const Identity&) const = default;
};

// Type 5 request.
struct CertRequest {
  std::string key_blob;  // the private-key blob: a secret, wiped by the caller when released
  Identity identity;
  std::string scheme;  // empty: the default
  bool operator==(const CertRequest&) const = default;
};

// Type 2 request.
struct SearchRequest {
  SearchConstraints constraints;
  ValidityWindow validity;
  bool operator==(const SearchRequest&) const = default;
};

// Type 3 request.
struct SearchPathRequest {
  SearchConstraints ca;
  SearchConstraints end_entity;
  ValidityWindow validity;
  bool operator==(const SearchPathRequest&) const = default;
};

// ---- Elements -------------------------------------------------------------------------------------

// Appends elements to a byte string.
class Writer {
 public:
  void U32(uint32_t v) { platform::AppendBE32(&out_, v); }
  void Boolean(uint32_t v) { platform::AppendU8(&out_, v != 0 ? 1 : 0); }
  void String(std::string_view s);
  // `magnitude` big-endian; leading zero bytes are not written.
  void Integer(const std::vector<uint8_t>& magnitude);
  void TimeText(const Time& t);
  void Keys(const KeyList& keys);
  void Constraints(const SearchConstraints& c);
  void Validity(const ValidityWindow& v);
  void Record(const CertRecord& r);  // the record's elements themselves (not wrapped in a string)

  std::string& bytes() { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Reads elements; fails once and stays failed (the byte reader's rule), so a caller reads a whole
// record and checks ok() once.
class Reader {
 public:
  Reader(const void* data, size_t size) : in_(data, size) {}
  explicit Reader(std::string_view bytes) : in_(bytes) {}

  bool ok() const { return in_.ok(); }
  size_t remaining() const { return in_.remaining(); }

  bool U32(uint32_t* v) { return in_.ReadBE32(v); }
  bool Boolean(bool* v);
  bool String(std::string* s);
  bool Integer(std::vector<uint8_t>* magnitude);
  // A string element read as a time text (unset when it does not parse).
  bool TimeText(Time* t);
  bool Keys(KeyList* keys);
  bool Constraints(SearchConstraints* c);
  bool Validity(ValidityWindow* v);
  bool Record(CertRecord* r);
  // Fails the reader when `count` entries of at least `min_size` bytes each cannot fit in what
  // remains; called before anything is allocated for them.
  bool CountFits(uint32_t count, size_t min_size);

 private:
  platform::ByteReader in_;
};

// ---- Payloads -------------------------------------------------------------------------------------
// Each Encode gives the payload bytes; each Decode answers false when the payload does not decode.

std::string EncodeCertAdd(const CertAddRequest& request);
bool DecodeCertAdd(std::string_view payload, CertAddRequest* request);

std::string EncodeCrlAdd(std::string_view der);
bool DecodeCrlAdd(std::string_view payload, std::string* der);

std::string EncodeSearch(const SearchRequest& request);
bool DecodeSearch(std::string_view payload, SearchRequest* request);

std::string EncodeSearchPath(const SearchPathRequest& request);
bool DecodeSearchPath(std::string_view payload, SearchPathRequest* request);

std::string EncodeCertRequest(const CertRequest& request);
bool DecodeCertRequest(std::string_view payload, CertRequest* request);

std::string EncodeCertRequestRemove(const Identity& identity);
bool DecodeCertRequestRemove(std::string_view payload, Identity* identity);

// Reply of type 4: the configured CA names in order.
std::string EncodeCaNames(const std::vector<std::string>& names);
bool DecodeCaNames(std::string_view payload, std::vector<std::string>* names);

// Reply of types 2 and 3. Every entry is written as a certificate entry (kind 0). The reader skips
// entries of any other kind, which carry nothing after their kind.
std::string EncodeSearchResult(const SearchResult& result);
bool DecodeSearchResult(std::string_view payload, SearchResult* result);

// A certificate record alone (the string of a type 0 request and of a search result entry).
std::string EncodeCertRecord(const CertRecord& record);
bool DecodeCertRecord(std::string_view bytes, CertRecord* record);

// ---- Packet ---------------------------------------------------------------------------------------

struct Packet {
  uint32_t version = kPacketVersion;
  uint32_t message_number = 0;
  uint32_t request_type = 0;
  uint32_t status = 0;
  uint32_t spare = 0;
  std::string payload;
};

// Writes `packet` (its version is written as 1). With status CRH_STATUS_NEW_ID the message number
// is first taken from the process's counter and stored into packet->message_number; with any other
// status the caller's number is written.
std::string crh_packet_encode(Packet* packet);

// Reads a packet: 0, or CERTLINK_E_FAILED when fewer than 24 bytes are given or the payload length
// exceeds the bytes present. Trailing bytes are ignored.
uint32_t crh_packet_decode(const void* data, size_t length, Packet* packet);

// The API result code of a certificate-manager status: 0 → 0; 9, 11, 12 → CERTLINK_E_CM;
// 17 → CERTLINK_E_CM_SEVERE; any other → CERTLINK_E_FAILED.
uint32_t crh_result_code(uint32_t status);

// ---- Message numbers ------------------------------------------------------------------------------
// One counter per process. It starts at a value drawn once from the CSPRNG (in 0..0x7FFFFFFE), so
// that a module that did not see the request cannot guess which number is pending; each number
// taken advances it by one, and after 0x7FFFFFFE it wraps to 0. Thread-safe.
uint32_t NextMessageNumber();
// Sets the counter's next value (tests). Values above 0x7FFFFFFE are taken as 0.
void SetNextMessageNumberForTesting(uint32_t next);

}  // namespace crh

#endif  // CERT_COMMON_CRH_PACKET_H_
