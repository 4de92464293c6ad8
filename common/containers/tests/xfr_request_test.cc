/*
 * Checks the transfer request record in two forms: the packed struct in memory and the sequence of
 * typed values it becomes on a CXfrRequestStream. Requests are initialised, filled, written and
 * read back, and the copy is released with XfrRequestFree. The reader has to leave the struct fit
 * for that release even when it fails halfway, which the truncation and garbage tests provoke. The
 * assertions also tie the record size to the constants of the message library.
 */
#include "common/containers/xfr_request.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "broker/agentmsg/agentmsg.h"

namespace {

std::vector<std::uint8_t> Bytes(const CValueStream& s) {
  const std::uint8_t* p = s.GetData();
  return p ? std::vector<std::uint8_t>(p, p + s.GetCount()) : std::vector<std::uint8_t>();
}

// The record size the transfer service checks against is the one written here.
static_assert(kXfrRequestSize == agentmsg::kXfrRequestRecordSize);
static_assert(kXfrRequestSize == agentmsg::kXfrSubmitMinDataSize);

// Callers of the transfer library lay the record out packed, in this order, with this build's
// pointers; the struct must match them byte for byte.
TEST(XfrRequestLayout, PackedAtThePublishedOffsets) {
  // The fields add up without padding: 2 + 8 + 2 + 2 + 2 + 8 + 4 + 4 + 2 = 34. The two 8s are
  // pointers, so these numbers hold for a 64-bit build.
  EXPECT_EQ(sizeof(XfrRequest), 34u);
  EXPECT_EQ(alignof(XfrRequest), 1u);
  EXPECT_EQ(offsetof(XfrRequest, size), 0u);
  EXPECT_EQ(offsetof(XfrRequest, fileName), 2u);
  EXPECT_EQ(offsetof(XfrRequest, flags), 10u);
  EXPECT_EQ(offsetof(XfrRequest, type), 12u);
  EXPECT_EQ(offsetof(XfrRequest, identityCount), 14u);
  EXPECT_EQ(offsetof(XfrRequest, identities), 16u);
  EXPECT_EQ(offsetof(XfrRequest, signatureKind), 24u);
  EXPECT_EQ(offsetof(XfrRequest, retryInterval), 28u);
  EXPECT_EQ(offsetof(XfrRequest, retryMode), 32u);
}

TEST(XfrRequest, InitAndFreeOnNull) {
  XfrRequestInit(nullptr);
  XfrRequestFree(nullptr);
  XfrRequest r;
  // A non-zero fill makes a field that XfrRequestInit forgets show up in the checks below.
  std::memset(&r, 0xA5, sizeof r);
  XfrRequestInit(&r);
  // The size field holds 26, not sizeof(XfrRequest), which is 34 here; do not use it to copy or
  // allocate the struct.
  EXPECT_EQ(r.size, 26);
  // Unary plus makes a copy of the packed field. EXPECT_EQ takes its arguments by reference, and a
  // reference must not be bound to a member that may be misaligned.
  EXPECT_EQ(+r.fileName, nullptr);
  EXPECT_EQ(+r.identities, nullptr);
  EXPECT_EQ(r.identityCount, 0);
  EXPECT_EQ(r.retryMode, 0);
}

TEST(CXfrRequestStream, ByteExactForm) {
  XfrRequest r;
  XfrRequestInit(&r);
  r.fileName = "F";
  r.flags = kXfrFlagUpload | kXfrFlagMaySpool;
  r.type = 5;
  r.retryMode = kXfrRetryUntilSuccess;
  CXfrRequestStream s;
  ASSERT_TRUE(s.WriteRequest(&r));
  const std::vector<std::uint8_t> expected = {
      0x07, 0, 0, 0, 0x1A, 0x00,                  // size 26
      0x03, 0, 0, 0, 0x02, 0, 0, 0, 'F', 0,       // fileName
      0x07, 0, 0, 0, 0x03, 0x00,                  // flags
      0x07, 0, 0, 0, 0x05, 0x00,                  // type
      0x07, 0, 0, 0, 0x00, 0x00,                  // no identities
      0x08, 0, 0, 0, 0, 0, 0, 0,                  // signatureKind
      0x0B, 0, 0, 0, 0, 0, 0, 0,                  // retryInterval
      0x07, 0, 0, 0, 0x01, 0x00,                  // retryMode
  };
  // With no identities nothing stands between their count and signatureKind, so a request has
  // eight elements at least; each identity adds one string.
  EXPECT_EQ(Bytes(s), expected);
}

TEST(CXfrRequestStream, RoundTripWithIdentities) {
  const char* ids[] = {"host-a", "grp"};
  XfrRequest r;
  XfrRequestInit(&r);
  r.fileName = "C:\\out\\pkg.dat";
  r.flags = kXfrFlagUpload;
  r.type = 7;
  r.identityCount = 2;
  r.identities = ids;
  r.signatureKind = 2;
  r.retryInterval = 6000;
  r.retryMode = kXfrRetryRepeat | kXfrRetryKeepListed;
  CXfrRequestStream s;
  ASSERT_TRUE(s.WriteRequest(&r));

  // The identities sit as two strings between identityCount and signatureKind.
  s.Rewind();
  CTypedValue v;
  // Five reads pass size, fileName, flags and type and leave identityCount in v.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.ReadValue(v));
  EXPECT_EQ(v.GetWord(), 2);
  ASSERT_TRUE(s.ReadValue(v));
  EXPECT_STREQ(v.GetStringPtr(), "host-a");
  ASSERT_TRUE(s.ReadValue(v));
  EXPECT_STREQ(v.GetStringPtr(), "grp");
  ASSERT_TRUE(s.ReadValue(v));
  EXPECT_EQ(v.GetInt(), 2);

  XfrRequest back;
  // The cursor now stands after the eighth element, yet the whole request comes back: ReadRequest
  // starts from the front by itself.
  ASSERT_TRUE(s.ReadRequest(&back));
  EXPECT_EQ(back.size, 26);
  EXPECT_STREQ(back.fileName, r.fileName);
  // The strings read back are the request's own copies, not the caller's pointers, and stay valid
  // until XfrRequestFree releases them.
  EXPECT_NE(+back.fileName, +r.fileName);
  EXPECT_EQ(back.flags, r.flags);
  EXPECT_EQ(back.type, r.type);
  ASSERT_EQ(back.identityCount, 2);
  EXPECT_STREQ(back.identities[0], "host-a");
  EXPECT_STREQ(back.identities[1], "grp");
  EXPECT_NE(back.identities[0], ids[0]);
  EXPECT_EQ(+back.signatureKind, 2);
  EXPECT_EQ(+back.retryInterval, 6000u);
  EXPECT_EQ(back.retryMode, r.retryMode);
  XfrRequestFree(&back);
  // Freeing also clears the pointers and the count, so the struct holds no stale addresses
  // afterwards.
  EXPECT_EQ(+back.fileName, nullptr);
  EXPECT_EQ(back.identityCount, 0);
}

TEST(CXfrRequestStream, NullFileNameRoundTrips) {
  XfrRequest r;
  XfrRequestInit(&r);
  CXfrRequestStream s;
  ASSERT_TRUE(s.WriteRequest(&r));
  XfrRequest back;
  ASSERT_TRUE(s.ReadRequest(&back));
  EXPECT_EQ(+back.fileName, nullptr);
  // A null name comes back as null, and the release has to accept it.
  XfrRequestFree(&back);
}

TEST(CXfrRequestStream, WriteRefusesMissingIdentityArray) {
  XfrRequest r;
  XfrRequestInit(&r);
  r.identityCount = 3;
  CXfrRequestStream s;
  // A count of 3 with a null array is reported as false, not thrown; a null request is treated the
  // same way.
  EXPECT_FALSE(s.WriteRequest(&r));
  EXPECT_FALSE(s.WriteRequest(nullptr));
}

// A stream made from the elements of a written request, with element `cut` and every later one
// left out.
std::vector<std::uint8_t> WrittenThenCut(int keepElements) {
  const char* ids[] = {"one", "two", "three"};
  XfrRequest r;
  XfrRequestInit(&r);
  r.fileName = "file";
  r.identityCount = 3;
  r.identities = ids;
  r.retryMode = 1;
  CXfrRequestStream s;
  EXPECT_TRUE(s.WriteRequest(&r));
  // Writing does not position the cursor, so the reads below need this first.
  s.Rewind();
  CTypedValue v;
  for (int i = 0; i < keepElements; ++i) EXPECT_TRUE(s.ReadValue(v));
  const std::uint8_t* p = s.GetData();
  // After keepElements reads the cursor is the byte length of exactly that many elements, so the
  // cut falls on an element boundary; 0 gives an empty vector.
  return std::vector<std::uint8_t>(p, p + s.GetCursor());
}

TEST(CXfrRequestStream, EveryTruncationFailsAndFreesCleanly) {
  // 11 elements in all; any prefix short of that is refused, and whatever was read is freed
  // without touching uninitialised or null identity pointers.
  for (int keep = 0; keep < 11; ++keep) {
    const auto bytes = WrittenThenCut(keep);
    CXfrRequestStream s;
    s.Load(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    XfrRequest r;
    std::memset(&r, 0xA5, sizeof r);  // garbage the reader must not trust
    // Keeping 6 elements is the hardest case: the count says three identities but only one string
    // was read, so the other two slots must already be null when the request is freed.
    EXPECT_FALSE(s.ReadRequest(&r)) << keep;
    XfrRequestFree(&r);
    EXPECT_EQ(+r.identities, nullptr);
  }
  const auto whole = WrittenThenCut(11);
  CXfrRequestStream s;
  s.Load(whole.data(), static_cast<std::int32_t>(whole.size()));
  XfrRequest r;
  EXPECT_TRUE(s.ReadRequest(&r));
  XfrRequestFree(&r);
}

TEST(CXfrRequestStream, WrongTagOrGarbageFails) {
  // type written as TAG_INT.
  CXfrRequestStream s;
  CTypedValue v;
  v.SetWord(26);
  s.WriteValue(v);
  v.SetString("f");
  s.WriteValue(v);
  v.SetWord(0);
  s.WriteValue(v);
  // The fourth element should be a word. The mismatch arises after fileName has been read, so the
  // request still has to be freed, and ReadRequest turns the thrown errcode into false.
  v.SetInt(4);
  s.WriteValue(v);
  XfrRequest r;
  EXPECT_FALSE(s.ReadRequest(&r));
  XfrRequestFree(&r);

  // A huge identity count with nothing behind it.
  const std::uint8_t bytes[] = {7, 0, 0, 0, 26, 0, 3, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0,
                                7, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0xFF, 0xFF, 3, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  CXfrRequestStream g;
  g.Load(bytes, sizeof bytes);
  EXPECT_FALSE(g.ReadRequest(&r));
  // The count from the stream stays in the struct after the failure, so XfrRequestFree meets 65535
  // announced identities of which none was read.
  EXPECT_EQ(r.identityCount, 0xFFFF);
  XfrRequestFree(&r);
}

TEST(CXfrRequestStream, TrailingElementsIgnored) {
  XfrRequest r;
  XfrRequestInit(&r);
  r.size = 30;  // not checked
  CXfrRequestStream s;
  ASSERT_TRUE(s.WriteRequest(&r));
  CTypedValue v;
  v.SetDword(99);
  // This lands behind the finished request; ReadRequest stops after retryMode and does not ask
  // whether anything follows.
  s.WriteValue(v);
  XfrRequest back;
  ASSERT_TRUE(s.ReadRequest(&back));
  // The size is carried through as written, so 30 comes back instead of being refused or reset to
  // 26.
  EXPECT_EQ(back.size, 30);
  XfrRequestFree(&back);
}

}  // namespace
