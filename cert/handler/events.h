// certkeeper's events: the 45 numbered kinds, their formatting, the ring of recent events that the
// status report shows, and the alerts that the kinds with a severity send.
//
// Main thread only (the pump thread reports no events).
#ifndef CERT_HANDLER_EVENTS_H_
#define CERT_HANDLER_EVENTS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace certkeeper {

// One row of the event table: English title and template (the language files ship them as
// section 11, entries 2N and 2N+1), alert severity (0 none, 2 warning, 3 error) and level (0
// information, 1 warning, 2 error).
struct CrhEventRow {
  const char* title;
  const char* text;
  uint16_t severity;
  int level;
};
inline constexpr int kEventCount = 45;
extern const CrhEventRow kCrhEventTable[kEventCount];

// Formats a template: "%d" inserts argument d (1 the first; after a "%0" the numbering starts at
// 0 for the rest of the template, and "%0" itself inserts argument 0), "%%" inserts "%", "%" with
// anything else drops both characters, a missing argument inserts nothing. At most 999 characters.
std::string CrhFormatEvent(const std::string& templ, const std::vector<std::string>& args);

struct CrhEventEntry {
  std::string title;
  std::string text;
  int level = 0;
  int64_t time = 0;  // seconds since 1970
};

// The ring of recent events (capacity 40 at start).
void CrhEventRingResize(size_t capacity);
size_t CrhEventCount();
// The i-th oldest entry; false when there is none.
bool CrhEventGet(size_t i, CrhEventEntry* entry);
void CrhEventRingClear();

// Where alerts go: (severity, title + " " + unformatted template, arguments). The agent link
// sets it; without one, alerts are dropped.
using CrhAlertSink =
    std::function<void(uint16_t severity, const std::string& text, const std::vector<std::string>& args)>;
void CrhSetAlertSink(CrhAlertSink sink);

// Reports event `number`: formats it from the language texts, sends its alert when it has a
// severity, and adds it to the ring. Numbers outside the table are ignored.
void CrhReportEvent(int number, const std::vector<std::string>& args = {});

}  // namespace certkeeper

#endif  // CERT_HANDLER_EVENTS_H_
