/*
 * Reads the policy store's file locations from the driver's registry key and turns them into
 * device paths. The directory is settled first, from DefaultPath or the service image's folder,
 * because bare file names are then appended to it. A path that cannot be formed is left empty and
 * does not fail the call.
 */
#include "driver/policy/files/parameters.h"

#include "driver/policy/files/policy_results.h"

namespace policy {
namespace files {

namespace k = platform::kernel;

namespace {

// Room for the longest value readStringValue accepts and its terminator.
constexpr size_t kValueChars = 260;

// Closes the key on every way out of the scope. Null is accepted, so a key can be wrapped before
// it is tested.
class KeyCloser {
 public:
  explicit KeyCloser(k::KernelKey key) : key_(key) {}
  ~KeyCloser() {
    if (key_ != nullptr) k::closeKey(key_);
  }
  KeyCloser(const KeyCloser&) = delete;
  KeyCloser& operator=(const KeyCloser&) = delete;

 private:
  k::KernelKey key_;
};

// A path counts as absolute when toDevicePath accepts it. The converted text is thrown away,
// because the directory is kept as configured and converted later with the file name attached.
bool IsAbsolute(std::u16string_view path) {
  k::WideString probe;
  return k::toDevicePath(path, &probe);
}

// The device form of `name` placed in `directory`; empty when it cannot be formed. False only when
// memory runs out.
bool ResolveFile(std::u16string_view directory, std::u16string_view name, k::WideString* out) {
  k::WideString full;
  if (name.empty() || name.find(u'\\') != std::u16string_view::npos) {
    if (!full.assign(name)) return false;
  } else {
    if (!full.assign(directory) || !full.append(name)) return false;
  }
  out->clear();
  if (!k::toDevicePath(full.view(), out)) out->clear();
  return true;
}

}  // namespace

int32_t readPolicyParameters(std::u16string_view service_key_path, PolicyFileParameters* out) {
  k::KernelKey params = k::openParametersKey(service_key_path);
  if (params == nullptr) return kResultNoResources;
  KeyCloser close_params(params);
  char16_t value[kValueChars];

  out->directory.clear();
  if (k::readStringValue(params, u"DefaultPath", value, kValueChars) && IsAbsolute(value)) {
    if (!out->directory.assign(value)) return kResultNoResources;
  } else {
    k::KernelKey service = k::openKey(service_key_path);
    KeyCloser close_service(service);
    if (service != nullptr && !k::imageDirectory(service, &out->directory)) {
      return kResultNoResources;
    }
  }
  // ResolveFile joins by plain concatenation and relies on this separator: "C:\Pol" becomes
  // "C:\Pol\", so "policy.bpf" gives "C:\Pol\policy.bpf".
  if (!out->directory.empty() && out->directory[out->directory.length() - 1] != u'\\' &&
      !out->directory.append(u'\\')) {
    return kResultNoResources;
  }

  struct File {
    const char16_t* name;
    const char16_t* fallback;  // nullptr: no default
    k::WideString* path;
  };
  const File files[] = {
      {u"BasePolicy", kDefaultBasePolicy, &out->basePath},
      {u"IncrementalPolicy", kDefaultIncrementalPolicy, &out->incrementalPath},
      {u"IncrementalPolicyBackup", kDefaultIncrementalBackup, &out->backupPath},
      {u"PublicKey", nullptr, &out->publicKeyPath},
  };
  for (const File& f : files) {
    f.path->clear();
    const char16_t* name = f.fallback;
    // The one buffer can serve each file in turn because ResolveFile copies the name into its own
    // string before the next read overwrites it.
    if (k::readStringValue(params, f.name, value, kValueChars)) name = value;
    if (name == nullptr) continue;
    if (!ResolveFile(out->directory.view(), name, f.path)) return kResultNoResources;
  }
  // The default is stored before the read because the read's result is not checked.
  out->keptMemoryIdleSeconds = kDefaultKeptMemoryIdleSeconds;
  k::readDwordValue(params, u"KeptMemoryIdleSeconds", &out->keptMemoryIdleSeconds);
  return kResultOk;
}

}  // namespace files
}  // namespace policy
