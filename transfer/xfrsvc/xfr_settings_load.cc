// The transfer service's settings: the policy value operations, LoadSettings (the full set, the
// alternate set, the primary set again), InitializeTransfer, the alternate set's save, and the
// switches between the sets on contact failure and on reinitialisation.
#include <cstring>
#include <ctime>
#include <vector>

#include "common/agentclient/policy_client.h"
#include "platform/thread/thread.h"
#include "transfer/common/xfr_error_text.h"
#include "transfer/xfrsvc/xfr_service.h"
#include "transfer/xfrsvc/xfr_settings.h"

namespace xfrsvc {
namespace {

// Turns a relative identifier such as "2.14.8" into "1.3.6.1.4.1.7392.11.2.14.8".
std::string Full(const std::string& oid) { return kOidPrefix + oid; }

}  // namespace

int64_t CXfrService::Now() { return static_cast<int64_t>(std::time(nullptr)); }

// ---- Policy value operations --------------------------------------------------------------------

bool CXfrService::ReadIntValue(const std::string& oid, int32_t* value) {
  const std::string full = Full(oid);
  // Read into a local, so a failure leaves *value as the caller had it; LoadIntervals depends on
  // that to keep its old intervals.
  int32_t read = -1;
  if (PolicyGetInt(module_.load(), full.c_str(), &read, -1) != 0) {
    SendAlert(CXfrException(39, 208, kAlertError, full.c_str()));
    return false;
  }
  *value = read;
  return true;
}

bool CXfrService::ReadStringValue(const std::string& oid, std::string* text) {
  const std::string full = Full(oid);
  // The buffer starts at 1040 bytes and doubles while the value does not fit. The last size tried
  // is 1064960 bytes, the first one past 1 MiB; a value too large even for that ends as an
  // ordinary read failure with alert 208.
  std::vector<char> buffer(1040);
  for (;;) {
    const int32_t r = PolicyGetString(module_.load(), full.c_str(), buffer.data(),
                                      static_cast<uint32_t>(buffer.size()), "");
    if (r == POLICY_E_BUFFER_TOO_SMALL && buffer.size() < (1u << 20)) {
      // Growing the vector releases the old memory, and the value may be a password, so the bytes
      // are wiped first.
      explicit_bzero(buffer.data(), buffer.size());
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (r != 0) {
      explicit_bzero(buffer.data(), buffer.size());
      SendAlert(CXfrException(39, 208, kAlertError, full.c_str()));
      return false;
    }
    // Guarantees a terminator for the string built from the buffer on the next line.
    buffer.back() = '\0';
    // The target changes here alone, so after a failed read it still holds its previous text.
    ReplaceSecret(text, std::string(buffer.data()));
    explicit_bzero(buffer.data(), buffer.size());
    return true;
  }
}

bool CXfrService::WriteStringValue(const std::string& oid, const std::string& text) {
  const std::string full = Full(oid);
  if (PolicySetString(module_.load(), full.c_str(), text.c_str()) != 0) {
    SendAlert(CXfrException(39, 204, kAlertError, full.c_str()));
    return false;
  }
  return true;
}

bool CXfrService::WriteCounterValue(const std::string& oid, uint32_t value) {
  const std::string full = Full(oid);
  if (PolicySetCounter(module_.load(), full.c_str(), value) != 0) {
    SendAlert(CXfrException(39, 204, kAlertError, full.c_str()));
    return false;
  }
  return true;
}

void CXfrService::WriteLastContact() {
  WriteCounterValue("2.14.8", static_cast<uint32_t>(Now()));
}

// ---- LoadSettings ---------------------------------------------------------------------------

bool CXfrService::LoadModeAndTransport(const std::string& base, uint16_t* mode,
                                       uint16_t* transport) {
  int32_t m = 0;
  if (!ReadIntValue(base + "1", &m) || (m != 1 && m != 2)) return false;
  // A stand-alone set never reads its transport and counts as share (1). Both results are checked
  // before either output is written, so a failed load changes neither.
  int32_t t = 1;
  if (m == 2 && (!ReadIntValue(base + "2", &t) || (t != 1 && t != 2))) return false;
  *mode = static_cast<uint16_t>(m);
  *transport = static_cast<uint16_t>(t);
  return true;
}

// `base` is "1.14." for the primary set, "4.14.14.14." for the alternate one.
bool CXfrService::LoadTransportStrings(const std::string& base, bool alternate) {
  bool ok = true;
  // In stand-alone mode no root is read here; LoadSettings puts the package directory in its
  // place.
  const bool communicating = settings_.mode == 2;
  if (settings_.transport == 1) {
    if (communicating) ok &= ReadStringValue(base + "4.1.1", &settings_.root);
    // Both reads run before either result counts, so each failure gets its own alert. A primary
    // set may lack credentials and still load, while an alternate set needs both.
    const bool user = ReadStringValue(base + "4.1.6", &settings_.user_name);
    const bool password = ReadStringValue(base + "4.1.7", &settings_.password);
    if (alternate) ok &= user && password;
    return ok;
  }
  if (communicating) {
    // The &= form does not short-circuit: the remaining values are still read after one has
    // failed, and each unreadable one is reported.
    ok &= ReadStringValue(base + "4.2.1", &settings_.root);
    settings_.root = LowerAscii(settings_.root);
    ok &= ReadStringValue(base + "4.2.6", &settings_.proxy);
    settings_.proxy = LowerAscii(settings_.proxy);
  }
  ok &= ReadStringValue(base + "4.2.7", &settings_.path_part1);
  settings_.path_part1 = LowerAscii(settings_.path_part1);
  ok &= ReadStringValue(base + "4.2.8", &settings_.path_part2);
  // The alternate set has no server user name or password: those of the primary set stay.
  if (!alternate) {
    // The results are ignored on purpose of the return value: unreadable server credentials raise
    // their alert but do not fail the load.
    ReadStringValue(base + "4.2.9", &settings_.user_name);
    ReadStringValue(base + "4.2.10", &settings_.password);
  }
  return ok;
}

void CXfrService::LoadIntervals() {
  const char* first[2][2] = {{"1.14.4.1.2", "1.14.4.1.3"}, {"1.14.4.2.2", "1.14.4.2.3"}};
  const char* second[2][2] = {{"1.14.4.1.4", "1.14.4.1.5"}, {"1.14.4.2.4", "1.14.4.2.5"}};
  // Picks the row by transport and the column by identifier pair: server transport with
  // interval_pair 0 reads "1.14.4.2.2" and "1.14.4.2.4". The identifiers are those of the primary
  // set even when the alternate set is being loaded, because the alternate set stores no
  // intervals.
  const int t = settings_.transport == 2 ? 1 : 0;
  const int pair = settings_.interval_pair != 0 ? 1 : 0;
  int32_t value = 0;
  // Each clamped on its own; an unreadable one keeps its value.
  if (ReadIntValue(first[t][pair], &value)) {
    // The cast selects the unsigned clamp: a stored -1 becomes 4294967295 and is cut to 21474836.
    settings_.first_interval = ClampInterval(static_cast<uint32_t>(value));
  }
  if (ReadIntValue(second[t][pair], &value)) {
    settings_.second_interval = ClampInterval(static_cast<uint32_t>(value));
  }
}

bool CXfrService::LoadSettings(int set) {
  // The full load. It gives up at once without a directory or a valid mode and transport; later
  // failures only turn the result false, and the rest is still loaded.
  if (set == 0) {
    std::string dir;
    if (!ReadStringValue("2.5", &dir)) return false;
    if (dir.empty()) dir = program_dir_;
    if (dir.empty()) return false;
    // The trailing separator lets the subdirectories be appended directly further down.
    if (dir.back() != '\\') dir.push_back('\\');
    if (!LoadModeAndTransport("1.14.", &settings_.mode, &settings_.transport)) return false;
    bool ok = true;
    int32_t value = 0;
    // Must be set before LoadIntervals runs, which chooses its identifiers by it. An unreadable
    // value means the first pair.
    settings_.interval_pair = ReadIntValue("1.14.3", &value) ? static_cast<uint32_t>(value) : 0;
    settings_.slow_threshold = ReadIntValue("1.14.10", &value) ? static_cast<uint32_t>(value) : 0;
    settings_.keep_connection = ReadIntValue("1.14.4.1.8", &value) ? static_cast<uint32_t>(value) : 0;
    // Stored in hundredths of a second; an absurd value is capped rather than wrapped.
    settings_.retry_primary_ms =
        ReadIntValue("1.14.11", &value) ? ClampInterval(static_cast<uint32_t>(value)) * 10
                                        : 3600000;
    // Branches on the mode and transport, so those have to be loaded by now.
    ok &= LoadTransportStrings("1.14.", false);
    LoadIntervals();
    uint32_t* stats[4] = {&settings_.upload_bytes, &settings_.uploads, &settings_.download_bytes,
                          &settings_.downloads};
    const char* stat_oids[4] = {"2.14.3.1", "2.14.3.2", "2.14.4.1", "2.14.4.2"};
    for (int i = 0; i < 4; ++i) {
      if (ReadIntValue(stat_oids[i], &value)) {
        *stats[i] = static_cast<uint32_t>(value);
      } else {
        ok = false;
      }
    }
    // The policy counter: empty when unreadable (older than any counter).
    if (!ReadStringValue("4.14.13", &settings_.stored_counter)) {
      settings_.stored_counter.clear();
      ok = false;
    }
    std::string package_sub, spool_sub;
    ok &= ReadStringValue("4.14.7", &package_sub);
    ok &= ReadStringValue("4.14.9", &spool_sub);
    for (std::string* sub : {&package_sub, &spool_sub}) {
      // One leading backslash is dropped because dir already ends in one: "\pkg" below "C:\X\"
      // gives "C:\X\pkg".
      if (!sub->empty() && sub->front() == '\\') sub->erase(0, 1);
      // A subdirectory that climbs out of the install directory is refused.
      if (!SubdirectoryAllowed(*sub)) {
        SendAlert(CXfrException(39, 208, kAlertError,
                                Full(sub == &package_sub ? "4.14.7" : "4.14.9").c_str()));
        // An emptied subdirectory makes the path below the install directory itself, and the load
        // reports failure.
        sub->clear();
        ok = false;
      }
    }
    settings_.package_dir = dir + package_sub;
    settings_.spool_dir = dir + spool_sub;
    if (settings_.mode == 1) settings_.root = settings_.package_dir;
    return ok;
  }

  // From here on sets 1 and 2 replace just the mode, transport, connection strings and intervals;
  // directories, statistics and the policy counter stay as the full load left them.
  if (set != 1 && set != 2) return false;
  XfrSettings saved;
  if (set == 1) {
    int32_t valid = 0;
    // SaveAlternateSettings writes 1 here after all parts were stored, so a set whose save failed
    // halfway is not loaded.
    if (!ReadIntValue("4.14.14.1", &valid) || valid != 1) return false;
    // Kept for the rollback below, because the loaders write straight into settings_ and may fail
    // partway.
    saved = settings_;
  }
  const std::string base = set == 1 ? "4.14.14.14." : "1.14.";
  bool ok = LoadModeAndTransport(base, &settings_.mode, &settings_.transport);
  ok = ok && LoadTransportStrings(base, set == 1);
  if (ok) {
    LoadIntervals();
    // The job manager is given the new intervals as well, since LoadIntervals changes settings_
    // alone.
    jobs_.SetRetryIntervals(settings_.first_interval, false);
    jobs_.SetRetryIntervals(settings_.second_interval, true);
    if (settings_.mode == 1) settings_.root = settings_.package_dir;
  } else if (set == 1) {
    // Puts back the fields that the mode and string loaders can change. The intervals need no
    // rollback, as they are loaded after both have succeeded.
    settings_.mode = saved.mode;
    settings_.transport = saved.transport;
    settings_.root = saved.root;
    settings_.user_name = saved.user_name;
    ReplaceSecret(&settings_.password, saved.password);
    settings_.proxy = saved.proxy;
    settings_.path_part1 = saved.path_part1;
    settings_.path_part2 = saved.path_part2;
  }
  // The copy holds the password in clear, so it is wiped before it goes out of scope.
  WipeSecret(&saved.password);
  return ok;
}

// ---- InitializeTransfer -----------------------------------------------------------------------

XfrErrorCode CXfrService::InitializeTransfer(bool with_keys) {
  XfrInitArgs args;
  args.root = settings_.root;
  args.package_dir = settings_.package_dir;
  args.mode = settings_.mode;
  args.transport = settings_.transport;
  // True asks for the public key anew and, after success, refreshes the host identity; the
  // switches between sets pass false and do neither.
  if (with_keys) {
    std::vector<uint8_t> key(256);
    uint32_t needed = 0;
    int32_t r = PolicyGetBlock(module_.load(), key.data(), 256, &needed);
    // Requiring needed to exceed the present size makes each round grow the buffer, so the loop
    // ends; the upper bound keeps a bad size from allocating 1 MiB or more.
    while (r == POLICY_E_BUFFER_TOO_SMALL && needed > key.size() && needed < (1u << 20)) {
      key.resize(needed);
      r = PolicyGetBlock(module_.load(), key.data(), needed, &needed);
    }
    public_key_.clear();
    // On failure the key stays empty and the initialisation goes on without one. The size check
    // keeps the copy within the buffer.
    if (r == 0 && needed <= key.size()) {
      public_key_.assign(reinterpret_cast<const char*>(key.data()), needed);
    }
  }
  // A switch of the settings sets the library up anew: it keeps the key fetched at start, so
  // signed downloads go on working.
  args.public_key = public_key_;
  args.spool_dir = settings_.spool_dir;
  args.proxy = settings_.proxy;
  args.path_part1 = settings_.path_part1;
  args.path_part2 = settings_.path_part2;
  args.user_name = settings_.user_name;
  args.password = settings_.password;
  uint16_t count = 0;
  const XfrErrorCode r = api_->Initialize(args, &count);
  WipeSecret(&args.password);
  if (r == 0 && with_keys) {
    // The service's copy of the host identity: the first address only.
    const XfrHostInfo* info = api_->GetHostInfo();
    platform::MutexLock lock(&host_mutex_);
    host_wins_ = info != nullptr && info->winsName != nullptr ? info->winsName : "";
    host_dns_ = info != nullptr && info->dnsNames != nullptr ? info->dnsNames : "";
    host_ip_ = info != nullptr && info->ipAddresses != nullptr ? info->ipAddresses : "";
    const size_t blank = host_ip_.find(' ');
    if (blank != std::string::npos) host_ip_.erase(blank);
  }
  if (r == 0) {
    {
      // The library's count until LoadLastUsedNames asks for the types themselves.
      platform::MutexLock lock(&indexed_mutex_);
      indexed_types_.assign(count, 0);
    }
    // Runs after the lock on the indexed types is released. Its result is not used: an
    // initialisation the library accepted counts as successful even if the names could not be
    // loaded.
    LoadLastUsedNames();
  }
  if (r == 0 && with_keys) PublishHostInfo();
  return r;
}

bool CXfrService::PublishHostInfo() {
  const XfrHostInfo* info = api_->GetHostInfo();
  if (info == nullptr) return false;
  const std::string wins = info->winsName != nullptr ? info->winsName : "";
  // Names and addresses handed out by DHCP are not the host's own: published as empty.
  const bool own = info->dhcp == 0;
  const std::string dns = own && info->dnsNames != nullptr ? info->dnsNames : "";
  const std::string ip = own && info->ipAddresses != nullptr ? info->ipAddresses : "";
  bool ok = true;
  // An empty name is not written, so the earlier status value stays, unlike the two values below,
  // which are overwritten with empty text.
  if (!wins.empty()) ok &= WriteStringValue("2.90.6", wins);
  ok &= WriteStringValue("2.90.7", dns);
  ok &= WriteStringValue("2.90.8", ip);
  return ok;
}

// ---- The alternate set and the switches ---------------------------------------------------------

bool CXfrService::SaveAlternateSettings() {
  // The valid mark is cleared before the parts are written and set again at the end, so a save cut
  // short does not leave a mixed set marked as usable.
  WriteCounterValue("4.14.14.1", 0);
  // Stores 1 or 2 whatever the field holds, the two values LoadModeAndTransport accepts.
  bool ok = WriteCounterValue("4.14.14.14.1", settings_.mode == 1 ? 1 : 2);
  ok &= WriteCounterValue("4.14.14.14.2", settings_.transport == 1 ? 1 : 2);
  const bool communicating = settings_.mode == 2;
  if (settings_.transport == 1) {
    if (communicating) ok &= WriteStringValue("4.14.14.14.4.1.1", WithoutCredentials(settings_.root));
    ok &= WriteStringValue("4.14.14.14.4.1.6", settings_.user_name);
    // Hidden by the service's definitions, as the primary password is.
    ok &= WriteStringValue("4.14.14.14.4.1.7", settings_.password);
  } else {
    if (communicating) {
      ok &= WriteStringValue("4.14.14.14.4.2.1", WithoutCredentials(settings_.root));
      ok &= WriteStringValue("4.14.14.14.4.2.6", WithoutCredentials(settings_.proxy));
    }
    ok &= WriteStringValue("4.14.14.14.4.2.7", settings_.path_part1);
    ok &= WriteStringValue("4.14.14.14.4.2.8", settings_.path_part2);
  }
  WriteCounterValue("4.14.14.1", ok ? 1 : 0);
  return ok;
}

namespace {

// The last error's number and text for alert 221; both empty without one.
void LastErrorTexts(XfrApi& api, std::string* number, std::string* text) {
  uint32_t value = 0;
  number->clear();
  text->clear();
  if (api.GetLastError(&value) != 0 || value == 0) return;
  *number = std::to_string(value);
  *text = xfr::XfrErrorMessageText(value);
  // The table's texts end in a line break: the last of each becomes a blank.
  const size_t lf = text->rfind('\n');
  if (lf != std::string::npos) (*text)[lf] = ' ';
  const size_t cr = text->rfind('\r');
  if (cr != std::string::npos) (*text)[cr] = ' ';
  if (text->size() > 1039) text->resize(1039);
}

}  // namespace

void CXfrService::HandleContactFailure(bool forced) {
  {
    platform::MutexLock lock(&settings_mutex_);
    settings_.recheck = false;
    settings_.switched = false;
  }
  // ClearFlags tells whether the server counted as reachable until now, so repeated unforced
  // failures stop here until contact is made again. A forced call goes on and leaves the flag
  // alone.
  if (!forced && !ClearFlags(XFR_STATE_SERVER_REACHABLE)) return;
  std::string number, text;
  // Taken before the library is set up anew, which may replace its last error.
  LastErrorTexts(*api_, &number, &text);
  int set = 0;
  {
    platform::MutexLock lock(&settings_mutex_);
    set = settings_.settings_set;
    // The set moves from 0 to 1 when the alternate set loads, from 0 to 2 when it does not, and
    // from 1 to 2 when the primary set loads again. In state 2 there is nothing left to switch to,
    // so this just warns and asks for the restore alert at the next contact.
    if (set == 2) {
      SendAlert(CXfrException(0, 221, kAlertWarning, number.c_str(), text.c_str()));
      settings_.restore_pending = true;
      return;
    }
  }
  // Paused before the settings lock is taken: a transfer's progress callback may need the lock
  // on its way out of the library.
  if (!PauseJobs()) {
    // A transfer is still inside the library: it is not set up anew under it. The next
    // contact failure tries again.
    ResumeJobs();
    platform::MutexLock lock(&settings_mutex_);
    settings_.recheck = true;
    platform::SetEvent(wake_poll_event_);
    return;
  }
  platform::MutexLock lock(&settings_mutex_);
  // LoadSettings takes 1 for the alternate set and 2 for the primary one, so the set in use
  // decides which is tried next.
  if (!LoadSettings(set == 0 ? 1 : 2)) {
    if (set == 0) {
      settings_.settings_set = 2;
      SendAlert(CXfrException(0, 221, kAlertWarning, number.c_str(), text.c_str()));
      settings_.restore_pending = true;
    }
  } else {
    settings_.settings_set = set == 0 ? 1 : 2;
    InitializeTransfer(false);
    // Stand-alone mode takes its packages from the local package directory, so there is no contact
    // to wait for and both flags are set at once.
    if (settings_.mode == 1) SetFlags(XFR_STATE_SERVER_REACHABLE | XFR_STATE_CONTACT_CONFIRMED);
    settings_.recheck = true;
    if (set == 0) settings_.switched = true;
  }
  // Resumed after the library has its new settings, so no transfer starts on a half-finished
  // switch.
  ResumeJobs();
  platform::SetEvent(wake_poll_event_);
}

void CXfrService::Reinitialize() {
  {
    platform::MutexLock lock(&settings_mutex_);
    // Saves the settings still in memory, before LoadSettings(2) below replaces them from the
    // policy. Requiring the primary set and a confirmed contact means the fallback is a set that
    // has worked.
    if (settings_.settings_set == 0 &&
        TestFlags(XFR_STATE_SERVER_REACHABLE | XFR_STATE_CONTACT_CONFIRMED)) {
      SaveAlternateSettings();
    }
  }
  const bool paused = PauseJobs();
  platform::MutexLock lock(&settings_mutex_);
  // Read again under the lock, because it was released during the pause and the set may have
  // changed.
  const int set = settings_.settings_set;
  // If a transfer stayed inside the library, the settings and the set in use remain as they are;
  // the jobs are still resumed and the poll loop woken.
  if (paused) {
    settings_.settings_set = 0;
    if (LoadSettings(2)) {
      InitializeTransfer(false);
      if (settings_.mode == 1) SetFlags(XFR_STATE_SERVER_REACHABLE | XFR_STATE_CONTACT_CONFIRMED);
    }
    // Coming back from the alternate set is reported at the next successful contact; a reload
    // while the primary set was in use is not.
    if (set == 1) settings_.switched = true;
  }
  ResumeJobs();
  settings_.recheck = true;
  platform::SetEvent(wake_poll_event_);
}

}  // namespace xfrsvc
