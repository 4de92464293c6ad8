// The policy text reader: grammar, typed literals, tables, restrictions, header and error codes.
#include <gtest/gtest.h>

#include <string>

#include "driver/policy/store/policy_store_result.h"
#include "driver/policy/text/policy_text_parser.h"

namespace policy {
namespace {

// The copy into a std::string makes the comparisons with literals compare characters; the dotted
// text itself is a character pointer.
std::string OidText(const PolicyNode& node) { return node.oid.text(); }

// Built with an explicit length, so zero bytes, blanks and line ends inside the value reach the
// comparison unchanged.
std::string Bytes(const PolicyValue& v) {
  return std::string(reinterpret_cast<const char*>(v.bytes()), v.byteCount());
}

// Line counting starts at 1, as for a text with no signature block before it. A null header means
// the header is not wanted, and then a text that begins directly with an entry is accepted as
// well.
ParseOutput Parse(std::string_view text, PolicyHeader* header = nullptr) {
  return parsePolicyText(text, header, 1);
}

TEST(PolicyTextParser, ReadsNestedEntriesWithTypedValuesAndRestrictions) {
  ParseOutput out =
      Parse("{1.3.6 {1 : Integer = 5 (final, range:0:10)} {2 : String = 5:hello}}");
  ASSERT_EQ(out.error, kTextOk);
  ASSERT_EQ(out.variables.size(), 2u);
  const PolicyNode& a = out.variables[0];
  EXPECT_EQ(OidText(a), "1.3.6.1");
  EXPECT_EQ(a.kind, kNodeValue);
  EXPECT_EQ(a.value.type(), kTypeInteger);
  EXPECT_EQ(a.value.number(), 5u);
  EXPECT_TRUE(a.value.isFinal());
  ASSERT_NE(a.value.range(), nullptr);
  EXPECT_EQ(a.value.range()->isSigned, 1u);
  EXPECT_EQ(a.value.range()->min, 0u);
  EXPECT_EQ(a.value.range()->max, 10u);
  const PolicyNode& b = out.variables[1];
  EXPECT_EQ(OidText(b), "1.3.6.2");
  EXPECT_EQ(b.value.type(), kTypeString);
  EXPECT_EQ(Bytes(b.value), "hello");
}

TEST(PolicyTextParser, RangesAreSignedForIntegerAndUnsignedOtherwise) {
  ParseOutput out = Parse("{1 : Integer = (range:-5:5)}");
  ASSERT_EQ(out.error, kTextOk);
  ASSERT_EQ(out.variables.size(), 1u);
  // Restrictions may follow the "=" directly. The value is then unset but still carries its range.
  EXPECT_TRUE(out.variables[0].value.unset());
  ASSERT_NE(out.variables[0].value.range(), nullptr);
  EXPECT_EQ(out.variables[0].value.range()->isSigned, 1u);
  // The bounds are stored as unsigned 32-bit numbers, so -5 is held as 4294967291 and must be cast
  // back before it is compared.
  EXPECT_EQ(static_cast<int32_t>(out.variables[0].value.range()->min), -5);

  out = Parse("{1 : Gauge = 7 (range:1:4000000000)}");
  ASSERT_EQ(out.error, kTextOk);
  EXPECT_EQ(out.variables[0].value.range()->isSigned, 0u);
  EXPECT_EQ(out.variables[0].value.range()->max, 4000000000u);

  // A minus sign in a bound is refused for an unsigned type, and a range on a type that is not a
  // number is refused whatever its bounds.
  EXPECT_EQ(Parse("{1 : Counter = (range:-1:5)}").error, kTextSyntax);
  EXPECT_EQ(Parse("{1 : String = (range:1:5)}").error, kTextSyntax);
}

TEST(PolicyTextParser, CountedBytesAreTakenRaw) {
  // Elsewhere blanks are skipped, but counting starts right after the colon: the blank and "abcd"
  // together make up the five bytes.
  ParseOutput out = Parse("{1 : String = 5: abcd}");
  ASSERT_EQ(out.error, kTextOk);
  EXPECT_EQ(Bytes(out.variables[0].value), " abcd");
  // Comment starters, braces and newlines inside counted bytes are data; the newline still counts.
  out = Parse("{1 : Opaque = 6:/}{\r\n!}\n{2:Null=}");
  ASSERT_EQ(out.error, kTextOk);
  ASSERT_EQ(out.variables.size(), 2u);
  EXPECT_EQ(Bytes(out.variables[0].value), "/}{\r\n!");
  // The newline inside the six counted bytes moves the count from 1 to 2, the one after the first
  // entry from 2 to 3.
  EXPECT_EQ(out.line, 3u);
}

TEST(PolicyTextParser, TableWithKeyColumnRowsAndFixedSize) {
  // The leading "i" of a column type marks a key column. Each outer brace pair in the body is one
  // row, and each inner pair one cell in column order.
  ParseOutput out = Parse("{1 : Table(iInteger, String) = {{1}{3:abc}} {{2}{0:}} (fixedsize)}");
  ASSERT_EQ(out.error, kTextOk);
  ASSERT_EQ(out.variables.size(), 1u);
  const PolicyTable& t = out.variables[0].table;
  EXPECT_EQ(out.variables[0].kind, kNodeTable);
  EXPECT_EQ(t.columnCount(), 2);
  EXPECT_EQ(t.rowCount(), 2);
  EXPECT_TRUE(t.isKeyColumn(0));
  EXPECT_FALSE(t.isKeyColumn(1));
  EXPECT_EQ(t.columnType(0), kTypeInteger);
  EXPECT_EQ(t.columnType(1), kTypeString);
  EXPECT_TRUE(t.fixedSize());
  // Cells are addressed by row and then column, so this is the key of the second row.
  EXPECT_EQ(t.cell(1, 0)->number(), 2u);
  EXPECT_EQ(Bytes(*t.cell(0, 1)), "abc");
  EXPECT_EQ(t.cell(1, 1)->byteCount(), 0u);
  // A string of length 0 is a value that was given. It must stay distinct from a cell that was
  // left unset.
  EXPECT_FALSE(t.cell(1, 1)->unset());
}

TEST(PolicyTextParser, TableRowsNeedOneCellPerColumn) {
  // One cell too few and one too many are both refused. A table without rows is valid, a table
  // without columns is not.
  EXPECT_EQ(Parse("{1 : Table(Integer, String) = {{1}}}").error, kTextSyntax);
  EXPECT_EQ(Parse("{1 : Table(Integer) = {{1}{2}}}").error, kTextSyntax);
  EXPECT_EQ(Parse("{1 : Table(Integer) = }").error, kTextOk);
  EXPECT_EQ(Parse("{1 : Table() = }").error, kTextSyntax);
}

// Builds one entry per level, with the definition in the innermost one: Nested(2) is
// "{1{1:Integer=1}}", which defines 1.1.
std::string Nested(int levels) {
  std::string text;
  for (int i = 0; i < levels - 1; ++i) text += "{1";
  text += "{1:Integer=1}";
  for (int i = 0; i < levels - 1; ++i) text += "}";
  return text;
}

TEST(PolicyTextParser, SeventeenLevelsNestAndEighteenAreTooDeep) {
  ParseOutput out = Parse(Nested(17));
  ASSERT_EQ(out.error, kTextOk);
  ASSERT_EQ(out.variables.size(), 1u);
  // Each level adds one arc, so the 17 arcs show that no level was lost on the way down.
  EXPECT_EQ(out.variables[0].oid.count(), 17u);
  out = Parse(Nested(18));
  EXPECT_EQ(out.error, kTextTooDeep);
  EXPECT_EQ(policyTextErrorToResult(out.error), PSR_TEXT_TOO_DEEP);
  EXPECT_TRUE(out.variables.empty());
}

TEST(PolicyTextParser, ChoiceListsNestAsDeepAsTheValueRecordAllows) {
  // A value carrying a list whose element carries a list ... 16 lists deep is the limit.
  auto chain = [](int lists) {
    // Each list is opened inside the restrictions of the previous list's only element: chain(2)
    // gives "{1:Integer = 1 (choice:1 (choice:1))}".
    std::string text = "{1:Integer = 1";
    for (int i = 0; i < lists; ++i) text += " (choice:1";
    for (int i = 0; i < lists; ++i) text += ")";
    return text + "}";
  };
  ParseOutput out = Parse(chain(16));
  ASSERT_EQ(out.error, kTextOk) << out.line;
  const PolicyValue* v = &out.variables[0].value;
  int depth = 0;
  // Steps from a value to the single element of its list until an element has no list, so depth
  // ends as the number of lists passed.
  while (v->choices() != nullptr && v->choices()->count() == 1) {
    v = &v->choices()->at(0);
    ++depth;
  }
  EXPECT_EQ(depth, 16);
  EXPECT_EQ(Parse(chain(17)).error, kTextTooDeep);
  // A long unnested list is fine.
  std::string flat = "{1:Integer = 1 (choice";
  // Two hundred elements side by side in a single list: the limit counts nesting, not length.
  for (int i = 0; i < 200; ++i) flat += ":" + std::to_string(i);
  EXPECT_EQ(Parse(flat + ")}").error, kTextOk);
}

// The counter is kept as text. An "H" entry is stored as kind 1 and a "D" entry as kind 2, each
// with its counted bytes.
TEST(PolicyTextParser, HeaderIsReadWhenWantedAndItsVersionChecked) {
  PolicyHeader header;
  ParseOutput out = Parse("8:version1\r\n42\r\nH5:host1D3:abc\r\n{1:Integer=1}", &header);
  ASSERT_EQ(out.error, kTextOk);
  EXPECT_EQ(std::string(header.counterText.begin(), header.counterText.end()), "42");
  ASSERT_EQ(header.entries.size(), 2u);
  EXPECT_EQ(header.entries[0].kind, 1);
  EXPECT_EQ(std::string(header.entries[0].bytes.begin(), header.entries[0].bytes.end()), "host1");
  EXPECT_EQ(header.entries[1].kind, 2);
  EXPECT_EQ(out.variables.size(), 1u);

  // The header object still holds the two entries of the parse before. The failed parse must clear
  // them, or a caller would see entries that belong to another text.
  out = Parse("8:version2\r\n1\r\n", &header);
  EXPECT_EQ(out.error, kTextVersion);
  EXPECT_EQ(policyTextErrorToResult(out.error), PSR_TEXT_VERSION);
  EXPECT_TRUE(header.entries.empty());
  // "version10" starts with the accepted name, so the whole counted string has to be compared. A
  // well-formed but different version gives its own error code, not a syntax error.
  EXPECT_EQ(Parse("9:version10\r\n1\r\n", &header).error, kTextVersion);
  EXPECT_EQ(Parse("8:version1\r\n01\r\n", &header).error, kTextSyntax);
  // Once the header is wanted it is mandatory: an entry in its place is a syntax error, and an
  // empty text counts as cut off. With no header wanted the empty text is fine.
  EXPECT_EQ(Parse("{1:Integer=1}", &header).error, kTextSyntax);
  EXPECT_EQ(Parse("", &header).error, kTextTruncated);
}

TEST(PolicyTextParser, TextsWithoutVariables) {
  EXPECT_EQ(Parse("").error, kTextOk);
  PolicyHeader header;
  ParseOutput out = Parse("8:version1\r\n1\r\n", &header);
  EXPECT_EQ(out.error, kTextOk);
  EXPECT_TRUE(out.variables.empty());
  // Without the header wanted, a leading header is read and dropped.
  out = Parse("8:version1\r\n1\r\n{1:Integer=3}");
  ASSERT_EQ(out.error, kTextOk);
  EXPECT_EQ(out.variables.size(), 1u);
  // An entry with neither definition nor inner entries defines nothing.
  out = Parse("{1.2.3}");
  EXPECT_EQ(out.error, kTextOk);
  EXPECT_TRUE(out.variables.empty());
}

TEST(PolicyTextParser, NumbersSkipBlanksAndEndAfterZero) {
  ParseOutput out = Parse("{1 : Integer = 1 2}");
  ASSERT_EQ(out.error, kTextOk);
  // Blanks are dropped between characters, digits included, so "1 2" is the number 12 and not two
  // numbers.
  EXPECT_EQ(out.variables[0].value.number(), 12u);
  // "012" reads as 0 followed by an unexpected "1".
  EXPECT_EQ(Parse("{1 : Integer = 012}").error, kTextSyntax);
  EXPECT_EQ(Parse("{1 : Counter = 4294967295}").error, kTextOk);
  // 4294967295 is the largest 32-bit value; one more must be refused rather than wrap to 0.
  EXPECT_EQ(Parse("{1 : Counter = 4294967296}").error, kTextSyntax);
  out = Parse("{1 : Integer = -2147483648}");
  ASSERT_EQ(out.error, kTextOk);
  EXPECT_EQ(out.variables[0].value.signedNumber(), INT32_MIN);
  // Keywords may hold blanks and comments too.
  out = Parse("{1 : Int eger = 7 / a comment\n}");
  // The comment runs to the end of its line, which is why the closing brace stands on the next
  // one.
  ASSERT_EQ(out.error, kTextOk);
  EXPECT_EQ(out.variables[0].value.number(), 7u);
}

TEST(PolicyTextParser, TypedLiterals) {
  ParseOutput out = Parse(
      "{1 {1:IpAddress = 10.0.0.1} {2:OID = 1.3.6.1} {3:Null = } {4:Timeticks = 9}"
      " {5:DisplayString = 2:hi} {6:Opaque = 0:} {7:Gauge = 3} {8:Counter = }}");
  ASSERT_EQ(out.error, kTextOk);
  ASSERT_EQ(out.variables.size(), 8u);
  EXPECT_EQ(out.variables[0].value.type(), kTypeIpAddress);
  // An address is kept as its dotted text, not packed into four bytes.
  EXPECT_EQ(Bytes(out.variables[0].value), "10.0.0.1");
  EXPECT_EQ(std::string(out.variables[1].value.identifier().text()), "1.3.6.1");
  EXPECT_EQ(out.variables[2].value.type(), kTypeNull);
  // For Null the empty definition is the value itself, so it counts as set. The same empty
  // definition leaves the Counter further down unset.
  EXPECT_FALSE(out.variables[2].value.unset());
  EXPECT_EQ(out.variables[3].value.type(), kTypeTimeticks);
  EXPECT_EQ(out.variables[4].value.type(), kTypeDisplayString);
  EXPECT_EQ(out.variables[5].value.type(), kTypeOpaque);
  EXPECT_EQ(out.variables[6].value.type(), kTypeGauge);
  EXPECT_TRUE(out.variables[7].value.unset());

  // An address needs exactly four parts, each at most 255 and without a leading zero.
  EXPECT_EQ(Parse("{1:IpAddress = 256.0.0.1}").error, kTextSyntax);
  EXPECT_EQ(Parse("{1:IpAddress = 01.0.0.1}").error, kTextSyntax);
  EXPECT_EQ(Parse("{1:IpAddress = 1.2.3}").error, kTextSyntax);
  EXPECT_EQ(Parse("{1:Undefined = }").error, kTextSyntax);
  EXPECT_EQ(Parse("{1:Integr = 1}").error, kTextSyntax);
  // The wildcard arc names no variable.
  EXPECT_EQ(Parse("{4294967295:Integer = 1}").error, kTextSyntax);
  // The wildcard arc is refused inside an OID value too, not only in a variable's identifier.
  EXPECT_EQ(Parse("{1:OID = 1.4294967295}").error, kTextSyntax);
}

TEST(PolicyTextParser, RestrictionsAndAccessKeywords) {
  ParseOutput out = Parse(
      "{1 {1:Integer = 2 (choice:1:2:3, hidden, read_only)} {2:String = (write_only)}"
      " {3:Integer = (not_accessible, read_write, final)} {4:Integer = 1 (choice:1, range:0:5)}}");
  ASSERT_EQ(out.error, kTextOk);
  const PolicyValue& a = out.variables[0].value;
  ASSERT_NE(a.choices(), nullptr);
  EXPECT_EQ(a.choices()->count(), 3u);
  EXPECT_TRUE(a.hidden());
  EXPECT_EQ(a.access(), kAccessRead);
  EXPECT_EQ(out.variables[1].value.access(), kAccessWrite);
  // The entry names not_accessible first and read_write after it; the result is full access.
  EXPECT_EQ(out.variables[2].value.access(), kAccessReadWrite);
  EXPECT_TRUE(out.variables[2].value.isFinal());
  // A range wins over a choice list.
  EXPECT_NE(out.variables[3].value.range(), nullptr);
  // The list stands before the range in the text and is dropped all the same, so a value does not
  // end up with both.
  EXPECT_EQ(out.variables[3].value.choices(), nullptr);
  EXPECT_EQ(Parse("{1:Integer = 1 (frozen)}").error, kTextSyntax);
  EXPECT_EQ(Parse("{1:Integer = 1 (final}").error, kTextSyntax);
}

TEST(PolicyTextParser, ErrorsCarryTheirLineAndDropEverything) {
  // The first inner entry is complete and valid, but an error further on discards it too, so a
  // caller never gets part of a policy.
  ParseOutput out = Parse("{1\n{1:Integer=1}\n{2:Integer=x}}");
  EXPECT_EQ(out.error, kTextSyntax);
  EXPECT_EQ(out.line, 3u);
  EXPECT_TRUE(out.variables.empty());
  EXPECT_EQ(policyTextErrorToResult(kTextSyntax), PSR_TEXT_SYNTAX);

  // Ten bytes are announced and three are left. Running out of text is reported as truncation,
  // which tells a cut-off file from a malformed one.
  out = Parse("{1 {1:String = 10:abc");
  EXPECT_EQ(out.error, kTextTruncated);
  EXPECT_EQ(policyTextErrorToResult(out.error), PSR_TEXT_TRUNCATED);
  EXPECT_EQ(Parse("{1 {1:Integer = 1}").error, kTextTruncated);
  // A signature block of three lines before the text: counting starts at 4.
  out = parsePolicyText(std::string_view("{1:\nInteger=x}"), nullptr, 4);
  // The newline after the colon moves the count from 4 to 5, where the bad value stands.
  EXPECT_EQ(out.line, 5u);
}

TEST(PolicyTextParser, SeveralTopLevelEntriesAreAllRead) {
  ParseOutput out = Parse("{1:Integer=1}\r\n{2 {3:Integer=2}}\r\n");
  ASSERT_EQ(out.error, kTextOk);
  ASSERT_EQ(out.variables.size(), 2u);
  EXPECT_EQ(OidText(out.variables[1]), "2.3");
  // What follows the last entry and is no entry is not read.
  out = Parse("{1:Integer=1} trailing words");
  EXPECT_EQ(out.error, kTextOk);
  EXPECT_EQ(out.variables.size(), 1u);
  // Only text after an entry is left unread; the same kind of words before the first entry are an
  // error.
  EXPECT_EQ(Parse("words {1:Integer=1}").error, kTextSyntax);
}

TEST(PolicyTextParser, IdentifiersLongerThan128ArcsAreRefused) {
  std::string text = "{1";
  for (int i = 0; i < 127; ++i) text += ".1";
  ParseOutput out = Parse(text + ":Integer=1}");
  ASSERT_EQ(out.error, kTextOk);
  EXPECT_EQ(out.variables[0].oid.count(), 128u);
  // The outer entry already has 128 arcs, so the inner one would make 129. That is a syntax error,
  // not kTextTooDeep, because only two levels are nested.
  EXPECT_EQ(Parse(text + "{1:Integer=1}}").error, kTextSyntax);
}

// A character source over a pair of text and next index. The cast to unsigned char keeps a byte of
// 0xFF from being taken for the -1 that marks the end.
int FromString(void* context) {
  auto* s = static_cast<std::pair<std::string, size_t>*>(context);
  return s->second < s->first.size() ? static_cast<unsigned char>(s->first[s->second++]) : -1;
}

TEST(TextReader, PushesBackUpToTenCharacters) {
  std::pair<std::string, size_t> source{"abcdefghijklm", 0};
  TextReader reader(&FromString, &source, 1);
  // Twelve characters, a to l, are consumed. Giving back ten leaves the reader after "b", so the
  // next one is "c".
  for (int i = 0; i < 12; ++i) reader.next();
  for (int i = 0; i < kPushBackLimit; ++i) EXPECT_TRUE(reader.pushBack());
  EXPECT_EQ(reader.error(), kTextOk);
  EXPECT_EQ(reader.next(), 'c');  // the ten last: c .. l
  EXPECT_TRUE(reader.pushBack());
  // Reading "c" freed one place and the push-back above filled it again. A refused push-back also
  // sets the reader's error.
  EXPECT_FALSE(reader.pushBack());  // an eleventh
  EXPECT_EQ(reader.error(), kTextSyntax);
}

TEST(TextReader, SkipsBlanksAndCommentsAndCountsLines) {
  std::pair<std::string, size_t> source{" a/ comment b\n\t\r b\n/x\nc", 0};
  TextReader reader(&FromString, &source, 1);
  EXPECT_EQ(reader.next(), 'a');
  EXPECT_EQ(reader.next(), 'b');
  EXPECT_EQ(reader.line(), 2u);
  EXPECT_EQ(reader.next(), 'c');
  EXPECT_EQ(reader.line(), 4u);
  // Reaching the end is no error for next(). expectChar() is for places where a character must
  // follow, and turns the same end into a truncation error.
  EXPECT_EQ(reader.next(), -1);
  EXPECT_EQ(reader.error(), kTextOk);
  EXPECT_EQ(reader.expectChar(), -1);
  EXPECT_EQ(reader.error(), kTextTruncated);
}

}  // namespace
}  // namespace policy
