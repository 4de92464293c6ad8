// certkeeper's HTML status report, which API clients fetch with request type 6: a title, the
// certificates, the CRLs, the enrolment requests and the recent events, newest first.
//
// Every text that comes from outside (names, DNs, event texts with their arguments, language
// texts) is escaped for HTML, so a hostile name or server text cannot add markup.
//
// Main thread only.
#ifndef CERT_HANDLER_REPORT_H_
#define CERT_HANDLER_REPORT_H_

#include <cstdint>
#include <string>

namespace certkeeper {

// `text` with &, <, >, " and ' replaced by their character references.
std::string CrhHtmlEscape(const std::string& text);

// A time of day (seconds since 1970) as "%Y/%m/%d %H:%M:%S" local time; text (10, 7) for 0.
std::string CrhReportTime(int64_t seconds);

// Appends the report to `buffer`, without terminator. `have_certificate_manager`: whether a
// certificate manager exists (without one the certificates part is its heading alone).
void CrhStatusReport(std::string* buffer, bool have_certificate_manager = false);

}  // namespace certkeeper

#endif  // CERT_HANDLER_REPORT_H_
