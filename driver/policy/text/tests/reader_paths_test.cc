// The reader takes shortcuts over text in memory (keywords, digits and whole plain entries read
// straight from the bytes, variables built in place in a set). Over a one-byte-at-a-time source it
// takes none of them, so both must give the same answer for any text: the same error, the same
// line, and the same variables.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "driver/policy/store/policy_set.h"
#include "driver/policy/text/policy_text_parser.h"
#include "driver/policy/value/policy_record.h"

namespace policy {
namespace {

struct ByteSource {
  std::string_view text;
  size_t at = 0;
};

int NextByte(void* context) {
  auto* source = static_cast<ByteSource*>(context);
  return source->at < source->text.size() ? static_cast<unsigned char>(source->text[source->at++])
                                          : -1;
}

// A node as record bytes (identifier and restrictions included), so that two nodes compare whole.
std::string Encoded(const PolicyNode& node) {
  RecordBlock block;
  if (encodeRecord(node, kEncodeRestrictions | kEncodeOid, &block) != EncodeResult::kOk) {
    return "<not encodable>";
  }
  return std::string(reinterpret_cast<const char*>(block.data()), block.size()) +
         "/source " + std::to_string(node.source);
}

struct Answer {
  int error;
  uint32_t line;
  std::vector<std::string> variables;
  std::string counter;
  bool operator==(const Answer&) const = default;
};

Answer FromList(const ParseOutput& out, const PolicyHeader& header) {
  Answer answer{out.error, out.line, {}, {}};
  for (const PolicyNode& node : out.variables) answer.variables.push_back(Encoded(node));
  answer.counter.assign(header.counterText.begin(), header.counterText.end());
  return answer;
}

// The set's variables in text order of their last definition is not what a set keeps: compare
// sets by enumeration.
std::vector<std::string> SetContents(const PolicySet& set) {
  std::vector<std::string> out;
  set.forEach([&](const PolicyNode& node) {
    out.push_back(Encoded(node));
    return true;
  });
  return out;
}

void ExpectSameAnswers(const std::string& text, bool with_header) {
  SCOPED_TRACE(text);
  PolicyHeader memory_header, source_header;
  ParseOutput memory = parsePolicyText(text, with_header ? &memory_header : nullptr, 4);
  ByteSource source{text};
  ParseOutput slow = parsePolicyText(&NextByte, &source, with_header ? &source_header : nullptr, 4);
  EXPECT_EQ(FromList(memory, memory_header), FromList(slow, source_header));

  // Straight into a set: the same error and line, and the set the list would make.
  PolicySet into;
  PolicyHeader into_header;
  ParseOutput direct = parsePolicyTextInto(text, with_header ? &into_header : nullptr, 4, &into);
  EXPECT_EQ(direct.error, slow.error);
  EXPECT_EQ(direct.line, slow.line);
  EXPECT_TRUE(direct.variables.empty());
  PolicySet listed;
  for (PolicyNode& node : slow.variables) ASSERT_TRUE(listed.insert(std::move(node)));
  EXPECT_EQ(SetContents(into), SetContents(listed));
  EXPECT_EQ(into.count(), listed.count());
}

TEST(PolicyTextReaderPaths, PlainEntriesAndTheirNearMisses) {
  const char* const texts[] = {
      "{1.3.6{1:Integer=5}{2:Counter=7}{3:Gauge=4294967295}{4:Timeticks=0}}",
      "{1{2:Integer=-5}{3:Integer=-0}{4:Integer=-2147483648}{5:Integer=4294967295}}",
      "{1{2:Integer=05}}",                // "0" then "5": a syntax error
      "{1{02:Integer=5}}",                // an arc "0" then "2"
      "{1{2:Integer=4294967296}}",        // past 32 bits
      "{1{4294967295:Integer=1}}",        // the wildcard arc
      "{1{2:Counter=-5}}",                // "-" only for an Integer
      "{1{2:Integer= 5}}",                // blanks anywhere
      "{1{2 :Integer=5}}",
      "{1{2:Integer=5 }}",
      "{1{2:Integ er=5}}",
      "{1{2:Integer=5/comment}\n}}",      // a comment ends the line
      "{1{2:Integer=5}/x\n{3:Integer=6}}",
      "{1{2:Integer=}}",                  // unset
      "{1{2:Integer=5(final)}}",          // restrictions
      "{1{2:Integer=5(range:0:10)}{2:Integer=6}}",  // a later one replaces the earlier
      "{1{2:Integer=5",                   // the end of the text early
      "{1{2:Integer=5}",
      "{1{2:Integer",
      "{1{2:Integerx=5}}",
      "{1{2:Int=5}}",
      "{1{2.3.4:Integer=5}{2.3:String=3:abc}}",
      "{1{2.:Integer=5}}",
      "{1{2:Integer=5}{2{3:Integer=6}}}",
      "{1{2:Timeticks=5}{3:Table(iInteger,String)={{1}{3:abc}}(fixedsize)}}",
      "{1{2:IpAddress=10.0.0.1}{3:OID=1.3.6}{4:Null=}}",
  };
  for (const char* text : texts) ExpectSameAnswers(text, false);
  ExpectSameAnswers("8:version1\r\n12\r\nH3:abc{1{2:Integer=5}}", true);
}

TEST(PolicyTextReaderPaths, PlainSiblingsReadInOneGoStopWhereTheEnclosingEntryWould) {
  std::vector<std::string> texts = {
      "{1:Integer=5}{2:Integer=6}{3.4:Counter=1}",            // at the top
      "{1:Integer=5}{2:Integer=6}x",
      "{1{2:Integer=5}{3:Integer=6}{4:String=3:abc}{5:Integer=7}{6:Gauge=1}}",
      "{1{2:Integer=5}{3:Integer=6}{4:Integer=x}}",           // an error right after them
      "{1{2:Integer=5}{3:Integer=6}\n{4:Integer=7}{4:Integer=8}}",
      "{1{2:Integer=5}{3:Integer=6}{}}",
      "{1{2:Integer=5}{3:Integer=6}{",
      "{1{2:Integer=5}{3{4:Integer=6}{5:Integer=7}}{8:Integer=9}}",
      "{1{2:Integer=5}}{3:Integer=6}{4:Integer=7}",
  };
  for (const std::string& text : texts) ExpectSameAnswers(text, false);
  // Siblings at the deepest level allowed, and one level deeper.
  for (int levels : {kMaxEntryDepth + 1, kMaxEntryDepth + 2}) {
    std::string text;
    for (int i = 1; i < levels; ++i) text += "{" + std::to_string(i);
    text += "{1:Integer=1}{2:Integer=2}{3:Integer=3}";
    text += std::string(static_cast<size_t>(levels - 1), '}');
    EXPECT_EQ(parsePolicyText(text, nullptr, 1).error,
              levels <= kMaxEntryDepth + 1 ? kTextOk : kTextTooDeep);
    ExpectSameAnswers(text, false);
  }
}

TEST(PolicyTextReaderPaths, RandomTextsGiveTheSameAnswers) {
  // Pieces of the grammar, glued at random and then damaged at random.
  const char* const pieces[] = {"{",        "}",         "1",        "0",           "12",
                                "4294967295", "4294967296", ".",      ":",           "Integer",
                                "Counter",  "Gauge",     "Timeticks", "String",     "=",
                                "-",        " ",         "\n",       "/c\n",        "(final)",
                                "(range:0:9)", "3:abc",  "{1:Integer=5}", "{7.8:Counter=9}",
                                "{2:Integer=-3}", "Table(iInteger)=", "{{1}}", ":Integer=",
                                ":Counter=",  ":Gauge=",  "{4294967295"};
  std::mt19937 random(20261217);
  for (int round = 0; round < 3000; ++round) {
    std::string text = "{1";
    const int count = static_cast<int>(random() % 12);
    for (int i = 0; i < count; ++i) text += pieces[random() % std::size(pieces)];
    if (random() % 2 == 0) text += "}";
    if (random() % 4 == 0 && !text.empty()) text.erase(random() % text.size(), 1);
    ExpectSameAnswers(text, false);
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace policy
