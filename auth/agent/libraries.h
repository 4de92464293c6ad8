// The libraries the agent loads on first use (language library, certificate library, crypto
// library), their probe at start-up, and the language resource library it keeps for the host
// services and messages.
#ifndef AUTH_AGENT_LIBRARIES_H_
#define AUTH_AGENT_LIBRARIES_H_

#include <string>

#include "auth/common/delay_load.h"

namespace credwarden {

DelayLoadLibrary& LanguageLibrary();
DelayLoadLibrary& CertificateLibrary();
DelayLoadLibrary& CryptoLibrary();

// Probes, in order, one function of each library the agent needs: the policy library and the
// agent client library (linked into the program, so present when it runs), then the language,
// certificate and crypto libraries. 0 done; 1 or 2 as DelayLoadProbe, the names in *failed.
int ProbeAgentLibraries(DelayLoadResult* failed);

// True for a language code the agent takes from the policy: 1 to 8 ASCII letters or digits.
bool IsPlainLanguageCode(const std::string& code);

// load_language_dll: registers "<base>.<language>" (ENG when the language is empty or not a plain
// code; ENG again when the language's library is missing) and makes it the source of localized
// strings and dialogs, replacing the earlier one. False when neither loads: the built-in texts
// stay in use.
bool LoadLanguageLibrary(const std::string& base, const std::string& language);
// Drops the language library (shut-down).
void UnloadLanguageLibrary();

}  // namespace credwarden

#endif  // AUTH_AGENT_LIBRARIES_H_
