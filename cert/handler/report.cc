#include "cert/handler/report.h"

#include <ctime>
#include <string>

#include "cert/handler/events.h"
#include "cert/handler/language.h"

namespace certkeeper {

namespace {

constexpr char kFont[] = "<FONT FACE=\"Arial, sans-serif\" SIZE=\"2\" color=\"#000040\">";
constexpr char kHeaderFont[] = "<FONT FACE=\"Arial, sans-serif\" SIZE=\"2\" color=\"#ffffff\">";
constexpr char kTableStart[] = "<table border=\"0\" cellpadding=\"2\" cellspacing=\"1\">";
constexpr char kRed[] = "#f0cccc";
constexpr char kYellow[] = "#f0f0bb";

std::string Text(int section, int index) { return CrhHtmlEscape(CrhLanguageText(section, index)); }

void Heading(std::string* out, const std::string& text) { *out += "<BR><P>" + text + "</P>\n"; }

// A header row of the texts (10, first) to (10, last).
// `last_span`: columns the last header covers.
void TableStart(std::string* out, int first, int last, int last_span = 1) {
  *out += kTableStart;
  *out += "<tr>";
  for (int i = first; i <= last; ++i) {
    *out += i == last && last_span > 1
                ? "<th bgcolor=\"#000080\" colspan=\"" + std::to_string(last_span) + "\">"
                : std::string("<th bgcolor=\"#000080\">");
    *out += kHeaderFont + Text(10, i) + "</FONT></th>";
  }
  *out += "</tr>\n";
}

// One cell; `html` is already escaped. Blank values print "&nbsp;".
void Cell(std::string* out, const char* background, const std::string& html) {
  *out += "<td bgcolor=\"";
  *out += background;
  *out += "\">";
  *out += kFont;
  *out += html.find_first_not_of(" \t\r\n") == std::string::npos ? "&nbsp;" : html;
  *out += "</FONT></td>";
}

}  // namespace

std::string CrhHtmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string CrhReportTime(int64_t seconds) {
  if (seconds == 0) return CrhLanguageText(10, 7);
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return CrhLanguageText(10, 7);
  char text[64];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return text;
}

void CrhStatusReport(std::string* buffer, bool have_certificate_manager) {
  std::string& out = *buffer;
  out += "<h2><font face=\"Arial,Helvetica,Sans-serif\">" + Text(10, 0) + "</font></h2>";

  // Certificates. Without a certificate manager there is nothing to list.
  if (!have_certificate_manager) {
    Heading(&out, Text(10, 3));
  } else {
    Heading(&out, Text(10, 2));
    TableStart(&out, 16, 23);
    out += "</table>";
    Heading(&out, Text(10, 3));
    TableStart(&out, 16, 20);
    out += "</table>";
  }

  // CRLs and enrolment requests: their rows come from the certificate manager and the request
  // status table.
  Heading(&out, Text(10, 4));
  TableStart(&out, 29, 32);
  out += "</table>\n";
  Heading(&out, Text(10, 5));
  TableStart(&out, 34, 39);
  out += "</table>\n";

  // Events, newest first.
  Heading(&out, Text(10, 1));
  TableStart(&out, 25, 27, 2);  // the title and the text share the last header
  const size_t count = CrhEventCount();
  for (size_t k = 0; k < count; ++k) {
    CrhEventEntry e;
    if (!CrhEventGet(count - 1 - k, &e)) continue;
    const char* row = k % 2 == 0 ? "#e0e0e0" : "#f0f0f0";
    out += "<tr>";
    Cell(&out, row, CrhHtmlEscape(CrhReportTime(e.time)));
    switch (e.level) {
      case 0: Cell(&out, row, Text(10, 10)); break;
      case 1: Cell(&out, kYellow, Text(10, 11)); break;
      case 2: Cell(&out, kRed, Text(10, 12)); break;
      default: Cell(&out, kYellow, Text(10, 13)); break;
    }
    Cell(&out, row, CrhHtmlEscape(e.title));
    Cell(&out, row, CrhHtmlEscape(e.text));
    out += "</tr>\n";
  }
  out += "</table>\n";
}

}  // namespace certkeeper
