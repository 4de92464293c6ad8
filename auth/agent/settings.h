// The agent's settings: four policy values, read at the agent link's start and at every policy
// change, and the lookups the provider makes through the host services. Row lookups compare the
// identifier text exactly. The table is written on the main thread (re-reads, callbacks set by the
// provider) and read from any thread: one lock guards it; texts handed out are the row's own
// buffer, which keeps its address.
#ifndef AUTH_AGENT_SETTINGS_H_
#define AUTH_AGENT_SETTINGS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "auth/common/credwarden_plugin.h"

namespace credwarden {

inline constexpr char kOidUseMvgina[] = "1.3.6.1.4.1.7392.11.1.24.10";
inline constexpr char kOidCachePin[] = "1.3.6.1.4.1.7392.11.1.24.30.22";
inline constexpr char kOidLanguage[] = "1.3.6.1.4.1.7392.11.1.2";
inline constexpr char kOidPkcsProviderName[] = "1.3.6.1.4.1.7392.11.1.24.30.25";
inline constexpr char kOidVersionValue[] = "1.3.6.1.4.1.7392.11.2.24.30.1";
inline constexpr char kOidStartTimeValue[] = "1.3.6.1.4.1.7392.11.2.24.30.2";

enum SettingIndex { kUseMvgina = 0, kCachePin = 1, kLanguage = 2, kPkcsProviderName = 3 };

// Puts every row back to its default and drops the callbacks (start of the agent, tests).
void ResetSettings();

// host_get_setting_string: the row's text, or null (no row, or a number row).
const char* SettingString(const char* oid);
// host_get_setting_int: the row's number, 0 for a text row, -1 without a row.
int32_t SettingInt(const char* oid);
// host_set_setting_callback.
void SetSettingCallback(const char* oid, credwarden_callback_fn function, void* context);

int32_t UseMvgina();
std::string LanguageSetting();
std::string PkcsProviderName();

// The policy's side of a re-read.
struct PolicyAccess {
  // The text of a policy value, or nullopt when it cannot be read.
  std::function<std::optional<std::string>(const char* oid)> read;
  // Writes a text value; false when it fails.
  std::function<bool(const char* oid, const std::string& text)> write;
};

// reread_policies, up to the installs: reads every row (a failed read gives -1 or empty), runs the
// rows' change callbacks.
void RereadSettings(const PolicyAccess& policy);

}  // namespace credwarden

#endif  // AUTH_AGENT_SETTINGS_H_
