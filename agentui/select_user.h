// The user selection dialog: the accounts of a domain or of the local computer, for the share
// account of the Communication page. NETAPI32 is loaded by name at each run and freed after it.
#ifndef AGENTUI_SELECT_USER_H_
#define AGENTUI_SELECT_USER_H_

#include <cstdint>

#include "agentui/dbcs_string.h"
#include "platform/loader/loader.h"
#include "platform/window/window.h"
#include "suite/lib/langlib/langlib.h"

namespace agentui {

// One line of the dialog's lists.
struct SelectUserEntry {
  enum Kind : int32_t { kNothing = 0, kDomain = 1, kComputer = 3, kAccount = 4 };
  int32_t kind = kNothing;
  CDbcsString name;
  CDbcsString full_name;
  CDbcsString comment;
};

// The dialog's result, kept for the process until the next OK.
struct SelectUserResult {
  int32_t domain_kind = 0;
  CDbcsString domain;
  CDbcsString user;
  CDbcsString full_name;
  CDbcsString comment;
};
const SelectUserResult& LastSelectUserResult();

// Runs the dialog owned by `owner`: template 114 of the language `language`, through the language
// library, and the bitmaps 2000-2002 of its resource module. When the language lacks the template
// and `own` (the plug-in's own module) is given, the template and the bitmaps are `own`'s. 1 for
// OK, 0 for Cancel (also when the dialog is ended from outside), -1 when it cannot be shown (no
// NETAPI32, one of its three functions missing, no language or no template).
int SelectUserDialog(platform::HWND owner, MVLD_HANDLE language,
                     platform::HMODULE own = nullptr);

// The dialog's procedure. The plug-in exports it as the global SelUserDlgProc (by its C++ name).
platform::BOOL SelUserDlgProcCore(platform::HWND dialog, platform::UINT message, uintptr_t wparam,
                                  intptr_t lparam);

}  // namespace agentui

#endif  // AGENTUI_SELECT_USER_H_
