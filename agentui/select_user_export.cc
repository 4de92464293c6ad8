// The user selection dialog's procedure under its exported C++ name (the plug-in's seventh
// export, beside the six MVMPI_ functions).
#include "agentui/select_user.h"

__attribute__((visibility("default"))) platform::BOOL SelUserDlgProc(platform::HWND dialog,
                                                                     platform::UINT message,
                                                                     uintptr_t wparam,
                                                                     intptr_t lparam) {
  return agentui::SelUserDlgProcCore(dialog, message, wparam, lparam);
}
