// PolicyValueRecord: the one binary form of a policy variable, exchanged between the driver and
// policylib. Little-endian:
//
//   0  u32  total length of the record
//   4  u16  magic 0xD25A
//   6  u16  record flags (kRecord*)
//   8  u16  source (PolicySource), 0 where none applies
//  10  u16  0; in an error reply the 16-bit store result
//  12       PackedOID when kRecordOid, then one value encoding or (kRecordTable) one table encoding
//
// Value: u16 type (0-10), u16 value flags (bits 0-3 restrictions, 8 readable, 9 writable, 12
// unset), the payload (none; a PackedOID; u16 count, the bytes, a zero pad byte after an odd count;
// a u32), then a 12-byte range (flag bit 3) or else a u16 count and that many value encodings
// (flag bit 2).
// Table: u16 columns (at least 1), u16 rows, u16 tableFlags, u16 per column id, then the cells row
// by row.
#ifndef DRIVER_POLICY_VALUE_POLICY_RECORD_H_
#define DRIVER_POLICY_VALUE_POLICY_RECORD_H_

#include <cstddef>
#include <cstdint>

#include "driver/policy/value/policy_node.h"

namespace policy {

inline constexpr size_t kRecordHeaderSize = 12;

// Record flags.
inline constexpr uint16_t kRecordTable = 0x0001;
inline constexpr uint16_t kRecordRestrictions = 0x0002;
inline constexpr uint16_t kRecordOid = 0x0004;
inline constexpr uint16_t kRecordErrorReply = 0x0100;
inline constexpr uint16_t kRecordQuietSet = 0x0200;

// Value flags.
inline constexpr uint16_t kValueReadable = 0x0100;
inline constexpr uint16_t kValueWritable = 0x0200;
inline constexpr uint16_t kValueUnset = 0x1000;

// encodeRecord options.
inline constexpr uint32_t kEncodeRestrictions = 0x2;
inline constexpr uint32_t kEncodeOid = 0x4;

// The encoder's output grows in steps of this many (zeroed) bytes.
inline constexpr size_t kRecordGrowthStep = 4096;

// An encoded record in paged pool, owned by whoever holds it.
class RecordBlock {
 public:
  RecordBlock() = default;
  ~RecordBlock() { reset(); }
  RecordBlock(RecordBlock&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  RecordBlock& operator=(RecordBlock&& other) noexcept;
  RecordBlock(const RecordBlock&) = delete;
  RecordBlock& operator=(const RecordBlock&) = delete;

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  void reset();
  // Hands the block over (free it with ExFreePoolWithTag(p, kRecordTag)).
  uint8_t* release(size_t* size);
  // Adds record flags (kRecordQuietSet) to the header. REQUIRES: a record is held.
  void addRecordFlags(uint16_t flags);
  // Writes the source (PolicySource) at offset 8, which the encoder leaves 0. REQUIRES: a record.
  void setSource(uint16_t source);

 private:
  friend class RecordWriter;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

enum class EncodeResult {
  kOk,
  kNoMemory,  // the caller reports STATUS_INSUFFICIENT_RESOURCES
  // The node cannot be written: a byte string, choice list, table row or column count past the
  // 16-bit counts of the record (65535), choice lists nested deeper than kMaxChoiceNesting, a value
  // or column type above 10, a node of kind 0, a table without columns, or a record past 4 GB.
  kNotEncodable,
};

// Writes `node` as a record. `options`: kEncodeRestrictions includes the restriction bits and the
// range or choice list of every value; kEncodeOid includes the identifier. On kOk `*out` holds a
// block of exactly the record's length; otherwise `*out` is empty. Checks the level first.
EncodeResult encodeRecord(const PolicyNode& node, uint32_t options, RecordBlock* out);

enum class DecodeResult {
  kOk,
  kRefused,   // not a well-formed record (STATUS_INVALID_PARAMETER at the I/O control)
  kNoMemory,  // STATUS_INSUFFICIENT_RESOURCES
};

// Reads a record of exactly `length` bytes into `node`. Refused (node left empty) when the
// length is below 12, the magic is wrong, a field lies outside the buffer, an identifier has more
// than 128 arcs, a value type or column type is above 10, a table has no column, choice lists nest
// deeper than kMaxChoiceNesting, decoding does not end exactly at `length`, or `length` differs
// from the u32 at offset 0. `record_flags` (optional) receives the header's flags on kOk. Checks
// the level first.
DecodeResult decodeRecord(PolicyNode* node, const uint8_t* buffer, size_t length,
                  uint16_t* record_flags = nullptr);

}  // namespace policy

#endif  // DRIVER_POLICY_VALUE_POLICY_RECORD_H_
