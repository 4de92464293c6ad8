// The pages of the agent's sheet: Status (template 109), Policy (108) and Communication (107),
// and the User Interface page (106), which is built but not added to the sheet. Each is a policy
// page on its template with its help topic.
#ifndef AGENTUI_PAGES_H_
#define AGENTUI_PAGES_H_

#include <cstdint>
#include <string>

#include "agentui/policy_page.h"
#include "platform/clock/clock.h"

namespace agentui {

// Message boxes of the pages carry text 108 as their caption.
inline constexpr uint32_t kTextCaption = 108;
inline constexpr uint32_t kTextNotAvailable = 116;

class CCommPage : public CPolicyPage {
 public:
  // The nine modified flags, in their order.
  enum Flag {
    kFlagMethod,
    kFlagServerAccount,
    kFlagServerAddress,
    kFlagServerPassword,
    kFlagServerConfirmation,
    kFlagShareAccount,
    kFlagDirectory,
    kFlagSharePassword,
    kFlagShareConfirmation,
    kFlagCount
  };
  enum Method { kMethodServer = 0, kMethodDirectory = 1, kMethodStandAlone = 2 };

  CCommPage(CPluginApp* app, platform::HMODULE resources)
      : CPolicyPage(app, resources, 107, 1103) {}

  void OnInitPage() override;
  int DoLoadFromPolicy(int initial) override;
  // Writes the settings whose flags are set as one group set. The flags are cleared only after the
  // manager took the group, so a value the user left alone does not overwrite an administrator's
  // newer one at the next Apply; a failed save keeps them for another try.
  int SaveToPolicy() override;
  int OnPageCommand(int id, int code) override;
  // 0 (stay on the page) when a password differs from its confirmation (text 107).
  int OnKillActive() override;
  int OnApply() override;

  int32_t method() const { return method_; }
  int flag(Flag f) const { return flags_[f]; }
  bool page_modified() const { return page_modified_; }

 private:
  void SelectMethod(int32_t method, bool by_user);
  void UpdateControls();
  void Exchange(bool save);
  void Browse();
  void ChooseShareAccount();
  void Warn(uint32_t text_id);

  int32_t method_ = kMethodStandAlone;
  int flags_[kFlagCount] = {};
  bool page_modified_ = false;
  bool loading_ = false;
  CDbcsString server_address_, server_account_, server_password_, server_confirmation_,
      directory_, share_account_, share_password_, share_confirmation_;
};

class CManagementPage : public CPolicyPage {
 public:
  CManagementPage(CPluginApp* app, platform::HMODULE resources)
      : CPolicyPage(app, resources, 108, 1102) {}

  void OnInitPage() override;
  int DoLoadFromPolicy(int initial) override;
  int OnPageCommand(int id, int code) override;
  int OnKillActive() override;

  // Hands a copy of `chosen` (a Windows path) to the policy manager: the copy is made exclusively
  // in the user's own temporary folder, its path must fit 259 characters, and it is removed in
  // every case. A failure shows text 113. Returns whether the manager imported it.
  bool ImportBasePolicy(const std::string& chosen);
  // For tests: the folder the copy is made in instead of the user's temporary folder (a Windows
  // folder ending in "\"; empty: the temporary folder).
  void SetCopyFolderForTesting(const std::string& folder) { copy_folder_ = folder; }
  // Asks the transfer service to poll now; the last-connection text becomes text 117.
  void PollNow();

  // A UTC time as the user's short date, a blank and the time without seconds, in local time.
  static std::string FormatLocalTime(const platform::FILETIME& utc);

  const CDbcsString& datestamp() const { return datestamp_; }
  const CDbcsString& counter() const { return counter_; }
  const CDbcsString& last_connection() const { return last_connection_; }

 private:
  void Exchange(bool save);
  CDbcsString datestamp_, counter_, last_connection_;
  int32_t time_shown_ = -1;
  std::string copy_folder_;
};

class CHostPage : public CPolicyPage {
 public:
  CHostPage(CPluginApp* app, platform::HMODULE resources)
      : CPolicyPage(app, resources, 109, 1101) {}

  void OnInitPage() override;
  int DoLoadFromPolicy(int initial) override;
  int OnPageCommand(int id, int code) override;
  int OnKillActive() override;

  // "notepad.exe " + the host directory + "logfile.log"; "eventvwr.exe". A program that does not
  // start is not reported; the results are WinExec's, for tests.
  uint32_t ShowLogFile();
  uint32_t OpenEventViewer();

  const CDbcsString& host_id() const { return host_id_; }
  const CDbcsString& wins() const { return wins_; }
  const CDbcsString& dns() const { return dns_; }
  const CDbcsString& addresses() const { return addresses_; }

 private:
  void Exchange(bool save);
  CDbcsString host_id_, wins_, dns_, addresses_;
};

// The User Interface page: whether the manager program shows its splash screen, kept in the
// manager's Run value.
class CUIPage : public CPolicyPage {
 public:
  CUIPage(CPluginApp* app, platform::HMODULE resources) : CPolicyPage(app, resources, 106, 0) {}

  void OnInitPage() override;
  int DoLoadFromPolicy(int initial) override;
  int SaveToPolicy() override;
  int OnPageCommand(int id, int code) override;
  // Saves; a failed save shows text 115 with an error icon. Returns 1.
  int OnApply() override;

  bool checked() const { return checked_ != 0; }
  bool modified() const { return modified_ != 0; }
  const CDbcsString& command_line() const { return command_line_; }

 private:
  CDbcsString command_line_;
  int checked_ = 0;
  int modified_ = 0;
};

}  // namespace agentui

#endif  // AGENTUI_PAGES_H_
