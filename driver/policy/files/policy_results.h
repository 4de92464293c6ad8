// The store results that the signature, key and parameter readers report. They are the store's
// PolicyStoreResult numbers, repeated here so that these readers build without the store; the
// loader checks at compile time that both lists agree.
#ifndef DRIVER_POLICY_FILES_POLICY_RESULTS_H_
#define DRIVER_POLICY_FILES_POLICY_RESULTS_H_

#include <cstdint>

namespace policy {
namespace files {

inline constexpr int32_t kResultOk = 0;
inline constexpr int32_t kResultNoMemory = -4;
inline constexpr int32_t kResultKeyFileEmpty = -468;
inline constexpr int32_t kResultTextTooDeep = -470;
inline constexpr int32_t kResultTextTruncated = -471;
inline constexpr int32_t kResultTextSyntax = -472;
inline constexpr int32_t kResultTextVersion = -473;
inline constexpr int32_t kResultFileNotLoaded = -475;
inline constexpr int32_t kResultBadSignature = -476;
inline constexpr int32_t kResultNoPublicKey = -477;
inline constexpr int32_t kResultKeyNotDsa = -478;
inline constexpr int32_t kResultBadEncoding = -479;
inline constexpr int32_t kResultFileError = -480;
inline constexpr int32_t kResultNoResources = -509;

}  // namespace files
}  // namespace policy

#endif  // DRIVER_POLICY_FILES_POLICY_RESULTS_H_
