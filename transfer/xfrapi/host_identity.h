// How the workstation is known on the network (WINS name, DNS name, addresses, DHCP flag), and
// the host registration file "HOST.HRG" that the management side reads when it does not know the
// host yet.
//
// All functions may run on several threads at once; they keep no state of their own.
#ifndef TRANSFER_XFRAPI_HOST_IDENTITY_H_
#define TRANSFER_XFRAPI_HOST_IDENTITY_H_

#include <string>
#include <string_view>

namespace xfrapi {

// Longest text of the identity (and of every path of the library), without the NUL.
inline constexpr size_t kMaxText = 1039;

struct HostIdentity {
  std::string wins_name;     // lower case; the system's computer name when WINS has no answer
  std::string dns_name;      // empty unless it passes IsValidDnsName
  std::string ip_addresses;  // dotted quads, one blank between
  bool dhcp = true;          // set also when it cannot be determined
};

// Works the identity out from CurrentHostSystem() and the registry (DHCP rules by Windows
// flavor). Returns 0; 3 when nothing usable was found (no WINS name, and either DHCP is set or
// there is neither a DNS name nor an address).
int DetermineHostIdentity(HostIdentity* identity);

// The DHCP flag from HKEY_LOCAL_MACHINE as the running Windows flavor keeps it.
bool ReadDhcpFlag();

// Labels of letters and digits with "-" and "_" inside, single dots between, no label of 64 or
// more letters and digits, shorter than 256 characters.
bool IsValidDnsName(std::string_view name);

// "HOST.HRG" in the package directory.
std::string HostRegistrationPath(std::string_view package_directory);

// Writes the three sections with one empty key each. 0, or 6 when one cannot be written.
int CreateHostRegistration(const std::string& path);
// Writes the values in their order (message_timestamp "0"). 0, or 6 at the first failure.
int WriteHostRegistrationValues(const std::string& path, const HostIdentity& identity);
// Creates the file (and its sections) when it does not exist, then writes the values. 0, or 1
// when the file or its sections cannot be made.
int WriteHostRegistrationFile(const std::string& path, const HostIdentity& identity);

// The current time as "%d%03d": seconds since 1970 and three digits of milliseconds.
std::string RegistrationTimeStamp();
// Writes HEADER/message_timestamp of the registration file `path` as RegistrationTimeStamp().
void WriteRegistrationTimeStamp(const std::string& path);

}  // namespace xfrapi

#endif  // TRANSFER_XFRAPI_HOST_IDENTITY_H_
