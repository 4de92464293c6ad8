// Host identity from registry fixtures and a fixed host system; the host registration file.
#include "transfer/xfrapi/host_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/files/files.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "platform/version/version.h"
#include "tests/support/temp_root.h"
#include "transfer/xfrapi/tests/fake_host_system.h"

namespace xfrapi {
namespace {

namespace reg = platform::registry;
using platform::HKEY_LOCAL_MACHINE;
using platform::ScopedWindowsFlavor;
using platform::WindowsFlavor;

constexpr char kNt5Interfaces[] = "System\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";
constexpr char kNt4Adapters[] = "SYSTEM\\CurrentControlSet\\Services\\NetBT\\Adapters";
constexpr char k9xNetTrans[] = "System\\CurrentControlSet\\Services\\Class\\NetTrans";

class HostIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(root_.path() + "/c/pkg"); }
  std::string ReadHostFile() {
    std::ifstream in(root_.path() + "/c/pkg/HOST.HRG");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string Value(const char* section, const char* key) {
    return platform::files::GetPrivateProfileString(section, key, "<missing>",
                                                    "C:\\pkg\\HOST.HRG");
  }

  testing_support::TempMachineRoot root_;
  testing::FakeHostSystem host_;
};

TEST_F(HostIdentityTest, DnsNameTest) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"ws1.corp.example", true}, {"ws-1.corp_x.example", true}, {"a--b.c", true},
      {"ws1.corp.example.", false}, {"ws1..corp", false}, {".ws1", false}, {"-ws1", false},
      {"ws1.-corp", false}, {"ws1-.corp", false}, {"ws1_", false}, {"ws 1", false}, {"", false},
      {"ws1.c*rp", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidDnsName(c.name), c.valid) << c.name;
  EXPECT_TRUE(IsValidDnsName(std::string(63, 'a') + ".b"));
  EXPECT_FALSE(IsValidDnsName(std::string(64, 'a') + ".b"));
  std::string long_name;
  while (long_name.size() < 250) long_name += "abcdefgh.";
  long_name += "abcdefg";  // 259 characters
  EXPECT_FALSE(IsValidDnsName(long_name));
}

// Letters and digits are those of the ANSI code page, and a double-byte character counts as one.
TEST_F(HostIdentityTest, DnsNameTestUsesTheAnsiCodePage) {
  struct Case {
    uint32_t code_page;
    std::string name;
    bool valid;
  } cases[] = {
      {1252, "caf\xE9.example", true},           // e acute is a letter in 1252
      {1252, "\xE9t\xE9-1.example", true},
      {1252, "ws\xD7" "1.example", false},          // the multiplication sign is not
      {1252, "ws1.\xE9", true},                   // a label may begin with such a letter
      {932, "\x93\xFA\x96\x7B.example", true},   // two kanji
      {932, "ws1.\x83\x65\x83\x58\x83\x67", true},  // katakana
      {932, "ws1.\x81\x40x", false},              // the ideographic space is not a letter
      {65001, "\xC3\xA9t\xC3\xA9.example", true},
  };
  for (const Case& c : cases) {
    platform::text::ScopedCodePage page(c.code_page);
    EXPECT_EQ(IsValidDnsName(c.name), c.valid) << c.code_page << " " << c.name;
  }
  // 63 double-byte letters make a label; 64 do not.
  platform::text::ScopedCodePage page(932);
  std::string label;
  for (int i = 0; i < 63; ++i) label += "\x93\xFA";
  EXPECT_TRUE(IsValidDnsName(label + ".b"));
  EXPECT_FALSE(IsValidDnsName(label + "\x93\xFA.b"));
}

TEST_F(HostIdentityTest, DhcpOffGivesNamesAndAddresses) {
  ScopedWindowsFlavor nt5(WindowsFlavor::kNT5);
  reg::SetDword(HKEY_LOCAL_MACHINE, std::string(kNt5Interfaces) + "\\{A}", "EnableDHCP", 0);
  reg::SetDword(HKEY_LOCAL_MACHINE, std::string(kNt5Interfaces) + "\\{B}", "EnableDHCP", 0);
  host_.address_list = {"10.0.0.5", "192.168.1.9"};
  HostIdentity id;
  ASSERT_EQ(DetermineHostIdentity(&id), 0);
  EXPECT_EQ(id.wins_name, "ws1");  // the computer name, lower-cased: WINS has no source here
  EXPECT_EQ(id.dns_name, "ws1.corp.example");
  EXPECT_EQ(id.ip_addresses, "10.0.0.5 192.168.1.9");
  EXPECT_FALSE(id.dhcp);
}

TEST_F(HostIdentityTest, DhcpRulesPerFlavor) {
  {
    ScopedWindowsFlavor nt5(WindowsFlavor::kNT5);
    EXPECT_TRUE(ReadDhcpFlag()) << "no interfaces key";
    reg::SetDword(HKEY_LOCAL_MACHINE, std::string(kNt5Interfaces) + "\\{A}", "EnableDHCP", 0);
    EXPECT_FALSE(ReadDhcpFlag());
    reg::SetDword(HKEY_LOCAL_MACHINE, std::string(kNt5Interfaces) + "\\{B}", "EnableDHCP", 1);
    EXPECT_TRUE(ReadDhcpFlag());
  }
  {
    ScopedWindowsFlavor nt4(WindowsFlavor::kNT4);
    EXPECT_TRUE(ReadDhcpFlag()) << "no adapters key";
    reg::SetDword(HKEY_LOCAL_MACHINE, std::string(kNt4Adapters) + "\\El90x1", "Unused", 0);
    EXPECT_TRUE(ReadDhcpFlag()) << "no EnableDHCP value";
    reg::SetDword(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\El90x1\\Parameters\\Tcpip",
                  "EnableDHCP", 0);
    EXPECT_FALSE(ReadDhcpFlag());
  }
  {
    ScopedWindowsFlavor w9x(WindowsFlavor::kWin9x);
    EXPECT_TRUE(ReadDhcpFlag());
    reg::SetString(HKEY_LOCAL_MACHINE, std::string(k9xNetTrans) + "\\0000", "DriverDesc", "TCP/IP");
    reg::SetString(HKEY_LOCAL_MACHINE, std::string(k9xNetTrans) + "\\0000", "IPAddress", "0.0.0.0");
    EXPECT_TRUE(ReadDhcpFlag());
    reg::SetString(HKEY_LOCAL_MACHINE, std::string(k9xNetTrans) + "\\0001", "DriverDesc", "tcp/ip");
    reg::SetString(HKEY_LOCAL_MACHINE, std::string(k9xNetTrans) + "\\0001", "IPAddress", "10.1.1.1");
    EXPECT_FALSE(ReadDhcpFlag());
  }
}

TEST_F(HostIdentityTest, DhcpHostWithoutWinsStillInitialises) {
  ScopedWindowsFlavor nt5(WindowsFlavor::kNT5);  // no registry: DHCP set
  host_.computer_name = "WS7";
  HostIdentity id;
  ASSERT_EQ(DetermineHostIdentity(&id), 0);
  EXPECT_EQ(id.wins_name, "ws7");
  EXPECT_TRUE(id.dhcp);
  // Nothing usable at all: 3.
  host_.computer_name.clear();
  ASSERT_EQ(DetermineHostIdentity(&id), 3);
  // No WINS name, DHCP off and an address: usable.
  reg::SetDword(HKEY_LOCAL_MACHINE, std::string(kNt5Interfaces) + "\\{A}", "EnableDHCP", 0);
  EXPECT_EQ(DetermineHostIdentity(&id), 0);
}

TEST_F(HostIdentityTest, BadCanonicalNameAndLongAddressList) {
  ScopedWindowsFlavor nt5(WindowsFlavor::kNT5);
  host_.canonical_name = "ws1.corp.example.";
  host_.network_name = "NETNAME";
  host_.address_list.clear();
  for (int i = 0; i < 100; ++i) host_.address_list.push_back("10.0.100." + std::to_string(i));
  HostIdentity id;
  ASSERT_EQ(DetermineHostIdentity(&id), 0);
  EXPECT_EQ(id.dns_name, "");
  EXPECT_EQ(id.wins_name, "netname");
  EXPECT_LE(id.ip_addresses.size(), kMaxText);
  EXPECT_EQ(id.ip_addresses.substr(0, 22), "10.0.100.0 10.0.100.1 ");
  EXPECT_NE(id.ip_addresses.back(), ' ');
}

TEST_F(HostIdentityTest, RegistrationFileContents) {
  ScopedWindowsFlavor nt5(WindowsFlavor::kNT5);
  HostIdentity id;
  id.wins_name = "ws1";
  id.dns_name = "ws1.corp.example";
  id.ip_addresses = "10.0.0.5";
  id.dhcp = false;
  const std::string path = HostRegistrationPath("C:\\pkg");
  EXPECT_EQ(path, "C:\\pkg\\HOST.HRG");
  ASSERT_EQ(WriteHostRegistrationFile(path, id), 0);
  EXPECT_EQ(Value("HEADER", "message_version"), "1");
  EXPECT_EQ(Value("HEADER", "message_timestamp"), "0");
  EXPECT_EQ(Value("HEADER", "message_encoding"), "UTF-8");
  EXPECT_EQ(Value("IDENTITY", "wins_name"), "ws1");
  EXPECT_EQ(Value("IDENTITY", "dns_names"), "ws1.corp.example");
  EXPECT_EQ(Value("IDENTITY", "ip_addresses"), "10.0.0.5");
  EXPECT_EQ(Value("PLATFORM", "os_name"), "1");
  EXPECT_EQ(Value("PLATFORM", "os_version"), "5.0");
  std::string text = ReadHostFile();
  EXPECT_LT(text.find("[HEADER]"), text.find("[IDENTITY]"));
  EXPECT_LT(text.find("[IDENTITY]"), text.find("[PLATFORM]"));

  // A time stamp, then a second write with DHCP on: the stamp goes back to "0" and the names and
  // addresses are written empty, while the file keeps its other lines.
  WriteRegistrationTimeStamp(path);
  std::string stamp = Value("HEADER", "message_timestamp");
  EXPECT_GE(stamp.size(), 13u);
  EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos);
  platform::files::WritePrivateProfileString("EXTRA", "kept", "yes", path);
  id.dhcp = true;
  ScopedWindowsFlavor w9x(WindowsFlavor::kWin9x);
  ASSERT_EQ(WriteHostRegistrationFile(path, id), 0);
  EXPECT_EQ(Value("HEADER", "message_timestamp"), "0");
  EXPECT_EQ(Value("IDENTITY", "dns_names"), "");
  EXPECT_EQ(Value("IDENTITY", "ip_addresses"), "");
  EXPECT_EQ(Value("PLATFORM", "os_name"), "2");
  EXPECT_EQ(Value("PLATFORM", "os_version"), "4.10");
  EXPECT_EQ(Value("EXTRA", "kept"), "yes");
}

TEST_F(HostIdentityTest, RegistrationFileInAMissingFolderFails) {
  HostIdentity id;
  id.wins_name = "ws1";
  EXPECT_EQ(WriteHostRegistrationFile("C:\\nofolder\\HOST.HRG", id), 1);
}

TEST(RealHostSystem, AnswersSomething) {
  std::string canonical;
  std::vector<std::string> addresses;
  EXPECT_FALSE(RealHostSystem()->ComputerName().empty());
  RealHostSystem()->LookUpHost(&canonical, &addresses);
  for (const auto& a : addresses) EXPECT_EQ(std::count(a.begin(), a.end(), '.'), 3) << a;
}

}  // namespace
}  // namespace xfrapi
