// The I/O controls of the policy store driver, hosted in-process.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "driver/policy/frame/tests/frame_fixture.h"

namespace policy::testing {
namespace {

constexpr char kRange[] = "1.3.6.1.4.1.7392.11.1.14.2";
constexpr char kString[] = "1.3.6.1.4.1.7392.11.1.15";
constexpr char kFinal[] = "1.3.6.1.4.1.7392.11.1.16";
constexpr char kPlain[] = "1.3.6.1.4.1.7392.11.1.17";
constexpr char kSecret[] = "1.3.6.1.4.1.7392.11.1.18";

// A list taken off a handle's queue: its sequence number and entry count (0 for the lost-lists
// mark).
struct Taken {
  uint32_t sequence;
  uint16_t entries;
  bool operator==(const Taken&) const = default;
};
// A wide item of the file-information query as text.
std::u16string Wide(const std::vector<uint8_t>& bytes) {
  std::u16string text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) text.push_back(U16(bytes.data() + i));
  return text;
}

void PrintTo(const Taken& t, std::ostream* os) { *os << "{" << t.sequence << ", " << t.entries << "}"; }

class FrameTest : public ::testing::Test {
 protected:
  platform::ManualClock clock_;
  platform::ScopedClockForTesting use_clock_{&clock_};
  Machine machine_;
  LoadedDriver drv_;

  Reply Get(FILE_OBJECT* f, const char* oid, size_t out = 256, bool plain = false) {
    return drv_.call(f, plain ? IOCTL_POLICY_GET_VALUE_PLAIN : IOCTL_POLICY_GET_VALUE,
                     Packed(oid), out);
  }
  Reply Set(FILE_OBJECT* f, const std::vector<uint8_t>& record,
            const std::vector<uint8_t>& input = {}) {
    return drv_.call(f, IOCTL_POLICY_SET_VALUE, input, 0, &record);
  }
  // The sequence numbers of the lists queued for `f`, drained.
  std::vector<uint32_t> Drain(FILE_OBJECT* f) {
    std::vector<uint32_t> seqs;
    for (int i = 0; i < 1000; ++i) {
      std::vector<uint8_t> sel0 = {0, 0};
      Reply r = drv_.call(f, IOCTL_POLICY_GET_CHANGES, sel0, 4096);
      EXPECT_EQ(r.status, STATUS_SUCCESS);
      if (r.out.empty()) break;
      seqs.push_back(platform::GetLE32(r.out.data()));
    }
    return seqs;
  }
  // The lists queued for `f`, drained.
  std::vector<Taken> DrainLists(FILE_OBJECT* f) {
    std::vector<Taken> lists;
    for (int i = 0; i < 1000; ++i) {
      std::vector<uint8_t> sel0 = {0, 0};
      Reply r = drv_.call(f, IOCTL_POLICY_GET_CHANGES, sel0, 4096);
      EXPECT_EQ(r.status, STATUS_SUCCESS);
      if (r.out.empty()) break;
      EXPECT_GE(r.out.size(), kChangeListHeaderSize);
      lists.push_back({platform::GetLE32(r.out.data()), U16(r.out.data() + 4)});
    }
    return lists;
  }
  int32_t GetInt(FILE_OBJECT* f, const char* oid) {
    Reply r = Get(f, oid);
    PolicyNode node;
    uint16_t flags = 0;
    EXPECT_EQ(decodeRecord(&node, r.out.data(), r.out.size(), &flags), DecodeResult::kOk);
    return static_cast<int32_t>(node.value.number());
  }
};


TEST_F(FrameTest, ControlTableOfBuffersAndStatuses) {
  FILE_OBJECT* h = drv_.open();
  ASSERT_NE(h, nullptr);
  std::vector<uint8_t> oid = Packed(kPlain);
  std::vector<uint8_t> sel1 = {1, 0};
  std::vector<uint8_t> one_byte = {1};
  std::vector<uint8_t> too_many_arcs;
  platform::AppendLE16(&too_many_arcs, 129);
  too_many_arcs.resize(2 + 4 * 129, 1);
  std::vector<uint8_t> short_arcs = {3, 0, 1, 0, 0, 0};
  struct Case {
    const char* name;
    uint32_t code;
    std::vector<uint8_t> input;
    size_t out;
    NTSTATUS status;
    size_t bytes;
  };
  const Case cases[] = {
      {"version", IOCTL_POLICY_GET_VERSION, {}, 4, STATUS_SUCCESS, 4},
      {"version short", IOCTL_POLICY_GET_VERSION, {}, 3, STATUS_INVALID_PARAMETER, 0},
      {"version neither", IOCTL_POLICY_GET_VERSION | 3, {}, 4, STATUS_INVALID_DEVICE_REQUEST, 0},
      {"function past the table", 0xA0286034, {}, 4, STATUS_INVALID_DEVICE_REQUEST, 0},
      {"other device type", 0xA0292000, {}, 4, STATUS_INVALID_DEVICE_REQUEST, 0},
      {"get no input", IOCTL_POLICY_GET_VALUE, {}, 64, STATUS_INVALID_PARAMETER, 0},
      {"get one byte", IOCTL_POLICY_GET_VALUE, one_byte, 64, STATUS_INVALID_PARAMETER, 0},
      {"get 129 arcs", IOCTL_POLICY_GET_VALUE, too_many_arcs, 64, STATUS_INVALID_PARAMETER, 0},
      {"get arcs cut", IOCTL_POLICY_GET_VALUE, short_arcs, 64, STATUS_INVALID_PARAMETER, 0},
      {"get output 11", IOCTL_POLICY_GET_VALUE, oid, 11, STATUS_INVALID_PARAMETER, 0},
      {"get wildcard", IOCTL_POLICY_GET_VALUE, Packed("1.3.*"), 64, STATUS_INVALID_PARAMETER, 0},
      {"plain output 11", IOCTL_POLICY_GET_VALUE_PLAIN, oid, 11, STATUS_INVALID_PARAMETER, 0},
      {"set no output", IOCTL_POLICY_SET_VALUE, {}, 0, STATUS_INVALID_PARAMETER, 0},
      {"set garbage", IOCTL_POLICY_SET_VALUE, {}, 16, STATUS_INVALID_PARAMETER, 0},
      {"set many short", IOCTL_POLICY_SET_VALUES, {}, 7, STATUS_INVALID_PARAMETER, 0},
      {"import short input", IOCTL_POLICY_IMPORT_FILE, std::vector<uint8_t>(519), 8,
       STATUS_INVALID_PARAMETER, 0},
      {"import type 1 unstaged", IOCTL_POLICY_IMPORT_FILE, FileRequest(1, u"C:\\x"), 8,
       STATUS_INVALID_PARAMETER, 0},
      {"import bad bit", IOCTL_POLICY_IMPORT_FILE, FileRequest(0x4000, u"C:\\x"), 8,
       STATUS_INVALID_PARAMETER, 0},
      {"import type 3", IOCTL_POLICY_IMPORT_FILE, FileRequest(0x1003, u"C:\\x"), 8,
       STATUS_INVALID_PARAMETER, 0},
      {"import relative", IOCTL_POLICY_IMPORT_FILE, FileRequest(0x1002, u"x.qpf"), 8,
       STATUS_INVALID_PARAMETER, 0},
      {"import output 7", IOCTL_POLICY_IMPORT_FILE, FileRequest(0x1002, u"C:\\x"), 7,
       STATUS_INVALID_PARAMETER, 0},
      {"export definitions", IOCTL_POLICY_EXPORT_TEXT, FileRequest(2, u"C:\\x"), 4,
       STATUS_INVALID_PARAMETER, 0},
      {"export output 3", IOCTL_POLICY_EXPORT_TEXT, FileRequest(1, u"C:\\x"), 3,
       STATUS_INVALID_PARAMETER, 0},
      {"info no input", IOCTL_POLICY_GET_FILE_INFO, {}, 64, STATUS_INVALID_PARAMETER, 0},
      {"info unknown", IOCTL_POLICY_GET_FILE_INFO, {7, 0}, 64, STATUS_INVALID_PARAMETER, 0},
      {"info 35 no index", IOCTL_POLICY_GET_FILE_INFO, {35, 0}, 64, STATUS_INVALID_PARAMETER, 0},
      {"info 35 past end", IOCTL_POLICY_GET_FILE_INFO, {35, 0, 9, 0}, 64,
       STATUS_INVALID_PARAMETER, 0},
      {"info 1 short", IOCTL_POLICY_GET_FILE_INFO, {1, 0}, 3, STATUS_BUFFER_TOO_SMALL, 0},
      {"info length only", IOCTL_POLICY_GET_FILE_INFO, {1, 0x80}, 4, STATUS_SUCCESS, 4},
      {"info staged none", IOCTL_POLICY_GET_FILE_INFO, {3, 0x40}, 64, STATUS_SUCCESS, 0},
      {"info staged none, count", IOCTL_POLICY_GET_FILE_INFO, {1, 0x40}, 64, STATUS_SUCCESS, 0},
      {"info staged none, length", IOCTL_POLICY_GET_FILE_INFO, {4, 0xC0}, 4, STATUS_SUCCESS, 4},
      {"wait output 3", IOCTL_POLICY_WAIT_CHANGE, {}, 3, STATUS_INVALID_PARAMETER, 0},
      {"changes no input", IOCTL_POLICY_GET_CHANGES, {}, 4, STATUS_INVALID_PARAMETER, 0},
      {"changes selector 2", IOCTL_POLICY_GET_CHANGES, {2, 0}, 4, STATUS_INVALID_PARAMETER, 0},
      {"changes no output", IOCTL_POLICY_GET_CHANGES, sel1, 0, STATUS_INVALID_PARAMETER, 0},
      {"changes sel 1 short", IOCTL_POLICY_GET_CHANGES, sel1, 3, STATUS_BUFFER_TOO_SMALL, 0},
      {"changes sel 1", IOCTL_POLICY_GET_CHANGES, sel1, 4, STATUS_SUCCESS, 4},
      {"changes none", IOCTL_POLICY_GET_CHANGES, {0, 0}, 4, STATUS_SUCCESS, 0},
      {"unused", IOCTL_POLICY_UNUSED, oid, 64, STATUS_INVALID_PARAMETER, 0},
      {"find", IOCTL_POLICY_FIND_OID, Packed("1.3"), 64, STATUS_SUCCESS, Packed(kRange).size()},
      {"find short", IOCTL_POLICY_FIND_OID, Packed("1.3"), 5, STATUS_BUFFER_TOO_SMALL, 0},
      {"next past end", IOCTL_POLICY_NEXT_OID, Packed("2"), 64, STATUS_SUCCESS, 2},
      {"next none output", IOCTL_POLICY_NEXT_OID, Packed("2"), 1, STATUS_BUFFER_TOO_SMALL, 0},
      {"find bad input", IOCTL_POLICY_FIND_OID, one_byte, 64, STATUS_INVALID_PARAMETER, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = drv_.call(h, c.code, c.input, c.out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out.size(), c.bytes);
  }
  Reply v = drv_.call(h, IOCTL_POLICY_GET_VERSION, {}, 4);
  EXPECT_EQ(platform::GetLE32(v.out.data()), 0x0001004Au);
}

TEST_F(FrameTest, GetValueRetriedAfterAShortBuffer) {
  FILE_OBJECT* h = drv_.open();
  std::string text(300, 'x');
  Reply s = Set(h, StringRecord(kString, text));
  ASSERT_EQ(s.status, STATUS_SUCCESS);
  ASSERT_EQ(platform::GetLE32(s.out.data()), 0u);
  Reply shortr = Get(h, kString, 12);
  ASSERT_EQ(shortr.status, STATUS_SUCCESS);
  ASSERT_EQ(shortr.out.size(), 12u);
  uint32_t need = platform::GetLE32(shortr.out.data());
  EXPECT_GT(need, 300u);
  EXPECT_EQ(U16(shortr.out.data() + 4), 0xD25A);
  EXPECT_EQ(U16(shortr.out.data() + 6), 0x0100);
  Reply full = Get(h, kString, need);
  ASSERT_EQ(full.status, STATUS_SUCCESS);
  EXPECT_EQ(full.out.size(), need);
  EXPECT_EQ(U16(full.out.data() + 8), kSourceIncremental);
  PolicyNode node;
  ASSERT_EQ(decodeRecord(&node, full.out.data(), full.out.size()), DecodeResult::kOk);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(node.value.bytes()), node.value.byteCount()),
            text);

  // A definition default has source 1; a missing variable the error reply with -508.
  Reply def = Get(h, kPlain);
  EXPECT_EQ(U16(def.out.data() + 8), kSourceDefinition);
  Reply missing = Get(h, "1.3.6.1.4.1.7392.11.9");
  ASSERT_EQ(missing.out.size(), 12u);
  EXPECT_EQ(platform::GetLE32(missing.out.data()), 0u);
  EXPECT_EQ(static_cast<int16_t>(U16(missing.out.data() + 10)), -508);
}

TEST_F(FrameTest, StoreResultsComeBackInTheOutput) {
  FILE_OBJECT* h = drv_.open();
  EXPECT_EQ(static_cast<int32_t>(platform::GetLE32(Set(h, IntRecord(kRange, 101)).out.data())), -505);
  EXPECT_EQ(static_cast<int32_t>(platform::GetLE32(Set(h, IntRecord(kFinal, 5)).out.data())), -506);
  EXPECT_EQ(static_cast<int32_t>(platform::GetLE32(Set(h, IntRecord(kRange, 100)).out.data())), 0);
}

// Three handles with queues: the originator's own handle (input u32 0), another handle of the
// caller's process, or none; each handle numbers its lists from 1.
TEST_F(FrameTest, OriginatorsAndPerHandleSequenceNumbers) {
  FILE_OBJECT* a = drv_.open(true, true, 7, 100);
  FILE_OBJECT* b = drv_.open(true, true, 7, 104);
  FILE_OBJECT* c = drv_.open(true, true, 7, 108);
  for (FILE_OBJECT* f : {a, b, c}) {
    // Creates the queue; nothing is queued yet, so it pends: cancel it.
    std::atomic<bool> done{false};
    uint32_t out = 0;
    uint64_t id = IoStartDeviceControl(f, IOCTL_POLICY_WAIT_CHANGE, nullptr, 0, &out, 4, -1,
                                       [&](NTSTATUS st, uintptr_t) {
                                         EXPECT_EQ(st, STATUS_CANCELLED);
                                         done = true;
                                       });
    EXPECT_TRUE(IoCancelRequest(f, id));
    EXPECT_TRUE(done.load());
  }
  std::vector<uint8_t> self = {0, 0, 0, 0};
  std::vector<uint8_t> name_c = {108, 0, 0, 0};
  std::vector<uint8_t> bogus = {200, 0, 0, 0};
  EXPECT_EQ(platform::GetLE32(Set(a, IntRecord(kPlain, 1), self).out.data()), 0u);   // b, c
  EXPECT_EQ(platform::GetLE32(Set(b, IntRecord(kPlain, 2), name_c).out.data()), 0u); // a, b
  EXPECT_EQ(platform::GetLE32(Set(c, IntRecord(kPlain, 3)).out.data()), 0u);         // a, b, c
  EXPECT_EQ(platform::GetLE32(Set(c, IntRecord(kPlain, 4), bogus).out.data()), 0u);  // a, b, c
  // The same value again changes nothing and sends no notice.
  EXPECT_EQ(platform::GetLE32(Set(a, IntRecord(kPlain, 4)).out.data()), 0u);
  EXPECT_EQ(Drain(a), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(Drain(b), (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(Drain(c), (std::vector<uint32_t>{1, 2, 3}));

  // A handle of another process cannot be named.
  FILE_OBJECT* other = drv_.open(true, true, 8, 100);
  EXPECT_EQ(platform::GetLE32(Set(other, IntRecord(kPlain, 5), std::vector<uint8_t>{104, 0, 0, 0}).out.data()),
            0u);
  EXPECT_EQ(Drain(b).size(), 1u);
}

TEST_F(FrameTest, ChangeListCarriesTheIdentifier) {
  FILE_OBJECT* w = drv_.open();
  FILE_OBJECT* s = drv_.open();
  uint32_t out = 0;
  std::atomic<NTSTATUS> status{STATUS_PENDING};
  std::atomic<uintptr_t> bytes{0};
  IoStartDeviceControl(w, IOCTL_POLICY_WAIT_CHANGE, nullptr, 0, &out, 4, -1,
                       [&](NTSTATUS st, uintptr_t info) {
                         bytes = info;
                         status = st;
                       });
  EXPECT_EQ(status.load(), STATUS_PENDING);
  ASSERT_EQ(platform::GetLE32(Set(s, IntRecord(kRange, 42)).out.data()), 0u);
  ASSERT_EQ(status.load(), STATUS_SUCCESS);
  EXPECT_EQ(bytes.load(), 4u);
  std::vector<uint8_t> arcs = Packed(kRange);
  EXPECT_EQ(out, 6u + 2u + arcs.size());
  // Too small an output keeps the list; then it is taken whole.
  Reply small = drv_.call(w, IOCTL_POLICY_GET_CHANGES, {0, 0}, out - 1);
  EXPECT_EQ(small.status, STATUS_BUFFER_TOO_SMALL);
  Reply n = drv_.call(w, IOCTL_POLICY_GET_CHANGES, {1, 0}, 4);
  EXPECT_EQ(platform::GetLE32(n.out.data()), out);
  // A WAIT_CHANGE with a list queued returns at once.
  Reply again = drv_.call(w, IOCTL_POLICY_WAIT_CHANGE, {}, 4);
  EXPECT_EQ(again.status, STATUS_SUCCESS);
  EXPECT_EQ(platform::GetLE32(again.out.data()), out);
  Reply list = drv_.call(w, IOCTL_POLICY_GET_CHANGES, {0, 0}, 256);
  ASSERT_EQ(list.out.size(), out);
  EXPECT_EQ(platform::GetLE32(list.out.data()), 1u);       // sequence
  EXPECT_EQ(U16(list.out.data() + 4), 1u);   // entries
  EXPECT_EQ(U16(list.out.data() + 6), 1u);   // kind: value set
  EXPECT_TRUE(std::equal(arcs.begin(), arcs.end(), list.out.begin() + 8));
}

TEST_F(FrameTest, CleanupCancelsPendedWaitsAndDropsTheQueue) {
  FILE_OBJECT* w = drv_.open();
  uint32_t out = 0;
  std::atomic<NTSTATUS> status{STATUS_PENDING};
  IoStartDeviceControl(w, IOCTL_POLICY_WAIT_CHANGE, nullptr, 0, &out, 4, -1,
                       [&](NTSTATUS st, uintptr_t) { status = st; });
  EXPECT_EQ(status.load(), STATUS_PENDING);
  EXPECT_TRUE(drv_.ext()->changeQueue->hasQueue(w));
  drv_.close(w);
  EXPECT_EQ(status.load(), STATUS_CANCELLED);
  EXPECT_FALSE(drv_.ext()->changeQueue->hasQueue(w));
  EXPECT_FALSE(drv_.ext()->changeQueue->hasClientQueues());
}

TEST_F(FrameTest, SetValuesCountsOffsetsAndAllOrNothing) {
  FILE_OBJECT* h = drv_.open();
  std::vector<uint8_t> zero = {0, 0, 0, 0, 0, 0, 0, 0};
  Reply r0 = drv_.call(h, IOCTL_POLICY_SET_VALUES, {}, 0, &zero);
  EXPECT_EQ(r0.status, STATUS_SUCCESS);
  EXPECT_EQ(r0.out, zero);

  std::vector<uint8_t> many;
  platform::AppendLE32(&many, 4097);
  many.resize(8 + 4 * 4097 + 64, 0);
  EXPECT_EQ(drv_.call(h, IOCTL_POLICY_SET_VALUES, {}, 0, &many).status, STATUS_INVALID_PARAMETER);

  std::vector<uint8_t> good = SetValuesRequest({IntRecord(kRange, 7), IntRecord(kPlain, 8)});
  auto corrupt = [&](size_t at, uint32_t value) {
    std::vector<uint8_t> bad = good;
    for (int i = 0; i < 4; ++i) bad[at + i] = static_cast<uint8_t>(value >> (8 * i));
    return bad;
  };
  const std::vector<uint8_t> bad_cases[] = {
      corrupt(4, 4),                           // record inside the offset table
      corrupt(8, 2000),                        // record beyond the buffer
      corrupt(8, platform::GetLE32(good.data() + 4) - 4),    // records out of order / overlapping
      corrupt(12, static_cast<uint32_t>(good.size()) + 4),  // end beyond the buffer
      corrupt(8, platform::GetLE32(good.data() + 8) + 1),    // a record that does not decode to its span
      std::vector<uint8_t>(good.begin(), good.begin() + 12),  // shorter than its table
  };
  for (const auto& bad : bad_cases) {
    EXPECT_EQ(drv_.call(h, IOCTL_POLICY_SET_VALUES, {}, 0, &bad).status, STATUS_INVALID_PARAMETER);
  }
  EXPECT_EQ(Get(h, kRange).out.size() > 12 ? U16(Get(h, kRange).out.data() + 8) : 0,
            kSourceDefinition);

  Reply ok = drv_.call(h, IOCTL_POLICY_SET_VALUES, {}, 0, &good);
  ASSERT_EQ(ok.status, STATUS_SUCCESS);
  EXPECT_EQ(ok.out, zero);
  EXPECT_EQ(U16(Get(h, kRange).out.data() + 8), kSourceIncremental);

  std::vector<uint8_t> third_bad =
      SetValuesRequest({IntRecord(kRange, 9), IntRecord(kPlain, 10), IntRecord(kFinal, 11)});
  Reply fail = drv_.call(h, IOCTL_POLICY_SET_VALUES, {}, 0, &third_bad);
  ASSERT_EQ(fail.out.size(), 8u);
  EXPECT_EQ(static_cast<int32_t>(platform::GetLE32(fail.out.data())), -506);
  EXPECT_EQ(platform::GetLE32(fail.out.data() + 4), 2u);
  PolicyNode node;
  Reply still = Get(h, kRange);
  ASSERT_EQ(decodeRecord(&node, still.out.data(), still.out.size()), DecodeResult::kOk);
  EXPECT_EQ(node.value.number(), 7u);
}

TEST_F(FrameTest, ReadOnlyHandlesAndHiddenValues) {
  // Unprivileged openers get read access only.
  EXPECT_EQ(drv_.open(true, false), nullptr);
  FILE_OBJECT* ro = drv_.open(false, false);
  FILE_OBJECT* admin = drv_.open();
  ASSERT_NE(ro, nullptr);
  std::vector<uint8_t> rec = IntRecord(kPlain, 3);
  EXPECT_EQ(Set(ro, rec).status, STATUS_ACCESS_DENIED);
  std::vector<uint8_t> many = SetValuesRequest({rec});
  EXPECT_EQ(drv_.call(ro, IOCTL_POLICY_SET_VALUES, {}, 0, &many).status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(drv_.call(ro, IOCTL_POLICY_IMPORT_FILE, FileRequest(0x1002, u"C:\\x"), 8).status,
            STATUS_ACCESS_DENIED);
  EXPECT_EQ(Get(ro, kPlain).status, STATUS_SUCCESS);

  // The hidden value: the administrator reads it, the unprivileged handle sees it unset.
  for (bool plain : {false, true}) {
    PolicyNode seen, full;
    Reply mine = Get(ro, kSecret, 256, plain);
    Reply theirs = Get(admin, kSecret, 256, plain);
    ASSERT_EQ(decodeRecord(&seen, mine.out.data(), mine.out.size()), DecodeResult::kOk);
    ASSERT_EQ(decodeRecord(&full, theirs.out.data(), theirs.out.size()), DecodeResult::kOk);
    EXPECT_EQ(full.value.byteCount(), 6u);
    EXPECT_EQ(seen.value.byteCount(), 0u);
    EXPECT_TRUE(seen.value.unset());
  }
}

TEST_F(FrameTest, ExportWritesThePassedFileAndHidesSecretsFromUnprivilegedHandles) {
  FILE_OBJECT* admin = drv_.open();
  FILE_OBJECT* ro = drv_.open(false, false);
  ASSERT_EQ(platform::GetLE32(Set(admin, StringRecord(kSecret, "hunter2")).out.data()), 0u);
  ASSERT_EQ(platform::GetLE32(Set(admin, IntRecord(kPlain, 77)).out.data()), 0u);
  auto export_to = [&](FILE_OBJECT* f, uint32_t mode, const std::string& name) {
    std::string host = machine_.dir() + "/" + name;
    int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    Reply r = drv_.call(f, IOCTL_POLICY_EXPORT_TEXT,
                        FileRequest(mode, u"C:\\policy\\" + std::u16string(name.begin(), name.end())),
                        4, nullptr, fd);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    return static_cast<int32_t>(platform::GetLE32(r.out.data()));
  };
  EXPECT_EQ(export_to(admin, 1, "admin.txt"), 0);
  EXPECT_NE(machine_.get("admin.txt").find("hunter2"), std::string::npos);
  EXPECT_EQ(export_to(ro, 1, "user.txt"), 0);
  EXPECT_EQ(machine_.get("user.txt").find("hunter2"), std::string::npos);
  EXPECT_NE(machine_.get("user.txt").find("77"), std::string::npos);
  // Mode 0x1000 with type 0 names the base policy (empty here), not the incremental one.
  EXPECT_EQ(export_to(admin, 0x1000, "base.txt"), 0);
  EXPECT_EQ(machine_.get("base.txt").find("77"), std::string::npos);
  // Without a file of the caller's, nothing is opened for it.
  Reply none = drv_.call(admin, IOCTL_POLICY_EXPORT_TEXT, FileRequest(1, u"C:\\policy\\x.txt"), 4);
  EXPECT_EQ(static_cast<int32_t>(platform::GetLE32(none.out.data())), -480);
}

TEST_F(FrameTest, StagingNeedsTheCallersOwnFile) {
  FILE_OBJECT* admin = drv_.open();
  machine_.put("new.qpf", "{1.3.6.1.4.1.7392.11.1.30 : Integer = 5}\r\n");
  machine_.put("other.qpf", "{1.3.6.1.4.1.7392.11.1.31 : Integer = 5}\r\n");
  machine_.put("broken.qpf", "{1.3.6.1.4.1.7392.11.1.31 : Integer = \r\n\r\n");
  auto stage = [&](const std::string& opened, const std::u16string& named) {
    int fd = ::open((machine_.dir() + "/" + opened).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    Reply r = drv_.call(admin, IOCTL_POLICY_IMPORT_FILE, FileRequest(0x1002, named), 8, nullptr, fd);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.out.size(), 8u);
    return std::make_pair(static_cast<int32_t>(platform::GetLE32(r.out.data())), platform::GetLE32(r.out.data() + 4));
  };
  EXPECT_EQ(stage("new.qpf", u"C:\\policy\\new.qpf").first, 0);
  EXPECT_EQ(stage("other.qpf", u"C:\\policy\\new.qpf").first, -480);
  auto broken = stage("broken.qpf", u"C:\\policy\\broken.qpf");
  EXPECT_LE(broken.first, -470);
  EXPECT_GE(broken.first, -473);
  EXPECT_GT(broken.second, 0u);
}

TEST_F(FrameTest, FileInfoImportStateIsResetOnlyWhenDelivered) {
  FILE_OBJECT* h = drv_.open();
  drv_.ext()->store->setImportState(-2050);
  EXPECT_EQ(drv_.call(h, IOCTL_POLICY_GET_FILE_INFO, {19, 0}, 2).status, STATUS_BUFFER_TOO_SMALL);
  Reply len = drv_.call(h, IOCTL_POLICY_GET_FILE_INFO, {19, 0x80}, 4);
  EXPECT_EQ(platform::GetLE32(len.out.data()), 4u);
  Reply first = drv_.call(h, IOCTL_POLICY_GET_FILE_INFO, {19, 0}, 4);
  EXPECT_EQ(static_cast<int32_t>(platform::GetLE32(first.out.data())), -2050);
  Reply second = drv_.call(h, IOCTL_POLICY_GET_FILE_INFO, {19, 0}, 4);
  EXPECT_EQ(static_cast<int32_t>(platform::GetLE32(second.out.data())), -2049);

  Reply files = drv_.call(h, IOCTL_POLICY_GET_FILE_INFO, {34, 0}, 2);
  EXPECT_EQ(U16(files.out.data()), 1u);
  Reply name = drv_.call(h, IOCTL_POLICY_GET_FILE_INFO, {35, 0, 0, 0}, 1024);
  // The definition file by the path it was loaded under, as the policy files are.
  EXPECT_EQ(Wide(name.out), u"\\DosDevices\\C:\\policy\\agent.qpf");
  Reply key_state = drv_.call(h, IOCTL_POLICY_GET_FILE_INFO, {49, 0}, 4);
  EXPECT_EQ(static_cast<int32_t>(platform::GetLE32(key_state.out.data())), -477);
  // No key is configured, so no base policy is loaded; its path is still the path.
  EXPECT_EQ(Wide(drv_.call(h, IOCTL_POLICY_GET_FILE_INFO, {0, 0}, 1024).out),
            u"\\DosDevices\\C:\\policy\\policy.bpf");
  EXPECT_EQ(Wide(drv_.call(h, IOCTL_POLICY_GET_FILE_INFO, {16, 0}, 1024).out),
            u"\\DosDevices\\C:\\policy\\policy.ipf");
}

TEST_F(FrameTest, FindAndNextWalkTheIdentifiers) {
  FILE_OBJECT* h = drv_.open();
  Reply first = drv_.call(h, IOCTL_POLICY_FIND_OID, Packed("1"), 64);
  EXPECT_EQ(first.out, Packed(kRange));
  Reply exact = drv_.call(h, IOCTL_POLICY_FIND_OID, Packed(kString), 64);
  EXPECT_EQ(exact.out, Packed(kString));
  Reply next = drv_.call(h, IOCTL_POLICY_NEXT_OID, Packed(kString), 64);
  EXPECT_EQ(next.out, Packed(kFinal));
}

// FIND and NEXT rebuild their sorted list after a change; when memory runs out for it, they say
// so instead of answering that no identifier follows.
TEST_F(FrameTest, FindAndNextReportRunningOutOfMemory) {
  FILE_OBJECT* h = drv_.open();
  for (uint32_t code : {IOCTL_POLICY_FIND_OID, IOCTL_POLICY_NEXT_OID}) {
    ASSERT_EQ(platform::GetLE32(Set(h, IntRecord(kPlain, code & 0xFF)).out.data()), 0u);  // the list is stale
    {
      ScopedPoolFailure fail(0, true, kSetTag);
      EXPECT_EQ(drv_.call(h, code, Packed(kString), 64).status, STATUS_INSUFFICIENT_RESOURCES);
    }
    {
      // Memory that runs out once only: the answer is still the right one.
      ScopedPoolFailure fail(0, false, kSetTag);
      Reply r = drv_.call(h, code, Packed(kString), 64);
      EXPECT_EQ(r.status, STATUS_SUCCESS);
      EXPECT_EQ(r.out, Packed(code == IOCTL_POLICY_FIND_OID ? kString : kFinal));
    }
    Reply r = drv_.call(h, code, Packed(kString), 64);
    EXPECT_EQ(r.out, Packed(code == IOCTL_POLICY_FIND_OID ? kString : kFinal));
  }
}

// One handle that never drains: its queue stops growing at the cap; the lists it missed leave a
// gap in its sequence numbers, and the lost-lists mark behind the last queued list tells the
// client so even when nothing follows.
TEST_F(FrameTest, AnUndrainedQueueIsBoundedAndSeesTheGap) {
  FILE_OBJECT* lazy = drv_.open();
  FILE_OBJECT* setter = drv_.open();
  uint32_t out = 0;
  uint64_t id = IoStartDeviceControl(lazy, IOCTL_POLICY_WAIT_CHANGE, nullptr, 0, &out, 4, -1,
                                     [](NTSTATUS, uintptr_t) {});
  IoCancelRequest(lazy, id);
  const uint32_t extra = 10;
  for (uint32_t i = 0; i < kMaxQueuedLists + extra; ++i) {
    ASSERT_EQ(platform::GetLE32(Set(setter, IntRecord(kPlain, 1000 + i)).out.data()), 0u);
  }
  EXPECT_EQ(drv_.ext()->changeQueue->lostLists(lazy), extra);
  std::vector<Taken> lists = DrainLists(lazy);
  ASSERT_EQ(lists.size(), kMaxQueuedLists + 1);
  EXPECT_EQ(lists.front(), (Taken{1, 1}));
  EXPECT_EQ(lists[kMaxQueuedLists - 1], (Taken{kMaxQueuedLists, 1}));
  EXPECT_EQ(lists.back(), (Taken{kMaxQueuedLists + extra, 0}));
  ASSERT_EQ(platform::GetLE32(Set(setter, IntRecord(kPlain, 5)).out.data()), 0u);
  EXPECT_EQ(DrainLists(lazy), (std::vector<Taken>{{kMaxQueuedLists + extra + 1, 1}}));
}

// A queue that overflows again after the client took some lists: the one mark moves behind the
// newest list, so the numbers stay in order and the loss is still the last thing the client reads.
TEST_F(FrameTest, TheLostListsMarkMovesBehindTheNewestList) {
  FILE_OBJECT* lazy = drv_.open();
  FILE_OBJECT* setter = drv_.open();
  uint32_t out = 0;
  uint64_t id = IoStartDeviceControl(lazy, IOCTL_POLICY_WAIT_CHANGE, nullptr, 0, &out, 4, -1,
                                     [](NTSTATUS, uintptr_t) {});
  IoCancelRequest(lazy, id);
  const uint32_t cap = static_cast<uint32_t>(kMaxQueuedLists);
  for (uint32_t i = 0; i < cap + 2; ++i) {
    ASSERT_EQ(platform::GetLE32(Set(setter, IntRecord(kPlain, 1000 + i)).out.data()), 0u);
  }
  std::vector<uint8_t> sel0 = {0, 0};
  Reply first = drv_.call(lazy, IOCTL_POLICY_GET_CHANGES, sel0, 4096);
  ASSERT_EQ(platform::GetLE32(first.out.data()), 1u);
  // Room for one: cap + 3 is queued behind the mark; cap + 4 is dropped and the mark follows it.
  ASSERT_EQ(platform::GetLE32(Set(setter, IntRecord(kPlain, 7)).out.data()), 0u);
  ASSERT_EQ(platform::GetLE32(Set(setter, IntRecord(kPlain, 8)).out.data()), 0u);
  std::vector<Taken> lists = DrainLists(lazy);
  ASSERT_EQ(lists.size(), cap + 1);
  for (size_t i = 1; i < lists.size(); ++i) EXPECT_LT(lists[i - 1].sequence, lists[i].sequence);
  EXPECT_EQ(lists[cap - 2], (Taken{cap, 1}));
  EXPECT_EQ(lists[cap - 1], (Taken{cap + 3, 1}));
  EXPECT_EQ(lists[cap], (Taken{cap + 4, 0}));
  EXPECT_EQ(drv_.ext()->changeQueue->lostLists(lazy), 3u);
  // Closing a handle whose mark is queued frees only what was allocated (checked by ASan).
  ASSERT_EQ(platform::GetLE32(Set(setter, IntRecord(kPlain, 9)).out.data()), 0u);
  drv_.close(lazy);
}

TEST_F(FrameTest, MemoryFailuresAreReportedNotSwallowed) {
  FILE_OBJECT* w = drv_.open();
  FILE_OBJECT* s = drv_.open();
  {
    // No memory for the handle's queue: the wait fails instead of pending without one.
    ScopedPoolFailure fail(0, false, kDriverPoolTag);
    EXPECT_EQ(drv_.call(w, IOCTL_POLICY_WAIT_CHANGE, {}, 4).status, STATUS_INSUFFICIENT_RESOURCES);
  }
  uint32_t out = 0;
  uint64_t id = IoStartDeviceControl(w, IOCTL_POLICY_WAIT_CHANGE, nullptr, 0, &out, 4, -1,
                                     [](NTSTATUS, uintptr_t) {});
  IoCancelRequest(w, id);
  {
    // No memory for a copy: that list is lost to the handle, and its number with it.
    ScopedPoolFailure fail(0, false, PoolTag("Pchq"));
    ASSERT_EQ(platform::GetLE32(Set(s, IntRecord(kPlain, 61)).out.data()), 0u);
  }
  EXPECT_EQ(drv_.ext()->changeQueue->lostLists(w), 1u);
  ASSERT_EQ(platform::GetLE32(Set(s, IntRecord(kPlain, 62)).out.data()), 0u);
  // The mark (which needs no memory) stands for the lost list.
  EXPECT_EQ(DrainLists(w), (std::vector<Taken>{{1, 0}, {2, 1}}));
}

TEST_F(FrameTest, ChangesAreWrittenTwoTicksLaterOrAtShutdown) {
  FILE_OBJECT* h = drv_.open();
  ASSERT_EQ(platform::GetLE32(Set(h, IntRecord(kPlain, 4711)).out.data()), 0u);
  EXPECT_EQ(machine_.get("policy.ipf").find("4711"), std::string::npos);
  uint64_t ticks = TimerTicksCompleted();
  clock_.Advance(1000);
  ASSERT_TRUE(WaitForTimerTicks(ticks + 1));
  clock_.Advance(1000);
  ASSERT_TRUE(WaitForTimerTicks(ticks + 2));
  ASSERT_TRUE(WaitForWorkQueueIdle());
  EXPECT_NE(machine_.get("policy.ipf").find("4711"), std::string::npos);

  // A system shutdown writes at once.
  ASSERT_EQ(platform::GetLE32(Set(h, IntRecord(kPlain, 815)).out.data()), 0u);
  IoShutdownSystem();
  EXPECT_NE(machine_.get("policy.ipf").find("815"), std::string::npos);
}

// A waiter that checks, finds nothing and pends while another thread queues a list must never
// sleep through that list.
TEST_F(FrameTest, NoLostWakeUpsUnderConcurrentSets) {
  // The setter outruns the waiter on purpose: every set is made while the waiter's first wait is
  // outstanding and before it drains, so its queue overflows. The waiter must be woken, read the
  // lists up to the cap, then the mark of the lost ones, and re-read the value it watches.
  FILE_OBJECT* waiter = drv_.open();
  FILE_OBJECT* setter = drv_.open();
  const uint32_t sets = static_cast<uint32_t>(kMaxQueuedLists) + 44;
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    NTSTATUS status = STATUS_PENDING;
    uintptr_t bytes = 0;
  };
  // Starts a WAIT_CHANGE of the waiter; the returned state turns done when it completes.
  auto start_wait = [&](uint32_t* out) {
    auto d = std::make_shared<Done>();
    IoStartDeviceControl(waiter, IOCTL_POLICY_WAIT_CHANGE, nullptr, 0, out, 4, -1,
                         [d](NTSTATUS st, uintptr_t bytes) {
                           std::lock_guard<std::mutex> lock(d->mu);
                           d->status = st;
                           d->bytes = bytes;
                           d->done = true;
                           d->cv.notify_all();
                         });
    return d;
  };
  auto woken = [](const std::shared_ptr<Done>& d, std::chrono::seconds deadline) {
    std::unique_lock<std::mutex> lock(d->mu);
    return d->cv.wait_for(lock, deadline, [&] { return d->done; });
  };

  uint32_t out = 0;
  auto first = start_wait(&out);
  ASSERT_TRUE(drv_.ext()->changeQueue->hasQueue(waiter));
  std::atomic<bool> setter_done{false};
  std::atomic<uint32_t> read_back{0};
  std::vector<Taken> lists;
  std::thread wait_thread([&] {
    // Woken by the first list; drains only once the setter is through.
    if (!woken(first, std::chrono::minutes(1))) return;
    while (!setter_done.load()) std::this_thread::yield();
    for (;;) {
      std::vector<Taken> got = DrainLists(waiter);
      if (got.empty()) break;
      lists.insert(lists.end(), got.begin(), got.end());
      if (got.back().entries == 0) read_back = static_cast<uint32_t>(GetInt(waiter, kPlain));
    }
  });
  for (uint32_t i = 0; i < sets; ++i) {
    ASSERT_EQ(platform::GetLE32(Set(setter, IntRecord(kPlain, 2000 + i)).out.data()), 0u);
  }
  setter_done = true;
  wait_thread.join();
  {
    std::lock_guard<std::mutex> lock(first->mu);
    ASSERT_TRUE(first->done) << "the waiter was never woken";
    EXPECT_EQ(first->status, STATUS_SUCCESS);
  }
  ASSERT_EQ(lists.size(), kMaxQueuedLists + 1);
  for (uint32_t i = 0; i < kMaxQueuedLists; ++i) EXPECT_EQ(lists[i], (Taken{i + 1, 1}));
  EXPECT_EQ(lists.back(), (Taken{sets, 0}));
  EXPECT_EQ(read_back.load(), 2000 + sets - 1);

  // Everything was read: the next wait pends until the next change, which it then hears of.
  auto next = start_wait(&out);
  {
    std::lock_guard<std::mutex> lock(next->mu);
    EXPECT_FALSE(next->done);
  }
  ASSERT_EQ(platform::GetLE32(Set(setter, IntRecord(kPlain, 1)).out.data()), 0u);
  ASSERT_TRUE(woken(next, std::chrono::minutes(1)));
  EXPECT_EQ(next->status, STATUS_SUCCESS);
  EXPECT_EQ(DrainLists(waiter), (std::vector<Taken>{{sets + 1, 1}}));
}

// The other driver of the suite, when present, gets its control once at load.
std::atomic<int> g_other_driver_calls{0};
NTSTATUS OtherDriverControl(DEVICE_OBJECT*, IRP* irp) {
  if (irp->Stack.Parameters.DeviceIoControl.IoControlCode == kOtherDriverControl &&
      irp->Stack.Parameters.DeviceIoControl.InputBufferLength == 0 &&
      irp->Stack.Parameters.DeviceIoControl.OutputBufferLength == 0) {
    g_other_driver_calls++;
  }
  irp->IoStatus = {STATUS_UNSUCCESSFUL, 0};  // its failure is ignored
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_UNSUCCESSFUL;
}
NTSTATUS OtherDriverEntry(DRIVER_OBJECT* driver, std::u16string_view) {
  DEVICE_OBJECT* device;
  NTSTATUS st = IoCreateDevice(driver, 0, kOtherDriverDevice, FILE_DEVICE_UNKNOWN, 0, false, &device);
  if (!NT_SUCCESS(st)) return st;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = &OtherDriverControl;
  driver->DriverUnload = [](DRIVER_OBJECT* d) { IoDeleteDevice(d->DeviceObject); };
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

TEST(PolicyDriverLoad, TheOtherDriverHearsOnceAndItsFailureIsIgnored) {
  Machine machine;
  DRIVER_OBJECT* other = nullptr;
  ASSERT_EQ(IoLoadDriver(&OtherDriverEntry, u"", &other), STATUS_SUCCESS);
  {
    LoadedDriver drv;
    ASSERT_NE(drv.driver, nullptr);
    EXPECT_EQ(g_other_driver_calls.load(), 1);
    EXPECT_NE(drv.open(), nullptr);
  }
  IoUnloadDriver(other);
}

TEST(PolicyDriverLoad, AStoreThatCannotStartFailsTheLoadAndLeavesNoDevice) {
  testing_support::TempMachineRoot root;
  DRIVER_OBJECT* driver = nullptr;
  NTSTATUS st = IoLoadDriver(&PolicyDriverEntry, u"\\Registry\\Machine\\System\\None", &driver);
  EXPECT_FALSE(NT_SUCCESS(st));
  EXPECT_EQ(st, static_cast<NTSTATUS>(PSR_NO_RESOURCES));
  FILE_OBJECT* f = nullptr;
  EXPECT_EQ(IoOpenDevice(u"\\\\.\\REVozideRez", 0x80000000u, IoRequestor{1, 0, true}, 0, &f),
            STATUS_OBJECT_NAME_NOT_FOUND);
}

}  // namespace
}  // namespace policy::testing
