#include "platform/net/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace platform {
namespace net {

bool GetLocalHostName(std::string* name) {
  name->clear();
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return false;
  *name = buffer;
  return !name->empty();
}

bool ResolveIPv4(const std::string& name, std::vector<std::string>* addresses) {
  addresses->clear();
  if (name.empty()) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return false;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addr == nullptr) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
    if (std::find(addresses->begin(), addresses->end(), text) == addresses->end()) {
      addresses->push_back(text);
    }
  }
  return !addresses->empty();
}

std::string CanonicalName(const std::string& name) {
  if (name.empty()) return std::string();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* list = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) {
    return std::string();
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);
  return list->ai_canonname != nullptr ? list->ai_canonname : std::string();
}

bool InterfaceIPv4Addresses(bool with_loopback, std::vector<std::string>* addresses) {
  addresses->clear();
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) != 0) return false;
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(interfaces, &::freeifaddrs);
  for (ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
    if (!with_loopback && IsLoopbackIPv4(text)) continue;
    if (std::find(addresses->begin(), addresses->end(), text) == addresses->end()) {
      addresses->push_back(text);
    }
  }
  return true;
}

bool IsLoopbackIPv4(const std::string& dotted) {
  in_addr ip{};
  return ::inet_pton(AF_INET, dotted.c_str(), &ip) == 1 && (ntohl(ip.s_addr) >> 24) == 127;
}

std::string LocalHostFirstIPv4() {
  std::string host;
  std::vector<std::string> addresses;
  if (!GetLocalHostName(&host) || !ResolveIPv4(host, &addresses)) return std::string();
  return addresses.front();
}

}  // namespace net
}  // namespace platform
