// CXfrThreadErrors: the per-thread error store of a transfer library. Each library keeps one; every
// thread sees only its own entry, which holds the detail (a system error code, srvlink's last error,
// or a detail value of xfr_error.h) of that thread's last failure.
//
// An entry is made by the thread's first Set and removed when the thread ends (or calls
// RemoveThread), so a store never grows with threads that have gone. A thread that never stored a
// value has no entry: Get answers false, and the exports' GetLastError answers 1 with -1.
//
// Thread-safety: every method may be called from any thread; the store is under its own mutex.
// The store may be destroyed while threads that used it still run: their end-of-thread clean-up
// then finds it gone and does nothing.
#ifndef TRANSFER_COMMON_XFR_THREAD_ERRORS_H_
#define TRANSFER_COMMON_XFR_THREAD_ERRORS_H_

#include <cstdint>
#include <memory>

namespace xfr {

class CXfrThreadErrors {
 public:
  CXfrThreadErrors();
  ~CXfrThreadErrors();
  CXfrThreadErrors(const CXfrThreadErrors&) = delete;
  CXfrThreadErrors& operator=(const CXfrThreadErrors&) = delete;

  // Stores `value` for the calling thread, making its entry when it has none.
  void Set(uint32_t value);

  // The calling thread's value; false (and *value untouched) when the thread has no entry.
  bool Get(uint32_t* value) const;

  // Removes the calling thread's entry (a thread detaching from the library).
  void RemoveThread();

  // The export form (XfrGetLastError, MVMSGetLastError): 0 with the thread's value, or 1 with
  // 0xFFFFFFFF (-1) when it has none; 6 for a null out pointer.
  uint32_t GetLastErrorExport(uint32_t* out) const;

  // Number of threads holding an entry (for tests of the clean-up).
  size_t EntryCount() const;

  struct Impl;  // shared with the end-of-thread clean-up, which holds it weakly

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace xfr

#endif  // TRANSFER_COMMON_XFR_THREAD_ERRORS_H_
