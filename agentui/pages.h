// The pages of the agent's sheet: Status (template 109), Policy (108) and Communication (107),
// and the User Interface page (106), which is built but not added to the sheet. Each is a policy
// page on its template with its help topic.
#ifndef AGENTUI_PAGES_H_
#define AGENTUI_PAGES_H_

#include <cstdint>
#include <string>

#include "agentui/policy_page.h"

namespace agentui {

// Message boxes of the pages carry text 108 as their caption.
inline constexpr uint32_t kTextCaption = 108;
inline constexpr uint32_t kTextNotAvailable = 116;

class CCommPage : public CPolicyPage {
 public:
  CCommPage(CPluginApp* app, platform::HMODULE resources)
      : CPolicyPage(app, resources, 107, 1103) {}
};

class CManagementPage : public CPolicyPage {
 public:
  CManagementPage(CPluginApp* app, platform::HMODULE resources)
      : CPolicyPage(app, resources, 108, 1102) {}
};

class CHostPage : public CPolicyPage {
 public:
  CHostPage(CPluginApp* app, platform::HMODULE resources)
      : CPolicyPage(app, resources, 109, 1101) {}

  void OnInitPage() override;
  int DoLoadFromPolicy(int initial) override;
  int OnPageCommand(int id, int code) override;
  int OnKillActive();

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
  int OnApply();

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
