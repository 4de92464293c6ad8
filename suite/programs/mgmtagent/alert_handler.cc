#include "suite/programs/mgmtagent/alert_handler.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "alertbridge/alertbridge.h"
#include "broker/agentmsg/agentmsg.h"
#include "platform/base/base.h"
#include "platform/base/bounded_log.h"
#include "platform/net/net.h"
#include "platform/registry/registry.h"

namespace mgmtagent {
namespace {

// Log fields are printable ASCII without blanks, cut to a bounded length, so that nothing a sender
// puts into a field can forge another line or field.
std::string Field(const std::string& text) {
  std::string out;
  for (char c : text.substr(0, 128)) {
    unsigned char u = static_cast<unsigned char>(c);
    out += (u > 0x20 && u < 0x7F && c != '=') ? c : '_';
  }
  return out.empty() ? "-" : out;
}

std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

std::string UtcNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return when;
}

// The alert sources a module's product uses besides its own identifier.
struct KnownSource {
  std::string_view sender;
  std::string_view source;
};
constexpr KnownSource kKnownSources[] = {
    {agentmsg::kOidAuthAgent, agentmsg::kOidAlertSourceAuthAgent},
};

}  // namespace

ForwardSettings ReadForwardSettings() {
  namespace reg = platform::registry;
  ForwardSettings s;
  s.library = reg::GetString(platform::HKEY_LOCAL_MACHINE, kAlertHandlerSettingsKey,
                             "ExtensionLibrary")
                  .value_or(kDefaultExtensionLibrary);
  s.location =
      reg::GetString(platform::HKEY_LOCAL_MACHINE, kAlertHandlerSettingsKey, "ConsoleLocation")
          .value_or("");
  std::optional<uint32_t> port =
      reg::GetDword(platform::HKEY_LOCAL_MACHINE, kAlertHandlerSettingsKey, "ConsolePort");
  if (port.has_value() && *port >= 1 && *port <= 65535) s.port = static_cast<uint16_t>(*port);
  return s;
}

std::string VouchedSource(const std::string& sender, const AlertRecordData& alert) {
  if (!alert.hasSourceOid || alert.sourceOid == sender) return sender;
  for (const KnownSource& k : kKnownSources) {
    if (sender == k.sender && alert.sourceOid == k.source) return alert.sourceOid;
  }
  return sender;
}

std::string CutText(std::string text, size_t bound) {
  constexpr size_t kMarker = sizeof kCutMarker - 1;
  if (text.size() <= bound) return text;
  text.resize(bound > kMarker ? bound - kMarker : 0);
  text += std::string_view(kCutMarker).substr(0, bound - text.size());
  return text;
}

void BoundAlertTexts(AlertRecordData* alert) {
  alert->text = CutText(std::move(alert->text), kMaxAlertTextBytes);
  for (std::string& a : alert->args) a = CutText(std::move(a), kMaxAlertArgumentBytes);
}

std::string AlertMessageText(const AlertRecordData& alert) {
  std::string out;
  const std::string& text = alert.text;
  // Past the bound nothing more is copied: the cut comes at the end.
  for (size_t i = 0; i < text.size() && out.size() <= kMaxAlertTextBytes; ++i) {
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
      size_t end = i + 1;
      size_t n = 0;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9' && n < 100000) {
        n = n * 10 + static_cast<size_t>(text[end] - '0');
        ++end;
      }
      if (n >= 1 && n <= alert.args.size()) {
        const std::string& arg = alert.args[n - 1];
        out.append(arg, 0, std::min(arg.size(), kMaxAlertTextBytes + 1 - out.size()));
        i = end - 1;
        continue;
      }
    }
    out += text[i];
  }
  return CutText(std::move(out), kMaxAlertTextBytes);
}

std::string AlertHandler::LogPath() { return platform::MachinePath("log/alerts.log"); }
std::string AlertHandler::ForwardLogPath() {
  return platform::MachinePath("log/alertforward.log");
}

MVMA_STATUS AlertHandler::Start() {
  forwarder_ = std::thread([this] { ForwardLoop(); });
  MVMA_STATUS s = host_.Start(std::string(agentmsg::kOidAlertHandler),
                              [this](MVMA_MESSAGE m) { return Handle(m); });
  if (!StatusSucceeded(s)) Stop();
  return s;
}

void AlertHandler::Stop() {
  host_.Stop();
  size_t dropped = 0;
  {
    platform::MutexLock lock(&queue_mu_);
    stopping_ = true;
    dropped = queue_.size();
    queue_.clear();
    queue_cv_.SignalAll();
  }
  if (forwarder_.joinable()) forwarder_.join();
  if (dropped > 0) {
    WriteForwardLog(UtcNow() + " dropped=" + std::to_string(dropped) + " reason=stopping\n");
  }
  FreeExtension();
}

bool AlertHandler::WriteLog(const std::string& path, const std::string& line) {
  return platform::AppendLogLine(path, line);
}

void AlertHandler::LogNoMemory() noexcept {
  try {
    WriteForwardLog(UtcNow() + " dropped=1 reason=no-memory\n");
  } catch (const std::bad_alloc&) {
    // The line is lost with the alert.
  }
}

int AlertHandler::ChargeLocked(PendingAlert* pending, uint64_t cost) {
  pending->place = platform::lrpc::BudgetHold(&queued_alerts_, pending->user);
  pending->bytes = platform::lrpc::BudgetHold(&queued_bytes_, pending->user);
  int pushed_out = 0;
  for (;;) {
    if (pending->place.Grow(1)) {
      if (pending->bytes.Grow(cost)) return pushed_out;
      pending->place.Reset();
    }
    // The user's own oldest alert makes room; never another user's.
    auto oldest = std::find_if(queue_.begin(), queue_.end(), [&](const PendingAlert& a) {
      return a.user == pending->user;
    });
    if (oldest == queue_.end()) return -1;
    queue_.erase(oldest);
    ++pushed_out;
  }
}

MVMA_STATUS AlertHandler::Handle(MVMA_MESSAGE message) {
  try {
    return HandleAlert(message);
  } catch (const std::bad_alloc&) {
    // Only this alert is lost.
    LogNoMemory();
    return AGENT_E_NO_MEMORY;
  }
}

MVMA_STATUS AlertHandler::HandleAlert(MVMA_MESSAGE message) {
  if (MVMAGetMessageID(message) == AGENT_MSG_QUERY_VERSION) {
    uint8_t reply[4];
    agentmsg::PutLE32(reply, 1);
    MVMASetResponseData(message, reply, 4);
    return AGENT_S_OK;
  }
  if (MVMAGetMessageID(message) != ALERT_MSG_SEND) return AGENT_E_UNSUPPORTED_MESSAGE;
  PendingAlert pending;
  StatusCode s = AlertParse(MVMAGetMessageDataBuffer(message), MVMAGetMessageDataSize(message),
                            &pending.record);
  if (s == AGENT_E_FAILED) s = AGENT_E_BAD_FORMAT;  // no data at all
  if (!StatusSucceeded(s)) return s;
  BoundAlertTexts(&pending.record);
  pending.user = agentlib::SenderUser(message, 0xFFFFFFFFu);
  pending.sender = agentlib::SenderBytes(message);
  pending.source = VouchedSource(pending.sender, pending.record);
  pending.time = static_cast<uint32_t>(std::time(nullptr));

  const AlertRecordData& alert = pending.record;
  std::string line = UtcNow() + " sender=" + Field(pending.sender) +
                     " source=" + Field(alert.sourceOid) + " product=" + Field(alert.productName) +
                     " code=" + std::to_string(alert.alertCode) +
                     " severity=" + std::to_string(alert.severity) +
                     " args=" + std::to_string(alert.args.size());
  if (alert.hasSourceOid && pending.source != alert.sourceOid) {
    line += " reported-as=" + Field(pending.source);
  }
  if (!log_shares_.Append(LogPath(), pending.user, line + "\n")) return AGENT_E_FAILED;

  uint64_t cost = 512 + alert.sourceOid.size() + alert.productName.size() + alert.auxText.size() +
                  alert.reportFile.size() + alert.text.size() + alert.extText1.size() +
                  alert.extText2.size() + pending.sender.size();
  for (const std::string& a : alert.args) cost += 32 + a.size();
  const uint32_t user = pending.user;
  int dropped = 0;
  {
    platform::MutexLock lock(&queue_mu_);
    if (stopping_) return AGENT_S_OK;
    dropped = ChargeLocked(&pending, cost);
    if (dropped >= 0) {
      queue_.push_back(std::move(pending));
      queue_cv_.Signal();
    }
  }
  if (dropped != 0) {
    forward_log_shares_.Append(ForwardLogPath(), user,
                               UtcNow() + " dropped=" + std::to_string(dropped < 0 ? 1 : dropped) +
                                   " reason=queue-full user=" + std::to_string(user) + "\n");
  }
  return dropped < 0 ? AGENT_E_QUEUE_FULL : AGENT_S_OK;
}

void AlertHandler::ForwardLoop() {
  for (;;) {
    PendingAlert next;
    {
      platform::MutexLock lock(&queue_mu_);
      while (queue_.empty() && !stopping_) queue_cv_.Wait(&queue_mu_);
      if (stopping_) return;
      next = std::move(queue_.front());
      queue_.pop_front();
      // Out of the queue: its place goes back to its user's share.
      next.place.Reset();
      next.bytes.Reset();
    }
    try {
      Forward(next);
    } catch (const std::bad_alloc&) {
      LogNoMemory();
    }
  }
}

bool AlertHandler::LoadExtension(const std::string& library) {
  if (extension_ != nullptr && library == extension_name_) return true;
  FreeExtension();
  platform::HMODULE module = platform::LoadLibrary(library.c_str());
  void* reg = module == nullptr ? nullptr : platform::GetProcAddress(module, "RegisterExtension");
  void* send = module == nullptr ? nullptr : platform::GetProcAddress(module, "SendExtentionAlert");
  if (reg == nullptr || send == nullptr) {
    if (module != nullptr) platform::FreeLibrary(module);
    if (failed_name_ != library) {
      failed_name_ = library;
      WriteForwardLog(UtcNow() + " extension=" + Field(library) + " not-loaded error=" +
               std::to_string(platform::GetLastError()) + "\n");
    }
    return false;
  }
  char version[64] = {};
  QMPHANDLE id = nullptr;
  uint32_t count = 0;
  StatusCode s = reinterpret_cast<RegisterExtensionFn>(reg)(version, sizeof version, &id, &count);
  char oid[256] = {};
  if (id != nullptr) {
    QmpGetOID(id, oid, sizeof oid);
    QmpClose(id);
  }
  extension_ = module;
  extension_name_ = library;
  failed_name_.clear();
  send_ = send;
  WriteForwardLog(UtcNow() + " extension=" + Field(library) + " registered=" + Hex(s) +
           " id=" + Field(oid) + " version=" + Field(version) + "\n");
  return true;
}

void AlertHandler::FreeExtension() {
  if (extension_ != nullptr) platform::FreeLibrary(extension_);
  extension_ = nullptr;
  extension_name_.clear();
  send_ = nullptr;
}

void AlertHandler::Forward(const PendingAlert& pending) {
  ForwardSettings settings = ReadForwardSettings();
  if (settings.library.empty()) {
    FreeExtension();
    return;
  }
  if (!LoadExtension(settings.library)) return;

  const AlertRecordData& data = pending.record;
  // The record as the extension reads it in memory; its texts stay owned by `pending`.
  std::vector<const char*> args;
  for (const std::string& a : data.args) args.push_back(a.c_str());
  auto text_or_null = [](bool has, const std::string& s) { return has ? s.c_str() : nullptr; };
  AlertRecord record{data.size,
                     pending.source.empty() ? nullptr : pending.source.c_str(),
                     text_or_null(data.hasProductName, data.productName),
                     data.alertCode,
                     data.severity,
                     text_or_null(data.hasAuxText, data.auxText),
                     text_or_null(data.hasReportFile, data.reportFile),
                     static_cast<uint16_t>(args.size()),
                     args.empty() ? nullptr : args.data(),
                     text_or_null(data.hasText, data.text),
                     data.auxWord,
                     text_or_null(data.hasExtText1, data.extText1),
                     text_or_null(data.hasExtText2, data.extText2)};
  std::string host;
  platform::net::GetLocalHostName(&host);
  std::string message = AlertMessageText(data);
  ExtensionAlert alert{&record, 0, pending.time, host.c_str(), 0, message.c_str()};
  ExtensionTarget target{settings.location.c_str(), settings.port, 0};
  StatusCode s = reinterpret_cast<SendExtentionAlertFn>(send_)(&alert, &target);
  forward_log_shares_.Append(ForwardLogPath(), pending.user,
                             UtcNow() + " forwarded sender=" + Field(pending.sender) +
                                 " code=" + std::to_string(data.alertCode) +
                                 " extension=" + Field(extension_name_) + " status=" + Hex(s) +
                                 "\n");
}

}  // namespace mgmtagent
