/*
 * Works out how the machine is known on the network and stores the result as section/key values in
 * a profile file. DetermineHostIdentity takes names and addresses from the current HostSystem and
 * the DHCP flag from the registry, whose layout depends on the Windows flavor.
 * WriteHostRegistrationFile makes the file with its sections if it cannot be opened, then writes
 * the values. WriteRegistrationTimeStamp has to come after that, because writing the values sets
 * the time stamp back to "0". Wherever the DHCP setting cannot be read, the code answers as if
 * DHCP were on.
 */
#include "transfer/xfrapi/host_identity.h"

#include <cstdio>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/files/files.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "platform/version/version.h"
#include "transfer/xfrapi/host_system.h"

namespace xfrapi {
namespace {

namespace pf = platform::files;

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether a UTF-16 unit is a letter or digit, for the scripts the supported ANSI code pages
// carry (Latin, Greek, Cyrillic, kana, CJK ideographs, Hangul, full-width forms).
bool IsWideAlnum(char16_t c) {
  if (c < 0x80) return IsAsciiAlnum(static_cast<char>(c));
  if (c == 0xAA || c == 0xB5 || c == 0xBA) return true;
  // 0xD7 and 0xF7 are the multiplication and division signs, which sit in the middle of the Latin
  // letters.
  if (c >= 0xC0 && c <= 0x24F) return c != 0xD7 && c != 0xF7;
  // 0x37E and 0x387 are Greek punctuation marks inside the letter range.
  if (c >= 0x370 && c <= 0x52F) return c != 0x37E && c != 0x387;
  if ((c >= 0x3041 && c <= 0x3096) || (c >= 0x30A1 && c <= 0x30FA)) return true;
  if (c >= 0x4E00 && c <= 0x9FFF) return true;
  if (c >= 0xAC00 && c <= 0xD7A3) return true;
  if ((c >= 0xFF10 && c <= 0xFF19) || (c >= 0xFF21 && c <= 0xFF3A) ||
      (c >= 0xFF41 && c <= 0xFF5A) || (c >= 0xFF66 && c <= 0xFF9D)) {
    return true;
  }
  return false;
}

// Whether the character at `i` is a letter or digit in the ANSI code page (single- and
// multi-byte characters alike).
bool IsAnsiAlnum(std::string_view name, size_t i) {
  // IsValidDnsName asks about the character after a separator, so `i` may equal the size. The
  // false answer there is what rejects a name such as "host.".
  if (i >= name.size()) return false;
  const size_t n = platform::text::CharLength(name, i);
  if (n == 1 && IsAsciiAlnum(name[i])) return true;
  std::u16string wide;
  // A character that does not convert to exactly one UTF-16 unit is no letter here, so surrogate
  // pairs are refused.
  if (!platform::text::MultiByteToWide(platform::text::CP_ACP, name.substr(i, n), &wide) ||
      wide.size() != 1) {
    return false;
  }
  return IsWideAlnum(wide[0]);
}

// A key under HKEY_LOCAL_MACHINE, closed when the object goes.
class OpenKey {
 public:
  explicit OpenKey(const std::string& subkey) {
    if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, subkey.c_str(), 0, platform::KEY_READ,
                               &key_) != 0) {
      key_ = nullptr;
    }
  }
  ~OpenKey() {
    if (key_ != nullptr) platform::RegCloseKey(key_);
  }
  // A copy would close the same key a second time.
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  bool ok() const { return key_ != nullptr; }
  // Subkey `index`; false at the end (*end set) or on a failure (*end clear).
  bool Subkey(uint32_t index, std::string* name, bool* end) {
    // Registry key names have at most 255 characters, so the buffer holds the longest one with its
    // NUL. RegEnumKeyEx takes the capacity in `size` and gives back the length without the NUL.
    char buffer[256];
    uint32_t size = sizeof buffer;
    platform::LSTATUS rc = platform::RegEnumKeyEx(key_, index, buffer, &size);
    *end = rc == static_cast<platform::LSTATUS>(platform::ERROR_NO_MORE_ITEMS);
    if (rc != 0) return false;
    name->assign(buffer, size);
    return true;
  }

 private:
  platform::HKEY key_ = nullptr;
};

// Looks only at the first adapter bound to NetBT. A missing key, adapter or EnableDHCP value
// counts as DHCP on.
bool DhcpNt4() {
  OpenKey adapters("SYSTEM\\CurrentControlSet\\Services\\NetBT\\Adapters");
  if (!adapters.ok()) return true;
  std::string first;
  bool end = false;
  if (!adapters.Subkey(0, &first, &end)) return true;
  auto value = platform::registry::GetDword(
      platform::HKEY_LOCAL_MACHINE,
      "SYSTEM\\CurrentControlSet\\Services\\" + first + "\\Parameters\\Tcpip", "EnableDHCP");
  return !value || *value != 0;
}

// One interface with EnableDHCP set is enough. Unlike in DhcpNt4, an interface without the value
// is passed over and does not decide the answer.
bool DhcpNt5() {
  const std::string top = "System\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";
  OpenKey interfaces(top);
  if (!interfaces.ok()) return true;
  for (uint32_t i = 0;; ++i) {
    std::string name;
    bool end = false;
    // Reaching the end means no interface uses DHCP, so the answer is false. An enumeration that
    // breaks off leaves the question open and answers true.
    if (!interfaces.Subkey(i, &name, &end)) return !end;
    auto value =
        platform::registry::GetDword(platform::HKEY_LOCAL_MACHINE, top + "\\" + name, "EnableDHCP");
    if (value && *value != 0) return true;
  }
}

bool Dhcp9x() {
  const std::string top = "System\\CurrentControlSet\\Services\\Class\\NetTrans";
  for (const std::string& name :
       platform::registry::SubkeyNames(platform::HKEY_LOCAL_MACHINE, top)) {
    auto desc =
        platform::registry::GetString(platform::HKEY_LOCAL_MACHINE, top + "\\" + name, "DriverDesc");
    auto address =
        platform::registry::GetString(platform::HKEY_LOCAL_MACHINE, top + "\\" + name, "IPAddress");
    if (desc && address && platform::text::EqualsNoCase(*desc, "TCP/IP") &&
        !platform::text::EqualsNoCase(*address, "0.0.0.0")) {
      return false;
    }
  }
  return true;
}

// Cuts a text to kMaxText bytes without splitting a double-byte character.
std::string CutText(std::string text) {
  if (text.size() <= kMaxText) return text;
  size_t end = 0;
  while (end < text.size()) {
    size_t next = platform::text::CharNextIndex(text, end);
    // `end` moves only over whole characters. If a two-byte character starts at offset 1038,
    // `next` is 1040, above 1039, and the text is cut to 1038 bytes.
    if (next > kMaxText) break;
    end = next;
  }
  text.resize(end);
  return text;
}

}  // namespace

bool ReadDhcpFlag() {
  platform::WindowsFlavor flavor;
  if (!platform::GetWindowsFlavor(&flavor)) return true;
  switch (flavor) {
    case platform::WindowsFlavor::kNT4:
      return DhcpNt4();
    case platform::WindowsFlavor::kNT5:
      return DhcpNt5();
    case platform::WindowsFlavor::kWin9x:
      return Dhcp9x();
  }
  return true;
}

bool IsValidDnsName(std::string_view name) {
  if (name.empty() || platform::text::CountChars(name) >= 256) return false;
  // Counts letters and digits only. A label with 63 of them passes however many hyphens it has,
  // and the 64th fails.
  size_t label_alnum = 0;
  bool label_start = true;
  // Letters and digits are those of the ANSI code page; a multi-byte character is one character.
  for (size_t i = 0; i < name.size(); i = platform::text::CharNextIndex(name, i)) {
    const size_t j = platform::text::CharNextIndex(name, i);
    // A multi-byte character becomes '\0' here, so none of its bytes can be taken for a dot,
    // hyphen or underscore.
    const char c = platform::text::CharLength(name, i) == 1 ? name[i] : '\0';
    const char next = j < name.size() && platform::text::CharLength(name, j) == 1 ? name[j] : '\0';
    if (IsAnsiAlnum(name, i)) {
      if (++label_alnum >= 64) return false;
      label_start = false;
    } else if (c == '.') {
      // A dot needs a label before it and a letter or digit after it, which rules out ".a",
      // "a..b", "a.-b" and "a.".
      if (label_start || !IsAnsiAlnum(name, j)) return false;
      label_start = true;
      label_alnum = 0;
    } else if (c == '-' || c == '_') {
      if (label_start) return false;
      // Separators may follow one another inside a label but cannot end it: "a--b" passes, "a-.b"
      // and "a-" fail.
      if (!IsAnsiAlnum(name, j) && next != '-' && next != '_') return false;
    } else {
      return false;
    }
  }
  return true;
}

int DetermineHostIdentity(HostIdentity* identity) {
  *identity = HostIdentity{};
  HostSystem* system = CurrentHostSystem();
  std::string wins;
  if (platform::IsWindowsNT()) wins = system->NetworkComputerName();
  if (wins.empty()) wins = system->ComputerName();
  identity->wins_name = CutText(platform::text::ToLower(wins));

  std::string canonical;
  std::vector<std::string> addresses;
  if (system->LookUpHost(&canonical, &addresses)) {
    if (IsValidDnsName(canonical)) identity->dns_name = CutText(canonical);
    std::string list;
    for (const std::string& a : addresses) {
      // The 2 leaves room for the blank and one byte more. With 1022 bytes in the list, a 15-byte
      // address gives 1039 and still goes in. The first address that does not fit ends the list,
      // so the order stays unbroken.
      if (list.size() + a.size() + 2 > kMaxText) break;
      if (!list.empty()) list += ' ';
      list += a;
    }
    identity->ip_addresses = list;
  }
  identity->dhcp = ReadDhcpFlag();
  if (!identity->wins_name.empty()) return 0;
  // Under DHCP the DNS name and addresses do not count, since WriteHostRegistrationValues writes
  // them empty. Such a host can be identified by its WINS name only.
  if (!identity->dhcp && (!identity->dns_name.empty() || !identity->ip_addresses.empty())) return 0;
  return 3;
}

std::string HostRegistrationPath(std::string_view package_directory) {
  std::string path(package_directory);
  platform::text::AppendSeparator(&path, '\\');
  return path + "HOST.HRG";
}

int CreateHostRegistration(const std::string& path) {
  if (!pf::WritePrivateProfileString("HEADER", "message_version", "", path) ||
      !pf::WritePrivateProfileString("IDENTITY", "wins_name", "", path) ||
      !pf::WritePrivateProfileString("PLATFORM", "os_name", "", path)) {
    return 6;
  }
  return 0;
}

int WriteHostRegistrationValues(const std::string& path, const HostIdentity& identity) {
  std::string wins_utf8;
  bool converted = platform::text::AnsiToUtf8(identity.wins_name, &wins_utf8);
  // When the conversion fails, the ANSI bytes are written as they are and message_encoding is left
  // out of the entries below.
  if (!converted) wins_utf8 = identity.wins_name;
  platform::OSVERSIONINFOA version;
  // GetVersionExA needs the structure size filled in before the call.
  version.dwOSVersionInfoSize = sizeof version;
  bool have_version = platform::GetVersionExA(&version);
  const char* os_name = "0";
  if (have_version && version.dwPlatformId == platform::VER_PLATFORM_WIN32_WINDOWS) os_name = "2";
  if (have_version && version.dwPlatformId == platform::VER_PLATFORM_WIN32_NT) os_name = "1";
  char os_version[32];
  std::snprintf(os_version, sizeof os_version, "%u.%u", have_version ? version.dwMajorVersion : 0,
                have_version ? version.dwMinorVersion : 0);
  // Empty values are still written, so under DHCP they replace a name or addresses already in the
  // file.
  const std::string dns = identity.dhcp ? std::string() : identity.dns_name;
  const std::string ips = identity.dhcp ? std::string() : identity.ip_addresses;

  struct Entry {
    const char* section;
    const char* key;
    const char* value;
  };
  // The entries hold bare pointers into `wins_utf8`, `dns`, `ips` and `os_version`. Those must
  // stay alive and unchanged until the loop below has written them.
  std::vector<Entry> entries = {
      {"HEADER", "message_version", "1"},
      {"HEADER", "message_timestamp", "0"},
      {"IDENTITY", "wins_name", wins_utf8.c_str()},
  };
  if (converted) entries.push_back({"HEADER", "message_encoding", "UTF-8"});
  entries.push_back({"IDENTITY", "dns_names", dns.c_str()});
  entries.push_back({"IDENTITY", "ip_addresses", ips.c_str()});
  entries.push_back({"PLATFORM", "os_name", os_name});
  entries.push_back({"PLATFORM", "os_version", os_version});
  for (const Entry& e : entries) {
    if (!pf::WritePrivateProfileString(e.section, e.key, e.value, path)) return 6;
  }
  return 0;
}

int WriteHostRegistrationFile(const std::string& path, const HostIdentity& identity) {
  pf::FileHandle existing = pf::CreateFile(path, pf::GENERIC_READ, pf::FILE_SHARE_READ,
                                           pf::OPEN_EXISTING);
  if (existing != pf::INVALID_FILE_HANDLE) {
    pf::CloseHandle(existing);
  } else {
    pf::FileHandle created =
        pf::CreateFile(path, pf::GENERIC_WRITE, 0, pf::CREATE_ALWAYS, pf::FILE_ATTRIBUTE_NORMAL);
    if (created == pf::INVALID_FILE_HANDLE) return 1;
    // This handle was opened without sharing, so it has to be closed before the profile functions
    // can write to the same path.
    pf::CloseHandle(created);
    if (CreateHostRegistration(path) != 0) return 1;
  }
  WriteHostRegistrationValues(path, identity);
  return 0;
}

// The padding to three digits makes the text equal to the milliseconds since 1970. For
// 1700000000005000 microseconds the parts are 1700000000 and 5, giving "1700000000005"; without
// the padding the digits would shift.
std::string RegistrationTimeStamp() {
  int64_t micros = platform::FileTimeToUnixMicros(platform::GetSystemTimeAsFileTime());
  char text[40];
  std::snprintf(text, sizeof text, "%lld%03d", static_cast<long long>(micros / 1000000),
                static_cast<int>((micros / 1000) % 1000));
  return text;
}

void WriteRegistrationTimeStamp(const std::string& path) {
  if (path.empty()) return;
  std::string stamp = RegistrationTimeStamp();
  pf::WritePrivateProfileString("HEADER", "message_timestamp", stamp.c_str(), path);
}

}  // namespace xfrapi
