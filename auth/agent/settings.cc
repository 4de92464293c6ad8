#include "auth/agent/settings.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <cstring>
#include <mutex>
#include <vector>

#include "auth/agent/agent_log.h"
#include "auth/common/bounded_copy.h"

namespace credwarden {
namespace {

struct Row {
  const char* name;
  const char* oid;
  int index;
  int type;  // 0 number, 1 text
  int32_t number;
  char text[256];
  credwarden_callback_fn callback;
  void* context;
};

std::mutex g_mutex;
Row g_rows[] = {
    {"authenticationUseMvgina", kOidUseMvgina, 0, 0, 1, "", nullptr, nullptr},
    {"authenticationCachePin", kOidCachePin, 1, 0, 1, "", nullptr, nullptr},
    {"MVMA_language", kOidLanguage, 2, 1, 0, "", nullptr, nullptr},
    {"authenticationPkcsProviderName", kOidPkcsProviderName, 3, 1, 0, "", nullptr, nullptr},
};

Row* Find(const char* oid) {
  if (oid == nullptr) return nullptr;
  for (Row& r : g_rows)
    if (std::strcmp(r.oid, oid) == 0) return &r;
  return nullptr;
}

// The decimal value of a leading sign and digits; 0 when there are none.
int32_t LeadingNumber(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    if (v > 0x7FFFFFFF) v = 0x80000000LL;
  }
  return static_cast<int32_t>(negative ? -v : std::min<int64_t>(v, 0x7FFFFFFF));
}

}  // namespace

void ResetSettings() {
  std::lock_guard<std::mutex> hold(g_mutex);
  for (Row& r : g_rows) {
    r.number = r.type == 0 ? 1 : 0;
    r.text[0] = '\0';
    r.callback = nullptr;
    r.context = nullptr;
  }
}

const char* SettingString(const char* oid) {
  std::lock_guard<std::mutex> hold(g_mutex);
  Row* r = Find(oid);
  return r != nullptr && r->type == 1 ? r->text : nullptr;
}

int32_t SettingInt(const char* oid) {
  std::lock_guard<std::mutex> hold(g_mutex);
  Row* r = Find(oid);
  if (r == nullptr) return -1;
  return r->type == 0 ? r->number : 0;
}

void SetSettingCallback(const char* oid, credwarden_callback_fn function, void* context) {
  std::lock_guard<std::mutex> hold(g_mutex);
  if (Row* r = Find(oid)) {
    r->callback = function;
    r->context = context;
  }
}

int32_t UseMvgina() { return SettingInt(kOidUseMvgina); }

std::string LanguageSetting() {
  std::lock_guard<std::mutex> hold(g_mutex);
  return g_rows[kLanguage].text;
}

std::string PkcsProviderName() {
  std::lock_guard<std::mutex> hold(g_mutex);
  return g_rows[kPkcsProviderName].text;
}

void RereadSettings(const PolicyAccess& policy) {
  CW_TRACE("Policies are now re-read");
  for (size_t i = 0; i < std::size(g_rows); ++i) {
    const char* name = g_rows[i].name;
    const char* oid = g_rows[i].oid;
    CW_TRACE("Re-reading %s", name);
    std::optional<std::string> value = policy.read ? policy.read(oid) : std::nullopt;
    credwarden_callback_fn callback = nullptr;
    void* context = nullptr;
    {
      std::lock_guard<std::mutex> hold(g_mutex);
      Row& r = g_rows[i];
      if (!value) {
        CW_WARN("error reading policy value (oid = %s)", oid);
        r.number = -1;
        r.text[0] = '\0';
        continue;
      }
      if (r.type == 0) {
        r.number = LeadingNumber(*value);
        CW_TRACE("got %s=%d", name, r.number);
      } else {
        CopyBounded(r.text, sizeof r.text, *value);
        CW_TRACE("got %s=%s", name, r.text);
      }
      callback = r.callback;
      context = r.context;
    }
    if (callback != nullptr) {
      CW_TRACE("calling change notification for %s", name);
      callback(context);
    }
  }
  CW_TRACE("policies are now read");
}

}  // namespace credwarden
