#include "auth/provider/sc_pkcs11.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/loader/loader.h"

namespace tokenprov {

Pkcs11Functions g_pkcs11{};

namespace {

constexpr CK_SLOT_ID kNoSlot = 0xFFFFFFFE;
constexpr CK_SLOT_ID kNoRemembered = 0xFFFFFFFF;
constexpr size_t kRemembered = 20;  // remembered positions
constexpr size_t kListed = 11;      // slot identifiers read per poll

// The emulation's state: lives as long as the plug-in library.
struct Emulation {
  CK_C_Initialize real_initialize = nullptr;
  CK_C_Finalize real_finalize = nullptr;
  std::atomic<uint32_t> running{0};
  bool active = false;
  // Below: touched by the polling thread only (one slot thread at a time).
  bool polled = false;
  CK_SLOT_ID remembered[kRemembered];
  size_t highest = 0;
  // Ends the pause between polls as soon as the module is finalised.
  std::mutex pause_mutex;
  std::condition_variable pause;
};

Emulation& Emu() {
  static Emulation emulation;
  return emulation;
}

void Log(Pkcs11LogFn log, int level, const std::string& text) {
  if (log) log(level, text.c_str());
}

CK_RV WrappedInitialize(CK_VOID_PTR args) {
  Emulation& e = Emu();
  e.running.store(1);
  return e.real_initialize ? e.real_initialize(args) : CKR_GENERAL_ERROR;
}

CK_RV WrappedFinalize(CK_VOID_PTR args) {
  Emulation& e = Emu();
  {
    std::lock_guard<std::mutex> hold(e.pause_mutex);
    e.running.store(0);
  }
  e.pause.notify_all();
  return e.real_finalize ? e.real_finalize(args) : CKR_GENERAL_ERROR;
}

// Reports position i's remembered slot (a removal) and forgets it.
CK_RV ReportRemembered(size_t i, CK_SLOT_ID_PTR slot) {
  Emulation& e = Emu();
  *slot = e.remembered[i];
  e.remembered[i] = kNoRemembered;
  return CKR_OK;
}

// One look at the slots: an insertion or removal found since the last look, or none.
CK_RV PollOnce(CK_SLOT_ID_PTR slot) {
  Emulation& e = Emu();
  if (!g_pkcs11.C_GetSlotList || !g_pkcs11.C_GetSlotInfo) return CKR_GENERAL_ERROR;
  const bool first = !e.polled;
  if (first) {
    for (CK_SLOT_ID& r : e.remembered) r = kNoRemembered;
    e.polled = true;
  }
  std::vector<CK_SLOT_ID> listed;
  const CK_RV rv = pkcs11_slots_with_token(kListed, &listed);
  if (rv != CKR_OK) return rv;
  const size_t read = listed.size();
  // Every position is bounded by both tables: the identifiers read and the remembered ones.
  if (first) {
    e.highest = 0;
  } else if (read > e.highest) {
    e.highest = read;
  }
  size_t found = kRemembered;
  for (size_t i = 0; i < e.highest && i < kRemembered; ++i) {
    CK_SLOT_INFO info;
    if (i >= read || g_pkcs11.C_GetSlotInfo(listed[i], &info) != CKR_OK) {
      if (e.remembered[i] != kNoRemembered) return ReportRemembered(i, slot);
      continue;
    }
    CK_TOKEN_INFO token;
    if ((info.flags & CKF_HW_SLOT) && (info.flags & CKF_REMOVABLE_DEVICE) &&
        g_pkcs11.C_GetTokenInfo && g_pkcs11.C_GetTokenInfo(listed[i], &token) == CKR_OK &&
        (info.flags & CKF_TOKEN_PRESENT)) {
      found = i;
      break;
    }
  }
  if (found == kRemembered) {
    for (size_t i = 0; i < kRemembered; ++i)
      if (e.remembered[i] != kNoRemembered) return ReportRemembered(i, slot);
    return CKR_OK;
  }
  if (e.remembered[found] != listed[found]) {
    e.remembered[found] = listed[found];
    *slot = listed[found];
  }
  return CKR_OK;
}

CK_RV EmulatedWait(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR) {
  Emulation& e = Emu();
  if (!slot) return CKR_ARGUMENTS_BAD;
  *slot = kNoSlot;
  if (flags & CKF_DONT_BLOCK) return PollOnce(slot);
  while (e.running.load()) {
    *slot = kNoSlot;
    CK_SLOT_ID before[kRemembered];
    std::memcpy(before, e.remembered, sizeof before);
    const CK_RV rv = PollOnce(slot);
    if (!e.running.load()) {
      // Finalised while polling: what the poll saw is the module going away, not a card;
      // answer as a wait that saw the module go, and keep what was remembered.
      std::memcpy(e.remembered, before, sizeof before);
      *slot = kNoSlot;
      return CKR_OK;
    }
    if (rv != CKR_OK) return CKR_NO_EVENT;
    if (*slot != kNoSlot) return CKR_OK;
    std::unique_lock<std::mutex> hold(e.pause_mutex);
    e.pause.wait_for(hold, std::chrono::milliseconds(500), [&] { return !e.running.load(); });
  }
  return CKR_OK;
}

struct Required {
  const char* name;
  void** slot;
};

}  // namespace

bool pkcs11_emulated_wait() { return Emu().active; }

CK_RV pkcs11_initialize(Pkcs11LogFn log) {
  if (!g_pkcs11.C_Initialize) return CKR_GENERAL_ERROR;
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  CK_RV rv = g_pkcs11.C_Initialize(&args);
  if (rv == CKR_CANT_LOCK) {
    Log(log, 1, "pkcs#11 library cannot lock for several threads" + pkcs11_reason(rv));
    rv = g_pkcs11.C_Initialize(nullptr);
  }
  return rv;
}

CK_RV pkcs11_slots_with_token(CK_ULONG max, std::vector<CK_SLOT_ID>* slots) {
  slots->clear();
  if (!g_pkcs11.C_GetSlotList) return CKR_GENERAL_ERROR;
  // A reader that comes between the count and the read makes the buffer too small; the list is
  // then taken again, and a module whose list keeps changing is answered with its last word.
  CK_RV rv = CKR_BUFFER_TOO_SMALL;
  for (int round = 0; round < 4 && rv == CKR_BUFFER_TOO_SMALL; ++round) {
    CK_ULONG n = 0;
    rv = g_pkcs11.C_GetSlotList(CK_TRUE, nullptr, &n);
    if (rv != CKR_OK || n == 0) return rv;
    std::vector<CK_SLOT_ID> all(n);
    rv = g_pkcs11.C_GetSlotList(CK_TRUE, all.data(), &n);
    if (rv != CKR_OK) continue;
    all.resize(std::min<CK_ULONG>({n, all.size(), max}));
    *slots = std::move(all);
  }
  return rv;
}

int bind_pkcs11_module(const char* name, Pkcs11LogFn log) {
  g_pkcs11 = Pkcs11Functions{};
  Emu().active = false;
  const std::string module = name ? name : "";
  // Plain names only: the loader refuses a name holding a path, and no directory is made current.
  platform::HMODULE library = platform::LoadLibrary(module.c_str());
  if (!library) {
    Log(log, 1, "could not load " + module);
    return 0;
  }
  Pkcs11Functions f{};
  const Required required[] = {
      {"C_Initialize", reinterpret_cast<void**>(&f.C_Initialize)},
      {"C_Finalize", reinterpret_cast<void**>(&f.C_Finalize)},
      {"C_GetSlotInfo", reinterpret_cast<void**>(&f.C_GetSlotInfo)},
      {"C_GetSlotList", reinterpret_cast<void**>(&f.C_GetSlotList)},
      {"C_GetTokenInfo", reinterpret_cast<void**>(&f.C_GetTokenInfo)},
      {"C_GetInfo", reinterpret_cast<void**>(&f.C_GetInfo)},
      {"C_SignFinal", reinterpret_cast<void**>(&f.C_SignFinal)},
      {"C_SignUpdate", reinterpret_cast<void**>(&f.C_SignUpdate)},
      {"C_SignInit", reinterpret_cast<void**>(&f.C_SignInit)},
      {"C_Sign", reinterpret_cast<void**>(&f.C_Sign)},
      {"C_VerifyInit", reinterpret_cast<void**>(&f.C_VerifyInit)},
      {"C_Verify", reinterpret_cast<void**>(&f.C_Verify)},
      {"C_GetAttributeValue", reinterpret_cast<void**>(&f.C_GetAttributeValue)},
      {"C_FindObjectsInit", reinterpret_cast<void**>(&f.C_FindObjectsInit)},
      {"C_FindObjects", reinterpret_cast<void**>(&f.C_FindObjects)},
      {"C_FindObjectsFinal", reinterpret_cast<void**>(&f.C_FindObjectsFinal)},
      {"C_Logout", reinterpret_cast<void**>(&f.C_Logout)},
      {"C_OpenSession", reinterpret_cast<void**>(&f.C_OpenSession)},
      {"C_CloseSession", reinterpret_cast<void**>(&f.C_CloseSession)},
      {"C_Login", reinterpret_cast<void**>(&f.C_Login)},
      {"C_EncryptInit", reinterpret_cast<void**>(&f.C_EncryptInit)},
      {"C_Encrypt", reinterpret_cast<void**>(&f.C_Encrypt)},
      {"C_EncryptUpdate", reinterpret_cast<void**>(&f.C_EncryptUpdate)},
      {"C_DecryptInit", reinterpret_cast<void**>(&f.C_DecryptInit)},
      {"C_Decrypt", reinterpret_cast<void**>(&f.C_Decrypt)},
      {"C_GetMechanismInfo", reinterpret_cast<void**>(&f.C_GetMechanismInfo)},
  };
  bool complete = true;
  for (const Required& r : required) {
    *r.slot = platform::GetProcAddress(library, r.name);
    if (!*r.slot) {
      Log(log, 1, std::string("could not load function TC_") + (r.name + 2));
      complete = false;
    }
  }
  f.C_WaitForSlotEvent = reinterpret_cast<CK_C_WaitForSlotEvent>(
      platform::GetProcAddress(library, "C_WaitForSlotEvent"));
  bool emulate = false;
  if (!f.C_WaitForSlotEvent) {
    if (complete) {
      Log(log, 1, "could not load function TC_WaitForSlotEvent, using wrapper");
      emulate = true;
    } else {
      Log(log, 1, "could not load function TC_WaitForSlotEvent");
    }
  }
  f.C_GenerateKeyPair = reinterpret_cast<CK_C_GenerateKeyPair>(
      platform::GetProcAddress(library, "C_GenerateKeyPair"));
  if (!f.C_GenerateKeyPair) Log(log, 1, "could not load function C_GenerateKeyPair");
  f.C_CreateObject =
      reinterpret_cast<CK_C_CreateObject>(platform::GetProcAddress(library, "C_CreateObject"));
  if (!f.C_CreateObject) Log(log, 1, "could not load function C_CreateObject");
  if (!complete) return 0;  // the table stays empty; the library stays loaded
  if (emulate) {
    Emulation& e = Emu();
    e.real_initialize = f.C_Initialize;
    e.real_finalize = f.C_Finalize;
    f.C_Initialize = WrappedInitialize;
    f.C_Finalize = WrappedFinalize;
    f.C_WaitForSlotEvent = EmulatedWait;
    e.active = true;
  }
  g_pkcs11 = f;
  // A first round trip tests the module; its result does not decide the binding (the start
  // of the smart-card side retries a failing C_Initialize).
  pkcs11_initialize(log);
  g_pkcs11.C_Finalize(nullptr);
  return 1;
}

const char* pkcs11_return_name(CK_RV rv) {
  switch (rv) {
#define NAME(x) \
  case CKR_##x: \
    return "CKR_" #x;
    NAME(HOST_MEMORY) NAME(SLOT_ID_INVALID) NAME(GENERAL_ERROR) NAME(FUNCTION_FAILED)
    NAME(ARGUMENTS_BAD) NAME(NO_EVENT) NAME(NEED_TO_CREATE_THREADS) NAME(CANT_LOCK)
    NAME(ATTRIBUTE_SENSITIVE) NAME(ATTRIBUTE_TYPE_INVALID) NAME(ATTRIBUTE_VALUE_INVALID)
    NAME(DATA_INVALID) NAME(DATA_LEN_RANGE) NAME(DEVICE_ERROR) NAME(DEVICE_MEMORY)
    NAME(DEVICE_REMOVED) NAME(ENCRYPTED_DATA_INVALID) NAME(ENCRYPTED_DATA_LEN_RANGE)
    NAME(FUNCTION_CANCELED) NAME(FUNCTION_NOT_PARALLEL) NAME(FUNCTION_NOT_SUPPORTED)
    NAME(KEY_HANDLE_INVALID) NAME(KEY_SIZE_RANGE) NAME(KEY_TYPE_INCONSISTENT)
    NAME(KEY_NOT_NEEDED) NAME(KEY_CHANGED) NAME(KEY_NEEDED) NAME(KEY_INDIGESTIBLE)
    NAME(KEY_FUNCTION_NOT_PERMITTED) NAME(KEY_NOT_WRAPPABLE) NAME(KEY_UNEXTRACTABLE)
    NAME(MECHANISM_INVALID) NAME(MECHANISM_PARAM_INVALID) NAME(OBJECT_HANDLE_INVALID)
    NAME(OPERATION_ACTIVE) NAME(OPERATION_NOT_INITIALIZED) NAME(PIN_INCORRECT)
    NAME(PIN_INVALID) NAME(PIN_LEN_RANGE) NAME(PIN_EXPIRED) NAME(PIN_LOCKED)
    NAME(SESSION_CLOSED) NAME(SESSION_COUNT) NAME(SESSION_HANDLE_INVALID)
    NAME(SESSION_PARALLEL_NOT_SUPPORTED) NAME(SESSION_READ_ONLY) NAME(SESSION_EXISTS)
    NAME(SESSION_READ_ONLY_EXISTS) NAME(SESSION_READ_WRITE_SO_EXISTS) NAME(SIGNATURE_INVALID)
    NAME(SIGNATURE_LEN_RANGE) NAME(TEMPLATE_INCOMPLETE) NAME(TEMPLATE_INCONSISTENT)
    NAME(TOKEN_NOT_PRESENT) NAME(TOKEN_NOT_RECOGNIZED) NAME(TOKEN_WRITE_PROTECTED)
    NAME(UNWRAPPING_KEY_HANDLE_INVALID) NAME(UNWRAPPING_KEY_SIZE_RANGE)
    NAME(UNWRAPPING_KEY_TYPE_INCONSISTENT) NAME(USER_ALREADY_LOGGED_IN)
    NAME(USER_NOT_LOGGED_IN) NAME(USER_PIN_NOT_INITIALIZED) NAME(USER_TYPE_INVALID)
    NAME(USER_ANOTHER_ALREADY_LOGGED_IN) NAME(USER_TOO_MANY_TYPES) NAME(WRAPPED_KEY_INVALID)
    NAME(WRAPPED_KEY_LEN_RANGE) NAME(WRAPPING_KEY_HANDLE_INVALID) NAME(WRAPPING_KEY_SIZE_RANGE)
    NAME(WRAPPING_KEY_TYPE_INCONSISTENT) NAME(RANDOM_SEED_NOT_SUPPORTED) NAME(RANDOM_NO_RNG)
    NAME(BUFFER_TOO_SMALL) NAME(SAVED_STATE_INVALID) NAME(INFORMATION_SENSITIVE)
    NAME(STATE_UNSAVEABLE) NAME(CRYPTOKI_NOT_INITIALIZED) NAME(CRYPTOKI_ALREADY_INITIALIZED)
    NAME(MUTEX_BAD) NAME(MUTEX_NOT_LOCKED)
#undef NAME
    default:
      return "UNKNOWN";
  }
}

std::string pkcs11_reason(CK_RV rv) {
  char text[160];
  std::snprintf(text, sizeof text, ",rv = %d, reason : %s", static_cast<int>(rv),
                pkcs11_return_name(rv));
  return text;
}

}  // namespace tokenprov
