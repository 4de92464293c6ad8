#include "agentui/select_user.h"

#include <algorithm>
#include <string>

#include "platform/base/base.h"
#include "platform/net/net.h"
#include "platform/text/text.h"
#include "platform/ui/draw.h"
#include "platform/ui/ui.h"

namespace agentui {
namespace {

using platform::HWND;

constexpr int kDomains = 1162, kAccounts = 1163, kHelp = 9;
constexpr uint32_t kEnumBuffer = 16384;
constexpr int kLineHeight = 16;
constexpr size_t kNameCharacters = 999;

using NetGetDCNameFn = uint32_t (*)(const char16_t*, const char16_t*, uint8_t**);
using NetQueryDisplayInformationFn = uint32_t (*)(const char16_t*, uint32_t, uint32_t, uint32_t,
                                                  uint32_t, uint32_t*, void**);
using NetApiBufferFreeFn = uint32_t (*)(void*);

// What one run of the dialog uses; the dialog's procedure finds it through this thread's pointer
// (the dialog runs modally on the calling thread).
struct Run {
  NetGetDCNameFn get_dc_name = nullptr;
  NetQueryDisplayInformationFn query = nullptr;
  NetApiBufferFreeFn buffer_free = nullptr;
  platform::HMODULE resources = nullptr;
  platform::HBITMAP bitmaps[3] = {};  // account, domain, computer
  platform::RECT minimum{};
  platform::RECT domains{}, accounts{}, ok{}, cancel{}, help{};
  int initial_width = 0, initial_height = 0;
};
thread_local Run* t_run = nullptr;

// Built when first used and destroyed when the library is unloaded, with what it holds.
SelectUserResult& Result() {
  static SelectUserResult result;
  return result;
}

// UTF-16 from the account source into the ANSI code page, at most 998 bytes, cut between
// characters.
CDbcsString FromWide(const char16_t* wide) {
  if (wide == nullptr) return CDbcsString();
  std::u16string_view view(wide);
  if (view.size() > kNameCharacters) view = view.substr(0, kNameCharacters);
  std::string ansi;
  if (!platform::text::WideToAnsi(view, &ansi)) return CDbcsString();
  size_t cut = 0;
  while (cut < ansi.size()) {
    size_t next = platform::text::CharNextIndex(ansi, cut);
    if (next > kNameCharacters - 1) break;
    cut = next;
  }
  ansi.resize(cut);
  return CDbcsString(ansi.c_str());
}

std::u16string ToWide(const char* ansi) {
  std::u16string wide;
  if (!platform::text::AnsiToWide(ansi, &wide)) wide.clear();
  if (wide.size() > kNameCharacters) wide.resize(kNameCharacters);
  return wide;
}

SelectUserEntry* EntryOf(HWND list, bool combo, intptr_t index) {
  if (index < 0) return nullptr;
  intptr_t data = platform::SendMessageA(list, combo ? platform::CB_GETITEMDATA
                                                     : platform::LB_GETITEMDATA,
                                         static_cast<uintptr_t>(index), 0);
  return data == -1 ? nullptr : reinterpret_cast<SelectUserEntry*>(data);
}

void AddLine(HWND list, bool combo, SelectUserEntry* entry) {
  intptr_t at = platform::SendMessageA(list, combo ? platform::CB_ADDSTRING : platform::LB_ADDSTRING,
                                       0, reinterpret_cast<intptr_t>(entry));
  if (at < 0) delete entry;  // a line that cannot be added is freed at once
}

class WaitCursor {
 public:
  WaitCursor() : old_(platform::SetCursor(platform::LoadCursorA(nullptr, platform::IDC_WAIT))) {}
  ~WaitCursor() { platform::SetCursor(old_); }

 private:
  platform::HCURSOR old_;
};

void FillDomains(HWND dialog) {
  WaitCursor wait;
  HWND list = platform::GetDlgItem(dialog, kDomains);
  platform::SendMessageA(list, platform::CB_RESETCONTENT, 0, 0);
  namespace net = platform::net;
  net::HANDLE_NETENUM top = nullptr;
  if (net::WNetOpenEnumA(net::RESOURCE_GLOBALNET, net::RESOURCETYPE_ANY,
                         net::RESOURCEUSAGE_CONTAINER, nullptr, &top) == net::NO_ERROR) {
    std::string buffer(kEnumBuffer, '\0');
    uint32_t count = 0xFFFFFFFF, size = kEnumBuffer;
    // Without a first entry there is nothing to look below; the computer's line still follows.
    if (net::WNetEnumResourceA(top, &count, buffer.data(), &size) == net::NO_ERROR &&
        count > 0) {
      auto* first = reinterpret_cast<net::NETRESOURCEA*>(buffer.data());
      net::HANDLE_NETENUM below = nullptr;
      if (net::WNetOpenEnumA(net::RESOURCE_GLOBALNET, net::RESOURCETYPE_ANY,
                             net::RESOURCEUSAGE_CONTAINER, first, &below) == net::NO_ERROR) {
        std::string entries(kEnumBuffer, '\0');
        uint32_t rc;
        do {
          uint32_t n = 0xFFFFFFFF, bytes = kEnumBuffer;
          rc = net::WNetEnumResourceA(below, &n, entries.data(), &bytes);
          if (rc != net::NO_ERROR) break;
          auto* r = reinterpret_cast<net::NETRESOURCEA*>(entries.data());
          for (uint32_t k = 0; k < n; ++k) {
            if (r[k].lpRemoteName == nullptr || r[k].lpRemoteName[0] == '\0') continue;
            auto* entry = new SelectUserEntry();
            entry->kind = SelectUserEntry::kDomain;
            entry->name = r[k].lpRemoteName;
            AddLine(list, true, entry);
          }
        } while (rc == net::NO_ERROR || rc == platform::ERROR_MORE_DATA);
        net::WNetCloseEnum(below);
      }
    }
    net::WNetCloseEnum(top);
  }
  platform::SendMessageA(list, platform::CB_SETCURSEL, 0, 0);
  auto* computer = new SelectUserEntry();
  char name[net::MAX_COMPUTERNAME_LENGTH + 1] = {};
  uint32_t size = sizeof name;
  if (net::GetComputerNameA(name, &size)) {
    computer->kind = SelectUserEntry::kComputer;
    computer->name = name;
  }
  AddLine(list, true, computer);
  if (platform::SendMessageA(list, platform::CB_GETCURSEL, 0, 0) < 0) {
    platform::SendMessageA(list, platform::CB_SETCURSEL, 0, 0);
  }
}

void FillAccounts(HWND dialog, const SelectUserEntry& domain) {
  WaitCursor wait;
  HWND list = platform::GetDlgItem(dialog, kAccounts);
  platform::SendMessageA(list, platform::LB_RESETCONTENT, 0, 0);
  if (domain.name.IsEmpty() || t_run == nullptr) return;
  std::u16string server;
  uint8_t* controller = nullptr;
  if (domain.kind == SelectUserEntry::kDomain) {
    std::u16string wide = ToWide(domain.name.c_str());
    if (t_run->get_dc_name(nullptr, wide.c_str(), &controller) != 0 || controller == nullptr) {
      return;
    }
    server = reinterpret_cast<const char16_t*>(controller);
  } else {
    server = u"\\\\" + ToWide(domain.name.c_str());
  }
  uint32_t index = 0, rc;
  do {
    uint32_t count = 0;
    void* buffer = nullptr;
    rc = t_run->query(server.c_str(), 1, index, 1, 24, &count, &buffer);
    if ((rc == 0 || rc == platform::ERROR_MORE_DATA) && buffer != nullptr) {
      auto* users = static_cast<platform::net::NET_DISPLAY_USER*>(buffer);
      for (uint32_t k = 0; k < count; ++k) {
        index = users[k].usri1_next_index;
        if (users[k].usri1_name == nullptr || users[k].usri1_name[0] == 0) continue;
        auto* entry = new SelectUserEntry();
        entry->kind = SelectUserEntry::kAccount;
        entry->name = FromWide(users[k].usri1_name);
        entry->full_name = FromWide(users[k].usri1_full_name);
        entry->comment = FromWide(users[k].usri1_comment);
        AddLine(list, false, entry);
      }
    }
    if (buffer != nullptr) t_run->buffer_free(buffer);
  } while (rc == platform::ERROR_MORE_DATA);
  if (controller != nullptr) t_run->buffer_free(controller);
  if (rc == 0) {
    auto* entry = new SelectUserEntry();
    entry->kind = SelectUserEntry::kAccount;
    entry->name = "LocalSystem";
    AddLine(list, false, entry);
  }
}

void AccountSelectionChanged(HWND dialog) {
  HWND list = platform::GetDlgItem(dialog, kAccounts);
  platform::EnableWindow(platform::GetDlgItem(dialog, platform::IDOK),
                         platform::SendMessageA(list, platform::LB_GETCURSEL, 0, 0) >= 0);
}

void DomainSelectionChanged(HWND dialog) {
  HWND list = platform::GetDlgItem(dialog, kDomains);
  SelectUserEntry* entry =
      EntryOf(list, true, platform::SendMessageA(list, platform::CB_GETCURSEL, 0, 0));
  if (entry != nullptr) FillAccounts(dialog, *entry);
  AccountSelectionChanged(dialog);
}

void Draw(const platform::DRAWITEMSTRUCT& item) {
  auto* entry = reinterpret_cast<const SelectUserEntry*>(item.itemData);
  if (entry == nullptr || static_cast<int>(item.itemID) < 0) return;
  const bool selected = (item.itemState & platform::ODS_SELECTED) != 0;
  platform::HDC dc = item.hDC;
  const platform::RECT& r = item.rcItem;
  platform::FillRect(dc, &r, platform::GetSysColorBrush(selected ? platform::COLOR_HIGHLIGHT
                                                                  : platform::COLOR_WINDOW));
  platform::SetBkMode(dc, platform::TRANSPARENT);
  platform::SetTextColor(dc, platform::GetSysColor(selected ? platform::COLOR_HIGHLIGHTTEXT
                                                             : platform::COLOR_WINDOWTEXT));
  std::string text;
  std::string comment = entry->comment.c_str();
  int comment_x;
  int bitmap = -1;
  const int width = r.right - r.left;
  if (item.CtlID == static_cast<platform::UINT>(kDomains)) {
    text = entry->kind == SelectUserEntry::kComputer ? std::string("\\\\") + entry->name.c_str()
                                                     : std::string(entry->name.c_str());
    comment_x = r.left + width / 2;
    if (entry->kind == SelectUserEntry::kDomain) bitmap = 1;
    if (entry->kind == SelectUserEntry::kComputer) bitmap = 2;
  } else {
    text = entry->name.c_str();
    if (!entry->full_name.IsEmpty()) text += std::string(" (") + entry->full_name.c_str() + ")";
    comment_x = r.left + width * 2 / 5;
    bitmap = 0;
  }
  platform::ExtTextOutA(dc, 22, r.top + 2, platform::ETO_CLIPPED, &r, text.c_str(),
                        static_cast<platform::UINT>(text.size()), nullptr);
  if (!comment.empty()) {
    platform::ExtTextOutA(dc, comment_x, r.top + 2, platform::ETO_CLIPPED, &r, comment.c_str(),
                          static_cast<platform::UINT>(comment.size()), nullptr);
  }
  if (bitmap >= 0 && t_run != nullptr && t_run->bitmaps[bitmap] != nullptr) {
    platform::DrawTransparentBitmap(dc, t_run->bitmaps[bitmap], r.left + (r.left <= 0 ? 3 : 1),
                                    r.top);
  }
  if ((item.itemState & platform::ODS_FOCUS) != 0) platform::DrawFocusRect(dc, &r);
}

platform::RECT ChildRect(HWND dialog, int id) {
  platform::RECT r{};
  HWND control = platform::GetDlgItem(dialog, id);
  platform::GetWindowRect(control, &r);
  platform::POINT a{r.left, r.top}, b{r.right, r.bottom};
  platform::ScreenToClient(dialog, &a);
  platform::ScreenToClient(dialog, &b);
  return platform::RECT{a.x, a.y, b.x, b.y};
}

void Resized(HWND dialog, int width, int height) {
  if (t_run == nullptr || t_run->initial_width == 0) return;
  const int dw = width - t_run->initial_width, dh = height - t_run->initial_height;
  auto place = [&](int id, const platform::RECT& r, int grow_w, int grow_h, int move_x) {
    platform::MoveWindow(platform::GetDlgItem(dialog, id), r.left + move_x, r.top,
                         r.right - r.left + grow_w, r.bottom - r.top + grow_h, 1);
  };
  place(kDomains, t_run->domains, dw, 0, 0);
  place(kAccounts, t_run->accounts, dw, dh, 0);
  place(platform::IDOK, t_run->ok, 0, 0, dw);
  place(platform::IDCANCEL, t_run->cancel, 0, 0, dw);
  place(kHelp, t_run->help, 0, 0, dw);
  platform::InvalidateRect(platform::GetDlgItem(dialog, kAccounts), nullptr, 1);
}

}  // namespace

const SelectUserResult& LastSelectUserResult() { return Result(); }

int SelectUserDialog(HWND owner, MVLD_HANDLE language, platform::HMODULE own) {
  platform::HMODULE netapi = platform::LoadLibrary("NETAPI32.DLL");
  if (netapi == nullptr) return -1;
  Run run;
  run.get_dc_name = reinterpret_cast<NetGetDCNameFn>(platform::GetProcAddress(netapi, "NetGetDCName"));
  run.query = reinterpret_cast<NetQueryDisplayInformationFn>(
      platform::GetProcAddress(netapi, "NetQueryDisplayInformation"));
  run.buffer_free =
      reinterpret_cast<NetApiBufferFreeFn>(platform::GetProcAddress(netapi, "NetApiBufferFree"));
  int result = -1;
  // The language library checks the handle before anything is read through it.
  const void* tmpl = nullptr;
  platform::HMODULE resources = nullptr;
  if (language != nullptr && MVLD_GetDialogResource(language, 114, &tmpl) == MVLD_OK) {
    resources = language->hResourceModule;
  } else if (language != nullptr && own != nullptr) {
    // A language without the dialog: the plug-in's own English one.
    platform::HRSRC found =
        platform::FindResourceA(own, platform::MAKEINTRESOURCEA(114), platform::RT_DIALOG);
    tmpl = found != nullptr ? platform::LockResource(platform::LoadResource(own, found)) : nullptr;
    resources = own;
  } else {
    tmpl = nullptr;
  }
  if (run.get_dc_name != nullptr && run.query != nullptr && run.buffer_free != nullptr &&
      tmpl != nullptr) {
    run.resources = resources;
    for (int k = 0; k < 3; ++k) {
      run.bitmaps[k] = platform::LoadBitmapA(
          resources, platform::MAKEINTRESOURCEA(static_cast<uint16_t>(2000 + k)));
    }
    Run* outer = t_run;
    t_run = &run;
    result = static_cast<int>(platform::DialogBoxIndirectParamA(
        nullptr, static_cast<const platform::DLGTEMPLATE*>(tmpl), owner,
        [](HWND h, platform::UINT m, uintptr_t w, intptr_t l) -> intptr_t {
          return SelUserDlgProcCore(h, m, w, l);
        },
        0));
    t_run = outer;
    for (platform::HBITMAP b : run.bitmaps) {
      if (b != nullptr) platform::DeleteObject(b);
    }
    if (result != 1) result = result < 0 ? -1 : 0;
  }
  platform::FreeLibrary(netapi);
  return result;
}

platform::BOOL SelUserDlgProcCore(platform::HWND dialog, platform::UINT message, uintptr_t wparam,
                                  intptr_t lparam) {
  switch (message) {
    case platform::WM_INITDIALOG: {
      if (t_run != nullptr) {
        platform::GetWindowRect(dialog, &t_run->minimum);
        platform::RECT client{};
        platform::GetClientRect(dialog, &client);
        t_run->initial_width = client.right;
        t_run->initial_height = client.bottom;
        t_run->domains = ChildRect(dialog, kDomains);
        t_run->accounts = ChildRect(dialog, kAccounts);
        t_run->ok = ChildRect(dialog, platform::IDOK);
        t_run->cancel = ChildRect(dialog, platform::IDCANCEL);
        t_run->help = ChildRect(dialog, kHelp);
      }
      FillDomains(dialog);
      DomainSelectionChanged(dialog);
      return 1;
    }
    case platform::WM_MEASUREITEM: {
      auto* m = reinterpret_cast<platform::MEASUREITEMSTRUCT*>(lparam);
      m->itemHeight = kLineHeight;
      return 1;
    }
    case platform::WM_COMPAREITEM: {
      auto* c = reinterpret_cast<const platform::COMPAREITEMSTRUCT*>(lparam);
      auto* a = reinterpret_cast<const SelectUserEntry*>(c->itemData1);
      auto* b = reinterpret_cast<const SelectUserEntry*>(c->itemData2);
      if (a == nullptr || b == nullptr) return 0;
      // lstrcmpA's order: letters compare without regard to case first, lower case first on a tie.
      int order = platform::text::CompareNoCase(a->name.c_str(), b->name.c_str());
      if (order == 0) order = -std::string_view(a->name.c_str()).compare(b->name.c_str());
      return order < 0 ? -1 : order > 0 ? 1 : 0;
    }
    case platform::WM_DELETEITEM: {
      auto* d = reinterpret_cast<const platform::DELETEITEMSTRUCT*>(lparam);
      delete reinterpret_cast<SelectUserEntry*>(d->itemData);
      return 1;
    }
    case platform::WM_DRAWITEM:
      Draw(*reinterpret_cast<const platform::DRAWITEMSTRUCT*>(lparam));
      return 1;
    case platform::WM_GETMINMAXINFO:
      if (t_run != nullptr && t_run->minimum.right > t_run->minimum.left) {
        auto* info = reinterpret_cast<platform::MINMAXINFO*>(lparam);
        info->ptMinTrackSize.x = t_run->minimum.right - t_run->minimum.left;
        info->ptMinTrackSize.y = t_run->minimum.bottom - t_run->minimum.top;
        return 1;
      }
      return 0;
    case platform::WM_SIZE:
      Resized(dialog, static_cast<int>(lparam & 0xFFFF), static_cast<int>((lparam >> 16) & 0xFFFF));
      return 0;
    case platform::WM_COMMAND: {
      const int id = static_cast<int>(platform::LOWORD(wparam));
      const uint32_t code = platform::HIWORD(wparam);
      if (id == kDomains && code == platform::CBN_SELCHANGE) {
        DomainSelectionChanged(dialog);
        return 1;
      }
      if (id == kAccounts && code == platform::LBN_SELCHANGE) {
        AccountSelectionChanged(dialog);
        return 1;
      }
      if ((id == kAccounts || id == kDomains) && code == platform::LBN_DBLCLK) {
        HWND domains = platform::GetDlgItem(dialog, kDomains);
        HWND accounts = platform::GetDlgItem(dialog, kAccounts);
        if (platform::SendMessageA(domains, platform::CB_GETCURSEL, 0, 0) >= 0 &&
            platform::SendMessageA(accounts, platform::LB_GETCURSEL, 0, 0) >= 0) {
          platform::PostMessageA(dialog, platform::WM_COMMAND, platform::IDOK, 0);
        }
        return 1;
      }
      if (id == platform::IDOK) {
        HWND domains = platform::GetDlgItem(dialog, kDomains);
        HWND accounts = platform::GetDlgItem(dialog, kAccounts);
        SelectUserEntry* domain =
            EntryOf(domains, true, platform::SendMessageA(domains, platform::CB_GETCURSEL, 0, 0));
        SelectUserEntry* account = EntryOf(
            accounts, false, platform::SendMessageA(accounts, platform::LB_GETCURSEL, 0, 0));
        if (domain == nullptr || account == nullptr) return 1;
        SelectUserResult& r = Result();
        r.domain_kind = domain->kind;
        r.domain = domain->name;
        r.user = account->name;
        r.full_name = account->full_name;
        r.comment = account->comment;
        platform::EndDialog(dialog, 1);
        return 1;
      }
      if (id == platform::IDCANCEL) {
        platform::EndDialog(dialog, 0);
        return 1;
      }
      return 0;
    }
    default:
      return 0;
  }
}

}  // namespace agentui
