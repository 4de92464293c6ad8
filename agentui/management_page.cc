// CManagementPage: the Policy page (the base policy's datestamp and counter, the last connection
// to the server), importing a base policy and asking for a poll.
#include <string>

#include "agentui/pages.h"
#include "agentui/plugin_app.h"
#include "common/agentclient/policy_client.h"
#include "platform/clock/clock.h"
#include "platform/files/files.h"
#include "platform/ui/common_dialogs.h"
#include "platform/ui/ui.h"

namespace agentui {
namespace {

constexpr char kOidCounter[] = "1.3.6.1.4.1.7392.11.2.14.5";
constexpr char kOidStandAlone[] = "1.3.6.1.4.1.7392.11.1.14.1";
constexpr char kOidLastConnection[] = "1.3.6.1.4.1.7392.11.2.14.8";
constexpr char kTransferService[] = "1.3.6.1.4.1.7392.11.1.14";
constexpr uint32_t XFR_MSG_POLL_NOW = 0x24040007;
constexpr uint32_t kTextImportFailed = 113;
constexpr uint32_t kTextConnecting = 117;
constexpr size_t kMaxImportPath = 259;
constexpr int kImport = 1121, kPoll = 1176, kGroup = 1136;

}  // namespace

void CManagementPage::OnInitPage() {
  for (int id : {1121, 1136, 1134, 1120, 1135, 1119, 1174, 1175, 1173, 1176}) {
    MarkDisabled(Item(id), 0);
  }
  AddToLayout(Item(kGroup), 1, Item(1134));
  AddToLayout(Item(kGroup), 1, Item(1120));
  AddToLayout(Item(kGroup), 2, Item(1135));
  AddToLayout(Item(kGroup), 2, Item(1119));
  LoadFromPolicy(1);
}

std::string CManagementPage::FormatLocalTime(const platform::FILETIME& utc) {
  platform::FILETIME local;
  platform::SYSTEMTIME broken;
  if (!platform::FileTimeToLocalFileTime(utc, &local) ||
      !platform::FileTimeToSystemTime(local, &broken)) {
    return std::string();
  }
  char date[80] = {}, time[80] = {};
  if (platform::GetDateFormatA(platform::LOCALE_USER_DEFAULT, platform::DATE_SHORTDATE, &broken,
                               nullptr, date, sizeof date) == 0 ||
      platform::GetTimeFormatA(platform::LOCALE_USER_DEFAULT, platform::TIME_NOSECONDS, &broken,
                               nullptr, time, sizeof time) == 0) {
    return std::string();
  }
  return std::string(date) + " " + time;
}

void CManagementPage::Exchange(bool save) {
  if (PageWindow() == nullptr) return;
  DdxText(save, PageWindow(), 1120, &datestamp_);
  DdxText(save, PageWindow(), 1119, &counter_);
  DdxText(save, PageWindow(), 1173, &last_connection_);
}

int CManagementPage::DoLoadFromPolicy(int) {
  const std::string not_available = app()->LoadText(kTextNotAvailable);
  if (BindControl(kOidCounter, Item(1135)) != 0 && BindControl(kOidCounter, Item(1119)) != 0 &&
      BindControl(kOidCounter, Item(1134)) != 0 && BindControl(kOidCounter, Item(1120)) != 0) {
    int keep = 0;
    ReadString(&keep, &counter_);
  }
  bool stand_alone = false;
  if (BindControl(kOidStandAlone, Item(1175)) != 0) {
    int keep = 0;
    int32_t value = 0;
    if (ReadInt(&keep, &value) != 0) stand_alone = value == 1;
  }
  EnableControl(Item(kPoll), !stand_alone);
  if (BindControl(kOidLastConnection, Item(1175)) != 0 &&
      BindControl(kOidLastConnection, Item(1173)) != 0) {
    int keep = 0;
    int32_t t = 0;
    if (ReadInt(&keep, &t) != 0) {
      if (t != time_shown_ || last_connection_.IsEmpty() || (time_shown_ > 0 && stand_alone)) {
        if (stand_alone || t <= 0) {
          last_connection_ = not_available.c_str();
        } else {
          last_connection_ = FormatLocalTime(platform::UnixSecondsToFileTime(t)).c_str();
        }
        time_shown_ = t;
      }
    }
  }
  datestamp_ = "";
  platform::files::WIN32_FILE_ATTRIBUTE_DATA data;
  if (platform::files::GetFileAttributesEx(app()->HostDirectory() + "policy.bpf", &data) &&
      (data.nFileSizeLow != 0 || data.nFileSizeHigh != 0)) {
    datestamp_ = FormatLocalTime(data.ftLastWriteTime).c_str();
  }
  if (counter_.IsEmpty() || std::string_view(counter_.c_str()) == "0") {
    counter_ = not_available.c_str();
  }
  if (datestamp_.IsEmpty()) datestamp_ = not_available.c_str();
  if (last_connection_.IsEmpty()) last_connection_ = not_available.c_str();
  Exchange(false);
  return 1;
}

int CManagementPage::OnPageCommand(int id, int code) {
  if (code != platform::BN_CLICKED) return 0;
  if (id == kPoll) {
    PollNow();
    return 1;
  }
  if (id != kImport) return 0;
  char file[1040] = "policy.bpf";
  platform::OPENFILENAMEA ofn;
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = PageWindow();
  ofn.lpstrFilter = "Base policy files (*.bpf)\0*.bpf\0";
  ofn.lpstrFile = file;
  ofn.nMaxFile = sizeof file;
  ofn.lpstrDefExt = "*.bpf";
  ofn.Flags = platform::OFN_FILEMUSTEXIST | platform::OFN_HIDEREADONLY | platform::OFN_NOCHANGEDIR;
  if (platform::GetOpenFileNameA(&ofn)) ImportBasePolicy(file);
  return 1;
}

bool CManagementPage::ImportBasePolicy(const std::string& chosen) {
  bool ok = false;
  std::string folder = copy_folder_, copy;
  if ((!folder.empty() || platform::files::GetTempPath(&folder)) &&
      platform::files::GetTempFileName(folder, "pl", 0, &copy) != 0) {
    // The copy's name is made (exclusively) before anything is written to it.
    if (copy.size() <= kMaxImportPath && platform::files::CopyFile(chosen, copy, false)) {
      MVMA_MODULE agent = nullptr;
      app()->ModuleClient().GetAgentHandle(&agent);
      ok = PolicyImportFile(agent, copy.c_str()) == 0;
    }
    platform::files::DeleteFile(copy);
  }
  if (ok) {
    // The import cannot be taken back: the sheet's Cancel becomes Close.
    CancelToClose();
  } else {
    platform::MessageBoxA(PageWindow(), app()->LoadText(kTextImportFailed).c_str(),
                          app()->LoadText(kTextCaption).c_str(), platform::MB_ICONEXCLAMATION);
  }
  return ok;
}

void CManagementPage::PollNow() {
  app()->ModuleClient().SendToModule(kTransferService, XFR_MSG_POLL_NOW, nullptr, 0, 2000, nullptr,
                                     nullptr, nullptr);
  last_connection_ = app()->LoadText(kTextConnecting).c_str();
  if (PageWindow() != nullptr) DdxText(false, PageWindow(), 1173, &last_connection_);
}

int CManagementPage::OnKillActive() {
  Exchange(true);
  return 1;
}

}  // namespace agentui
