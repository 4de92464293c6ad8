// The one-second device timer and the system worker queue.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/clock/clock.h"
#include "platform/kernel/levels.h"
#include "platform/kernel/locks.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/timer.h"

namespace platform {
namespace kernel {

// ---- Timer -------------------------------------------------------------------------------------

class TimerService {
 public:
  static TimerService& Get() {
    static TimerService* service = new TimerService();  // lives as long as the process
    return *service;
  }

  NTSTATUS Register(IO_TIMER* timer) {
    std::unique_lock<std::mutex> lock(mutex_);
    timer->registered_ = true;
    timer->last_tick_ = tick_;
    timers_.push_back(timer);
    if (!thread_.joinable()) {
      clock_ = CurrentClock();
      next_tick_ms_ = clock_->NowMillis() + 1000;
      stopping_ = false;
      const uint64_t generation = ++generation_;
      try {
        thread_ = std::thread([this, generation] { Run(generation); });
      } catch (const std::system_error&) {
        timers_.pop_back();
        timer->registered_ = false;
        return STATUS_INSUFFICIENT_RESOURCES;
      }
    }
    return STATUS_SUCCESS;
  }

  void Unregister(IO_TIMER* timer) {
    std::thread ending;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!timer->registered_) return;
      const bool on_timer_thread = std::this_thread::get_id() == thread_.get_id();
      if (!on_timer_thread) {
        tick_done_.wait(lock, [&] { return running_ != timer; });
      }
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (*it == timer) {
          timers_.erase(it);
          break;
        }
      }
      timer->registered_ = false;
      if (timers_.empty()) {
        stopping_ = true;
        wake_.notify_all();
        if (on_timer_thread) {
          thread_.detach();  // it ends by itself after this routine
        } else {
          ending = std::move(thread_);
        }
      }
    }
    if (ending.joinable()) ending.join();
  }

  uint64_t Completed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return completed_;
  }

  bool WaitCompleted(uint64_t count, uint64_t real_timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return tick_done_.wait_for(lock, std::chrono::milliseconds(real_timeout_ms),
                               [&] { return completed_ >= count; });
  }

 private:
  // A thread whose last timer went away inside its own routine is detached; a newer thread may
  // already run by the time it looks again, so it ends when its generation is over.
  void Run(uint64_t generation) {
    std::unique_lock<std::mutex> lock(mutex_);
    Clock* clock = clock_;
    auto over = [&] { return stopping_ || generation_ != generation; };
    while (!over()) {
      if (!clock->WaitUntil(lock, wake_, next_tick_ms_)) continue;
      if (over()) break;
      ++tick_;
      // Each started timer once per tick; the list may change while a routine runs.
      for (;;) {
        IO_TIMER* due = nullptr;
        for (IO_TIMER* t : timers_) {
          if (t->last_tick_ != tick_) {
            t->last_tick_ = tick_;
            if (t->started_.load()) {
              due = t;
              break;
            }
          }
        }
        if (due == nullptr) break;
        running_ = due;
        IO_TIMER_ROUTINE routine = due->routine_;
        void* context = due->context_;
        lock.unlock();
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        routine(context);
        KeLowerIrql(old);
        lock.lock();
        running_ = nullptr;
        tick_done_.notify_all();
      }
      next_tick_ms_ += 1000;
      ++completed_;
      tick_done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable tick_done_;
  std::vector<IO_TIMER*> timers_;
  std::thread thread_;
  Clock* clock_ = nullptr;
  uint64_t next_tick_ms_ = 0;
  uint64_t tick_ = 0;
  uint64_t completed_ = 0;
  uint64_t generation_ = 0;
  IO_TIMER* running_ = nullptr;
  bool stopping_ = false;
};

IO_TIMER::~IO_TIMER() {
  started_.store(false);
  TimerService::Get().Unregister(this);
}

NTSTATUS IoInitializeTimer(IO_TIMER* timer, IO_TIMER_ROUTINE routine, void* context) {
  CheckIrqlAtMost(PASSIVE_LEVEL, 0);
  if (timer->registered_ || routine == nullptr) return STATUS_INVALID_PARAMETER;
  timer->routine_ = routine;
  timer->context_ = context;
  timer->started_.store(false);
  return TimerService::Get().Register(timer);
}

void IoStartTimer(IO_TIMER* timer) { timer->started_.store(true); }
void IoStopTimer(IO_TIMER* timer) { timer->started_.store(false); }

uint64_t TimerTicksCompleted() { return TimerService::Get().Completed(); }

bool WaitForTimerTicks(uint64_t count, uint64_t real_timeout_ms) {
  return TimerService::Get().WaitCompleted(count, real_timeout_ms);
}

// ---- Work items --------------------------------------------------------------------------------

namespace {
// The system work queue's mutex (the queue is one per process).
Mutex g_work_mutex;
}  // namespace

struct IO_WORKITEM {
  void* device = nullptr;
  IO_WORKITEM_ROUTINE routine = nullptr;
  void* context = nullptr;
  bool queued GUARDED_BY(g_work_mutex) = false;
};

namespace {

class WorkQueue {
 public:
  static constexpr int kThreads = 2;

  static WorkQueue& Get() {
    static WorkQueue queue;
    return queue;
  }

  ~WorkQueue() {
    {
      MutexLock lock(&g_work_mutex);
      stopping_ = true;
    }
    ready_.SignalAll();
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  void Queue(IO_WORKITEM* item, IO_WORKITEM_ROUTINE routine, void* context) {
    {
      MutexLock lock(&g_work_mutex);
      if (item->queued) {
        KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, kViolationObjectStillInUse,
                     reinterpret_cast<uintptr_t>(item), 3, 0);
      }
      item->routine = routine;
      item->context = context;
      item->queued = true;
      items_.push_back(item);
      if (threads_.empty()) {
        for (int i = 0; i < kThreads; ++i) threads_.emplace_back([this] { Run(); });
      }
    }
    ready_.Signal();
  }

  void Free(IO_WORKITEM* item) {
    {
      MutexLock lock(&g_work_mutex);
      if (item->queued) {
        KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, kViolationObjectStillInUse,
                     reinterpret_cast<uintptr_t>(item), 4, 0);
      }
    }
    item->~IO_WORKITEM();
    ExFreePoolWithTag(item, kDriverPoolTag);
  }

  bool WaitIdle(uint64_t real_timeout_ms) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(real_timeout_ms);
    MutexLock lock(&g_work_mutex);
    while (!(items_.empty() && running_ == 0)) {
      if (!idle_.WaitUntil(&g_work_mutex, deadline)) return items_.empty() && running_ == 0;
    }
    return true;
  }

 private:
  void Run() {
    MutexLock lock(&g_work_mutex);
    for (;;) {
      while (!stopping_ && items_.empty()) ready_.Wait(&g_work_mutex);
      if (stopping_) return;
      IO_WORKITEM* item = items_.front();
      items_.pop_front();
      // After this the item is the routine's: it may queue it again or free it.
      item->queued = false;
      IO_WORKITEM_ROUTINE routine = item->routine;
      void* device = item->device;
      void* context = item->context;
      ++running_;
      g_work_mutex.Unlock();
      routine(device, context);
      g_work_mutex.Lock();
      --running_;
      if (items_.empty() && running_ == 0) idle_.SignalAll();
    }
  }

  CondVar ready_;
  CondVar idle_;
  std::deque<IO_WORKITEM*> items_ GUARDED_BY(g_work_mutex);
  std::vector<std::thread> threads_ GUARDED_BY(g_work_mutex);
  int running_ GUARDED_BY(g_work_mutex) = 0;
  bool stopping_ GUARDED_BY(g_work_mutex) = false;
};

}  // namespace

IO_WORKITEM* IoAllocateWorkItem(void* device) {
  void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(IO_WORKITEM), kDriverPoolTag);
  if (memory == nullptr) return nullptr;
  auto* item = new (memory) IO_WORKITEM();
  item->device = device;
  return item;
}

void IoQueueWorkItem(IO_WORKITEM* item, IO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE queue,
                     void* context) {
  (void)queue;  // one pool of worker threads serves both queues
  WorkQueue::Get().Queue(item, routine, context);
}

void IoFreeWorkItem(IO_WORKITEM* item) {
  if (item != nullptr) WorkQueue::Get().Free(item);
}

bool WaitForWorkQueueIdle(uint64_t real_timeout_ms) {
  return WorkQueue::Get().WaitIdle(real_timeout_ms);
}

}  // namespace kernel
}  // namespace platform
