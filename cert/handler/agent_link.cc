// Map: registration and pump (top), the pump's callback and hooks, alerts and replies, then the
// transfer client (table, submit, cancel, notices).
#include "cert/handler/agent_link.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cert/common/crh_packet.h"
#include "cert/handler/event_loop.h"
#include "common/agentclient/alert_record.h"
#include "common/agentclient/message_marshal.h"
#include "common/agentclient/policy_client.h"
#include "platform/files/files.h"
#include "platform/thread/thread.h"
#include "suite/lib/agentlib/sender.h"
#include "suite/lib/policylib/scoped_handle.h"

namespace certkeeper {

namespace {

const std::string kController(agentmsg::kOidAgentController);
const std::string kPolicyManager(agentmsg::kOidPolicyManager);
const std::string kTransferService(agentmsg::kOidTransferService);

QMPHANDLE MakeOid(const std::string& oid) {
  QMPHANDLE h = nullptr;
  return QmpCreatePolicyOID(oid.c_str(), &h) == QMP_OK ? h : nullptr;
}

MVMA_STATUS PumpCallback(void*, MVMA_MESSAGE message, void* context) {
  return static_cast<CrhAgentLink*>(context)->MessageCallback(message);
}

// Whether two files hold the same bytes, read in blocks of 4096 bytes; a missing target differs.
bool SameFiles(const std::string& a, const std::string& b) {
  using namespace platform::files;
  FileHandle fa = CreateFile(a, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  if (fa == INVALID_FILE_HANDLE) return false;
  FileHandle fb = CreateFile(b, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  if (fb == INVALID_FILE_HANDLE) {
    CloseHandle(fa);
    return false;
  }
  bool same = true;
  std::vector<char> ba(4096), bb(4096);
  for (;;) {
    uint32_t na = 0, nb = 0;
    if (!ReadFile(fa, ba.data(), 4096, &na) || !ReadFile(fb, bb.data(), 4096, &nb) || na != nb ||
        std::memcmp(ba.data(), bb.data(), na) != 0) {
      same = false;
      break;
    }
    if (na == 0) break;
  }
  CloseHandle(fa);
  CloseHandle(fb);
  return same;
}

}  // namespace

bool CrhSenderIsReserved(const std::string& sender) {
  const std::string root(kReservedRoot);
  return sender == root || sender.rfind(root + ".", 0) == 0;
}

bool CrhApiBudget::TryCharge(uint32_t user, size_t bytes) {
  if (!items_.TryCharge(user, 1)) return false;
  if (!bytes_.TryCharge(user, bytes)) {
    items_.Release(user, 1);
    return false;
  }
  return true;
}

void CrhApiBudget::Release(uint32_t user, size_t bytes) {
  items_.Release(user, 1);
  bytes_.Release(user, bytes);
}

CrhAgentLink::~CrhAgentLink() {
  StopPump();
  Unregister();
  CloseEvents();
}

// ---- Registration and pump ------------------------------------------------------------------------

bool CrhAgentLink::Register(const char* oid) {
  module_id_ = MakeOid(oid);
  if (module_id_ == nullptr) return false;
  if (MVMAInitialize(256, 0) != AGENT_S_OK) {
    QmpClose(module_id_);
    module_id_ = nullptr;
    return false;
  }
  initialized_ = true;
  if (MVMARegisterModule(&module_, module_id_) != AGENT_S_OK) {
    module_ = nullptr;
    Unregister();
    return false;
  }
  policy_hook_ = false;
  notice_hook_ = false;
  policylib::ScopedQmpHandle controller(MakeOid(kController));
  MVMA_STATUS s = SendData(controller.get(), AGENT_MSG_MODULE_STARTED, nullptr, 0, nullptr);
  if (!StatusSucceeded(s)) {
    Unregister();
    return false;
  }
  Subscribe();
  return true;
}

void CrhAgentLink::Subscribe() {
  PolicyClientInit(nullptr);
  QMPHANDLE raw = nullptr;
  if (QmpCreatePolicyVar(&raw) != QMP_OK) return;
  policylib::ScopedQmpHandle variable(raw);
  for (const char* oid : {"1.3.6.1.4.1.7392.11.1.16.*", "1.3.6.1.4.1.7392.11.3.16.10.1",
                          "1.3.6.1.4.1.7392.17.1.30.*", "1.3.6.1.4.1.7392.17.1.2"}) {
    if (QmpSetOID(variable.get(), oid) == QMP_OK) PolicySubscribe(module_, variable.get());
  }
  policy_hook_ = true;
}

void CrhAgentLink::Unregister() {
  if (module_ != nullptr) {
    PolicyUnsubscribe(module_);
    policylib::ScopedQmpHandle controller(MakeOid(kController));
    SendData(controller.get(), AGENT_MSG_MODULE_STOPPED, nullptr, 0, nullptr);
    MVMAUnregisterModule(module_);
    module_ = nullptr;
    pump_ = nullptr;
  }
  policy_hook_ = false;
  if (initialized_) MVMAUninitialize();
  initialized_ = false;
  if (module_id_ != nullptr) QmpClose(module_id_);
  module_id_ = nullptr;
}

bool CrhAgentLink::CreateEvents() {
  for (auto& e : events_) {
    e = CrhCreateEvent();
    if (e == nullptr) return false;
  }
  return true;
}

void CrhAgentLink::CloseEvents() {
  for (auto& e : events_) {
    if (e != nullptr) platform::CloseHandle(e);
    e = nullptr;
  }
  api_queue_.Clear();
  for (Event w : {kCertReceivedEvent, kRequestSentEvent, kRequestFailedEvent, kTransferDoneEvent}) {
    work_queue(w).Clear();
  }
}

bool CrhAgentLink::StartPump() {
  if (MVMAInitMessagePump(module_, &pump_) != AGENT_S_OK) return false;
  pump_active_ = true;
  MVMA_PUMP pump = pump_;
  pump_thread_ = platform::CreateThread(
      [this, pump]() -> uint32_t {
        if (StatusSucceeded(MVMARunMessagePump(pump, &PumpCallback, this))) pump_active_ = false;
        return 0;
      },
      0, nullptr, kPumpStackBytes);
  if (pump_thread_ == nullptr) {
    MVMAStopMessagePump(pump_);
    pump_active_ = false;
    return false;
  }
  return true;
}

void CrhAgentLink::StopPump() {
  if (pump_ != nullptr && MVMAStopMessagePump(pump_) == AGENT_S_OK) pump_active_ = false;
  if (pump_thread_ != nullptr) {
    // The module is unregistered next, which agentlib allows only once no pump runs.
    platform::WaitForSingleObject(pump_thread_, 60000);
    platform::CloseHandle(pump_thread_);
    pump_thread_ = nullptr;
  }
}

// ---- Pump thread ----------------------------------------------------------------------------------

MVMA_STATUS CrhAgentLink::MessageCallback(MVMA_MESSAGE message) {
  const char* raw_sender = MVMAGetSenderBuffer(message);
  const std::string sender = raw_sender != nullptr ? raw_sender : "";
  if (policy_hook_ && PolicyChangeHook(message, sender)) return AGENT_S_OK;
  if (notice_hook_ && TransferNoticeHook(message, sender)) return AGENT_S_OK;
  switch (MVMAGetMessageID(message)) {
    case AGENT_MSG_QUERY_VERSION: {
      uint8_t version[4];
      agentmsg::PutLE32(version, agentmsg::kVersionCertHandler);
      MVMASetResponseData(message, version, sizeof version);
      break;
    }
    case AGENT_MSG_STOP:
      // Only the agent controller stops the module; anyone else is told the call is not theirs.
      if (sender != kController) return AGENT_E_INVALID_CALL;
      CrhSetEvent(events_[kStopEvent]);
      break;
    case AGENT_MSG_PREPARE_STOP:
      if (sender != kController) return AGENT_E_INVALID_CALL;
      break;
    case CRH_MSG_API_REQUEST:
      QueueApiRequest(message, sender, agentlib::SenderUser(message, 0xFFFFFFFFu));
      break;
    default:
      break;
  }
  return AGENT_S_OK;
}

bool CrhAgentLink::PolicyChangeHook(MVMA_MESSAGE message, const std::string& sender) {
  if (MVMAGetMessageID(message) != POLICY_MSG_CHANGED || sender != kPolicyManager) return false;
  CrhSetEvent(events_[kPolicyEvent]);
  return true;
}

void CrhAgentLink::QueueApiRequest(MVMA_MESSAGE message, const std::string& sender, uint32_t user) {
  if (events_[kApiEvent] == nullptr) return;
  const uint32_t size = MVMAGetMessageDataSize(message);
  const auto* data = static_cast<const char*>(MVMAGetMessageDataBuffer(message));
  if (!api_budget_.TryCharge(user, size + 12)) {
    // Over the user's share: answered as failed when the packet can be read, else dropped.
    crh::Packet packet;
    if (data != nullptr && crh::crh_packet_decode(data, size, &packet) == 0) {
      crh::Packet reply;
      reply.message_number = packet.message_number;
      reply.request_type = packet.request_type;
      reply.spare = packet.spare;
      reply.status = CERTLINK_E_FAILED;
      // Barely waiting: a flooder that has gone must not hold up the pump for every item.
      PostReply(sender, crh::crh_packet_encode(&reply), 1);
    }
    return;
  }
  CrhApiItem item;
  item.sender = sender;
  item.user = user;
  if (data != nullptr) item.data.assign(data, size);
  api_queue_.Put(std::move(item));
  CrhSetEvent(events_[kApiEvent]);
}

// ---- Alerts and replies ---------------------------------------------------------------------------

bool CrhAgentLink::SendAlert(uint16_t severity, const std::string& text,
                             const std::vector<std::string>& args) {
  if (module_ == nullptr) return false;
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  AlertRecord record{};
  record.size = kAlertRecordFull;
  record.sourceOid = kCrhModuleOid;
  record.alertCode = 0;
  record.severity = severity;
  record.argCount = static_cast<uint16_t>(argv.size());
  record.args = argv.empty() ? nullptr : argv.data();
  record.text = text.c_str();
  const MVMA_STATUS s = AlertSend(module_, &record, kAgentTimeoutMs);
  return (s >> 30) != 2;
}

void CrhAgentLink::PostReply(const std::string& recipient, const std::string& packet,
                             int32_t timeout_ms) {
  if (module_ == nullptr) return;
  policylib::ScopedQmpHandle to(MakeOid(recipient));
  if (to == nullptr) return;
  MVMA_MESSAGE m = MVMACreateMessage(CRH_MSG_API_REPLY);
  if (m == nullptr) return;
  MVMASetMessageData(m, packet.data(), static_cast<uint32_t>(packet.size()));
  MVMAPostMessage(module_, to.get(), m, timeout_ms);
  MVMADeleteMessage(m);
}

MVMA_STATUS CrhAgentLink::SendData(QMPHANDLE to, uint32_t id, const void* data, uint32_t size,
                                   std::vector<uint8_t>* reply) {
  if (to == nullptr || module_ == nullptr) return AGENT_E_FAILED;
  MVMA_MESSAGE m = MVMACreateMessage(id);
  if (m == nullptr) return AGENT_E_NO_MEMORY;
  if (size > 0) MVMASetMessageData(m, data, size);
  const MVMA_STATUS s = MVMASendMessage(module_, to, m, kAgentTimeoutMs);
  if (reply != nullptr) {
    const auto* r = static_cast<const uint8_t*>(MVMAGetResponseDataBuffer(m));
    reply->assign(r, r + (r != nullptr ? MVMAGetResponseDataSize(m) : 0));
  }
  MVMADeleteMessage(m);
  return s;
}

// ---- Transfer client ------------------------------------------------------------------------------

bool CrhAgentLink::TransferHello() {
  // Entries still live stay in the table: a later submit must not overwrite them and cancel-all
  // must reach them.
  if (transfer_id_ == nullptr) transfer_id_ = MakeOid(kTransferService);
  std::vector<uint8_t> reply;
  const MVMA_STATUS s = SendData(transfer_id_, AGENT_MSG_QUERY_VERSION, nullptr, 0, &reply);
  if (!StatusSucceeded(s)) return false;
  notice_hook_ = true;
  transfer_active_ = true;
  return true;
}

XfrRequest CrhAgentLink::BuildTransferRequest(bool upload, uint16_t type, uint16_t retry_mode,
                                              uint32_t retry_interval, const char* file_name,
                                              bool may_spool, bool no_wait) {
  XfrRequest r{};
  r.size = kXfrRequestSize;
  r.fileName = file_name;
  r.flags = static_cast<uint16_t>((upload ? 0x01 : 0) | (may_spool ? 0x02 : 0) | (no_wait ? 0 : 0x04));
  r.type = type;
  r.identityCount = 0;
  r.identities = nullptr;
  r.signatureKind = 0;
  r.retryInterval = retry_interval;
  r.retryMode = retry_mode;
  return r;
}

bool CrhAgentLink::TransferSubmit(const XfrRequest& request, const std::string& local_path,
                                  const std::optional<std::string>& dn) {
  MVMA_MESSAGE m = MVMACreateMessage(XFR_MSG_SUBMIT);
  if (m == nullptr) return false;
  std::unique_ptr<MvmaMessage, MVMA_STATUS (*)(MVMA_MESSAGE)> owned(m, &MVMADeleteMessage);
  if (!PutRequestData(m, &request, kMessageDataArea)) return false;
  if (transfer_id_ == nullptr) transfer_id_ = MakeOid(kTransferService);
  if (transfer_id_ == nullptr || module_ == nullptr) return false;
  platform::MutexLock lock(&table_mutex_);
  // Room first: a job sent without a slot to remember it could never be cancelled.
  int slot = -1;
  for (int i = 0; i < high_water_; ++i) {
    if (!table_[i].in_use) {
      slot = i;
      break;
    }
  }
  if (slot < 0 && high_water_ < kTransferSlots) slot = high_water_;
  if (slot < 0) return false;
  const MVMA_STATUS s = MVMASendMessage(module_, transfer_id_, m, kAgentTimeoutMs);
  uint32_t job = 0;
  if (!StatusSucceeded(s) ||
      !agentmsg::DecodeU32(MVMAGetResponseDataBuffer(m), MVMAGetResponseDataSize(m), &job)) {
    return false;
  }
  CrhTransferEntry& e = table_[slot];
  e.in_use = true;
  e.job = job;
  e.type = request.type;
  e.flags = request.flags;
  e.retry_mode = request.retryMode;
  e.local_path = local_path;
  e.dn = dn;
  if (slot == high_water_) ++high_water_;
  return true;
}

bool CrhAgentLink::SubmitRequestFile(const std::string& cache_directory,
                                     const std::string& file_name, const std::string& dn) {
  const std::string path = cache_directory + "\\" + file_name + ".req";
  const XfrRequest r = BuildTransferRequest(true, 2, 1, 0, path.c_str(), false, true);
  return TransferSubmit(r, path, dn);
}

bool CrhAgentLink::SubmitCertificateFetch(const std::string& target_directory,
                                          const std::string& file_name, const std::string& dn) {
  const std::string name = file_name + ".pem";
  const XfrRequest r = BuildTransferRequest(false, 1, 1, 0, name.c_str(), false, true);
  return TransferSubmit(r, target_directory + "\\" + name, dn);
}

bool CrhAgentLink::SubmitCrlFetch(const std::string& cache_directory) {
  const XfrRequest r = BuildTransferRequest(false, 1, 1, 0, "ca.crl", false, true);
  return TransferSubmit(r, cache_directory + "\\ca.crl", std::nullopt);
}

int CrhAgentLink::FindEntry(uint32_t job) {
  for (int i = 0; i < high_water_; ++i) {
    if (table_[i].in_use && table_[i].job == job) return i;
  }
  return -1;
}

void CrhAgentLink::FreeEntry(int slot) {
  CrhTransferEntry& e = table_[slot];
  e.in_use = false;
  e.local_path.clear();
  e.dn.reset();
}

MVMA_STATUS CrhAgentLink::TransferCancel(uint32_t job) {
  {
    platform::MutexLock lock(&table_mutex_);
    const int slot = FindEntry(job);
    if (slot >= 0) FreeEntry(slot);
  }
  uint8_t data[4];
  agentmsg::PutLE32(data, job);
  if (transfer_id_ == nullptr) transfer_id_ = MakeOid(kTransferService);
  return SendData(transfer_id_, XFR_MSG_CANCEL, data, sizeof data, nullptr);
}

void CrhAgentLink::TransferCancelAll() {
  std::vector<uint32_t> jobs;
  {
    platform::MutexLock lock(&table_mutex_);
    for (int i = 0; i < high_water_; ++i) {
      if (table_[i].in_use) jobs.push_back(table_[i].job);
    }
  }
  for (uint32_t job : jobs) TransferCancel(job);
  notice_hook_ = false;
  transfer_active_ = false;
  if (transfer_id_ != nullptr) QmpClose(transfer_id_);
  transfer_id_ = nullptr;
}

std::vector<uint32_t> CrhAgentLink::TransferJobs() {
  platform::MutexLock lock(&table_mutex_);
  std::vector<uint32_t> jobs;
  for (int i = 0; i < high_water_; ++i) {
    if (table_[i].in_use) jobs.push_back(table_[i].job);
  }
  return jobs;
}

CrhQueue<CrhWorkItem>& CrhAgentLink::work_queue(Event e) {
  switch (e) {
    case kCertReceivedEvent: return cert_received_queue_;
    case kRequestSentEvent: return request_sent_queue_;
    case kRequestFailedEvent: return request_failed_queue_;
    default: return transfer_done_queue_;
  }
}

void CrhAgentLink::PutWork(Event e, CrhWorkItem item) {
  work_queue(e).Put(std::move(item));
  CrhSetEvent(events_[e]);
}

bool CrhAgentLink::TransferNoticeHook(MVMA_MESSAGE message, const std::string& sender) {
  const uint32_t id = MVMAGetMessageID(message);
  if (id != XFR_MSG_JOB_CONFIRM && id != XFR_MSG_JOB_NOTICE) return false;
  // Only the transfer service's own notices move files or answer confirms; anything else of these
  // numbers is ignored.
  if (sender != kTransferService) return true;
  XfrTransferStatus status{};
  const bool read = GetNoticeData(message, &status, kMessageDataArea);
  if (id == XFR_MSG_JOB_CONFIRM) {
    if (read) {
      const std::vector<uint8_t> go_on = agentmsg::EncodeU16(1);
      MVMASetResponseData(message, go_on.data(), static_cast<uint32_t>(go_on.size()));
    } else {
      // The job named in the data: its leading 32-bit number when there is one.
      uint32_t job = 0;
      if (agentmsg::DecodeU32(MVMAGetMessageDataBuffer(message), MVMAGetMessageDataSize(message),
                              &job)) {
        uint8_t data[4];
        agentmsg::PutLE32(data, job);
        // An identifier of its own: the main thread may be closing the link's at this moment.
        policylib::ScopedQmpHandle service(MakeOid(kTransferService));
        SendData(service.get(), XFR_MSG_CANCEL, data, sizeof data, nullptr);
      }
    }
    return true;
  }
  if (!read) return true;
  CrhDebug("certkeeper", 4,
           "job " + std::to_string(status.jobId) + " phase " + std::to_string(status.phase) +
               " state " + std::to_string(status.state) + " " + status.fileName);
  CrhTransferEntry entry;
  {
    platform::MutexLock lock(&table_mutex_);
    const int slot = FindEntry(status.jobId);
    if (slot < 0) return true;
    entry = table_[slot];
  }
  const bool download = (entry.type & 0x01) != 0;
  const bool upload_request = (entry.flags & 0x01) != 0 && (entry.type & 0x02) != 0;
  if (status.state == 11) {
    if (download && entry.dn) PutWork(kTransferDoneEvent, {1, 0, 1, *entry.dn});
    if (upload_request) PutWork(kRequestFailedEvent, {1, 0, 0, entry.dn.value_or("")});
  } else if (status.state == 8) {
    if ((entry.type & 0x02) != 0 && (entry.flags & 0x01) != 0) {
      PutWork(kRequestSentEvent, {1, 0, 1, entry.dn.value_or("")});
    } else if (download) {
      const std::string received(status.fileName);
      uint32_t changed = 0;
      if (!SameFiles(received, entry.local_path)) {
        // CopyFile writes a temporary file and renames it over the target.
        changed = platform::files::CopyFile(received, entry.local_path, false) ? 1 : 0;
      }
      if (entry.dn) {
        PutWork(kCertReceivedEvent, {1, changed, 1, *entry.dn});
      } else {
        CrhSetEvent(events_[kCrlFileEvent]);
      }
    }
    if (entry.retry_mode == 1) {
      platform::MutexLock lock(&table_mutex_);
      const int slot = FindEntry(status.jobId);
      if (slot >= 0) FreeEntry(slot);
    }
  }
  return true;
}

}  // namespace certkeeper
