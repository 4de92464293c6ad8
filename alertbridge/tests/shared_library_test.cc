// The plug-in as the alert handler sees it: loaded by its plain name from a plug-in folder that
// also holds the console library and "teceif.tvl", exporting exactly its three functions, and
// sending real events to a TCP listener.
//
// The plug-in carries its own copy of the platform layers, which takes the machine root once; so
// the whole program uses one machine root.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "alertbridge/alertbridge.h"
#include "platform/loader/loader.h"
#include "platform/net/net.h"
#include "suite/lib/eventconsole/event_listener.h"
#include "tests/support/temp_root.h"
#include "tests/support/exports.h"

namespace {

using Events = std::vector<std::string>;
namespace fs = std::filesystem;

testing_support::TempMachineRoot* g_root = nullptr;

class RootEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { g_root = new testing_support::TempMachineRoot(); }
  void TearDown() override {
    delete g_root;
    g_root = nullptr;
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new RootEnvironment());

class BridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new std::string(g_root->path() + "/plugins");
    fs::create_directories(*folder_);
    fs::copy_file(ALERTBRIDGE_SO_PATH, *folder_ + "/libalertbridge.so",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(EVENTCONSOLE_SO_PATH, *folder_ + "/libeventconsole.so",
                  fs::copy_options::overwrite_existing);
    setenv("MORVASK_LIBRARY_PATH", folder_->c_str(), 1);
    lib_ = platform::LoadLibrary("alertbridge.dll");
    ASSERT_NE(lib_, nullptr) << platform::LastLoaderErrorText();
    register_ = reinterpret_cast<RegisterExtensionFn>(
        platform::GetProcAddress(lib_, "RegisterExtension"));
    send_ = reinterpret_cast<SendExtentionAlertFn>(
        platform::GetProcAddress(lib_, "SendExtentionAlert"));
    get_ = reinterpret_cast<GetExtensionAlertFn>(
        platform::GetProcAddress(lib_, "GetExtensionAlert"));
  }
  static void TearDownTestSuite() {
    if (lib_ != nullptr) platform::FreeLibrary(lib_);
    lib_ = nullptr;
    delete folder_;
  }
  void SetUp() override {
    ASSERT_NE(register_, nullptr);
    ASSERT_NE(send_, nullptr);
    ASSERT_NE(get_, nullptr);
    Configure("BufferEvents=NO\n");
  }
  static void Configure(const std::string& text) {
    std::ofstream(*folder_ + "/teceif.tvl") << text;
  }
  static uint16_t FreePort() {
    eventconsole::EventListener probe;
    EXPECT_TRUE(probe.Start("127.0.0.1", 0));
    uint16_t port = probe.port();
    probe.Stop();
    return port;
  }

  static std::string* folder_;
  static platform::HMODULE lib_;
  static RegisterExtensionFn register_;
  static SendExtentionAlertFn send_;
  static GetExtensionAlertFn get_;
};
std::string* BridgeTest::folder_ = nullptr;
platform::HMODULE BridgeTest::lib_ = nullptr;
RegisterExtensionFn BridgeTest::register_ = nullptr;
SendExtentionAlertFn BridgeTest::send_ = nullptr;
GetExtensionAlertFn BridgeTest::get_ = nullptr;

// The alert handler lays both records out in their listed order with natural alignment.
TEST(ExtensionRecordsLayout, FieldsInOrderNaturallyAligned) {
  EXPECT_EQ(offsetof(ExtensionAlert, record), 0u);
  EXPECT_EQ(offsetof(ExtensionAlert, reserved1), 8u);
  EXPECT_EQ(offsetof(ExtensionAlert, alertTime), 12u);
  EXPECT_EQ(offsetof(ExtensionAlert, hostName), 16u);
  EXPECT_EQ(offsetof(ExtensionAlert, reserved2), 24u);
  EXPECT_EQ(offsetof(ExtensionAlert, messageText), 32u);
  EXPECT_EQ(sizeof(ExtensionAlert), 40u);
  EXPECT_EQ(offsetof(ExtensionTarget, location), 0u);
  EXPECT_EQ(offsetof(ExtensionTarget, port), 8u);
  EXPECT_EQ(offsetof(ExtensionTarget, reserved), 12u);
  EXPECT_EQ(sizeof(ExtensionTarget), 16u);
}

TEST_F(BridgeTest, ExportsExactlyItsThreeFunctions) {
  // policylib is the process's one shared copy, which the plug-in links: the plug-in itself
  // defines none of its functions, nor anything else of its own.
  EXPECT_EQ(testing_support::ExportedSymbols(*folder_ + "/libalertbridge.so"),
            (std::set<std::string>{"RegisterExtension", "SendExtentionAlert",
                                   "GetExtensionAlert"}));
}

TEST_F(BridgeTest, RegistrationCutsTheVersionToTheBuffer) {
  struct Case {
    uint32_t size;
    const char* expected;
  } cases[] = {
      {10, "Version 4"},
      {64, "Version 4.50 Build 3491 "},
      {25, "Version 4.50 Build 3491 "},
      {24, "Version 4.50 Build 3491"},
      {1, ""},
  };
  for (const Case& c : cases) {
    std::vector<char> buffer(c.size + 8, '#');
    QMPHANDLE id = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(register_(buffer.data(), c.size, &id, &count), AGENT_S_OK);
    EXPECT_STREQ(buffer.data(), c.expected) << c.size;
    EXPECT_EQ(buffer[c.size], '#') << "written past the buffer of " << c.size;
    EXPECT_EQ(count, 1u);
    ASSERT_NE(id, nullptr);
    char oid[128];
    ASSERT_EQ(QmpGetOID(id, oid, sizeof oid), QMP_OK);
    EXPECT_STREQ(oid, "1.3.6.1.4.1.7392.11.1.18.1.2");
    QmpClose(id);
  }
  // A size of 0 writes nothing at all, not even before the buffer.
  char guard[4] = {'#', '#', '#', '#'};
  QMPHANDLE id = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(register_(guard + 2, 0, &id, &count), AGENT_S_OK);
  EXPECT_EQ(std::string(guard, 4), "####");
  EXPECT_EQ(count, 1u);
  QmpClose(id);

  char buffer[64];
  EXPECT_EQ(register_(nullptr, 64, &id, &count), AGENT_E_INVALID_ARG);
  EXPECT_EQ(register_(buffer, 64, nullptr, &count), AGENT_E_INVALID_ARG);
  EXPECT_EQ(register_(buffer, 64, &id, nullptr), AGENT_E_INVALID_ARG);

  EXPECT_EQ(get_(buffer), AGENT_S_OK);
  EXPECT_EQ(get_(nullptr), AGENT_E_INVALID_ARG);
}

TEST_F(BridgeTest, AnAlertArrivesAsOneEventAtARealConsole) {
  eventconsole::EventListener console;
  ASSERT_TRUE(console.Start("127.0.0.1", 0));
  AlertRecord record{kAlertRecordFull, "1.3.6.1.4.1.7392.11.1.16", nullptr, 7, kAlertFatal,
                     nullptr, nullptr, 0, nullptr, "t", 0, nullptr, nullptr};
  ExtensionAlert alert{&record, 0, 991393200, "ws1", 0, "Disk full"};
  ExtensionTarget target{"127.0.0.1", console.port(), 0};
  ASSERT_EQ(send_(&alert, &target), AGENT_S_OK);
  Events events = console.WaitForEvents(1);
  ASSERT_EQ(events.size(), 1u);
  const std::string& e = events[0];
  EXPECT_EQ(e.rfind("MVQSBase_FATAL_ERROR;\nmsg='Disk full';\norigin='" +
                        platform::net::LocalHostFirstIPv4() +
                        "';\nhostname='ws1';\nadapter_host='ws1';\nseverity='FATAL';\nAlertTime='",
                    0),
            0u)
      << e;
  EXPECT_NE(e.find("';\nProductOID='1.3.6.1.4.1.7392.11.1.16';\nsource='MORVASK';"),
            std::string::npos)
      << e;
}

// The alert handler lays the record out from its published form: packed, pointers 8 bytes,
// severity at 20, sourceOid at 2; a short record (size 34) is only 58 bytes long. The bytes here
// are laid out by hand, in buffers of exactly that length, so a read at another offset or past a
// short record is caught.
TEST_F(BridgeTest, RecordsLaidOutByHandAtThePublishedOffsets) {
  eventconsole::EventListener console;
  ASSERT_TRUE(console.Start("127.0.0.1", 0));
  ExtensionTarget target{"127.0.0.1", console.port(), 0};
  struct Case {
    uint16_t size;
    size_t bytes;
    uint16_t severity;
    const char* source;
    const char* expected;
  } cases[] = {
      {42, 74, 5, "1.3.6.1.4.1.7392.11.1.14", "MVQSBase_SECURITY_ALERT;"},
      {34, 58, 3, "1.3.6.1.4.1.7392.11.1.16", "MVQSBase_ERROR;"},
  };
  const char* const args[1] = {"arg"};
  size_t sent = 0;
  for (const Case& c : cases) {
    std::vector<uint8_t> record(c.bytes, 0);
    auto put = [&record](size_t offset, const auto& value) {
      std::memcpy(record.data() + offset, &value, sizeof value);
    };
    put(0, c.size);
    put(2, c.source);
    put(18, uint16_t{208});
    put(20, c.severity);
    put(38, uint16_t{1});
    put(40, &args[0]);
    put(48, "text");
    if (c.bytes == 74) {
      put(58, "ext1");
      put(66, "ext2");
    }
    ExtensionAlert alert{reinterpret_cast<const AlertRecord*>(record.data()), 0, 0, "ws1", 0,
                         "hand laid"};
    ASSERT_EQ(send_(&alert, &target), AGENT_S_OK) << c.size;
    Events events = console.WaitForEvents(++sent);
    ASSERT_EQ(events.size(), sent) << c.size;
    const std::string& e = events.back();
    EXPECT_EQ(e.rfind(c.expected, 0), 0u) << e;
    EXPECT_NE(e.find(std::string("ProductOID='") + c.source + "';"), std::string::npos) << e;
  }
}

TEST_F(BridgeTest, ArgumentsAndAConsoleThatIsDown) {
  AlertRecord record{kAlertRecordShort, "1.2", nullptr, 0, 2, nullptr, nullptr,
                     0, nullptr, nullptr, 0, nullptr, nullptr};
  ExtensionAlert alert{&record, 0, 0, "h", 0, "m"};
  uint16_t port = FreePort();
  ExtensionTarget target{"127.0.0.1", port, 0};
  ExtensionTarget no_location{nullptr, port, 0};
  ExtensionTarget empty_location{"", port, 0};
  EXPECT_EQ(send_(&alert, nullptr), AGENT_E_INVALID_ARG);
  EXPECT_EQ(send_(&alert, &no_location), AGENT_E_INVALID_ARG);
  EXPECT_EQ(send_(&alert, &empty_location), AGENT_E_INVALID_ARG);
  EXPECT_EQ(send_(nullptr, &target), AGENT_E_INVALID_ARG);
  EXPECT_EQ(send_(&alert, &target), AGENT_E_INVALID_CALL);  // no console, no buffering
}

TEST_F(BridgeTest, WithBufferingConfiguredAConsoleThatWasDownGetsTheEventsInOrder) {
  std::string cache = g_root->path() + "/log/bridge-test.cache";
  Configure("BufferEvents=YES\nBufferEvtPath=" + cache + "\n");
  uint16_t port = FreePort();
  ExtensionTarget target{"127.0.0.1", port, 0};
  for (const char* message : {"first", "second"}) {
    ExtensionAlert alert{nullptr, 0, 0, "ws1", 0, message};
    EXPECT_EQ(send_(&alert, &target), AGENT_S_OK) << message;  // kept by the console library
  }
  ASSERT_TRUE(fs::exists(cache));

  eventconsole::EventListener console;
  ASSERT_TRUE(console.Start("127.0.0.1", port));
  ExtensionAlert alert{nullptr, 0, 0, "ws1", 0, "third"};
  EXPECT_EQ(send_(&alert, &target), AGENT_S_OK);
  Events events = console.WaitForEvents(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_NE(events[0].find("msg='first';"), std::string::npos) << events[0];
  EXPECT_NE(events[1].find("msg='second';"), std::string::npos) << events[1];
  EXPECT_NE(events[2].find("msg='third';"), std::string::npos) << events[2];
  EXPECT_FALSE(fs::exists(cache));
}

}  // namespace
