/*
 * Exercises policy values, tables and the text-form predicates from a single thread. Small
 * builders make ready values, which the tests compare, copy, restrict or put into table cells,
 * checking results through the accessors. Two tests inject pool allocation failures and require
 * that a failed operation leaves its target as it was. The last test covers values that can be
 * held but have no text form.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "driver/policy/value/policy_node.h"
#include "driver/policy/value/policy_table.h"
#include "driver/policy/value/policy_value.h"
#include "platform/kernel/kernel.h"

namespace policy {
namespace {

using platform::kernel::PoolOutstandingBlocks;
using platform::kernel::ScopedPoolFailure;

// The builders use EXPECT because the ASSERT macros need a function returning void; a failed
// setter is reported and the value still returned.
PolicyValue Number(uint16_t type, uint32_t n) {
  PolicyValue v;
  v.make(type);
  EXPECT_TRUE(v.setNumber(n));
  return v;
}

// A length of -1 takes the count from the terminating zero, so "x" gives a byteCount of 1.
PolicyValue Text(uint16_t type, const char* text) {
  PolicyValue v;
  v.make(type);
  EXPECT_TRUE(v.setBytes(text, -1));
  return v;
}

PolicyValue Ident(const char* text) {
  PolicyOid oid;
  EXPECT_TRUE(oid.parseText(text));
  PolicyValue v;
  v.make(kTypeOid);
  EXPECT_TRUE(v.setIdentifier(oid));
  return v;
}

// The type is set first because markUnset keeps it: an unset integer and an unset string still
// differ in storage, which the equality table relies on.
PolicyValue Unset(uint16_t type) {
  PolicyValue v;
  v.make(type);
  markUnset(&v);
  return v;
}

TEST(PolicyValue, TypesNamesAndStorage) {
  EXPECT_STREQ(policyValueTypeName(kTypeDisplayString), "DisplayString");
  EXPECT_STREQ(policyValueTypeName(kTypeTimeticks), "Timeticks");
  // A type number without a name yields a placeholder string, not null.
  EXPECT_STREQ(policyValueTypeName(11), "<UNKNOWN>");
  PolicyValue v;
  v.make(kTypeIpAddress);
  EXPECT_EQ(v.storage(), kStorageBytes);
  EXPECT_EQ(v.access(), kAccessReadWrite);
  EXPECT_FALSE(v.setNumber(3));  // wrong storage
  // Calling make on a value already in use gives it the new type and storage.
  v.make(kTypeNull);
  EXPECT_EQ(v.storage(), kStorageNone);
}

// Equality looks at storage, unset state and payload, not at the type: Integer 5 equals Counter 5,
// while an unset integer differs from one set to 0.
TEST(PolicyValue, ValuesEqualTable) {
  struct Case {
    PolicyValue a, b;
    bool equal;
    const char* what;
  };
  Case cases[] = {
      {Number(kTypeInteger, 5), Number(kTypeCounter, 5), true, "same 32 bits, other type"},
      {Number(kTypeInteger, 5), Number(kTypeInteger, 6), false, "different numbers"},
      {Unset(kTypeInteger), Unset(kTypeCounter), true, "both unset, same storage"},
      {Unset(kTypeInteger), Unset(kTypeString), false, "unset, different storage"},
      {Unset(kTypeInteger), Number(kTypeInteger, 0), false, "one unset"},
      {Text(kTypeString, "ab"), Text(kTypeOpaque, "ab"), true, "bytes"},
      {Text(kTypeString, "ab"), Text(kTypeString, "abc"), false, "byte count"},
      {Ident("1.2"), Ident("1.2"), true, "identifiers"},
      {Ident("1.*"), Ident("1.2"), false, "wildcards literal"},
      {Text(kTypeString, ""), Number(kTypeInteger, 0), false, "storage differs"},
  };
  PolicyValue null_a, null_b;
  null_a.make(kTypeNull);
  null_b.make(kTypeUndefined);
  EXPECT_TRUE(valuesEqual(null_a, null_b));
  for (const Case& c : cases) EXPECT_EQ(valuesEqual(c.a, c.b), c.equal) << c.what;
}

// A value has either a choice list or a range. Setting a range drops the list, but a copy made
// earlier keeps its own.
TEST(PolicyValue, RestrictionsRangeWinsAndCopiesAreDeep) {
  PolicyValue v = Number(kTypeInteger, 3);
  v.setFinal(true);
  PolicyChoiceList* list = v.attachChoices();
  ASSERT_NE(list, nullptr);
  ASSERT_TRUE(list->append(Number(kTypeInteger, 1)));
  ASSERT_TRUE(list->append(Number(kTypeInteger, 3)));
  EXPECT_EQ(v.restrictionFlags(), kRestrictFinal | kRestrictChoice);

  PolicyValue copy;
  ASSERT_TRUE(copy.copyFrom(v));
  ASSERT_NE(copy.choices(), nullptr);
  EXPECT_NE(copy.choices(), v.choices());
  EXPECT_EQ(copy.choices()->count(), 2u);

  // The leading 1 selects signed comparison, so 0xFFFFFFFB is read as -5 and lies within -5 to 5.
  // Read as unsigned, the minimum would exceed the maximum and nothing would fit.
  v.setRange({1, static_cast<uint32_t>(-5), 5});
  EXPECT_EQ(v.choices(), nullptr);
  EXPECT_TRUE(v.range()->contains(static_cast<uint32_t>(-5)));
  EXPECT_FALSE(v.range()->contains(6));
  EXPECT_EQ(copy.choices()->count(), 2u);  // the copy kept its own list

  // With a leading 0 the bounds are unsigned. Signed, 0xFFFFFFF0 would be -16, below the minimum
  // of 1, and the range would be empty.
  PolicyRange unsigned_range{0, 1, 0xFFFFFFF0u};
  EXPECT_TRUE(unsigned_range.contains(0xFFFFFFF0u));
  EXPECT_FALSE(unsigned_range.contains(0));

  PolicyValue target = Text(kTypeString, "x");
  target.setHidden(true);
  // Restrictions are replaced as a set, not merged. The integer choices are accepted on a string
  // value, so the types need not agree.
  ASSERT_TRUE(copyRestrictions(&target, copy));
  EXPECT_EQ(target.restrictionFlags(), kRestrictFinal | kRestrictChoice);  // hidden replaced
  EXPECT_EQ(target.choices()->count(), 2u);
  EXPECT_EQ(target.byteCount(), 1u);  // payload untouched
}

// markUnset drops only the payload, and the next successful setter ends the unset state. reset
// also discards type, access and restrictions.
TEST(PolicyValue, MarkUnsetKeepsTypeAccessAndRestrictions) {
  PolicyValue v = Text(kTypeString, "secret");
  v.setAccess(kAccessRead);
  v.setRange({0, 1, 2});
  markUnset(&v);
  EXPECT_TRUE(v.unset());
  EXPECT_EQ(v.type(), kTypeString);
  EXPECT_EQ(v.access(), kAccessRead);
  EXPECT_EQ(v.byteCount(), 0u);
  EXPECT_NE(v.range(), nullptr);
  ASSERT_TRUE(v.setBytes("x", 1));
  EXPECT_FALSE(v.unset());
  v.reset();
  EXPECT_EQ(v.storage(), kStorageNone);
  EXPECT_EQ(v.access(), kAccessReadWrite);
  EXPECT_EQ(v.restrictionFlags(), 0);
}

TEST(PolicyValue, CopyUnderEveryInjectedFailureFailsCleanly) {
  PolicyValue v = Text(kTypeString, "hello");
  PolicyChoiceList* list = v.attachChoices();
  ASSERT_TRUE(list->append(Text(kTypeString, "a")));
  ASSERT_TRUE(list->append(Text(kTypeString, "b")));
  // Counted after the source is built, so equality at the end shows that neither the failed copies
  // nor the successful one left blocks behind.
  const int64_t before = PoolOutstandingBlocks();
  bool done = false;
  // Each pass moves the injected failure to a later allocation, until a copy finishes without
  // reaching it. The bound of 100 stops an endless loop, and the check on done then reports that
  // no copy succeeded.
  for (uint64_t n = 0; n < 100 && !done; ++n) {
    // Built before the injection starts, so its own setup cannot use up the failure count. The 9
    // shows whether a failed copy touched the target.
    PolicyValue target = Number(kTypeInteger, 9);
    bool ok;
    bool hit;
    {
      ScopedPoolFailure fail(n);
      ok = target.copyFrom(v);
      hit = fail.triggered();
    }
    if (hit) {
      EXPECT_FALSE(ok) << n;
      EXPECT_EQ(target.number(), 9u) << "target changed by a failed copy";
    } else {
      EXPECT_TRUE(ok);
      EXPECT_TRUE(valuesEqual(target, v));
      done = true;
    }
  }
  EXPECT_TRUE(done);
  EXPECT_EQ(PoolOutstandingBlocks(), before);
}

TEST(PolicyTable, BuildInsertDeleteAndCellBounds) {
  PolicyTable t;
  ASSERT_TRUE(t.make(0, 0));
  // The arguments are type, key flag and position, where -1 appends.
  ASSERT_TRUE(t.insertColumn(kTypeInteger, true, -1));
  ASSERT_TRUE(t.insertColumn(kTypeString, false, -1));
  ASSERT_TRUE(t.insertRow(-1));
  ASSERT_TRUE(t.insertRow(-1));
  ASSERT_TRUE(t.cell(0, 0)->setNumber(1));
  ASSERT_TRUE(t.cell(1, 0)->setNumber(2));
  // Inserting at 1 moves the string column to 2 in the existing rows as well, while the numbers in
  // column 0 stay.
  ASSERT_TRUE(t.insertColumn(kTypeOid, false, 1));
  EXPECT_EQ(t.columnCount(), 3);
  EXPECT_EQ(t.columnType(1), kTypeOid);
  EXPECT_EQ(t.cell(1, 1)->storage(), kStorageOid);
  EXPECT_EQ(t.cell(1, 0)->number(), 2u);
  EXPECT_EQ(t.cell(1, 2)->type(), kTypeString);
  EXPECT_EQ(t.cell(2, 0), nullptr);
  EXPECT_EQ(t.cell(0, 3), nullptr);
  EXPECT_EQ(t.cell(-1, 0), nullptr);
  // With three columns, position 5 is past the end and is refused.
  EXPECT_FALSE(t.insertColumn(kTypeOid, false, 5));
  // The new row starts with number 0 and pushes the row holding 1 down to index 1; deleting row 0
  // undoes this.
  ASSERT_TRUE(t.insertRow(0));
  EXPECT_EQ(t.cell(0, 0)->number(), 0u);
  EXPECT_EQ(t.cell(1, 0)->number(), 1u);
  ASSERT_TRUE(t.deleteRow(0));
  EXPECT_FALSE(t.deleteRow(2));
  EXPECT_EQ(t.rowCount(), 2);
  EXPECT_TRUE(t.isKeyColumn(0));
  EXPECT_FALSE(t.isKeyColumn(1));

  PolicyTable other;
  const uint32_t ids[] = {kTypeInteger, kTypeOid, kTypeString | kColumnKey};
  ASSERT_TRUE(other.make(1, 3, ids));
  // The row counts differ too, two against one, so shape means the column types in order.
  EXPECT_TRUE(sameShape(t, other));  // key bits do not count
  ASSERT_TRUE(other.insertColumn(kTypeNull, false, -1));
  EXPECT_FALSE(sameShape(t, other));
}

// The result is the index of the single matching row, -1 for no match and -2 when several match.
// With keys 1, 2, 2, probing 1 gives 0, probing 2 gives -2 and probing 7 gives -1. Columns that
// are not keys are ignored.
TEST(PolicyTable, FindRowByKey) {
  const uint32_t ids[] = {kTypeInteger | kColumnKey, kTypeString};
  PolicyTable t;
  ASSERT_TRUE(t.make(3, 2, ids));
  t.cell(0, 0)->setNumber(1);
  t.cell(1, 0)->setNumber(2);
  t.cell(2, 0)->setNumber(2);
  PolicyTable probe;
  ASSERT_TRUE(probe.make(3, 2, ids));
  probe.cell(0, 0)->setNumber(1);
  probe.cell(0, 1)->setBytes("not a key", -1);
  probe.cell(1, 0)->setNumber(2);
  probe.cell(2, 0)->setNumber(7);
  EXPECT_EQ(findRowByKey(t, probe.row(0)), 0);
  EXPECT_EQ(findRowByKey(t, probe.row(1)), -2);
  EXPECT_EQ(findRowByKey(t, probe.row(2)), -1);

  const uint32_t no_key[] = {kTypeInteger, kTypeString};
  PolicyTable plain;
  ASSERT_TRUE(plain.make(2, 2, no_key));
  EXPECT_EQ(findRowByKey(plain, plain.row(0)), -1);  // rows but no key column never match
}

TEST(PolicyTable, InjectedFailuresLeaveTheTableAsItWas) {
  const uint32_t ids[] = {kTypeInteger | kColumnKey, kTypeString};
  PolicyTable t;
  ASSERT_TRUE(t.make(4, 2, ids));
  for (int r = 0; r < 4; ++r) t.cell(r, 0)->setNumber(static_cast<uint32_t>(r));
  {
    // The failure is set past the first allocation to catch a half-done insertion. A column added
    // at 0 would shift the numbers to column 1, so the checks below would notice any row left
    // shifted.
    ScopedPoolFailure fail(2);
    EXPECT_FALSE(t.insertColumn(kTypeGauge, false, 0));
  }
  EXPECT_EQ(t.columnCount(), 2);
  for (int r = 0; r < 4; ++r) {
    EXPECT_EQ(t.cell(r, 0)->number(), static_cast<uint32_t>(r));
    EXPECT_EQ(t.cell(r, 1)->type(), kTypeString);
  }
  {
    // The second argument keeps allocations failing after the first failure, so the row insertion
    // and the table copy both fail within one scope.
    ScopedPoolFailure fail(0, true);
    EXPECT_FALSE(t.insertRow(1));
    PolicyTable copy;
    EXPECT_FALSE(copy.copyFrom(t));
    EXPECT_EQ(copy.columnCount(), 0);
  }
  EXPECT_EQ(t.rowCount(), 4);
}

TEST(TextForm, ValuesTheParserWouldNotReadBack) {
  // An identifier needs at least one part and no wildcard, but an unset one has a text form. An
  // address must be four decimal parts up to 255 without leading zeros.
  EXPECT_TRUE(valueHasTextForm(Ident("1.3.6")));
  EXPECT_FALSE(valueHasTextForm(Ident("1.*.6")));
  EXPECT_FALSE(valueHasTextForm(Ident("")));
  EXPECT_TRUE(valueHasTextForm(Unset(kTypeOid)));
  EXPECT_TRUE(valueHasTextForm(Text(kTypeIpAddress, "10.0.0.1")));
  EXPECT_FALSE(valueHasTextForm(Text(kTypeIpAddress, "10.0.0")));
  EXPECT_FALSE(valueHasTextForm(Text(kTypeIpAddress, "10.0.0.256")));
  EXPECT_FALSE(valueHasTextForm(Text(kTypeIpAddress, "10.0.0.01")));
  PolicyValue undefined;
  undefined.make(kTypeUndefined);
  EXPECT_FALSE(valueHasTextForm(undefined));

  PolicyValue with_choice = Ident("1.2");
  // The value 1.2 has a text form by itself; one choice without one is enough to reject the whole
  // value.
  ASSERT_TRUE(with_choice.attachChoices()->append(Ident("1.*")));
  EXPECT_FALSE(valueHasTextForm(with_choice));

  PolicyNode node;
  node.make(kNodeTable);
  const uint32_t ids[] = {kTypeOid | kColumnKey};
  ASSERT_TRUE(node.table.make(1, 1, ids));
  ASSERT_TRUE(node.table.cell(0, 0)->copyFrom(Ident("1.2")));
  EXPECT_TRUE(nodeHasTextForm(node));
  ASSERT_TRUE(node.table.cell(0, 0)->copyFrom(Ident("*")));
  EXPECT_FALSE(nodeHasTextForm(node));
  // copyFrom brings the source's type along, so a cell can end up with a type other than its
  // column's.
  ASSERT_TRUE(node.table.cell(0, 0)->copyFrom(Number(kTypeInteger, 1)));
  EXPECT_FALSE(nodeHasTextForm(node));  // cell type differs from its column
}

}  // namespace
}  // namespace policy
