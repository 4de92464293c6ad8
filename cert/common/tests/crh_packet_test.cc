// The request packet and its payloads, byte for byte, and how the readers meet short or lying
// input.
#include "cert/common/crh_packet.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "broker/agentmsg/agentmsg.h"

extern char** environ;

namespace crh {
namespace {

// Bytes from hex digits; blanks are ignored, so vectors can be laid out element by element.
std::string Hex(std::string_view hex) {
  std::string out;
  // Holds the first digit of a pair, or -1 when none is waiting. A blank leaves it alone, so a
  // pair may be split by one; a last digit without a partner adds no byte.
  int high = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

constexpr int64_t kJune1st2001Noon = 991396800;
// Must stay defined above the byte vectors that append it: namespace-scope objects with dynamic
// initialization are built in order of definition within a file, and a string defined later would
// be read before it exists.
const std::string kJune1st2001Text = "2001 Jun  1st, 12:00:00 GMT";  // 27 = 0x1b characters

CertRecord SmallRecord() {
  CertRecord r;
  r.der = Hex("3000");
  r.entry_flags = 0x11;
  r.trusted = true;
  r.trusted_until = kJune1st2001Noon;
  r.path_length = 3;
  // Two bytes, yet written with the length 9: the length of an integer counts bits, and 0x0100 has
  // nine.
  r.trust_number = {0x01, 0x00};
  r.bookkeeping = 0x22;
  r.revoked = true;
  r.revocation_reason = 5;
  r.revocation_text = "kc";
  return r;
}

// The record above: 87 = 0x57 bytes.
const std::string kSmallRecordBytes =
    Hex("00000002 3000  00000011  01") + Hex("0000001b") + kJune1st2001Text +
    Hex("00000000 00000000 00000000  00000003  00000009 0100  00000022  01  00000000  00000005"
        "00000000  00000002") + "kc";

// 33 bytes for constraints with nothing set: two empty time texts, an empty key list, four words,
// a boolean and a second empty list. The first of the four words is ffffffff, not zero, when left
// at its default.
const std::string kEmptyConstraintsBytes =
    Hex("00000000 00000000  00000000  ffffffff 00000000 00000000 00000000 00  00000000");

// One payload kind in both directions. The two functions hold copies of their source value, since
// the locals they capture are gone when PayloadVectors returns.
struct PayloadVector {
  const char* name;
  std::function<std::string()> encode;
  std::function<bool(std::string_view)> decode_equal;  // decodes and compares with the source
  std::string bytes;
};

// Builds each vector from a source value, its encoder, a decoder that compares with the source,
// and bytes written out by hand. Words are big-endian, and strings and lists are preceded by their
// length or count.
std::vector<PayloadVector> PayloadVectors() {
  std::vector<PayloadVector> v;

  CertAddRequest add;
  add.keep_flag = 7;  // written as it is: a u32, not a boolean
  add.record = SmallRecord();
  v.push_back({"cert add", [=] { return EncodeCertAdd(add); },
               [=](std::string_view p) {
                 CertAddRequest got;
                 return DecodeCertAdd(p, &got) && got == add;
               },
               Hex("00000007 00000057") + kSmallRecordBytes});

  const std::string crl = Hex("3003020105");
  v.push_back({"crl add", [=] { return EncodeCrlAdd(crl); },
               [=](std::string_view p) {
                 std::string got;
                 return DecodeCrlAdd(p, &got) && got == crl;
               },
               Hex("00000005 3003020105")});

  SearchRequest search;
  search.constraints.not_before = kJune1st2001Noon;
  search.constraints.keys = {{kKeyDns, "a.example", 0}, {kKeyPublicKeyHash, Hex("0102"), 0}};
  search.constraints.key_usage = 0x80;
  search.constraints.key_type = 1;
  search.constraints.rule = 2;
  search.constraints.group_mode = true;
  search.constraints.second_keys = {{kKeyEmail, "x", 9}};
  v.push_back({"search", [=] { return EncodeSearch(search); },
               [=](std::string_view p) {
                 SearchRequest got;
                 return DecodeSearch(p, &got) && got == search;
               },
               Hex("0000001b") + kJune1st2001Text + Hex("00000000") +
                   Hex("00000002  00000005 00000009") + "a.example" + Hex("00000000") +
                   Hex("0000000d 00000002 0102 00000000") +
                   Hex("ffffffff 00000080 00000001 00000002 01") +
                   Hex("00000001 0000000a 00000001 78 00000009") + Hex("00000000 00000000")});

  SearchPathRequest path;
  path.end_entity.keys = {{kKeyDn, Hex("3000"), 0}};
  // Zero is a time, not the unset state: it is written as the 27-character text of 1970, while the
  // unset not_before beside it is a zero length.
  path.validity.not_after = 0;
  v.push_back({"search path", [=] { return EncodeSearchPath(path); },
               [=](std::string_view p) {
                 SearchPathRequest got;
                 return DecodeSearchPath(p, &got) && got == path;
               },
               kEmptyConstraintsBytes +
                   Hex("00000000 00000000  00000001 00000003 00000002 3000 00000000"
                       "ffffffff 00000000 00000000 00000000 00  00000000") +
                   Hex("00000000 0000001b") + "1970 Jan  1st, 00:00:00 GMT"});

  const std::vector<std::string> names = {"CA one", ""};
  v.push_back({"ca names", [=] { return EncodeCaNames(names); },
               [=](std::string_view p) {
                 std::vector<std::string> got;
                 return DecodeCaNames(p, &got) && got == names;
               },
               Hex("00000002 00000006") + "CA one" + Hex("00000000")});

  CertRequest request;
  request.key_blob = Hex("300100");
  request.identity = {"10.0.0.1", "", "a@b", "CN=x"};
  request.scheme = "rsa-pkcs1-md5";
  v.push_back({"cert request", [=] { return EncodeCertRequest(request); },
               [=](std::string_view p) {
                 CertRequest got;
                 return DecodeCertRequest(p, &got) && got == request;
               },
               Hex("00000003 300100 00000008") + "10.0.0.1" + Hex("00000000 00000003") + "a@b" +
                   Hex("00000004") + "CN=x" + Hex("0000000d") + "rsa-pkcs1-md5"});

  const Identity identity = {"", "host.example", "", "CN=y"};
  v.push_back({"cert request remove", [=] { return EncodeCertRequestRemove(identity); },
               [=](std::string_view p) {
                 Identity got;
                 return DecodeCertRequestRemove(p, &got) && got == identity;
               },
               Hex("00000000 0000000c") + "host.example" + Hex("00000000 00000004") + "CN=y"});

  SearchResult result;
  result.status = 3;
  result.reason = 10;
  result.state_text = "none";
  SearchResultEntry entry;
  entry.record = SmallRecord();
  entry.identifier = 7;
  entry.names = {{kKeyEmail, "a@b", 1}};
  entry.lock_time = 0xFFFFFFFF;
  result.entries = {entry};
  v.push_back({"search result", [=] { return EncodeSearchResult(result); },
               [=](std::string_view p) {
                 SearchResult got;
                 return DecodeSearchResult(p, &got) && got == result;
               },
               Hex("00000001 00000003 0000000a 00000004") + "none" + Hex("00000000 00000057") +
                   kSmallRecordBytes + Hex("00000007  00000001 0000000a 00000003") + "a@b" +
                   Hex("00000001  ffffffff 00000000")});
  return v;
}

TEST(CrhPacketPayloads, EachKindIsWrittenByteForByteAndReadBack) {
  for (const PayloadVector& v : PayloadVectors()) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(v.encode(), v.bytes);
    EXPECT_TRUE(v.decode_equal(v.bytes));
  }
}

TEST(CrhPacketPayloads, EveryTruncationIsRefused) {
  for (const PayloadVector& v : PayloadVectors()) {
    SCOPED_TRACE(v.name);
    // Stops one short of the full size: the shortest prefix tried is empty and the longest lacks
    // only the last byte. Each decoder has to notice the end at whichever field the cut falls in.
    for (size_t n = 0; n < v.bytes.size(); ++n) {
      EXPECT_FALSE(v.decode_equal(std::string_view(v.bytes).substr(0, n))) << "prefix " << n;
    }
  }
}

TEST(CrhPacketPayloads, CountsBeyondTheBytesLeftFailBeforeAnythingIsAllocated) {
  // Two empty time texts and a key list claiming 0xFFFFFFFF keys, in 30 bytes: reserving room
  // for that many keys would abort under the address sanitizer's allocation limit.
  std::string payload = Hex("00000000 00000000 ffffffff") + std::string(18, '\0');
  ASSERT_EQ(payload.size(), 30u);
  SearchRequest search;
  EXPECT_FALSE(DecodeSearch(payload, &search));

  std::vector<std::string> names;
  EXPECT_FALSE(DecodeCaNames(Hex("ffffffff 00000000"), &names));
  EXPECT_FALSE(DecodeCaNames(Hex("00000002 00000000"), &names));  // the second name is missing

  SearchResult result;
  // After the count, status, reason and empty state text only four bytes are left for 0x40000000
  // entries. That count times four is exactly 2^32, which is zero in 32 bits, so a product of that
  // width would not reveal the lie.
  EXPECT_FALSE(DecodeSearchResult(Hex("40000000 00000000 00000000 00000000 00000000"), &result));

  // A string longer than what follows.
  std::string crl;
  EXPECT_FALSE(DecodeCrlAdd(Hex("7fffffff 3000"), &crl));
}

TEST(CrhPacketPayloads, SearchResultSkipsEntriesOfAnotherKind) {
  SearchResult got;
  // Two entries of kinds 4 and 1, each just its kind word. The decoder steps over them without
  // expecting a body, still succeeds, and leaves the list empty.
  ASSERT_TRUE(DecodeSearchResult(Hex("00000002 00000000 00000000 00000000  00000004  00000001"),
                                 &got));
  EXPECT_TRUE(got.entries.empty());
}

TEST(CrhPacketPayloads, BooleansAndIntegersKeepTheirWireRules) {
  Writer w;
  w.Boolean(0x100);  // any nonzero value is written as 1
  // Leading zero bytes are dropped, and the length counts bits: 0x80 is 8 bits, so 00000008 and
  // one byte. An integer without bytes gives a zero length alone.
  w.Integer({0x00, 0x00, 0x80});
  w.Integer({});
  EXPECT_EQ(w.bytes(), Hex("01 00000008 80 00000000"));
  const std::string bytes = Hex("02 0000000c 0fff");
  Reader r(bytes);
  bool b = false;
  std::vector<uint8_t> magnitude;
  EXPECT_TRUE(r.Boolean(&b));
  EXPECT_TRUE(b);
  EXPECT_TRUE(r.Integer(&magnitude));
  EXPECT_EQ(magnitude, (std::vector<uint8_t>{0x0f, 0xff}));
}

TEST(CrhPacketCodec, HeaderIsWrittenByteForByte) {
  Packet p;
  p.message_number = 41;
  p.request_type = CRH_REQUEST_SEARCH;
  p.status = CERTLINK_E_FAILED;
  p.spare = 7;
  p.payload = "ab";
  // Six big-endian words, 24 bytes, come before the payload: version, number, type, status, spare
  // and payload length. 41 is 0x29, and the version 1 is the packet's default.
  const std::string bytes = crh_packet_encode(&p);
  EXPECT_EQ(bytes, Hex("00000001 00000029 00000002 84090005 00000007 00000002 6162"));

  Packet got;
  ASSERT_EQ(crh_packet_decode(bytes.data(), bytes.size(), &got), 0u);
  EXPECT_EQ(got.version, 1u);
  EXPECT_EQ(got.message_number, 41u);
  EXPECT_EQ(got.request_type, 2u);
  EXPECT_EQ(got.status, CERTLINK_E_FAILED);
  EXPECT_EQ(got.spare, 7u);
  EXPECT_EQ(got.payload, "ab");
}

TEST(CrhPacketCodec, ShortPacketsFailAndTrailingBytesAndOtherVersionsPass) {
  Packet p;
  p.payload = "xyz";
  const std::string bytes = crh_packet_encode(&p);
  Packet got;
  for (size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_EQ(crh_packet_decode(bytes.data(), n, &got), CERTLINK_E_FAILED) << n;
  }
  std::string longer = bytes + "trailing";
  // Offset 3 is the low byte of the big-endian version word. The payload length still says 3, so
  // the eight bytes of "trailing" stay out of the payload.
  longer[3] = 9;  // version 9: not checked
  ASSERT_EQ(crh_packet_decode(longer.data(), longer.size(), &got), 0u);
  EXPECT_EQ(got.version, 9u);
  EXPECT_EQ(got.payload, "xyz");
  EXPECT_EQ(crh_packet_decode(nullptr, 0, &got), CERTLINK_E_FAILED);
}

TEST(CrhPacketCodec, ResultCodesFromManagerStatuses) {
  // 9, 11 and 12 share one code, but 10 between them falls to the general failure, so the mapping
  // goes by single values and not by a range.
  const struct {
    uint32_t status;
    uint32_t code;
  } cases[] = {{0, 0},
               {9, CERTLINK_E_CM},
               {11, CERTLINK_E_CM},
               {12, CERTLINK_E_CM},
               {17, CERTLINK_E_CM_SEVERE},
               {1, CERTLINK_E_FAILED},
               {10, CERTLINK_E_FAILED},
               {0xFFFFFFFF, CERTLINK_E_FAILED}};
  for (const auto& c : cases) EXPECT_EQ(crh_result_code(c.status), c.code) << c.status;
}

TEST(CrhPacketCounter, NewNumbersStepByOneAndWrapAfter7FFFFFFE) {
  // The counter belongs to the whole process and other tests move it, so it is set before numbers
  // are compared.
  SetNextMessageNumberForTesting(0x7FFFFFFD);
  Packet p;
  std::vector<uint32_t> numbers;
  for (int i = 0; i < 3; ++i) {
    p.status = CRH_STATUS_NEW_ID;
    // With CRH_STATUS_NEW_ID the encoder draws a number and stores it in the packet it was given,
    // replacing 12345; the caller learns from there which number went out.
    p.message_number = 12345;
    const std::string bytes = crh_packet_encode(&p);
    Packet got;
    ASSERT_EQ(crh_packet_decode(bytes.data(), bytes.size(), &got), 0u);
    EXPECT_EQ(got.message_number, p.message_number);
    EXPECT_EQ(got.status, CRH_STATUS_NEW_ID);
    numbers.push_back(p.message_number);
  }
  EXPECT_EQ(numbers, (std::vector<uint32_t>{0x7FFFFFFD, 0x7FFFFFFE, 0}));

  // Any other status keeps the caller's number and does not move the counter.
  p.status = 0;
  p.message_number = 41;
  crh_packet_encode(&p);
  EXPECT_EQ(p.message_number, 41u);
  EXPECT_EQ(NextMessageNumber(), 1u);
}

TEST(CrhPacketCounter, ThreadsNeverShareANumber) {
  SetNextMessageNumberForTesting(100);
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::vector<uint32_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&taken, t] {
      // No lock is needed here: the outer vector keeps its size and each thread appends to its own
      // list. The lists are read after the joins.
      for (int i = 0; i < kEach; ++i) taken[t].push_back(NextMessageNumber());
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<bool> seen(kThreads * kEach, false);
  for (const auto& list : taken) {
    for (uint32_t n : list) {
      // The range is asserted before n - 100 is used as an index. 4 * 500 = 2000 distinct numbers
      // within 100 to 2099 also mean that none was left out.
      ASSERT_GE(n, 100u);
      ASSERT_LT(n, 100u + kThreads * kEach);
      EXPECT_FALSE(seen[n - 100]) << n;
      seen[n - 100] = true;
    }
  }
}

// Run by the next test in fresh processes: prints the first number the process hands out.
TEST(CrhPacketCounter, PrintFirstNumber) {
  // An ordinary run skips this; the variable is set for the spawned copy, whose counter no test
  // has set.
  if (std::getenv("CRH_PRINT_FIRST_NUMBER") == nullptr) GTEST_SKIP() << "helper of the next test";
  std::printf("first=%u\n", NextMessageNumber());
}

// Runs this same test program again with a filter for the printing test and reads its standard
// output through a pipe. Gives "first=" and the number, or an empty string when the pipe, the
// spawn or the search for that text fails.
std::string FirstNumberOfAFreshProcess() {
  int fds[2];
  if (pipe(fds) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string self = "/proc/self/exe";
  char filter[] = "--gtest_filter=CrhPacketCounter.PrintFirstNumber";
  char* argv[] = {self.data(), filter, nullptr};
  std::vector<std::string> env_strings = {"CRH_PRINT_FIRST_NUMBER=1"};
  for (char** e = environ; *e != nullptr; ++e) env_strings.push_back(*e);
  // Pointers are taken once env_strings is complete, as a later push_back could move the strings
  // and leave them dangling.
  std::vector<char*> env;
  for (std::string& s : env_strings) env.push_back(s.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to go before the read loop, or the pipe would never report its end.
  // Reading to that end before waitpid keeps a child with much output from blocking on a full
  // pipe.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while (rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
  close(fds[0]);
  if (rc == 0) waitpid(pid, nullptr, 0);
  const size_t at = out.find("first=");
  if (at == std::string::npos) return "";
  return out.substr(at, out.find('\n', at) - at);
}

TEST(CrhPacketCounter, FreshProcessesStartAtUnpredictableNumbers) {
  // Numbers that start at 0 in every process let any module answer a pending request by guessing;
  // two processes starting at the same number (chance 2^-31) would fail this test.
  const std::string a = FirstNumberOfAFreshProcess();
  const std::string b = FirstNumberOfAFreshProcess();
  // Checked first because one empty result and one good one would differ and satisfy the last
  // comparison.
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace crh
