/*
 * Turns a PolicyNode into one contiguous little-endian record and back. encodeRecord drives a
 * RecordWriter, which appends the header, the optional identifier and the value or table to a
 * growing paged-pool buffer, patches in the total length last and hands out an exact-size copy as
 * a RecordBlock. decodeRecord drives a RecordReader, which moves a cursor over the caller's bytes
 * in the same field order and checks what is left before it consumes a field. The two sides mirror
 * each other, so a change to field order, padding or flag precedence in one has to be made in the
 * other.
 */
#include "driver/policy/value/policy_record.h"

#include <cstring>
#include <new>

#include "platform/base/coding.h"

namespace policy {

namespace {
using platform::kernel::CheckPassiveLevel;
using platform::kernel::ExAllocatePoolWithTag;
using platform::kernel::ExFreePoolWithTag;
using platform::kernel::kSiteRecordBufferGrowth;
using platform::kernel::kSiteRecordDecoder;
using platform::kernel::kSiteRecordEncoder;
using platform::kernel::PagedPool;

constexpr size_t kMaxCount16 = 0xFFFF;
}  // namespace

// ---- RecordBlock -------------------------------------------------------------------------------

RecordBlock& RecordBlock::operator=(RecordBlock&& other) noexcept {
  // Moving a block onto itself has to do nothing: without the test, reset() would free the record
  // before its pointer is taken over.
  if (this != &other) {
    reset();
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

void RecordBlock::reset() {
  ExFreePoolWithTag(data_, kRecordTag);
  data_ = nullptr;
  size_ = 0;
}

// Ownership passes to the caller. The fields are cleared so that the destructor no longer refers
// to the block, and `size` is written unconditionally, so it must point to storage.
uint8_t* RecordBlock::release(size_t* size) {
  uint8_t* data = data_;
  *size = size_;
  data_ = nullptr;
  size_ = 0;
  return data;
}

// Bits are added and never cleared, because the old flags are ORed in: 0x0004 in the header and
// 0x0200 passed in give 0x0204.
void RecordBlock::addRecordFlags(uint16_t flags) {
  platform::PutLE16(data_ + 6, static_cast<uint16_t>(platform::GetLE16(data_ + 6) | flags));
}

void RecordBlock::setSource(uint16_t source) {
  platform::PutLE16(data_ + 8, source);
}

// ---- Encoder -----------------------------------------------------------------------------------

class RecordWriter {
 public:
  // A writer serves one encode() call: a second one would restart behind the header, over bytes
  // that are no longer zero.
  explicit RecordWriter(uint32_t options) : options_(options) {}
  ~RecordWriter() { ExFreePoolWithTag(buffer_, kRecordTag); }
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // Helpers that fail leave their reason in result_, which is returned from here. `*out` is not
  // touched until the finished copy exists.
  EncodeResult encode(const PolicyNode& node, RecordBlock* out) {
    if (node.kind != kNodeValue && node.kind != kNodeTable) return EncodeResult::kNotEncodable;
    // These option bits have the same values as kRecordRestrictions and kRecordOid, so they go
    // into the header unchanged. Both options on a table give 0x0007.
    uint16_t flags = static_cast<uint16_t>(options_ & (kEncodeRestrictions | kEncodeOid));
    if (node.kind == kNodeTable) flags |= kRecordTable;
    if (!reserve(kRecordHeaderSize)) return result_;
    put16(kPolicyMagic, 4);
    put16(flags, 6);
    // The header was filled by absolute offset, so the write position is moved past it by hand.
    // The length at offset 0 is not known yet, and bytes 8 to 11 keep the zeros that reserve() put
    // there.
    size_ = kRecordHeaderSize;
    if ((options_ & kEncodeOid) != 0) {
      uint8_t* at = grab(node.oid.packedSize());
      if (at == nullptr) return result_;
      node.oid.writePacked(at);
    }
    bool ok = node.kind == kNodeTable ? writeTable(node.table) : writeValue(node.value, 0);
    if (!ok) return result_;
    if (size_ > 0xFFFFFFFFull) return EncodeResult::kNotEncodable;
    put32(static_cast<uint32_t>(size_), 0);
    // Hand out exactly the record.
    auto* exact = static_cast<uint8_t*>(ExAllocatePoolWithTag(PagedPool, size_, kRecordTag));
    if (exact == nullptr) return EncodeResult::kNoMemory;
    // The working buffer's capacity is a multiple of 4096, so a 30-byte record moves to a 30-byte
    // block here and the destructor frees the larger buffer.
    std::memcpy(exact, buffer_, size_);
    out->reset();
    out->data_ = exact;
    out->size_ = size_;
    return EncodeResult::kOk;
  }

 private:
  // Makes room for `more` bytes behind size_, which never exceeds capacity_, so the subtraction
  // cannot wrap. Growing moves the buffer: a position kept across this call must be an offset,
  // since a pointer would go stale.
  bool reserve(size_t more) {
    if (more > capacity_ - size_) {
      // Keeps both size_ + more and the rounding up below from wrapping around.
      if (more > SIZE_MAX - size_ - kRecordGrowthStep) return fail(EncodeResult::kNotEncodable);
      CheckPassiveLevel(kSiteRecordBufferGrowth, reinterpret_cast<uintptr_t>(buffer_), capacity_);
      size_t needed = size_ + more;
      // Rounds up to whole steps: 4090 bytes used and 10 more need 4100, and (4100 + 4095) / 4096
      // = 2 steps, or 8192 bytes.
      size_t capacity = (needed + kRecordGrowthStep - 1) / kRecordGrowthStep * kRecordGrowthStep;
      auto* grown = static_cast<uint8_t*>(ExAllocatePoolWithTag(PagedPool, capacity, kRecordTag));
      if (grown == nullptr) return fail(EncodeResult::kNoMemory);
      if (size_ != 0) std::memcpy(grown, buffer_, size_);
      // Everything behind size_ stays zero until it is written. The pad bytes and the unset header
      // fields depend on this.
      std::memset(grown + size_, 0, capacity - size_);
      ExFreePoolWithTag(buffer_, kRecordTag);
      buffer_ = grown;
      capacity_ = capacity;
    }
    return true;
  }

  // `n` bytes at the end (zero), or nullptr with result_ set.
  uint8_t* grab(size_t n) {
    // Even for n = 0 the result is not null, because encode() reserves the header first, so
    // callers can take nullptr to mean failure.
    if (!reserve(n)) return nullptr;
    uint8_t* at = buffer_ + size_;
    size_ += n;
    return at;
  }

  bool fail(EncodeResult result) {
    result_ = result;
    return false;
  }

  void put16(uint16_t v, size_t at) { platform::PutLE16(buffer_ + at, v); }
  void put32(uint32_t v, size_t at) { platform::PutLE32(buffer_ + at, v); }
  bool append16(uint16_t v) {
    if (grab(2) == nullptr) return false;
    put16(v, size_ - 2);
    return true;
  }
  bool append32(uint32_t v) {
    if (grab(4) == nullptr) return false;
    put32(v, size_ - 4);
    return true;
  }

  // Appends one value and calls itself for the elements of a choice list. `depth` counts the
  // choice lists around the value: 0 for a node's own value or a table cell. The payload is
  // written for an unset value too, so the layout depends on the type and the restriction bits
  // alone.
  bool writeValue(const PolicyValue& value, int depth) {
    if (value.type() > kMaxValueType) return fail(EncodeResult::kNotEncodable);
    uint16_t flags = 0;
    // Without this option the restriction bits stay 0, which also skips the range and choice
    // branches at the end.
    if ((options_ & kEncodeRestrictions) != 0) flags = value.restrictionFlags() & kRestrictMask;
    if ((value.access() & kAccessRead) != 0) flags |= kValueReadable;
    if ((value.access() & kAccessWrite) != 0) flags |= kValueWritable;
    if (value.unset()) flags |= kValueUnset;
    // The flags follow the 16-bit type. Their offset is kept because they may be corrected below,
    // after the buffer has possibly moved.
    const size_t flags_at = size_ + 2;
    if (!append16(value.type()) || !append16(flags)) return false;
    switch (value.storage()) {
      case kStorageOid: {
        uint8_t* at = grab(value.identifier().packedSize());
        if (at == nullptr) return false;
        value.identifier().writePacked(at);
        break;
      }
      case kStorageBytes: {
        const size_t n = value.byteCount();
        // The count is 16 bits wide: a longer string cannot be written without corrupting it.
        if (n > kMaxCount16) return fail(EncodeResult::kNotEncodable);
        if (!append16(static_cast<uint16_t>(n))) return false;
        // Five bytes take up six, and six take up six. The count written before them stays
        // unpadded, so the reader can work out the pad byte.
        uint8_t* at = grab(n + (n & 1));  // the pad byte stays zero
        if (at == nullptr) return false;
        if (n != 0) std::memcpy(at, value.bytes(), n);
        break;
      }
      case kStorageNumber:
        if (!append32(value.number())) return false;
        break;
      default:
        break;
    }
    // A range wins when both restriction bits are set, and the list is then not written. The
    // reader tests the bits in the same order.
    if ((flags & kRestrictRange) != 0) {
      const PolicyRange* range = value.range();
      if (!append32(range->isSigned) || !append32(range->min) || !append32(range->max)) {
        return false;
      }
    } else if ((flags & kRestrictChoice) != 0) {
      const PolicyChoiceList* list = value.choices();
      if (list == nullptr || list->count() == 0) {
        // An empty list is not written at all, so its flag has to be withdrawn, or the reader
        // would take the next bytes for a count.
        put16(static_cast<uint16_t>(flags & ~kRestrictChoice), flags_at);
      } else {
        // The nesting limit applies just to lists with elements, since empty ones were handled
        // above. The reader draws the line at the same depth, and recursion stays bounded on both
        // sides.
        if (list->count() > kMaxCount16 || depth >= kMaxChoiceNesting) {
          return fail(EncodeResult::kNotEncodable);
        }
        if (!append16(static_cast<uint16_t>(list->count()))) return false;
        for (uint32_t i = 0; i < list->count(); ++i) {
          if (!writeValue(list->at(i), depth + 1)) return false;
        }
      }
    }
    return true;
  }

  // The column ids keep their key bit, while the type check looks at the type bits alone. Each
  // cell is a full value encoding with its own type and flags.
  bool writeTable(const PolicyTable& table) {
    const int columns = table.columnCount();
    const int rows = table.rowCount();
    if (columns < 1 || static_cast<size_t>(columns) > kMaxCount16 ||
        static_cast<size_t>(rows) > kMaxCount16) {
      return fail(EncodeResult::kNotEncodable);
    }
    if (!append16(static_cast<uint16_t>(columns)) || !append16(static_cast<uint16_t>(rows)) ||
        !append16(table.tableFlags())) {
      return false;
    }
    for (int c = 0; c < columns; ++c) {
      if (table.columnType(c) > kMaxValueType) return fail(EncodeResult::kNotEncodable);
      if (!append16(static_cast<uint16_t>(table.columnId(c)))) return false;
    }
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < columns; ++c) {
        if (!writeValue(*table.cell(r, c), 0)) return false;
      }
    }
    return true;
  }

  uint32_t options_;
  uint8_t* buffer_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  EncodeResult result_ = EncodeResult::kNoMemory;
};

EncodeResult encodeRecord(const PolicyNode& node, uint32_t options, RecordBlock* out) {
  CheckPassiveLevel(kSiteRecordEncoder);
  out->reset();
  try {
    // The writer lives inside the try block, so its buffer is freed on every way out, including
    // when an exception unwinds.
    RecordWriter writer(options);
    return writer.encode(node, out);
  } catch (const std::bad_alloc&) {
    return EncodeResult::kNoMemory;
  }
}

// ---- Decoder -----------------------------------------------------------------------------------

class RecordReader {
 public:
  // The bytes are borrowed and must outlive the reader.
  RecordReader(const uint8_t* data, size_t length) : data_(data), length_(length) {}

  DecodeResult decode(PolicyNode* node, uint16_t* record_flags) {
    // The length test comes first because the two reads after it touch bytes 0 to 5.
    if (length_ < kRecordHeaderSize || get16(4) != kPolicyMagic || get32(0) != length_) {
      return DecodeResult::kRefused;
    }
    const uint16_t flags = get16(6);
    node->source = get16(8);
    pos_ = kRecordHeaderSize;
    if ((flags & kRecordOid) != 0) {
      size_t consumed = 0;
      // The identifier may use no more than the rest of the buffer. The later bounds checks rely
      // on `consumed` staying within that.
      switch (node->oid.readPacked(data_ + pos_, length_ - pos_, &consumed)) {
        case PolicyOid::ReadResult::kOk:
          pos_ += consumed;
          break;
        case PolicyOid::ReadResult::kNoMemory:
          return DecodeResult::kNoMemory;
        default:
          return DecodeResult::kRefused;
      }
    }
    if ((flags & kRecordTable) != 0) {
      node->kind = kNodeTable;
      if (!readTable(&node->table)) return result_;
    } else {
      node->kind = kNodeValue;
      if (!readValue(&node->value, 0)) return result_;
    }
    // Leftover bytes are refused: a record of 40 bytes whose content ends at 36 does not decode.
    if (pos_ != length_) return DecodeResult::kRefused;
    if (record_flags != nullptr) *record_flags = flags;
    return DecodeResult::kOk;
  }

 private:
  uint16_t get16(size_t at) const { return platform::GetLE16(data_ + at); }
  uint32_t get32(size_t at) const { return platform::GetLE32(data_ + at); }
  // Compares with the remainder instead of adding to pos_, so a large `n` cannot wrap. This needs
  // pos_ <= length_, which the take functions preserve.
  bool have(size_t n) const { return length_ - pos_ >= n; }
  bool take16(uint16_t* v) {
    if (!have(2)) return refuse();
    *v = get16(pos_);
    pos_ += 2;
    return true;
  }
  bool take32(uint32_t* v) {
    if (!have(4)) return refuse();
    *v = get32(pos_);
    pos_ += 4;
    return true;
  }
  bool refuse() {
    result_ = DecodeResult::kRefused;
    return false;
  }
  bool noMemory() {
    result_ = DecodeResult::kNoMemory;
    return false;
  }

  // Reads one value in the order writeValue() wrote it; the type alone decides which payload
  // follows. On failure the value may be half filled, which is why decodeRecord() resets the node.
  bool readValue(PolicyValue* value, int depth) {
    uint16_t type, flags;
    if (!take16(&type) || !take16(&flags)) return false;
    if (type > kMaxValueType) return refuse();
    value->make(type);
    switch (value->storage()) {
      case kStorageOid: {
        size_t consumed = 0;
        switch (value->oid_.readPacked(data_ + pos_, length_ - pos_, &consumed)) {
          case PolicyOid::ReadResult::kOk:
            pos_ += consumed;
            break;
          case PolicyOid::ReadResult::kNoMemory:
            return noMemory();
          default:
            return refuse();
        }
        break;
      }
      case kStorageBytes: {
        uint16_t n;
        if (!take16(&n)) return false;
        // Widened first, because a count of 65535 pads to 65536, which no longer fits in 16 bits.
        const size_t padded = static_cast<size_t>(n) + (n & 1);
        if (!have(padded)) return refuse();
        if (!value->bytes_.assign(data_ + pos_, n)) return noMemory();
        pos_ += padded;
        break;
      }
      case kStorageNumber:
        if (!take32(&value->number_)) return false;
        break;
      default:
        break;
    }
    value->restrictionFlags_ = flags & kRestrictMask;
    value->access_ = static_cast<uint8_t>(((flags & kValueReadable) != 0 ? kAccessRead : 0) |
                                          ((flags & kValueWritable) != 0 ? kAccessWrite : 0));
    if ((flags & kValueUnset) != 0) markUnset(value);
    if ((flags & kRestrictRange) != 0) {
      if (!take32(&value->range_.isSigned) || !take32(&value->range_.min) ||
          !take32(&value->range_.max)) {
        return false;
      }
    } else if ((flags & kRestrictChoice) != 0) {
      uint16_t count;
      if (!take16(&count)) return false;
      // A count of 0 is accepted at any depth and yields an empty list. Encoding that value again
      // drops the flag and the count.
      if (count != 0 && depth >= kMaxChoiceNesting) return refuse();
      // Every element takes at least 4 bytes: a count the buffer cannot hold is refused before
      // anything is allocated for it.
      if (!have(static_cast<size_t>(count) * 4)) return refuse();
      ChoiceListPtr list = newChoiceList();
      if (!list) return noMemory();
      try {
        list->reserve(count);
      } catch (const std::bad_alloc&) {
        return noMemory();
      }
      for (uint16_t i = 0; i < count; ++i) {
        PolicyValue element;
        if (!readValue(&element, depth + 1)) return false;
        list->append(std::move(element));  // reserved: cannot fail
      }
      // The list is attached only once all its elements have been read; an earlier return frees it
      // with the local pointer.
      value->choices_ = std::move(list);
    }
    return true;
  }

  bool readTable(PolicyTable* table) {
    uint16_t columns, rows, table_flags;
    if (!take16(&columns) || !take16(&rows) || !take16(&table_flags)) return false;
    if (columns == 0) return refuse();
    // Covers all the column ids at once, so the loop below reads them without further checks, and
    // the subtraction in the next test cannot wrap.
    if (!have(static_cast<size_t>(columns) * 2)) return refuse();
    // Every cell takes at least 4 bytes.
    if ((length_ - pos_ - static_cast<size_t>(columns) * 2) / 4 <
        static_cast<size_t>(rows) * columns) {
      return refuse();
    }
    // The table is built aside and moved over at the end, so a failure leaves `*table` as it was.
    PolicyTable fresh;
    PolicyTable::Body* body = fresh.body();
    if (body == nullptr) return noMemory();
    try {
      body->columnIds.resize(columns);
      for (uint16_t c = 0; c < columns; ++c) {
        uint16_t id = get16(pos_);
        pos_ += 2;
        // Only the type bits are limited; the id is stored whole, so the key bit survives.
        if ((id & kColumnTypeMask) > kMaxValueType) return refuse();
        body->columnIds[c] = id;
      }
      fresh.tableFlags_ = table_flags;
      body->rows.reserve(rows);
      for (uint16_t r = 0; r < rows; ++r) {
        PolicyTable::Row cells(columns);
        for (uint16_t c = 0; c < columns; ++c) {
          if (!readValue(&cells[c], 0)) return false;
        }
        body->rows.push_back(std::move(cells));
      }
    } catch (const std::bad_alloc&) {
      return noMemory();
    }
    *table = std::move(fresh);
    return true;
  }

  const uint8_t* data_;
  size_t length_;
  size_t pos_ = 0;
  DecodeResult result_ = DecodeResult::kRefused;
};

DecodeResult decodeRecord(PolicyNode* node, const uint8_t* buffer, size_t length,
                          uint16_t* record_flags) {
  CheckPassiveLevel(kSiteRecordDecoder);
  // The node is emptied before anything is checked, so a null buffer also leaves it empty.
  node->reset();
  if (buffer == nullptr) return DecodeResult::kRefused;
  RecordReader reader(buffer, length);
  DecodeResult result = reader.decode(node, record_flags);
  // Decoding fills the node as it goes, so a late failure has to discard the source, identifier
  // and content already stored.
  if (result != DecodeResult::kOk) node->reset();
  return result;
}

}  // namespace policy
