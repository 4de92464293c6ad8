// The alert handler module "1.3.6.1.4.1.7392.11.1.18": receives serialised alert records and
// keeps them in the log file "log/alerts.log" under the machine root, one line per alert:
//   <UTC time> sender=<module> source=<oid> product=<text> code=<n> severity=<n> args=<n>
// The alert text, its insertion texts and the other free texts are not written: they may carry
// what a module should not have put in an alert, and the log is read by people. The log's folder
// is made private to the machine root's owner.
#ifndef SUITE_MGMTAGENT_ALERT_HANDLER_H_
#define SUITE_MGMTAGENT_ALERT_HANDLER_H_

#include <string>

#include "platform/base/mutex.h"
#include "suite/mgmtagent/module_host.h"

namespace mgmtagent {

class AlertHandler {
 public:
  AlertHandler() = default;
  AlertHandler(const AlertHandler&) = delete;
  AlertHandler& operator=(const AlertHandler&) = delete;

  MVMA_STATUS Start();
  void Stop() { host_.Stop(); }

  // The log file's host path.
  static std::string LogPath();

 private:
  MVMA_STATUS Handle(MVMA_MESSAGE message);

  ModuleHost host_;
  platform::Mutex log_mutex_;  // one writer of the log file at a time
};

}  // namespace mgmtagent

#endif  // SUITE_MGMTAGENT_ALERT_HANDLER_H_
