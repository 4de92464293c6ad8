/*
 * Checks the parts of policylib that work without a device: identifiers, variable values, tables,
 * packages and the handle table. A case builds its objects through the C calls, then reads them
 * back directly or sends them through a package into a second variable, and compares the results.
 * Failure checks are often followed by another read, because a refused call must leave the object
 * as it was. Cases share no objects; each makes its own handles, and nearly all are held by Handle
 * so that an assertion that ends the case early still closes them.
 */
#include "suite/lib/policylib/policylib.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "driver/policy/value/policy_node.h"
#include "driver/policy/value/policy_record.h"
#include "gtest/gtest.h"

namespace {

// Closes its handle when the scope ends. If creation failed or never ran, h is still null, and
// QmpClose accepts null. Use one Handle for one creation: a second create into the same h would
// overwrite the first number and leave that object open.
struct Handle {
  QMPHANDLE h = nullptr;
  ~Handle() { QmpClose(h); }
};

// The buffer holds the longest identifier: 128 arcs of at most ten digits, 127 dots and the
// terminator make 1408 characters.
std::string OidText(QMPHANDLE h) {
  char buffer[2000];
  EXPECT_EQ(QmpGetOID(h, buffer, sizeof buffer), QMP_OK);
  return buffer;
}

TEST(PolicyLibOid, CreateSetGetAndRefuseBadText) {
  Handle a;
  ASSERT_EQ(QmpCreatePolicyOID("1.3.6.1.4.1.7392.11.1.15", &a.h), QMP_OK);
  EXPECT_EQ(OidText(a.h), "1.3.6.1.4.1.7392.11.1.15");
  // In order: an empty arc in the middle, a character that is no digit, a trailing dot, a leading
  // dot, and an arc above the 32-bit limit of 4294967295.
  for (const char* bad : {"1..2", "1.x", "1.", ".1", "1.99999999999"}) {
    // Starts as a non-null value so that the check below proves a failed create writes null to the
    // output.
    QMPHANDLE h = reinterpret_cast<QMPHANDLE>(1);
    EXPECT_EQ(QmpCreatePolicyOID(bad, &h), QMP_E_BAD_OID) << bad;
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(QmpSetOID(a.h, bad), QMP_E_BAD_OID) << bad;
  }
  EXPECT_EQ(OidText(a.h), "1.3.6.1.4.1.7392.11.1.15");
  // The identifier has 24 characters, so five bytes cannot hold it. The caller gets an empty
  // string, not a cut identifier that could pass for a different, valid one.
  char small[5];
  EXPECT_EQ(QmpGetOID(a.h, small, sizeof small), QMP_E_BUFFER_TOO_SMALL);
  EXPECT_STREQ(small, "");
  // Builds "1" and 128 times ".1", which is 129 arcs, one above the limit. Cutting the last two
  // characters removes exactly one arc and lands on the limit itself.
  std::string long_oid = "1";
  for (int i = 1; i < 129; ++i) long_oid += ".1";
  EXPECT_EQ(QmpSetOID(a.h, long_oid.c_str()), QMP_E_BAD_OID);  // 129 arcs
  long_oid.resize(long_oid.size() - 2);
  EXPECT_EQ(QmpSetOID(a.h, long_oid.c_str()), QMP_OK);  // 128 arcs
}

TEST(PolicyLibOid, CompareAndCopy) {
  Handle a, b, c;
  ASSERT_EQ(QmpCreatePolicyOID("1.2.3", &a.h), QMP_OK);
  ASSERT_EQ(QmpCreatePolicyOID("1.2.3", &b.h), QMP_OK);
  ASSERT_EQ(QmpCreatePolicyOID("1.2.4", &c.h), QMP_OK);
  // The result is an order, not a yes or no: 1 when the first identifier sorts before the second,
  // 2 when they are equal, 3 when it sorts after.
  EXPECT_EQ(QmpCompareOID(a.h, b.h), 2);
  EXPECT_EQ(QmpCompareOID(a.h, c.h), 1);
  EXPECT_EQ(QmpCompareOID(c.h, a.h), 3);
  EXPECT_EQ(QmpCompareOID(a.h, nullptr), QMP_E_INVALID_ARG);
  ASSERT_EQ(QmpCopyOID(a.h, c.h), QMP_OK);
  EXPECT_EQ(QmpCompareOID(a.h, c.h), 2);
  // A prefix sorts first; a wildcard is taken literally.
  ASSERT_EQ(QmpSetOID(b.h, "1.2"), QMP_OK);
  EXPECT_EQ(QmpCompareOID(b.h, c.h), 1);
  ASSERT_EQ(QmpSetOID(b.h, "1.2.*"), QMP_OK);
  EXPECT_NE(QmpCompareOID(b.h, c.h), 2);
}

TEST(PolicyLibOid, PackedFormAndPattern) {
  Handle a;
  ASSERT_EQ(QmpCreatePolicyOID("1.258.*", &a.h), QMP_OK);
  const uint8_t* packed = nullptr;
  // QMP_E_PATTERN is a notice here, not a failure: the pointer is still set, and the bytes behind
  // it are compared below, before QmpSetOID changes the identifier.
  EXPECT_EQ(PakGetPackedOID(a.h, &packed), QMP_E_PATTERN);
  uint32_t size = 0;
  ASSERT_EQ(PakGetPackedOIDSize(a.h, &size), QMP_OK);
  ASSERT_EQ(size, 14u);
  // A count byte and a zero byte, then four little-endian bytes for each arc: 258 is 0x0102 and
  // becomes 2, 1, 0, 0, and the wildcard is stored as 0xFFFFFFFF. Three arcs give 2 + 3 * 4 = 14
  // bytes.
  const uint8_t want[] = {3, 0, 1, 0, 0, 0, 2, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(std::memcmp(packed, want, sizeof want), 0);
  ASSERT_EQ(QmpSetOID(a.h, "1.*.2"), QMP_OK);  // a wildcard inside is no subtree pattern
  EXPECT_EQ(PakGetPackedOID(a.h, &packed), QMP_OK);

  Handle b;
  ASSERT_EQ(QmpCreatePolicyOID("", &b.h), QMP_OK);
  ASSERT_EQ(PakSetOidFromPackedData(b.h, want), QMP_OK);
  EXPECT_EQ(OidText(b.h), "1.258.*");
  // The count byte promises three arcs, so 13 bytes are one short. Only the form that takes a size
  // can notice this; the other one relies on the count alone.
  EXPECT_EQ(PakSetOidFromPackedDataN(b.h, want, 13), QMP_E_BAD_PACKAGE);
  // A count of 129 is above the arc limit and must be refused before any arc is read, since the
  // array ends after these two bytes.
  const uint8_t too_many[] = {129, 0};
  EXPECT_EQ(PakSetOidFromPackedData(b.h, too_many), QMP_E_BAD_PACKAGE);
  EXPECT_EQ(OidText(b.h), "1.258.*");
}

TEST(PolicyLibValue, IntegerCounterAndText) {
  Handle v;
  ASSERT_EQ(QmpCreatePolicyVar(&v.h), QMP_OK);
  int32_t n = 5;
  // A variable without a value is an error of its own, and the output keeps what the caller had in
  // it.
  EXPECT_EQ(QmpGetInt(v.h, &n), QMP_E_NO_VALUE);
  EXPECT_EQ(n, 5);
  ASSERT_EQ(QmpSetInt(v.h, -7), QMP_OK);
  ASSERT_EQ(QmpGetInt(v.h, &n), QMP_OK);
  EXPECT_EQ(n, -7);
  char text[16];
  EXPECT_EQ(QmpGetStringA(v.h, text, sizeof text), QMP_E_WRONG_TYPE);

  // Counters (written by the transfer service) read as integers.
  QMP_VALUE counter{QMP_TYPE_COUNTER, 0, 0xFFFFFFFEu, 0, nullptr};
  ASSERT_EQ(QmpSetValue(v.h, &counter), QMP_OK);
  ASSERT_EQ(QmpGetInt(v.h, &n), QMP_OK);
  // The counter does not fit a signed integer and arrives as -2, so the comparison casts back to
  // check that the bits are unchanged.
  EXPECT_EQ(static_cast<uint32_t>(n), 0xFFFFFFFEu);
  QMP_VALUE out{};
  ASSERT_EQ(QmpGetValue(v.h, &out, nullptr, 0), QMP_OK);
  EXPECT_EQ(out.type, QMP_TYPE_COUNTER);
  EXPECT_EQ(out.number, 0xFFFFFFFEu);
  // QmpSetInt keeps a number type.
  ASSERT_EQ(QmpSetInt(v.h, 3), QMP_OK);
  ASSERT_EQ(QmpGetValue(v.h, &out, nullptr, 0), QMP_OK);
  EXPECT_EQ(out.type, QMP_TYPE_COUNTER);

  ASSERT_EQ(QmpSetStringA(v.h, "hello"), QMP_OK);
  EXPECT_EQ(QmpGetInt(v.h, &n), QMP_E_WRONG_TYPE);
  ASSERT_EQ(QmpGetStringA(v.h, text, sizeof text), QMP_OK);
  EXPECT_STREQ(text, "hello");
  // The size must include the terminator: "hello" needs six bytes, so five fail and six succeed.
  EXPECT_EQ(QmpGetStringA(v.h, text, 5), QMP_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(QmpGetStringA(v.h, text, 6), QMP_OK);
  uint16_t wide[8];
  // The wide form counts 16-bit units, not bytes: 8 is the number of elements in the array, and
  // five units are again one too few for the text and its terminator.
  ASSERT_EQ(QmpGetStringW(v.h, wide, 8), QMP_OK);
  EXPECT_EQ(wide[0], u'h');
  EXPECT_EQ(wide[5], 0);
  EXPECT_EQ(QmpGetStringW(v.h, wide, 5), QMP_E_BUFFER_TOO_SMALL);
}

TEST(PolicyLibValue, EveryTypeThroughTheSetAndGetPackages) {
  const uint8_t oid_packed[] = {2, 0, 1, 0, 0, 0, 7, 0, 0, 0};
  // The zero in the middle shows that the given size decides the length; a copy that stopped at
  // the terminator would lose the "b".
  const char bytes[] = "a\0b";
  std::vector<QMP_VALUE> values = {
      {QMP_TYPE_NULL, 0, 0, 0, nullptr},
      {QMP_TYPE_OID, 0, 0, sizeof oid_packed, oid_packed},
      {QMP_TYPE_STRING, 0, 0, 3, bytes},
      {QMP_TYPE_DISPLAY_STRING, 0, 0, 2, "hi"},
      {QMP_TYPE_IP_ADDRESS, 0, 0, 8, "10.0.0.1"},
      {QMP_TYPE_OPAQUE, 0, 0, 0, nullptr},
      {QMP_TYPE_INTEGER, 0, static_cast<uint32_t>(-5), 0, nullptr},
      {QMP_TYPE_COUNTER, 0, 9, 0, nullptr},
      {QMP_TYPE_GAUGE, 0, 10, 0, nullptr},
      {QMP_TYPE_TIMETICKS, 0, 11, 0, nullptr},
  };
  for (const QMP_VALUE& in : values) {
    SCOPED_TRACE(in.type);
    Handle v, back;
    ASSERT_EQ(QmpCreatePolicyVar(&v.h), QMP_OK);
    ASSERT_EQ(QmpSetOID(v.h, "1.3.6.1.4.1.7392.99.1"), QMP_OK);
    ASSERT_EQ(QmpSetValue(v.h, &in), QMP_OK);
    uint8_t* package = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(PakCreatePolicySetPackage(v.h, &package, &size), QMP_OK);
    ASSERT_EQ(QmpCreatePolicyVar(&back.h), QMP_OK);
    // The unpack call for get packages also reads a set package, so one variable can be checked
    // against the other without a store between them. The identifier travels along with the value.
    ASSERT_EQ(PakUnpackPolicyGetPackage(back.h, package, size), QMP_OK);
    PakFreeMemory(package);
    EXPECT_EQ(OidText(back.h), "1.3.6.1.4.1.7392.99.1");
    uint32_t need = 0;
    ASSERT_EQ(QmpGetValueSize(back.h, &need), QMP_OK);
    EXPECT_EQ(need, in.size);
    // The extra byte keeps data() usable for values of size zero, where an empty vector may return
    // null. The call below is still told the exact size, which shows that raw values need no room
    // for a terminator.
    std::vector<uint8_t> buffer(need + 1);
    QMP_VALUE out{};
    ASSERT_EQ(QmpGetValue(back.h, &out, buffer.data(), need), QMP_OK);
    EXPECT_EQ(out.type, in.type);
    EXPECT_EQ(out.number, in.number);
    ASSERT_EQ(out.size, in.size);
    // Skipped for empty values: there is nothing to compare, and need - 1 would wrap from 0 to
    // 4294967295 and no longer be a buffer that is too small.
    if (in.size > 0) {
      EXPECT_EQ(std::memcmp(out.data, in.data, in.size), 0);
      EXPECT_EQ(QmpGetValue(back.h, &out, buffer.data(), need - 1), QMP_E_BUFFER_TOO_SMALL);
    }
  }
}

TEST(PolicyLibValue, OidValueReadsAsDottedText) {
  Handle v;
  ASSERT_EQ(QmpCreatePolicyVar(&v.h), QMP_OK);
  const uint8_t packed[] = {2, 0, 1, 0, 0, 0, 7, 0, 0, 0};
  QMP_VALUE in{QMP_TYPE_OID, 0, 0, sizeof packed, packed};
  ASSERT_EQ(QmpSetValue(v.h, &in), QMP_OK);
  char text[8];
  ASSERT_EQ(QmpGetStringA(v.h, text, sizeof text), QMP_OK);
  EXPECT_STREQ(text, "1.7");
  // The count of two arcs needs ten bytes and only nine are given. The packed form is checked when
  // the value is set, so a damaged identifier never replaces the good one.
  QMP_VALUE bad{QMP_TYPE_OID, 0, 0, sizeof packed - 1, packed};
  EXPECT_EQ(QmpSetValue(v.h, &bad), QMP_E_BAD_PACKAGE);
  QMP_VALUE unknown{11, 0, 0, 0, nullptr};
  EXPECT_EQ(QmpSetValue(v.h, &unknown), QMP_E_WRONG_TYPE);
  ASSERT_EQ(QmpGetStringA(v.h, text, sizeof text), QMP_OK);  // unchanged
  EXPECT_STREQ(text, "1.7");
}

TEST(PolicyLibValue, RestrictionsFromAGetPackage) {
  policy::PolicyNode node;
  node.make(policy::kNodeValue);
  ASSERT_TRUE(node.oid.parseText("1.2.3"));
  node.value.make(policy::kTypeInteger);
  node.value.setNumber(4);
  node.value.setHidden(true);
  node.value.setFinal(true);
  policy::RecordBlock block;
  // The record comes from the driver's encoder with the restriction option set, so the flags must
  // survive the change from the node's hidden and final marks to policylib's own bits.
  ASSERT_EQ(policy::encodeRecord(node, policy::kEncodeOid | policy::kEncodeRestrictions, &block),
            policy::EncodeResult::kOk);
  Handle v;
  ASSERT_EQ(QmpCreatePolicyVar(&v.h), QMP_OK);
  ASSERT_EQ(PakUnpackPolicyGetPackage(v.h, block.data(), static_cast<uint32_t>(block.size())),
            QMP_OK);
  uint32_t flags = 0, second = 0;
  ASSERT_EQ(QmpGetRestriction(v.h, &flags, &second), QMP_OK);
  EXPECT_EQ(flags, uint32_t{QMP_RESTRICT_HIDDEN | QMP_RESTRICT_READ_ONLY});
  EXPECT_EQ(second, 3u);
  // A damaged package leaves the variable as it was.
  std::vector<uint8_t> cut(block.data(), block.data() + block.size() - 1);
  EXPECT_EQ(PakUnpackPolicyGetPackage(v.h, cut.data(), static_cast<uint32_t>(cut.size())),
            QMP_E_BAD_PACKAGE);
  EXPECT_EQ(PakUnpackPolicyGetPackage(v.h, cut.data(), 0), QMP_E_BAD_PACKAGE);
  int32_t n = 0;
  ASSERT_EQ(QmpGetInt(v.h, &n), QMP_OK);
  EXPECT_EQ(n, 4);
}

TEST(PolicyLibTable, CellsRowsAndTypes) {
  Handle t;
  ASSERT_EQ(QmpCreatePolicyVar(&t.h), QMP_OK);
  int32_t rows = -1, cols = -1;
  EXPECT_EQ(QmpGetTableDimensions(t.h, &rows, &cols), QMP_E_NO_VALUE);
  const uint32_t types[] = {QMP_TYPE_INTEGER | 0x1000, QMP_TYPE_STRING};
  ASSERT_EQ(QmpMakeTable(t.h, 2, types), QMP_OK);
  ASSERT_EQ(QmpInsertRow(t.h, 0), QMP_OK);
  ASSERT_EQ(QmpInsertRow(t.h, 1), QMP_OK);
  // A row may go in at an index from 0 up to the row count, where it is appended. With two rows, 2
  // would still be accepted and 3 is the first index refused.
  EXPECT_EQ(QmpInsertRow(t.h, 3), QMP_E_OUT_OF_RANGE);
  ASSERT_EQ(QmpGetTableDimensions(t.h, &rows, &cols), QMP_OK);
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(cols, 2);
  ASSERT_EQ(QmpSetCellInt(t.h, 1, 0, 42), QMP_OK);
  ASSERT_EQ(QmpSetCellStringA(t.h, 1, 1, "name"), QMP_OK);
  EXPECT_EQ(QmpSetCellInt(t.h, 1, 1, 1), QMP_E_WRONG_TYPE);
  EXPECT_EQ(QmpSetCellStringA(t.h, 1, 0, "x"), QMP_E_WRONG_TYPE);
  EXPECT_EQ(QmpSetCellInt(t.h, 2, 0, 1), QMP_E_OUT_OF_RANGE);
  EXPECT_EQ(QmpSetCellInt(t.h, 0, -1, 1), QMP_E_OUT_OF_RANGE);
  int32_t n = 0;
  // The same code covers the opposite mismatch too: a plain getter used on a variable that holds a
  // table.
  EXPECT_EQ(QmpGetInt(t.h, &n), QMP_E_NOT_TABLE);

  // Through a package and back.
  uint8_t* package = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(PakCreatePolicySetPackage(t.h, &package, &size), QMP_OK);
  Handle back;
  ASSERT_EQ(QmpCreatePolicyVar(&back.h), QMP_OK);
  ASSERT_EQ(PakUnpackPolicyGetPackage(back.h, package, size), QMP_OK);
  PakFreeMemory(package);
  ASSERT_EQ(QmpGetCellInt(back.h, 1, 0, &n), QMP_OK);
  EXPECT_EQ(n, 42);
  char text[8];
  ASSERT_EQ(QmpGetCellStringA(back.h, 1, 1, text, sizeof text), QMP_OK);
  EXPECT_STREQ(text, "name");
  uint32_t need = 0;
  ASSERT_EQ(QmpGetCellValueSize(back.h, 1, 1, &need), QMP_OK);
  EXPECT_EQ(need, 4u);
  QMP_VALUE out{};
  ASSERT_EQ(QmpGetCellValue(back.h, 1, 1, &out, text, sizeof text), QMP_OK);
  EXPECT_EQ(out.type, QMP_TYPE_STRING);
  // Removing row 0 moves the later row up, so index 1 no longer exists and the 42 that was in row
  // 1 is now found in row 0.
  ASSERT_EQ(QmpRemoveRow(back.h, 0), QMP_OK);
  EXPECT_EQ(QmpRemoveRow(back.h, 1), QMP_E_OUT_OF_RANGE);
  ASSERT_EQ(QmpGetCellInt(back.h, 0, 0, &n), QMP_OK);
  EXPECT_EQ(n, 42);
}

TEST(PolicyLibPackage, GroupSetLayout) {
  Handle a, b;
  ASSERT_EQ(QmpCreatePolicyVar(&a.h), QMP_OK);
  ASSERT_EQ(QmpCreatePolicyVar(&b.h), QMP_OK);
  ASSERT_EQ(QmpSetOID(a.h, "1.2.1"), QMP_OK);
  ASSERT_EQ(QmpSetOID(b.h, "1.2.2"), QMP_OK);
  ASSERT_EQ(QmpSetStringA(a.h, "abc"), QMP_OK);
  ASSERT_EQ(QmpSetInt(b.h, 1), QMP_OK);
  QMPHANDLE both[] = {a.h, b.h};
  uint8_t* package = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(PakCreatePolicyGroupSetPackage(both, 2, &package, &size), QMP_OK);
  // Reads byte by byte, so neither the machine's byte order nor the alignment of an offset
  // matters.
  auto le32 = [&](uint32_t at) {
    return uint32_t{package[at]} | uint32_t{package[at + 1]} << 8 |
           uint32_t{package[at + 2]} << 16 | uint32_t{package[at + 3]} << 24;
  };
  EXPECT_EQ(le32(0), 2u);
  // The record count is followed by one offset more than there are records. For two records the
  // offsets sit at 4, 8 and 12, so the first record starts at 16, and the last offset is the end
  // of the package.
  EXPECT_EQ(le32(4), 16u);
  EXPECT_EQ(le32(12), size);
  for (int i = 0; i < 2; ++i) {
    uint32_t from = le32(4 + 4 * i), to = le32(8 + 4 * i);
    // A record starts with its own length, which must agree with the distance to the next offset.
    // For the second record that next offset is the closing one, equal to the package size.
    uint32_t len = le32(from);
    EXPECT_EQ(from + len, to);  // back to back: each span is exactly one record
    Handle v;
    ASSERT_EQ(QmpCreatePolicyVar(&v.h), QMP_OK);
    EXPECT_EQ(PakUnpackPolicyGetPackage(v.h, package + from, len), QMP_OK);
  }
  PakFreeMemory(package);

  Handle empty;
  ASSERT_EQ(QmpCreatePolicyVar(&empty.h), QMP_OK);
  QMPHANDLE with_empty[] = {a.h, empty.h};
  // One variable without a value fails the whole group. The output is set to null, which also
  // replaces the pointer freed above.
  EXPECT_EQ(PakCreatePolicyGroupSetPackage(with_empty, 2, &package, &size), QMP_E_NO_VALUE);
  EXPECT_EQ(package, nullptr);
}

TEST(PolicyLibHandles, IdentifierHandlesAreNoVariables) {
  Handle id;
  ASSERT_EQ(QmpCreatePolicyOID("1.2", &id.h), QMP_OK);
  EXPECT_EQ(QmpSetInt(id.h, 1), QMP_E_INVALID_ARG);
  uint8_t* package = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(PakCreatePolicySetPackage(id.h, &package, &size), QMP_E_INVALID_ARG);
  Handle v;
  ASSERT_EQ(QmpCreatePolicyVar(&v.h), QMP_OK);
  ASSERT_EQ(QmpSetInt(v.h, 9), QMP_OK);
  ASSERT_EQ(QmpSetOID(v.h, "7.7"), QMP_OK);
  // The destination comes first. The copy brings the value, the identifier and the fact of being a
  // variable, so the QmpGetInt below works on a handle that refused QmpSetInt before.
  ASSERT_EQ(QmpCopy(id.h, v.h), QMP_OK);  // becomes a variable
  int32_t n = 0;
  ASSERT_EQ(QmpGetInt(id.h, &n), QMP_OK);
  EXPECT_EQ(n, 9);
  EXPECT_EQ(OidText(id.h), "7.7");
  EXPECT_EQ(QmpClose(nullptr), QMP_OK);
}

// A closed handle, or something that never was one, is refused without being read (a freed
// object is never touched, and a handle number is never given out again).
TEST(PolicyLibHandles, ClosedAndForeignHandlesAreRefused) {
  // Not held by Handle, because the case closes it by hand and checks the result of the second
  // close itself.
  QMPHANDLE closed = nullptr;
  ASSERT_EQ(QmpCreatePolicyOID("1.2.3", &closed), QMP_OK);
  ASSERT_EQ(QmpClose(closed), QMP_OK);
  Handle fresh;
  ASSERT_EQ(QmpCreatePolicyVar(&fresh.h), QMP_OK);  // may reuse the freed object's memory
  EXPECT_NE(fresh.h, closed);
  char text[32];
  EXPECT_EQ(QmpGetOID(closed, text, sizeof text), QMP_E_INVALID_ARG);
  EXPECT_EQ(QmpSetInt(closed, 1), QMP_E_INVALID_ARG);
  EXPECT_EQ(QmpClose(closed), QMP_E_INVALID_ARG);
  uint64_t not_a_handle[8] = {0x514D504Fu, 0x514D504Fu};
  // A real address, but not a number the handle table gave out. It must be refused by the lookup,
  // whatever the memory there contains.
  auto* foreign = reinterpret_cast<QMPHANDLE>(&not_a_handle);
  EXPECT_EQ(QmpGetOID(foreign, text, sizeof text), QMP_E_INVALID_ARG);
  EXPECT_EQ(QmpClose(foreign), QMP_E_INVALID_ARG);
  EXPECT_EQ(QmpSetInt(fresh.h, 5), QMP_OK);
}

// Handles made and closed on many threads at once stay distinct and valid until closed.
TEST(PolicyLibHandles, ManyThreadsMakeAndCloseHandles) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        QMPHANDLE h = nullptr;
        // The thread and loop numbers make each text unique, so a handle that led to another
        // thread's object would show up as a wrong identifier.
        std::string oid = "1." + std::to_string(t) + "." + std::to_string(i);
        if (QmpCreatePolicyOID(oid.c_str(), &h) != QMP_OK) ++failures;
        char text[32];
        if (QmpGetOID(h, text, sizeof text) != QMP_OK || oid != text) ++failures;
        if (QmpClose(h) != QMP_OK) ++failures;
        // Other threads are creating handles at this moment. If a number were given out again,
        // this second close could succeed and take away another thread's object.
        if (QmpClose(h) != QMP_E_INVALID_ARG) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
