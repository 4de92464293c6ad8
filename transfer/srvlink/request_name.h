// The object names (URL path and query) of the management server's requests, and the checks on
// text that goes into a request line unescaped. Pure functions, thread-safe.
#ifndef TRANSFER_SRVLINK_REQUEST_NAME_H_
#define TRANSFER_SRVLINK_REQUEST_NAME_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace srvlink {

// An object name must be shorter than this.
inline constexpr size_t kMaxObjectName = 2058;

enum class Command { kGetVersion, kCompileName, kUploadPackage };

// A to Z, a to z, 0 to 9 and "-", "_", ".", "*" stay; every other byte becomes "%XX" (upper-case
// hexadecimal), a blank "%20".
std::string EscapeQueryText(std::string_view text);

// `url_path` (the connection's, "/" when empty) + "?MVMSCommand=" + the command, then for
// CompileName and UploadPackage "&Type=" type, "&Identity<i>=" each escaped identity,
// "&Encoding=UTF-8", and for an upload with a non-empty base name "&FileName=" and the escaped
// name. False (the request is refused) for a null identity or when the whole does not fit
// kMaxObjectName; identities and names are always escaped, never sent raw.
bool BuildObjectName(std::string_view url_path, Command command, uint16_t type,
                     uint16_t identity_count, const char* const* identities,
                     const char* base_name, std::string* out);

// True when `text` may stand in a request line as given: not empty, and without blanks, control
// characters (CR and LF among them), DEL or "#". Package names and counters come from the server
// and the policy and are sent unescaped, so they are checked instead.
bool IsSafeRequestText(std::string_view text);

}  // namespace srvlink

#endif  // TRANSFER_SRVLINK_REQUEST_NAME_H_
