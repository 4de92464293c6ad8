// The agent's 61 message texts (numbers 0 to 60), which error traces and the provider's dialogs
// use, and which the language resource library may replace number by number.
#ifndef AUTH_AGENT_MESSAGES_H_
#define AUTH_AGENT_MESSAGES_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace credwarden {

inline constexpr uint32_t kMessageCount = 61;
inline constexpr uint32_t kFallbackMessage = 58;

// The built-in English text of `number` (0..60); null above 60.
const char* BuiltinMessage(uint32_t number);

// host_get_message_text: the slot's text for `number`, localized when the language library has
// it; a number above 60 is logged and replaced by 58. The text stays valid for the life of the
// process. Thread-safe.
const char* MessageText(uint32_t number);

// Where localized texts come from (the language library): the string of that number, at most 255
// characters, or nullopt. Empty: none. Thread-safe.
using LocalizedStringSource = std::function<std::optional<std::string>(uint32_t number)>;
void SetLocalizedStringSource(LocalizedStringSource source);

// True when `text` is one of the message texts that take two "%s" arguments (9, 53, 54), as built
// in or as the current slot holds it.
bool IsMessageWithArguments(const char* text);

}  // namespace credwarden

#endif  // AUTH_AGENT_MESSAGES_H_
