// The slot manager of tokenprov: one state per reader slot (slot and token information, the
// session the plug-in holds, log-in, cached PIN, key uses), the slot-event thread, the hand-over
// of work to the agent's main thread, the token-state notices, the log-on and the PIN state
// machine, and the operations getstatus, get_smc_description and provide_pincode.
#ifndef AUTH_PROVIDER_SC_SLOT_H_
#define AUTH_PROVIDER_SC_SLOT_H_

#include <p11-kit/pkcs11.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "auth/common/credwarden_key_context.h"
#include "auth/common/credwarden_plugin.h"

namespace tokenprov {

struct ProviderState;

// Token-state bits.
inline constexpr uint32_t kTokenPresent = 0x02;
inline constexpr uint32_t kTokenRemoved = 0x04;
inline constexpr uint32_t kHardwareSlot = 0x100;
inline constexpr uint32_t kEncryptionKey = 0x200;

struct SlotState {
  CK_SLOT_ID id = 0;
  CK_SLOT_INFO slot_info{};
  CK_TOKEN_INFO token_info{};
  CK_MECHANISM_INFO rsa{};
  int32_t chosen_usage = -1;
  uint32_t capabilities = 0;
  CK_SESSION_HANDLE session = 0;
  uint32_t logged_in = 0;
  char pin[256] = {};
  ~SlotState();
  void WipePin();
};

// A key context handed out, by its address: the address is only ever compared with the table,
// never followed before it is found here, so a stale or foreign context is recognised safely.
struct KeyCacheEntry {
  credwarden_key_context* context = nullptr;
  bool valid = true;      // cleared when the key's token leaves its reader
  uint32_t references = 1;
  CK_SLOT_ID slot = 0;
  CK_OBJECT_CLASS object_class = 0;
  CK_KEY_TYPE key_type = 0;
};

struct SlotManager {
  std::mutex mutex;  // the slot list: the slot thread initialises, the main thread works on it
  bool initialized = false;
  CK_INFO info{};
  std::vector<std::unique_ptr<SlotState>> slots;
  void* pin_dialog = nullptr;
  std::vector<KeyCacheEntry> key_cache;

  // Hand-over to the main thread.
  credwarden_handle request_event = nullptr;
  std::mutex tasks_mutex;
  std::condition_variable tasks_done;
  struct Task {
    std::function<void()> work;
    bool done = false;
  };
  std::deque<Task*> tasks;
  bool stopping = false;
  std::thread::id main_thread;

  // Token-state notices: at most one each two seconds, the last one with the latest state.
  std::chrono::steady_clock::time_point last_notice{};
  bool notice_scheduled = false;

  SlotState* Find(CK_SLOT_ID id);
};

// The manager of a started side and its release (main thread).
void StartManager(ProviderState* state);
void ReleaseManager(ProviderState* state);

// Start and stop of the slot side (called by the provider core on the main thread).
void SlotThreadMain(ProviderState* state);
void SlotStop(ProviderState* state);
void StatusHandler(credwarden_handle event, void* context);

// Releases a key context made here (its CKA_ID copy wiped and freed).
void ReleaseTokenContext(credwarden_key_context* context);

// Reads the slot's state and its token's key uses again (main thread, slot list locked).
void RefreshSlot(ProviderState* state, SlotState* slot);

// The PIN state machine: 0 when a slot is logged in (into *logged_in when given: the slot
// chosen in the PIN dialog may be another), else a result code. Interactive use asks through the
// PIN dialog on the calling thread and hands its log-ons to the main thread.
uint32_t AssignPin(ProviderState* state, SlotState* slot, bool non_interactive,
                   SlotState** logged_in = nullptr);

uint32_t OpGetKeyContext(credwarden_provider*, credwarden_client*, uintptr_t, uintptr_t,
                         uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                         uintptr_t, uintptr_t);
uint32_t OpFreeKeyContext(credwarden_provider*, credwarden_client*, uintptr_t, uintptr_t,
                          uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                          uintptr_t, uintptr_t);
uint32_t OpSign(credwarden_provider*, credwarden_client*, uintptr_t, uintptr_t, uintptr_t,
                uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t);
uint32_t OpVerify(credwarden_provider*, credwarden_client*, uintptr_t, uintptr_t, uintptr_t,
                  uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t);
uint32_t OpGetStatus(credwarden_provider*, credwarden_client*, uintptr_t, uintptr_t, uintptr_t,
                     uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t);
uint32_t OpGetSmcDescription(credwarden_provider*, credwarden_client*, uintptr_t, uintptr_t,
                             uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                             uintptr_t, uintptr_t);
uint32_t OpProvidePincode(credwarden_provider*, credwarden_client*, uintptr_t, uintptr_t,
                          uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                          uintptr_t, uintptr_t);

// The PIN query and the encryption-key check (RPC threads).
uint32_t OpQueryPin(credwarden_provider*, credwarden_client*, uintptr_t, uintptr_t,
                    uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                    uintptr_t, uintptr_t);
uint32_t OpHaveEncryptionKey(credwarden_provider*, credwarden_client*, uintptr_t, uintptr_t,
                             uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                             uintptr_t, uintptr_t);

// The token operations on certificates, public keys, data objects and pieces of data.
uint32_t OpGetCertificate(credwarden_provider*, credwarden_client*, uintptr_t, uintptr_t,
                          uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                          uintptr_t, uintptr_t);
uint32_t OpGetPublicKey(credwarden_provider*, credwarden_client*, uintptr_t, uintptr_t,
                        uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                        uintptr_t, uintptr_t);
uint32_t OpReadData(credwarden_provider*, credwarden_client*, uintptr_t, uintptr_t,
                    uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                    uintptr_t, uintptr_t);
uint32_t OpGetCertificateId(credwarden_provider*, credwarden_client*, uintptr_t, uintptr_t,
                            uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                            uintptr_t, uintptr_t);
uint32_t OpEncrypt(credwarden_provider*, credwarden_client*, uintptr_t, uintptr_t,
                   uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                   uintptr_t, uintptr_t);
uint32_t OpGenerateKeys(credwarden_provider*, credwarden_client*, uintptr_t, uintptr_t,
                        uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                        uintptr_t, uintptr_t);
uint32_t OpInsertCertificate(credwarden_provider*, credwarden_client*, uintptr_t, uintptr_t,
                             uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                             uintptr_t, uintptr_t);
uint32_t OpGetTokenKeytrace(credwarden_provider*, credwarden_client*, uintptr_t, uintptr_t,
                            uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                            uintptr_t, uintptr_t);

}  // namespace tokenprov

#endif  // AUTH_PROVIDER_SC_SLOT_H_
