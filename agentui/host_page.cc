// CHostPage: the Status page (host identifier, WINS name, DNS names, IP addresses) and its two
// buttons, which start the log viewer and the event viewer.
#include <string>

#include "agentui/pages.h"
#include "agentui/plugin_app.h"
#include "platform/launch/launch.h"
#include "platform/ui/ui.h"
#include "platform/version/version.h"

namespace agentui {
namespace {

constexpr int kIdEventViewer = 1132;
constexpr int kIdShowLog = 1131;
constexpr int kIdGroup = 1122;

struct Row {
  const char* oid;
  int label;
  int edit;
  uint32_t row;
};
constexpr Row kRows[] = {
    {"1.3.6.1.4.1.7392.11.4.15.1", 1133, 1117, 1},
    {"1.3.6.1.4.1.7392.11.2.90.6", 1123, 1124, 2},
    {"1.3.6.1.4.1.7392.11.2.90.7", 1125, 1126, 3},
    {"1.3.6.1.4.1.7392.11.2.90.8", 1127, 1128, 4},
};

}  // namespace

void CHostPage::OnInitPage() {
  for (int id : {kIdEventViewer, kIdShowLog, kIdGroup, 1133, 1117, 1123, 1124, 1125, 1126, 1127,
                 1128}) {
    MarkDisabled(Item(id), 0);
  }
  for (const Row& r : kRows) {
    AddToLayout(Item(kIdGroup), r.row, Item(r.label));
    AddToLayout(Item(kIdGroup), r.row, Item(r.edit));
  }
  if (!app()->IsNT()) HideControl(Item(kIdEventViewer));
  LoadFromPolicy(1);
}

void CHostPage::Exchange(bool save) {
  if (PageWindow() == nullptr) return;
  CDbcsString* values[] = {&host_id_, &wins_, &dns_, &addresses_};
  for (size_t k = 0; k < 4; ++k) DdxText(save, PageWindow(), kRows[k].edit, values[k]);
}

int CHostPage::DoLoadFromPolicy(int) {
  CDbcsString* values[] = {&host_id_, &wins_, &dns_, &addresses_};
  for (size_t k = 0; k < 4; ++k) {
    if (BindControl(kRows[k].oid, Item(kRows[k].edit)) != 0) {
      BindControl(kRows[k].oid, Item(kRows[k].label));
      int keep = 0;
      ReadString(&keep, values[k]);
    }
  }
  const std::string not_available = app()->LoadText(kTextNotAvailable);
  for (CDbcsString* v : values) {
    if (v->IsEmpty()) *v = not_available.c_str();
  }
  Exchange(false);
  return 1;
}

int CHostPage::OnPageCommand(int id, int code) {
  if (code != platform::BN_CLICKED) return 0;
  if (id == kIdShowLog) {
    ShowLogFile();
    return 1;
  }
  if (id == kIdEventViewer) {
    OpenEventViewer();
    return 1;
  }
  return 0;
}

int CHostPage::OnKillActive() {
  Exchange(true);
  return 1;
}

uint32_t CHostPage::ShowLogFile() {
  std::string line = "notepad.exe " + app()->HostDirectory() + "logfile.log";
  return platform::launch::WinExec(line.c_str(), platform::launch::SW_SHOWNORMAL);
}

uint32_t CHostPage::OpenEventViewer() {
  return platform::launch::WinExec("eventvwr.exe", platform::launch::SW_SHOWNORMAL);
}

}  // namespace agentui
