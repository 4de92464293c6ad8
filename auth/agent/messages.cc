/*
 * Turns a message number into text, preferring the localized source and falling back to the
 * built-in table. Each text handed out is stored in a slot and never freed, so callers may keep
 * the plain pointer even when the language changes. The source is called with no lock held here;
 * the mutex covers only copying the source and reading or changing the slots. Messages that take
 * arguments are recognized by comparing their content with these same texts.
 */
#include "auth/agent/messages.h"

#include <array>
#include <cstring>
#include <mutex>

#include "auth/agent/agent_log.h"
#include "auth/common/bounded_copy.h"

namespace credwarden {
namespace {

// The texts as the agent has always shown them, spelling included.
constexpr std::array<const char*, kMessageCount> kBuiltin = {
    "error",
    "connect",
    "already connected",
    "key",
    "there is no encryption key",
    "pincode",
    "no pincode for type of key found",
    "not found (not exported by provider)",
    "function",
    "no key (type,%s, usage,%s) found on token",
    "certificate",
    "no certificate for key found on token",
    "verify",
    "could not verify data",
    "sign",
    "could not sign data",
    "read",
    "could not read data object",
    "could not get certificate for key",
    "credential store",
    "error reading",
    "no entries found",
    "entry exists",
    "add entry",
    "error encrypting data with key",
    "error decrypting data with key",
    "no cached, loggedon sessions, with encryption keys exist",
    "no longer valid",
    "client key context",
    "pkcs#11 library",
    "not initialized",
    "Morvask Authentication Agent",
    "no encryption key provided",
    "Morvask GINA",
    "could not generate key from passphrase",
    "error changing passphrase",
    "no entries where reencryped",
    "user did not enter a pincode for key",
    "some entries where found, but could not be decrypted",
    "not allowed to store to common when smart card encryption is not used",
    "not allowed to connect, client with same oid already connected",
    "RSA key",
    "Passphrase generated key",
    "DSA key",
    "Unknown",
    "Digital Signature",
    "Data Enchipherment",
    "Morvask",
    "PIN Code",
    "PIN code for this smart card:",
    "Hardware slot to use:",
    "OK",
    "Cancel",
    "no pincode  for key (type=%s, usage=%s) found",
    "no certificate for key (type=%s, usage=%s) found on token",
    "Your PIN code has expired! Please change the PIN code and retry!",
    "Your PIN code is locked! Information on the smart card is not accessible when the smart card "
    "is locked! Contact your smart card issuer or your administrator to unlock the smart card!",
    "The PIN code you entered is invalid! Please enter the correct PIN code.",
    "Morvask Authentication Agent",
    "Authentication",
    "Not Authenticated",
};

// Slots hold the text handed out; a slot changes at most from the built-in text to the localized
// one (each text is kept for the life of the process, so a pointer handed out stays valid).
struct Slots {
  std::mutex mutex;
  // Null until the message is first asked for.
  std::array<const std::string*, kMessageCount> current{};
  LocalizedStringSource source;
};

Slots& TheSlots() {
  static Slots* slots = new Slots;  // lives for the process: handed-out texts must stay valid
  return *slots;
}

}  // namespace

const char* BuiltinMessage(uint32_t number) {
  return number < kMessageCount ? kBuiltin[number] : nullptr;
}

// An empty source is allowed: messages not asked for before then get their built-in text.
void SetLocalizedStringSource(LocalizedStringSource source) {
  Slots& slots = TheSlots();
  std::lock_guard<std::mutex> hold(slots.mutex);
  slots.source = std::move(source);
}

const char* MessageText(uint32_t number) {
  if (number >= kMessageCount) {
    CW_WARN("WARNING: load string id=%u not a valid string revert to last", number);
    // Replaced before any indexing, so the array accesses below stay in range as long as
    // kFallbackMessage is below kMessageCount.
    number = kFallbackMessage;
  }
  CW_TRACE("load string id=%u", number);
  Slots& slots = TheSlots();
  LocalizedStringSource source;
  {
    std::lock_guard<std::mutex> hold(slots.mutex);
    // Copied so that the source can be called without the lock; a slow lookup then blocks no other
    // thread, and SetLocalizedStringSource may replace the original meanwhile.
    source = slots.source;
  }
  std::optional<std::string> localized;
  if (source) localized = source(number);
  std::lock_guard<std::mutex> hold(slots.mutex);
  if (localized) {
    // Cut before the comparison below. A longer text compared uncut would never equal the stored
    // one, and every request would allocate a new string.
    std::string text = CutBounded(*localized, 255);
    CW_TRACE("loaded string id=%u, len=%zu", number, text.size());
    const std::string* cur = slots.current[number];
    // The string replaced here stays allocated because a caller may still hold its pointer. An
    // equal text keeps its string, so repeated requests for one language allocate nothing.
    if (cur == nullptr || *cur != text) slots.current[number] = new std::string(text);
  } else if (slots.current[number] == nullptr) {
    slots.current[number] = new std::string(kBuiltin[number]);
  }
  return slots.current[number]->c_str();
}

bool IsMessageWithArguments(const char* text) {
  if (text == nullptr) return false;
  // The messages whose text holds two "%s" of its own, such as 9, "no key (type,%s, usage,%s)
  // found on token".
  for (uint32_t n : {9u, 53u, 54u}) {
    // Compared by content, since the pointer may be to the built-in literal or to a slot's copy.
    // The built-in text is checked even when a localized one is current, because the caller may
    // have fetched its text before the language was loaded.
    if (std::strcmp(text, kBuiltin[n]) == 0) return true;
    Slots& slots = TheSlots();
    std::lock_guard<std::mutex> hold(slots.mutex);
    if (slots.current[n] != nullptr && *slots.current[n] == text) return true;
  }
  return false;
}

}  // namespace credwarden
