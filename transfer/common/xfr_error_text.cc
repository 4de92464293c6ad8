/*
 * Turns a numeric error detail into an English sentence by binary search in one constant table.
 * The table holds both the low system codes and the internet client codes from 12001 up, so a
 * single lookup serves file, share, memory and HTTP failures alike. A check at compile time guards
 * the ascending order the search depends on, so a misplaced row stops the build instead of hiding
 * a text. Values are matched exactly, and one without a row gives an empty string, which leaves
 * the caller to decide what to show.
 */
#include "transfer/common/xfr_error_text.h"

#include <algorithm>
#include <iterator>

namespace xfr {

namespace {

// One row of the table. Both members can be constant-initialised, which lets the table be
// constexpr and its order be checked while compiling.
struct MessageEntry {
  uint32_t value;
  // Points at a string literal without the closing line break. XfrErrorMessageText appends that,
  // so a new row must not bring its own.
  const char* text;
};

// Sorted by value.
constexpr MessageEntry kMessages[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough storage is available to process this command."},
    {14, "Not enough storage is available to complete this operation."},
    {15, "The system cannot find the drive specified."},
    {17, "The system cannot move the file to a different disk drive."},
    {21, "The device is not ready."},
    {29, "The system cannot write to the specified device."},
    {30, "The system cannot read from the specified device."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by another process."},
    {33, "The process cannot access the file because another process has locked a portion of the "
         "file."},
    {38, "Reached the end of the file."},
    {50, "The request is not supported."},
    {51, "The remote computer is not available."},
    {53, "The network path was not found."},
    {54, "The network is busy."},
    {58, "The specified server cannot perform the requested operation."},
    {59, "An unexpected network error occurred."},
    {64, "The specified network name is no longer available."},
    {65, "Network access is denied."},
    {67, "The network name cannot be found."},
    {80, "The file exists."},
    {85, "The local device name is already in use."},
    {86, "The specified network password is not correct."},
    {87, "The parameter is incorrect."},
    {112, "There is not enough space on the disk."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {161, "The specified path is invalid."},
    {183, "Cannot create a file when that file already exists."},
    {206, "The filename or extension is too long."},
    {234, "More data is available."},
    {995, "The I/O operation has been aborted because of either a thread exit or an application "
          "request."},
    {1219, "Multiple connections to a server or shared resource by the same user, using more than "
           "one user name, are not allowed."},
    {1222, "The network is not present or not started."},
    {1231, "The network location cannot be reached."},
    {1326, "Logon failure: unknown user name or bad password."},
    {1460, "This operation returned because the timeout period expired."},
    {kInetOutOfHandles, "No more handles could be generated at this time."},
    {kInetTimeout, "The operation timed out."},
    {kInetInternalError, "An internal error occurred in the internet client."},
    {kInetInvalidUrl, "The URL is invalid."},
    {kInetUnrecognizedScheme, "The URL does not use a recognized protocol."},
    {kInetNameNotResolved, "The server name or address could not be resolved."},
    {kInetInvalidOption, "An invalid option value was specified."},
    {kInetLoginFailure, "The login attempt failed."},
    {kInetOperationCancelled, "The operation was canceled."},
    {kInetIncorrectHandleState, "The operation is not valid in the handle's current state."},
    {kInetCannotConnect, "A connection with the server could not be established."},
    {kInetConnectionAborted, "The connection with the server was terminated abnormally."},
    {kInetConnectionReset, "The connection with the server was reset."},
    {kInetCertDateInvalid, "The date in the server's certificate is invalid or has expired."},
    {kInetCertNameInvalid, "The host name in the server's certificate is invalid or does not "
                           "match."},
    {kInetClientCertNeeded, "The server requires a client certificate."},
    {kInetInvalidCa, "The server's certificate was issued by an authority that is not trusted."},
    {kInetHeaderNotFound, "The requested header was not found."},
    {kInetInvalidServerResponse, "The server returned an invalid or unrecognized response."},
    {kInetSecureChannelError, "An error occurred in the secure channel support."},
    {kInetCertInvalid, "The server's certificate is invalid."},
    {kInetCertRevoked, "The server's certificate has been revoked."},
};

// lower_bound halves the range on the assumption of ascending values, so a row out of place, say
// 33 before 32, could make listed values impossible to find. The condition is only that no row is
// smaller than the one before it: a repeated value passes, and the lookup then reaches the first
// of its rows.
static_assert(std::is_sorted(std::begin(kMessages), std::end(kMessages),
                             [](const MessageEntry& a, const MessageEntry& b) {
                               return a.value < b.value;
                             }));

}  // namespace

std::string XfrErrorMessageText(uint32_t value) {
  // Finds the first row whose value is not below the argument. For 32 that is its own row; for 7,
  // which has no row, it is the row of 8; for 12171, above the last row, it is the end.
  auto it = std::lower_bound(std::begin(kMessages), std::end(kMessages), value,
                             [](const MessageEntry& e, uint32_t v) { return e.value < v; });
  // The end is tested first because it must not be dereferenced. The second test drops a neighbour
  // such as 8 found for 7, so no value is given another's text.
  if (it == std::end(kMessages) || it->value != value) return std::string();
  return std::string(it->text) + "\r\n";
}

}  // namespace xfr
