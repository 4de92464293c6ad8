// The event text, the severity mapping, the time line and the report file rules.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "alertbridge/event_text.h"
#include "alertbridge/report_file.h"
#include "platform/base/base.h"
#include "platform/files/files.h"
#include "platform/registry/registry.h"
#include "tests/support/temp_root.h"

namespace alertbridge {
namespace {

// Sets TZ for the scope of a test and puts the previous value back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (;;) {
    size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    if (end == std::string::npos) return lines;
    at = end + 1;
  }
}

AlertRecord Record(uint16_t severity, const char* source, const char* report = nullptr) {
  return AlertRecord{kAlertRecordShort, source, nullptr, 0, severity, nullptr, report,
                     0, nullptr, nullptr, 0, nullptr, nullptr};
}

// Whether `line` is one attribute as the console reads it: name='value'; where the value holds
// apostrophes only doubled.
bool IsOneAttribute(const std::string& line) {
  size_t eq = line.find("='");
  if (eq == std::string::npos || eq == 0 || line.size() < eq + 4) return false;
  for (size_t i = 0; i < eq; ++i) {
    if (!std::isalpha(static_cast<unsigned char>(line[i])) && line[i] != '_') return false;
  }
  if (line.compare(line.size() - 2, 2, "';") != 0) return false;
  std::string value = line.substr(eq + 2, line.size() - eq - 4);
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\'') continue;
    if (i + 1 >= value.size() || value[i + 1] != '\'') return false;
    ++i;
  }
  return true;
}

constexpr uint32_t k20010601At1100Utc = 991393200;

TEST(EventTextTest, TheGoldenNineLines) {
  ScopedTimeZone tz("<+01>-1");  // one hour east of UTC, no daylight saving time
  AlertRecord record = Record(kAlertError, "1.3.6.1.4.1.7392.11.1.14");
  ExtensionAlert alert{&record, 0, k20010601At1100Utc, "ws1", 0, "Disk full"};
  EXPECT_EQ(BuildEventText(alert, "10.0.0.5", std::nullopt),
            "MVQSBase_ERROR;\n"
            "msg='Disk full';\n"
            "origin='10.0.0.5';\n"
            "hostname='ws1';\n"
            "adapter_host='ws1';\n"
            "severity='MINOR';\n"
            "AlertTime='2001-06-01  12:00:00+01:00';\n"
            "ProductOID='1.3.6.1.4.1.7392.11.1.14';\n"
            "source='MORVASK';");
}

TEST(EventTextTest, SeverityToClassAndConsoleSeverity) {
  struct Case {
    uint16_t severity;
    const char* line1;
    const char* line6;
  } cases[] = {
      {0, "MVQSBase_INFORMATIONAL;", "severity='HARMLESS';"},
      {1, "MVQSBase_INFORMATIONAL;", "severity='HARMLESS';"},
      {2, "MVQSBase_WARNING;", "severity='WARNING';"},
      {3, "MVQSBase_ERROR;", "severity='MINOR';"},
      {4, "MVQSBase_FATAL_ERROR;", "severity='FATAL';"},
      {5, "MVQSBase_SECURITY_ALERT;", "severity='CRITICAL';"},
      {6, "MVQSBase_INFORMATIONAL;", "severity='HARMLESS';"},
      {0xFFFF, "MVQSBase_INFORMATIONAL;", "severity='HARMLESS';"},
  };
  for (const Case& c : cases) {
    AlertRecord record = Record(c.severity, "1.2.3");
    ExtensionAlert alert{&record, 0, 0, "h", 0, "m"};
    std::vector<std::string> lines = Lines(BuildEventText(alert, "", std::nullopt));
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0], c.line1) << c.severity;
    EXPECT_EQ(lines[5], c.line6) << c.severity;
  }
}

TEST(EventTextTest, NullHostNullMessageAndNullRecord) {
  ExtensionAlert alert{nullptr, 0, 0, nullptr, 0, nullptr};
  std::vector<std::string> lines = Lines(BuildEventText(alert, "", std::nullopt));
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "MVQSBase_INFORMATIONAL;");
  EXPECT_EQ(lines[1], "msg='';");
  EXPECT_EQ(lines[2], "origin='';");
  EXPECT_EQ(lines[3], "hostname='';");
  EXPECT_EQ(lines[4], "adapter_host='';");
  EXPECT_EQ(lines[5], "severity='HARMLESS';");
  EXPECT_EQ(lines[7], "ProductOID='1.3.6.1.4.1.7392.11';");
  EXPECT_EQ(lines[8], "source='MORVASK';");

  // A record without a source identifier (or an empty one) falls back as well.
  AlertRecord record = Record(kAlertWarning, nullptr);
  EXPECT_EQ(ProductIdentifier(&record), "1.3.6.1.4.1.7392.11");
  record.sourceOid = "";
  EXPECT_EQ(ProductIdentifier(&record), "1.3.6.1.4.1.7392.11");
}

TEST(EventTextTest, AMessageOrHostCannotRewriteClassOrSeverity) {
  AlertRecord record = Record(kAlertWarning, "1.3.6.1.4.1.7392.11.1.16");
  const char* hostile = "x';\nseverity='FATAL';\rMVQSBase_FATAL_ERROR;";
  ExtensionAlert alert{&record, 0, 0, "h'; severity='FATAL", 0, hostile};
  std::string text = BuildEventText(alert, "10.0.0.5", std::nullopt);
  std::vector<std::string> lines = Lines(text);
  ASSERT_EQ(lines.size(), 9u) << text;
  EXPECT_EQ(lines[0], "MVQSBase_WARNING;");
  EXPECT_EQ(lines[5], "severity='WARNING';");
  EXPECT_EQ(lines[1], "msg='x''; severity=''FATAL''; MVQSBase_FATAL_ERROR;';");
  EXPECT_EQ(lines[3], "hostname='h''; severity=''FATAL';");
  // Read as the console reads it, every line after the first is one attribute whose quoted value
  // holds only doubled apostrophes.
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(IsOneAttribute(lines[i])) << lines[i];
  EXPECT_FALSE(IsOneAttribute("msg='x';severity='FATAL';"));
}

TEST(EventTextTest, OffsetsOfTheAlertsOwnTime) {
  // Two hours east of UTC, one hour more in summer.
  ScopedTimeZone tz("EET-2EEST,M3.5.0/3,M10.5.0/4");
  EXPECT_EQ(AlertTimeText(993988800), "2001-07-01  15:00:00+03:00");
  EXPECT_EQ(AlertTimeText(979560000), "2001-01-15  14:00:00+02:00");
  {
    ScopedTimeZone west("<-0330>3:30");
    EXPECT_EQ(AlertTimeText(979560000), "2001-01-15  08:30:00-03:30");
  }
  {
    // Less than an hour west keeps its sign.
    ScopedTimeZone near("<-0030>0:30");
    EXPECT_EQ(AlertTimeText(979560000), "2001-01-15  11:30:00-00:30");
  }
  ScopedTimeZone utc("UTC0");
  EXPECT_EQ(AlertTimeText(0), "1970-01-01  00:00:00+00:00");
}

class ReportFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = ReportFolder();
    ASSERT_EQ(folder_, root_.path() + "/log/reports");
    ASSERT_TRUE(platform::MakeDirectories(folder_));
  }
  std::string Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  testing_support::TempMachineRoot root_;
  std::string folder_;
};

TEST_F(ReportFileTest, ApostrophesInTheReportBecomeDoubleQuotes) {
  std::string path = Write(folder_ + "/r.txt", "it's");
  AlertRecord record = Record(kAlertError, "1.2", path.c_str());
  std::optional<std::string> contents = ReadReportFile(record.reportFile, ReportFolder());
  ASSERT_TRUE(contents.has_value());
  ExtensionAlert alert{&record, 0, 0, "ws1", 0, "Disk full"};
  std::vector<std::string> lines = Lines(BuildEventText(alert, "", ReportText(*contents)));
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[1], "msg='Disk full");
  EXPECT_EQ(lines[2], "Report: it\"s';");
  EXPECT_EQ(lines[3], "origin='';");

  // Read as text: CR LF ends a line as LF does; NUL bytes are dropped.
  EXPECT_EQ(ReportText(std::string("a\r\nb\rc'\0d", 9)), "a\nb\rc\"d");
}

TEST_F(ReportFileTest, OnlyFilesInsideTheReportFolderUpToTheBound) {
  std::string inside = Write(folder_ + "/ok.txt", "fine");
  std::string outside = Write(root_.path() + "/log/secret.txt", "secret");
  std::filesystem::create_symlink(outside, folder_ + "/link.txt");
  std::filesystem::create_directories(folder_ + "/sub");
  std::string big = Write(folder_ + "/sub/big.txt", std::string(kMaxReportBytes + 100, 'b'));

  EXPECT_EQ(ReadReportFile(inside.c_str(), folder_).value_or("-"), "fine");
  EXPECT_EQ(ReadReportFile(big.c_str(), folder_).value_or("").size(), kMaxReportBytes);
  for (std::string refused :
       {outside, folder_ + "/link.txt", folder_ + "/../secret.txt", folder_ + "/sub",
        folder_, folder_ + "/missing.txt", std::string("/etc/hostname"), std::string(""),
        std::string("relative.txt"), std::string("C:\\..\\log\\secret.txt")}) {
    EXPECT_FALSE(ReadReportFile(refused.c_str(), folder_).has_value()) << refused;
  }
  EXPECT_FALSE(ReadReportFile(nullptr, folder_).has_value());
  // A folder next to the report folder whose name starts the same is not inside it.
  std::filesystem::create_directories(folder_ + "2");
  std::string twin = Write(folder_ + "2/t.txt", "twin");
  EXPECT_FALSE(ReadReportFile(twin.c_str(), folder_).has_value());

  // Windows paths reach the folder through a drive mapped onto it.
  ASSERT_TRUE(platform::files::SetDriveMapping('R', folder_));
  EXPECT_EQ(ReadReportFile("R:\\OK.TXT", folder_).value_or("-"), "fine");
  EXPECT_FALSE(ReadReportFile("C:\\secret.txt", folder_).has_value());
}

TEST_F(ReportFileTest, TheReportFolderIsASetting) {
  namespace reg = platform::registry;
  ASSERT_EQ(reg::SetString(platform::HKEY_LOCAL_MACHINE, kBridgeSettingsKey, kReportFolderValue,
                           "var/alert-reports"),
            0);
  EXPECT_EQ(ReportFolder(), root_.path() + "/var/alert-reports");
  reg::SetString(platform::HKEY_LOCAL_MACHINE, kBridgeSettingsKey, kReportFolderValue,
                 "/srv/reports");
  EXPECT_EQ(ReportFolder(), "/srv/reports");
  reg::SetString(platform::HKEY_LOCAL_MACHINE, kBridgeSettingsKey, kReportFolderValue,
                 "log/../../etc");
  EXPECT_EQ(ReportFolder(), "");
  EXPECT_FALSE(ReadReportFile("/etc/hostname", ReportFolder()).has_value());
}

}  // namespace
}  // namespace alertbridge
