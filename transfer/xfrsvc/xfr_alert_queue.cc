#include "transfer/xfrsvc/xfr_alert_queue.h"

#include "broker/agentmsg/agentmsg.h"

namespace xfrsvc {

namespace {
const std::string kSource(agentmsg::kOidTransferService);
}  // namespace

AlertRecord MakeAlertRecord(const XfrAlert& alert, std::vector<const char*>* argv) {
  argv->clear();
  for (const std::string& a : alert.args) argv->push_back(a.c_str());
  AlertRecord r{};
  r.size = kAlertRecordFull;
  r.sourceOid = kSource.c_str();
  r.alertCode = alert.code;
  r.severity = alert.severity;
  r.argCount = static_cast<uint16_t>(argv->size());
  r.args = argv->empty() ? nullptr : argv->data();
  return r;
}

CXfrException::CXfrException(XfrErrorCode code, uint16_t alert, uint16_t severity,
                             const char* text1, const char* text2)
    : CXfrExceptionImp(code, 0) {
  alert_.code = alert;
  alert_.severity = severity;
  if (text1 != nullptr) {
    alert_.args.emplace_back(text1);
    if (text2 != nullptr) alert_.args.emplace_back(text2);
  }
}

bool CXfrAlertQueue::Push(XfrAlert alert) {
  platform::MutexLock lock(&mutex_);
  if (alerts_.size() >= kMaxAlerts) {
    alerts_.pop_front();
    ++dropped_;
  }
  alerts_.push_back(std::move(alert));
  return true;
}

bool CXfrAlertQueue::Front(XfrAlert* out) {
  platform::MutexLock lock(&mutex_);
  if (alerts_.empty()) return false;
  *out = alerts_.front();
  return true;
}

void CXfrAlertQueue::PopFront() {
  platform::MutexLock lock(&mutex_);
  if (!alerts_.empty()) alerts_.pop_front();
}

size_t CXfrAlertQueue::Count() {
  platform::MutexLock lock(&mutex_);
  return alerts_.size();
}

uint64_t CXfrAlertQueue::Dropped() {
  platform::MutexLock lock(&mutex_);
  return dropped_;
}

}  // namespace xfrsvc
