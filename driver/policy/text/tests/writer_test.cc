// The policy text writer: exact output, and that the reader gets back what was written.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <random>
#include <string>
#include <vector>

#include "driver/policy/store/policy_set.h"
#include "driver/policy/store/policy_store_result.h"
#include "driver/policy/text/policy_text_parser.h"
#include "driver/policy/text/policy_text_writer.h"
#include "platform/files/files.h"
#include "platform/kernel/kernel.h"
#include "tests/support/temp_root.h"

namespace policy {
namespace {

namespace k = platform::kernel;

// A bad literal is reported with its text, but the test goes on with whatever the identifier then
// holds.
PolicyOid Oid(const char* text) {
  PolicyOid oid;
  EXPECT_TRUE(oid.parseText(text)) << text;
  return oid;
}

// The node gets its kind first, then the value its type, and only then the number. A negative
// value is stored as its unsigned 32-bit pattern, -5 as 4294967291, and the Integer type makes the
// writer print the sign again.
PolicyNode IntegerNode(const char* oid, int32_t value) {
  PolicyNode node;
  node.make(kNodeValue);
  node.oid = Oid(oid);
  node.value.make(kTypeInteger);
  node.value.setNumber(static_cast<uint32_t>(value));
  return node;
}

// The length is passed along, so an empty view gives a string that is set and has zero bytes,
// written as "0:", and not an unset value.
PolicyNode StringNode(const char* oid, std::string_view bytes) {
  PolicyNode node;
  node.make(kNodeValue);
  node.oid = Oid(oid);
  node.value.make(kTypeString);
  node.value.setBytes(bytes.data(), static_cast<long>(bytes.size()));
  return node;
}

// Returns the whole output, signature block and header included, so expected texts start with
// kPreamble.
std::string Text(const PolicySet& set, bool with_restrictions) {
  PoolVector<char, kTextTag> out;
  EXPECT_EQ(writePolicyTextToBuffer(set, with_restrictions, &out), PSR_OK);
  return std::string(out.begin(), out.end());
}

// The header is spelled out here instead of taken from kWrittenHeader, so a change of that
// constant shows up as a failure of the exact-output tests.
const std::string kPreamble = std::string(kPlaceholderSignatureBlock) + "8:version1\r\n1\r\n";

TEST(PolicyTextWriter, SingleChainIsOneLine) {
  PolicySet set;
  ASSERT_TRUE(set.insert(IntegerNode("1.3.6.1.4.1.7392.11.1.14.2", 60)));
  // Eleven arcs without a branch and one variable at the end collapse into a single dotted entry
  // with no nesting.
  EXPECT_EQ(Text(set, false), kPreamble + "{1.3.6.1.4.1.7392.11.1.14.2:Integer = 60}\r\n");
}

TEST(PolicyTextWriter, PlaceholderBlockHasThreeLinesOf64Characters) {
  std::string block(kPlaceholderSignatureBlock);
  // Each line is 64 characters and "\r\n", so the lines start at 0, 66 and 132 and the whole block
  // is 198 bytes.
  ASSERT_EQ(block.size(), 3u * 66);
  EXPECT_EQ(block.substr(0, 18), std::string(18, '-'));
  EXPECT_EQ(block.substr(18, 15), "BEGIN SIGNATURE");
  // The last character of the second line is at 66 + 63 = 129, right before its line end.
  EXPECT_EQ(block.substr(66 + 63, 3), "=\r\n");
  EXPECT_EQ(block.substr(132 + 19, 13), "END SIGNATURE");
  PolicySet empty;
  EXPECT_EQ(Text(empty, true), kPreamble);
  PolicyHeader header;
  // The temporary string lives until the end of the full expression, so the view into it is valid
  // for the whole parse.
  ParseOutput back = parsePolicyText(std::string_view(Text(empty, true)).substr(block.size()),
                                     &header, 4);
  EXPECT_EQ(back.error, kTextOk);
  EXPECT_TRUE(back.variables.empty());
}

TEST(PolicyTextWriter, BranchesNestAndTablesSpreadOverLines) {
  PolicySet set;
  ASSERT_TRUE(set.insert(IntegerNode("1.3.1", -5)));
  ASSERT_TRUE(set.insert(StringNode("1.3.2", "")));
  PolicyNode table;
  table.make(kNodeTable);
  table.oid = Oid("1.3.5");
  // An index of -1 appends. Columns come before rows, because a new row gets its cells from the
  // columns: below, the cells are filled without being given a type first.
  ASSERT_TRUE(table.table.insertColumn(kTypeInteger, true, -1));
  ASSERT_TRUE(table.table.insertColumn(kTypeString, false, -1));
  ASSERT_TRUE(table.table.insertRow(-1));
  table.table.cell(0, 0)->setNumber(1);
  table.table.cell(0, 1)->setBytes("a", 1);
  table.table.setTableFlags(kTableFixedSize);
  ASSERT_TRUE(set.insert(std::move(table)));
  PolicyNode empty_table;
  empty_table.make(kNodeTable);
  empty_table.oid = Oid("1.3.6");
  ASSERT_TRUE(empty_table.table.insertColumn(kTypeGauge, false, -1));
  ASSERT_TRUE(set.insert(std::move(empty_table)));
  // The entries come out in identifier order. A table with rows spreads out, with each cell on its
  // own line and the flags after the last row, while a table without rows fits on one line. Inner
  // entries are indented by two blanks, and the table's opening line by four.
  EXPECT_EQ(Text(set, false), kPreamble +
                                  "{1.3\r\n"
                                  "  {1:Integer = -5}\r\n"
                                  "  {2:String = 0:}\r\n"
                                  "    {5:Table(iInteger,String) ={\r\n"
                                  "      {1}\r\n"
                                  "      {1:a}\r\n"
                                  "    }\r\n"
                                  "    (fixedsize)\r\n"
                                  "  }\r\n"
                                  "  {6:Table(Gauge) =}\r\n"
                                  "}\r\n");
}

TEST(PolicyTextWriter, RestrictionsOnlyWhenAsked) {
  PolicySet set;
  PolicyNode node;
  node.make(kNodeValue);
  node.oid = Oid("1.2");
  node.value.make(kTypeInteger);
  // Unset takes away only the value. The range and flags set next still belong to the node and are
  // written when restrictions are asked for.
  markUnset(&node.value);
  // The fields are signedness, minimum and maximum; the minimum is the 32-bit pattern of -3.
  node.value.setRange(PolicyRange{1, static_cast<uint32_t>(-3), 7});
  node.value.setFinal(true);
  node.value.setHidden(true);
  ASSERT_TRUE(set.insert(std::move(node)));
  PolicyNode counter = IntegerNode("1.3", 0);
  // IntegerNode made this an Integer, so it is given its new type before the number and the
  // choices are put in.
  counter.value.make(kTypeCounter);
  counter.value.setNumber(4000000000u);
  // The list belongs to the value, and the pointer is used only until the node is moved into the
  // set.
  PolicyChoiceList* list = counter.value.attachChoices();
  PolicyValue a, b;
  a.make(kTypeCounter);
  a.setNumber(1);
  b.make(kTypeCounter);
  b.setNumber(4000000000u);
  // A choice element can carry restrictions of its own; they are written in parentheses right
  // after that element.
  b.setFinal(true);
  list->append(std::move(a));
  list->append(std::move(b));
  ASSERT_TRUE(set.insert(std::move(counter)));
  // The unset value leaves two blanks after the "=": one that always follows it, and one before
  // the parenthesis.
  EXPECT_EQ(Text(set, true), kPreamble +
                                 "{1\r\n"
                                 "  {2:Integer =  (final,hidden,range:-3:7)}\r\n"
                                 "  {3:Counter = 4000000000 (choice:1:4000000000 (final))}\r\n"
                                 "}\r\n");
  // The same set without restrictions: the unset Integer keeps just the blank after "=", and the
  // choices disappear along with the element's own flag.
  EXPECT_EQ(Text(set, false), kPreamble +
                                  "{1\r\n"
                                  "  {2:Integer = }\r\n"
                                  "  {3:Counter = 4000000000}\r\n"
                                  "}\r\n");
}

// 1.2 holds a value and so cannot enclose 1.2.3, which in turn cannot enclose 1.2.3.4.5. Each is
// written at the top level with its full identifier, and 2.9 stands there because it shares no
// first arc with the others.
TEST(PolicyTextWriter, VariablesBelowAVariableAndSeveralFirstArcsReadBackInPlace) {
  PolicySet set;
  ASSERT_TRUE(set.insert(IntegerNode("1.2", 1)));
  ASSERT_TRUE(set.insert(IntegerNode("1.2.3", 2)));
  ASSERT_TRUE(set.insert(IntegerNode("1.2.3.4.5", 3)));
  ASSERT_TRUE(set.insert(IntegerNode("2.9", 4)));
  std::string text = Text(set, false);
  EXPECT_EQ(text, kPreamble +
                      "{1.2:Integer = 1}\r\n"
                      "{1.2.3:Integer = 2}\r\n"
                      "{1.2.3.4.5:Integer = 3}\r\n"
                      "{2.9:Integer = 4}\r\n");
  // 198 is the size of the signature block. The header stays in the view and is read and dropped
  // by the parser.
  ParseOutput back = parsePolicyText(std::string_view(text).substr(198), nullptr, 4);
  ASSERT_EQ(back.error, kTextOk);
  ASSERT_EQ(back.variables.size(), 4u);
  EXPECT_STREQ(back.variables[1].oid.text(), "1.2.3");
  EXPECT_STREQ(back.variables[3].oid.text(), "2.9");
}

TEST(PolicyTextWriter, BranchesDeeperThanTheReaderNestsAreWrittenSideBySide) {
  // 1.2, 1.1.2, 1.1.1.2, ...: a branch at each of 30 levels.
  PolicySet set;
  std::string oid = "1";
  for (int level = 0; level < 30; ++level) {
    // Every identifier leaves the common stem of 1s one arc later than the one before, which
    // forces a new branch at each level and asks for far more nesting than the reader takes.
    ASSERT_TRUE(set.insert(IntegerNode((oid + ".2").c_str(), level)));
    oid += ".1";
  }
  std::string text = Text(set, false);
  // The outermost entry has no indentation, so the deepest one allowed has two blanks for each of
  // kMaxEntryDepth levels. An entry at that indentation must exist, and none may start one level
  // further in.
  EXPECT_NE(text.find(std::string(2 * kMaxEntryDepth, ' ') + "{"), std::string::npos);
  EXPECT_EQ(text.find(std::string(2 * (kMaxEntryDepth + 1), ' ') + "{"), std::string::npos);
  ParseOutput back =
      parsePolicyText(std::string_view(text).substr(kPlaceholderSignatureBlock.size()), nullptr, 4);
  ASSERT_EQ(back.error, kTextOk) << back.line;
  PolicySet read;
  for (PolicyNode& node : back.variables) ASSERT_TRUE(read.insert(std::move(node)));
  // The count shows that nothing was lost when nesting stopped; the lookups below show that the
  // longer identifiers written side by side still name the right variables.
  ASSERT_EQ(read.count(), 30u);
  oid = "1";
  for (int level = 0; level < 30; ++level) {
    const PolicyNode* node = read.find(Oid((oid + ".2").c_str()));
    ASSERT_NE(node, nullptr) << level;
    EXPECT_EQ(node->value.number(), static_cast<uint32_t>(level));
    oid += ".1";
  }
}

// ---- Round trip over random sets ---------------------------------------------------------------------

class RandomSets {
 public:
  // The seed alone determines the number sequence, so a seed named in a failure message can be run
  // again.
  explicit RandomSets(uint32_t seed) : rng_(seed) {}

  // Gives 0 to n - 1; n must not be 0.
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

  // Three shapes of identifier, each aimed at a different limit of the text form. Short ones are
  // drawn half of the time and often repeat or extend one another, which yields variables below
  // variables.
  PolicyOid randomOid() {
    PolicyOid oid;
    switch (below(4)) {
      case 0: {  // deep branching: nests past the reader's depth limit
        size_t length = 1 + below(40);
        // All arcs are 1 except the last, which is 0 or 2. Identifiers of different lengths
        // therefore leave the same stem at different depths, up to 40 arcs.
        for (size_t i = 0; i < length; ++i) oid.append(i + 1 == length ? 2 * below(2) : 1);
        break;
      }
      case 1:  // long identifiers
        // The length runs from 100 to 128 arcs, the longest identifier the reader accepts.
        for (size_t i = 0, n = 100 + below(29); i < n; ++i) oid.append(below(2));
        break;
      default:  // short, overlapping identifiers
        for (size_t i = 0, n = 1 + below(6); i < n; ++i) oid.append(below(4) == 0 ? rng_() : below(3));
        break;
    }
    return oid;
  }

  // The value must already have been made with this type. Null is never marked unset, because the
  // reader takes its empty definition as a set value and the comparison would then fail.
  void randomPayload(PolicyValue* v, uint16_t type) {
    if (type != kTypeNull && below(6) == 0) {
      markUnset(v);
      return;
    }
    switch (storageOfType(type)) {
      case kStorageOid: {
        PolicyOid oid;
        // The remainder is at most 0xFFFFFFFE, so the wildcard arc, which the reader refuses,
        // cannot come up.
        for (size_t i = 0, n = 1 + below(5); i < n; ++i) oid.append(rng_() % 0xFFFFFFFFu);
        v->setIdentifier(oid);
        break;
      }
      case kStorageBytes: {
        std::string bytes;
        // An address is stored as bytes, but the reader accepts only four decimal parts up to 255
        // without leading zeros, so random bytes would not read back.
        if (type == kTypeIpAddress) {
          bytes = std::to_string(below(256)) + "." + std::to_string(below(256)) + "." +
                  std::to_string(below(256)) + "." + std::to_string(below(256));
        } else {
          // Any byte may occur, among them zeros, braces, slashes and line ends. This checks that
          // the counted form needs no escaping.
          for (size_t i = 0, n = below(20); i < n; ++i) bytes.push_back(static_cast<char>(rng_()));
        }
        v->setBytes(bytes.data(), static_cast<long>(bytes.size()));
        break;
      }
      case kStorageNumber:
        // The full 32 bits are used; for an Integer the upper half comes out as negative numbers.
        v->setNumber(static_cast<uint32_t>(rng_()));
        break;
      default:
        break;
    }
  }

  // A value gets a range, a choice list or neither, but not both, since the reader keeps only one
  // of them. nesting is the number of lists already around the value.
  void randomRestrictions(PolicyValue* v, uint16_t type, int nesting) {
    v->setFinal(below(4) == 0);
    v->setHidden(below(4) == 0);
    bool numeric = storageOfType(type) == kStorageNumber;
    uint32_t pick = below(4);
    if (pick == 0 && numeric) {
      // The signedness must follow the type, because the text does not carry it and the reader
      // derives it. The bounds are not ordered: only their numbers have to survive.
      v->setRange(PolicyRange{type == kTypeInteger ? 1u : 0u, static_cast<uint32_t>(rng_()),
                              static_cast<uint32_t>(rng_())});
    } else if (pick == 1 && nesting < kMaxChoiceNesting) {
      // The list may stay empty, a case that must also read back as a list.
      PolicyChoiceList* list = v->attachChoices();
      for (size_t i = 0, n = below(4); i < n; ++i) {
        PolicyValue e;
        // Elements take the type of the value they restrict; the text names no type for them.
        e.make(type);
        randomPayload(&e, type);
        // The recursion is drawn with a chance of one in three and stops at the nesting limit, so
        // the lists stay within what the reader accepts.
        if (below(3) == 0) randomRestrictions(&e, type, nesting + 1);
        list->append(std::move(e));
      }
    }
  }

  uint16_t randomType() { return static_cast<uint16_t>(1 + below(10)); }

  PolicyNode randomNode() {
    PolicyNode node;
    if (below(5) == 0) {
      node.make(kNodeTable);
      int columns = 1 + static_cast<int>(below(4));
      // The columns are complete before the first row is inserted, so each row has a typed cell
      // for every column.
      for (int c = 0; c < columns; ++c) node.table.insertColumn(randomType(), below(3) == 0, -1);
      int rows = static_cast<int>(below(4));
      for (int r = 0; r < rows; ++r) {
        node.table.insertRow(-1);
        for (int c = 0; c < columns; ++c) {
          PolicyValue* cell = node.table.cell(r, c);
          randomPayload(cell, cell->type());
          if (below(4) == 0) randomRestrictions(cell, cell->type(), 0);
        }
      }
      if (below(2) == 0) node.table.setTableFlags(kTableFixedSize);
    } else {
      node.make(kNodeValue);
      uint16_t type = randomType();
      node.value.make(type);
      randomPayload(&node.value, type);
      randomRestrictions(&node.value, type, 0);
    }
    node.oid = randomOid();
    return node;
  }

 private:
  std::mt19937 rng_;
};

// Type, unset state and value are compared in any case, restrictions only if they were written. An
// ASSERT leaves just this function; callers carry on unless they check for failure themselves.
void ExpectSameValue(const PolicyValue& a, const PolicyValue& b, bool restrictions,
                     const std::string& where) {
  ASSERT_EQ(a.type(), b.type()) << where;
  ASSERT_EQ(a.unset(), b.unset()) << where;
  ASSERT_TRUE(valuesEqual(a, b)) << where;
  if (!restrictions) return;
  ASSERT_EQ(a.restrictionFlags() & kRestrictMask, b.restrictionFlags() & kRestrictMask) << where;
  if (a.range() != nullptr) {
    ASSERT_EQ(a.range()->isSigned, b.range()->isSigned) << where;
    ASSERT_EQ(a.range()->min, b.range()->min) << where;
    ASSERT_EQ(a.range()->max, b.range()->max) << where;
  } else if (a.choices() != nullptr) {
    ASSERT_NE(b.choices(), nullptr) << where;
    ASSERT_EQ(a.choices()->count(), b.choices()->count()) << where;
    // Elements are compared in order and with their own restrictions, which may hold further
    // lists; the place name grows by one word per level.
    for (uint32_t i = 0; i < a.choices()->count(); ++i) {
      ExpectSameValue(a.choices()->at(i), b.choices()->at(i), true, where + " choice");
    }
  }
}

// Equal counts and a match for every written identifier together mean that the two sets hold the
// same variables.
void ExpectSameSet(const PolicySet& written, const PolicySet& read, bool restrictions) {
  ASSERT_EQ(written.count(), read.count());
  written.forEach([&](const PolicyNode& a) {
    const PolicyNode* b = read.find(a.oid);
    std::string where = a.oid.text();
    EXPECT_NE(b, nullptr) << where;
    if (b == nullptr) return false;
    EXPECT_EQ(a.kind, b->kind) << where;
    if (a.kind == kNodeValue) {
      ExpectSameValue(a.value, b->value, restrictions, where);
    } else {
      EXPECT_TRUE(sameShape(a.table, b->table)) << where;
      EXPECT_EQ(a.table.rowCount(), b->table.rowCount()) << where;
      EXPECT_EQ(a.table.tableFlags(), b->table.tableFlags()) << where;
      for (int c = 0; c < a.table.columnCount(); ++c) {
        EXPECT_EQ(a.table.isKeyColumn(c), b->table.isKeyColumn(c)) << where;
      }
      // The row counts were compared with EXPECT, which does not stop, so the loop is bounded by
      // both tables.
      for (int r = 0; r < a.table.rowCount() && r < b->table.rowCount(); ++r) {
        for (int c = 0; c < a.table.columnCount(); ++c) {
          ExpectSameValue(*a.table.cell(r, c), *b->table.cell(r, c), restrictions, where);
        }
      }
    }
    // The enumeration ends at the first difference, so one fault does not bury the log under the
    // rest of the set.
    return !::testing::Test::HasFailure();
  });
}

TEST(PolicyTextWriter, WhatIsWrittenReadsBackAsTheSameSet) {
  for (uint32_t seed = 1; seed <= 60 && !HasFailure(); ++seed) {
    RandomSets random(seed);
    PolicySet set;
    for (size_t i = 0, n = 1 + random.below(80); i < n; ++i) {
      PolicyNode node = random.randomNode();
      // The writer requires a text form for every entry, so the generator is checked against that
      // before its node is used.
      ASSERT_TRUE(nodeHasTextForm(node));
      // Random identifiers may repeat, so the set can hold fewer variables than were inserted. The
      // comparison later uses the set's count and not n.
      ASSERT_TRUE(set.insert(std::move(node)));
    }
    for (bool restrictions : {false, true}) {
      std::string text = Text(set, restrictions);
      PolicyHeader header;
      ParseOutput back = parsePolicyText(
          std::string_view(text).substr(kPlaceholderSignatureBlock.size()), &header, 4);
      ASSERT_EQ(back.error, kTextOk) << "seed " << seed << " line " << back.line;
      PolicySet read;
      for (PolicyNode& node : back.variables) ASSERT_TRUE(read.insert(std::move(node)));
      SCOPED_TRACE("seed " + std::to_string(seed));
      ExpectSameSet(set, read, restrictions);
      // And what is read is written the same way again.
      EXPECT_EQ(Text(read, restrictions), text);
    }
  }
}

// ---- Files ----------------------------------------------------------------------------------------------

class PolicyFileWrite : public ::testing::Test {
 protected:
  // root_ is a member and therefore exists before SetUp runs and until the test is over.
  void SetUp() override { ASSERT_TRUE(platform::files::CreateDirectory("C:\\policy")); }

  // Lists a folder so that a temporary file left beside the target would be noticed. A folder that
  // cannot be listed gives an empty result.
  static std::vector<std::string> FilesIn(const char* folder) {
    std::vector<std::string> names;
    platform::files::WIN32_FIND_DATA data;
    platform::files::FindHandle find =
        platform::files::FindFirstFile(std::string(folder) + "\\*", &data);
    if (find == platform::files::INVALID_FIND_HANDLE) return names;
    // The loop tests at its end because the first call has already filled in one entry.
    do {
      if (data.cFileName != "." && data.cFileName != "..") names.push_back(data.cFileName);
    } while (platform::files::FindNextFile(find, &data));
    platform::files::FindClose(find);
    return names;
  }

  static std::string Contents(const char* path) {
    std::string contents;
    EXPECT_TRUE(platform::files::ReadFileContents(path, &contents));
    return contents;
  }

  testing_support::TempMachineRoot root_;
};

TEST_F(PolicyFileWrite, ReplacesTheFileWhole) {
  PolicySet set;
  ASSERT_TRUE(set.insert(IntegerNode("1.2", 7)));
  ASSERT_TRUE(platform::files::ReplaceFileContents("C:\\policy\\policy.ipf", "old"));
  PolicyFileTarget target{u"\\DosDevices\\C:\\policy\\policy.ipf"};
  EXPECT_EQ(writePolicyFile(target, set, false), PSR_OK);
  EXPECT_EQ(Contents("C:\\policy\\policy.ipf"), kPreamble + "{1.2:Integer = 7}\r\n");
  // The target is the only file left, so the temporary file was renamed over it and not copied
  // from.
  EXPECT_EQ(FilesIn("C:\\policy"), (std::vector<std::string>{"policy.ipf"}));
}

TEST_F(PolicyFileWrite, AKeptHandleIsOpenAgainOnTheNewFile) {
  const char16_t* path = u"\\DosDevices\\C:\\policy\\policy.ipf";
  k::KernelFile kept = k::kNoFile;
  // The handle is opened with share mode 0, and the same mode goes into the target below, so the
  // reopened handle must exclude others just as this one did.
  ASSERT_EQ(k::openFile(path, k::kOpenReadWriteNew, 0, &kept), k::STATUS_SUCCESS);
  PolicySet set;
  ASSERT_TRUE(set.insert(IntegerNode("1.2", 8)));
  PolicyFileTarget target{path, &kept, 0};
  ASSERT_EQ(writePolicyFile(target, set, false), PSR_OK);
  // The write closes the old handle and stores the new one through the pointer, so the variable
  // may hold a different handle from now on.
  ASSERT_NE(kept, k::kNoFile);
  std::string expected = kPreamble + "{1.2:Integer = 8}\r\n";
  // The size is asked through the kept handle; the full new length shows that it refers to the new
  // file and not to the empty one it was opened on.
  EXPECT_EQ(k::fileSize(kept), static_cast<int64_t>(expected.size()));
  // Still held without sharing.
  k::KernelFile other = k::kNoFile;
  EXPECT_EQ(k::openFile(path, k::kOpenRead, 3, &other), k::STATUS_SHARING_VIOLATION);
  // Closed before the contents are read by path, because the handle shares the file with nobody.
  k::closeFile(kept);
  EXPECT_EQ(Contents("C:\\policy\\policy.ipf"), expected);
}

TEST_F(PolicyFileWrite, AReplacedFileKeepsItsOwnerOnlyMode) {
  ASSERT_TRUE(platform::files::ReplaceFileContents("C:\\policy\\policy.ipf", "old"));
  std::string host;
  ASSERT_TRUE(platform::files::MapPath("C:\\policy\\policy.ipf", &host));
  // The mode is set on the host file because chmod knows nothing of the mapped path. A rename puts
  // a different file in place, so the old mode survives only if the writer carries it over.
  ASSERT_EQ(chmod(host.c_str(), 0600), 0);
  PolicySet set;
  ASSERT_TRUE(set.insert(StringNode("1.2", "password")));
  PolicyFileTarget target{u"\\DosDevices\\C:\\policy\\policy.ipf"};
  ASSERT_EQ(writePolicyFile(target, set, false), PSR_OK);
  struct stat st {};
  ASSERT_EQ(stat(host.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Contents("C:\\policy\\policy.ipf"), kPreamble + "{1.2:String = 8:password}\r\n");
}

TEST_F(PolicyFileWrite, FailuresAreReportedAndKeepTheOldFile) {
  PolicySet set;
  ASSERT_TRUE(set.insert(IntegerNode("1.2", 9)));
  // The folder does not exist, so there is no place for the temporary file either.
  PolicyFileTarget missing{u"\\DosDevices\\C:\\nowhere\\policy.ipf"};
  EXPECT_EQ(writePolicyFile(missing, set, false), PSR_FILE_ERROR);

  ASSERT_TRUE(platform::files::ReplaceFileContents("C:\\policy\\policy.ipf", "old"));
  PolicyFileTarget target{u"\\DosDevices\\C:\\policy\\policy.ipf"};
  {
    // Makes allocations with the text tag fail while the block lasts. The text is built before any
    // file is touched, so the old contents must remain and no temporary file may appear.
    k::ScopedPoolFailure fail(0, true, kTextTag);
    EXPECT_EQ(writePolicyFile(target, set, false), PSR_NO_MEMORY);
  }
  EXPECT_EQ(Contents("C:\\policy\\policy.ipf"), "old");
  EXPECT_EQ(FilesIn("C:\\policy"), (std::vector<std::string>{"policy.ipf"}));
}

}  // namespace
}  // namespace policy
