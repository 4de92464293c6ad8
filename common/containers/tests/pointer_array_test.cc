/*
 * Exercises the growable array, mostly through its byte instantiation, and pins the exact counts,
 * capacities and contents after each operation. Fill stores each element's own index, so a test
 * can tell from a value where it came from, and Contents turns the buffer into a vector for
 * comparison. Refused calls are followed in several tests by a check that nothing changed. The
 * last test repeats the basics with pointers, which the array stores but does not free.
 */
#include "common/containers/pointer_array.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace {

// GetData is null for an empty buffer even when a block is allocated, so that case gives an empty
// vector.
std::vector<std::uint8_t> Contents(const CByteBuffer& b) {
  const std::uint8_t* p = b.GetData();
  return p ? std::vector<std::uint8_t>(p, p + b.GetCount()) : std::vector<std::uint8_t>();
}

void Fill(CByteBuffer& b, int n) {
  for (int i = 0; i < n; ++i) b.Append(static_cast<std::uint8_t>(i));
}

TEST(CByteBuffer, ConstructionRefusesNonPositiveStep) {
  EXPECT_THROW(CByteBuffer(0), errcode);
  EXPECT_THROW(CByteBuffer(-3), errcode);
  CByteBuffer b(1);
  EXPECT_EQ(b.GetCount(), 0);
  EXPECT_EQ(b.GetCapacity(), 0);
  EXPECT_EQ(b.GetData(), nullptr);
}

TEST(CByteBuffer, AppendGrowsInFixedSteps) {
  CByteBuffer b(10);
  Fill(b, 10);
  EXPECT_EQ(b.GetCapacity(), 10);
  // The eleventh element finds count equal to capacity, so the block grows to 10 + 10 = 20.
  b.Append(10);
  EXPECT_EQ(b.GetCapacity(), 20);
  EXPECT_EQ(b.GetCount(), 11);
}

TEST(CByteBuffer, InsertRangeLeavesRoomForOneMore) {
  CByteBuffer b(10);
  const std::uint8_t five[] = {1, 2, 3, 4, 5};
  // InsertRange reserves count + n + growBy, here 0 + 5 + 10 = 15, rather than the next multiple
  // of the step.
  b.InsertRange(five, 5);
  EXPECT_EQ(b.GetCapacity(), 15);
  EXPECT_EQ(b.GetCount(), 5);
  // The count becomes 7, below 15, so no growth: {1, 2} goes in before the old element 1, and the
  // tail moves up by two.
  b.InsertRange(five, 2, 1);
  EXPECT_EQ(Contents(b), (std::vector<std::uint8_t>{1, 1, 2, 2, 3, 4, 5}));
  b.InsertRange(five, -1);  // nothing
  EXPECT_EQ(b.GetCount(), 7);
  EXPECT_THROW(b.InsertRange(five, 1, 8), errcode);
  EXPECT_THROW(b.InsertRange(nullptr, 1), errcode);
}

TEST(CByteBuffer, InsertArrayOfItself) {
  CByteBuffer b(1);
  Fill(b, 3);
  // Count and capacity are both 3, so 3 + 3 forces a new block of 7. InsertRange copies the source
  // first; without that it would read from the block Reserve has just freed.
  b.InsertArray(b, 0);  // the source block is replaced while inserting
  EXPECT_EQ(Contents(b), (std::vector<std::uint8_t>{0, 1, 2, 0, 1, 2}));
}

TEST(CByteBuffer, InsertAtPositions) {
  CByteBuffer b(2);
  b.InsertAt(3);
  b.InsertAt(1, 0);
  // The block is full at 2, so this insert also grows it to 4 before shifting the 3 up.
  b.InsertAt(2, 1);
  EXPECT_EQ(Contents(b), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_THROW(b.InsertAt(9, 4), errcode);
  // Only -1 stands for the end; other negative positions throw.
  EXPECT_THROW(b.InsertAt(9, -2), errcode);
}

TEST(CByteBuffer, AtBounds) {
  CByteBuffer b(4);
  Fill(b, 3);
  EXPECT_EQ(b.At(2), 2);
  EXPECT_THROW(b.At(3), errcode);
  EXPECT_THROW(b.At(-1), errcode);
  try {
    b.At(3);
  } catch (errcode e) {
    EXPECT_EQ(e, errcode_range);
  }
}

TEST(CByteBuffer, CopyOutTable) {
  CByteBuffer b(8);
  Fill(b, 6);
  struct Case {
    int pos, n;
    bool ok;
  };
  const Case cases[] = {
      {4, 2, true},           // tail, pos + n == count
      {0, 6, true},           {5, 1, true},  {2, 0, true},
      {4, 3, false},          // past the end
      {6, 0, false},          // pos == count
      {-1, 1, false},         {2, -1, false},  // negative count
      {1, INT32_MAX, false},  // would overflow pos + n
      {2, INT32_MIN, false},
  };
  for (const Case& c : cases) {
    std::uint8_t dst[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(b.CopyOut(c.pos, dst, c.n), c.ok) << c.pos << "," << c.n;
    if (c.ok && c.n > 0) {
      // The last copied byte equals its source index: for {4, 2} dst[1] must be 5.
      EXPECT_EQ(dst[c.n - 1], c.pos + c.n - 1);
    }
  }
  std::uint8_t one;
  EXPECT_FALSE(b.CopyOut(0, nullptr, 1));
  EXPECT_TRUE(b.CopyOut(0, &one, 1));
}

TEST(CByteBuffer, OverwriteAcceptsTheTail) {
  CByteBuffer b(8);
  Fill(b, 5);
  const std::uint8_t src[] = {9, 9, 9};
  EXPECT_TRUE(b.Overwrite(src, 2, 3));  // ends at the last element
  EXPECT_EQ(Contents(b), (std::vector<std::uint8_t>{0, 1, 2, 9, 9}));
  EXPECT_FALSE(b.Overwrite(src, 3, 3));
  EXPECT_FALSE(b.Overwrite(src, 0, 1));
  EXPECT_FALSE(b.Overwrite(src, 1, -1));
  // The count is compared with count - pos = 4, so a huge n is refused without pos + n being
  // computed.
  EXPECT_FALSE(b.Overwrite(src, INT32_MAX, 1));
  EXPECT_FALSE(b.Overwrite(nullptr, 1, 1));
  EXPECT_EQ(Contents(b), (std::vector<std::uint8_t>{0, 1, 2, 9, 9}));
}

TEST(CByteBuffer, RemoveRange) {
  CByteBuffer b(8);
  Fill(b, 6);
  EXPECT_TRUE(b.RemoveRange(4, 5));  // fewer follow: removes the last two
  EXPECT_EQ(b.GetCount(), 4);
  EXPECT_TRUE(b.RemoveRange(0, 1));
  EXPECT_EQ(Contents(b), (std::vector<std::uint8_t>{1, 2, 3}));
  // Three elements are left, so position 3 is just past the end and is refused, not treated as an
  // empty removal.
  EXPECT_FALSE(b.RemoveRange(3, 1));
  EXPECT_FALSE(b.RemoveRange(-1, 1));
  EXPECT_FALSE(b.RemoveRange(0, -1));
  b.RemoveAll();
  EXPECT_EQ(b.GetCount(), 0);
  EXPECT_EQ(b.GetCapacity(), 8);
}

TEST(CByteBuffer, ReserveAndSetLength) {
  CByteBuffer b(4);
  Fill(b, 3);
  // Reserve checks the count before allocating, so the throw leaves count and capacity as they
  // were.
  EXPECT_THROW(b.Reserve(2), errcode);  // below the count
  EXPECT_EQ(b.GetCount(), 3);
  EXPECT_EQ(b.GetCapacity(), 4);
  b.Reserve(100);
  EXPECT_EQ(b.GetCapacity(), 100);
  EXPECT_EQ(Contents(b), (std::vector<std::uint8_t>{0, 1, 2}));
  b.RemoveAll();
  // With the block freed, SetLength(7) below has to allocate, and it takes exactly 7 instead of a
  // multiple of the step 4.
  b.Reserve(0);
  EXPECT_EQ(b.GetCapacity(), 0);
  EXPECT_THROW(b.SetLength(-1), errcode);
  b.SetLength(7);
  EXPECT_EQ(b.GetCount(), 7);
  EXPECT_EQ(b.GetCapacity(), 7);
  EXPECT_FALSE(b.SetGrowBy(0));
  EXPECT_TRUE(b.SetGrowBy(3));
  EXPECT_EQ(b.GetGrowBy(), 3);
}

TEST(CPointerArray, HoldsPointersWithoutOwningThem) {
  int a = 1, c = 3;
  CPointerArray<int*> list(2);
  list.Append(&a);
  list.Append(&c);
  // Null is an ordinary element here; it takes a slot and counts.
  list.InsertAt(nullptr, 1);
  EXPECT_EQ(list.GetCount(), 3);
  EXPECT_EQ(list.At(0), &a);
  EXPECT_EQ(list.At(1), nullptr);
  EXPECT_TRUE(list.SetAt(&a, 2));
  EXPECT_FALSE(list.SetAt(&a, 3));
  int* out[3];
  EXPECT_TRUE(list.CopyOut(0, out, 3));
  EXPECT_EQ(out[2], &a);
}

}  // namespace
