// The service's alerts: one alert as the service raises it (code, severity, texts), the exception
// that carries an alert and a code out of a failing step (CXfrException), and the queue that keeps
// alerts while they cannot be delivered (CXfrAlertQueue).
#ifndef TRANSFER_XFRSVC_XFR_ALERT_QUEUE_H_
#define TRANSFER_XFRSVC_XFR_ALERT_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "common/agentclient/alert_record.h"
#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"
#include "transfer/common/xfr_error.h"

namespace xfrsvc {

// One alert of the service. Its texts are owned copies; passwords never reach them.
struct XfrAlert {
  uint16_t code = 0;
  uint16_t severity = 0;
  std::vector<std::string> args;  // at most 2
};

// An AlertRecord (full form) over `alert`'s texts, with the service as source. The record points
// into `alert` and `argv`: both must outlive it.
AlertRecord MakeAlertRecord(const XfrAlert& alert, std::vector<const char*>* argv);

// The service's exception: a code (which selects a submit status) and, when the alert code is not
// 0, the alert to send. Thrown by value.
class CXfrException : public xfr::CXfrExceptionImp {
 public:
  explicit CXfrException(XfrErrorCode code, uint16_t alert = 0, uint16_t severity = 0,
                         const char* text1 = nullptr, const char* text2 = nullptr);
  const XfrAlert& alert() const { return alert_; }

 private:
  XfrAlert alert_;
};

// Alerts waiting for delivery, oldest first. Bounded: while the handler cannot be reached for a
// long time the oldest alert makes room for a new one, and the drop is counted.
// Thread-safe.
class CXfrAlertQueue {
 public:
  static constexpr size_t kMaxAlerts = 256;

  // Appends; when full, drops the oldest first. Always true.
  bool Push(XfrAlert alert);
  // The first alert into *out; false when the queue is empty.
  bool Front(XfrAlert* out);
  void PopFront();
  size_t Count();
  // Alerts dropped to keep the bound.
  uint64_t Dropped();

 private:
  platform::Mutex mutex_;
  std::deque<XfrAlert> alerts_ GUARDED_BY(mutex_);
  uint64_t dropped_ GUARDED_BY(mutex_) = 0;
};

}  // namespace xfrsvc

#endif  // TRANSFER_XFRSVC_XFR_ALERT_QUEUE_H_
