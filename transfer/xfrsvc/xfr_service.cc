// The transfer service: construction and the start-up job; Run, OnMessage and its handlers; Stop;
// alerts and notices; the poll and transfer job bodies as far as the core needs them; the progress
// callbacks; the policy settings the core reads.
#include "transfer/xfrsvc/xfr_service.h"

#include <cstring>
#include <fstream>
#include <new>
#include <strings.h>
#include <vector>

#include "common/agentclient/alert_record.h"
#include "common/agentclient/policy_client.h"
#include "common/containers/errcode.h"
#include "common/containers/value_stream.h"
#include "platform/clock/clock.h"
#include "platform/files/files.h"
#include "platform/loader/loader.h"
#include "platform/text/text.h"
#include "platform/thread/thread.h"
#include "suite/lib/policylib/policylib.h"
#include "suite/lib/policylib/scoped_handle.h"
#include "transfer/xfrsvc/xfr_settings.h"
#include "transfer/common/xfr_path.h"
#include "suite/lib/agentlib/sender.h"

namespace xfrsvc {
namespace {

// The library calls the progress and spool callbacks as plain functions without a context
// argument, so they find the service here. The constructor sets it, the destructor clears it, and
// each callback tests it for null before use.
std::atomic<CXfrService*> g_service{nullptr};

// Overwrites a secret before its memory goes.
void Wipe(void* data, size_t size) {
  // explicit_bzero is not dropped by the optimiser, as a plain memset of memory about to be
  // released may be.
  if (data != nullptr && size != 0) explicit_bzero(data, size);
}
void Wipe(std::string* text) {
  // Covers the capacity and not just the current length, so what remains of a longer earlier value
  // is overwritten too.
  Wipe(text->data(), text->capacity());
  text->clear();
}

// Also the requester of the transfers the service starts for itself, the spooled uploads and the
// host registration; UploadSpool looks for its earlier jobs by this name. The service's internal
// jobs, such as start-up and polling, have an empty requester instead.
const std::string kOwnOid(agentmsg::kOidTransferService);
const std::string kControllerOid(agentmsg::kOidAgentController);
const std::string kPolicyManagerOid(agentmsg::kOidPolicyManager);
constexpr char kSettingsSubtree[] = "1.3.6.1.4.1.7392.11.1.14";
constexpr char kStatusSubtree[] = "1.3.6.1.4.1.7392.11.2.14";

// The job number a cancel or status request carries, and the request's sender. XFR_S_OK, or the
// answer to give.
MVMA_STATUS ReadJobRequest(MVMA_MESSAGE message, uint32_t* number, const char** sender) {
  // The number is decoded before the sender is looked at, so malformed data gives
  // XFR_E_BAD_REQUEST even when the sender is absent. The sender is the message's own pointer, not
  // a copy.
  if (!agentmsg::DecodeU32(MVMAGetMessageDataBuffer(message), MVMAGetMessageDataSize(message),
                           number)) {
    return XFR_E_BAD_REQUEST;
  }
  *sender = MVMAGetSenderBuffer(message);
  return *sender == nullptr ? XFR_E_FAILED : XFR_S_OK;
}

}  // namespace

// ---- Records in their stream forms ----------------------------------------------------------

std::string StatusStream(const XfrTransferStatus& status) {
  // The stream holds, in this order, the size, job number, phase, state, file name and byte count.
  // A reader has to take them in the same order and types, so a change here changes the format of
  // status replies, notices and confirmation requests alike.
  CValueStream stream;
  CTypedValue v;
  v.SetWord(status.size);
  stream.WriteValue(v);
  v.SetDword(status.jobId);
  stream.WriteValue(v);
  v.SetInt(status.phase);
  stream.WriteValue(v);
  v.SetInt(status.state);
  stream.WriteValue(v);
  // The name is cut to kXfrFileNameChars - 1 characters and ended here, so a record whose field is
  // full and has no NUL still gives a proper string.
  char name[kXfrFileNameChars];
  std::memcpy(name, status.fileName, sizeof name - 1);
  name[sizeof name - 1] = '\0';
  v.SetString(name);
  stream.WriteValue(v);
  v.SetDword(status.byteCount);
  stream.WriteValue(v);
  const auto* data = stream.GetData();
  return data == nullptr ? std::string()
                         : std::string(reinterpret_cast<const char*>(data),
                                       static_cast<size_t>(stream.GetCount()));
}

// Writes the record size first and then the three names in the fixed order wins, dns, ip.
std::string HostInfoStream(const char* wins, const char* dns, const char* ip) {
  CValueStream stream;
  CTypedValue v;
  v.SetWord(kXfrHostInfoSize);
  stream.WriteValue(v);
  for (const char* text : {wins, dns, ip}) {
    v.SetString(text);
    stream.WriteValue(v);
  }
  const auto* data = stream.GetData();
  return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(stream.GetCount()));
}

// ---- Construction ---------------------------------------------------------------------------

CXfrService::CXfrService(std::unique_ptr<XfrApi> api, XfrServiceOptions options)
    : CServiceApp(kServiceName, 1, 0), api_(std::move(api)), options_(options) {
  // The first argument asks for a manual-reset event. stop_event_ and wake_poll_event_ reset
  // themselves when one wait takes them, which is why Run sets the stop event again after testing
  // it. started_event_ stays set once the start is announced, and a pulse of contact_event_
  // releases all the jobs waiting on it at that moment.
  stop_event_ = platform::CreateEvent(false, false);
  started_event_ = platform::CreateEvent(true, false);
  contact_event_ = platform::CreateEvent(true, false);
  wake_poll_event_ = platform::CreateEvent(false, false);
  // The state guard is shared under the service's name by every process of the machine root
  // (the named-object table is private to the root's owner); the change guard with an empty
  // suffix likewise.
  state_guard_.Open(kServiceName);
  change_guard_.Open("");
  std::string program = platform::GetModuleFileName(nullptr);
  // Either kind of slash ends the directory; a program name without one leaves program_dir_ empty.
  const size_t slash = program.find_last_of("/\\");
  program_dir_ = slash == std::string::npos ? std::string() : program.substr(0, slash);
  // Set last, so a callback that finds the service finds its events and guards already made.
  g_service.store(this);
}

// The order matters: jobs are cancelled and then joined without limit before the broker is left
// and the handles are closed, because job threads use the module handle, the events and g_service
// to their last step.
CXfrService::~CXfrService() {
  jobs_.CancelAll(options_.cancel_wait_ms);
  if (TestFlags(XFR_STATE_READY)) {
    api_->Close();
    ClearFlags(XFR_STATE_READY);
  }
  StopMessaging();
  jobs_.JoinAll();
  // Run may not have run (Init failed): leave the broker here.
  if (TestFlags(XFR_STATE_REGISTERED)) {
    // The handle is swapped for null before the module is unregistered, so code that loads module_
    // afterwards gets null and not a stale handle. The flag keeps Run and the destructor from both
    // doing it.
    MVMAUnregisterModule(module_.exchange(nullptr));
    ClearFlags(XFR_STATE_REGISTERED);
  }
  if (TestFlags(XFR_STATE_AGENT_INITIALIZED)) {
    MVMAUninitialize();
    ClearFlags(XFR_STATE_AGENT_INITIALIZED);
  }
  g_service.store(nullptr);
  for (platform::HANDLE h : {stop_event_, started_event_, contact_event_, wake_poll_event_,
                             startup_thread_}) {
    if (h != nullptr) platform::CloseHandle(h);
  }
  if (own_oid_ != nullptr) QmpClose(own_oid_);
  if (controller_oid_ != nullptr) QmpClose(controller_oid_);
  platform::MutexLock lock(&settings_mutex_);
  Wipe(&settings_.password);
}

// The result tells whether the guard was acquired; the bits are set in either case.
bool CXfrService::SetFlags(uint32_t bits) {
  GuardWriteLock lock;
  const bool held = lock.acquire(&state_guard_);
  flags_.fetch_or(bits);
  return held;
}

// The result tells whether at least one of the bits was set before. With bits 0x6 set, clearing
// 0x2 gives true the first time and false the second. Callers use this to let one thread alone act
// on a change, as StopMessaging and the contact-loss handling do.
bool CXfrService::ClearFlags(uint32_t bits) {
  GuardWriteLock lock;
  lock.acquire(&state_guard_);
  return (flags_.fetch_and(~bits) & bits) != 0;
}

// Gives callers a consistent set of values to use without holding the mutex. The password is
// blanked in the copy, so code that needs it has to read settings_ under the lock.
XfrSettings CXfrService::SettingsCopy() {
  platform::MutexLock lock(&settings_mutex_);
  XfrSettings copy = settings_;
  Wipe(&copy.password);
  return copy;
}

// ---- Init, start-up, Run ----------------------------------------------------------------------

bool CXfrService::Init() {
  if (!CServiceApp::Init()) return false;
  if (QmpCreatePolicyOID(kOwnOid.c_str(), &own_oid_) != QMP_OK) return false;
  if (QmpCreatePolicyOID(kControllerOid.c_str(), &controller_oid_) != QMP_OK) return false;
  // No data gives a zeroed request and no requester: this job serves only as a thread with a stop
  // event.
  const int64_t number = jobs_.CreateJob([this](CXfrJob& job) { return StartupJob(job); },
                                         nullptr, 0, false, std::string());
  if (number <= 0) return false;
  // Stored before the job is started, so that Stop can find the job and signal its stop event from
  // its first moment.
  startup_job_ = static_cast<uint32_t>(number);
  JobPtr job = jobs_.Find(startup_job_);
  // Run waits for the startup thread's end too; keep the thread's handle for that.
  if (job == nullptr) return false;
  // Duplicated before the start, since a finished job may be reaped from the table while Run still
  // has to wait for its thread.
  startup_thread_ = job->DuplicateThreadHandle();
  return jobs_.StartJob(startup_job_);
}

// The first try is immediate and each later one waits wait_ms first: 3 tries with 1000 ms give at
// most two waits, 2000 ms in all. A signalled stop event ends it early with false.
bool CXfrService::RegisterWithBroker(int tries, uint32_t wait_ms, platform::HANDLE stop) {
  for (int i = 0; i < tries && running(); ++i) {
    if (i > 0 && platform::WaitForSingleObject(stop, wait_ms) != platform::WAIT_TIMEOUT) {
      return false;
    }
    // Each finished step is remembered in a flag, so a retry goes on from the step that failed and
    // does not initialise the broker library twice.
    if (!TestFlags(XFR_STATE_AGENT_INITIALIZED)) {
      if (MVMAInitialize(256, 0) != AGENT_S_OK) continue;
      SetFlags(XFR_STATE_AGENT_INITIALIZED);
    }
    if (!TestFlags(XFR_STATE_REGISTERED)) {
      MVMA_MODULE module = nullptr;
      if (MVMARegisterModule(&module, own_oid_) != AGENT_S_OK) continue;
      module_.store(module);
      SetFlags(XFR_STATE_REGISTERED);
    }
    return true;
  }
  return false;
}

// Called at start-up and again when the policy manager reports its own start. The subtrees are
// handled one by one, so an identifier that cannot be made for one does not keep the other from
// being subscribed.
void CXfrService::Subscribe() {
  MVMA_MODULE module = module_.load();
  for (const char* subtree : {kStatusSubtree, kSettingsSubtree}) {
    QMPHANDLE raw = nullptr;
    if (QmpCreatePolicyOID((std::string(subtree) + ".*").c_str(), &raw) != QMP_OK) continue;
    policylib::ScopedQmpHandle oid(raw);
    PolicySubscribe(module, oid.get());
  }
}

uint32_t CXfrService::StartupJob(CXfrJob& job) {
  // Brings the service up in steps: register, announce, load the settings, set up the library,
  // begin polling. Each step sets its flag when done, and the message handlers go by those flags.
  // An exception ends the start, and messaging is stopped below; success returns 1.
  try {
    if (!RegisterWithBroker(options_.register_tries, options_.register_wait_ms,
                            job.stop_event())) {
      throw CXfrException(33);
    }
    // Announce the start until the controller takes it; pause between tries so that a controller
    // that is not there yet is not flooded.
    for (;;) {
      // A message that cannot be made counts as a failed send and is tried again after the pause.
      MVMA_MESSAGE m = MVMACreateMessage(AGENT_MSG_MODULE_STARTED);
      MVMA_STATUS s = m == nullptr ? AGENT_E_NO_MEMORY
                                   : MVMASendMessage(module_.load(), controller_oid_, m,
                                                     kAgentMessageTimeoutMs);
      MVMADeleteMessage(m);
      // A controller that already has the module on its list counts as having accepted the
      // announcement.
      if (s == AGENT_S_OK || s == AGENT_E_ALREADY_REGISTERED) break;
      if (platform::WaitForSingleObject(job.stop_event(), options_.announce_pause_ms) !=
          platform::WAIT_TIMEOUT) {
        return 0;
      }
    }
    // The flag goes before the event: the event lets Run start the alert queue's job, which ends
    // after its first wait if it finds this flag clear.
    SetFlags(XFR_STATE_STARTED);
    platform::SetEvent(started_event_);

    PolicyClientInit(nullptr);
    // Held to the end of the try block, so other threads do not read settings that are half
    // loaded. If something throws, the lock is released before the handlers below run, so
    // SendAlert is called without it.
    platform::MutexLock lock(&settings_mutex_);
    LoadSettings(0);  // a failed load does not stop the start (the library refuses what is bad)
    SetFlags(XFR_STATE_SETTINGS_LOADED);
    Subscribe();
    if (InitializeTransfer(true) != 0) throw CXfrException(34);
    // Until this flag is set, Dispatch answers submissions and host queries with XFR_E_BUSY.
    SetFlags(XFR_STATE_READY);
    // In mode 1 PollJob makes no contact attempts, so nothing else would set the flag that
    // TransferAttempts waits for.
    if (settings_.mode == 1) SetFlags(XFR_STATE_SERVER_REACHABLE | XFR_STATE_CONTACT_CONFIRMED);
    if (options_.start_poll_job) {
      const int64_t poll = jobs_.CreateJob([this](CXfrJob& j) { return PollJob(j); }, nullptr, 0,
                                           false, std::string());
      if (poll <= 0) throw CXfrException(11);
      JobPtr p = jobs_.Find(static_cast<uint32_t>(poll));
      // Given before the start. The file name is also what lets AcquireShareUse tell this job from
      // the other jobs that have type 0 and no requester.
      if (p != nullptr) p->SetRequestFile(settings_.root, 0);
      jobs_.StartJob(static_cast<uint32_t>(poll));
    }
    return 1;
  } catch (const CXfrException& e) {
    SendAlert(e);
  } catch (const xfr::CXfrExceptionImp&) {
  }
  // Reached only after an exception. Ends the pump if it runs and takes back the start
  // announcement; CancelAll inside it passes over this very thread, so the job does not wait for
  // itself.
  StopMessaging();
  return 0;
}

void CXfrService::Run() {
  // The start announcement accepted, the startup job ended without it, or a stop.
  std::vector<platform::HANDLE> waits = {started_event_, stop_event_};
  // Waiting for the thread too keeps Run from hanging when start-up fails before its announcement
  // was accepted.
  if (startup_thread_ != nullptr) waits.push_back(startup_thread_);
  const uint32_t r = platform::WaitForMultipleObjects(static_cast<uint32_t>(waits.size()),
                                                      waits.data(), false, platform::INFINITE);
  // When several handles are signalled the lowest index is reported, so a stop that came together
  // with the start still leads in here. It stays signalled and is found by the test before the
  // pump runs.
  if (r == platform::WAIT_OBJECT_0) {
    const int64_t queue = jobs_.CreateJob([this](CXfrJob& job) { return AlertQueueJob(job); },
                                          nullptr, 0, false, std::string());
    if (queue > 0) jobs_.StartJob(static_cast<uint32_t>(queue));
    BeforePump();
    MVMA_PUMP pump = nullptr;
    if (MVMAInitMessagePump(module_.load(), &pump) == AGENT_S_OK) {
      pump_.store(pump);
      // Set before messaging_stopped_ is read below, while StopMessaging sets messaging_stopped_
      // before it reads this flag. Whichever thread comes second sees the other's mark, so a stop
      // at this moment is not lost.
      SetFlags(XFR_STATE_PUMP_RUNNING);
      // A stop, or an end of messaging, that came before the pump was known must still end it.
      const bool stopping = platform::WaitForSingleObject(stop_event_, 0) == platform::WAIT_OBJECT_0;
      // The zero wait has just used up the self-resetting event; it is set again for whoever else
      // waits for it.
      if (stopping) platform::SetEvent(stop_event_);
      if (stopping || messaging_stopped_.load()) MVMAStopMessagePump(pump);
      MVMARunMessagePump(pump, &CXfrService::OnMessage, this);
      ClearFlags(XFR_STATE_PUMP_RUNNING);
    }
  }
  // Leave the broker only once the startup job is done with it.
  if (startup_thread_ != nullptr) platform::WaitForSingleObject(startup_thread_, platform::INFINITE);
  // The pump has ended and no message can ask for new jobs; the remaining ones are cancelled
  // before the module they send through is unregistered.
  jobs_.CancelAll(options_.cancel_wait_ms);
  if (TestFlags(XFR_STATE_REGISTERED)) {
    MVMAUnregisterModule(module_.exchange(nullptr));
    ClearFlags(XFR_STATE_REGISTERED);
  }
  if (TestFlags(XFR_STATE_AGENT_INITIALIZED)) {
    MVMAUninitialize();
    ClearFlags(XFR_STATE_AGENT_INITIALIZED);
  }
}

// Signals first and cleans up after: the events release Run and a start-up job pausing between
// announcements, then StopMessaging cancels the jobs and ends the pump. A start-up job already
// reaped is simply not found.
void CXfrService::Stop() {
  platform::SetEvent(stop_event_);
  if (startup_job_ != 0) {
    if (JobPtr job = jobs_.Find(startup_job_)) platform::SetEvent(job->stop_event());
  }
  StopMessaging();
}

// May run more than once, from Stop, from a failed start-up and from the destructor. The mark is
// set before anything else so that Run sees it even if the pump does not exist yet.
void CXfrService::StopMessaging() {
  messaging_stopped_.store(true);
  jobs_.CancelAll(options_.cancel_wait_ms);
  // Only the call that really clears the flag sends the message, so the controller hears of the
  // stop once, and not at all if the start was never accepted.
  if (ClearFlags(XFR_STATE_STARTED)) {
    MVMA_MESSAGE m = MVMACreateMessage(AGENT_MSG_MODULE_STOPPED);
    if (m != nullptr) MVMASendMessage(module_.load(), controller_oid_, m, kAgentMessageTimeoutMs);
    MVMADeleteMessage(m);
  }
  // Null once the module has been unregistered; then there is nothing left to unsubscribe.
  if (MVMA_MODULE module = module_.load()) PolicyUnsubscribe(module);
  if (TestFlags(XFR_STATE_PUMP_RUNNING)) {
    if (MVMA_PUMP pump = pump_.load()) MVMAStopMessagePump(pump);
  }
}

// ---- Messages ---------------------------------------------------------------------------------

MVMA_STATUS CXfrService::OnMessage(void*, MVMA_MESSAGE message, void* context) {
  // The context is the service pointer that Run handed to MVMARunMessagePump.
  auto* self = static_cast<CXfrService*>(context);
  try {
    return self->Dispatch(message);
  } catch (...) {
    // Nothing escapes to the pump.
    return AGENT_E_FAILED;
  }
}

MVMA_STATUS CXfrService::Dispatch(MVMA_MESSAGE message) {
  // Finished jobs leave the table here, at the start of each message. A status request can
  // therefore find its job already gone, unless ReapFinished was told to keep it.
  jobs_.ReapFinished();
  const uint32_t id = MVMAGetMessageID(message);
  switch (id) {
    case AGENT_MSG_QUERY_VERSION: {
      const auto reply = agentmsg::EncodeU32(api_->GetVersion());
      return MVMASetResponseData(message, reply.data(), 4);
    }
    case AGENT_MSG_TIMER_TICK:
      // This is the pump's thread, so a due change back to the primary set is handed to a job and
      // not done here.
      CheckRetryPrimary(false);
      return AGENT_S_OK;
    case AGENT_MSG_PREPARE_STOP:
      // Only the controller may stop the service; the sender's identifier is compared byte for
      // byte.
      if (agentlib::SenderBytes(message) != kControllerOid) return AGENT_E_INVALID_CALL;
      jobs_.CancelAll(options_.cancel_wait_ms);
      // From here on submissions get XFR_E_BUSY, alerts are dropped, and messages to modules are
      // sent synchronously instead of being posted.
      SetFlags(XFR_STATE_STOPPING);
      return AGENT_S_OK;
    case AGENT_MSG_STOP:
      if (agentlib::SenderBytes(message) != kControllerOid) return AGENT_E_INVALID_CALL;
      Stop();
      return AGENT_S_OK;
    case AGENT_MSG_MODULE_STARTED_NOTICE:
      return OnModuleStarted(message);
    case AGENT_MSG_RESERVED_APP:
      return AGENT_E_UNSUPPORTED_MESSAGE;
    case POLICY_MSG_CHANGED:
      return OnPolicyChanged(message);
    case XFR_MSG_SUBMIT:
    case XFR_MSG_HOST_INFO:
      // The flag is also clear while PauseJobs holds the jobs, so no request comes in while the
      // library is being set up again.
      if (!TestFlags(XFR_STATE_READY)) return XFR_E_BUSY;
      return id == XFR_MSG_SUBMIT ? OnSubmit(message) : OnHostInfo(message);
    case XFR_MSG_CANCEL:
      return OnCancel(message);
    case XFR_MSG_STATUS:
      return OnStatus(message);
    case XFR_MSG_POLL_NOW:
      return OnPollNow();
    default:
      // Messages the service does not know are acknowledged and otherwise ignored.
      return AGENT_S_OK;
  }
}

bool CXfrService::PathAllowed(const char* path) {
  // A package is named relative to the package directory (nothing may climb out of it), or by a
  // full drive path of this machine wherever it lies: the senders are the suite's own modules
  // (checked before), and the certificate handler's requests lie in its own cache. Any other full
  // path must lie inside the package directory.
  if (path == nullptr || *path == '\0') return false;
  std::string_view p(path);
  // Tested before the forms are told apart, so it holds for relative, drive and other full paths
  // alike.
  if (xfr::PathHasDotComponent(p)) return false;
  if (p.size() >= 3 && p[1] == ':' && p[2] == '\\') {
    if (p.back() == '\\' || p.back() == '/') return false;  // a folder, not a file
    std::string host;
    return platform::files::MapPath(p, &host);
  }
  // What is left with a colon or a leading slash is a full path of another form. "C:a.pkg" lands
  // here too, since it has the colon but no backslash after it.
  const bool absolute = p.find(':') != std::string_view::npos || p.front() == '\\' ||
                        p.front() == '/';
  if (!absolute) return true;
  std::string dir;
  {
    // Copied under the lock, because a policy change may replace the directory while a message is
    // handled.
    platform::MutexLock lock(&settings_mutex_);
    dir = settings_.package_dir;
  }
  while (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  // At least one character has to follow the directory and its separator, so the directory itself
  // is refused, with or without a closing slash.
  if (dir.empty() || p.size() <= dir.size() + 1) return false;
  if (platform::text::CompareNoCaseN(p, dir, dir.size()) != 0) return false;
  // The separator must come right after the directory. For the directory \\srv\pkg, 9 characters
  // long, \\srv\pkg\a.msi has a backslash at index 9 and passes; \\srv\pkgs\a.msi has an "s" there
  // and is refused.
  return p[dir.size()] == '\\';
}

MVMA_STATUS CXfrService::OnSubmit(MVMA_MESSAGE message) {
  // The count takes in the service's own jobs as well, and a table with exactly kMaxJobs entries
  // still accepts one more.
  if (TestFlags(XFR_STATE_STOPPING) || jobs_.Count() > kMaxJobs) return XFR_E_BUSY;
  const char* sender_buffer = MVMAGetSenderBuffer(message);
  if (sender_buffer == nullptr) return XFR_E_FAILED;
  const std::string sender(sender_buffer);
  // Only the suite's own modules (whose identifiers only privileged processes may register) make
  // the service read or write files.
  if (!agentmsg::IsAgentModuleOid(sender)) return AGENT_E_INVALID_CALL;
  const uint32_t size = MVMAGetMessageDataSize(message);
  if (size < agentmsg::kXfrSubmitMinDataSize) return XFR_E_BAD_REQUEST;
  // The check below and CreateJob both decode this one copy, so the request that was checked is
  // the request that runs.
  std::vector<uint8_t> data(size);
  if (MVMAGetMessageData(message, data.data(), size) != AGENT_S_OK) return XFR_E_RESOURCES;

  // Decode once here to check the request before any job exists.
  XfrRequest request;
  // Initialised first, so that XfrRequestFree can be called below even if nothing was read into
  // it.
  XfrRequestInit(&request);
  bool readable = false;
  try {
    CXfrRequestStream stream;
    readable = stream.Load(data.data(), static_cast<int32_t>(size)) && stream.ReadRequest(&request);
  } catch (const errcode&) {
    readable = false;
  }
  // Size and path are taken before the request is freed, because the file name belongs to it. The
  // answers then follow in a fixed order: unreadable data, wrong record size, path not allowed.
  const uint16_t record_size = request.size;
  const bool path_ok = readable && PathAllowed(request.fileName);
  XfrRequestFree(&request);
  if (!readable) return XFR_E_BAD_REQUEST;
  if (record_size != kXfrRequestSize) return XFR_E_REQUEST;
  if (!path_ok) return AGENT_E_INVALID_CALL;

  bool existing = false;
  const int64_t number = jobs_.CreateJob([this](CXfrJob& job) { return TransferJob(job); },
                                         data.data(), size, false, sender, &existing);
  if (number == kJobBadStream) return XFR_E_BAD_REQUEST;
  if (number == kJobBadSize) return XFR_E_REQUEST;
  if (number <= 0) return XFR_E_RESOURCES;
  // For an existing type-4 job the caller just gets its number; that job already runs and must not
  // be started or changed again.
  if (!existing) {
    JobPtr job = jobs_.Find(static_cast<uint32_t>(number));
    if (job == nullptr) return XFR_E_FAILED;
    XfrSettings s = SettingsCopy();
    // Done between making and starting the job, so that its thread sees the interval from its
    // first attempt. Type 5 takes the second interval, other types the first, and an interval
    // named in the request stays.
    job->SetRetryIntervalIfZero(job->RequestType() == 5 ? s.second_interval : s.first_interval);
    if (!job->Start()) return XFR_E_RESOURCES;
  }
  // The sender names the job by this number in later cancel and status requests.
  const auto reply = agentmsg::EncodeU32(static_cast<uint32_t>(number));
  MVMASetResponseData(message, reply.data(), 4);
  return XFR_S_OK;
}

MVMA_STATUS CXfrService::OnCancel(MVMA_MESSAGE message) {
  uint32_t number = 0;
  const char* sender = nullptr;
  if (MVMA_STATUS st = ReadJobRequest(message, &number, &sender); st != XFR_S_OK) return st;
  if (number == 0) return XFR_E_BAD_REQUEST;  // 0 would mean every job of the sender
  // Matches on the sender as well as the number, so a module cannot cancel another's job. An
  // unknown number, a foreign job and one already cancelled all give the same answer.
  return jobs_.CancelForRequester(sender, number) ? XFR_S_OK : XFR_E_BAD_REQUEST;
}

MVMA_STATUS CXfrService::OnStatus(MVMA_MESSAGE message) {
  uint32_t number = 0;
  const char* sender = nullptr;
  if (MVMA_STATUS st = ReadJobRequest(message, &number, &sender); st != XFR_S_OK) return st;
  if (jobs_.IsGoneOrCancelled(number)) return XFR_E_BAD_REQUEST;
  XfrTransferStatus status;
  // Another module's job is not answered as if it had succeeded with no data.
  if (!jobs_.StatusFor(sender, number, &status)) return XFR_E_BAD_REQUEST;
  const std::string stream = StatusStream(status);
  return MVMASetResponseData(message, stream.data(), static_cast<uint32_t>(stream.size())) ==
                 AGENT_S_OK
             ? XFR_S_OK
             : AGENT_E_INVALID_ARG;
}

MVMA_STATUS CXfrService::OnHostInfo(MVMA_MESSAGE message) {
  std::string stream;
  {
    // All three names are read under one lock, so a reply does not mix old and new values.
    platform::MutexLock lock(&host_mutex_);
    stream = HostInfoStream(host_wins_.c_str(), host_dns_.c_str(), host_ip_.c_str());
  }
  MVMASetResponseData(message, stream.data(), static_cast<uint32_t>(stream.size()));
  return XFR_S_OK;
}

MVMA_STATUS CXfrService::OnModuleStarted(MVMA_MESSAGE message) {
  // A module that reports its start no longer knows the jobs it asked for before, so the
  // controller's notice leads to their being cancelled below.
  if (agentlib::SenderBytes(message) != kControllerOid) return AGENT_E_INVALID_CALL;
  // The answer is that of reading the data: a copy that cannot be made is XFR_E_RESOURCES; data
  // that names no module (empty, or without its NUL) is read well and asks for nothing.
  const uint32_t size = MVMAGetMessageDataSize(message);
  if (size == 0) return AGENT_S_OK;
  std::vector<char> data;
  try {
    data.resize(size);
  } catch (const std::bad_alloc&) {
    return XFR_E_RESOURCES;
  }
  if (MVMAGetMessageData(message, data.data(), size) != AGENT_S_OK) return XFR_E_RESOURCES;
  // Without a NUL in the data, building the string below would read past the end of the buffer.
  if (std::memchr(data.data(), 0, size) == nullptr) return AGENT_S_OK;
  const std::string module(data.data());
  if (module == kPolicyManagerOid) Subscribe();
  // The empty name has to be left out: it is the requester of the service's internal jobs, and 0
  // means every job, so polling and the alert queue would be cancelled.
  if (!module.empty()) jobs_.CancelForRequester(module, 0);
  return AGENT_S_OK;
}

MVMA_STATUS CXfrService::OnPolicyChanged(MVMA_MESSAGE message) {
  PolicyChangeCursor cursor;
  if (PolicyChangeBegin(message, &cursor) != 0) return AGENT_E_INVALID_ARG;
  QMPHANDLE raw = nullptr;
  if (QmpCreatePolicyOID("1", &raw) != QMP_OK) return AGENT_E_NO_MEMORY;
  policylib::ScopedQmpHandle oid(raw);
  // The handlers of the single identifiers only note what has to follow; the work is done once
  // after the loop, however many identifiers one message names.
  change_marks_ = ChangeMarks{};
  uint32_t keep_before = 0;
  {
    platform::MutexLock lock(&settings_mutex_);
    keep_before = settings_.keep_connection;
  }
  {
    GuardWriteLock lock;
    // Held for the whole list, so that CountTransfer cannot add to a statistic between its reset
    // here and the writing of the zero. Released before the slower steps below.
    lock.acquire(&change_guard_);
    while (PolicyChangeNextOID(&cursor, oid.get()) == 0) {
      char text[1041];
      if (QmpGetOID(oid.get(), text, sizeof text) != QMP_OK) continue;
      OnChangedIdentifier(text);
    }
  }
  uint32_t keep_after = 0;
  {
    platform::MutexLock lock(&settings_mutex_);
    keep_after = settings_.keep_connection;
  }
  // The connection was kept and no longer should be. False leaves the count of users as it is: the
  // connection closes now if nobody uses it, otherwise the last user's release closes it.
  if (keep_before != 0 && keep_after == 0) ReleaseShareUse(false);
  // Setting the library up again takes precedence, and the wake-up for changed intervals is then
  // left out.
  if (change_marks_.reinitialise) {
    StartReinitialize();
  } else if (change_marks_.interval_changed) {
    platform::SetEvent(wake_poll_event_);
    const platform::HANDLE waits[2] = {stop_event_, contact_event_};
    // Gives the poll loop up to a second to make contact, in which case it pulses the event
    // itself. Otherwise the pulse is given here, so that waiting transfer jobs leave their old
    // wait and begin one with the new interval.
    if (platform::WaitForMultipleObjects(2, waits, false, 1000) == platform::WAIT_TIMEOUT) {
      platform::PulseEvent(contact_event_);
    }
  }
  return AGENT_S_OK;
}

void CXfrService::OnChangedIdentifier(const std::string& oid) {
  for (int i = 0; i < 4; ++i) {
    if (oid != kStatisticOids[i]) continue;
    // The policy manager does not tell a module of its own changes, so a statistic named here
    // was written by someone else: an administrator's reset.
    platform::MutexLock lock(&settings_mutex_);
    // Listed in the order of kStatisticOids, which CountTransfer relies on as well: 0 and 1 are
    // the uploads' bytes and number, 2 and 3 those of the downloads.
    uint32_t* fields[] = {&settings_.upload_bytes, &settings_.uploads, &settings_.download_bytes,
                          &settings_.downloads};
    *fields[i] = 0;
    WriteStatistic(i, 0);
    return;
  }
  const std::string settings = std::string(kOidPrefix) + "1.14";
  // Identifiers outside the settings subtree are of no interest here. The ones that pass are
  // compared below without the common prefix, for example as "1.14.10".
  if (oid.compare(0, settings.size(), settings) != 0) return;
  const std::string rel = oid.substr(std::string(kOidPrefix).size());
  int32_t value = 0;
  if (rel == "1.14.10") {
    // A value that cannot be read leaves the threshold in force unchanged.
    if (ReadIntValue(rel, &value)) {
      platform::MutexLock lock(&settings_mutex_);
      settings_.slow_threshold = static_cast<uint32_t>(value);
    }
    return;
  }
  if (rel == "1.14.4.1.8") {
    if (ReadIntValue(rel, &value)) {
      platform::MutexLock lock(&settings_mutex_);
      settings_.keep_connection = static_cast<uint32_t>(value);
    }
    return;
  }
  if (rel == "1.14.11") {
    const bool read = ReadIntValue(rel, &value);
    platform::MutexLock lock(&settings_mutex_);
    // The clamped value counts in steps of 10 ms: 6000 becomes 60000 ms, one minute. Without a
    // readable value the interval is 3600000 ms, one hour.
    settings_.retry_primary_ms = read ? ClampInterval(static_cast<uint32_t>(value)) * 10 : 3600000;
    return;
  }
  bool touched = false;
  if (rel == "1.14.3") {
    const uint32_t pair = ReadIntValue(rel, &value) ? static_cast<uint32_t>(value) : 0;
    platform::MutexLock lock(&settings_mutex_);
    // Only a change between zero and nonzero matters, since the value just selects one of two
    // pairs: going from 1 to 2 changes nothing, from 0 to 1 selects the other pair. An unreadable
    // value counts as 0.
    touched = (pair != 0) != (settings_.interval_pair != 0);
    settings_.interval_pair = pair;
    if (!touched) return;
  } else {
    for (const char* base : {"1.14.4.1.", "1.14.4.2."}) {
      // The interval identifiers are arcs 2 to 5 below each of the two bases, one base per kind of
      // transport.
      for (int arc = 2; arc <= 5; ++arc) touched |= rel == base + std::to_string(arc);
    }
  }
  if (!touched) {
    // A setting that none of the cases above can take over on its own: the library has to be set
    // up again with it.
    change_marks_.reinitialise = true;
    return;
  }
  platform::MutexLock lock(&settings_mutex_);
  const uint32_t first = settings_.first_interval, second = settings_.second_interval;
  // Re-read only what the current transport and pair use (a pair change re-reads both).
  const std::string base = settings_.transport == 2 ? "1.14.4.2." : "1.14.4.1.";
  // Pair 0 uses arcs 2 and 4, pair 1 arcs 3 and 5. With transport 2 and pair 1 only "1.14.4.2.3"
  // and "1.14.4.2.5" lead to a reload; a change to "1.14.4.2.2" has no effect now.
  const int pair = settings_.interval_pair != 0 ? 1 : 0;
  if (rel == "1.14.3" || rel == base + std::to_string(2 + pair) ||
      rel == base + std::to_string(4 + pair)) {
    LoadIntervals();
    // Rewriting the same value does not disturb the jobs. A change of pair is passed on even if
    // both pairs hold equal values.
    if (settings_.first_interval != first || settings_.second_interval != second ||
        rel == "1.14.3") {
      jobs_.SetRetryIntervals(settings_.first_interval, false);
      jobs_.SetRetryIntervals(settings_.second_interval, true);
      change_marks_.interval_changed = true;
    }
  }
}

void CXfrService::WriteStatistic(int i, uint32_t value) {
  // A failed write is reported but not undone: the count in memory stays, and the next transfer
  // writes the new total.
  if (PolicySetCounter(module_.load(), kStatisticOids[i], value) != 0) {
    SendAlert(CXfrException(39, 204, kAlertError, kStatisticOids[i]));
  }
}

void CXfrService::CountTransfer(bool upload, uint32_t bytes) {
  // Under the change guard, so that a reset being handled does not interleave.
  GuardWriteLock guard;
  guard.acquire(&change_guard_);
  // Taken after the change guard, the same order as in the handling of policy changes; the
  // opposite order could deadlock the two.
  platform::MutexLock lock(&settings_mutex_);
  if (upload) {
    settings_.upload_bytes += bytes;
    ++settings_.uploads;
    WriteStatistic(0, settings_.upload_bytes);
    WriteStatistic(1, settings_.uploads);
  } else {
    settings_.download_bytes += bytes;
    ++settings_.downloads;
    WriteStatistic(2, settings_.download_bytes);
    WriteStatistic(3, settings_.downloads);
  }
}

MVMA_STATUS CXfrService::OnPollNow() {
  bool expected = false;
  // One request at a time: another that arrives while the first is being served is answered with
  // success and adds no job.
  if (!poll_now_running_.compare_exchange_strong(expected, true)) return AGENT_S_OK;
  const int64_t number = jobs_.CreateJob(
      [this](CXfrJob&) -> uint32_t {
        if (SettingsCopy().mode == 1) {
          // Stand-alone: nothing to poll; the contact time is what the downloads go by.
          WriteLastContact();
        } else {
          // With the flags clear, the woken poll loop makes a real contact attempt and does not
          // just walk the spool.
          ClearFlags(XFR_STATE_SERVER_REACHABLE | XFR_STATE_CONTACT_CONFIRMED);
          platform::SetEvent(wake_poll_event_);
        }
        // Requests arriving within this half second fall together with the current one.
        platform::Sleep(500);
        poll_now_running_.store(false);
        return 1;
      },
      nullptr, 0, false, std::string());
  if (number <= 0 || !jobs_.StartJob(static_cast<uint32_t>(number))) {
    // The job's body, which normally clears the mark, will not run; left set, it would make the
    // service ignore every later request.
    poll_now_running_.store(false);
  }
  return AGENT_S_OK;
}

MVMA_STATUS CXfrService::SendToModule(const std::string& recipient, MVMA_MESSAGE message,
                                      int32_t timeout, bool sync) {
  QMPHANDLE raw = nullptr;
  if (recipient.empty() || QmpCreatePolicyOID(recipient.c_str(), &raw) != QMP_OK) {
    return AGENT_E_INVALID_ARG;
  }
  policylib::ScopedQmpHandle to(raw);
  // The message goes to the requester's own bytes, never to a respelled identifier.
  char text[1041];
  // The parsed identifier is written out again and must equal the input. If the library turned
  // "1.03" into "1.3", for instance, the recipient would be refused and nothing sent to the other
  // spelling.
  if (QmpGetOID(to.get(), text, sizeof text) != QMP_OK || recipient != text) {
    return AGENT_E_INVALID_ARG;
  }
  // A caller passes sync when it needs the response in the message after the call, as the
  // confirmation in Progress does.
  if (sync || TestFlags(XFR_STATE_STOPPING)) {
    return MVMASendMessage(module_.load(), to.get(), message, timeout);
  }
  return MVMAPostMessage(module_.load(), to.get(), message, timeout);
}

MVMA_STATUS CXfrService::SendNotice(CXfrJob& job) {
  if (!job.WantsNotices()) return AGENT_S_OK;
  MVMA_MESSAGE m = MVMACreateMessage(XFR_MSG_JOB_NOTICE);
  if (m == nullptr) return AGENT_E_NO_MEMORY;
  // The notice carries the same stream as a status reply.
  const std::string stream = StatusStream(job.Status());
  MVMA_STATUS s = MVMASetMessageData(m, stream.data(), static_cast<uint32_t>(stream.size()));
  if (StatusSucceeded(s)) s = SendToModule(job.requester(), m, kAgentMessageTimeoutMs, false);
  MVMADeleteMessage(m);
  return s;
}

// ---- Alerts -----------------------------------------------------------------------------------

bool CXfrService::SendAlert(const XfrAlert& alert) {
  // True means delivered or put in the queue, so a caller cannot tell from it that the alert has
  // arrived.
  if (alert.code == 0) return false;
  if (TestFlags(XFR_STATE_STOPPING)) return false;  // dropped while stopping
  if (TestFlags(XFR_STATE_STARTED)) {
    std::vector<const char*> argv;
    AlertRecord record = MakeAlertRecord(alert, &argv);
    if (StatusSucceeded(AlertSend(module_.load(), &record, kAgentMessageTimeoutMs))) return true;
  }
  // Reached before the start was accepted or when sending failed; AlertQueueJob tries the queue
  // again later.
  return alerts_.Push(alert);
}

uint32_t CXfrService::AlertQueueJob(CXfrJob& job) {
  for (;;) {
    XfrAlert alert;
    // The front alert is removed only after it was sent. A failed send leaves it in place and ends
    // this round, so alerts keep their order and none is dropped for a failure.
    while (!TestFlags(XFR_STATE_STOPPING) && alerts_.Front(&alert)) {
      std::vector<const char*> argv;
      AlertRecord record = MakeAlertRecord(alert, &argv);
      if (!StatusSucceeded(AlertSend(module_.load(), &record, kAgentMessageTimeoutMs))) break;
      alerts_.PopFront();
    }
    // A signalled stop event ends the job, and so does the withdrawal of the start announcement,
    // which is noticed after the wait at the latest.
    if (platform::WaitForSingleObject(job.stop_event(), options_.alert_retry_ms) !=
            platform::WAIT_TIMEOUT ||
        !TestFlags(XFR_STATE_STARTED)) {
      return 1;
    }
  }
}

// ---- Jobs -------------------------------------------------------------------------------------

XfrErrorCode CXfrService::Transfer(XfrRequest* request, ProgressFn callback,
                                   platform::HANDLE cancel, const char* counter) {
  // Counts the threads inside the library. PauseJobs waits for zero, so a transfer that went
  // around this method would not be waited for.
  ++in_library_;
  const XfrErrorCode r = api_->TransferPackage(request, callback, cancel, counter);
  --in_library_;
  return r;
}

uint32_t CXfrService::PollJob(CXfrJob& job) {
  // StartupJob makes this job with a zeroed request, hence type 0.
  if (job.RequestType() != 0) return 0;
  // One turn is one look at the server. The cycle number matters because the first failure is
  // reported even if the server was never reached before.
  for (uint32_t cycle = 0;; ++cycle) {
    job.WaitWhilePaused();
    XfrSettings s = SettingsCopy();
    job.SetRetryIntervalIfZero(s.first_interval);
    if (s.mode == 2 && TestFlags(XFR_STATE_SERVER_REACHABLE)) {
      // Reachable: the spool walk is the cycle's whole work.
      UploadSpool();
      // The alternate set is kept for the retry-primary interval, then the primary is tried;
      // checked here too, for controllers that send no timer ticks.
      CheckRetryPrimary(true);
    } else if (s.mode == 2) {
      // The request names the root that StartupJob set, so transferring it shows whether the
      // server can be reached.
      XfrRequest request = job.CopyRequest();
      {
        // Counted directly and not through AcquireShareUse, which would run this same request once
        // more to open the connection.
        platform::MutexLock lock(&share_mutex_);
        ++share_users_;
      }
      const XfrErrorCode r = Transfer(&request, nullptr, nullptr, nullptr);
      ReleaseShareUse(true);
      XfrRequestFree(&request);
      if (job.Paused()) {
        // Paused while probing: the library is being set up anew; this result does not count.
        continue;
      }
      bool was_reachable = false;
      if (r == 0) {
        SetFlags(XFR_STATE_SERVER_REACHABLE);
      } else {
        // Clearing and asking are one step here: the result tells whether contact is lost now or
        // was already missing.
        was_reachable = ClearFlags(XFR_STATE_SERVER_REACHABLE);
      }
      // When a transfer lost the server, Progress has already cleared the flag and the line above
      // sees nothing. This mark carries the loss over and is used up by reading it.
      was_reachable |= contact_lost_.exchange(false);
      if (r != 0) {
        // Refused access gets its own alert and no contact-failure handling. Either way, a server
        // that stays away is reported at the first cycle or on the loss, not again on each cycle,
        // unless s.recheck asks for it.
        if (r == XFR_ERR_ACCESS_DENIED && (was_reachable || cycle == 0)) {
          // The root names the server; its credentials never leave the service.
          SendAlert(CXfrException(9, 3, kAlertError, WithoutCredentials(s.root).c_str()));
        } else if (cycle == 0 || was_reachable || s.recheck) {
          HandleContactFailure(true);
        }
      } else {
        // Uses fetch_or and not SetFlags because the earlier value is needed: it tells a confirmed
        // contact from a first one.
        const bool was_confirmed = (flags_.fetch_or(XFR_STATE_CONTACT_CONFIRMED) &
                                    XFR_STATE_CONTACT_CONFIRMED) != 0;
        WriteLastContact();
        // Wakes the transfer jobs that wait between attempts, so they go on at once and not after
        // their interval.
        platform::PulseEvent(contact_event_);
        platform::MutexLock lock(&settings_mutex_);
        // A switch of settings is announced only now, when contact through the new set has worked.
        // For set 1 the time is noted as well, and from it CheckRetryPrimary counts until the
        // primary is tried again.
        if (settings_.switched) {
          if (settings_.settings_set == 1) {
            SendAlert(CXfrException(0, 230, kAlertWarning));
            settings_.switch_time = Now();
          } else if (settings_.settings_set == 0) {
            SendAlert(CXfrException(0, 231, kAlertWarning));
          }
          settings_.switched = false;
        } else if (was_confirmed || cycle > 0) {
          if (settings_.settings_set == 2) settings_.settings_set = 0;
          if (settings_.restore_pending) {
            SendAlert(CXfrException(0, 220, kAlertWarning));
            settings_.restore_pending = false;
          }
        }
      }
    }
    const uint32_t interval = job.RetryInterval();
    // Steps of 5 ms, against 10 ms in TransferAttempts: an interval of 6000 is 30 s here and 60 s
    // there. Zero waits until the loop is woken.
    const uint32_t wait = interval == 0 ? platform::INFINITE : interval * 5;
    const platform::HANDLE waits[2] = {wake_poll_event_, job.stop_event()};
    const uint32_t w = platform::WaitForMultipleObjects(2, waits, false, wait);
    // The wake event is index 0 and goes round again, as does the time-out. The stop event or a
    // failed wait ends the job.
    if (w != platform::WAIT_TIMEOUT && w != platform::WAIT_OBJECT_0) return 0;
    if (!TestFlags(XFR_STATE_STARTED)) return 0;
  }
}

void CXfrService::StartReinitialize() {
  // Runs as a job of its own, because setting the library up again waits for transfers to end and
  // would hold up the pump. PauseJobs spares the thread it is called on.
  const int64_t number = jobs_.CreateJob(
      [this](CXfrJob&) -> uint32_t {
        Reinitialize();
        return 1;
      },
      nullptr, 0, false, std::string());
  if (number > 0) jobs_.StartJob(static_cast<uint32_t>(number));
}

void CXfrService::CheckRetryPrimary(bool on_job_thread) {
  bool retry_primary = false;
  {
    platform::MutexLock lock(&settings_mutex_);
    // Now() counts seconds and the interval milliseconds. Switched at 100 with 3600000 ms, 3700
    // gives exactly 3600000 and still returns; 3701 goes on. A switch time of 0 means that nothing
    // is pending.
    if (settings_.switch_time == 0 ||
        (Now() - settings_.switch_time) * 1000 <= int64_t{settings_.retry_primary_ms}) {
      return;
    }
    // Cleared under the lock, so that a timer tick and the poll loop coming together do not both
    // start the change.
    settings_.switch_time = 0;
    retry_primary = settings_.settings_set == 1;
  }
  if (!retry_primary) return;
  if (on_job_thread) {
    Reinitialize();
  } else {
    StartReinitialize();
  }
}

uint32_t CXfrService::TransferJob(CXfrJob& job) {
  // The host registration's job ending without success, by any way out, ends the hold it put on
  // the indexed transfers: they must not wait for a registration that no longer runs.
  struct RegistrationHold {
    CXfrService* service;
    // Success leaves the flag alone: the indexed transfers go on waiting until a type-4 transfer
    // completes, which clears it in TransferAttempts.
    bool registration;
    uint32_t result = 0;
    ~RegistrationHold() {
      if (registration && result == 0) service->ClearFlags(XFR_STATE_REGISTRATION_PENDING);
    }
  } hold{this, job.RequestType() == 13};
  hold.result = TransferAttempts(job);
  return hold.result;
}

uint32_t CXfrService::TransferAttempts(CXfrJob& job) {
  // Makes attempts until the retry mode, a final error or a stop ends them, and waits between
  // them. The result is 1 for success and 0 otherwise, which TransferJob uses to decide about the
  // registration hold.
  XfrRequest request = job.CopyRequest();
  const ProgressFn callback = ChooseProgressCallback(request.flags, request.type, request.retryMode);
  XfrRequestFree(&request);
  // ChooseProgressCallback gives null for an upload of type 4: such a request ends here without an
  // attempt.
  if (callback == nullptr) return 0;
  const uint16_t type = job.RequestType();
  // The index finds the host's names by these identities.
  if (IsIndexedType(type) && type != 13) FillRequestIdentities(job);
  uint32_t result = 0;
  for (;;) {
    job.WaitWhilePaused();
    if (job.cancelled()) return 0;
    const uint16_t flags = job.RequestFlags();
    // Both bits are needed. An upload that may be spooled is attempted even when the server cannot
    // be reached.
    const bool may_spool = (flags & (kXfrFlagUpload | kXfrFlagMaySpool)) ==
                           (kXfrFlagUpload | kXfrFlagMaySpool);
    // Indexed types other than policies wait while the host's registration is pending; the
    // registration's own upload (13) is what ends the wait, so it never waits for itself.
    const bool held = type != 4 && type != 13 && IsIndexedType(type) &&
                      TestFlags(XFR_STATE_REGISTRATION_PENDING);
    if ((TestFlags(XFR_STATE_SERVER_REACHABLE) || may_spool) && !held) {
      XfrSettings s = SettingsCopy();
      // Copied anew for each attempt, because the job's request can change between attempts.
      request = job.CopyRequest();
      // Progress checks a policy's counter once per attempt, so the mark left by the last attempt
      // has to go.
      job.set_counter_checked(false);
      AcquireShareUse(true);
      const XfrErrorCode r = Transfer(&request, callback, job.cancel_event(),
                                      type == 4 ? s.stored_counter.c_str() : nullptr);
      ReleaseShareUse(true);
      XfrRequestFree(&request);
      WipeSecret(&s.password);
      if (TestFlags(XFR_STATE_SERVER_REACHABLE | XFR_STATE_CONTACT_CONFIRMED)) WriteLastContact();
      if (r != 0 && type == 13) SendAlert(CXfrException(0, 223, kAlertWarning));
      // These errors would come again at each attempt, so they end the job whatever its retry
      // mode.
      if ((r == XFR_ERR_NOT_SUPPORTED && s.mode == 2) || r == XFR_ERR_BAD_ARGUMENT) return 0;
      const XfrTransferStatus status = job.Status();
      // State 8 with phase 6 means that the file has only reached the spool. It is not counted,
      // and no names are stored, until the spooled upload itself goes through.
      if (status.state == 8 && status.phase != 6) {
        if (type == 4) ClearFlags(XFR_STATE_REGISTRATION_PENDING);
        if (type == 13) SendAlert(CXfrException(0, 222, kAlertInformational));
        CountTransfer((flags & kXfrFlagUpload) != 0, status.byteCount);
        // No name is passed, so StoreLastUsedNames asks the library for the names this transfer
        // used.
        if (IsIndexedType(type)) StoreLastUsedNames(static_cast<int16_t>(type), nullptr);
        // Set by SpoolEntryCallback to the path of the spool entry, and empty for uploads that did
        // not come from the spool.
        const std::string spool_file = job.AttachedData();
        if ((flags & kXfrFlagUpload) != 0 && !spool_file.empty()) {
          // A spooled upload went through: neither its spool entry nor its package stays.
          api_->DeleteFile(spool_file.c_str());
          request = job.CopyRequest();
          if (request.fileName != nullptr) api_->DeleteFile(request.fileName);
          XfrRequestFree(&request);
        }
      }
      // Progress sets 11 for a package with a bad signature: trying again would fetch the same
      // package.
      if (status.state == 11) return 0;
      // One-time requests end after this attempt. Until-success requests end with 1 on success or
      // with 0 on a missing file. Other modes end on a general error, unless they repeat, and
      // those with both low bits clear end with 1 on success. Whatever is left goes on to the
      // wait.
      const uint16_t mode = job.RetryMode();
      if (mode == kXfrRetryOnce) return 0;
      if (mode == kXfrRetryUntilSuccess) {
        if (r == 0) return 1;
        if (r == XFR_ERR_FILE_NOT_FOUND) return 0;
      } else if (r == XFR_ERR_GENERAL && mode != kXfrRetryRepeat) {
        return 0;
      } else if ((mode & 0x03) == 0 && r == 0) {
        // A request without a retry mode is done after one successful attempt.
        return 1;
      }
      // Remembered for a stop that comes during the wait: the job then reports its latest attempt.
      result = r == 0 ? 1 : 0;
    }
    const uint32_t interval = ClampInterval(job.RetryInterval());
    // The interval counts steps of 10 ms, so 3000 waits 30 s. Zero waits for a contact pulse or
    // the stop event only.
    const uint32_t wait = interval == 0 ? platform::INFINITE : interval * 10;
    const platform::HANDLE waits[2] = {contact_event_, job.stop_event()};
    const uint32_t w = platform::WaitForMultipleObjects(2, waits, false, wait);
    if (w != platform::WAIT_TIMEOUT && w != platform::WAIT_OBJECT_0) return result;
  }
}

void CXfrService::UploadSpool() {
  // False after a walk has ended the list and until Progress sees another file go to the spool,
  // which spares useless walks.
  if (!spool_flag_.load()) return;
  // The previous walk's uploads finish first.
  if (jobs_.FindRunningForRequester(kOwnOid, 0) >= 0) return;
  int32_t lifetime = 0;
  const bool read = ReadIntValue("1.14.8", &lifetime);
  // An unreadable lifetime expires nothing.
  uint64_t cutoff = 0;
  if (read) {
    const uint64_t now = platform::FileTimeToUint64(platform::GetSystemTimeAsFileTime());
    // FILETIME counts steps of 100 ns and the lifetime steps of 10 ms, hence the factor: 6000
    // becomes 600000000, which is 60 s. Widened to 64 bits before multiplying, as the product can
    // exceed 32. An age beyond the current time gives 0 and not a wrapped value.
    const uint64_t age = uint64_t{static_cast<uint32_t>(lifetime)} * 100000u;
    cutoff = now > age ? now - age : 0;
  }
  platform::MutexLock lock(&settings_mutex_);
  // SpoolEntryCallback runs while the settings mutex is held here, so the interval is put where it
  // can be read without taking that mutex.
  walk_interval_ = settings_.first_interval;
  api_->UploadSpool(&CXfrService::SpoolEntryCallback, platform::Uint64ToFileTime(cutoff));
}

XfrErrorCode CXfrService::SpoolEntryCallback(XfrRequest* request, const char* spool_path) {
  CXfrService* self = g_service.load();
  if (self == nullptr) return 29;
  // A call without a request carries no entry; it clears the flag, so UploadSpool does nothing
  // until something new is spooled.
  if (request == nullptr) {
    self->spool_flag_.store(false);
    return 0;
  }
  if (!self->TestFlags(XFR_STATE_SERVER_REACHABLE)) return 37;
  if (self->TestFlags(XFR_STATE_STOPPING) || self->jobs_.Count() > kMaxJobs) return 29;
  // With a retry mode but no interval, TransferAttempts would wait without limit after a failure.
  if (request->retryInterval == 0 && (request->retryMode & 0x03) != 0) {
    request->retryInterval = self->walk_interval_;
  }
  const int64_t number = self->jobs_.CreateJobFromRequest(
      [self](CXfrJob& job) { return self->TransferJob(job); }, *request, true, kOwnOid);
  if (number == kJobBadSize) return 44;
  if (number <= 0) return 11;
  JobPtr job = self->jobs_.Find(static_cast<uint32_t>(number));
  if (job == nullptr) return 11;
  // Attached before the start, since a quick upload would otherwise finish without knowing which
  // spool entry to delete.
  job->SetAttachedData(spool_path == nullptr ? std::string() : std::string(spool_path));
  self->jobs_.StartJob(static_cast<uint32_t>(number));
  return 0;
}

namespace {
// Acquiring and releasing both ask this one question, so that a connection is reopened under the
// same settings under which it is closed.
bool DropsShareConnection(const XfrSettings& s) {
  return s.keep_connection == 0 && s.mode == 2 && s.transport == 1;
}
}  // namespace

void CXfrService::AcquireShareUse(bool counted) {
  const XfrSettings s = SettingsCopy();
  platform::MutexLock lock(&share_mutex_);
  if (counted) ++share_users_;
  // Only the first user has to reopen a connection that the last release closed.
  if (share_users_ != 1 || !DropsShareConnection(s)) return;
  for (const JobPtr& job : jobs_.Snapshot()) {
    if (job->RequestType() != 0 || job->requester() != std::string()) continue;
    XfrRequest request = job->CopyRequest();
    // The start-up and alert jobs also have type 0 and no requester, but no file name; only the
    // poll job names the root.
    const bool poll_job = request.fileName != nullptr;
    // Run under the share mutex, so a second user arriving meanwhile waits until the connection
    // has been tried.
    if (poll_job) Transfer(&request, nullptr, nullptr, nullptr);
    XfrRequestFree(&request);
    if (poll_job) break;
  }
}

void CXfrService::ReleaseShareUse(bool counted) {
  const XfrSettings s = SettingsCopy();
  platform::MutexLock lock(&share_mutex_);
  // Uncounted calls only close a connection that nobody uses, and the test keeps the count from
  // going below zero.
  if (counted && share_users_ > 0) --share_users_;
  if (share_users_ == 0 && DropsShareConnection(s)) api_->CloseFileshareConn();
}

void CXfrService::SpawnHostRegistration(const XfrTransferStatus& record) {
  // fetch_or returns the flags as they were, so of several threads arriving together just one
  // finds the bit clear and goes on.
  if ((flags_.fetch_or(XFR_STATE_REGISTRATION_PENDING) & XFR_STATE_REGISTRATION_PENDING) != 0) {
    return;  // one registration at a time
  }
  XfrSettings s = SettingsCopy();
  char name[kXfrFileNameChars];
  std::memcpy(name, record.fileName, sizeof name - 1);
  name[sizeof name - 1] = '\0';
  XfrRequest request;
  XfrRequestInit(&request);
  // The request borrows this local name and, below, the local identity text. That is enough,
  // because CreateJobFromRequest makes a deep copy before they go out of scope.
  request.fileName = name;
  request.type = 13;
  request.flags = kXfrFlagUpload | kXfrFlagFromService;
  // With this mode the job ends with 1 only after a successful upload; any other end makes
  // TransferJob lift the hold.
  request.retryMode = kXfrRetryUntilSuccess;
  request.retryInterval = s.first_interval / 2;
  const std::string blanks(1039, ' ');
  const char* identity = blanks.c_str();
  if (s.transport == 2) {
    request.identityCount = 1;
    request.identities = &identity;
  }
  const int64_t number = jobs_.CreateJobFromRequest(
      [this](CXfrJob& job) { return TransferJob(job); }, request, false, kOwnOid);
  if (number <= 0 || !jobs_.StartJob(static_cast<uint32_t>(number))) {
    // TransferJob will not run, so the hold it would lift on failure is lifted here.
    ClearFlags(XFR_STATE_REGISTRATION_PENDING);
    SendAlert(CXfrException(11));
  }
}

bool CXfrService::PauseJobs() {
  // Cleared first, so that no new submission comes in while the present jobs are being held.
  ClearFlags(XFR_STATE_READY);
  const uint32_t self = platform::GetCurrentThreadId();
  // Every job but the caller's holds at its next look between attempts; the transfers in progress
  // end through their cancel events. Nothing is stopped at an arbitrary point.
  for (const JobPtr& job : jobs_.Snapshot()) {
    if (job->ThreadId() == self) continue;
    // The hold is set before the transfer is interrupted, so the job finds it when it comes back
    // from the library and does not begin another attempt.
    job->Suspend();
    job->Interrupt();
  }
  ClearFlags(XFR_STATE_SERVER_REACHABLE | XFR_STATE_CONTACT_CONFIRMED);
  // The poll loop comes round to its hold now rather than after its wait.
  platform::SetEvent(wake_poll_event_);
  // The library is set up anew only once no transfer is inside it.
  for (uint32_t waited = 0; in_library_.load() != 0; waited += 10) {
    // Counted in sleeps of 10 ms: a limit of 30 allows three and then gives false, with the jobs
    // still held.
    if (waited >= options_.pause_wait_ms) return false;
    platform::Sleep(10);
  }
  return true;
}

void CXfrService::ResumeJobs() {
  const uint32_t self = platform::GetCurrentThreadId();
  for (const JobPtr& job : jobs_.Snapshot()) {
    if (job->ThreadId() == self) continue;
    // The event that PauseJobs used to end the transfers is reset before the job goes on, or its
    // next attempt would be cancelled at once. New submissions are let in last, after all jobs are
    // resumed.
    job->ResetCancelEvent();
    job->Resume();
  }
  SetFlags(XFR_STATE_READY);
}

// ---- Progress callbacks -----------------------------------------------------------------------

ProgressFn CXfrService::ChooseProgressCallback(uint16_t flags, uint16_t type,
                                               uint16_t retry_mode) {
  // The order of the tests decides: an upload of type 4 is refused before its retry mode is looked
  // at. Repeated uploads ask the requester for confirmation, and type-4 downloads have their
  // counter checked.
  const bool upload = (flags & kXfrFlagUpload) != 0;
  if (upload && type == 4) return nullptr;
  if (upload && retry_mode == kXfrRetryRepeat) return &ConfirmProgressCallback;
  if (type == 4) return &PolicyProgressCallback;
  return &ProgressCallback;
}

// The three callbacks differ only in the kind they pass on: 0 for an ordinary transfer, 1 for one
// the requester confirms, 2 for a policy. Without a service or a record they return 0 and do
// nothing.
int32_t CXfrService::ProgressCallback(XfrTransferStatus* record, void* block, uint32_t length) {
  CXfrService* self = g_service.load();
  return self == nullptr || record == nullptr ? 0 : self->Progress(record, block, length, 0);
}

int32_t CXfrService::ConfirmProgressCallback(XfrTransferStatus* record, void* block,
                                             uint32_t length) {
  CXfrService* self = g_service.load();
  return self == nullptr || record == nullptr ? 0 : self->Progress(record, block, length, 1);
}

int32_t CXfrService::PolicyProgressCallback(XfrTransferStatus* record, void* block,
                                            uint32_t length) {
  CXfrService* self = g_service.load();
  return self == nullptr || record == nullptr ? 0 : self->Progress(record, block, length, 2);
}

namespace {

// The downloaded policy as it lies in the package directory (empty when it cannot be read).
std::string ReadPolicyFile(const char* name) {
  std::string path;
  if (name == nullptr || *name == '\0' || !platform::files::MapPath(name, &path)) return {};
  std::ifstream in(path, std::ios::binary);
  std::string data;
  char buffer[4096];
  // Stops at 4194304 bytes, which is 1024 full blocks, so an oversized file is read in part only.
  // A file that cannot be opened skips the loop and gives empty data.
  while (in && data.size() < (1u << 22)) {
    in.read(buffer, sizeof buffer);
    data.append(buffer, static_cast<size_t>(in.gcount()));
  }
  return data;
}

}  // namespace

int CXfrService::CheckPolicyCounter(CXfrJob& job, const void* block, uint32_t length) {
  // Set whatever the outcome, so the later blocks of the same attempt are not taken for the
  // beginning of a policy.
  job.set_counter_checked(true);
  std::string stored;
  {
    platform::MutexLock lock(&settings_mutex_);
    stored = settings_.stored_counter;
  }
  std::string digits;
  // The qualified name calls the free function that compares the counters, not this method.
  const int r = xfrsvc::CheckPolicyCounter(block, length, stored, &digits);
  if (r == kCounterNewer) {
    platform::MutexLock lock(&settings_mutex_);
    // Only kept as pending here. It replaces the stored counter when the download completes, so a
    // transfer that breaks off does not make the same policy look old next time.
    settings_.pending_counter = digits;
  }
  return r;
}

void CXfrService::CommitPolicyCounter() {
  std::string counter;
  {
    platform::MutexLock lock(&settings_mutex_);
    // Nothing is pending when the check found no newer counter. Clearing the pending value below
    // keeps it from being committed twice.
    if (settings_.pending_counter.empty()) return;
    settings_.stored_counter = settings_.pending_counter;
    settings_.pending_counter.clear();
    counter = settings_.stored_counter;
  }
  WriteStringValue("4.14.13", counter);
}

int32_t CXfrService::Progress(XfrTransferStatus* record, void* block, uint32_t length, int kind) {
  // The record is matched to its job by the calling thread, since the library calls back on the
  // thread that makes the transfer. Cancelled jobs already out of the table are found too.
  JobPtr job = jobs_.FindByThread(platform::GetCurrentThreadId());
  if (job == nullptr) return 0;
  // Kept as the library reported it. The steps below may change record->state, and each test picks
  // on purpose either the reported or the current one.
  const int32_t state = record->state;
  const bool policy = kind == 2;
  if (kind == 2) {
    // A policy download: its counter must be newer than the stored one. A policy too small to
    // report a copied block is checked, whole, before it is taken.
    int check = -1;
    if (state == 6 && !job->counter_checked()) {
      check = CheckPolicyCounter(*job, block, length);
    } else if (state == 8 && record->phase != 6 && !job->counter_checked()) {
      const std::string whole = ReadPolicyFile(record->fileName);
      check = CheckPolicyCounter(*job, whole.data(), static_cast<uint32_t>(whole.size()));
    }
    // Both outcomes refuse the policy through state 9, but only an older or missing counter raises
    // a security alert. An equal one is just the policy already in place.
    if (check == kCounterOlder || check == kCounterMissing) {
      SendAlert(CXfrException(0, 102, kAlertSecurity));
      record->state = 9;
    } else if (check == kCounterEqual) {
      record->state = 9;
    }
    // Looks at the current state: a policy refused just above now has state 9, and its counter is
    // not stored.
    if (record->state == 8 && record->phase != 6) CommitPolicyCounter();
    if (state == 13) {
      SpawnHostRegistration(*record);
      return 0;
    }
    // From here a policy is handled like an ordinary download; the variable policy remembers the
    // difference for the signature case.
    kind = 0;
  }
  if (kind == 0 && state == 2) return 0;
  if (state == 12 || state == 13) return 0;
  if (kind == 0 && state == 5) {
    // Started at state 5 and consulted at each state 6, where a transfer that is too slow is
    // turned into a failure.
    job->StartSlowMeter(api_->NoDownloadOverSlowConnection(static_cast<int16_t>(job->RequestType())));
  }
  // Something now lies in the spool, so the poll loop's next walk has work to do.
  if (record->phase == 6) spool_flag_.store(true);
  if (kind == 0 && state == 6) {
    const uint32_t threshold = SettingsCopy().slow_threshold;
    if (!job->CheckSlowMeter(*record, threshold)) {
      record->state = 9;
      record->phase = job->RetryMode() == kXfrRetryOnce ? 5 : 3;
    }
  }
  if (!job->UpdateStatus(*record)) return 0;
  // The requester decides whether this upload goes ahead. The message is sent synchronously
  // because the answer comes back in it, so the transfer stands still until then.
  if (kind == 1 && record->state == 2 && record->phase == 1) {
    MVMA_MESSAGE m = MVMACreateMessage(XFR_MSG_JOB_CONFIRM);
    bool go_on = false;
    if (m != nullptr) {
      const std::string stream = StatusStream(job->Status());
      MVMA_STATUS s = MVMASetMessageData(m, stream.data(), static_cast<uint32_t>(stream.size()));
      if (StatusSucceeded(s)) s = SendToModule(job->requester(), m, kAgentMessageTimeoutMs, true);
      uint16_t answer = 0;
      // A message that could not be made or sent, an answer that cannot be decoded and an answer
      // of 0 all count as a refusal.
      go_on = StatusSucceeded(s) &&
              agentmsg::DecodeU16(MVMAGetResponseDataBuffer(m), MVMAGetResponseDataSize(m),
                                  &answer) &&
              answer != 0;
    }
    MVMADeleteMessage(m);
    record->fileName[0] = '\0';
    if (!go_on) {
      record->state = 9;
      // The job took over the record before the refusal was known, so its own state has to be
      // corrected as well.
      job->SetState(9);
    }
    return 0;
  }
  if (record->state == 7) {
    // A bad signature: a policy fails (and is tried again), any other package ends.
    SendAlert(CXfrException(15, 103, kAlertSecurity, record->fileName));
    // State 9 leaves the decision to the retry mode in TransferAttempts, while 11 ends the job
    // there at once.
    record->state = policy ? 9 : 11;
    job->SetState(record->state);
  } else if (record->state == 10) {
    // The contact-failure handling sets the library up anew: not from here, where this transfer
    // is inside it. The poll loop takes it over.
    if (ClearFlags(XFR_STATE_SERVER_REACHABLE)) {
      // Only the thread that really cleared the flag leaves the mark, so several transfers failing
      // together report one loss to the poll loop.
      contact_lost_.store(true);
      platform::SetEvent(wake_poll_event_);
    }
  } else {
    SendNotice(*job);
    return 0;
  }
  // The requester hears how the transfer ended; an upload that asks for confirmations does not.
  if (kind != 1) SendNotice(*job);
  return 0;
}

}  // namespace xfrsvc
