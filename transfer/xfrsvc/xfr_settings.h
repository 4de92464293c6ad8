// Pure rules of the transfer service's settings and policy status: the interval clamp, the
// subdirectory check, the credentials cut from texts that leave the service, and the policy
// counter check of downloaded policies. No policy access, no locks: callable from any thread.
#ifndef TRANSFER_XFRSVC_XFR_SETTINGS_H_
#define TRANSFER_XFRSVC_XFR_SETTINGS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace xfrsvc {

// The largest interval (hundredths of a second) whose wait in milliseconds (× 10) fits 31 bits.
inline constexpr uint32_t kMaxInterval = 21474836;

// A policy or submitter interval taken as unsigned and clamped to 0..kMaxInterval (so a negative
// value becomes kMaxInterval).
uint32_t ClampInterval(int64_t value);
uint32_t ClampInterval(uint32_t value);

// A package or spool subdirectory from the policy: true unless a path component is "..".
bool SubdirectoryAllowed(std::string_view sub);

// The text with the "user:password@" of a URL's authority (or of a bare "user:pw@host") cut out;
// texts without one come back unchanged. Used on every root or address that leaves the service
// (alerts, the alternate set).
std::string WithoutCredentials(std::string_view text);

std::string LowerAscii(std::string text);

// Overwrites a secret text before its memory is released, and empties it.
void WipeSecret(std::string* text);
// Replaces a secret text, overwriting the old one first.
void ReplaceSecret(std::string* field, std::string value);

// Results of CheckPolicyCounter.
inline constexpr int kCounterNewer = 0;
inline constexpr int kCounterMissing = 1;
inline constexpr int kCounterEqual = 7;
inline constexpr int kCounterOlder = 9;

// Finds "END SIGNATURE" within the `length` bytes of `block` (never beyond: the block has no
// NUL), skips the rest of that line and the whole next line, and takes the leading decimal digits
// of the line after, leading zeros dropped, as the new counter. No block, no marker or a missing
// line end: kCounterMissing. Against `stored` (as stored, leading zeros kept): fewer digits is
// older, more is newer, the same number compares byte by byte; an empty stored counter is older
// than any counter with digits. On kCounterNewer *digits receives the new counter.
int CheckPolicyCounter(const void* block, size_t length, const std::string& stored,
                       std::string* digits);

}  // namespace xfrsvc

#endif  // TRANSFER_XFRSVC_XFR_SETTINGS_H_
