/*
 * Turns one alert into the text of one console event. BuildEventText puts the lines together and
 * calls on the other functions for the severity, product identifier, time and quoting. Message,
 * host and product identifier are escaped here, while the origin and the report go in as given, so
 * the caller must have passed the report through ReportText first. Nothing is kept between calls;
 * apart from the arguments, only the process's time zone affects the result.
 */
#include "alertbridge/event_text.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/clock/clock.h"

namespace alertbridge {
namespace {

// A string_view must not be built from a null pointer, so null texts are replaced before they
// reach EscapeValue.
const char* OrEmpty(const char* text) { return text == nullptr ? "" : text; }

}  // namespace

// The returned pointers refer to string literals and stay valid after the record is gone.
SeverityMapping MapSeverity(const AlertRecord* record) {
  switch (record == nullptr ? 0 : record->severity) {
    case kAlertWarning:
      return {"WARNING", "WARNING"};
    case kAlertError:
      return {"ERROR", "MINOR"};
    case kAlertFatal:
      return {"FATAL_ERROR", "FATAL"};
    case kAlertSecurity:
      return {"SECURITY_ALERT", "CRITICAL"};
    default:  // informational, any other value, or no record
      return {"INFORMATIONAL", "HARMLESS"};
  }
}

std::string ProductIdentifier(const AlertRecord* record) {
  if (record != nullptr && record->sourceOid != nullptr && record->sourceOid[0] != '\0') {
    return record->sourceOid;
  }
  return kDefaultProductOid;
}

// Works byte by byte, so a carriage return and line feed pair gives two blanks: "it's\r\nup"
// becomes "it''s  up".
std::string EscapeValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\'') {
      out += "''";
    } else if (c == '\n' || c == '\r') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string ReportText(std::string_view contents) {
  std::string out;
  out.reserve(contents.size());
  for (size_t i = 0; i < contents.size(); ++i) {
    char c = contents[i];
    if (c == '\'') {
      out += '"';
    } else if (c == '\r' && i + 1 < contents.size() && contents[i + 1] == '\n') {
      // Drops only the carriage return; the line feed is copied in the next round. A carriage
      // return standing alone is kept.
      continue;
    } else if (c != '\0') {
      out += c;
    }
  }
  return out;
}

// Returns an empty string when the time cannot be converted or formatted.
std::string AlertTimeText(uint32_t alert_time) {
  std::time_t t = static_cast<std::time_t>(alert_time);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return std::string();
  char when[64];
  if (std::strftime(when, sizeof when, "%Y-%m-%d  %H:%M:%S", &local) == 0) return std::string();
  // The offset is what separates this local time from the instant itself.
  int64_t local_seconds =
      platform::DaysFromCivil(local.tm_year + 1900LL, static_cast<unsigned>(local.tm_mon + 1),
                              static_cast<unsigned>(local.tm_mday)) *
          86400 +
      local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  // The local fields were counted as if they were UTC, so the difference is the offset: 12:00
  // local at 11:00 UTC gives 3600 seconds, or 60 minutes.
  int64_t offset_minutes = (local_seconds - static_cast<int64_t>(t)) / 60;
  int64_t magnitude = std::llabs(offset_minutes);
  char offset[32];
  // The sign is written apart from the magnitude, so -210 minutes gives "-03:30" and an offset of
  // under an hour keeps its minus.
  std::snprintf(offset, sizeof offset, "%c%02lld:%02lld", offset_minutes < 0 ? '-' : '+',
                static_cast<long long>(magnitude / 60), static_cast<long long>(magnitude % 60));
  return std::string(when) + offset;
}

std::string BuildEventText(const ExtensionAlert& alert, const std::string& origin,
                           const std::optional<std::string>& report) {
  SeverityMapping mapping = MapSeverity(alert.record);
  std::string host = EscapeValue(OrEmpty(alert.hostName));
  std::string text;
  text += std::string(kClassPrefix) + mapping.class_suffix + ";\n";
  text += "msg='" + EscapeValue(OrEmpty(alert.messageText));
  // This line feed is added after the message was escaped, so it survives and the report starts on
  // its own line inside the quotes.
  if (report.has_value()) text += "\nReport: " + *report;
  text += "';\n";
  text += "origin='" + origin + "';\n";
  text += "hostname='" + host + "';\n";
  text += "adapter_host='" + host + "';\n";
  text += std::string("severity='") + mapping.console_severity + "';\n";
  text += "AlertTime='" + AlertTimeText(alert.alertTime) + "';\n";
  text += "ProductOID='" + EscapeValue(ProductIdentifier(alert.record)) + "';\n";
  text += "source='MORVASK';";
  return text;
}

}  // namespace alertbridge
