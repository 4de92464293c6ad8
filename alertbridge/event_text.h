// The event the bridge sends for one alert: the severity mapping, the product identifier and the
// nine-line event text.
//
// Event text, lines joined by a line feed, none after the last:
//   <class>;
//   msg='<message>[\nReport: <report file>]';
//   origin='<first IPv4 address of the local host>';
//   hostname='<host>';
//   adapter_host='<host>';
//   severity='<console severity>';
//   AlertTime='<local time "%Y-%m-%d  %H:%M:%S"><offset "+hh:mm">';
//   ProductOID='<product identifier>';
//   source='MORVASK';
// Values sit between apostrophes, so a value must not be able to end its quotes or start a line:
// in the message and the host, an apostrophe is doubled (the console format's escape) and a
// carriage return or line feed becomes a blank; in the report file's text (which keeps its lines)
// each apostrophe becomes a double quote.
#ifndef ALERTBRIDGE_EVENT_TEXT_H_
#define ALERTBRIDGE_EVENT_TEXT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "alertbridge/alertbridge.h"

namespace alertbridge {

inline constexpr char kExtensionOid[] = "1.3.6.1.4.1.7392.11.1.18.1.2";
inline constexpr char kVersionText[] = "Version 4.50 Build 3491 ";
inline constexpr char kDefaultProductOid[] = "1.3.6.1.4.1.7392.11";
inline constexpr char kClassPrefix[] = "MVQSBase_";

struct SeverityMapping {
  const char* class_suffix;
  const char* console_severity;
};

// The class suffix and console severity for the record's severity; informational for another
// value or no record.
SeverityMapping MapSeverity(const AlertRecord* record);

// The record's sourceOid when there is a record holding a non-empty one, else the suite's root
// identifier "1.3.6.1.4.1.7392.11".
std::string ProductIdentifier(const AlertRecord* record);

// A message or host text made safe to stand between apostrophes on one line of the event.
std::string EscapeValue(std::string_view text);

// A report file's contents as they go into the event: apostrophes become double quotes, a
// carriage return before a line feed goes (the file is read as text), NUL bytes are dropped.
std::string ReportText(std::string_view contents);

// `alert_time` as local time followed by the offset from UTC that held at that moment (not the
// offset of now), e.g. "2001-06-01  12:00:00+01:00". Follows the process's time zone (TZ).
std::string AlertTimeText(uint32_t alert_time);

// The whole event for `alert`. `origin` is the local host's address text; `report` the report
// file's contents already passed through ReportText, or none.
std::string BuildEventText(const ExtensionAlert& alert, const std::string& origin,
                           const std::optional<std::string>& report);

}  // namespace alertbridge

#endif  // ALERTBRIDGE_EVENT_TEXT_H_
