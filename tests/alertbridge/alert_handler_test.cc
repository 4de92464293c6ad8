// The alert handler's decisions that need no broker: whose source an alert is reported under,
// the message text, and the forwarding settings.
#include <gtest/gtest.h>

#include "platform/registry/registry.h"
#include "suite/programs/mgmtagent/alert_handler.h"
#include "tests/support/temp_root.h"

namespace mgmtagent {
namespace {

TEST(AlertHandlerTest, TheSourceIsBelievedOnlyWhereTheBrokerVouchesForIt) {
  struct Case {
    const char* sender;
    const char* claimed;  // null: the record names none
    const char* reported;
  } cases[] = {
      {"1.3.6.1.4.1.7392.11.1.16", "1.3.6.1.4.1.7392.11.1.16", "1.3.6.1.4.1.7392.11.1.16"},
      {"1.3.6.1.4.1.7392.11.1.24", "1.3.6.1.4.1.7392.11.2.24.30", "1.3.6.1.4.1.7392.11.2.24.30"},
      {"1.3.6.1.4.1.7392.11.1.16", "1.3.6.1.4.1.7392.11.1.14", "1.3.6.1.4.1.7392.11.1.16"},
      {"1.3.6.1.4.1.7392.11.1.16", "1.3.6.1.4.1.7392.11.2.24.30", "1.3.6.1.4.1.7392.11.1.16"},
      {"1.3.6.1.4.1.7392.77.1", "1.3.6.1.4.1.7392.11.1.14", "1.3.6.1.4.1.7392.77.1"},
      // Compared as bytes: a spelling that names the same arcs is not the sender.
      {"1.3.6.1.4.1.7392.11.1.16", "1.3.6.1.4.1.7392.11.01.16", "1.3.6.1.4.1.7392.11.1.16"},
      {"1.3.6.1.4.1.7392.11.1.16", "", "1.3.6.1.4.1.7392.11.1.16"},
      {"1.3.6.1.4.1.7392.11.1.16", nullptr, "1.3.6.1.4.1.7392.11.1.16"},
  };
  for (const Case& c : cases) {
    AlertRecordData alert;
    alert.hasSourceOid = c.claimed != nullptr;
    alert.sourceOid = c.claimed != nullptr ? c.claimed : "";
    EXPECT_EQ(VouchedSource(c.sender, alert), c.reported) << c.sender << " " << alert.sourceOid;
  }
}

TEST(AlertHandlerTest, InsertionTextsFillTheirPlaceholders) {
  struct Case {
    const char* text;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {"Disk %1 full on %2", {"C:", "ws1"}, "Disk C: full on ws1"},
      {"%2%1", {"a", "b"}, "ba"},
      {"%3 stays, 100% too", {"a"}, "%3 stays, 100% too"},
      {"%10!", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "ten"}, "ten!"},
      {"%1 holds %2", {"%2", "x"}, "%2 holds x"},  // inserted texts are not expanded again
      {"", {}, ""},
  };
  for (const Case& c : cases) {
    AlertRecordData alert;
    alert.text = c.text;
    alert.args = c.args;
    EXPECT_EQ(AlertMessageText(alert), c.message) << c.text;
  }
}

TEST(AlertHandlerTest, TextsAreCutToTheirBoundsWithTheMarker) {
  const std::string huge(120 * 1024, 'A');
  AlertRecordData many_places;  // each place repeats a 120 KB text: quadratic without a bound
  for (int i = 0; i < 2000; ++i) many_places.text += "%1";
  many_places.args = {huge};
  AlertRecordData long_text;
  long_text.text = huge;
  AlertRecordData bounded_first = many_places;
  BoundAlertTexts(&bounded_first);
  for (const AlertRecordData& alert : {many_places, long_text, bounded_first}) {
    const std::string message = AlertMessageText(alert);
    EXPECT_EQ(message.size(), kMaxAlertTextBytes);
    EXPECT_EQ(message.substr(message.size() - 5), kCutMarker);
  }
  // Received alerts keep each insertion text and the text within their own bounds.
  EXPECT_EQ(bounded_first.args[0].size(), kMaxAlertArgumentBytes);
  EXPECT_EQ(bounded_first.args[0].substr(kMaxAlertArgumentBytes - 5), kCutMarker);
  EXPECT_EQ(bounded_first.text, many_places.text);  // 4000 bytes: within the bound
  // At the bound nothing is cut; a bound shorter than the marker holds part of it.
  EXPECT_EQ(CutText(std::string(10, 'x'), 10), std::string(10, 'x'));
  EXPECT_EQ(CutText(std::string(11, 'x'), 10), "xxxxx[...]");
  EXPECT_EQ(CutText(std::string(11, 'x'), 3), "[..");
}

TEST(AlertHandlerTest, ForwardSettingsAndTheirDefaults) {
  testing_support::TempMachineRoot root;
  ForwardSettings s = ReadForwardSettings();
  EXPECT_EQ(s.library, "alertbridge.dll");
  EXPECT_EQ(s.location, "");
  EXPECT_EQ(s.port, 5529);

  namespace reg = platform::registry;
  reg::SetString(platform::HKEY_LOCAL_MACHINE, kAlertHandlerSettingsKey, "ExtensionLibrary", "");
  reg::SetString(platform::HKEY_LOCAL_MACHINE, kAlertHandlerSettingsKey, "ConsoleLocation",
                 "tec.example");
  reg::SetDword(platform::HKEY_LOCAL_MACHINE, kAlertHandlerSettingsKey, "ConsolePort", 6000);
  s = ReadForwardSettings();
  EXPECT_EQ(s.library, "");
  EXPECT_EQ(s.location, "tec.example");
  EXPECT_EQ(s.port, 6000);
  for (uint32_t bad : {0u, 65536u}) {
    reg::SetDword(platform::HKEY_LOCAL_MACHINE, kAlertHandlerSettingsKey, "ConsolePort", bad);
    EXPECT_EQ(ReadForwardSettings().port, 5529) << bad;
  }
}

}  // namespace
}  // namespace mgmtagent
