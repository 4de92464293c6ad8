// CCommPage: how the agent reaches its management (server, communication directory, or neither).
// Passwords stay in the page's strings (wiped when released) and travel only inside the group set
// to the policy manager; nothing here logs or shows them.
#include <string>

#include "agentui/pages.h"
#include "agentui/plugin_app.h"
#include "agentui/select_user.h"
#include "common/agentclient/policy_client.h"
#include "platform/files/files.h"
#include "platform/ui/common_dialogs.h"
#include "platform/ui/ui.h"

namespace agentui {
namespace {

using platform::HWND;

constexpr char kOidStandAlone[] = "1.3.6.1.4.1.7392.11.1.14.1";
constexpr char kOidChannel[] = "1.3.6.1.4.1.7392.11.1.14.2";
constexpr char kOidDirectory[] = "1.3.6.1.4.1.7392.11.1.14.4.1.1";
constexpr char kOidShareAccount[] = "1.3.6.1.4.1.7392.11.1.14.4.1.6";
constexpr char kOidSharePassword[] = "1.3.6.1.4.1.7392.11.1.14.4.1.7";
constexpr char kOidServerAddress[] = "1.3.6.1.4.1.7392.11.1.14.4.2.1";
constexpr char kOidServerAccount[] = "1.3.6.1.4.1.7392.11.1.14.4.2.9";
constexpr char kOidServerPassword[] = "1.3.6.1.4.1.7392.11.1.14.4.2.10";

constexpr int kGroup = 1102;
constexpr int kServer = 1106, kDirectoryRadio = 1103, kStandAlone = 1101;
constexpr uint32_t kTextPasswordsDiffer = 107;
constexpr uint32_t kTextSaveFailed = 112;
constexpr int kVariables = 100;

struct LayoutRow {
  int id;
  uint32_t row;
};
constexpr LayoutRow kLayout[] = {
    {1106, 1}, {1107, 2}, {1117, 3}, {1118, 3},  {1120, 4},  {1121, 4},  {1122, 5},
    {1123, 5}, {1103, 6}, {1104, 7}, {1105, 7},  {1110, 8},  {1111, 8},  {1112, 8},
    {1113, 9}, {1114, 9}, {1115, 10}, {1116, 10}, {1101, 11},
};

}  // namespace

void CCommPage::OnInitPage() {
  for (int& f : flags_) f = 0;
  method_ = kMethodStandAlone;
  page_modified_ = false;
  for (const LayoutRow& r : kLayout) MarkDisabled(Item(r.id), 1);
  for (const LayoutRow& r : kLayout) AddToLayout(Item(kGroup), r.row, Item(r.id));
  if (!app()->IsNT()) {
    for (int id : {1110, 1111, 1112, 1113, 1114, 1115, 1116}) HideControl(Item(id));
  }
  LoadFromPolicy(1);
}

int CCommPage::DoLoadFromPolicy(int) {
  // 1. The channel, bound to both of its radio buttons.
  if (BindControl(kOidChannel, Item(kDirectoryRadio)) != 0 &&
      BindControl(kOidChannel, Item(kServer)) != 0) {
    int32_t value = 0;
    if (ReadInt(&flags_[kFlagMethod], &value) != 0) {
      if (value == 1) SelectMethod(kMethodDirectory, false);
      if (value == 2) SelectMethod(kMethodServer, false);
    }
  }
  // 2. Stand-alone; the mode may change while the channel is locked.
  if (BindControl(kOidStandAlone, Item(kStandAlone)) != 0) {
    int32_t value = 0;
    if (ReadInt(&flags_[kFlagMethod], &value) != 0) {
      if (!IsReadOnly(Item(kStandAlone)) && IsReadOnly(Item(kDirectoryRadio))) {
        ReleaseReadOnly(Item(method_ == kMethodDirectory ? kDirectoryRadio : kServer));
      }
      if (value == 1) SelectMethod(kMethodStandAlone, false);
    }
  }
  // 3.-8. Each chain stops at its first failure.
  if (BindControl(kOidDirectory, Item(1104)) != 0 && BindControl(kOidDirectory, Item(1105)) != 0) {
    ReadString(&flags_[kFlagDirectory], &directory_);
  }
  if (BindControl(kOidServerAddress, Item(1107)) != 0) {
    ReadString(&flags_[kFlagServerAddress], &server_address_);
  }
  if (BindControl(kOidShareAccount, Item(1111)) != 0 &&
      BindControl(kOidShareAccount, Item(1112)) != 0 &&
      BindControl(kOidShareAccount, Item(1110)) != 0) {
    ReadString(&flags_[kFlagShareAccount], &share_account_);
  }
  if (BindControl(kOidSharePassword, Item(1113)) != 0 &&
      BindControl(kOidSharePassword, Item(1115)) != 0 &&
      BindControl(kOidSharePassword, Item(1114)) != 0 &&
      BindControl(kOidSharePassword, Item(1116)) != 0) {
    if (ReadString(&flags_[kFlagSharePassword], &share_password_) != 0) {
      ReadString(&flags_[kFlagShareConfirmation], &share_confirmation_);
    }
  }
  if (BindControl(kOidServerAccount, Item(1118)) != 0 &&
      BindControl(kOidServerAccount, Item(1117)) != 0) {
    ReadString(&flags_[kFlagServerAccount], &server_account_);
  }
  if (BindControl(kOidServerPassword, Item(1120)) != 0 &&
      BindControl(kOidServerPassword, Item(1122)) != 0 &&
      BindControl(kOidServerPassword, Item(1121)) != 0 &&
      BindControl(kOidServerPassword, Item(1123)) != 0) {
    if (ReadString(&flags_[kFlagServerPassword], &server_password_) != 0) {
      ReadString(&flags_[kFlagServerConfirmation], &server_confirmation_);
    }
  }
  Exchange(false);
  UpdateControls();
  return 1;
}

void CCommPage::SelectMethod(int32_t method, bool by_user) {
  method_ = method;
  if (by_user) {
    flags_[kFlagMethod] = 1;
    page_modified_ = true;
    SetModified();
  }
  UpdateControls();
}

void CCommPage::UpdateControls() {
  if (PageWindow() == nullptr) return;
  for (int id : {1107, 1117, 1120, 1122, 1118, 1121, 1123}) {
    EnableControl(Item(id), method_ == kMethodServer);
  }
  for (int id : {1105, 1112, 1104, 1110, 1113, 1115, 1111, 1114, 1116}) {
    EnableControl(Item(id), method_ == kMethodDirectory);
  }
  platform::CheckDlgButton(PageWindow(), kStandAlone,
                           method_ == kMethodStandAlone ? platform::BST_CHECKED : 0);
  platform::CheckDlgButton(PageWindow(), kServer,
                           method_ == kMethodServer ? platform::BST_CHECKED : 0);
  platform::CheckDlgButton(PageWindow(), kDirectoryRadio,
                           method_ == kMethodDirectory ? platform::BST_CHECKED : 0);
}

void CCommPage::Exchange(bool save) {
  if (PageWindow() == nullptr) return;
  // Putting values into the edits makes them report a change; that is not the user's.
  loading_ = !save;
  struct {
    int id;
    CDbcsString* value;
  } const fields[] = {{1107, &server_address_}, {1118, &server_account_},
                      {1121, &server_password_}, {1123, &server_confirmation_},
                      {1104, &directory_},       {1111, &share_account_},
                      {1114, &share_password_},  {1116, &share_confirmation_}};
  for (const auto& f : fields) DdxText(save, PageWindow(), f.id, f.value);
  loading_ = false;
}

int CCommPage::OnPageCommand(int id, int code) {
  if (code == platform::BN_CLICKED) {
    switch (id) {
      case kServer:
        SelectMethod(kMethodServer, true);
        return 1;
      case kDirectoryRadio:
        SelectMethod(kMethodDirectory, true);
        return 1;
      case kStandAlone:
        SelectMethod(kMethodStandAlone, true);
        return 1;
      case 1105:
        Browse();
        return 1;
      case 1112:
        ChooseShareAccount();
        return 1;
      default:
        break;
    }
  }
  if (code == platform::EN_CHANGE && !loading_) {
    Flag flag;
    switch (id) {
      case 1107: flag = kFlagServerAddress; break;
      case 1118: flag = kFlagServerAccount; break;
      case 1121: flag = kFlagServerPassword; break;
      case 1123: flag = kFlagServerConfirmation; break;
      case 1104: flag = kFlagDirectory; break;
      case 1111: flag = kFlagShareAccount; break;
      case 1114: flag = kFlagSharePassword; break;
      case 1116: flag = kFlagShareConfirmation; break;
      default: return 0;
    }
    flags_[flag] = 1;
    page_modified_ = true;
    SetModified();
    Exchange(true);
    return 1;
  }
  return 0;
}

void CCommPage::Browse() {
  Exchange(true);
  // The current directory is put back afterwards, whatever the browser did with it; the
  // directory stays as it was when nothing is chosen.
  char current[1040] = {};
  const uint32_t length = platform::files::GetCurrentDirectoryA(sizeof current, current);
  const bool had_current = length > 0 && length < sizeof current;
  platform::BROWSEINFOA info{};
  info.hwndOwner = PageWindow();
  platform::LPITEMIDLIST chosen = platform::SHBrowseForFolderA(&info);
  if (chosen == nullptr) {
    if (had_current) platform::files::SetCurrentDirectoryA(current);
    return;
  }
  char path[1040] = {};
  if (platform::SHGetPathFromIDListA(chosen, path)) {
    directory_ = path;
    page_modified_ = true;
    SetModified();
    Exchange(false);
    flags_[kFlagDirectory] = 1;
  }
  platform::CoTaskMemFree(chosen);
  if (had_current) platform::files::SetCurrentDirectoryA(current);
}

void CCommPage::ChooseShareAccount() {
  if (SelectUserDialog(PageWindow(), app()->LanguageHandle(), app()->OwnModule()) != 1) return;
  const SelectUserResult& chosen = LastSelectUserResult();
  std::string domain = chosen.domain.c_str();
  while (!domain.empty() && domain.back() == '\\') domain.pop_back();
  share_account_ = (domain + "\\" + chosen.user.c_str()).c_str();
  page_modified_ = true;
  SetModified();
  Exchange(false);
  flags_[kFlagShareAccount] = 1;
}

void CCommPage::Warn(uint32_t text_id) {
  platform::MessageBoxA(PageWindow(), app()->LoadText(text_id).c_str(),
                        app()->LoadText(kTextCaption).c_str(), platform::MB_ICONEXCLAMATION);
}

int CCommPage::OnKillActive() {
  Exchange(true);
  int leave = 1;
  if (std::string_view(share_password_.c_str()) != share_confirmation_.c_str()) {
    Warn(kTextPasswordsDiffer);
    platform::SetFocus(Item(1114));
    leave = 0;
  }
  if (std::string_view(server_password_.c_str()) != server_confirmation_.c_str()) {
    Warn(kTextPasswordsDiffer);
    platform::SetFocus(Item(1121));
    leave = 0;
  }
  return leave;
}

int CCommPage::OnApply() {
  SaveToPolicy();
  return 1;
}

int CCommPage::SaveToPolicy() {
  MVMA_MODULE agent = nullptr;
  app()->ModuleClient().GetAgentHandle(&agent);
  Exchange(true);
  QMPHANDLE variables[kVariables] = {};
  int made = 0;
  bool failed = false;
  for (; made < kVariables; ++made) {
    if (QmpCreatePolicyVar(&variables[made]) != QMP_OK) {
      failed = true;
      break;
    }
  }
  int filled = 0;
  auto set_int = [&](bool condition, const char* oid, int32_t value) {
    if (failed || !condition) return;
    if (SetInt(variables[filled], oid, value) == 0) failed = true;
    else ++filled;
  };
  auto set_string = [&](bool condition, const char* oid, const CDbcsString& value) {
    if (failed || !condition) return;
    if (SetString(variables[filled], oid, value.c_str()) == 0) failed = true;
    else ++filled;
  };
  set_int(!IsReadOnly(Item(kStandAlone)) && flags_[kFlagMethod] != 0, kOidStandAlone,
          method_ == kMethodStandAlone ? 1 : 2);
  set_int(!IsReadOnly(Item(kDirectoryRadio)) && !IsReadOnly(Item(kServer)) &&
              flags_[kFlagMethod] != 0 && method_ != kMethodStandAlone,
          kOidChannel, method_ == kMethodServer ? 2 : 1);
  set_string(flags_[kFlagDirectory] != 0, kOidDirectory, directory_);
  set_string(flags_[kFlagServerAddress] != 0, kOidServerAddress, server_address_);
  set_string(flags_[kFlagShareAccount] != 0, kOidShareAccount, share_account_);
  set_string(flags_[kFlagSharePassword] != 0, kOidSharePassword, share_password_);
  set_string(flags_[kFlagServerAccount] != 0, kOidServerAccount, server_account_);
  set_string(flags_[kFlagServerPassword] != 0, kOidServerPassword, server_password_);
  if (!failed && filled > 0) {
    int32_t index = -1;
    if (PolicySetGroupPackage(agent, variables, static_cast<uint32_t>(filled), &index) != 0) {
      failed = true;
    } else {
      for (int& f : flags_) f = 0;
    }
  }
  if (failed) Warn(kTextSaveFailed);
  for (int k = 0; k < made; ++k) QmpClose(variables[k]);
  return failed ? 0 : 1;
}

}  // namespace agentui
