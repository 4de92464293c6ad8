// The parts of a server URL that a pool entry keeps: scheme, host, port, user name, password, path
// and extra information (query and fragment). Escape sequences in the user name and password are
// decoded; the path is kept as given, since it goes back into request lines.
#ifndef TRANSFER_SRVLINK_URL_PARTS_H_
#define TRANSFER_SRVLINK_URL_PARTS_H_

#include <cstdint>
#include <string>

#include "transfer/srvlink/secret.h"

namespace srvlink {

inline constexpr size_t kMaxScheme = 6;
inline constexpr size_t kMaxHost = 255;
inline constexpr size_t kMaxUser = 127;
inline constexpr size_t kMaxPassword = 127;
inline constexpr size_t kMaxUrlPath = 2047;
inline constexpr size_t kMaxExtra = 259;

struct UrlParts {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // without brackets for an IPv6 address
  uint16_t port = 0;
  std::string user;
  SecretString password;
  std::string path;    // "/" when the URL has none
  std::string extra;

  // scheme "://" host ":" port, with brackets around an IPv6 host: the front of request URLs.
  // Never holds the user name or password.
  std::string Origin() const;
};

// Splits `url`. False with an internet client code in *error (12005 invalid URL, 12006 a scheme
// other than http or https) when it cannot be split or a part is longer than the limits above.
bool SplitUrl(const char* url, UrlParts* parts, uint32_t* error);

}  // namespace srvlink

#endif  // TRANSFER_SRVLINK_URL_PARTS_H_
