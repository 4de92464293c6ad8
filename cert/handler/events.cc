#include "cert/handler/events.h"

#include <deque>
#include <utility>

#include "cert/handler/event_loop.h"
#include "cert/handler/language.h"

namespace certkeeper {

const CrhEventRow kCrhEventTable[kEventCount] = {
    {"LDAP online mode",
     "LDAP server is available again, using the latest CRLs from directory (online mode).", 0, 0},
    {"LDAP offline mode",
     "LDAP server is not available, using cached CRLs. Trust Level is Low, so also expired CRLs are "
     "accepted.",
     0, 1},
    {"LDAP offline mode",
     "LDAP server is not available, using cached CRLs. Trust Level is Normal, so only valid CRLs are "
     "accepted.",
     0, 1},
    {"LDAP offline mode",
     "LDAP server is not available. Trust Level is Secure so certificate checking will fail until "
     "LDAP server is available again.",
     0, 2},
    {"Certificate Handler started.", "Version %1 Build #%2", 0, 0},
    {"Policy has changed.", "Taking new policy settings into use.", 0, 0},
    {"Searching for certificate.", "%1", 0, 0},
    {"Searching for certificate path.", "Search certificate path from %1 to CA-certificate %2", 0, 0},
    {"Certificate validation failed.", "%1", 0, 1},
    {"Certificate validation successful.", "Returning path [%1].", 0, 0},
    {"Latest CRL is expired.", "", 0, 0},
    {"CRL Trust Time is expired.", "", 0, 0},
    {"Unable to connect to LDAP server.", "TCP/IP error: %1.", 2, 2},
    {"Unable to connect to LDAP server.", "TCP/IP error: %1.", 0, 1},
    {"Starting LDAP search for certificate.", "DN=[%1]", 0, 0},
    {"Starting LDAP search for CRL.", "DN=[%1]", 0, 0},
    {"Received certificate from LDAP directory.", "Certificate [%1].", 0, 0},
    {"Received CRL from LDAP directory.", "CRL [%1].", 0, 0},
    {"LDAP search failed.", "LDAP Server returned error (%1) %2.", 0, 1},
    {"Not found from LDAP.", "", 0, 1},
    {"An invalid Trusted or Verifiable Certificate in policy.", "Policy table OID:%1, Row:%2.", 2, 1},
    {"No trusted certificates defined in policy.",
     "Certificate checking cannot be successful without trusted certificates.", 2, 2},
    {"Trust level configuration error.",
     "Trust Level setting in policy is Secure, but no LDAP server connection has been defined. "
     "Automatically reverting to Normal Trust Level.",
     2, 1},
    {"Policy read error.", "Could not read a policy setting (OID:%1). Using a default value.", 0, 2},
    {"Added new Quaylink identity.", "DN=[%1]", 0, 0},
    {"Quaylink identity and host certificate removed.", "DN=[%1]", 0, 0},
    {"Quaylink host certificate is not valid.", "Validation error: '%1', description: '%2'", 2, 2},
    {"Quaylink host certificate validation failed.", "Validation error: '%1', description: '%2'", 0,
     2},
    {"Quaylink private key and host certificate doesn't match.", "%1", 0, 2},
    {"Quaylink host certificate is valid.", "%1", 0, 0},
    {"Certificate request sending failed.", "Error: %1", 2, 2},
    {"Certificate request generation failed.",
     "Not able to generate PKCS#10 request, check the identity and the private key.", 0, 2},
    {"Certificate request successfully sent.", "Request DN=[%1]", 0, 0},
    {"Resending certificate request.",
     "Certificate will expire in less than %1 days. Request DN=[%2]", 0, 0},
    {"Received new Quaylink host certificate.", "Requested with DN=[%1]", 0, 0},
    {"Operation: Resend certificate request(s).", "Resending request", 0, 0},
    {"No CA server URL defined for SCEP enrollment protocol.", "", 0, 2},
    {"SCEP server connection failed during enrollment.", "State: %1, status: %2.", 0, 2},
    {"SCEP protocol error (no trusted CA certificate).", "", 0, 2},
    {"SCEP enrollment failed.", "State: %1, status: %2.", 0, 2},
    {"Received SCEP CA/RA certificate, adding it to certificate cache", "%1", 0, 0},
    {"Winsock 2.0 initialization failed", "Network operations unavailable", 3, 2},
    {"No lanugage resource file available.", "Language: %1.", 2, 2},
    {"Unexpected error (cm).", "Error (CM): %1.", 0, 2},
    {"Unexpected error (int).", "Error %1", 0, 2},
};

namespace {

constexpr size_t kMaxFormatted = 999;

struct Ring {
  size_t capacity = 40;
  std::deque<CrhEventEntry> entries;
};

Ring& TheRing() {
  static Ring* ring = new Ring();
  return *ring;
}

CrhAlertSink& TheSink() {
  static CrhAlertSink* sink = new CrhAlertSink();
  return *sink;
}

}  // namespace

std::string CrhFormatEvent(const std::string& templ, const std::vector<std::string>& args) {
  std::string out;
  int base = 1;
  auto append = [&out](const std::string& text) {
    if (out.size() >= kMaxFormatted) return;
    out.append(text, 0, kMaxFormatted - out.size());
  };
  for (size_t i = 0; i < templ.size() && out.size() < kMaxFormatted; ++i) {
    const char c = templ[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= templ.size()) break;  // a lone "%" at the end is dropped
    const char d = templ[++i];
    if (d == '%') {
      out.push_back('%');
    } else if (d >= '0' && d <= '9') {
      if (d == '0') base = 0;
      const int index = (d - '0') - base;
      if (index >= 0 && static_cast<size_t>(index) < args.size()) append(args[index]);
    }
  }
  return out;
}

void CrhEventRingResize(size_t capacity) {
  Ring& ring = TheRing();
  ring.capacity = capacity;
  // The oldest entries stay, up to the new capacity.
  while (ring.entries.size() > capacity) ring.entries.pop_back();
}

size_t CrhEventCount() { return TheRing().entries.size(); }

bool CrhEventGet(size_t i, CrhEventEntry* entry) {
  const Ring& ring = TheRing();
  if (i >= ring.entries.size()) return false;
  *entry = ring.entries[i];
  return true;
}

void CrhEventRingClear() { TheRing().entries.clear(); }

void CrhSetAlertSink(CrhAlertSink sink) { TheSink() = std::move(sink); }

void CrhReportEvent(int number, const std::vector<std::string>& args) {
  if (number < 0 || number >= kEventCount) return;
  const std::string title = CrhLanguageText(11, 2 * number);
  const std::string templ = CrhLanguageText(11, 2 * number + 1);
  CrhEventEntry entry;
  entry.title = title;
  entry.text = CrhFormatEvent(templ, args);
  entry.level = kCrhEventTable[number].level;
  entry.time = CrhTimeOfDay().seconds;
  const uint16_t severity = kCrhEventTable[number].severity;
  if (severity != 0 && TheSink()) TheSink()(severity, title + " " + templ, args);
  Ring& ring = TheRing();
  if (ring.capacity == 0) return;
  while (ring.entries.size() >= ring.capacity) ring.entries.pop_front();
  ring.entries.push_back(std::move(entry));
}

}  // namespace certkeeper
