// Windows networking over the host: the computer name, the network's containers and NETAPI32's
// domain controller and account list. See net.h for what each call answers.
#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/base/base.h"
#include "platform/loader/loader.h"
#include "platform/net/net.h"
#include "platform/text/text.h"

namespace platform {
namespace net {
namespace {

constexpr char kProvider[] = "Morvask Network";

std::mutex g_network_mu;
std::shared_ptr<const FakeNetwork> g_network;  // guarded by g_network_mu

std::shared_ptr<const FakeNetwork> TestNetwork() {
  std::lock_guard<std::mutex> lock(g_network_mu);
  return g_network;
}

std::optional<std::string> HostComputerName() {
  std::string host;
  if (!GetLocalHostName(&host)) return std::nullopt;
  host = host.substr(0, host.find('.'));
  if (host.empty()) return std::nullopt;
  host = text::ToUpper(host);
  if (host.size() > MAX_COMPUTERNAME_LENGTH) host.resize(MAX_COMPUTERNAME_LENGTH);
  return host;
}

// The host's DNS domain: after the first dot of its name, or of the resolver's canonical name.
std::string HostDomain() {
  std::string host;
  if (!GetLocalHostName(&host)) return "WORKGROUP";
  size_t dot = host.find('.');
  if (dot == std::string::npos) {
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) == 0 && list != nullptr) {
      if (list->ai_canonname != nullptr) host = list->ai_canonname;
      ::freeaddrinfo(list);
    }
    dot = host.find('.');
  }
  if (dot == std::string::npos || dot + 1 >= host.size()) return "WORKGROUP";
  return host.substr(dot + 1);
}

std::vector<FakeNetwork::Account> HostAccounts() {
  // getpwent keeps one cursor per process.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  std::vector<FakeNetwork::Account> accounts;
  ::setpwent();
  while (passwd* pw = ::getpwent()) {
    FakeNetwork::Account a;
    a.name = pw->pw_name != nullptr ? pw->pw_name : "";
    std::string gecos = pw->pw_gecos != nullptr ? pw->pw_gecos : "";
    a.full_name = gecos.substr(0, gecos.find(','));
    a.user_id = pw->pw_uid;
    if (!a.name.empty()) accounts.push_back(std::move(a));
  }
  ::endpwent();
  return accounts;
}

// The network as a test or the host gives it. Accounts are read only when asked for.
FakeNetwork CurrentNetwork(bool with_accounts) {
  if (auto fake = TestNetwork()) return *fake;
  FakeNetwork n;
  n.providers = {kProvider};
  std::string domain = HostDomain();
  n.domains = {domain};
  n.computer_name = HostComputerName();
  if (n.computer_name) {
    std::string server = "\\\\" + *n.computer_name;
    n.controllers[domain] = server;
    if (with_accounts) n.servers[server] = HostAccounts();
    else n.servers[server] = {};
  }
  return n;
}

}  // namespace

struct NetEnumTag {
  std::vector<std::string> names;
  uint32_t display_type = 0;
  size_t next = 0;
};

namespace {
std::mutex g_enum_mu;
std::vector<NetEnumTag*> g_enums;  // open enumerations, guarded by g_enum_mu

bool IsOpen(NetEnumTag* e) {
  return std::find(g_enums.begin(), g_enums.end(), e) != g_enums.end();
}
}  // namespace

int GetComputerNameA(char* buffer, uint32_t* size) {
  if (size == nullptr || (buffer == nullptr && *size != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::optional<std::string> name = CurrentNetwork(false).computer_name;
  if (!name || name->empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  if (*size < name->size() + 1) {
    *size = static_cast<uint32_t>(name->size() + 1);
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return 0;
  }
  std::memcpy(buffer, name->c_str(), name->size() + 1);
  *size = static_cast<uint32_t>(name->size());
  return 1;
}

uint32_t WNetOpenEnumA(uint32_t scope, uint32_t /*type*/, uint32_t /*usage*/,
                       const NETRESOURCEA* container, HANDLE_NETENUM* handle) {
  if (handle == nullptr) return ERROR_INVALID_PARAMETER;
  *handle = nullptr;
  if (scope != RESOURCE_GLOBALNET) return ERROR_NOT_SUPPORTED;
  FakeNetwork n = CurrentNetwork(false);
  auto e = std::make_unique<NetEnumTag>();
  bool top = container == nullptr ||
             ((container->lpRemoteName == nullptr || container->lpRemoteName[0] == '\0') &&
              (container->lpProvider == nullptr || container->lpProvider[0] == '\0'));
  if (top) {
    if (n.providers_fail) return ERROR_NO_NETWORK;
    e->names = n.providers;
    e->display_type = RESOURCEDISPLAYTYPE_NETWORK;
  } else {
    const char* named = container->lpRemoteName != nullptr && container->lpRemoteName[0] != '\0'
                            ? container->lpRemoteName
                            : container->lpProvider;
    if (!n.providers.empty() && n.providers.front() == named) e->names = n.domains;
    e->display_type = RESOURCEDISPLAYTYPE_DOMAIN;
  }
  std::lock_guard<std::mutex> lock(g_enum_mu);
  g_enums.push_back(e.get());
  *handle = e.release();
  return NO_ERROR;
}

uint32_t WNetEnumResourceA(HANDLE_NETENUM handle, uint32_t* count, void* buffer,
                           uint32_t* buffer_size) {
  if (count == nullptr || buffer_size == nullptr || (buffer == nullptr && *buffer_size != 0)) {
    return ERROR_INVALID_PARAMETER;
  }
  std::lock_guard<std::mutex> lock(g_enum_mu);
  if (!IsOpen(handle)) return ERROR_INVALID_HANDLE;
  if (handle->next >= handle->names.size()) return ERROR_NO_MORE_ITEMS;
  const bool provider_level = handle->display_type == RESOURCEDISPLAYTYPE_NETWORK;
  // Each entry: its record, its remote name and its provider.
  auto need = [&](const std::string& name) {
    return sizeof(NETRESOURCEA) + name.size() + 1 + sizeof kProvider;
  };
  uint32_t wanted = *count;
  size_t fit = 0, bytes = 0;
  for (size_t k = handle->next; k < handle->names.size() && fit < wanted; ++k) {
    if (bytes + need(handle->names[k]) > *buffer_size) break;
    bytes += need(handle->names[k]);
    ++fit;
  }
  if (fit == 0) {
    *buffer_size = static_cast<uint32_t>(need(handle->names[handle->next]));
    return ERROR_MORE_DATA;
  }
  auto* records = static_cast<NETRESOURCEA*>(buffer);
  char* strings = static_cast<char*>(buffer) + fit * sizeof(NETRESOURCEA);
  auto put = [&](const std::string& s) {
    char* at = strings;
    std::memcpy(at, s.c_str(), s.size() + 1);
    strings += s.size() + 1;
    return at;
  };
  for (size_t k = 0; k < fit; ++k) {
    const std::string& name = handle->names[handle->next + k];
    NETRESOURCEA r;
    r.dwScope = RESOURCE_GLOBALNET;
    r.dwType = RESOURCETYPE_ANY;
    r.dwDisplayType = handle->display_type;
    r.dwUsage = RESOURCEUSAGE_CONTAINER;
    r.lpRemoteName = put(name);
    r.lpProvider = provider_level ? r.lpRemoteName : put(kProvider);
    records[k] = r;
  }
  handle->next += fit;
  *count = static_cast<uint32_t>(fit);
  return NO_ERROR;
}

uint32_t WNetCloseEnum(HANDLE_NETENUM handle) {
  std::lock_guard<std::mutex> lock(g_enum_mu);
  auto it = std::find(g_enums.begin(), g_enums.end(), handle);
  if (it == g_enums.end()) return ERROR_INVALID_HANDLE;
  g_enums.erase(it);
  delete handle;
  return NO_ERROR;
}

namespace {

std::string Narrow(const char16_t* s) {
  if (s == nullptr) return std::string();
  std::u16string_view view(s);
  std::string out;
  if (!text::WideToMultiByte(text::CP_UTF8, view, &out)) return std::string();
  return out;
}

std::u16string Wide(const std::string& s) {
  std::u16string out;
  if (!text::MultiByteToWide(text::CP_UTF8, s, &out)) out.clear();
  return out;
}

// NETAPI32 buffers: one allocation each, with an aligned header, so NetApiBufferFree finds the block.
void* AllocateNetBuffer(size_t size) {
  auto* block = static_cast<size_t*>(std::calloc(1, size + sizeof(std::max_align_t)));
  if (block == nullptr) return nullptr;
  *block = size;
  return reinterpret_cast<char*>(block) + sizeof(std::max_align_t);
}

}  // namespace

uint32_t NetApiBufferFree(void* buffer) {
  if (buffer == nullptr) return NERR_Success;
  char* block = static_cast<char*>(buffer) - sizeof(std::max_align_t);
  std::free(block);
  return NERR_Success;
}

uint32_t NetGetDCName(const char16_t* server, const char16_t* domain, uint8_t** buffer) {
  if (buffer == nullptr) return ERROR_INVALID_PARAMETER;
  *buffer = nullptr;
  if (server != nullptr && server[0] != 0) return ERROR_BAD_NETPATH;
  FakeNetwork n = CurrentNetwork(false);
  std::string wanted = Narrow(domain);
  if (wanted.empty() && !n.domains.empty()) wanted = n.domains.front();
  std::string controller;
  for (const auto& [name, dc] : n.controllers) {
    if (text::CompareNoCase(name, wanted) == 0) controller = dc;
  }
  if (controller.empty()) return NERR_DCNotFound;
  std::u16string wide = Wide(controller);
  void* out = AllocateNetBuffer((wide.size() + 1) * sizeof(char16_t));
  if (out == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  std::memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
  *buffer = static_cast<uint8_t*>(out);
  return NERR_Success;
}

uint32_t NetQueryDisplayInformation(const char16_t* server, uint32_t level, uint32_t index,
                                    uint32_t /*entries*/, uint32_t preferred, uint32_t* count,
                                    void** buffer) {
  if (count == nullptr || buffer == nullptr) return ERROR_INVALID_PARAMETER;
  *count = 0;
  *buffer = nullptr;
  if (level != 1) return ERROR_INVALID_LEVEL;
  FakeNetwork n = CurrentNetwork(true);
  std::string name = Narrow(server);
  if (name.empty() && n.computer_name) name = "\\\\" + *n.computer_name;
  const std::vector<FakeNetwork::Account>* accounts = nullptr;
  for (const auto& [s, list] : n.servers) {
    if (text::CompareNoCase(s, name) == 0) accounts = &list;
  }
  if (accounts == nullptr) return ERROR_BAD_NETPATH;
  if (index >= accounts->size()) return NERR_Success;
  // About 64 bytes an entry, as NETAPI32 fills its preferred size; at least one, at most 100.
  size_t take = std::clamp<size_t>(preferred / 64, 1, 100);
  take = std::min(take, accounts->size() - index);
  std::vector<std::u16string> texts;
  size_t text_bytes = 0;
  for (size_t k = 0; k < take; ++k) {
    const auto& a = (*accounts)[index + k];
    for (const std::string* s : {&a.name, &a.comment, &a.full_name}) {
      texts.push_back(Wide(*s));
      text_bytes += (texts.back().size() + 1) * sizeof(char16_t);
    }
  }
  void* out = AllocateNetBuffer(take * sizeof(NET_DISPLAY_USER) + text_bytes);
  if (out == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  auto* records = static_cast<NET_DISPLAY_USER*>(out);
  auto* strings = reinterpret_cast<char16_t*>(records + take);
  auto put = [&](const std::u16string& s) {
    char16_t* at = strings;
    std::memcpy(at, s.c_str(), (s.size() + 1) * sizeof(char16_t));
    strings += s.size() + 1;
    return at;
  };
  for (size_t k = 0; k < take; ++k) {
    NET_DISPLAY_USER r{};
    r.usri1_name = put(texts[3 * k]);
    r.usri1_comment = put(texts[3 * k + 1]);
    r.usri1_full_name = put(texts[3 * k + 2]);
    r.usri1_flags = 0x0200;  // UF_NORMAL_ACCOUNT
    r.usri1_user_id = (*accounts)[index + k].user_id;
    r.usri1_next_index = static_cast<uint32_t>(index + k + 1);
    records[k] = r;
  }
  *count = static_cast<uint32_t>(take);
  *buffer = out;
  return index + take < accounts->size() ? ERROR_MORE_DATA : NERR_Success;
}

std::map<std::string, void*> Netapi32Symbols() {
  return {
      {"NetGetDCName", reinterpret_cast<void*>(&NetGetDCName)},
      {"NetQueryDisplayInformation", reinterpret_cast<void*>(&NetQueryDisplayInformation)},
      {"NetApiBufferFree", reinterpret_cast<void*>(&NetApiBufferFree)},
  };
}

void RegisterNetapiBuiltins() { RegisterBuiltinLibrary("NETAPI32.DLL", Netapi32Symbols()); }

void SetNetworkForTesting(std::shared_ptr<const FakeNetwork> network) {
  std::lock_guard<std::mutex> lock(g_network_mu);
  g_network = std::move(network);
}

}  // namespace net
}  // namespace platform
