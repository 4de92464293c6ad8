/*
 * Exercises identifiers through their dotted text, order, arc limit, packed bytes and behaviour
 * when the pool fails. Operands are mostly built from text by one helper, and refusals are
 * followed by checks that the identifier kept its old content. Two comparisons are kept apart:
 * compareOids passes over wildcards, while == treats them as ordinary arcs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/policy/value/policy_oid.h"
#include "platform/kernel/kernel.h"

namespace policy {
namespace {

PolicyOid Oid(const std::string& text) {
  PolicyOid oid;
  // EXPECT rather than ASSERT, because a fatal assertion returns void and cannot be used in a
  // function that returns a value.
  EXPECT_TRUE(oid.parseText(text)) << text;
  return oid;
}

TEST(PolicyOid, DottedTextWithWildcardsAndEmpty) {
  EXPECT_STREQ(Oid("1.3.6.1.4.1.7392").text(), "1.3.6.1.4.1.7392");
  EXPECT_STREQ(Oid("1.*.4294967294").text(), "1.*.4294967294");
  EXPECT_STREQ(Oid("").text(), "");
  PolicyOid oid = Oid("1.2");
  const char* first = oid.text();
  // Compares pointers, not characters: the second call must hand back the same buffer.
  EXPECT_EQ(oid.text(), first);  // kept
  ASSERT_TRUE(oid.append(7));
  EXPECT_STREQ(oid.text(), "1.2.7");  // rebuilt after a change
  // 4294967296 is one past 32 bits. 4294967295 is the number a wildcard packs to, so 4294967294
  // above is the largest plain arc.
  for (const char* bad : {".", "1.", ".1", "1..2", "1.a", "4294967296", "1.**", " 1"}) {
    PolicyOid o;
    EXPECT_FALSE(o.parseText(bad)) << bad;
  }
}

TEST(PolicyOid, OrderSkipsWildcardsAndShorterFirst) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  // In "1.*" against "1.9.3" the wildcard passes over 9 and the shorter one then sorts first; in
  // "*.5" against "7.4" the second arc decides, 5 over 4.
  const Case cases[] = {
      {"1.2.3", "1.2.4", -1},     {"1.2.4", "1.2.3", 1},   {"1.2", "1.2.0", -1},
      {"1.*.3", "1.9.3", 0},      {"1.*", "1.9.3", -1},    {"2", "1.9", 1},
      {"4294967294", "1", 1},     {"", "1", -1},           {"1.2.3", "1.2.3", 0},
      {"*.5", "7.4", 1},
  };
  for (const Case& c : cases) {
    int got = compareOids(Oid(c.a), Oid(c.b));
    // Reduced to -1, 0 or 1, since only the sign of the result is compared.
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
  }
  EXPECT_TRUE(Oid("1.*") == Oid("1.*"));
  EXPECT_FALSE(Oid("1.*") == Oid("1.2"));  // equality takes wildcards literally
}

TEST(PolicyOid, NeverMoreThan128Arcs) {
  std::vector<uint32_t> arcs(128, 7);
  PolicyOid full;
  ASSERT_TRUE(full.assign(arcs.data(), arcs.size()));
  EXPECT_FALSE(full.append(1));
  PolicyOid one = Oid("9");
  EXPECT_FALSE(full.prepend(one));
  EXPECT_FALSE(full.append(one));
  EXPECT_EQ(full.count(), 128u);
  EXPECT_EQ(full.arc(0), 7u);
  arcs.push_back(1);
  EXPECT_FALSE(full.assign(arcs.data(), arcs.size()));
  PolicyOid tail = Oid("4.5");
  ASSERT_TRUE(tail.prepend(Oid("1.2.3")));
  EXPECT_STREQ(tail.text(), "1.2.3.4.5");
}

TEST(PolicyOid, PackedFormBothWays) {
  PolicyOid oid = Oid("1.*.258");
  std::vector<uint8_t> packed(oid.packedSize());
  oid.writePacked(packed.data());
  // A two-byte count, then four bytes per arc, low byte first: 258 is 0x102, hence 2, 1, 0, 0. In
  // all 2 + 3 * 4 = 14 bytes.
  EXPECT_EQ(packed, (std::vector<uint8_t>{3, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 1, 0, 0}));
  PolicyOid back;
  size_t consumed = 0;
  ASSERT_EQ(back.readPacked(packed.data(), packed.size(), &consumed), PolicyOid::ReadResult::kOk);
  EXPECT_EQ(consumed, 14u);
  EXPECT_TRUE(back == oid);
  EXPECT_EQ(back.readPacked(packed.data(), 13, &consumed), PolicyOid::ReadResult::kTruncated);
  EXPECT_EQ(back.readPacked(packed.data(), 1, &consumed), PolicyOid::ReadResult::kTruncated);
  // Room for all 129 arcs, so the refusal must come from the count and not from truncation.
  std::vector<uint8_t> long_count(2 + 4 * 129, 0);
  long_count[0] = 129;
  EXPECT_EQ(back.readPacked(long_count.data(), long_count.size(), &consumed),
            PolicyOid::ReadResult::kTooManyArcs);
  EXPECT_TRUE(back == oid);  // unchanged by the refusals
}

TEST(PolicyOid, OutOfMemoryLeavesItUnchanged) {
  PolicyOid oid = Oid("1.2");
  PolicyOid three = Oid("3");
  {
    platform::kernel::ScopedPoolFailure fail(0, true);
    EXPECT_FALSE(oid.append(three));
    // text() builds its string on demand and returns null when that fails; once the pool works
    // again the next call succeeds.
    EXPECT_EQ(oid.text(), nullptr);
  }
  EXPECT_STREQ(oid.text(), "1.2");
}

}  // namespace
}  // namespace policy
