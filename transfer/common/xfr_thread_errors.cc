/*
 * Keeps one number per thread in a mutex-guarded map inside a shared state object. When Set makes
 * a new entry, it also sees that a weak reference to that state is in a thread-local list, whose
 * destructor erases the entry as the thread ends. Thread ids can be reused, so without this a new
 * thread could read an old one's error.
 */
#include "transfer/common/xfr_thread_errors.h"

#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/base/mutex.h"
#include "transfer/common/xfr_error.h"

namespace xfr {

struct CXfrThreadErrors::Impl {
  mutable platform::Mutex mu;
  std::unordered_map<std::thread::id, uint32_t> values GUARDED_BY(mu);

  void Remove(std::thread::id id) {
    platform::MutexLock lock(&mu);
    values.erase(id);
  }
};

namespace {

// The stores this thread has an entry in; at the thread's end each one still alive forgets it.
struct ThreadExitCleanup {
  std::vector<std::weak_ptr<CXfrThreadErrors::Impl>> stores;
  ~ThreadExitCleanup() {
    const std::thread::id self = std::this_thread::get_id();
    for (auto& weak : stores) {
      // The strong reference keeps the state alive through Remove even if its owner is destroyed
      // meanwhile.
      if (auto store = weak.lock()) store->Remove(self);
    }
  }
};

thread_local ThreadExitCleanup t_cleanup;

}  // namespace

CXfrThreadErrors::CXfrThreadErrors() : impl_(std::make_shared<Impl>()) {}
CXfrThreadErrors::~CXfrThreadErrors() = default;

void CXfrThreadErrors::Set(uint32_t value) {
  const std::thread::id self = std::this_thread::get_id();
  bool added;
  {
    platform::MutexLock lock(&impl_->mu);
    added = impl_->values.insert_or_assign(self, value).second;
  }
  // The list belongs to this thread alone, so it is used after the mutex is released.
  if (added) {
    auto& stores = t_cleanup.stores;
    // Drop registrations of stores that are gone, so a long-lived thread's list stays short.
    std::erase_if(stores, [](const std::weak_ptr<Impl>& w) { return w.expired(); });
    // After RemoveThread the next Set adds an entry again while the old registration remains; this
    // check prevents a second one.
    bool known = false;
    for (auto& w : stores) known = known || w.lock() == impl_;
    if (!known) stores.push_back(impl_);
  }
}

bool CXfrThreadErrors::Get(uint32_t* value) const {
  platform::MutexLock lock(&impl_->mu);
  auto it = impl_->values.find(std::this_thread::get_id());
  if (it == impl_->values.end()) return false;
  *value = it->second;
  return true;
}

void CXfrThreadErrors::RemoveThread() { impl_->Remove(std::this_thread::get_id()); }

uint32_t CXfrThreadErrors::GetLastErrorExport(uint32_t* out) const {
  if (out == nullptr) return XFR_ERR_BAD_ARGUMENT;
  // A stored 0xFFFFFFFF looks the same in *out as no entry; only the result code tells them apart.
  if (Get(out)) return XFR_OK;
  *out = 0xFFFFFFFFu;
  return XFR_ERR_GENERAL;
}

size_t CXfrThreadErrors::EntryCount() const {
  platform::MutexLock lock(&impl_->mu);
  return impl_->values.size();
}

}  // namespace xfr
