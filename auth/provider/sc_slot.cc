#include "auth/provider/sc_slot.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <set>
#include <string>

#include "auth/client/credwarden_result.h"
#include "auth/provider/provider_core.h"
#include "auth/provider/sc_pkcs11.h"
#include "auth/provider/sc_ui.h"

namespace tokenprov {

namespace {

constexpr CK_SLOT_ID kNoSlot = 0xFFFFFFFE;
constexpr CK_ULONG kListedSlots = 10;

std::string Format(const char* format, unsigned long value) {
  char text[160];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

uint32_t CapabilityOf(int32_t usage) {
  switch (usage) {
    case 0: return 0x02;
    case 1: return 0x04;
    case 2: return 0x10;
    case 3: return 0x08;
    default: return 0;
  }
}

// The client's current slot is kept in its first word as the slot identifier plus one (0: none),
// never as a pointer: a slot state may be released while the client record lives on.
SlotState* CurrentSlot(SlotManager* m, credwarden_client* client) {
  if (!client || client->provider_word == 0) return nullptr;
  return m->Find(static_cast<CK_SLOT_ID>(client->provider_word - 1));
}
void SetCurrentSlot(credwarden_client* client, const SlotState* slot) {
  if (client) client->provider_word = slot ? static_cast<uintptr_t>(slot->id) + 1 : 0;
}

bool StopRequested(ProviderState* state) {
  std::lock_guard<std::mutex> hold(state->thread_mutex);
  return state->stop;
}

// Waits up to `wait` for the stop request; true when it came.
bool WaitStop(ProviderState* state, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> hold(state->thread_mutex);
  return state->thread_changed.wait_for(hold, wait, [&] { return state->stop; });
}

// Runs `work` on the agent's main thread and waits for it; false when the side is stopping.
bool HandOver(ProviderState* state, std::function<void()> work) {
  SlotManager* m = state->manager.get();
  if (std::this_thread::get_id() == m->main_thread) {
    work();
    return true;
  }
  SlotManager::Task task{std::move(work)};
  {
    std::lock_guard<std::mutex> hold(m->tasks_mutex);
    if (m->stopping) return false;
    m->tasks.push_back(&task);
  }
  g_host->host_set_event(m->request_event);
  std::unique_lock<std::mutex> hold(m->tasks_mutex);
  m->tasks_done.wait(hold, [&] { return task.done || m->stopping; });
  if (!task.done) {
    m->tasks.erase(std::remove(m->tasks.begin(), m->tasks.end(), &task), m->tasks.end());
    return false;
  }
  return true;
}

void RequestHandler(credwarden_handle, void* context) {
  auto* state = static_cast<ProviderState*>(context);
  SlotManager* m = state->manager.get();
  for (;;) {
    SlotManager::Task* task = nullptr;
    {
      std::lock_guard<std::mutex> hold(m->tasks_mutex);
      if (m->tasks.empty()) return;
      task = m->tasks.front();
      m->tasks.pop_front();
    }
    task->work();
    {
      std::lock_guard<std::mutex> hold(m->tasks_mutex);
      task->done = true;
    }
    m->tasks_done.notify_all();
  }
}

bool HasPublicKeyWith(CK_SLOT_ID slot, SlotState* s, CK_ATTRIBUTE_TYPE use) {
  if (g_pkcs11.C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s->session) != CKR_OK) {
    s->session = 0;
    return false;
  }
  CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
  CK_KEY_TYPE type = CKK_RSA;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type},
                      {use, &yes, sizeof yes}};
  CK_OBJECT_HANDLE found[3];
  CK_ULONG n = 0;
  if (g_pkcs11.C_FindObjectsInit(s->session, t, 3) == CKR_OK) {
    if (g_pkcs11.C_FindObjects(s->session, found, 3, &n) != CKR_OK) n = 0;
    g_pkcs11.C_FindObjectsFinal(s->session);
  }
  g_pkcs11.C_CloseSession(s->session);
  s->session = 0;
  return n > 0;
}

// Reads what the module says about the slot and its token; a token gone takes the session, the
// log-in and the cached PIN with it.
void Refresh(ProviderState* state, SlotState* s) {
  SlotManager* m = state->manager.get();
  std::vector<CK_SLOT_ID> listed;
  bool present = false;
  if (pkcs11_slots_with_token(kListedSlots, &listed) == CKR_OK) {
    for (CK_SLOT_ID id : listed) {
      CK_TOKEN_INFO token;
      if (id == s->id && g_pkcs11.C_GetTokenInfo(s->id, &token) == CKR_OK) present = true;
    }
  }
  if (present) {
    CK_RV rv = g_pkcs11.C_GetSlotInfo(s->id, &s->slot_info);
    if (rv != CKR_OK) HostLog(1, Format("Failed to get slot info for slot %lu", s->id) + pkcs11_reason(rv));
  } else {
    s->slot_info.flags = 0;
  }
  if (s->slot_info.flags & CKF_TOKEN_PRESENT) {
    HostLog(3, Format("Slot %lu, token is present", s->id));
    CK_RV rv = g_pkcs11.C_GetTokenInfo(s->id, &s->token_info);
    if (rv != CKR_OK) HostLog(1, Format("Failed to get token info for slot %lu ", s->id) + pkcs11_reason(rv));
    rv = g_pkcs11.C_GetMechanismInfo(s->id, CKM_RSA_PKCS, &s->rsa);
    if (rv != CKR_OK)
      HostLog(1, Format("Failed to get cryptographic properties(CKM_RSA_PKCS) for slot %lu ", s->id) +
                     pkcs11_reason(rv));
  } else {
    HostLog(3, Format("Slot %lu, token not present", s->id));
    // An open PIN dialog is cancelled: the token it may be asking for is gone.
    CloseDialog(m, kDialogCancel);
    s->session = 0;
    s->logged_in = 0;
    s->WipePin();
    s->token_info = CK_TOKEN_INFO{};
    s->rsa = CK_MECHANISM_INFO{};
    // Contexts of the token stay allocated while clients hold them; they answer 11 from now on
    // and go with their last free.
    for (KeyCacheEntry& e : m->key_cache)
      if (e.slot == s->id) e.valid = false;
  }
  s->capabilities = 0;
  s->chosen_usage = -1;
  if (s->slot_info.flags & CKF_TOKEN_PRESENT) {
    // The session of a logged-in slot is kept; the probe runs on a session of its own.
    const CK_SESSION_HANDLE kept = s->session;
    if (HasPublicKeyWith(s->id, s, CKA_ENCRYPT)) s->capabilities |= 0x02 | 0x04;
    if (HasPublicKeyWith(s->id, s, CKA_VERIFY)) s->capabilities |= 0x08 | 0x10;
    s->session = kept;
  }
}

void AddSlot(ProviderState* state, CK_SLOT_ID id) {
  SlotManager* m = state->manager.get();
  CK_SLOT_INFO info;
  if (g_pkcs11.C_GetSlotInfo(id, &info) != CKR_OK) return;  // nothing added for a failed read
  if (!(info.flags & CKF_REMOVABLE_DEVICE) || !(info.flags & CKF_HW_SLOT)) return;
  if (m->Find(id)) return;
  auto slot = std::make_unique<SlotState>();
  slot->id = id;
  Refresh(state, slot.get());
  m->slots.push_back(std::move(slot));
}

bool InitializeManager(ProviderState* state) {
  SlotManager* m = state->manager.get();
  std::lock_guard<std::mutex> hold(m->mutex);
  CK_RV rv = pkcs11_initialize([](int level, const char* text) { HostLog(level, text); });
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    HostLog(1, "Failed to initialize pkcs#11 Cryptographic Library " + pkcs11_reason(rv));
    return false;
  }
  rv = g_pkcs11.C_GetInfo(&m->info);
  if (rv != CKR_OK) {
    HostLog(1, "Failed to initialize PKCS#11 library " + pkcs11_reason(rv));
    return false;
  }
  std::vector<CK_SLOT_ID> listed;
  rv = pkcs11_slots_with_token(kListedSlots, &listed);
  if (rv != CKR_OK) {
    HostLog(1, "Failed to get slot list " + pkcs11_reason(rv));
    return false;
  }
  for (CK_SLOT_ID id : listed) AddSlot(state, id);
  m->initialized = true;
  return true;
}

// The slot-event request on the main thread: true when the slot's token came or went.
bool SlotEvent(ProviderState* state, CK_SLOT_ID id) {
  SlotManager* m = state->manager.get();
  std::lock_guard<std::mutex> hold(m->mutex);
  SlotState* s = m->Find(id);
  if (!s) {
    HostLog(3, Format("search by slot id: did not find any session with slot id %lu", id));
    const size_t before = m->slots.size();
    AddSlot(state, id);
    return m->slots.size() != before;
  }
  HostLog(3, Format("search by slot id: found session with slot id %lu", id));
  const bool was = s->slot_info.flags & CKF_TOKEN_PRESENT;
  Refresh(state, s);
  const bool now = s->slot_info.flags & CKF_TOKEN_PRESENT;
  if (was == now) HostLog(3, Format("state did not change for slot %lu", id));
  return was != now;
}

void SetTokenEvent(void* context) {
  auto* state = static_cast<ProviderState*>(context);
  if (state->token_state && state->token_state->event) g_host->host_set_event(state->token_state->event);
}

void Notify(void* context) {
  auto* state = static_cast<ProviderState*>(context);
  SlotManager* m = state->manager.get();
  if (!m) return;
  m->notice_scheduled = false;
  m->last_notice = std::chrono::steady_clock::now();
  g_host->host_cancel_timeout(SetTokenEvent, state);
  credwarden_token_state* t = state->token_state;
  if (t) {
    std::lock_guard<std::mutex> hold(m->mutex);
    if (SlotState* s = m->Find(state->last_event_slot.load())) {
      if (s->slot_info.flags & CKF_TOKEN_PRESENT) {
        t->state_bits = (t->state_bits & ~kTokenRemoved) | kTokenPresent;
      } else {
        t->state_bits = (t->state_bits & ~(kTokenPresent | kEncryptionKey)) | kTokenRemoved;
      }
      if (s->slot_info.flags & CKF_HW_SLOT) {
        t->state_bits |= kHardwareSlot;
      } else {
        t->state_bits &= ~kHardwareSlot;
      }
      if (s->capabilities & 0x02) t->state_bits |= kEncryptionKey;
    }
  }
  g_host->host_register_timeout(0, 0, SetTokenEvent, state);
}

// The log-on request (main thread): a PKCS#11 value.
CK_RV SessionLogon(ProviderState* state, SlotState* s) {
  SlotManager* m = state->manager.get();
  HostLog(3, "session_logon");
  bool listed = false;
  for (auto& slot : m->slots) listed = listed || slot.get() == s;
  if (!listed) return CKR_SESSION_HANDLE_INVALID;
  if (s->logged_in && s->session) return CKR_OK;
  if (s->pin[0] == 0) return CKR_USER_NOT_LOGGED_IN;
  if (!(s->slot_info.flags & CKF_TOKEN_PRESENT)) return CKR_TOKEN_NOT_PRESENT;
  CK_RV rv = g_pkcs11.C_OpenSession(s->id, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                    &s->session);
  if (rv != CKR_OK) {
    HostLog(1, Format("Failed to open session with Token, rv = %lu", rv) + " (" +
                   pkcs11_return_name(rv) + ")");
    s->session = 0;
    return rv;
  }
  // The PIN goes to the module by its byte length, without NUL.
  rv = g_pkcs11.C_Login(s->session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(s->pin),
                        strnlen(s->pin, sizeof s->pin));
  if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
    if (rv == CKR_USER_ALREADY_LOGGED_IN) HostLog(3, "session_logon ret --> already logged in");
    s->logged_in = 1;
    return CKR_OK;
  }
  g_pkcs11.C_CloseSession(s->session);
  s->session = 0;
  return rv;
}

}  // namespace

void RefreshSlot(ProviderState* state, SlotState* slot) { Refresh(state, slot); }

SlotState::~SlotState() { WipePin(); }
void SlotState::WipePin() { OPENSSL_cleanse(pin, sizeof pin); }

SlotState* SlotManager::Find(CK_SLOT_ID id) {
  for (auto& s : slots)
    if (s->id == id) return s.get();
  return nullptr;
}

namespace {

// What the manager found at its start is told as a slot event that changed a slot would be: the
// agent's clients and the logon hook learn of a token that was in its reader before the plug-in
// started or before a module switch. Slot thread, after the manager's initialisation.
void AnnounceFound(ProviderState* state) {
  SlotManager* m = state->manager.get();
  CK_SLOT_ID found = kNoSlot;
  {
    std::lock_guard<std::mutex> hold(m->mutex);
    for (auto& s : m->slots) {
      if (s->slot_info.flags & CKF_TOKEN_PRESENT) {
        found = s->id;
        break;
      }
    }
  }
  if (found == kNoSlot) return;
  state->last_event_slot.store(static_cast<uint32_t>(found));
  g_host->host_set_event(state->status_event);
}

// Hands a slot event to the main thread, and tells the agent when it changed the slot's state.
// False when the smart-card side is stopping. Slot thread.
bool TellSlotEvent(ProviderState* state, CK_SLOT_ID id) {
  g_host->host_set_event(state->pending_event);
  bool changed = false;
  if (!HandOver(state, [&] { changed = SlotEvent(state, id); })) return false;
  if (changed) {
    state->last_event_slot.store(static_cast<uint32_t>(id));
    g_host->host_set_event(state->status_event);
  }
  return true;
}

// The slots the manager holds with a token present.
std::set<CK_SLOT_ID> PresentSlots(SlotManager* m) {
  std::lock_guard<std::mutex> hold(m->mutex);
  std::set<CK_SLOT_ID> present;
  for (auto& s : m->slots)
    if (s->slot_info.flags & CKF_TOKEN_PRESENT) present.insert(s->id);
  return present;
}

// One look at a module that offers no slot events: the slots whose token came or went since the
// last look (`known`, updated). A failed read of the list changes nothing.
std::vector<CK_SLOT_ID> PollChanges(std::set<CK_SLOT_ID>* known) {
  std::vector<CK_SLOT_ID> listed;
  if (pkcs11_slots_with_token(kListedSlots, &listed) != CKR_OK) return {};
  std::set<CK_SLOT_ID> now(listed.begin(), listed.end());
  std::vector<CK_SLOT_ID> changed;
  std::set_symmetric_difference(known->begin(), known->end(), now.begin(), now.end(),
                                std::back_inserter(changed));
  *known = std::move(now);
  return changed;
}

}  // namespace

void SlotThreadMain(ProviderState* state) {
  SlotManager* m = state->manager.get();
  int failed_passes = 0;
  bool ready_set = false;
  bool polling = false;
  std::set<CK_SLOT_ID> known;  // while polling: the slots with a token at the last look
  CK_SLOT_ID slot = 0;
  auto set_ready = [&] {
    if (ready_set) return;
    ready_set = true;
    {
      std::lock_guard<std::mutex> hold(state->thread_mutex);
      state->ready = true;
    }
    state->thread_changed.notify_all();
  };
  while (!StopRequested(state)) {
    bool initialized;
    {
      std::lock_guard<std::mutex> hold(m->mutex);
      initialized = m->initialized;
    }
    if (initialized || failed_passes >= 2) set_ready();
    if (!initialized) {
      // A failed initialisation is tried again a second later.
      if (failed_passes > 0 && WaitStop(state, std::chrono::milliseconds(1000))) break;
      if (InitializeManager(state)) {
        AnnounceFound(state);
      } else {
        ++failed_passes;
      }
      continue;
    }
    if (polling) {
      bool handed = true;
      for (CK_SLOT_ID id : PollChanges(&known)) handed = handed && TellSlotEvent(state, id);
      if (!handed || WaitStop(state, std::chrono::milliseconds(500))) break;
      continue;
    }
    CK_SLOT_ID event = slot;
    CK_RV rv = g_pkcs11.C_WaitForSlotEvent(0, &event, nullptr);
    if (StopRequested(state)) break;
    if (rv == CKR_FUNCTION_NOT_SUPPORTED) {
      // A module may export the function and still not offer it: its slots are looked at every
      // half second instead, from what the manager holds now.
      HostLog(1, "C_WaitForSlotEvent is not supported by the pkcs#11 library, polling");
      polling = true;
      known = PresentSlots(m);
      continue;
    }
    if (rv != CKR_OK) {
      // Only CKR_OK tells an event. Another answer (a module that does not support blocking
      // waits answers at once) is logged and waited out, never taken for an event.
      if (rv != CKR_NO_EVENT) HostLog(3, "waiting for slot event failed" + pkcs11_reason(rv));
      if (WaitStop(state, std::chrono::seconds(2))) break;
      continue;
    }
    if (event == kNoSlot) continue;
    slot = event;
    if (!TellSlotEvent(state, slot)) break;
    if (WaitStop(state, std::chrono::milliseconds(100))) break;
  }
  set_ready();
  HostLog(3, "slot handler thread terminating");
}

void SlotStop(ProviderState* state) {
  SlotManager* m = state->manager.get();
  if (!m) return;
  {
    std::lock_guard<std::mutex> hold(m->tasks_mutex);
    m->stopping = true;
  }
  m->tasks_done.notify_all();
}

// Status event (main thread). Notices go out at most every two seconds; an event within the
// window is not dropped but folded into one notice at the window's end, which carries the latest
// state, so a quick removal after an insertion is still told.
void StatusHandler(credwarden_handle, void* context) {
  auto* state = static_cast<ProviderState*>(context);
  SlotManager* m = state->manager.get();
  if (!m || m->notice_scheduled) return;
  const auto now = std::chrono::steady_clock::now();
  const auto since = now - m->last_notice;
  if (m->last_notice.time_since_epoch().count() != 0 && since < std::chrono::seconds(2)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::seconds(2) - since);
    m->notice_scheduled = true;
    g_host->host_register_timeout(static_cast<uint32_t>(left.count() / 1000000),
                                  static_cast<uint32_t>(left.count() % 1000000), Notify, state);
    return;
  }
  Notify(state);
}

uint32_t OpGetStatus(credwarden_provider* provider, credwarden_client* client, uintptr_t a1,
                     uintptr_t a2, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                     uintptr_t, uintptr_t, uintptr_t) {
  ProviderState* state = StateOf(provider);
  auto* hook = reinterpret_cast<gina_hook_state*>(a1);
  auto* out = reinterpret_cast<uint32_t*>(a2);
  if (!state) {
    PushTrace(client, CREDWARDEN_NOT_INITIALIZED, 31, 30);
    return CREDWARDEN_NOT_INITIALIZED;
  }
  uint32_t status = 0;
  SlotManager* m = state->manager.get();
  if (m && state->module_loaded) {
    std::lock_guard<std::mutex> hold(m->mutex);
    auto bits = [](const SlotState* s) {
      uint32_t b = 0;
      if (s->slot_info.flags & CKF_TOKEN_PRESENT) b |= 0x02;
      if (s->logged_in) b |= 0x04;
      if (s->capabilities & 0x02) b |= 0x08;
      return b;
    };
    if (SlotState* current = CurrentSlot(m, client)) {
      status = bits(current);
    } else {
      for (auto& s : m->slots) {
        status |= bits(s.get());
        if ((status & 0x06) == 0x06) break;
      }
    }
  }
  if (hook) {
    if (hook->state_value == 0) status |= 0x10;
    if (hook->state_value == 2) status |= 0x20;
  }
  if (out) *out = status;
  return CREDWARDEN_OK;
}

namespace {

uint32_t CardCheck(ProviderState* state, credwarden_client* client) {
  auto push = [&](uint32_t code, uint32_t first, uint32_t second) {
    PushTrace(client, code, first, second);
  };
  if (!state) {
    push(CREDWARDEN_NOT_INITIALIZED, 31, 30);
    return CREDWARDEN_NOT_INITIALIZED;
  }
  if (!state->module_loaded || !state->manager) {
    push(CREDWARDEN_PKCS11_NOT_INSTALLED, 29, 30);
    return CREDWARDEN_PKCS11_NOT_INSTALLED;
  }
  return CREDWARDEN_OK;
}

// Find a slot for (current slot, key type, usage); main thread, manager locked.
uint32_t FindSlot(SlotManager* m, SlotState** io, CK_SLOT_ID requested, bool has_request,
                  int32_t key_type, int32_t usage) {
  SlotState* s = has_request ? m->Find(requested) : nullptr;
  if (has_request && !s) {
    HostLog(3, "client<->smartcard session no longer valid");
    return CREDWARDEN_INVALID_PARAMETER;
  }
  if (m->slots.empty()) return CREDWARDEN_NO_TOKEN_INSERTED;
  if (s && s->logged_in) {
    if (key_type == 1) return CREDWARDEN_NOT_IMPLEMENTED;
    if ((usage == -1 && key_type == -1) || (usage >= 0 && (s->capabilities & CapabilityOf(usage)))) {
      *io = s;
      return CREDWARDEN_OK;
    }
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (auto& slot : m->slots) {
      if (pass == 0 && !slot->logged_in) continue;
      if (usage >= 0 && (slot->capabilities & CapabilityOf(usage))) {
        slot->chosen_usage = usage;
        *io = slot.get();
        return CREDWARDEN_OK;
      }
    }
  }
  return CREDWARDEN_NOT_FOUND;
}

std::vector<SlotState*> Candidates(SlotManager* m, SlotState* given) {
  std::vector<SlotState*> list{given};
  for (auto& s : m->slots) {
    if (s.get() == given || s->logged_in) continue;
    if (s->chosen_usage != -1 ? s->chosen_usage == given->chosen_usage
                              : (given->chosen_usage >= 0 &&
                                 (s->capabilities & CapabilityOf(given->chosen_usage))))
      list.push_back(s.get());
  }
  return list;
}

}  // namespace

uint32_t AssignPin(ProviderState* state, SlotState* slot, bool non_interactive,
                   SlotState** logged_in) {
  SlotManager* m = state->manager.get();
  for (;;) {
    CK_RV rv = CKR_GENERAL_ERROR;
    if (!HandOver(state, [&] {
          std::lock_guard<std::mutex> hold(m->mutex);
          rv = SessionLogon(state, slot);
          // A wrong, expired or locked PIN is never tried again, in either use: each try costs
          // the card one.
          if (rv >= CKR_PIN_INCORRECT && rv <= CKR_PIN_LOCKED) slot->WipePin();
        }))
      return CREDWARDEN_ERROR;
    switch (rv) {
      case CKR_OK:
      case CKR_USER_ALREADY_LOGGED_IN:
        if (logged_in) *logged_in = slot;
        return CREDWARDEN_OK;
      case CKR_USER_NOT_LOGGED_IN: {
        HostLog(3, "session_cache_assign_pin: no pincode for this session, asking");
        // Only an interactive caller may be asked: the logon hook's hand-over never opens a
        // window (and runs on the agent's main thread, which a modal dialog would hold).
        if (non_interactive) return CREDWARDEN_NOT_LOGGED_IN;
        DialogRequest request;
        request.manager = m;
        bool present = false;
        if (!HandOver(state, [&] {
              std::lock_guard<std::mutex> hold(m->mutex);
              present = (slot->slot_info.flags & CKF_TOKEN_PRESENT) != 0;
              if (present) request.candidates = Candidates(m, slot);
            }))
          return CREDWARDEN_ERROR;
        if (!present) return CREDWARDEN_NOT_LOGGED_IN;
        const int asked = AskLoginSession(&request);
        HostLog(3, "session_cache_assign_pin: AskLoginSession ret " + std::to_string(asked));
        if (asked != 1 || !request.chosen) return CREDWARDEN_NOT_LOGGED_IN;
        slot = request.chosen;
        continue;
      }
      case CKR_PIN_INCORRECT:
      case CKR_PIN_INVALID:
      case CKR_PIN_LEN_RANGE:
        HostLog(3, "session_cache_assign_pin: pin is incrorrect/invalid");
        if (non_interactive) return CREDWARDEN_PIN_ERROR;
        ShowPinMessage(57);
        continue;  // asks again
      case CKR_PIN_EXPIRED:
        HostLog(3, "session_cache_assign_pin: pin has expired");
        if (!non_interactive) ShowPinMessage(55);
        return 26;
      case CKR_PIN_LOCKED:
        HostLog(3, "session_cache_assign_pin: pin is locked");
        if (!non_interactive) ShowPinMessage(56);
        return CREDWARDEN_PIN_LOCKED;
      case CKR_TOKEN_NOT_PRESENT:
        HostLog(3, "session_cache_assign_pin: token not present");
        return CREDWARDEN_NO_TOKEN_INSERTED;
      case CKR_SESSION_HANDLE_INVALID:
        HostLog(3, "session_cache_assign_pin: session handle invalid");
        return CREDWARDEN_ERROR;
      default:
        HostLog(1, Format("Failed to logon to session, rv = %lu, reason ", rv) +
                       pkcs11_return_name(rv));
        return CREDWARDEN_ERROR;
    }
  }
}

uint32_t OpGetSmcDescription(credwarden_provider* provider, credwarden_client* client,
                             uintptr_t a1, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                             uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  ProviderState* state = StateOf(provider);
  if (uint32_t check = CardCheck(state, client)) return check;
  auto** out = reinterpret_cast<credwarden_buffer**>(a1);
  SlotManager* m = state->manager.get();
  std::lock_guard<std::mutex> hold(m->mutex);
  SlotState* slot = nullptr;
  const bool has = client && client->provider_word != 0;
  uint32_t rv = FindSlot(m, &slot, has ? client->provider_word - 1 : 0, has, 0, 0);
  if (rv != CREDWARDEN_OK) {
    PushTrace(client, CREDWARDEN_NOT_FOUND, 3, 9, g_host->host_get_message_text(41),
              g_host->host_get_message_text(46));
    return rv;
  }
  SetCurrentSlot(client, slot);
  credwarden_buffer* head = nullptr;
  credwarden_buffer** tail = &head;
  for (SlotState* s : Candidates(m, slot)) {
    char text[125];
    const int n = std::snprintf(text, sizeof text, "%lu:%.32s", static_cast<unsigned long>(s->id),
                                reinterpret_cast<const char*>(s->token_info.label));
    auto* node = static_cast<credwarden_buffer*>(calloc(1, sizeof(credwarden_buffer)));
    const size_t size = std::min<size_t>(static_cast<size_t>(n), 124);
    node->data = static_cast<uint8_t*>(malloc(size));
    std::memcpy(node->data, text, size);
    node->size = static_cast<uint32_t>(size);
    *tail = node;
    tail = &node->next;
  }
  if (out) *out = head;
  return CREDWARDEN_OK;
}

uint32_t OpProvidePincode(credwarden_provider* provider, credwarden_client* client, uintptr_t a1,
                          uintptr_t a2, uintptr_t a3, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                          uintptr_t, uintptr_t, uintptr_t) {
  auto* hook = reinterpret_cast<gina_hook_state*>(a1);
  const auto id = static_cast<CK_SLOT_ID>(a2);
  const char* pin = reinterpret_cast<const char*>(a3);
  HostLog(3, Format("credwarden_provide_pincode() for slot %lu", id));
  ProviderState* state = StateOf(provider);
  if (uint32_t check = CardCheck(state, client)) return check;
  SlotManager* m = state->manager.get();
  SlotState* slot = nullptr;
  {
    std::lock_guard<std::mutex> hold(m->mutex);
    SlotState* current = CurrentSlot(m, client);
    if (current && current->id == id) {
      slot = current;
    } else {
      HostLog(3, "client does not have a smart card session, searching...");
      slot = m->Find(id);
      if (!slot) {
        HostLog(3, Format("no session found for slot id %lu", id));
        return CREDWARDEN_NOT_FOUND;
      }
    }
    slot->WipePin();
    if (pin) std::memcpy(slot->pin, pin, strnlen(pin, sizeof slot->pin - 1));
  }
  const uint32_t rv = AssignPin(state, slot, true);
  SetCurrentSlot(client, slot);
  if (rv == CREDWARDEN_OK) {
    {
      // A PIN dialog open on an RPC thread is answered by the PIN just handed over.
      std::lock_guard<std::mutex> hold(m->mutex);
      if (m->pin_dialog) {
        HostLog(3, "session_cache_assign_pin: closing win");
        CloseDialog(m, kDialogOk);
      }
    }
    if (hook) hook->state_value = 0;
  } else {
    char text[80];
    std::snprintf(text, sizeof text, "error %u assigning pincode for slot %lu", rv,
                  static_cast<unsigned long>(id));
    HostLog(1, text);
  }
  return rv;
}

void StartManager(ProviderState* state) {
  state->manager = std::make_unique<SlotManager>();
  state->manager->main_thread = std::this_thread::get_id();
  g_host->host_create_event(&state->manager->request_event);
  g_host->host_register_event(state->manager->request_event, RequestHandler, state);
}

void ReleaseManager(ProviderState* state) {
  SlotManager* m = state->manager.get();
  if (!m) return;
  {
    std::lock_guard<std::mutex> hold(m->mutex);
    CloseDialog(m, kDialogCancel);
  }
  // A PIN query in flight (its dialog cancelled, its hand-overs refused) ends before the slots
  // it refers to go.
  std::lock_guard<std::mutex> query(state->pin_mutex);
  EndNotices();
  if (m->request_event) {
    g_host->host_unregister_event(m->request_event);
    g_host->host_close_event(m->request_event);
  }
  if (m->notice_scheduled) g_host->host_cancel_timeout(Notify, state);
  g_host->host_cancel_timeout(SetTokenEvent, state);
  for (KeyCacheEntry& e : m->key_cache) ReleaseTokenContext(e.context);
  m->key_cache.clear();
  state->manager.reset();
}

}  // namespace tokenprov

namespace tokenprov {

namespace {

const char* KeyTypeText(uint32_t type) {
  return g_host->host_get_message_text(type == 0 ? 41 : type == 1 ? 43 : type == 2 ? 42 : 44);
}
const char* UsageText(uint32_t usage) {
  return g_host->host_get_message_text(usage <= 1 ? 46 : usage <= 3 ? 45 : 44);
}

// The PIN query proper; the caller holds the provider state's critical section.
uint32_t QueryPin(ProviderState* state, credwarden_client* client,
                  const credwarden_key_context* context, uint32_t key_type, uint32_t usage) {
  if (!state || !state->module_loaded) return CREDWARDEN_ERROR;
  if (!state->manager) {
    PushTrace(client, CREDWARDEN_NOT_FOUND, 29, 30);
    return CREDWARDEN_NOT_FOUND;
  }
  uint32_t rv = CREDWARDEN_ERROR;
  SlotState* slot = nullptr;
  // The search runs on the main thread, where slot states live; the context is only compared
  // with the cache, never read before it is found there.
  const bool handed = HandOver(state, [&] {
    SlotManager* m = state->manager.get();
    std::lock_guard<std::mutex> hold(m->mutex);
    bool has = false;
    CK_SLOT_ID requested = 0;
    if (context) {
      const KeyCacheEntry* entry = nullptr;
      for (const KeyCacheEntry& e : m->key_cache)
        if (e.context == context) entry = &e;
      if (!entry || !entry->valid) {
        HostLog(3, "client<->smartcard key context not valid");
        rv = CREDWARDEN_INVALID_PARAMETER;
        return;
      }
      has = true;
      requested = entry->slot;
      key_type = entry->context->key_type;
      usage = entry->context->usage;
    } else if (client && client->provider_word) {
      has = true;
      requested = static_cast<CK_SLOT_ID>(client->provider_word - 1);
    }
    rv = FindSlot(m, &slot, requested, has, static_cast<int32_t>(key_type),
                  static_cast<int32_t>(usage));
    if (rv == CREDWARDEN_OK) SetCurrentSlot(client, slot);
  });
  if (!handed) rv = CREDWARDEN_ERROR;
  // The state machine runs here, so that its dialog is modal on this thread; its log-ons are
  // handed to the main thread. Slot states live until the manager goes, which waits for this
  // query (the caller holds the PIN mutex).
  if (rv == CREDWARDEN_OK) {
    SlotState* logged_in = nullptr;
    rv = AssignPin(state, slot, false, &logged_in);
    // The slot the user chose in the dialog becomes the client's.
    if (rv == CREDWARDEN_OK && logged_in != slot &&
        !HandOver(state, [&] { SetCurrentSlot(client, logged_in); }))
      rv = CREDWARDEN_ERROR;
  }
  if (rv == CREDWARDEN_OK) return rv;
  if (rv == CREDWARDEN_NOT_LOGGED_IN)
    PushTrace(client, rv, 5, 37);
  else if (rv == CREDWARDEN_INVALID_PARAMETER)
    PushTrace(client, rv, 28, 27);
  else
    PushTrace(client, CREDWARDEN_NOT_FOUND, 3, 9, KeyTypeText(key_type), UsageText(usage));
  return rv;
}

}  // namespace

uint32_t OpQueryPin(credwarden_provider* provider, credwarden_client* client, uintptr_t a1,
                    uintptr_t a2, uintptr_t a3, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                    uintptr_t, uintptr_t, uintptr_t) {
  ProviderState* state = StateOf(provider);
  if (!state || !state->module_loaded) return CREDWARDEN_ERROR;
  // One query at a time: the hand-over keeps one request record per kind.
  std::lock_guard<std::mutex> hold(state->pin_mutex);
  return QueryPin(state, client, reinterpret_cast<const credwarden_key_context*>(a1),
                  static_cast<uint32_t>(a2), static_cast<uint32_t>(a3));
}

uint32_t OpHaveEncryptionKey(credwarden_provider* provider, credwarden_client* client,
                             uintptr_t a1, uintptr_t a2, uintptr_t, uintptr_t, uintptr_t,
                             uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  auto* hook = reinterpret_cast<gina_hook_state*>(a1);
  if (hook && hook->passphrase) return CREDWARDEN_OK;
  ProviderState* state = StateOf(provider);
  if (a2) {
    // The logon hook's client: only a slot already logged in will do, nothing is asked.
    if (!state || !state->manager) return CREDWARDEN_NO_ENCRYPTIONKEY;
    bool found = false;
    const bool handed = HandOver(state, [&] {
      SlotManager* m = state->manager.get();
      std::lock_guard<std::mutex> hold(m->mutex);
      SlotState* slot = nullptr;
      const bool has = client && client->provider_word != 0;
      if (FindSlot(m, &slot, has ? client->provider_word - 1 : 0, has, 0, 0) == CREDWARDEN_OK &&
          slot->logged_in) {
        SetCurrentSlot(client, slot);
        found = true;
      }
    });
    if (handed && found) return CREDWARDEN_OK;
    PushTrace(client, CREDWARDEN_OK, 3, 26);
    return CREDWARDEN_NO_ENCRYPTIONKEY;
  }
  uint32_t rv = CREDWARDEN_ERROR;
  if (state && state->module_loaded) {
    std::lock_guard<std::mutex> hold(state->pin_mutex);
    rv = QueryPin(state, client, nullptr, 0, 0);
  }
  if (rv == CREDWARDEN_OK) {
    if (hook) hook->state_value = 0;
    return CREDWARDEN_OK;
  }
  PushTrace(client, CREDWARDEN_NO_ENCRYPTIONKEY, 33, 32);
  return CREDWARDEN_NO_ENCRYPTIONKEY;
}

}  // namespace tokenprov
