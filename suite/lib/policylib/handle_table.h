// The tables of live policylib handles: a handle that callers hold is a number, looked up here
// while the object lives, so a closed or foreign handle is refused without any memory behind it
// being read. Numbers are never given out twice in a process.
#ifndef SUITE_LIB_POLICYLIB_HANDLE_TABLE_H_
#define SUITE_LIB_POLICYLIB_HANDLE_TABLE_H_

#include <cstdint>
#include <memory>
#include <new>
#include <unordered_map>

#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"

namespace policylib {

// Owns the objects of one kind of handle. Thread-safe. `Handle` is the opaque pointer type the C
// API hands out; it carries a number, never an address.
template <typename Object, typename Handle>
class HandleTable {
 public:
  // `first` is the first number given out (distinct per table, so a handle of one kind is never a
  // live handle of the other); numbers step by 8 from there and are never null.
  explicit HandleTable(uintptr_t first) : next_(first) {}
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // Takes the object; null (the object freed) when memory runs out or for a null object.
  Handle Add(std::unique_ptr<Object> object) {
    if (object == nullptr) return nullptr;
    platform::MutexLock hold(&mutex_);
    const uintptr_t number = next_;
    try {
      objects_.emplace(number, std::move(object));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    next_ += 8;
    return reinterpret_cast<Handle>(number);
  }

  // The object behind a live handle, else nullptr. It stays valid until its handle is removed;
  // callers' contracts keep other threads from closing a handle that is in use.
  Object* Find(Handle handle) {
    if (handle == nullptr) return nullptr;
    platform::MutexLock hold(&mutex_);
    auto it = objects_.find(reinterpret_cast<uintptr_t>(handle));
    return it == objects_.end() ? nullptr : it->second.get();
  }

  // Takes the object out (nullptr when the handle is not live).
  std::unique_ptr<Object> Remove(Handle handle) {
    if (handle == nullptr) return nullptr;
    platform::MutexLock hold(&mutex_);
    auto it = objects_.find(reinterpret_cast<uintptr_t>(handle));
    if (it == objects_.end()) return nullptr;
    std::unique_ptr<Object> object = std::move(it->second);
    objects_.erase(it);
    return object;
  }

 private:
  platform::Mutex mutex_;
  std::unordered_map<uintptr_t, std::unique_ptr<Object>> objects_ GUARDED_BY(mutex_);
  uintptr_t next_ GUARDED_BY(mutex_);
};

}  // namespace policylib

#endif  // SUITE_LIB_POLICYLIB_HANDLE_TABLE_H_
