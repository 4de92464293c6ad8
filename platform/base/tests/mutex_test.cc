#include "platform/base/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace platform {
namespace {

class Counter {
 public:
  void Add() EXCLUDES(mu_) {
    MutexLock hold(&mu_);
    ++value_;
    changed_.SignalAll();
  }
  bool WaitFor(int target) EXCLUDES(mu_) {
    MutexLock hold(&mu_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (value_ < target) {
      if (!changed_.WaitUntil(&mu_, deadline)) return value_ >= target;
    }
    return true;
  }

 private:
  Mutex mu_;
  CondVar changed_;
  int value_ GUARDED_BY(mu_) = 0;
};

TEST(Mutex, ConditionWaitSeesEveryAdd) {
  Counter c;
  std::thread t([&] {
    for (int i = 0; i < 1000; ++i) c.Add();
  });
  EXPECT_TRUE(c.WaitFor(1000));
  t.join();
}

}  // namespace
}  // namespace platform
