/*
 * Pins down the binary record format by running encodeRecord and decodeRecord against fixed byte
 * strings, round trips, hand-made bad input, size limits, mutated bytes, failing allocations and a
 * raised interrupt level. RoundTripNodes feeds the round-trip, mutation and pool-failure tests, so
 * a form added there is covered by all three. Builder writes records directly, which lets the
 * refusal tests produce input that the encoder would not write. Encode and Decode wrap the two
 * calls for tests that need only the bytes or the result.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "driver/policy/value/policy_record.h"
#include "platform/kernel/kernel.h"

namespace policy {
namespace {

using platform::kernel::KernelBugCheck;
using platform::kernel::PoolOutstandingBlocks;
using platform::kernel::ScopedBugCheckThrows;
using platform::kernel::ScopedPoolFailure;
using Bytes = std::vector<uint8_t>;

PolicyOid Oid(const char* text) {
  PolicyOid oid;
  EXPECT_TRUE(oid.parseText(text));
  return oid;
}

// Gives the value its type but no payload. Types above kMaxValueType are taken as well and get
// storage none, which the encoder's refusal test relies on for type 11.
PolicyNode ValueNode(uint16_t type, const char* oid = "1.3.6.1") {
  PolicyNode node;
  node.make(kNodeValue);
  node.oid = Oid(oid);
  node.value.make(type);
  return node;
}

PolicyValue Number(uint16_t type, uint32_t n) {
  PolicyValue v;
  v.make(type);
  // The result is ignored: with a type that does not store a number the value simply stays without
  // payload.
  v.setNumber(n);
  return v;
}

Bytes Encode(const PolicyNode& node, uint32_t options) {
  RecordBlock block;
  EXPECT_EQ(encodeRecord(node, options, &block), EncodeResult::kOk);
  // Copied out because the block goes out of scope on return.
  return Bytes(block.data(), block.data() + block.size());
}

DecodeResult Decode(const Bytes& bytes, PolicyNode* node) {
  return decodeRecord(node, bytes.data(), bytes.size());
}

// A little-endian record builder for hand-made inputs.
struct Builder {
  // The record so far; its first four bytes stay zero until done() writes the length into a copy.
  Bytes b;
  Builder& u16(uint32_t v) {
    // Low byte first, and anything above 16 bits is cut off.
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
    return *this;
  }
  // Low half first, so 258 comes out as 2, 1, 0, 0.
  Builder& u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
  Builder& raw(const char* s, size_t n) {
    // The explicit length lets callers include zero bytes, as in "abc\0" with 4.
    b.insert(b.end(), s, s + n);
    return *this;
  }
  // Header with the right length filled in by done().
  static Builder Header(uint16_t flags) {
    Builder x;
    // Twelve bytes: the length as u32, then magic, flags and two more u16 fields left at zero.
    x.u32(0).u16(kPolicyMagic).u16(flags).u16(0).u16(0);
    return x;
  }
  Bytes done() {
    Bytes out = b;
    // The length counts the whole record, header included.
    uint32_t n = static_cast<uint32_t>(out.size());
    std::memcpy(out.data(), &n, 4);  // the test host is little-endian like the record
    return out;
  }
};

TEST(Record, GoldenBytes) {
  PolicyNode s = ValueNode(kTypeString);
  ASSERT_TRUE(s.value.setBytes("abc", 3));
  // 22 = 12 header + 2 type + 1 restriction flags + 1 access + 2 count + 3 bytes + 1 pad. The pad
  // byte follows only an odd count.
  EXPECT_EQ(Encode(s, 0), (Bytes{22, 0, 0, 0, 0x5A, 0xD2, 0, 0, 0, 0, 0, 0,  // header
                                 3, 0, 0, 3, 3, 0, 'a', 'b', 'c', 0}));
  PolicyNode null = ValueNode(kTypeNull);
  EXPECT_EQ(Encode(null, 0), (Bytes{16, 0, 0, 0, 0x5A, 0xD2, 0, 0, 0, 0, 0, 0, 1, 0, 0, 3}));

  // With the identifier and restrictions: an unset read-only Integer with a signed range.
  PolicyNode i = ValueNode(kTypeInteger, "1.2");
  markUnset(&i.value);
  i.value.setAccess(kAccessRead);
  i.value.setFinal(true);
  i.value.setRange({1, static_cast<uint32_t>(-5), 5});
  // 42 = 12 header + 10 identifier + 4 type and flags + 4 number + 12 range. 0x0A is final (2)
  // plus range (8); 0x11 is read access (1) plus the unset mark (0x10). An unset number still
  // takes its four bytes, as zero.
  EXPECT_EQ(Encode(i, kEncodeOid | kEncodeRestrictions),
            (Bytes{42, 0, 0, 0, 0x5A, 0xD2, 6, 0, 0, 0, 0, 0,  // flags: restrictions, oid
                   2, 0, 1, 0, 0, 0, 2, 0, 0, 0,                 // 1.2
                   7, 0, 0x0A, 0x11, 0, 0, 0, 0,                 // final+range, read, unset; 0
                   1, 0, 0, 0, 0xFB, 0xFF, 0xFF, 0xFF, 5, 0, 0, 0}));
  // Without restrictions: no restriction bits and no range, access and unset kept.
  EXPECT_EQ(Encode(i, 0), (Bytes{20, 0, 0, 0, 0x5A, 0xD2, 0, 0, 0, 0, 0, 0,  //
                                 7, 0, 0, 0x11, 0, 0, 0, 0}));

  // An empty choice list is not written and its bit is cleared.
  PolicyNode c = ValueNode(kTypeCounter);
  c.value.setNumber(1);
  ASSERT_NE(c.value.attachChoices(), nullptr);
  // The header still says restrictions (2), but the value's own flag byte is 0 rather than 4, so a
  // decoder does not look for a list.
  EXPECT_EQ(Encode(c, kEncodeRestrictions),
            (Bytes{20, 0, 0, 0, 0x5A, 0xD2, 2, 0, 0, 0, 0, 0, 8, 0, 0, 3, 1, 0, 0, 0}));

  // A table: one key Integer column and a String column, one row, fixed size.
  PolicyNode t;
  t.make(kNodeTable);
  const uint32_t ids[] = {kTypeInteger | kColumnKey, kTypeString};
  ASSERT_TRUE(t.table.make(1, 2, ids));
  t.table.setTableFlags(kTableFixedSize);
  t.table.cell(0, 0)->setNumber(9);
  t.table.cell(0, 1)->setBytes("", 0);
  // 36 = 12 header + 6 for columns, rows and table flags + 4 for two column ids + 8 for the
  // Integer cell + 6 for the empty String cell. A count of zero is followed by neither bytes nor
  // pad.
  EXPECT_EQ(Encode(t, 0), (Bytes{36, 0, 0, 0, 0x5A, 0xD2, 1, 0, 0, 0, 0, 0,  //
                                 2, 0, 1, 0, 0x10, 0, 7, 0x10, 3, 0,         //
                                 7, 0, 0, 3, 9, 0, 0, 0,                     //
                                 3, 0, 0, 3, 0, 0}));
}

// Nodes covering every type and restriction form; each must survive encode -> decode -> encode
// byte for byte, under both option sets.
std::vector<std::function<PolicyNode()>> RoundTripNodes() {
  // Holds functions instead of nodes because values cannot be copied; each caller builds nodes of
  // its own.
  std::vector<std::function<PolicyNode()>> makers;
  // Two makers per type, so type t sits at index 2t with a payload and at 2t + 1 unset. Indexes 22
  // to 25 are the special forms below; failure messages in the round-trip test print this index.
  for (uint16_t type = 0; type <= kMaxValueType; ++type) {
    makers.push_back([type] {
      PolicyNode n = ValueNode(type, "1.3.6.1.4.1.7392.11.1");
      // Undefined and Null have storage none, match no case and keep no payload.
      switch (n.value.storage()) {
        case kStorageOid:
          n.value.setIdentifier(Oid("1.*.4294967294"));
          break;
        case kStorageBytes:
          n.value.setBytes("10.0.0.1", -1);
          break;
        case kStorageNumber:
          // The top bit is set, so a slip between signed and unsigned handling would show.
          n.value.setNumber(0x80000001u);
          break;
      }
      n.value.setHidden(true);
      return n;
    });
    makers.push_back([type] {
      PolicyNode n = ValueNode(type, "");
      markUnset(&n.value);
      // With no access bits the access byte carries the unset mark alone.
      n.value.setAccess(0);
      return n;
    });
  }
  makers.push_back([] {
    PolicyNode n = ValueNode(kTypeGauge);
    n.value.setNumber(7);
    // An upper bound of 0xFFFFFFFF only makes sense unsigned; read as signed the range would be
    // 5..-1, which holds nothing.
    n.value.setRange({0, 5, 0xFFFFFFFFu});
    return n;
  });
  makers.push_back([] {  // nested choice lists with their own restrictions
    PolicyNode n = ValueNode(kTypeString);
    // Deliberately not among the choices attached below: the record carries a value without
    // checking it against its restrictions.
    n.value.setBytes("odd", 3);
    PolicyChoiceList* list = n.value.attachChoices();
    PolicyValue a;
    a.make(kTypeString);
    a.setBytes("a", 1);
    a.setFinal(true);
    PolicyChoiceList* inner = a.attachChoices();
    PolicyValue deep;
    deep.make(kTypeString);
    deep.setBytes("deep", 4);
    deep.setRange({0, 1, 2});
    inner->append(std::move(deep));
    // Moving `a` hands over its inner list as well; the list's pool block stays where it is and
    // only the owning pointer moves.
    list->append(std::move(a));
    PolicyValue b;
    b.make(kTypeString);
    markUnset(&b);
    list->append(std::move(b));
    return n;
  });
  makers.push_back([] {  // key table with several rows
    PolicyNode n;
    n.make(kNodeTable);
    n.oid = Oid("1.3.6.1.4.1.7392.11.2.16");
    const uint32_t ids[] = {kTypeInteger | kColumnKey, kTypeOid | kColumnKey, kTypeOpaque,
                            kTypeTimeticks};
    n.table.make(3, 4, ids);
    for (int r = 0; r < 3; ++r) {
      // Rows get 0, 0xFFFFFFFF and 0xFFFFFFFE.
      n.table.cell(r, 0)->setNumber(static_cast<uint32_t>(-r));
      n.table.cell(r, 1)->setIdentifier(Oid("1.2"));
      // The row number is the byte count, giving an empty, an odd (padded) and an even string,
      // with zero bytes as content.
      n.table.cell(r, 2)->setBytes("\0\1\2", r);
      n.table.cell(r, 3)->setRange({0, 0, 100});
    }
    // markUnset keeps restrictions, so this cell is unset and still has its range.
    markUnset(n.table.cell(1, 3));
    return n;
  });
  makers.push_back([] {  // fixed-size table without rows
    PolicyNode n;
    n.make(kNodeTable);
    const uint32_t ids[] = {kTypeNull};
    n.table.make(0, 1, ids);
    // The low bits next to the fixed-size flag must survive the trip too.
    n.table.setTableFlags(kTableFixedSize | 0x3);
    return n;
  });
  return makers;
}

TEST(Record, RoundTripEveryForm) {
  int index = 0;
  for (const auto& make : RoundTripNodes()) {
    PolicyNode node = make();
    for (uint32_t options : {0u, kEncodeOid, kEncodeRestrictions | kEncodeOid}) {
      Bytes first = Encode(node, options);
      PolicyNode back;
      // Fatal, since the checks below read the decoded node.
      ASSERT_EQ(Decode(first, &back), DecodeResult::kOk) << index << " options " << options;
      EXPECT_EQ(back.kind, node.kind);
      if ((options & kEncodeOid) != 0) {
        EXPECT_TRUE(back.oid == node.oid) << index;
      }
      if (node.kind == kNodeValue) {
        // valuesEqual ignores type, access and restrictions, so those are compared one by one
        // below.
        EXPECT_TRUE(valuesEqual(back.value, node.value)) << index;
        EXPECT_EQ(back.value.type(), node.value.type());
        EXPECT_EQ(back.value.access(), node.value.access());
        // Without the restrictions option even the hidden bit is lost, so zero is expected
        // whatever the node had.
        EXPECT_EQ(back.value.restrictionFlags(),
                  (options & kEncodeRestrictions) ? node.value.restrictionFlags() : 0);
      } else {
        EXPECT_TRUE(sameShape(back.table, node.table));
        EXPECT_EQ(back.table.rowCount(), node.table.rowCount());
        EXPECT_EQ(back.table.tableFlags(), node.table.tableFlags());
      }
      // The widest check of the loop: encoding again also covers ranges, choice lists and table
      // cells, which the comparisons above do not look into.
      EXPECT_EQ(Encode(back, options), first) << index << " options " << options;
    }
    ++index;
  }
}

TEST(Record, SourceAndFlagsTravelInTheHeader) {
  PolicyNode node = ValueNode(kTypeInteger);
  node.value.setNumber(1);
  RecordBlock block;
  ASSERT_EQ(encodeRecord(node, kEncodeOid, &block), EncodeResult::kOk);
  block.setSource(kSourceIncremental);
  // Added after encoding, straight into the finished block, and expected back next to the
  // identifier flag that the encoder set itself.
  block.addRecordFlags(kRecordQuietSet);
  PolicyNode back;
  uint16_t flags = 0;
  ASSERT_EQ(decodeRecord(&back, block.data(), block.size(), &flags), DecodeResult::kOk);
  EXPECT_EQ(back.source, kSourceIncremental);
  EXPECT_EQ(flags, kRecordQuietSet | kRecordOid);
}

Bytes NestedChoices(int depth) {
  // A Counter whose choice list holds a Counter with a list ... `depth` lists deep.
  Builder b = Builder::Header(kRecordRestrictions);
  // Each level takes 10 bytes: type, flags, number and a count of 1 announcing the next value. The
  // innermost Counter has no list and takes 8, so 16 levels make 12 + 160 + 8 = 180 bytes.
  for (int i = 0; i < depth; ++i) b.u16(kTypeCounter).u16(kRestrictChoice).u32(i).u16(1);
  b.u16(kTypeCounter).u16(0).u32(99);
  return b.done();
}

TEST(Record, RefusalTable) {
  // Shown to decode first, so that each variant made from it is refused for its one change. 0x300
  // puts access 3 in the high byte of the flags word.
  Bytes good = Builder::Header(0).u16(kTypeString).u16(0x300).u16(3).raw("abc\0", 4).done();
  PolicyNode probe;
  ASSERT_EQ(Decode(good, &probe), DecodeResult::kOk);
  ASSERT_EQ(Decode(NestedChoices(kMaxChoiceNesting), &probe), DecodeResult::kOk);

  Bytes bad_magic = good;
  // Byte 4 is the low byte of the magic, right after the length.
  bad_magic[4] = 0x5B;
  Bytes longer_field = good;
  // The buffer stays at 22 bytes while the field says 23, or 21 below; the two must agree exactly.
  longer_field[0] += 1;
  Bytes shorter_field = good;
  shorter_field[0] -= 1;
  Bytes trailing = good;
  trailing.push_back(0);  // buffer one longer than the field says
  std::vector<uint32_t> arcs129(129, 1);
  Builder many = Builder::Header(kRecordOid).u16(129);
  // All 129 arcs are really present, so only the limit of 128 can cause the refusal.
  for (uint32_t a : arcs129) many.u32(a);
  many.u16(kTypeNull).u16(0);
  Builder many_value = Builder::Header(0).u16(kTypeOid).u16(0).u16(129);
  for (uint32_t a : arcs129) many_value.u32(a);

  struct Case {
    const char* what;
    Bytes bytes;
  };
  // Records from done() carry a correct length, so they have to be refused for their content. The
  // row case claims 65535 rows of 2 cells; at 4 bytes or more per cell that is at least 524280
  // bytes, far beyond the buffer.
  const Case cases[] = {
      {"empty", Bytes{}},
      {"short header", Bytes(good.begin(), good.begin() + 11)},
      {"header only", Builder::Header(0).done()},
      {"bad magic", bad_magic},
      {"length field one more", longer_field},
      {"length field one less", shorter_field},
      {"buffer one longer", trailing},
      {"type 11", Builder::Header(0).u16(11).u16(0).done()},
      {"type 0xFFFF", Builder::Header(0).u16(0xFFFF).u16(0).done()},
      {"zero columns", Builder::Header(kRecordTable).u16(0).u16(0).u16(0).done()},
      {"column type 11", Builder::Header(kRecordTable).u16(1).u16(0).u16(0).u16(11).done()},
      {"rows the buffer cannot hold",
       Builder::Header(kRecordTable).u16(2).u16(0xFFFF).u16(0).u16(1).u16(1).u16(1).u16(0).done()},
      {"truncated count", Builder::Header(0).u16(kTypeString).u16(0).done()},
      {"half a count", Builder::Header(0).u16(kTypeString).u16(0).raw("\3", 1).done()},
      {"count past the end", Builder::Header(0).u16(kTypeString).u16(0).u16(5).raw("ab", 2).done()},
      {"missing pad byte", Builder::Header(0).u16(kTypeString).u16(0).u16(3).raw("abc", 3).done()},
      {"arcs past the end", Builder::Header(kRecordOid).u16(5).u32(1).u32(2).done()},
      {"value arcs past the end", Builder::Header(0).u16(kTypeOid).u16(0).u16(3).u32(1).done()},
      {"more than 128 arcs", many.done()},
      {"value of more than 128 arcs", many_value.done()},
      {"number cut short", Builder::Header(0).u16(kTypeInteger).u16(0).u16(1).done()},
      {"range cut short", Builder::Header(0).u16(kTypeInteger).u16(8).u32(1).u32(0).done()},
      {"choice count past the end",
       Builder::Header(0).u16(kTypeNull).u16(kRestrictChoice).u16(2).u16(1).u16(0).done()},
      {"nesting too deep", NestedChoices(kMaxChoiceNesting + 1)},
      {"far too deep", NestedChoices(2000)},
  };
  for (const Case& c : cases) {
    // Starts out filled, so the checks after the call show that a refusal empties the node instead
    // of leaving the old content.
    PolicyNode node = ValueNode(kTypeInteger);
    node.value.setNumber(5);
    EXPECT_EQ(decodeRecord(&node, c.bytes.data(), c.bytes.size()), DecodeResult::kRefused)
        << c.what;
    EXPECT_EQ(node.kind, kNodeNone) << c.what << ": node not left empty";
    EXPECT_TRUE(node.oid.empty()) << c.what;
  }
}

TEST(Record, EncoderRefusesWhatTheCountsCannotHold) {
  std::string big(65536, 'x');
  PolicyNode s = ValueNode(kTypeOpaque);
  // 65535 is the largest count that fits 16 bits; being odd it also gets a pad byte, the final 1
  // in the size below.
  ASSERT_TRUE(s.value.setBytes(big.data(), 65535));
  RecordBlock block;
  EXPECT_EQ(encodeRecord(s, 0, &block), EncodeResult::kOk);
  EXPECT_EQ(block.size(), 12u + 4 + 2 + 65535 + 1);
  ASSERT_TRUE(s.value.setBytes(big.data(), 65536));
  EXPECT_EQ(encodeRecord(s, 0, &block), EncodeResult::kNotEncodable);
  // The block held a good record from the call before; a refused encode must not leave that one
  // behind.
  EXPECT_EQ(block.data(), nullptr);

  PolicyNode t;
  t.make(kNodeTable);
  const uint32_t ids[] = {kTypeNull};
  ASSERT_TRUE(t.table.make(65535, 1, ids));
  EXPECT_EQ(encodeRecord(t, 0, &block), EncodeResult::kOk);
  // Brings the table to 65536 rows, one more than the row count can hold.
  ASSERT_TRUE(t.table.insertRow(-1));
  EXPECT_EQ(encodeRecord(t, 0, &block), EncodeResult::kNotEncodable);

  PolicyNode none;
  EXPECT_EQ(encodeRecord(none, 0, &block), EncodeResult::kNotEncodable);
  PolicyNode no_columns;
  no_columns.make(kNodeTable);
  EXPECT_EQ(encodeRecord(no_columns, 0, &block), EncodeResult::kNotEncodable);
  PolicyNode unknown = ValueNode(11);
  EXPECT_EQ(encodeRecord(unknown, 0, &block), EncodeResult::kNotEncodable);
  PolicyNode unknown_column;
  unknown_column.make(kNodeTable);
  ASSERT_TRUE(unknown_column.table.insertColumn(0x800, false, -1));
  EXPECT_EQ(encodeRecord(unknown_column, 0, &block), EncodeResult::kNotEncodable);

  // Nesting: the deepest list the decoder takes is written; one deeper is not.
  auto nested = [](int depth) {
    PolicyNode n = ValueNode(kTypeCounter);
    PolicyValue* v = &n.value;
    for (int i = 0; i < depth; ++i) {
      PolicyChoiceList* list = v->attachChoices();
      list->append(Number(kTypeCounter, static_cast<uint32_t>(i)));
      // Steps down into the element just appended. The pointer stays good because each list gets a
      // single append; another one could relocate the elements.
      v = &list->at(0);
    }
    return n;
  };
  EXPECT_EQ(encodeRecord(nested(kMaxChoiceNesting), kEncodeRestrictions, &block),
            EncodeResult::kOk);
  EXPECT_EQ(encodeRecord(nested(kMaxChoiceNesting + 1), kEncodeRestrictions, &block),
            EncodeResult::kNotEncodable);
  // Without the restrictions option no list is written, so depth does not matter.
  EXPECT_EQ(encodeRecord(nested(kMaxChoiceNesting + 1), 0, &block), EncodeResult::kOk);
}

TEST(Record, OutputGrowsInZeroedStepsAndIsExact) {
  PolicyNode t;
  t.make(kNodeTable);
  const uint32_t ids[] = {kTypeString};
  ASSERT_TRUE(t.table.make(1000, 1, ids));
  for (int r = 0; r < 1000; ++r) t.table.cell(r, 0)->setBytes("abcde", 5);
  Bytes bytes = Encode(t, 0);
  // A row is 4 + 2 + 5 + 1 = 12 bytes. The 8 are three u16 fields and one column id, so rows start
  // at offset 20 and each ends in its pad byte.
  EXPECT_EQ(bytes.size(), 12u + 8 + 1000 * 12);
  for (int r = 0; r < 1000; ++r) EXPECT_EQ(bytes[20 + r * 12 + 11], 0) << "pad byte " << r;
}

TEST(Record, MutatedGoldenRecordsNeverCrash) {
  std::vector<Bytes> golden;
  for (const auto& make : RoundTripNodes()) {
    golden.push_back(Encode(make(), kEncodeRestrictions | kEncodeOid));
  }
  const uint8_t patterns[] = {0x01, 0x80, 0xFF};
  size_t accepted = 0;
  for (const Bytes& g : golden) {
    // Covers each proper prefix, down to no bytes at all; none may decode.
    for (size_t cut = 0; cut < g.size(); ++cut) {
      Bytes shorter(g.begin(), g.begin() + cut);
      PolicyNode node;
      EXPECT_NE(Decode(shorter, &node), DecodeResult::kOk);
    }
    for (size_t at = 0; at < g.size(); ++at) {
      // Flips the lowest bit, the highest bit and then the whole byte at each position.
      for (uint8_t p : patterns) {
        Bytes m = g;
        m[at] ^= p;
        PolicyNode node;
        if (Decode(m, &node) == DecodeResult::kOk) {
          ++accepted;
          RecordBlock block;
          EncodeResult r = encodeRecord(node, kEncodeRestrictions | kEncodeOid, &block);
          // Whatever the decoder accepts the encoder must be able to write, and the result must
          // decode again.
          ASSERT_EQ(r, EncodeResult::kOk);
          PolicyNode again;
          EXPECT_EQ(decodeRecord(&again, block.data(), block.size()), DecodeResult::kOk);
        }
      }
    }
  }
  // Keeps the test from passing with the re-encoding branch never entered.
  EXPECT_GT(accepted, 0u);  // payload bytes can change freely
}

TEST(Record, InjectedPoolFailuresBecomeErrors) {
  const int64_t before = PoolOutstandingBlocks();
  for (const auto& make : RoundTripNodes()) {
    PolicyNode node = make();
    Bytes golden = Encode(node, kEncodeRestrictions | kEncodeOid);
    // Fails a later allocation on each round until a run finishes without reaching the failure, so
    // every allocation of the call gets its turn. The limit of 1000 stops a loop that would not
    // end.
    for (uint64_t n = 0;; ++n) {
      ASSERT_LT(n, 1000u);
      RecordBlock block;
      EncodeResult r;
      bool hit;
      {
        ScopedPoolFailure fail(n);
        r = encodeRecord(node, kEncodeRestrictions | kEncodeOid, &block);
        // Read while the guard still exists; leaving the scope lifts the failure before results
        // are checked.
        hit = fail.triggered();
      }
      if (!hit) {
        ASSERT_EQ(r, EncodeResult::kOk);
        break;
      }
      EXPECT_EQ(r, EncodeResult::kNoMemory);
      EXPECT_EQ(block.data(), nullptr);
    }
    for (uint64_t n = 0;; ++n) {
      ASSERT_LT(n, 1000u);
      PolicyNode back;
      DecodeResult r;
      bool hit;
      {
        ScopedPoolFailure fail(n);
        r = Decode(golden, &back);
        hit = fail.triggered();
      }
      if (!hit) {
        ASSERT_EQ(r, DecodeResult::kOk);
        break;
      }
      EXPECT_EQ(r, DecodeResult::kNoMemory);
      // A decode that ran out of memory midway must not leave a partly filled node.
      EXPECT_EQ(back.kind, kNodeNone);
    }
  }
  // All nodes and blocks made in the loops are destroyed by now, so a difference would be a leak
  // on some failure path.
  EXPECT_EQ(PoolOutstandingBlocks(), before);
}

TEST(Record, LevelIsCheckedOnEntry) {
  // Turns a bug check into a C++ exception, which the test can catch and inspect.
  ScopedBugCheckThrows throws;
  PolicyNode node = ValueNode(kTypeNull);
  // Encoded before the level is raised, as encodeRecord would otherwise stop here already.
  Bytes bytes = Encode(node, 0);
  platform::kernel::KIRQL old;
  platform::kernel::KeRaiseIrql(platform::kernel::APC_LEVEL, &old);
  RecordBlock block;
  try {
    encodeRecord(node, 0, &block);
    ADD_FAILURE();
  } catch (const KernelBugCheck& stop) {
    EXPECT_EQ(stop.code, platform::kernel::FILE_SYSTEM);
    // The first parameter identifies the entry point: decoding reports a different number below.
    EXPECT_EQ(stop.parameters[0], 0xF5B0021Eu);
    EXPECT_EQ(stop.parameters[1], platform::kernel::APC_LEVEL);
  }
  try {
    Decode(bytes, &node);
    ADD_FAILURE();
  } catch (const KernelBugCheck& stop) {
    EXPECT_EQ(stop.parameters[0], 0xF5B001EEu);
  }
  // Restores the level so that later tests in the same process do not run at APC_LEVEL.
  platform::kernel::KeLowerIrql(old);
}

}  // namespace
}  // namespace policy
