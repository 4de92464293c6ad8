// CPolicyPage: a page of the agent's sheet (a page of the dialog layer) whose template comes from
// the language's resource module and whose controls are bound to policy settings.
//
// Control marks live in each control's user-data word (other bits are left alone): 0x01 hidden by
// policy, 0x02 read-only by policy, 0x10 hidden by the page, 0x20 disabled for good by the page.
// A control is shown only without 0x01 and 0x10, enabled only without 0x02 and 0x20.
//
// Layout: rows of controls inside a group box; Relayout closes the gaps that hidden rows leave
// and fits the group box to what is left. Everything here runs on the sheet's thread.
#ifndef AGENTUI_POLICY_PAGE_H_
#define AGENTUI_POLICY_PAGE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "agentui/dbcs_string.h"
#include "agentui/sheet.h"
#include "platform/loader/loader.h"
#include "platform/window/window.h"
#include "suite/lib/policylib/policylib.h"

namespace agentui {

class CPluginApp;

inline constexpr uintptr_t kMarkPolicyHidden = 0x01;
inline constexpr uintptr_t kMarkPolicyReadOnly = 0x02;
inline constexpr uintptr_t kMarkPageHidden = 0x10;
inline constexpr uintptr_t kMarkDisabled = 0x20;

class CPolicyPage : public CSheetPage {
 public:
  // Finds dialog template `template_id` in `resources`; without it the page has no template and
  // makes no window.
  CPolicyPage(CPluginApp* app, platform::HMODULE resources, uint32_t template_id,
              uint32_t help_id);
  ~CPolicyPage() override;
  CPolicyPage(const CPolicyPage&) = delete;
  CPolicyPage& operator=(const CPolicyPage&) = delete;

  // Makes the page's window alone as a child of `parent` (a page outside the sheet); null
  // without a template.
  platform::HWND CreatePageWindow(platform::HWND parent);
  // Called when the page's window made alone is gone (the layer has already forgotten it).
  void PageWindowDestroyed() { m_hWnd = nullptr; }
  void LoadFromPolicy(int initial) override;
  std::string Caption() const { return caption_; }

  // The page's virtual operations.
  virtual int DoLoadFromPolicy(int initial);
  virtual int SaveToPolicy();
  // The page's own initialisation after the base's (marks, layout, first load).
  virtual void OnInitPage() {}
  // A command from one of the page's controls (not Help); nonzero when handled.
  virtual int OnPageCommand(int /*id*/, int /*code*/) { return 0; }
  int OnSetActive() override;
  // The layer's page: the base's marks and layout start afresh, then the page's own
  // initialisation; Help (ID_HELP) opens the page's help, other commands go to OnPageCommand.
  int OnInitDialog() override;
  int OnCommand(platform::WPARAM wparam, platform::LPARAM lparam) override;

  int BindControl(const char* oid, platform::HWND control);
  int ReadInt(int* keep, int32_t* value);
  int ReadString(int* keep, CDbcsString* value);
  static int SetInt(QMPHANDLE variable, const char* oid, int32_t value);
  static int SetString(QMPHANDLE variable, const char* oid, const char* text);

  void MarkDisabled(platform::HWND control, int administrator_only);
  void EnableControl(platform::HWND control, int enable);
  void ShowControl(platform::HWND control, int show);
  bool IsReadOnly(platform::HWND control);
  void ReleaseReadOnly(platform::HWND control);
  void HideControl(platform::HWND control);
  void AddToLayout(platform::HWND group, uint32_t row, platform::HWND control);
  void Relayout();
  // The help file: the host program's folder (after its last '/', else its last '\'), "MVMA",
  // the language code and ".HLP"; "" when the path has no separator.
  std::string HelpFilePath();
  void OnHelp();

  uint32_t help_id() const { return help_id_; }
  uint32_t template_id() const { return template_id_; }
  bool has_template() const { return !template_.empty(); }
  platform::HWND Item(int id);

 protected:
  CPluginApp* app() const { return app_; }

 private:
  struct LayoutEntry {
    platform::HWND group;
    uint32_t row;
    platform::HWND control;
    int top;
    int bottom;
  };
  void CloseVariable();
  // Applies the marks: shown and enabled as the rule allows.
  void ApplyMarks(platform::HWND control);

  CPluginApp* const app_;
  const uint32_t template_id_;
  // A copy of the template: the language's module may be released and another registered while
  // the page lives on (a second start reuses the pages).
  std::string template_;
  std::string caption_;
  QMPHANDLE variable_ = nullptr;
  std::vector<LayoutEntry> layout_;  // insertion order; grouped by group box when walked
  uint32_t help_id_;
  bool variable_open_ = false;
};

}  // namespace agentui

#endif  // AGENTUI_POLICY_PAGE_H_
