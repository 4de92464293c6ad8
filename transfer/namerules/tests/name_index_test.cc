// The name cache, LastUsedNameRecord and the index-file scanner.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "transfer/namerules/comm_dir_config.h"
#include "transfer/namerules/name_index.h"

namespace namerules {
namespace {

// These tests cover the fixed-size record that carries a last used name, the scanner that finds a
// host in the lines of an index file, and the cache that stores such records by host. OwnedRecord
// builds a record with its own copies of the host names, EncodeRecord and DecodeRecord turn it
// into bytes and back, and CNameIndex stores, fetches and forgets it. The cache has to be set up
// from a loaded configuration first, because only indexed types are accepted.
TEST(LastUsedNameRecordTest, SizeIsAWireConstant) {
  // Three 16-bit fields take 6 bytes, the host pointer 4 and the three texts 3120, which makes
  // 3130. The pointer's share is fixed at 4 bytes even where pointers are wider.
  EXPECT_EQ(NAMERULES_LAST_USED_NAME_RECORD_SIZE, 3 * 2 + 4 + 3 * 1040);
  // The temporary vector is gone after this statement. That is fine only because OwnedRecord
  // copies the host strings.
  OwnedRecord r(5, 1, std::vector<const char*>{"ws1"}.data());
  SetRecordText(r.get()->hostFolder, "pkg\\ws1");
  SetRecordText(r.get()->lastNumber, "41");
  auto bytes = EncodeRecord(*r.get());
  ASSERT_EQ(bytes.size(), 3130u);
  // The size is written low byte first: 3130 is 0x0C3A, so the bytes are 0x3A and 0x0C.
  EXPECT_EQ(bytes[0], 3130 & 0xFF);
  EXPECT_EQ(bytes[1], 3130 >> 8);
  EXPECT_EQ(bytes[2], 5);
  EXPECT_EQ(bytes[4], 1);
  // The texts start at offset 10, after the 6 bytes of numbers and the 4 of the pointer. The
  // second one follows 1040 bytes later.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[10])), "pkg\\ws1");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[10 + 1040])), "41");

  LastUsedNameRecord back{};
  ASSERT_TRUE(DecodeRecord(std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                            bytes.size()),
                           &back));
  EXPECT_EQ(back.type, 5);
  EXPECT_EQ(back.hostCount, 1);
  char** decoded_hosts = back.hosts;  // a packed member: read it by value
  // A pointer means nothing after transport, so it is cleared while hostCount keeps its 1. Code
  // that receives a decoded record must not use the count to walk hosts.
  EXPECT_EQ(decoded_hosts, nullptr);
  EXPECT_STREQ(back.hostFolder, "pkg\\ws1");
  EXPECT_STREQ(back.lastNumber, "41");
  EXPECT_STREQ(back.indexFile, "");
  // 3128 is 0x0C38 and shares its high byte with 3130, so changing the low byte is enough to
  // falsify the size field. The buffer still has the right length, yet decoding fails.
  bytes[0] = 3128 & 0xFF;
  EXPECT_FALSE(DecodeRecord(std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                             bytes.size()),
                            &back));
  EXPECT_FALSE(DecodeRecord("short", &back));
}

TEST(LastUsedNameRecordTest, OwnedRecordCopiesAndCutsHosts) {
  std::string longhost(2000, 'h');
  const char* hosts[] = {"ws1", longhost.c_str()};
  OwnedRecord r(3, 2, hosts);
  EXPECT_EQ(r.get()->size, 3130);
  char** copied = r.get()->hosts;
  ASSERT_NE(copied, nullptr);
  EXPECT_STREQ(r.get()->hosts[0], "ws1");
  // A host is cut to 1039 characters, which leaves room for the terminator in 1040 bytes.
  EXPECT_EQ(strlen(r.get()->hosts[1]), 1039u);
  EXPECT_NE(r.get()->hosts[0], hosts[0]);
  OwnedRecord none(3, 0, nullptr);
  char** no_hosts = none.get()->hosts;
  EXPECT_EQ(no_hosts, nullptr);
}

std::vector<std::string> Lines(std::initializer_list<const char*> l) {
  return std::vector<std::string>(l.begin(), l.end());
}

TEST(IndexScanTest, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> hosts;
    IndexLookup::Kind kind;
    const char* value;
  } cases[] = {
      {"folder", Lines({"Hws1\n", "Lpkg\\ws1\n"}), {"ws1"}, IndexLookup::kFolder, "pkg\\ws1"},
      {"chain", Lines({"Hws1\n", "Lgroup2.IDX\n"}), {"ws1"}, IndexLookup::kChain, "group2.IDX"},
      {"exact case", Lines({"HWS1\n", "Lbig\n"}), {"ws1.example", "WS1"}, IndexLookup::kFolder,
       "big"},
      {"case differs", Lines({"Hws1\n", "Lx\n"}), {"WS1"}, IndexLookup::kNoMatch, ""},
      {"first line in file order wins", Lines({"Hb\n", "Lfb\n", "Ha\n", "Lfa\n"}), {"a", "b"},
       IndexLookup::kFolder, "fb"},
      {"other lines skipped", Lines({"# comment\n", "Lstray\n", "Hws1\n", "Lok\n"}), {"ws1"},
       IndexLookup::kFolder, "ok"},
      {"missing L", Lines({"Hws1\n", "Hws2\n"}), {"ws1"}, IndexLookup::kMissingL, ""},
      {"missing L at end", Lines({"Hws1\n"}), {"ws1"}, IndexLookup::kMissingL, ""},
      {"idx alone chains", Lines({"Hws1\n", "Lidx\n"}), {"ws1"}, IndexLookup::kChain, "idx"},
      {"two characters are a folder", Lines({"Hws1\n", "Ldx\n"}), {"ws1"}, IndexLookup::kFolder,
       "dx"},
      {"climbing folder", Lines({"Hws1\n", "L..\\..\\etc\n"}), {"ws1"}, IndexLookup::kUnsafe,
       "..\\..\\etc"},
      {"rooted folder", Lines({"Hws1\n", "L\\etc\n"}), {"ws1"}, IndexLookup::kUnsafe, "\\etc"},
      {"chain with a path", Lines({"Hws1\n", "Lsub\\other.idx\n"}), {"ws1"},
       IndexLookup::kUnsafe, "sub\\other.idx"},
      {"no line end", Lines({"Hws1\n", "Lfolder"}), {"ws1"}, IndexLookup::kFolder, "folder"},
  };
  for (const Case& c : cases) {
    // The order of lines in the file decides, not the order of hosts: for hosts a and b, the "Hb"
    // line comes first and gives fb. A value chains to another file when its last three characters
    // are "idx" in any case, so "idx" alone chains and "dx" is a folder.
    IndexLookup r = ScanIndex(c.lines, c.hosts);
    EXPECT_EQ(r.kind, c.kind) << c.name;
    // For the two skipped kinds the table has no value to compare. An unsafe entry does return the
    // refused text.
    if (c.kind != IndexLookup::kNoMatch && c.kind != IndexLookup::kMissingL) {
      EXPECT_EQ(r.value, c.value) << c.name;
    }
  }
}

// Type 5 is indexed (method 2) and type 6 is not (method 1), so both the accepted and the refused
// path can be tested with one configuration.
class NameIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(config_.Load("[Packages]\nParams=TypeID,Method,SubDir,ProvideName\n"
                           "Type1=5,2,1,1\nType2=6,1,1,0\n[Dirs]\nDir1=in\n"),
              0);
    ASSERT_TRUE(index_.SetUp(config_));
  }
  CCommDirConfig config_;
  CNameIndex index_;
};

TEST_F(NameIndexTest, StoreFetchForget) {
  const char* hosts[] = {"ws1.example", "WS1"};
  OwnedRecord r(5, 2, hosts);
  SetRecordText(r.get()->hostFolder, "pkg\\ws1");
  SetRecordText(r.get()->lastNumber, "41");
  // The record is stored under both of its hosts, so either name alone finds it later.
  ASSERT_EQ(index_.Store(r.get()), 0);

  const char* other[] = {"ws1"};  // the cache compares without regard to case
  OwnedRecord f(5, 1, other);
  ASSERT_EQ(index_.Fetch(f.get()), 0);
  EXPECT_STREQ(f.get()->hostFolder, "pkg\\ws1");
  EXPECT_STREQ(f.get()->lastNumber, "41");

  const char* unknown[] = {"nobody"};
  OwnedRecord u(5, 1, unknown);
  EXPECT_EQ(index_.Fetch(u.get()), -10);

  OwnedRecord empty_folder(5, 1, unknown);
  // Storing a record with no folder reports success but keeps nothing that can be fetched, so the
  // host is still unknown afterwards.
  ASSERT_EQ(index_.Store(empty_folder.get()), 0);
  EXPECT_EQ(index_.Fetch(u.get()), -10);

  // Forgetting removes every host of the record, and only those.
  ASSERT_EQ(index_.Forget(f.get()), 0);
  const char* second[] = {"ws1.example"};
  OwnedRecord still(5, 1, second);
  EXPECT_EQ(index_.Fetch(still.get()), 0);
  // r lists both hosts, one of them already forgotten, and the call still succeeds.
  ASSERT_EQ(index_.Forget(r.get()), 0);
  EXPECT_EQ(index_.Fetch(still.get()), -10);
}

TEST_F(NameIndexTest, ResultCodes) {
  const char* hosts[] = {"ws1"};
  EXPECT_EQ(index_.Store(nullptr), -3);
  OwnedRecord not_indexed(6, 1, hosts);
  EXPECT_EQ(index_.Store(not_indexed.get()), -6);
  OwnedRecord bad_size(5, 1, hosts);
  // The size field is checked before the record is used, in Store as well as in Fetch, so a caller
  // built with another layout gets -8.
  bad_size.get()->size = 3128;
  EXPECT_EQ(index_.Store(bad_size.get()), -8);
  EXPECT_EQ(index_.Fetch(bad_size.get()), -8);
  OwnedRecord no_hosts(5, 0, nullptr);
  EXPECT_EQ(index_.Store(no_hosts.get()), -3);

  std::string t;
  // An indexed type without a number yet gives -13, which differs from the -6 of a type that is
  // not indexed.
  EXPECT_EQ(index_.GetTypeNumber(5, &t), -13);
  EXPECT_EQ(index_.SetTypeNumber(5, "12"), 0);
  EXPECT_EQ(index_.GetTypeNumber(5, &t), 0);
  EXPECT_EQ(t, "12");
  EXPECT_EQ(index_.GetTypeNumber(6, &t), -6);

  // SetUp was not called on this index, so even a valid record is refused with -15.
  CNameIndex empty;
  OwnedRecord r(5, 1, hosts);
  EXPECT_EQ(empty.Store(r.get()), -15);
}

}  // namespace
}  // namespace namerules
