/*
 * Serves the alert module's mailbox: a version query gets a four-byte reply, and an alert becomes
 * one line appended to the log. Start gives the module host a callback into Handle, which then
 * runs on the host's pump thread. Handle builds the whole line from cleaned fields first and takes
 * the mutex only to create the folder, append and close. The status it returns tells whether the
 * line was written.
 */
#include "suite/mgmtagent/alert_handler.h"

#include <cstdio>
#include <ctime>
#include <string>

#include "broker/agentmsg/agentmsg.h"
#include "common/agentclient/alert_record.h"
#include "platform/base/base.h"
#include "platform/base/coding.h"

namespace mgmtagent {
namespace {

// Log fields are printable ASCII without blanks, cut to a bounded length, so that nothing a sender
// puts into a field can forge another line or field.
std::string Field(const std::string& text) {
  std::string out;
  for (char c : text.substr(0, 128)) {
    unsigned char u = static_cast<unsigned char>(c);
    // Each unwanted byte becomes one underscore, so "a b=c" turns into "a_b_c".
    out += (u > 0x20 && u < 0x7F && c != '=') ? c : '_';
  }
  // An empty field still gets a value, so a line keeps the same columns.
  return out.empty() ? "-" : out;
}

}  // namespace

std::string AlertHandler::LogPath() { return platform::MachinePath("log/alerts.log"); }

MVMA_STATUS AlertHandler::Start() {
  return host_.Start(std::string(agentmsg::kOidAlertHandler),
                     [this](MVMA_MESSAGE m) { return Handle(m); });
}

MVMA_STATUS AlertHandler::Handle(MVMA_MESSAGE message) {
  if (MVMAGetMessageID(message) == AGENT_MSG_QUERY_VERSION) {
    uint8_t reply[4];
    platform::PutLE32(reply, 1);
    MVMASetResponseData(message, reply, 4);
    return AGENT_S_OK;
  }
  if (MVMAGetMessageID(message) != ALERT_MSG_SEND) return AGENT_E_UNSUPPORTED_MESSAGE;
  AlertRecordData alert;
  StatusCode s = AlertParse(MVMAGetMessageDataBuffer(message), MVMAGetMessageDataSize(message),
                            &alert);
  if (s == AGENT_E_FAILED) s = AGENT_E_BAD_FORMAT;  // no data at all
  if (!StatusSucceeded(s)) return s;

  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string line = std::string(when) + " sender=" + Field(SenderOf(message)) +
                     " source=" + Field(alert.sourceOid) + " product=" + Field(alert.productName) +
                     " code=" + std::to_string(alert.alertCode) +
                     " severity=" + std::to_string(alert.severity) +
                     " args=" + std::to_string(alert.args.size()) + "\n";
  platform::MutexLock lock(&log_mutex_);
  std::string dir = platform::MachinePath("log");
  if (!platform::MakeDirectories(dir, 0700)) return AGENT_E_FAILED;
  std::FILE* f = std::fopen(LogPath().c_str(), "a");
  if (f == nullptr) return AGENT_E_FAILED;
  bool ok = std::fputs(line.c_str(), f) >= 0;
  // fclose stands first so that the file is closed even when fputs failed. Its result counts too,
  // since buffered text may reach the disk only now.
  ok = std::fclose(f) == 0 && ok;
  return ok ? AGENT_S_OK : AGENT_E_FAILED;
}

}  // namespace mgmtagent
