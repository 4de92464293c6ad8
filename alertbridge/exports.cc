// The three exports. They keep no state between calls; each forwarded alert initialises the
// console library, opens a connection, puts one event and closes the connection again.
#include <algorithm>
#include <cstring>
#include <string>

#include "alertbridge/alertbridge.h"
#include "alertbridge/event_text.h"
#include "alertbridge/report_file.h"
#include "platform/loader/loader.h"
#include "platform/net/net.h"
#include "suite/lib/eventconsole/eventconsole.h"

namespace alertbridge {
namespace {

// "teceif.tvl" in the bridge's own folder; empty when the bridge's file cannot be named.
std::string ConfigurationPath() {
  std::string self =
      platform::GetModuleFileNameOfAddress(reinterpret_cast<const void*>(&SendExtentionAlert));
  size_t slash = self.rfind('/');
  if (slash == std::string::npos) return std::string();
  return self.substr(0, slash + 1) + "teceif.tvl";
}

// Destroys the console handle on every way out.
class ScopedEifHandle {
 public:
  explicit ScopedEifHandle(EifHandle h) : h_(h) {}
  ~ScopedEifHandle() {
    if (h_ != nullptr) EifDestroyHandle(h_);
  }
  ScopedEifHandle(const ScopedEifHandle&) = delete;
  ScopedEifHandle& operator=(const ScopedEifHandle&) = delete;
  EifHandle get() const { return h_; }

 private:
  EifHandle h_;
};

}  // namespace
}  // namespace alertbridge

using namespace alertbridge;  // NOLINT: the exports are the library's C face

extern "C" {

StatusCode RegisterExtension(char* versionBuffer, uint32_t bufferSize, QMPHANDLE* identifier,
                             uint32_t* count) {
  if (versionBuffer == nullptr || identifier == nullptr || count == nullptr) {
    return AGENT_E_INVALID_ARG;
  }
  // A size of 0 leaves room for nothing, not even the NUL.
  if (bufferSize > 0) {
    size_t n = std::min<size_t>(std::strlen(kVersionText), bufferSize - 1);
    std::memcpy(versionBuffer, kVersionText, n);
    versionBuffer[n] = '\0';
  }
  *identifier = nullptr;
  QmpCreatePolicyOID(kExtensionOid, identifier);
  *count = 1;
  return AGENT_S_OK;
}

StatusCode SendExtentionAlert(const ExtensionAlert* alert, const ExtensionTarget* target) {
  if (target == nullptr || target->location == nullptr || target->location[0] == '\0') {
    return AGENT_E_INVALID_ARG;
  }
  if (alert == nullptr) return AGENT_E_INVALID_ARG;
  try {
    std::optional<std::string> report;
    if (alert->record != nullptr) {
      std::optional<std::string> contents =
          ReadReportFile(alert->record->reportFile, ReportFolder());
      if (contents.has_value()) report = ReportText(*contents);
    }
    std::string event = BuildEventText(*alert, platform::net::LocalHostFirstIPv4(), report);
    EifInit(ConfigurationPath().c_str());
    ScopedEifHandle handle(EifCreateHandle(target->location, target->port, EIF_MODE_CONNECTION,
                                           EIF_TRANSPORT_TCP));
    if (handle.get() == nullptr) return AGENT_E_INVALID_CALL;
    EifFlushEvents(handle.get());
    if (EifPutEvent(handle.get(), event.c_str()) == -1) return AGENT_E_FAILED;
    EifFlushEvents(handle.get());
    return AGENT_S_OK;
  } catch (...) {  // no exception may cross into the alert handler
    return AGENT_E_FAILED;
  }
}

StatusCode GetExtensionAlert(void* alert) {
  return alert != nullptr ? AGENT_S_OK : AGENT_E_INVALID_ARG;
}

}  // extern "C"
