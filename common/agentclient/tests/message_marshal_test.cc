/*
 * Checks that transfer requests and notices survive the trip through an agent message. Requests
 * are written by PutRequestData and read back with CXfrRequestStream; notices are built element by
 * element in WriteNotice and read by GetNoticeData. A selector chooses between the message's own
 * data and its response data, and both areas are exercised. The remaining cases expect a refusal
 * for requests that cannot be written and for notices that are cut, mistyped or no stream at all.
 */
#include "common/agentclient/message_marshal.h"

#include <cstring>
#include <string>

#include "gtest/gtest.h"

namespace {

// Owns one message for a scope. A failing ASSERT returns from the test at once, and the destructor
// still deletes the message. Copying the holder would delete it twice.
struct Message {
  MVMA_MESSAGE m = MVMACreateMessage(XFR_MSG_JOB_NOTICE);
  ~Message() { MVMADeleteMessage(m); }
};

// A notice stream as the transfer service writes it, cut after `elements` elements.
void WriteNotice(CValueStream* s, const char* name, int elements = 6) {
  // One value is reused, each Set call replacing both type and content. The order is the format:
  // size, job, phase, state, file name, byte count. With elements 4 the stream ends after the
  // state.
  CTypedValue v;
  v.SetWord(kXfrTransferStatusSize);
  if (elements > 0) s->WriteValue(v);
  v.SetDword(17);
  if (elements > 1) s->WriteValue(v);
  v.SetInt(-2);
  if (elements > 2) s->WriteValue(v);
  v.SetInt(5);
  if (elements > 3) s->WriteValue(v);
  v.SetString(name);
  if (elements > 4) s->WriteValue(v);
  v.SetDword(4096);
  if (elements > 5) s->WriteValue(v);
}

TEST(MessageMarshal, RequestRoundTripThroughBothDataAreas) {
  const char* ids[] = {"host-a", "10.0.0.2"};
  XfrRequest in;
  XfrRequestInit(&in);
  in.fileName = "C:\\out\\req.p10";
  in.flags = kXfrFlagUpload | kXfrFlagMaySpool;
  in.type = 4;
  in.identityCount = 2;
  in.identities = ids;
  // A negative value shows that the sign survives the stream.
  in.signatureKind = -1;
  in.retryInterval = 6000;
  in.retryMode = kXfrRetryOnce;
  for (int selector : {kMessageDataArea, kResponseDataArea}) {
    Message msg;
    ASSERT_TRUE(PutRequestData(msg.m, &in, selector));
    bool own = selector == kMessageDataArea;
    uint32_t size = own ? MVMAGetMessageDataSize(msg.m) : MVMAGetResponseDataSize(msg.m);
    const void* data = own ? MVMAGetMessageDataBuffer(msg.m) : MVMAGetResponseDataBuffer(msg.m);
    // The area that was not selected must stay empty, so a write to the wrong one or to both fails
    // here.
    EXPECT_EQ(own ? MVMAGetResponseDataSize(msg.m) : MVMAGetMessageDataSize(msg.m), 0u);
    CXfrRequestStream stream;
    ASSERT_TRUE(stream.Load(data, static_cast<int32_t>(size)));
    XfrRequest out;
    XfrRequestInit(&out);
    ASSERT_TRUE(stream.ReadRequest(&out));
    EXPECT_STREQ(out.fileName, in.fileName);
    EXPECT_EQ(out.flags, in.flags);
    EXPECT_EQ(out.type, in.type);
    ASSERT_EQ(out.identityCount, 2);
    EXPECT_STREQ(out.identities[1], "10.0.0.2");
    // The unary plus hands EXPECT_EQ a temporary value instead of a reference to the field.
    EXPECT_EQ(+out.signatureKind, -1);
    EXPECT_EQ(+out.retryInterval, 6000u);
    EXPECT_EQ(out.retryMode, kXfrRetryOnce);
    // Comes last because the checks above still read the texts held by out.
    XfrRequestFree(&out);
  }
}

TEST(MessageMarshal, NullRequestSetsNoData) {
  Message msg;
  EXPECT_FALSE(PutRequestData(msg.m, nullptr, kMessageDataArea));
  EXPECT_EQ(MVMAGetMessageDataSize(msg.m), 0u);
  XfrRequest bad;
  XfrRequestInit(&bad);
  bad.identityCount = 1;  // without the array: cannot be written
  EXPECT_FALSE(PutRequestData(msg.m, &bad, kMessageDataArea));
  // The failed write must not leave a partial stream in the message.
  EXPECT_EQ(MVMAGetMessageDataSize(msg.m), 0u);
}

TEST(MessageMarshal, NoticeWithLongFileNameArrivesCut) {
  std::string name(300, 'n');
  CValueStream stream;
  WriteNotice(&stream, name.c_str());
  Message msg;
  ASSERT_EQ(MVMASetMessageData(msg.m, stream.GetData(), static_cast<uint32_t>(stream.GetCount())),
            AGENT_S_OK);
  XfrTransferStatus status;
  // The filler is nonzero, so the strlen check below passes only if the reader itself ends the cut
  // name with a NUL.
  std::memset(&status, 0x55, sizeof status);
  ASSERT_TRUE(GetNoticeData(msg.m, &status, kMessageDataArea));
  // The record is packed: its fields are compared by value.
  EXPECT_EQ(+status.size, kXfrTransferStatusSize);
  EXPECT_EQ(+status.jobId, 17u);
  EXPECT_EQ(+status.phase, -2);
  EXPECT_EQ(+status.state, 5);
  EXPECT_EQ(std::strlen(status.fileName), 259u);
  EXPECT_EQ(std::string(status.fileName), name.substr(0, 259));
  // The byte count follows the name in the stream, so a correct value shows that all 300
  // characters were consumed although only 259 were kept.
  EXPECT_EQ(+status.byteCount, 4096u);
}

TEST(MessageMarshal, CutOrMistypedNoticesAreRefused) {
  for (int elements = 0; elements < 6; ++elements) {
    CValueStream stream;
    WriteNotice(&stream, "f", elements);
    Message msg;
    // With no elements nothing is set, and the reader meets a message whose response area is
    // empty.
    if (stream.GetCount() > 0) {
      ASSERT_EQ(MVMASetResponseData(msg.m, stream.GetData(),
                                    static_cast<uint32_t>(stream.GetCount())),
                AGENT_S_OK);
    }
    XfrTransferStatus status{};
    EXPECT_FALSE(GetNoticeData(msg.m, &status, kResponseDataArea)) << elements;
    if (elements == 4) {  // cut after the state: what was read stays
      EXPECT_EQ(+status.jobId, 17u);
      EXPECT_EQ(+status.state, 5);
    }
  }
  // Another tag where the phase belongs.
  CValueStream stream;
  CTypedValue v;
  v.SetWord(kXfrTransferStatusSize);
  stream.WriteValue(v);
  v.SetDword(1);
  stream.WriteValue(v);
  v.SetDword(1);
  stream.WriteValue(v);
  XfrTransferStatus status{};
  // Reads the stream directly, with no message in between.
  EXPECT_FALSE(ReadTransferNotice(&stream, &status));
  // Bytes that are no stream at all.
  Message msg;
  const uint8_t junk[] = {3, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F};
  // Setting the bytes succeeds, since a message takes any data; the refusal has to come from
  // GetNoticeData.
  ASSERT_EQ(MVMASetMessageData(msg.m, junk, sizeof junk), AGENT_S_OK);
  EXPECT_FALSE(GetNoticeData(msg.m, &status, kMessageDataArea));
}

}  // namespace
