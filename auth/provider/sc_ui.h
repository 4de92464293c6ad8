// The PIN dialog of tokenprov: the user picks a smart card by its token label and types its PIN.
// The template, its texts and the module that owns it come from the agent (host services); the
// dialog runs modally on the thread that runs the PIN state machine interactively (an RPC
// thread), while the agent's main thread reaches it only through the slot manager's window field.
#ifndef AUTH_PROVIDER_SC_UI_H_
#define AUTH_PROVIDER_SC_UI_H_

#include <cstdint>
#include <vector>

#include "auth/provider/sc_slot.h"

namespace tokenprov {

inline constexpr uint32_t kPinDialogId = 101;
inline constexpr int kPinField = 1000;
inline constexpr int kTokenList = 1125;
inline constexpr int kPinPrompt = 1126;
inline constexpr int kSlotPrompt = 1003;
inline constexpr uintptr_t kPinTimer = 100;
inline constexpr uint32_t kPinTimeoutMs = 180000;
// The commands that close the dialog from outside (IDOK, IDCANCEL).
inline constexpr int kDialogOk = 1;
inline constexpr int kDialogCancel = 2;

// The log-on request as the dialog sees it. Candidates are slot states of `manager`, which lives
// at least as long as the dialog (its release waits for the PIN query in flight); their fields
// are read and written only under the manager's mutex.
struct DialogRequest {
  SlotManager* manager = nullptr;
  std::vector<SlotState*> candidates;
  SlotState* chosen = nullptr;  // out: the slot whose PIN was given
};

// Shows the dialog for `request`: 1 when a slot with a PIN was chosen, 0 otherwise.
int AskLoginSession(DialogRequest* request);

// Closes the open dialog from another thread with kDialogOk or kDialogCancel. REQUIRES: the
// manager's mutex held (the window field is read under it). The command is posted, not sent: the
// caller holds the slot lock that the dialog's own handlers take.
void CloseDialog(SlotManager* manager, int command);

// Ends a notice that the dialog could not be shown, if one is still open (at the manager's
// release: the plug-in may be unloaded next).
void EndNotices();

// A message box of the PIN state machine: the agent's message `text_id`, titled with message 58.
void ShowPinMessage(uint32_t text_id);

}  // namespace tokenprov

#endif  // AUTH_PROVIDER_SC_UI_H_
