// The PKCS#11 test module: a thin module that forwards to Debian's SoftHSM2 and adds what a smart
// card reader has and SoftHSM2 lacks. Its slots are hardware slots with removable devices, numbered
// 1, 2, ... over the initialised SoftHSM2 tokens only (SoftHSM2's own ids are large, and it always
// lists one empty slot); a test puts a token in or out of its reader, which queues a slot event;
// C_WaitForSlotEvent blocks until an event comes or C_Finalize releases it; C_Login results can be
// injected and a lock-out after a number of wrong PINs turned on; every call is counted.
// A test whose code under test runs in another process reaches the readers through a folder named
// by P11TEST_CONTROL: a file "out-<slot>" there keeps that slot's token out of its reader; a
// blocking C_WaitForSlotEvent looks at the folder every 20 ms.
//
// Variants leave out one export each (P11TEST_NO_WAIT, P11TEST_NO_LOGOUT, P11TEST_NO_GENERATE,
// P11TEST_NO_CREATE), so the binding's handling of an incomplete module meets a real file; one
// (P11TEST_WAIT_UNSUPPORTED) exports C_WaitForSlotEvent and answers it CKR_FUNCTION_NOT_SUPPORTED,
// as a module may that offers no slot events.
//
// A module initialised without CKF_OS_LOCKING_OK may assume that its caller never enters it from
// two threads at once; this one counts the calls that do (p11test_unlocked_overlaps).
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tests/pkcs11mod/p11test_control.h"

#define P11_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct ModuleState {
  std::mutex mutex;
  std::condition_variable changed;
  CK_FUNCTION_LIST_PTR real = nullptr;
  bool initialized = false;
  uint64_t generation = 0;                      // raised by each C_Finalize
  std::vector<CK_SLOT_ID> slots;                // index i: our slot i + 1 -> SoftHSM2's slot
  std::set<CK_SLOT_ID> absent;                  // our slot ids whose token is out
  std::deque<CK_SLOT_ID> events;                // our slot ids
  std::map<CK_SESSION_HANDLE, CK_SLOT_ID> sessions;  // -> our slot id
  std::map<std::string, uint32_t> calls;
  CK_RV injected_rv = CKR_OK;
  uint32_t injected_count = 0;
  uint32_t lockout_tries = 0;
  uint32_t wrong_in_row = 0;
  std::string pull_during;  // a removal armed for the next call of this function
  uint32_t pull_slot = 0;
  uint32_t short_lists = 0;  // slot-list reads still to answer CKR_BUFFER_TOO_SMALL
  bool os_locking = false;   // the last C_Initialize asked for CKF_OS_LOCKING_OK
  uint32_t unlocked_overlaps = 0;
};

// Calls into SoftHSM2 hold this shared; C_Initialize and C_Finalize hold it alone. SoftHSM2 must
// not be finalised under a running call (it deadlocks), while a card's module is finalised from
// one thread as another is still inside it: the module waits for those calls to end.
std::shared_mutex& Entry() {
  static std::shared_mutex entry;
  return entry;
}

ModuleState& State() {
  static ModuleState state;
  return state;
}

std::atomic<int>& InFlight() {
  static std::atomic<int> in_flight{0};
  return in_flight;
}

// A call in progress, from its count to its return: a call that begins while another is in
// progress, in a module that was not asked to lock, is counted as an overlap.
class Call {
 public:
  explicit Call(const char* name) {
    const bool overlaps = InFlight().fetch_add(1) > 0;
    std::lock_guard<std::mutex> lock(State().mutex);
    ++State().calls[name];
    if (overlaps && State().initialized && !State().os_locking) ++State().unlocked_overlaps;
  }
  ~Call() { InFlight().fetch_sub(1); }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
};

// SoftHSM2's function list, loaded once; the file from P11TEST_SOFTHSM when set.
CK_FUNCTION_LIST_PTR Real() {
  ModuleState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.real) return s.real;
  const char* path = std::getenv("P11TEST_SOFTHSM");
  if (!path || !*path) path = P11TEST_SOFTHSM_DEFAULT;
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!library) return nullptr;
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
  if (!get || get(&s.real) != CKR_OK) s.real = nullptr;
  return s.real;
}

// Our slot id -> SoftHSM2's, when the slot exists and (if asked) holds its token.
bool MapSlot(CK_SLOT_ID ours, CK_SLOT_ID* real, bool need_token, CK_RV* rv) {
  ModuleState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.initialized) { *rv = CKR_CRYPTOKI_NOT_INITIALIZED; return false; }
  if (ours == 0 || ours > s.slots.size()) { *rv = CKR_SLOT_ID_INVALID; return false; }
  if (need_token && s.absent.count(ours)) { *rv = CKR_TOKEN_NOT_PRESENT; return false; }
  *real = s.slots[ours - 1];
  return true;
}

}  // namespace

// ---- Control -------------------------------------------------------------------------------

P11_EXPORT int p11test_set_present(uint32_t slot, int present) {
  ModuleState& s = State();
  CK_SLOT_ID real_slot = 0;
  std::vector<CK_SESSION_HANDLE> dropped;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (slot == 0 || slot > s.slots.size()) return -1;
    real_slot = s.slots[slot - 1];
    if (present) {
      s.absent.erase(slot);
    } else {
      s.absent.insert(slot);
      for (auto it = s.sessions.begin(); it != s.sessions.end();) {
        if (it->second == slot) {
          dropped.push_back(it->first);
          it = s.sessions.erase(it);
        } else {
          ++it;
        }
      }
    }
    s.events.push_back(slot);
  }
  // A card pulled from its reader takes its sessions (and their log-in) with it.
  if (!present && s.real) {
    std::shared_lock<std::shared_mutex> in(Entry());
    s.real->C_CloseAllSessions(real_slot);
  }
  s.changed.notify_all();
  return 0;
}

P11_EXPORT void p11test_remove_during(const char* function, uint32_t slot) {
  std::lock_guard<std::mutex> lock(State().mutex);
  State().pull_during = function ? function : "";
  State().pull_slot = slot;
}

namespace {

// Runs an armed removal when `function` is the one it waits for (before the call enters SoftHSM2).
void PullIfArmed(const char* function) {
  uint32_t slot = 0;
  {
    std::lock_guard<std::mutex> lock(State().mutex);
    if (State().pull_during.empty() || State().pull_during != function) return;
    State().pull_during.clear();
    slot = State().pull_slot;
  }
  p11test_set_present(slot, 0);
}

}  // namespace

P11_EXPORT void p11test_inject_login(uint32_t rv, uint32_t count) {
  std::lock_guard<std::mutex> lock(State().mutex);
  State().injected_rv = rv;
  State().injected_count = count;
}

P11_EXPORT void p11test_set_lockout(uint32_t tries) {
  std::lock_guard<std::mutex> lock(State().mutex);
  State().lockout_tries = tries;
  State().wrong_in_row = 0;
}

P11_EXPORT void p11test_short_slot_lists(uint32_t count) {
  std::lock_guard<std::mutex> lock(State().mutex);
  State().short_lists = count;
}

P11_EXPORT uint32_t p11test_unlocked_overlaps(void) {
  std::lock_guard<std::mutex> lock(State().mutex);
  return State().unlocked_overlaps;
}

P11_EXPORT uint32_t p11test_calls(const char* function) {
  std::lock_guard<std::mutex> lock(State().mutex);
  auto it = State().calls.find(function ? function : "");
  return it == State().calls.end() ? 0 : it->second;
}

P11_EXPORT void p11test_reset(void) {
  std::lock_guard<std::mutex> lock(State().mutex);
  ModuleState& s = State();
  s.calls.clear();
  s.injected_count = 0;
  s.lockout_tries = 0;
  s.wrong_in_row = 0;
  s.pull_during.clear();
  s.short_lists = 0;
  s.unlocked_overlaps = 0;
  s.absent.clear();
  s.events.clear();
}

// ---- Library -------------------------------------------------------------------------------

P11_EXPORT CK_RV C_Initialize(CK_VOID_PTR init_args) {
  const Call call("C_Initialize");
  const bool os_locking =
      init_args != nullptr &&
      (static_cast<CK_C_INITIALIZE_ARGS_PTR>(init_args)->flags & CKF_OS_LOCKING_OK) != 0;
  std::unique_lock<std::shared_mutex> alone(Entry());
  CK_FUNCTION_LIST_PTR real = Real();
  if (!real) return CKR_GENERAL_ERROR;
  // SoftHSM2 may be entered from several threads (slot thread, callers): let it lock.
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  CK_RV rv = real->C_Initialize(&args);
  if (rv != CKR_OK) return rv;
  // Our slots: SoftHSM2's slots whose token is initialised, in SoftHSM2's order.
  std::vector<CK_SLOT_ID> found;
  CK_ULONG n = 0;
  if (real->C_GetSlotList(CK_TRUE, nullptr, &n) == CKR_OK && n > 0) {
    std::vector<CK_SLOT_ID> all(n);
    if (real->C_GetSlotList(CK_TRUE, all.data(), &n) == CKR_OK) {
      all.resize(n);
      for (CK_SLOT_ID id : all) {
        CK_TOKEN_INFO info;
        if (real->C_GetTokenInfo(id, &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED))
          found.push_back(id);
      }
    }
  }
  std::lock_guard<std::mutex> lock(State().mutex);
  State().slots = found;
  State().initialized = true;
  State().os_locking = os_locking;
  State().sessions.clear();
  return CKR_OK;
}

P11_EXPORT CK_RV C_Finalize(CK_VOID_PTR reserved) {
  const Call call("C_Finalize");
  if (reserved) return CKR_ARGUMENTS_BAD;
  CK_FUNCTION_LIST_PTR real = Real();
  {
    std::lock_guard<std::mutex> lock(State().mutex);
    if (!State().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    State().initialized = false;
    ++State().generation;
    State().sessions.clear();
  }
  State().changed.notify_all();  // releases a blocking C_WaitForSlotEvent
  std::unique_lock<std::shared_mutex> alone(Entry());
  return real ? real->C_Finalize(nullptr) : CKR_GENERAL_ERROR;
}

P11_EXPORT CK_RV C_GetInfo(CK_INFO_PTR info) {
  const Call call("C_GetInfo");
  std::shared_lock<std::shared_mutex> in(Entry());
  return Real() ? Real()->C_GetInfo(info) : CKR_GENERAL_ERROR;
}

P11_EXPORT CK_RV C_GetSlotList(CK_BBOOL token_present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  const Call call("C_GetSlotList");
  if (!count) return CKR_ARGUMENTS_BAD;
  ModuleState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  std::vector<CK_SLOT_ID> ids;
  for (CK_SLOT_ID i = 1; i <= s.slots.size(); ++i)
    if (!token_present || !s.absent.count(i)) ids.push_back(i);
  if (!list) {
    *count = ids.size();
    return CKR_OK;
  }
  if (s.short_lists > 0) {
    // A reader came between the caller's count and this read.
    --s.short_lists;
    *count = ids.size() + 1;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (*count < ids.size()) {
    *count = ids.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  for (size_t i = 0; i < ids.size(); ++i) list[i] = ids[i];
  *count = ids.size();
  return CKR_OK;
}

P11_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
  const Call call("C_GetSlotInfo");
  std::shared_lock<std::shared_mutex> in(Entry());
  CK_SLOT_ID real_slot;
  CK_RV rv;
  if (!MapSlot(slot, &real_slot, false, &rv)) return rv;
  rv = Real()->C_GetSlotInfo(real_slot, info);
  if (rv != CKR_OK) return rv;
  std::lock_guard<std::mutex> lock(State().mutex);
  info->flags = CKF_HW_SLOT | CKF_REMOVABLE_DEVICE |
                (State().absent.count(slot) ? 0 : CKF_TOKEN_PRESENT);
  return CKR_OK;
}

P11_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  const Call call("C_GetTokenInfo");
  std::shared_lock<std::shared_mutex> in(Entry());
  CK_SLOT_ID real_slot;
  CK_RV rv;
  if (!MapSlot(slot, &real_slot, true, &rv)) return rv;
  return Real()->C_GetTokenInfo(real_slot, info);
}

P11_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type,
                                    CK_MECHANISM_INFO_PTR info) {
  const Call call("C_GetMechanismInfo");
  std::shared_lock<std::shared_mutex> in(Entry());
  CK_SLOT_ID real_slot;
  CK_RV rv;
  if (!MapSlot(slot, &real_slot, true, &rv)) return rv;
  return Real()->C_GetMechanismInfo(real_slot, type, info);
}

#if defined(P11TEST_WAIT_UNSUPPORTED)
P11_EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR) {
  const Call call("C_WaitForSlotEvent");
  return CKR_FUNCTION_NOT_SUPPORTED;
}
#elif !defined(P11TEST_NO_WAIT)
namespace {

// Puts tokens in or out of their readers as the control folder says (the caller holds no lock).
void ApplyControlFolder(const std::string& folder) {
  size_t count = 0;
  std::set<CK_SLOT_ID> absent;
  {
    std::lock_guard<std::mutex> lock(State().mutex);
    count = State().slots.size();
    absent = State().absent;
  }
  for (CK_SLOT_ID slot = 1; slot <= count; ++slot) {
    const bool out = ::access((folder + "/out-" + std::to_string(slot)).c_str(), F_OK) == 0;
    if (out != (absent.count(slot) != 0)) p11test_set_present(static_cast<uint32_t>(slot), !out);
  }
}

}  // namespace

P11_EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR) {
  const Call call("C_WaitForSlotEvent");
  if (!slot) return CKR_ARGUMENTS_BAD;
  ModuleState& s = State();
  const char* control = std::getenv("P11TEST_CONTROL");
  const std::string folder = control != nullptr ? control : "";
  std::unique_lock<std::mutex> lock(s.mutex);
  if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  const uint64_t generation = s.generation;
  auto ready = [&] { return !s.events.empty() || s.generation != generation; };
  if (!(flags & CKF_DONT_BLOCK)) {
    if (folder.empty()) {
      s.changed.wait(lock, ready);
    } else {
      while (!ready()) {
        lock.unlock();
        ApplyControlFolder(folder);
        lock.lock();
        s.changed.wait_for(lock, std::chrono::milliseconds(20), ready);
      }
    }
  }
  if (s.generation != generation) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (s.events.empty()) return CKR_NO_EVENT;
  *slot = s.events.front();
  s.events.pop_front();
  return CKR_OK;
}
#endif

// ---- Sessions ------------------------------------------------------------------------------

P11_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application,
                               CK_NOTIFY notify, CK_SESSION_HANDLE_PTR session) {
  const Call call("C_OpenSession");
  std::shared_lock<std::shared_mutex> in(Entry());
  CK_SLOT_ID real_slot;
  CK_RV rv;
  if (!MapSlot(slot, &real_slot, true, &rv)) return rv;
  rv = Real()->C_OpenSession(real_slot, flags, application, notify, session);
  if (rv == CKR_OK) {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().sessions[*session] = slot;
  }
  return rv;
}

P11_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE session) {
  const Call call("C_CloseSession");
  std::shared_lock<std::shared_mutex> in(Entry());
  {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().sessions.erase(session);
  }
  return Real() ? Real()->C_CloseSession(session) : CKR_GENERAL_ERROR;
}

P11_EXPORT CK_RV C_Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin,
                         CK_ULONG length) {
  const Call call("C_Login");
  std::shared_lock<std::shared_mutex> in(Entry());
  ModuleState& s = State();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.injected_count > 0) {
      --s.injected_count;
      return s.injected_rv;
    }
    if (s.lockout_tries && s.wrong_in_row >= s.lockout_tries) return CKR_PIN_LOCKED;
  }
  CK_RV rv = Real() ? Real()->C_Login(session, user, pin, length) : CKR_GENERAL_ERROR;
  std::lock_guard<std::mutex> lock(s.mutex);
  if (rv == CKR_PIN_INCORRECT) {
    ++s.wrong_in_row;
  } else if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
    s.wrong_in_row = 0;
  }
  return rv;
}

#ifndef P11TEST_NO_LOGOUT
P11_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE session) {
  const Call call("C_Logout");
  std::shared_lock<std::shared_mutex> in(Entry());
  return Real() ? Real()->C_Logout(session) : CKR_GENERAL_ERROR;
}
#endif

// ---- Objects and cryptography: straight through ------------------------------------------

#define P11_FORWARD(name, params, args)          \
  P11_EXPORT CK_RV name params {                 \
    const Call call(#name);                      \
    PullIfArmed(#name);                          \
    std::shared_lock<std::shared_mutex> in(Entry()); \
    if (!Real()) return CKR_GENERAL_ERROR;       \
    return Real()->name args;                    \
  }

P11_FORWARD(C_GetAttributeValue,
            (CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t, CK_ULONG n), (s, o, t, n))
P11_FORWARD(C_SetAttributeValue,
            (CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t, CK_ULONG n), (s, o, t, n))
P11_FORWARD(C_FindObjectsInit, (CK_SESSION_HANDLE s, CK_ATTRIBUTE_PTR t, CK_ULONG n), (s, t, n))
P11_FORWARD(C_FindObjects,
            (CK_SESSION_HANDLE s, CK_OBJECT_HANDLE_PTR o, CK_ULONG m, CK_ULONG_PTR n), (s, o, m, n))
P11_FORWARD(C_FindObjectsFinal, (CK_SESSION_HANDLE s), (s))
P11_FORWARD(C_DestroyObject, (CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o), (s, o))
P11_FORWARD(C_SignInit, (CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k), (s, m, k))
P11_FORWARD(C_Sign,
            (CK_SESSION_HANDLE s, CK_BYTE_PTR d, CK_ULONG n, CK_BYTE_PTR o, CK_ULONG_PTR on),
            (s, d, n, o, on))
P11_FORWARD(C_SignUpdate, (CK_SESSION_HANDLE s, CK_BYTE_PTR d, CK_ULONG n), (s, d, n))
P11_FORWARD(C_SignFinal, (CK_SESSION_HANDLE s, CK_BYTE_PTR o, CK_ULONG_PTR on), (s, o, on))
P11_FORWARD(C_VerifyInit, (CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k), (s, m, k))
P11_FORWARD(C_Verify,
            (CK_SESSION_HANDLE s, CK_BYTE_PTR d, CK_ULONG n, CK_BYTE_PTR g, CK_ULONG gn),
            (s, d, n, g, gn))
P11_FORWARD(C_EncryptInit, (CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k), (s, m, k))
P11_FORWARD(C_Encrypt,
            (CK_SESSION_HANDLE s, CK_BYTE_PTR d, CK_ULONG n, CK_BYTE_PTR o, CK_ULONG_PTR on),
            (s, d, n, o, on))
P11_FORWARD(C_EncryptUpdate,
            (CK_SESSION_HANDLE s, CK_BYTE_PTR d, CK_ULONG n, CK_BYTE_PTR o, CK_ULONG_PTR on),
            (s, d, n, o, on))
P11_FORWARD(C_DecryptInit, (CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k), (s, m, k))
P11_FORWARD(C_Decrypt,
            (CK_SESSION_HANDLE s, CK_BYTE_PTR d, CK_ULONG n, CK_BYTE_PTR o, CK_ULONG_PTR on),
            (s, d, n, o, on))

#ifndef P11TEST_NO_GENERATE
P11_FORWARD(C_GenerateKeyPair,
            (CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR pub, CK_ULONG pn,
             CK_ATTRIBUTE_PTR priv, CK_ULONG vn, CK_OBJECT_HANDLE_PTR pk, CK_OBJECT_HANDLE_PTR vk),
            (s, m, pub, pn, priv, vn, pk, vk))
#endif

#ifndef P11TEST_NO_CREATE
P11_FORWARD(C_CreateObject,
            (CK_SESSION_HANDLE s, CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_OBJECT_HANDLE_PTR o),
            (s, t, n, o))
#endif
P11_FORWARD(C_GetSessionInfo, (CK_SESSION_HANDLE s, CK_SESSION_INFO_PTR i), (s, i))
