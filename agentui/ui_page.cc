// CUIPage: the manager program's command line in the machine's Run key, with or without its
// splash option.
#include <algorithm>
#include <cstring>

#include "agentui/pages.h"
#include "agentui/plugin_app.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "platform/ui/ui.h"

namespace agentui {
namespace {

constexpr char kRunKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run\\";
constexpr char kRunValue[] = "Morvask Manager";
// In lower case because it is searched for in text that has already been lowered.
constexpr char kSplash[] = "/splash";
constexpr int kIdSplash = 1137;
constexpr uint32_t kTextSaveFailed = 115;

}  // namespace

void CUIPage::OnInitPage() {
  MarkDisabled(Item(kIdSplash), 0);
  LoadFromPolicy(1);
}

// Returns 0 when the key or the value cannot be read, leaving the members and the check box as
// they were; the argument is not used.
int CUIPage::DoLoadFromPolicy(int) {
  platform::HKEY key = nullptr;
  if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, kRunKey, platform::KEY_ALL_ACCESS,
                             &key) != 0) {
    return 0;
  }
  char value[1000] = {};
  // One byte less than the buffer, so the terminator below has room even when the value fills all
  // 999.
  uint32_t size = 999;
  uint32_t type = 0;
  const bool read = platform::RegQueryValueEx(key, kRunValue, &type, value, &size) == 0;
  platform::RegCloseKey(key);
  if (!read) return 0;
  // Registry text may be stored without its NUL; the bound keeps the index inside the array.
  value[std::min<uint32_t>(size, 999)] = '\0';
  std::string lower = platform::text::ToLower(value);
  size_t at = lower.find(kSplash);
  checked_ = at != std::string::npos ? 1 : 0;
  // Without the option `at` is npos and the whole line is taken. For "mvmanager.exe /splash
  // /other" it is 14, which leaves "mvmanager.exe " and, once trimmed, "mvmanager.exe".
  std::string line = lower.substr(0, at);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
  command_line_ = line.c_str();
  // A load may run before the page has a window, and then only the members are set.
  if (PageWindow() != nullptr) {
    platform::CheckDlgButton(PageWindow(), kIdSplash, checked_ != 0 ? platform::BST_CHECKED : 0);
  }
  return 1;
}

// Builds the value from the members alone, so it relies on an earlier successful load for the
// command line. The text is written back in lower case.
int CUIPage::SaveToPolicy() {
  platform::HKEY key = nullptr;
  if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, kRunKey, platform::KEY_ALL_ACCESS,
                             &key) != 0) {
    return 0;
  }
  std::string value = command_line_.c_str();
  if (checked_ != 0) value += std::string(" ") + kSplash;
  // The size of a REG_SZ value counts the terminating NUL.
  const bool written = platform::RegSetValueEx(key, kRunValue, platform::REG_SZ, value.c_str(),
                                               static_cast<uint32_t>(value.size() + 1)) == 0;
  platform::RegCloseKey(key);
  return written ? 1 : 0;
}

// Flips the flag without asking the button, which works because the load set both alike. Returns 1
// only for a click it handled.
int CUIPage::OnPageCommand(int id, int code) {
  if (id != kIdSplash || code != platform::BN_CLICKED) return 0;
  checked_ = checked_ != 0 ? 0 : 1;
  modified_ = 1;
  SetModified();
  return 1;
}

// Returns 1 even when the save failed; the message box is the only sign of that.
int CUIPage::OnApply() {
  if (SaveToPolicy() == 0) {
    platform::MessageBoxA(PageWindow(), app()->LoadText(kTextSaveFailed).c_str(),
                          app()->LoadText(kTextCaption).c_str(), platform::MB_ICONERROR);
  }
  return 1;
}

}  // namespace agentui
