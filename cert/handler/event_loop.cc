#include "cert/handler/event_loop.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/clock/clock.h"
#include "platform/loader/loader.h"
#include "platform/version/version.h"
#include "platform/window/window.h"

namespace certkeeper {

namespace {

int DebugThreshold() {
  const char* text = std::getenv("MORVASK_CRH_DEBUG");
  if (text == nullptr || *text == '\0') return 1;
  return std::atoi(text);
}

bool Before(const TimeOfDay& a, const TimeOfDay& b) {
  return a.seconds < b.seconds || (a.seconds == b.seconds && a.microseconds < b.microseconds);
}

}  // namespace

TimeOfDay CrhTimeOfDay() {
  const uint64_t units = platform::FileTimeToUint64(platform::GetSystemTimeAsFileTime());
  const int64_t micros = static_cast<int64_t>(units / 10) - 11644473600000000LL;
  TimeOfDay t;
  t.seconds = micros / 1000000;
  t.microseconds = micros % 1000000;
  return t;
}

void CrhDebug(const char* module, int level, const std::string& line) {
  if (level > DebugThreshold()) return;
  std::fprintf(stderr, "%s: %s\n", module, line.c_str());
}

// The flags are read from the version information at each call: the flavor is a setting that
// does not change while the program runs, and tests switch it per case.
bool CrhIsNT() {
  platform::OSVERSIONINFOA info;
  info.dwOSVersionInfoSize = sizeof info;
  const bool nt = platform::GetVersionExA(&info) && info.dwPlatformId == platform::VER_PLATFORM_WIN32_NT;
  if (nt) CrhDebug("QMUtil", 5, "This is Windows NT");
  return nt;
}

bool CrhIsWin9x() { return !CrhIsNT(); }

bool CrhIsWin9xBuildAbove1000() {
  platform::OSVERSIONINFOA info;
  info.dwOSVersionInfoSize = sizeof info;
  if (!platform::GetVersionExA(&info)) return false;
  const bool above = info.dwPlatformId != platform::VER_PLATFORM_WIN32_NT &&
                     (info.dwBuildNumber & 0xFFFF) > 1000;
  if (above) CrhDebug("QMUtil", 5, "This is Windows 95 build 1000 and up");
  return above;
}

bool CrhRemoveFromServiceProcessList() {
  platform::HMODULE kernel = platform::LoadLibrary("KERNEL32.DLL");
  if (kernel == nullptr) return false;
  using RegisterFn = uint32_t (*)(uint32_t, uint32_t);
  auto fn = reinterpret_cast<RegisterFn>(platform::GetProcAddress(kernel, "RegisterServiceProcess"));
  const bool ok = fn != nullptr && fn(0, 0) != 0;
  platform::FreeLibrary(kernel);
  return ok;
}

EventLoop::~EventLoop() { Uninitialize(); }

bool EventLoop::Initialize() {
  Uninitialize();
  running_ = false;
  pass_number_ = 0;
  wake_event_ = platform::CreateEvent(false, false, nullptr);
  if (wake_event_ == nullptr) return false;
  RegisterEvent(wake_event_, &EventLoop::Nothing, nullptr);
  return true;
}

void EventLoop::Uninitialize() {
  timeouts_.clear();
  registrations_.clear();
  if (wake_event_ != nullptr) platform::CloseHandle(wake_event_);
  wake_event_ = nullptr;
}

void EventLoop::RegisterTimeout(int64_t seconds, int64_t microseconds, TimeoutCallback callback,
                                void* context) {
  TimeOfDay due = CrhTimeOfDay();
  due.seconds += seconds + microseconds / 1000000;
  due.microseconds += microseconds % 1000000;
  if (due.microseconds >= 1000000) {
    due.seconds += 1;
    due.microseconds -= 1000000;
  } else if (due.microseconds < 0) {
    due.seconds -= 1;
    due.microseconds += 1000000;
  }
  // Before the first timeout that is not earlier: a new timeout precedes those due with it.
  auto at = timeouts_.begin();
  while (at != timeouts_.end() && Before(at->due, due)) ++at;
  timeouts_.insert(at, Timeout{due, callback, context, false});
}

void EventLoop::CancelTimeouts(TimeoutCallback callback, void* context) {
  for (Timeout& t : timeouts_) {
    if (t.cancelled) continue;
    if ((callback == kAnyCallback || t.callback == callback) &&
        (context == kAnyContext || t.context == context)) {
      t.cancelled = true;
    }
  }
}

void EventLoop::RegisterEvent(HANDLE handle, HandleCallback callback, void* context) {
  for (const Registration& r : registrations_) {
    if (!r.removed && r.handle == handle) {
      std::fprintf(stderr, "Event handle registered twice - this is not supposed to happen\n");
      std::fflush(stderr);
      std::exit(1);
    }
  }
  registrations_.push_back(Registration{handle, callback, context, false});
}

void EventLoop::UnregisterEvent(HANDLE handle) {
  for (Registration& r : registrations_) {
    if (!r.removed && r.handle == handle) {
      r.removed = true;
      return;
    }
  }
  CrhDebug("certkeeper", 1,
           "event_loop_unregister_nt4_usermode_event: handle " +
               std::to_string(static_cast<int>(reinterpret_cast<intptr_t>(handle))) +
               " was not found.");
}

size_t EventLoop::pending_timeouts() const {
  size_t n = 0;
  for (const Timeout& t : timeouts_) n += t.cancelled ? 0 : 1;
  return n;
}

EventLoop::Pass EventLoop::Prepare() {
  Pass pass;
  ++pass_number_;
  const TimeOfDay now = CrhTimeOfDay();
  // Due and cancelled timeouts leave the list before their callbacks run, so a callback may
  // register or cancel timeouts freely.
  while (!timeouts_.empty()) {
    Timeout head = timeouts_.front();
    if (!head.cancelled && Before(now, head.due)) break;
    timeouts_.erase(timeouts_.begin());
    if (!head.cancelled) head.callback(head.context);
  }
  bool have_timeout = false;
  int64_t wait_s = 0, wait_us = 0;
  // A callback above may have added cancelled entries at the head; skip them for the wait.
  for (const Timeout& t : timeouts_) {
    if (t.cancelled) continue;
    have_timeout = true;
    wait_s = t.due.seconds - now.seconds;
    wait_us = t.due.microseconds - now.microseconds;
    if (wait_us < 0) {
      wait_s -= 1;
      wait_us += 1000000;
    }
    if (wait_s < 0) wait_s = wait_us = 0;
    break;
  }
  std::vector<Registration> live;
  for (const Registration& r : registrations_) {
    if (!r.removed) live.push_back(r);
  }
  registrations_ = live;
  const size_t n = live.size();
  pass.handles.resize(n);
  for (size_t j = 0; j < n; ++j) pass.handles[(pass_number_ + j) % n] = live[j].handle;
  if ((n == 0 && !have_timeout) || !running_) return pass;
  pass.wait = true;
  if (!have_timeout) {
    pass.wait_ms = kInfiniteWait;
  } else if (wait_s >= 2000000) {
    pass.wait_ms = kMaxWaitMs;
  } else {
    pass.wait_ms = static_cast<uint32_t>(wait_s * 1000 + wait_us / 1000);
  }
  return pass;
}

void EventLoop::Serve(HANDLE handle) {
  // Registrations made by a callback join the next pass.
  const size_t count = registrations_.size();
  for (size_t i = 0; i < count && i < registrations_.size(); ++i) {
    const Registration r = registrations_[i];
    if (!r.removed && r.handle == handle) r.callback(handle, r.context);
  }
}

bool EventLoop::WaitAndServe(const Pass& pass) {
  if (pass.handles.empty()) {
    if (wake_event_ != nullptr) platform::WaitForSingleObject(wake_event_, pass.wait_ms);
    return true;
  }
  const uint32_t n = static_cast<uint32_t>(pass.handles.size());
  const uint32_t r = platform::MsgWaitForMultipleObjects(n, pass.handles.data(), 0,
                                                         pass.wait_ms, platform::QS_ALLINPUT);
  if (r < platform::WAIT_OBJECT_0 + n) {
    Serve(pass.handles[r - platform::WAIT_OBJECT_0]);
  } else if (r >= platform::WAIT_ABANDONED_0 && r < platform::WAIT_ABANDONED_0 + n) {
    Serve(pass.handles[r - platform::WAIT_ABANDONED_0]);
  } else if (r == platform::WAIT_OBJECT_0 + n) {
    platform::MSG msg;
    if (platform::PeekMessageA(&msg, nullptr, 0, 0, platform::PM_REMOVE) && CrhIsWin9x() &&
        msg.message == platform::WM_ENDSESSION && msg.wParam != 0 && msg.lParam == 0) {
      CrhRemoveFromServiceProcessList();
      return false;
    }
  }
  return true;
}

void EventLoop::Run() {
  running_ = true;
  for (;;) {
    Pass pass = Prepare();
    if (!pass.wait) return;
    if (!WaitAndServe(pass)) return;
  }
}

void EventLoop::Stop() {
  if (running_) running_ = false;
  if (wake_event_ != nullptr) platform::SetEvent(wake_event_);
}

EventLoop& TheEventLoop() {
  static EventLoop* loop = new EventLoop();
  return *loop;
}

HANDLE CrhCreateEvent() { return platform::CreateEvent(false, false, nullptr); }

void CrhRegisterEvent(HANDLE event, HandleCallback callback, void* context) {
  TheEventLoop().RegisterEvent(event, callback, context);
}

void CrhUnregisterEvent(HANDLE event) {
  if (event == nullptr) return;
  TheEventLoop().UnregisterEvent(event);
  platform::CloseHandle(event);
}

void CrhSetEvent(HANDLE event) {
  if (event != nullptr) platform::SetEvent(event);
}

}  // namespace certkeeper
