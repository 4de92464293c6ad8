/*
 * Looks up functions in three delay-loaded libraries and keeps one registered language handle as
 * the source of localized strings and dialogs. Loading registers a new handle, swaps it in under
 * the mutex, unregisters the old one and then gives the lookup functions to the messages and host
 * services; unloading withdraws those functions before it drops the handle. A lookup that finds no
 * handle or no library function reports no text, and message texts then fall back to those already
 * held.
 */
#include "auth/agent/libraries.h"

#include <cstring>
#include <mutex>
#include <optional>

#include "auth/agent/agent_log.h"
#include "auth/agent/host_services.h"
#include "auth/agent/messages.h"
#include "platform/text/text.h"
#include "suite/lib/langlib/langlib.h"

namespace credwarden {
namespace {

// These values index the name list in LanguageLibrary(), so both must keep the same order:
// kMvldGetDialog is 5 and picks the sixth name.
enum LanguageFunction {
  kMvldDelayLoadInitialize,
  kMvldRegisterByName,
  kMvldUnregister,
  kMvldGetString,
  kMvldGetStringLength,
  kMvldGetDialog,
};

using RegisterFn = int (*)(const char*, const char*, MVLD_HANDLE*);
using UnregisterFn = int (*)(MVLD_HANDLE*);
using GetStringFn = int (*)(MVLD_HANDLE, unsigned, char*, int);
using GetLengthFn = int (*)(MVLD_HANDLE, unsigned);
using GetDialogFn = int (*)(MVLD_HANDLE, unsigned, const void**);

std::mutex g_language_mutex;
MVLD_HANDLE g_language = nullptr;

std::optional<std::string> LocalizedString(uint32_t id) {
  // Held through both library calls, so the handle cannot be swapped out and unregistered between
  // reading the length and reading the text.
  std::lock_guard<std::mutex> hold(g_language_mutex);
  if (g_language == nullptr) return std::nullopt;
  try {
    int length = LanguageLibrary().Get<GetLengthFn>(kMvldGetStringLength)(g_language, id);
    // An empty string counts as missing, so the caller uses its own text instead of showing a
    // blank.
    if (length <= 0) return std::nullopt;
    // One more than the length, for the terminator: a text of 6 characters gets a buffer of 7.
    std::string text(static_cast<size_t>(length) + 1, '\0');
    if (LanguageLibrary().Get<GetStringFn>(kMvldGetString)(g_language, id, text.data(),
                                                           static_cast<int>(text.size())) !=
        MVLD_OK)
      return std::nullopt;
    // Cuts at the first null byte; otherwise the terminator would count as part of the string and
    // spoil comparisons.
    text.resize(std::strlen(text.c_str()));
    return text;
  } catch (const DelayLoadError&) {
    return std::nullopt;
  }
}

const void* LocalizedDialog(uint32_t id) {
  std::lock_guard<std::mutex> hold(g_language_mutex);
  if (g_language == nullptr) return nullptr;
  const void* resource = nullptr;
  try {
    if (LanguageLibrary().Get<GetDialogFn>(kMvldGetDialog)(g_language, id, &resource) != MVLD_OK)
      return nullptr;
  } catch (const DelayLoadError&) {
    return nullptr;
  }
  return resource;
}

// A library that cannot be loaded and a language that it does not register both give false, so the
// caller can try ENG in either case.
bool TryLoad(const std::string& base, const std::string& language, MVLD_HANDLE* handle) {
  try {
    return LanguageLibrary().Get<RegisterFn>(kMvldRegisterByName)(base.c_str(), language.c_str(),
                                                                  handle) == MVLD_OK;
  } catch (const DelayLoadError&) {
    return false;
  }
}

}  // namespace

DelayLoadLibrary& LanguageLibrary() {
  // Created on the first call and never destroyed, so code that runs during process exit can still
  // use it.
  static DelayLoadLibrary* library = new DelayLoadLibrary(
      "langlib", {"MVLD_DelayLoadInitialize", "MVLD_RegisterLanguageHandleByName",
                  "MVLD_UnregisterLanguageHandle", "MVLD_GetStringResource",
                  "MVLD_GetStringResourceLength", "MVLD_GetDialogResource"});
  return *library;
}

DelayLoadLibrary& CertificateLibrary() {
  static DelayLoadLibrary* library = new DelayLoadLibrary("certkit", {"ssh_x509_cert_allocate"});
  return *library;
}

DelayLoadLibrary& CryptoLibrary() {
  static DelayLoadLibrary* library = new DelayLoadLibrary("cryptolib", {"MVCLDelayLoadInitialize"});
  return *library;
}

int ProbeAgentLibraries(DelayLoadResult* failed) {
  // policylib's QmpInitLibrary and agentlib's MVMADelayLoadInitialize are linked into the program:
  // the system's loader has found them before the program ran.
  struct Probe {
    DelayLoadLibrary* library;
    size_t index;
  };
  for (Probe p : {Probe{&LanguageLibrary(), kMvldDelayLoadInitialize},
                  Probe{&CertificateLibrary(), 0}, Probe{&CryptoLibrary(), 0}}) {
    // The first failure ends the probing, so *failed describes that library and the later ones are
    // not tried.
    int r = DelayLoadProbe(*p.library, p.index, failed);
    if (r != 0) return r;
  }
  return 0;
}

// The code becomes part of a library name, so separators and dots must not get in: "ENG" passes,
// while "en-US" fails at the hyphen and "../x" at its first dot.
bool IsPlainLanguageCode(const std::string& code) {
  if (code.empty() || code.size() > 8) return false;
  for (char c : code)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
      return false;
  return true;
}

bool LoadLanguageLibrary(const std::string& base, const std::string& language_setting) {
  std::string language = language_setting.empty() ? "ENG" : language_setting;
  if (!IsPlainLanguageCode(language)) {
    CW_WARN("language value is not a language code, using ENG");
    language = "ENG";
  }
  MVLD_HANDLE handle = nullptr;
  bool loaded = TryLoad(base, language, &handle);
  if (!loaded) {
    CW_WARN("error loading localized resource dll (language=%s)", language.c_str());
    // When the language was already ENG, in upper or lower case, a second attempt would only
    // repeat the first.
    if (!platform::text::EqualsNoCase(language, "eng")) {
      language = "ENG";
      CW_TRACE("trying to load %s", (base + "." + language).c_str());
      loaded = TryLoad(base, language, &handle);
      if (!loaded) CW_WARN("error loading localized resource dll (language=%s)", language.c_str());
    }
  }
  MVLD_HANDLE previous = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_language_mutex);
    previous = g_language;
    // A failed load also gives up the earlier language rather than keeping it.
    g_language = loaded ? handle : nullptr;
  }
  // Done after the swap: a lookup still using the old handle held the mutex until it finished, and
  // later ones see the new value.
  if (previous != nullptr) LanguageLibrary().Get<UnregisterFn>(kMvldUnregister)(&previous);
  if (!loaded) {
    SetLocalizedStringSource(nullptr);
    SetLanguageResources({});
    return false;
  }
  CW_TRACE("localized resource dll successfully loaded (language=%s)", language.c_str());
  // Called with g_language_mutex released. The host services hold their own lock while they call
  // these lookups, which then take g_language_mutex; setting them under that mutex would take the
  // two locks in opposite order and could deadlock.
  SetLocalizedStringSource(LocalizedString);
  SetLanguageResources({LocalizedDialog, LocalizedString});
  return true;
}

// MessageText copies its source and calls it later, so a lookup may still arrive after the source
// is withdrawn; it then finds a null handle and returns no text.
void UnloadLanguageLibrary() {
  SetLocalizedStringSource(nullptr);
  SetLanguageResources({});
  MVLD_HANDLE previous = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_language_mutex);
    previous = g_language;
    g_language = nullptr;
  }
  if (previous != nullptr) {
    try {
      LanguageLibrary().Get<UnregisterFn>(kMvldUnregister)(&previous);
    } catch (const DelayLoadError&) {
    }
  }
}

}  // namespace credwarden
