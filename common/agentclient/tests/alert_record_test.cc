/*
 * Pins the alert record's layout in memory and its serialised form, then checks that parsing
 * reverses serialising and refuses damaged input. Several tests start from ShortRecord, change a
 * few fields and compare the output of AlertSerialize with bytes written out by hand. In that form
 * a text is a 32-bit little-endian length, the characters and four zero bytes; the length counts
 * the characters plus 4, and a length of 0 alone stands for a null text. The short form leaves out
 * the two extension texts at the end.
 */
#include "common/agentclient/alert_record.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

// The alert handler's extensions and the programs that fill the record lay it out packed, in this
// order, with this build's pointers; the struct must match them byte for byte.
TEST(AlertRecordLayout, PackedAtThePublishedOffsets) {
  // Five 2-byte words and eight 8-byte pointers make 10 + 64 = 74 with no padding. Natural
  // alignment would already move sourceOid from offset 2 to 8.
  EXPECT_EQ(sizeof(AlertRecord), 74u);
  EXPECT_EQ(alignof(AlertRecord), 1u);
  EXPECT_EQ(offsetof(AlertRecord, size), 0u);
  EXPECT_EQ(offsetof(AlertRecord, sourceOid), 2u);
  EXPECT_EQ(offsetof(AlertRecord, productName), 10u);
  EXPECT_EQ(offsetof(AlertRecord, alertCode), 18u);
  EXPECT_EQ(offsetof(AlertRecord, severity), 20u);
  EXPECT_EQ(offsetof(AlertRecord, auxText), 22u);
  EXPECT_EQ(offsetof(AlertRecord, reportFile), 30u);
  EXPECT_EQ(offsetof(AlertRecord, argCount), 38u);
  EXPECT_EQ(offsetof(AlertRecord, args), 40u);
  EXPECT_EQ(offsetof(AlertRecord, text), 48u);
  EXPECT_EQ(offsetof(AlertRecord, auxWord), 56u);
  EXPECT_EQ(offsetof(AlertRecord, extText1), 58u);
  EXPECT_EQ(offsetof(AlertRecord, extText2), 66u);
  // The short form ends exactly where extText1 begins.
  EXPECT_EQ(kAlertRecordShortBytes, 58u);
}

// A short record is only as long as its short form: serialising it reads nothing past auxWord.
TEST(AlertRecordLayout, ShortRecordIsReadOnlyToItsEnd) {
  // The buffer is exactly as long as the short form, so a read of extText1 or extText2 would leave
  // the allocation, where a memory checker can catch it.
  std::vector<uint8_t> bytes(kAlertRecordShortBytes, 0);
  const uint16_t size = kAlertRecordShort;
  const char* source = "1.2";
  std::memcpy(bytes.data(), &size, 2);
  // This copies the pointer, not the text. memcpy is used because offset 2 is not aligned for a
  // pointer.
  std::memcpy(bytes.data() + offsetof(AlertRecord, sourceOid), &source, sizeof source);
  std::vector<uint8_t> out;
  ASSERT_EQ(AlertSerialize(reinterpret_cast<const AlertRecord*>(bytes.data()), &out), AGENT_S_OK);
  AlertRecordData data;
  ASSERT_EQ(AlertParse(out.data(), out.size(), &data), AGENT_S_OK);
  EXPECT_EQ(data.sourceOid, "1.2");
}

// A minimal valid record: the empty braces leave every field not set here null or zero, which the
// expected byte vectors count on.
AlertRecord ShortRecord() {
  AlertRecord r{};
  r.size = kAlertRecordShort;
  r.sourceOid = "1.3.6.1.4.1.7392.11.1.16";
  r.severity = kAlertWarning;
  return r;
}

TEST(AlertRecord, ShortFormVectorOf58Bytes) {
  AlertRecord r = ShortRecord();
  uint32_t size = 0;
  ASSERT_EQ(AlertMessageSize(&r, &size), AGENT_S_OK);
  // The sum is 2 for size, 4 + 28 for the identifier, 4 for each of the four null texts and 2 for
  // each of the four remaining words. That it equals kAlertRecordShortBytes is a coincidence of
  // this identifier's length; a longer one would give more.
  EXPECT_EQ(size, 58u);
  std::vector<uint8_t> bytes;
  ASSERT_EQ(AlertSerialize(&r, &bytes), AGENT_S_OK);
  // 0x22 is the record's size word, 34. 0x1C is the text length 28: the identifier's 24 characters
  // plus 4.
  std::vector<uint8_t> want = {0x22, 0x00, 0x1C, 0x00, 0x00, 0x00};
  std::string oid = "1.3.6.1.4.1.7392.11.1.16";
  want.insert(want.end(), oid.begin(), oid.end());
  for (uint8_t b : {0, 0, 0, 0,         // NUL and three zero bytes
                    0, 0, 0, 0,         // productName
                    0, 0,               // alertCode
                    2, 0,               // severity
                    0, 0, 0, 0,         // auxText
                    0, 0, 0, 0,         // reportFile
                    0, 0,               // argCount
                    0, 0, 0, 0,         // text
                    0, 0}) {            // auxWord
    want.push_back(b);
  }
  EXPECT_EQ(bytes, want);
}

TEST(AlertRecord, InsertionTextsAndEmptyText) {
  const char* args[] = {"a", "bc"};
  AlertRecord r = ShortRecord();
  r.size = kAlertRecordFull;
  // A null identifier takes only its 4-byte zero length, which puts argCount at the fixed offset
  // checked below.
  r.sourceOid = nullptr;
  r.argCount = 2;
  r.args = args;
  r.text = "";
  std::vector<uint8_t> bytes;
  ASSERT_EQ(AlertSerialize(&r, &bytes), AGENT_S_OK);
  // size, 4 null texts around code and severity, then argCount at offset 2+4+4+2+2+4+4 = 22.
  ASSERT_GE(bytes.size(), 24u);
  EXPECT_EQ(bytes[22], 2);
  EXPECT_EQ(bytes[23], 0);
  // "a" has length 1 + 4 = 5 and takes 9 bytes in all; "bc" has length 6 and takes 10. Together
  // they fill the 19 bytes from offset 24, so the next text starts at 43.
  std::vector<uint8_t> args_want = {5, 0, 0, 0, 'a', 0, 0, 0, 0,
                                    6, 0, 0, 0, 'b', 'c', 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 24, bytes.begin() + 24 + 19), args_want);
  // The empty text: L = 4 and four zero bytes; then auxWord and the two null ext texts.
  std::vector<uint8_t> tail = {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 43, bytes.end()), tail);
  uint32_t size = 0;
  ASSERT_EQ(AlertMessageSize(&r, &size), AGENT_S_OK);
  EXPECT_EQ(size, bytes.size());
  // The five words take 10 bytes, nine texts have a 4-byte length each (the two arguments
  // included), and the three that are not null add 5, 6 and 4: 61 in total.
  EXPECT_EQ(size, 10u + 4 * 9 + (5 + 6 + 4));
}

TEST(AlertRecord, RefusesUnknownSizeAndNullArguments) {
  AlertRecord r = ShortRecord();
  // 40 is a size the serialiser does not know, being neither the short nor the full form.
  r.size = 40;
  uint32_t size = 0;
  EXPECT_EQ(AlertMessageSize(&r, &size), AGENT_E_BAD_FORMAT);
  MVMA_MESSAGE m = nullptr;
  EXPECT_EQ(AlertBuildMessage(&m, &r), AGENT_E_BAD_FORMAT);
  // A refused record leaves no message behind, so the caller has nothing to delete.
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(AlertMessageSize(nullptr, &size), AGENT_E_FAILED);
  // r still has the bad size 40 here, yet the result is AGENT_E_FAILED and not AGENT_E_BAD_FORMAT:
  // null pointers are reported ahead of the size.
  EXPECT_EQ(AlertMessageSize(&r, nullptr), AGENT_E_FAILED);
  EXPECT_EQ(AlertBuildMessage(nullptr, &r), AGENT_E_FAILED);
  r = ShortRecord();
  r.argCount = 1;  // and no array
  EXPECT_EQ(AlertMessageSize(&r, &size), AGENT_E_FAILED);
  EXPECT_EQ(AlertDeliver(nullptr, &r, 2000, kAlertModeSend), AGENT_E_INVALID_ARG);
  // The address of r merely serves as a module that is not null, so that the null record is what
  // gets refused.
  EXPECT_EQ(AlertSend(reinterpret_cast<MVMA_MODULE>(&r), nullptr, 2000), AGENT_E_INVALID_ARG);
}

TEST(AlertRecord, BuildMessageCarriesTheSerialisedRecord) {
  AlertRecord r = ShortRecord();
  MVMA_MESSAGE m = nullptr;
  ASSERT_EQ(AlertBuildMessage(&m, &r), AGENT_S_OK);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(MVMAGetMessageID(m), ALERT_MSG_SEND);
  std::vector<uint8_t> bytes;
  ASSERT_EQ(AlertSerialize(&r, &bytes), AGENT_S_OK);
  // The sizes are asserted equal first, so the copy below fills the vector exactly and the
  // comparison covers the whole message.
  ASSERT_EQ(MVMAGetMessageDataSize(m), bytes.size());
  std::vector<uint8_t> data(bytes.size());
  ASSERT_EQ(MVMAGetMessageData(m, data.data(), static_cast<uint32_t>(data.size())), AGENT_S_OK);
  EXPECT_EQ(data, bytes);
  MVMADeleteMessage(m);
}

TEST(AlertRecord, ParseReadsBackEveryField) {
  // A null and an empty argument stand side by side, and both must count as entries, so that three
  // come back and the empty one stays at index 2.
  const char* args[] = {"x", nullptr, ""};
  AlertRecord r{kAlertRecordFull, "1.2.3", "Product", 208, kAlertSecurity, "aux", "C:\\r.txt",
                3, args, "text %1", 7, "e1", nullptr};
  std::vector<uint8_t> bytes;
  ASSERT_EQ(AlertSerialize(&r, &bytes), AGENT_S_OK);
  AlertRecordData d;
  ASSERT_EQ(AlertParse(bytes.data(), bytes.size(), &d), AGENT_S_OK);
  EXPECT_EQ(d.size, kAlertRecordFull);
  EXPECT_EQ(d.sourceOid, "1.2.3");
  EXPECT_EQ(d.productName, "Product");
  EXPECT_EQ(d.alertCode, 208);
  EXPECT_EQ(d.severity, kAlertSecurity);
  EXPECT_EQ(d.reportFile, "C:\\r.txt");
  ASSERT_EQ(+d.args.size(), 3u);
  EXPECT_EQ(d.args[0], "x");
  EXPECT_EQ(d.args[2], "");
  EXPECT_EQ(d.text, "text %1");
  EXPECT_EQ(d.auxWord, 7);
  // The flags keep an absent extension text apart from an empty one.
  EXPECT_TRUE(d.hasExtText1);
  EXPECT_FALSE(d.hasExtText2);

  // Every cut is refused, as are trailing bytes and a length that runs past the data.
  for (size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_EQ(AlertParse(bytes.data(), n, &d), AGENT_E_BAD_FORMAT) << n;
  }
  std::vector<uint8_t> longer = bytes;
  longer.push_back(0);
  EXPECT_EQ(AlertParse(longer.data(), longer.size(), &d), AGENT_E_BAD_FORMAT);
  std::vector<uint8_t> huge = bytes;
  // Bytes 2 to 5 are the length of the first text. They become 0x7FFFFFFF, which is still positive
  // when read as signed, so a test for negative lengths alone would not refuse it.
  huge[2] = 0xFF;
  huge[3] = 0xFF;
  huge[4] = 0xFF;
  huge[5] = 0x7F;
  EXPECT_EQ(AlertParse(huge.data(), huge.size(), &d), AGENT_E_BAD_FORMAT);
}

}  // namespace
