// The lazy rewrite of the incremental policy, end to end: what a store wrote is what a fresh store
// loads from the file at the next start.
#include <gtest/gtest.h>

#include <string>

#include "driver/policy/store/policy_store.h"
#include "driver/policy/text/policy_text_parser.h"
#include "driver/policy/text/policy_text_writer.h"
#include "platform/files/files.h"
#include "tests/support/temp_root.h"

namespace policy {
namespace {

const char kDefinitions[] =
    "{1.3.6.1.4.1.7392"
    "  {11.1 {14 {2:Integer = 60} {2.1:String = 0:} {2.1.5:IpAddress = 10.0.0.1}}"
    "        {16:Table(iInteger, String) = {{1}{3:one}}}"
    "        {16.3:Counter = 1}}"
    "  {17.1:OID = 1.3}"
    "}"
    "{2.5:Integer = 0}";

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a parse
// error the returned set is empty, since the parser drops its variables.
PolicySet SetFromText(std::string_view text) {
  ParseOutput out = parsePolicyText(text, nullptr, 1);
  EXPECT_EQ(out.error, kTextOk) << out.line;
  PolicySet set;
  for (PolicyNode& node : out.variables) EXPECT_TRUE(set.insert(std::move(node)));
  return set;
}

// For texts with one variable. at() throws when there is none, instead of reading past the end.
PolicyNode Node(std::string_view text) {
  ParseOutput out = parsePolicyText(text, nullptr, 1);
  EXPECT_EQ(out.error, kTextOk) << text;
  return std::move(out.variables.at(0));
}

// Adapts the buffered file to the parser's character callback; each call advances the file's own
// position.
int ReadBuffered(void* context) {
  return static_cast<platform::kernel::BufferedFile*>(context)->getByte();
}

TEST(IncrementalRewrite, AFreshStoreLoadsWhatTheStoreWrote) {
  testing_support::TempMachineRoot root;
  ASSERT_TRUE(platform::files::CreateDirectory("C:\\policy"));
  const std::u16string path = u"\\DosDevices\\C:\\policy\\policy.ipf";

  PolicyStore store;
  store.setIncrementalFileState(PSR_OK);
  // The path is captured by reference, which works because it is declared before the store and so
  // outlives it. The target names no kept handle, and restrictions are left out of the text.
  store.setIncrementalWriter([&path](const PolicySet& set) {
    PolicyFileTarget target{path};
    return writePolicyFile(target, set, false);
  });
  {
    // The inner block ends the exclusive hold before the variables are set one by one.
    PolicyStoreExclusiveHold hold(&store);
    ASSERT_TRUE(store.addDefinitionFile(SetFromText(kDefinitions), u"defs.qpf"));
  }
  // The string value is the six bytes "a b}{c": its braces must survive as data. The other values
  // include a counter above the signed range, a negative integer and a table that gains a second
  // row.
  for (const char* text : {"{1.3.6.1.4.1.7392.11.1.14.2:Integer = 61}",
                           "{1.3.6.1.4.1.7392.11.1.14.2.1:String = 6:a b}{c}",
                           "{1.3.6.1.4.1.7392.11.1.14.2.1.5:IpAddress = 192.168.1.20}",
                           "{1.3.6.1.4.1.7392.11.1.16:Table(iInteger, String) = {{1}{3:uno}} {{2}{0:}}}",
                           "{1.3.6.1.4.1.7392.11.1.16.3:Counter = 4000000000}",
                           "{1.3.6.1.4.1.7392.17.1:OID = 1.3.6.1.99}", "{2.5:Integer = -7}"}) {
    ASSERT_EQ(store.setVariable(Node(text), false, nullptr), PSR_OK) << text;
  }
  ASSERT_EQ(store.writeIncremental(), PSR_OK);

  // The next start: read the file as the loader does, after its signature block.
  platform::kernel::BufferedFile file;
  ASSERT_EQ(file.openForReading(path, 0), platform::kernel::STATUS_SUCCESS);
  // Consumes the signature block from the same position the parser continues at. The header is
  // left for the parser, which reads and drops it, and line counting starts at 4 because three
  // lines are gone.
  for (size_t i = 0; i < kPlaceholderSignatureBlock.size(); ++i) file.getByte();
  ParseOutput loaded = parsePolicyText(&ReadBuffered, &file, nullptr, 4);
  ASSERT_EQ(loaded.error, kTextOk) << loaded.line;
  PolicySet set;
  for (PolicyNode& node : loaded.variables) ASSERT_TRUE(set.insert(std::move(node)));

  PolicyStore fresh;
  fresh.setIncrementalFileState(PSR_OK);
  PolicyStoreExclusiveHold hold(&fresh);
  ASSERT_TRUE(fresh.addDefinitionFile(SetFromText(kDefinitions), u"defs.qpf"));
  // The fresh store has the same definitions, so a false result would mean that a variable changed
  // on its way through the file.
  EXPECT_TRUE(fresh.installIncremental(std::move(set), nullptr));  // nothing dropped

  PolicyStoreSharedHold old_hold(&store);
  // Equal counts, together with finding each written identifier below, show that neither set holds
  // anything extra.
  ASSERT_EQ(fresh.incrementalSet().count(), store.incrementalSet().count());
  store.incrementalSet().forEach([&](const PolicyNode& written) {
    const PolicyNode* read = fresh.incrementalSet().find(written.oid);
    EXPECT_NE(read, nullptr) << written.oid.text();
    // Returning true goes on with the enumeration, so one missing variable does not hide the
    // others.
    if (read == nullptr) return true;
    EXPECT_EQ(read->kind, written.kind);
    if (written.kind == kNodeValue) {
      EXPECT_EQ(read->value.type(), written.value.type()) << written.oid.text();
      EXPECT_TRUE(valuesEqual(read->value, written.value)) << written.oid.text();
    } else {
      EXPECT_EQ(read->table.rowCount(), written.table.rowCount());
      for (int r = 0; r < written.table.rowCount(); ++r) {
        for (int c = 0; c < written.table.columnCount(); ++c) {
          EXPECT_TRUE(valuesEqual(*read->table.cell(r, c), *written.table.cell(r, c)));
        }
      }
    }
    return true;
  });
}

}  // namespace
}  // namespace policy
