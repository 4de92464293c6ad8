#include "agentui/policy_page.h"

#include <algorithm>

#include "agentui/plugin_app.h"
#include "common/agentclient/policy_client.h"
#include "platform/ui/common_dialogs.h"
#include "platform/ui/dialog_template.h"
#include "platform/ui/ui.h"

namespace agentui {
namespace {

using platform::HWND;

constexpr uint32_t kStringBytes = 1999;

uintptr_t Marks(HWND control) {
  return static_cast<uintptr_t>(platform::GetWindowLongPtrA(control, platform::GWLP_USERDATA));
}
void SetMarks(HWND control, uintptr_t marks) {
  platform::SetWindowLongPtrA(control, platform::GWLP_USERDATA,
                              static_cast<platform::LONG_PTR>(marks));
}

}  // namespace

CPolicyPage::CPolicyPage(CPluginApp* app, platform::HMODULE resources, uint32_t template_id,
                         uint32_t help_id)
    : app_(app), template_id_(template_id), help_id_(help_id) {
  if (resources == nullptr) return;
  const char* name = platform::MAKEINTRESOURCEA(static_cast<uint16_t>(template_id));
  platform::HRSRC found = platform::FindResourceA(resources, name, platform::RT_DIALOG);
  if (found == nullptr && app != nullptr && app->OwnModule() != nullptr) {
    // A language that brings texts only: the page is built from the plug-in's own template, so
    // that its tab and controls are there (in English) rather than an empty page.
    resources = app->OwnModule();
    found = platform::FindResourceA(resources, name, platform::RT_DIALOG);
  }
  if (found == nullptr) return;
  const void* data = platform::LockResource(platform::LoadResource(resources, found));
  platform::DialogTemplate decoded;
  if (data != nullptr &&
      platform::DecodeDialogTemplate(data, platform::SizeofResource(resources, found), &decoded)) {
    template_.assign(static_cast<const char*>(data), platform::SizeofResource(resources, found));
    caption_ = decoded.caption;
    SetTemplate(platform::AsDlgTemplate(template_), nullptr);
  }
}

// A window that outlives its page no longer reaches it: the layer's page forgets it.
CPolicyPage::~CPolicyPage() { CloseVariable(); }

void CPolicyPage::CloseVariable() {
  if (variable_open_) QmpClose(variable_);
  variable_ = nullptr;
  variable_open_ = false;
}

HWND CPolicyPage::Item(int id) { return platform::GetDlgItem(m_hWnd, id); }

HWND CPolicyPage::CreatePageWindow(HWND parent) {
  if (template_.empty()) return nullptr;
  return Create(parent);
}

void CPolicyPage::LoadFromPolicy(int initial) { DoLoadFromPolicy(initial); }
int CPolicyPage::DoLoadFromPolicy(int) { return 1; }
int CPolicyPage::SaveToPolicy() { return 1; }

int CPolicyPage::OnSetActive() {
  Relayout();
  return 1;
}

int CPolicyPage::OnInitDialog() {
  layout_.clear();
  OnInitPage();
  return 1;
}

int CPolicyPage::OnCommand(platform::WPARAM wparam, platform::LPARAM) {
  if (platform::LOWORD(wparam) == platform::ID_HELP) {
    OnHelp();
    return 1;
  }
  return OnPageCommand(platform::LOWORD(wparam), platform::HIWORD(wparam));
}

// ---- Binding and values -------------------------------------------------------------------------

int CPolicyPage::BindControl(const char* oid, HWND control) {
  MVMA_MODULE agent = nullptr;
  app_->ModuleClient().GetAgentHandle(&agent);
  CloseVariable();
  QMPHANDLE variable = nullptr;
  if (PolicyGetVariable(agent, oid, &variable) != 0 || variable == nullptr) return 0;
  variable_ = variable;
  variable_open_ = true;
  uint32_t flags = 0, second = 0;
  if (QmpGetRestriction(variable_, &flags, &second) != QMP_OK) return 0;
  uintptr_t marks = Marks(control);
  marks = (flags & 0x1) != 0 ? (marks | kMarkPolicyHidden) : (marks & ~kMarkPolicyHidden);
  marks = (flags & 0x2) != 0 ? (marks | kMarkPolicyReadOnly) : (marks & ~kMarkPolicyReadOnly);
  SetMarks(control, marks);
  ApplyMarks(control);
  Relayout();
  return 1;
}

int CPolicyPage::ReadInt(int* keep, int32_t* value) {
  if (!variable_open_) return *keep == 0;
  uint32_t flags = 0, second = 0;
  if (QmpGetRestriction(variable_, &flags, &second) != QMP_OK) return *keep == 0;
  if (*keep == 0 || (flags & 0x3) != 0) {
    int32_t read = 0;
    if (QmpGetInt(variable_, &read) == QMP_OK) {
      *value = read;
      *keep = 0;
    }
  }
  return *keep == 0;
}

int CPolicyPage::ReadString(int* keep, CDbcsString* value) {
  if (!variable_open_) return *keep == 0;
  uint32_t flags = 0, second = 0;
  if (QmpGetRestriction(variable_, &flags, &second) != QMP_OK) return *keep == 0;
  if (*keep == 0 || (flags & 0x3) != 0) {
    std::string buffer(kStringBytes, '\0');
    if (QmpGetStringA(variable_, buffer.data(), kStringBytes) == QMP_OK) {
      value->Assign(buffer.c_str());
      *keep = 0;
    }
    explicit_bzero(buffer.data(), buffer.size());
  }
  return *keep == 0;
}

int CPolicyPage::SetInt(QMPHANDLE variable, const char* oid, int32_t value) {
  return QmpSetOID(variable, oid) == QMP_OK && QmpSetInt(variable, value) == QMP_OK ? 1 : 0;
}

int CPolicyPage::SetString(QMPHANDLE variable, const char* oid, const char* text) {
  return QmpSetOID(variable, oid) == QMP_OK && QmpSetStringA(variable, text) == QMP_OK ? 1 : 0;
}

// ---- Marks and layout ---------------------------------------------------------------------------

void CPolicyPage::ApplyMarks(HWND control) {
  const uintptr_t marks = Marks(control);
  platform::ShowWindow(control, (marks & (kMarkPolicyHidden | kMarkPageHidden)) != 0
                                    ? platform::SW_HIDE
                                    : platform::SW_SHOW);
  platform::EnableWindow(control, (marks & (kMarkPolicyReadOnly | kMarkDisabled)) == 0);
}

void CPolicyPage::MarkDisabled(HWND control, int administrator_only) {
  const bool not_administrator = app_->IsNT() && !app_->IsAdministrator();
  if (!platform::IsWindowEnabled(control) || (administrator_only == 1 && not_administrator)) {
    SetMarks(control, Marks(control) | kMarkDisabled);
    platform::EnableWindow(control, 0);
  }
}

void CPolicyPage::EnableControl(HWND control, int enable) {
  const bool allowed = (Marks(control) & (kMarkPolicyReadOnly | kMarkDisabled)) == 0;
  platform::EnableWindow(control, enable != 0 && allowed);
  Relayout();
}

void CPolicyPage::ShowControl(HWND control, int show) {
  const bool allowed = (Marks(control) & (kMarkPolicyHidden | kMarkPageHidden)) == 0;
  platform::ShowWindow(control, show != 0 && allowed ? platform::SW_SHOW : platform::SW_HIDE);
  Relayout();
}

bool CPolicyPage::IsReadOnly(HWND control) { return (Marks(control) & kMarkPolicyReadOnly) != 0; }

void CPolicyPage::ReleaseReadOnly(HWND control) {
  SetMarks(control, Marks(control) & ~kMarkPolicyReadOnly);
  EnableControl(control, 1);
}

void CPolicyPage::HideControl(HWND control) {
  SetMarks(control, Marks(control) | kMarkPageHidden);
  platform::ShowWindow(control, platform::SW_HIDE);
  Relayout();
}

void CPolicyPage::AddToLayout(HWND group, uint32_t row, HWND control) {
  platform::RECT r;
  platform::GetWindowRect(control, &r);
  platform::POINT corners[2] = {{r.left, r.top}, {r.right, r.bottom}};
  platform::MapWindowPoints(nullptr, m_hWnd, corners, 2);
  layout_.push_back(LayoutEntry{group, row, control, corners[0].y, corners[1].y});
}

void CPolicyPage::Relayout() {
  if (m_hWnd == nullptr) return;
  std::vector<HWND> groups;
  for (const LayoutEntry& e : layout_) {
    if (std::find(groups.begin(), groups.end(), e.group) == groups.end()) groups.push_back(e.group);
  }
  uint32_t previous_row = 0;
  int previous_top = 0;
  bool row_hidden = true;
  for (HWND group : groups) {
    bool all_hidden = true, all_disabled = true;
    int shift = 0;
    const LayoutEntry* last = nullptr;
    for (const LayoutEntry& e : layout_) {
      if (e.group != group) continue;
      const uintptr_t marks = Marks(e.control);
      const bool hidden = (marks & (kMarkPolicyHidden | kMarkPageHidden)) != 0;
      const bool disabled = (marks & (kMarkPolicyReadOnly | kMarkDisabled)) != 0 ||
                            !platform::IsWindowEnabled(e.control);
      all_hidden = all_hidden && hidden;
      all_disabled = all_disabled && (disabled || hidden);
      if (e.row != previous_row && e.row != 1) {
        if (row_hidden) shift += e.top - previous_top;
        row_hidden = true;
      }
      platform::RECT r;
      platform::GetWindowRect(e.control, &r);
      platform::POINT corner{r.left, r.top};
      platform::MapWindowPoints(nullptr, m_hWnd, &corner, 1);
      platform::SetWindowPos(e.control, nullptr, corner.x, e.top - shift, 0, 0,
                             platform::SWP_NOSIZE | platform::SWP_NOZORDER |
                                 platform::SWP_NOACTIVATE);
      row_hidden = row_hidden && hidden;
      previous_row = e.row;
      previous_top = e.top;
      last = &e;
    }
    platform::EnableWindow(group, !all_disabled);
    platform::ShowWindow(group, all_hidden ? platform::SW_HIDE : platform::SW_SHOW);
    platform::RECT g;
    platform::GetWindowRect(group, &g);
    platform::POINT corner{g.left, g.top};
    platform::MapWindowPoints(nullptr, m_hWnd, &corner, 1);
    const int height = (last->bottom - shift + 10) - corner.y;
    platform::SetWindowPos(group, nullptr, 0, 0, g.right - g.left, height,
                           platform::SWP_NOMOVE | platform::SWP_NOZORDER |
                               platform::SWP_NOACTIVATE);
  }
}

std::string CPolicyPage::HelpFilePath() {
  std::string path = platform::GetModuleFileName(nullptr);
  if (path.size() > 259) path.resize(259);
  size_t cut = path.rfind('/');
  if (cut == std::string::npos) cut = path.rfind('\\');
  if (cut == std::string::npos) return std::string();
  return path.substr(0, cut + 1) + "MVMA" + app_->LanguageCode() + ".HLP";
}

void CPolicyPage::OnHelp() {
  const std::string path = HelpFilePath();
  if (path.empty()) return;  // a host path without a separator gives no help
  platform::WinHelpA(m_hWnd, path.c_str(), platform::HELP_CONTEXT, help_id_);
}

}  // namespace agentui
