#include "suite/programs/mgmtagent/policy_manager.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <tuple>

#include "broker/agentmsg/agentmsg.h"
#include "driver/policy/value/policy_record.h"
#include "platform/base/base.h"
#include "platform/base/bounded_log.h"
#include "platform/base/coding.h"
#include "suite/lib/policylib/scoped_handle.h"

namespace mgmtagent {
namespace {

using platform::GetLE16;
using platform::GetLE32;
using platform::PutLE16;
using platform::PutLE32;

constexpr uint32_t kWildcard = 0xFFFFFFFFu;
constexpr size_t kMaxArcs = 128;
// A writer's own watch: it also writes, and does not hear of what it wrote.
constexpr uint32_t kOwnWatchFlags =
    QMP_DEVICE_READ | QMP_DEVICE_WRITE | QMP_DEVICE_WATCH | QMP_DEVICE_OMIT_OWN;

// Reads a PackedOID that must fill `size` bytes exactly.
bool ReadPacked(const uint8_t* data, uint32_t size, std::vector<uint32_t>* arcs) {
  if (data == nullptr || size < 2) return false;
  uint32_t n = GetLE16(data);
  if (n > kMaxArcs || size != 2 + 4 * n) return false;
  arcs->resize(n);
  for (uint32_t i = 0; i < n; ++i) (*arcs)[i] = GetLE32(data + 2 + 4 * i);
  return true;
}

bool Matches(const std::vector<uint32_t>& pattern, const uint32_t* arcs, size_t count) {
  size_t n = pattern.size();
  if (n > 0 && pattern[n - 1] == kWildcard) --n;  // "x.*": the subtree of x
  if (count < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (pattern[i] != kWildcard && pattern[i] != arcs[i]) return false;
  }
  return true;
}

// Hidden values (passwords) stay with privileged modules, as the store keeps them from
// unprivileged processes: a record for anyone else carries them as unset values.
int32_t WithoutHidden(const uint8_t* record, uint32_t size, std::vector<uint8_t>* out) {
  policy::PolicyNode node;
  uint16_t flags = 0;
  if (policy::decodeRecord(&node, record, size, &flags) != policy::DecodeResult::kOk) {
    return QMP_E_BAD_PACKAGE;
  }
  bool changed = false;
  if (node.kind == policy::kNodeValue && node.value.hidden()) {
    policy::markUnset(&node.value);
    changed = true;
  } else if (node.kind == policy::kNodeTable) {
    for (int r = 0; r < node.table.rowCount(); ++r) {
      for (int c = 0; c < node.table.columnCount(); ++c) {
        policy::PolicyValue* cell = node.table.cell(r, c);
        if (cell != nullptr && cell->hidden()) {
          policy::markUnset(cell);
          changed = true;
        }
      }
    }
  }
  if (!changed) {
    out->assign(record, record + size);
    return QMP_OK;
  }
  policy::RecordBlock block;
  uint32_t options = flags & (policy::kEncodeRestrictions | policy::kEncodeOid);
  if (policy::encodeRecord(node, options, &block) != policy::EncodeResult::kOk) {
    return QMP_E_NO_MEMORY;
  }
  block.setSource(GetLE16(record + 8));
  out->assign(block.data(), block.data() + block.size());
  return QMP_OK;
}

MVMA_STATUS ReplyResult(MVMA_MESSAGE message, int32_t result) {
  uint8_t reply[4];
  PutLE32(reply, static_cast<uint32_t>(result));
  return StatusSucceeded(MVMASetResponseData(message, reply, 4)) ? AGENT_S_OK : AGENT_E_NO_MEMORY;
}

void Log(const char* what, const std::string& sender, int32_t result, uint32_t user) {
  // Identifiers and results only: values, which may be passwords, are never written out.
  // The sender as delivered, so that an alias shows in the trail as what it is. Any module can
  // have a line written (a refused change), so the log is a bounded one, and each user's lines
  // count against its own share of it.
  static platform::UserLogShares* shares = new platform::UserLogShares;
  shares->Append(PolicyManager::LogPath(), user,
                 "policy " + std::string(what) + " from " + LogText(sender) + ": " +
                     std::to_string(result) + "\n");
}

}  // namespace

std::string PolicyManager::LogPath() { return platform::MachinePath("log/policymanager.log"); }

MVMA_STATUS PolicyManager::Start() {
  // Watch before answering anyone: a module that subscribes once the manager is up hears of
  // every change after that.
  QMPDEVICE watch = nullptr;
  const bool opened = QmpOpenDevice(QMP_DEVICE_READ | QMP_DEVICE_WATCH, &watch) == QMP_OK;
  {
    platform::MutexLock lock(&watch_mutex_);
    stopping_ = false;
    if (opened) watch_ = watch;
  }
  MVMA_STATUS s = host_.Start(std::string(agentmsg::kOidPolicyManager),
                              [this](MVMA_MESSAGE m) { return Handle(m); });
  if (!StatusSucceeded(s)) {
    platform::MutexLock lock(&watch_mutex_);
    QmpCloseDevice(watch_);
    watch_ = nullptr;
    return s;
  }
  watcher_ = std::thread([this] { WatchChanges(); });
  return AGENT_S_OK;
}

void PolicyManager::Stop() {
  {
    platform::MutexLock lock(&watch_mutex_);
    stopping_ = true;
    if (watch_ != nullptr) QmpCancelWait(watch_);
  }
  stop_cv_.SignalAll();
  if (watcher_.joinable()) watcher_.join();
  host_.Stop();
  {
    // The watcher opens them again when the manager starts again.
    platform::MutexLock lock(&subscribers_mutex_);
    for (auto& [oid, sub] : subscribers_) {
      sub.own.reset();
      sub.missed = false;
    }
  }
  platform::MutexLock lock(&device_mutex_);
  QmpCloseDevice(device_);
  device_ = nullptr;
}

QMPDEVICE PolicyManager::Device() {
  platform::MutexLock lock(&device_mutex_);
  if (device_ == nullptr) QmpOpenDevice(QMP_DEVICE_READ | QMP_DEVICE_WRITE, &device_);
  return device_;
}

bool PolicyManager::DropDevice(QMPDEVICE failed) {
  // Only a handle whose store went away is dropped; the next request opens a new one. Whatever
  // the call failed with (a store that restarted may answer a stale handle with anything), the
  // handle is dropped exactly when it no longer answers.
  platform::MutexLock lock(&device_mutex_);
  if (failed == nullptr) return false;
  if (device_ != failed) return true;  // dropped already by another request
  uint32_t version = 0;
  if (QmpDeviceVersion(failed, &version) == QMP_OK) return false;
  QmpCloseDevice(device_);
  device_ = nullptr;
  return true;
}

int32_t PolicyManager::OnDevice(const std::function<int32_t(QMPDEVICE)>& call) {
  QMPDEVICE device = Device();
  if (device == nullptr) return QMP_E_DEVICE;
  int32_t r = call(device);
  // A store that came back after a restart: the call goes once more to a new handle.
  if (r != QMP_OK && DropDevice(device)) {
    device = Device();
    r = device == nullptr ? QMP_E_DEVICE : call(device);
  }
  return r;
}

MVMA_STATUS PolicyManager::Handle(MVMA_MESSAGE message) {
  std::string sender = agentlib::SenderBytes(message);
  switch (MVMAGetMessageID(message)) {
    case POLICY_MSG_GET:
      return HandleGet(message, IsPrivilegedModule(sender));
    case POLICY_MSG_SET:
    case POLICY_MSG_GROUP_SET:
    case POLICY_MSG_IMPORT_FILE:
      if (!IsPrivilegedModule(sender)) {
        Log("change refused", sender, 0, agentlib::SenderUser(message, ~0u));
        return AGENT_E_INVALID_CALL;
      }
      if (MVMAGetMessageID(message) == POLICY_MSG_IMPORT_FILE) return HandleImport(message);
      return HandleSet(message, MVMAGetMessageID(message) == POLICY_MSG_GROUP_SET);
    case POLICY_MSG_GET_BLOCK:
      return HandleBlock(message);
    case POLICY_MSG_SUBSCRIBE:
      return HandleSubscribe(message, sender, agentlib::SenderUser(message, ~0u));
    case POLICY_MSG_UNSUBSCRIBE: {
      platform::MutexLock lock(&subscribers_mutex_);
      subscribers_.erase(sender);
      return AGENT_S_OK;
    }
    case AGENT_MSG_QUERY_VERSION: {
      uint8_t reply[4];
      PutLE32(reply, 1);
      MVMASetResponseData(message, reply, 4);
      return AGENT_S_OK;
    }
    default:
      return AGENT_E_UNSUPPORTED_MESSAGE;
  }
}

MVMA_STATUS PolicyManager::HandleGet(MVMA_MESSAGE message, bool privileged) {
  const auto* data = static_cast<const uint8_t*>(MVMAGetMessageDataBuffer(message));
  uint32_t size = MVMAGetMessageDataSize(message);
  std::vector<uint32_t> arcs;
  if (!ReadPacked(data, size, &arcs)) return ReplyResult(message, QMP_E_BAD_OID);
  uint8_t* package = nullptr;
  uint32_t package_size = 0;
  int32_t r = OnDevice([&](QMPDEVICE device) {
    PakFreeMemory(package);
    package = nullptr;
    return QmpReadPackage(device, data, size, &package, &package_size);
  });
  if (r != QMP_OK) {
    PakFreeMemory(package);
    return ReplyResult(message, r);
  }
  std::vector<uint8_t> record;
  if (privileged) {
    record.assign(package, package + package_size);
  } else {
    r = WithoutHidden(package, package_size, &record);
  }
  PakFreeMemory(package);
  if (r != QMP_OK) return ReplyResult(message, r);
  std::vector<uint8_t> reply(4 + record.size());
  PutLE32(reply.data(), 0);
  std::memcpy(reply.data() + 4, record.data(), record.size());
  return StatusSucceeded(MVMASetResponseData(message, reply.data(),
                                             static_cast<uint32_t>(reply.size())))
             ? AGENT_S_OK
             : AGENT_E_NO_MEMORY;
}

MVMA_STATUS PolicyManager::HandleSet(MVMA_MESSAGE message, bool group) {
  std::string sender = agentlib::SenderBytes(message);
  const auto* data = static_cast<const uint8_t*>(MVMAGetMessageDataBuffer(message));
  uint32_t size = MVMAGetMessageDataSize(message);
  int32_t result = QMP_E_BAD_PACKAGE;
  int32_t index = -1;
  // A subscriber's change goes through its own watch, so that it is not told of it.
  SharedDevice own;
  {
    platform::MutexLock lock(&subscribers_mutex_);
    auto it = subscribers_.find(sender);
    if (it != subscribers_.end()) own = it->second.own;
  }
  if (data != nullptr) {
    int32_t store = 0;
    auto write = [&](QMPDEVICE device) {
      return group ? QmpWriteGroupPackage(device, data, size, &store, &index)
                   : QmpWritePackage(device, data, size, &store);
    };
    int32_t r = QMP_E_DEVICE;
    if (own != nullptr) {
      r = write(own.get());
      // Its watch lost the store (restarted): the write goes through the manager's handle; the
      // writer hears of everything it follows once its watch is back.
      if (r != QMP_OK && DropOwnWatch(sender, own)) r = OnDevice(write);
    } else {
      r = OnDevice(write);
    }
    result = r != QMP_OK ? r : store;
    if (result == 0) index = -1;
  }
  Log(group ? "group set" : "set", sender, result, agentlib::SenderUser(message, ~0u));
  if (!group) return ReplyResult(message, result);
  uint8_t reply[8];
  PutLE32(reply, static_cast<uint32_t>(result));
  PutLE32(reply + 4, static_cast<uint32_t>(index));
  return StatusSucceeded(MVMASetResponseData(message, reply, 8)) ? AGENT_S_OK : AGENT_E_NO_MEMORY;
}

MVMA_STATUS PolicyManager::HandleImport(MVMA_MESSAGE message) {
  std::string sender = agentlib::SenderBytes(message);
  const char* data = static_cast<const char*>(MVMAGetMessageDataBuffer(message));
  uint32_t size = MVMAGetMessageDataSize(message);
  if (data == nullptr || size == 0 || size > 260 || std::memchr(data, 0, size) != nullptr) {
    return ReplyResult(message, QMP_E_INVALID_ARG);
  }
  std::string path(data, size);
  int32_t store = 0;
  uint32_t line = 0;
  int32_t r = OnDevice(
      [&](QMPDEVICE device) { return QmpImportPolicyFile(device, path.c_str(), &store, &line); });
  int32_t result = r != QMP_OK ? r : store;
  Log("import", sender, result, agentlib::SenderUser(message, ~0u));
  return ReplyResult(message, result);
}

MVMA_STATUS PolicyManager::HandleBlock(MVMA_MESSAGE message) {
  uint32_t selector = 0;
  if (!agentmsg::DecodeU32(MVMAGetMessageDataBuffer(message), MVMAGetMessageDataSize(message),
                           &selector) ||
      selector != agentmsg::kPolicyBlockSelector) {
    return AGENT_E_INVALID_ARG;
  }
  // No block (no store): an empty reply.
  std::vector<uint8_t> block;
  OnDevice([&](QMPDEVICE device) {
    uint32_t needed = 0;
    int32_t r = QmpGetFileInfo(device, static_cast<uint16_t>(selector), nullptr, 0, &needed);
    if (r != QMP_E_BUFFER_TOO_SMALL) return r;
    block.assign(needed, 0);
    r = QmpGetFileInfo(device, static_cast<uint16_t>(selector), block.data(), needed, &needed);
    block.resize(r == QMP_OK ? needed : 0);
    return r;
  });
  if (!block.empty()) {
    MVMASetResponseData(message, block.data(), static_cast<uint32_t>(block.size()));
  }
  return AGENT_S_OK;
}

MVMA_STATUS PolicyManager::HandleSubscribe(MVMA_MESSAGE message, const std::string& sender,
                                           uint32_t user) {
  std::vector<uint32_t> arcs;
  if (sender.empty() ||
      !ReadPacked(static_cast<const uint8_t*>(MVMAGetMessageDataBuffer(message)),
                  MVMAGetMessageDataSize(message), &arcs)) {
    return AGENT_E_INVALID_ARG;
  }
  // A module that may write gets its own watch with its first subscription, opened before the
  // answer so that it hears of every change by others after it.
  const bool writer = IsPrivilegedModule(sender);
  SharedDevice own;
  if (writer) {
    bool known = false;
    {
      platform::MutexLock lock(&subscribers_mutex_);
      known = subscribers_.count(sender) != 0;
    }
    QMPDEVICE opened = nullptr;
    if (!known && QmpOpenDevice(kOwnWatchFlags, &opened) == QMP_OK) {
      own = SharedDevice(opened, policylib::QmpDeviceCloser());
    }
  }
  platform::MutexLock lock(&subscribers_mutex_);
  auto [it, added] = subscribers_.try_emplace(sender);
  Subscriber& s = it->second;
  if (added) {
    // Without a watch yet (the store is away), the watcher opens one once it can.
    s.user = user;
    s.writer = writer;
    s.own = std::move(own);
  }
  for (const auto& p : s.patterns) {
    if (p == arcs) return AGENT_S_OK;
  }
  if (s.patterns.size() >= kMaxSubscriptionsPerModule) return AGENT_E_QUEUE_FULL;
  // Charged to the user that subscribes now (an identifier may be registered by another user
  // later; what it followed stays charged to the first).
  platform::lrpc::BudgetHold& hold = s.holds.try_emplace(user, &subscription_shares_, user)
                                         .first->second;
  if (!hold.Grow(1)) {
    if (s.patterns.empty()) subscribers_.erase(it);
    return AGENT_E_QUEUE_FULL;
  }
  s.patterns.push_back(std::move(arcs));
  return AGENT_S_OK;
}

struct PolicyManager::ChangeList {
  struct Entry {
    const uint8_t* at;
    size_t bytes;
    std::vector<uint32_t> arcs;
  };
  // A list without entries is the store's mark of lost lists (the watch fell behind): any value
  // may have changed.
  bool lost = false;
  std::vector<Entry> entries;

  // Walks the store's list once, by count and by length, keeping each entry's span (the list's
  // bytes must outlive this). False for something that is no list.
  bool Read(const uint8_t* list, uint32_t size) {
    if (list == nullptr || size < 6) return false;
    const uint32_t announced = GetLE16(list + 4);
    lost = announced == 0;
    size_t at = 6;
    for (uint32_t i = 0; i < announced; ++i) {
      if (size - at < 4) break;
      size_t n = GetLE16(list + at + 2);
      if (n > kMaxArcs || (size - at - 4) / 4 < n) break;
      Entry e{list + at, 4 + 4 * n, std::vector<uint32_t>(n)};
      for (size_t k = 0; k < n; ++k) e.arcs[k] = GetLE32(list + at + 4 + 4 * k);
      entries.push_back(std::move(e));
      at += 4 + 4 * n;
    }
    return lost || !entries.empty();
  }
};

void PolicyManager::WatchChanges() {
  // Waits a second unless a stop comes first. REQUIRES: watch_mutex_ held.
  auto pause = [this]() REQUIRES(watch_mutex_) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!stopping_ && stop_cv_.WaitUntil(&watch_mutex_, until)) {
    }
  };
  // Set once the store went away under a running manager: when it is back, changes made
  // meanwhile have gone unseen.
  bool lost_store = false;
  for (;;) {
    QMPDEVICE watch = nullptr;
    {
      platform::MutexLock lock(&watch_mutex_);
      if (stopping_) return;
      if (watch_ != nullptr) {
        watch = watch_;  // opened by Start
      } else if (QmpOpenDevice(QMP_DEVICE_READ | QMP_DEVICE_WATCH, &watch) != QMP_OK) {
        // No store yet: look again in a second, or leave when asked to stop.
        pause();
        continue;
      }
      watch_ = watch;
    }
    Notices notices;
    OpenOwnWatches(true, &notices);
    if (lost_store) {
      // The manager's own handle went with the old store: requests open a new one at once.
      QMPDEVICE old = nullptr;
      {
        platform::MutexLock lock(&device_mutex_);
        old = device_;
      }
      DropDevice(old);
      // Every subscriber hears of everything it follows, as after lost lists.
      ChangeList lost;
      lost.lost = true;
      platform::MutexLock lock(&subscribers_mutex_);
      for (auto& [oid, sub] : subscribers_) AddNotice(oid, &sub, lost, &notices);
      lost_store = false;
    }
    Post(&notices);
    int32_t r = QMP_OK;
    while (r == QMP_OK) {
      uint8_t* list = nullptr;
      uint32_t size = 0;
      r = QmpWaitChanges(watch, &list, &size);
      if (r == QMP_OK) Dispatch(list, size);
      PakFreeMemory(list);
    }
    platform::MutexLock lock(&watch_mutex_);
    watch_ = nullptr;
    QmpCloseDevice(watch);
    // Unless the manager stops, the store went away (whatever the wait answered): open it again
    // after a pause.
    if (!stopping_) {
      lost_store = true;
      pause();
    }
  }
}

void PolicyManager::AddNotice(const std::string& oid, Subscriber* sub, const ChangeList& list,
                              Notices* out) {
  std::vector<uint8_t> notice(6);
  uint16_t count = 0;
  if (list.lost) {
    // Every subscriber hears of everything it follows, each subscription as one changed entry (a
    // subtree as its "x.*" identifier), and re-reads it.
    for (const auto& p : sub->patterns) {
      size_t at_entry = notice.size();
      notice.resize(at_entry + 4 + 4 * p.size());
      PutLE16(notice.data() + at_entry, 1);  // value set or changed
      PutLE16(notice.data() + at_entry + 2, static_cast<uint16_t>(p.size()));
      for (size_t k = 0; k < p.size(); ++k) PutLE32(notice.data() + at_entry + 4 + 4 * k, p[k]);
      ++count;
    }
  }
  for (const ChangeList::Entry& e : list.entries) {
    for (const auto& p : sub->patterns) {
      if (Matches(p, e.arcs.data(), e.arcs.size())) {
        notice.insert(notice.end(), e.at, e.at + e.bytes);
        ++count;
        break;
      }
    }
  }
  if (count == 0) return;
  PutLE32(notice.data(), ++sub->sequence);
  PutLE16(notice.data() + 4, count);
  out->emplace_back(oid, std::move(notice));
}

void PolicyManager::Dispatch(const uint8_t* list, uint32_t size) {
  ChangeList changes;
  const bool read = changes.Read(list, size);
  Notices notices;
  // The writers' own watches hold their copies of this list by now (the store queues a list to
  // every watch before it wakes any), except where it was the writer's own change.
  std::vector<std::pair<std::string, SharedDevice>> writers;
  {
    platform::MutexLock lock(&subscribers_mutex_);
    for (auto& [oid, sub] : subscribers_) {
      if (!sub.writer) {
        if (read) AddNotice(oid, &sub, changes, &notices);
      } else if (sub.own != nullptr) {
        writers.emplace_back(oid, sub.own);
      } else {
        sub.missed = true;
      }
    }
  }
  // Taken outside the lock (device calls); only this thread takes, so each writer's lists stay
  // in order.
  struct Taken {
    std::vector<std::vector<uint8_t>> lists;
    bool failed = false;
  };
  std::vector<Taken> taken(writers.size());
  for (size_t w = 0; w < writers.size(); ++w) {
    for (;;) {
      uint8_t* own_list = nullptr;
      uint32_t own_size = 0;
      const int32_t r = QmpTakeChanges(writers[w].second.get(), &own_list, &own_size);
      if (r == QMP_OK && own_list != nullptr) {
        taken[w].lists.emplace_back(own_list, own_list + own_size);
      }
      PakFreeMemory(own_list);
      if (r != QMP_OK) taken[w].failed = true;
      if (r != QMP_OK || own_list == nullptr) break;
    }
  }
  {
    platform::MutexLock lock(&subscribers_mutex_);
    for (size_t w = 0; w < writers.size(); ++w) {
      auto it = subscribers_.find(writers[w].first);
      // Gone or given another watch meanwhile: what this one held is nobody's now.
      if (it == subscribers_.end() || it->second.own != writers[w].second) continue;
      for (const auto& bytes : taken[w].lists) {
        ChangeList own_changes;
        if (own_changes.Read(bytes.data(), static_cast<uint32_t>(bytes.size()))) {
          AddNotice(it->first, &it->second, own_changes, &notices);
        }
      }
      if (taken[w].failed) {
        it->second.own.reset();
        it->second.missed = true;
      }
    }
  }
  OpenOwnWatches(false, &notices);
  Post(&notices);
}

void PolicyManager::OpenOwnWatches(bool fresh, Notices* out) {
  std::vector<std::pair<std::string, SharedDevice>> writers;
  {
    platform::MutexLock lock(&subscribers_mutex_);
    for (auto& [oid, sub] : subscribers_) {
      if (sub.writer && (fresh || sub.own == nullptr)) writers.emplace_back(oid, sub.own);
    }
  }
  std::vector<SharedDevice> opened(writers.size());
  for (size_t w = 0; w < writers.size(); ++w) {
    uint32_t version = 0;
    if (writers[w].second != nullptr &&
        QmpDeviceVersion(writers[w].second.get(), &version) == QMP_OK) {
      continue;  // still served: its queue goes on
    }
    QMPDEVICE device = nullptr;
    if (QmpOpenDevice(kOwnWatchFlags, &device) == QMP_OK) {
      opened[w] = SharedDevice(device, policylib::QmpDeviceCloser());
    }
  }
  platform::MutexLock lock(&subscribers_mutex_);
  for (size_t w = 0; w < writers.size(); ++w) {
    if (opened[w] == nullptr) continue;
    auto it = subscribers_.find(writers[w].first);
    if (it == subscribers_.end() || it->second.own != writers[w].second) continue;
    Subscriber& sub = it->second;
    sub.own = std::move(opened[w]);
    if (sub.missed && !fresh) {
      ChangeList lost;
      lost.lost = true;
      AddNotice(it->first, &sub, lost, out);
    }
    sub.missed = false;
  }
}

bool PolicyManager::DropOwnWatch(const std::string& oid, const SharedDevice& own) {
  uint32_t version = 0;
  if (QmpDeviceVersion(own.get(), &version) == QMP_OK) return false;  // the store still serves it
  platform::MutexLock lock(&subscribers_mutex_);
  auto it = subscribers_.find(oid);
  if (it == subscribers_.end() || it->second.own != own) return true;
  it->second.own.reset();
  it->second.missed = true;
  return true;
}

void PolicyManager::Post(Notices* notices) {
  // Root's subscribers first, then one notice of each other user in turn, so that no user's
  // subscribers (gone ones cost a short wait each) hold up root's or another user's.
  struct Turn {
    bool root;
    size_t round;
    uint32_t user;
    size_t index;
    bool operator<(const Turn& o) const {
      return std::tuple(!root, round, user, index) < std::tuple(!o.root, o.round, o.user, o.index);
    }
  };
  std::vector<Turn> order;
  {
    std::map<uint32_t, size_t> rounds;
    platform::MutexLock lock(&subscribers_mutex_);
    for (size_t i = 0; i < notices->size(); ++i) {
      auto it = subscribers_.find((*notices)[i].first);
      const uint32_t user = it == subscribers_.end() ? ~0u : it->second.user;
      order.push_back({user == 0, rounds[user]++, user, i});
    }
  }
  std::sort(order.begin(), order.end());
  for (const Turn& turn : order) {
    auto& [oid, notice] = (*notices)[turn.index];
    QMPHANDLE raw = nullptr;
    if (QmpCreatePolicyOID(oid.c_str(), &raw) != QMP_OK) continue;
    policylib::ScopedQmpHandle to(raw);
    // The notice goes to the subscriber's own bytes, never to a respelled identifier.
    char text[1600];
    if (QmpGetOID(to.get(), text, sizeof text) != QMP_OK || oid != text) continue;
    MVMA_MESSAGE m = MVMACreateMessage(POLICY_MSG_CHANGED);
    MVMA_STATUS s = AGENT_E_NO_MEMORY;
    if (m != nullptr) {
      s = MVMASetMessageData(m, notice.data(), static_cast<uint32_t>(notice.size()));
      // A post waits only for its recipient to register: a registered subscriber takes it at
      // once, one the broker no longer knows answers "not found" within kNoticeFirstTryMs, so
      // no subscriber holds up the others.
      if (StatusSucceeded(s)) s = MVMAPostMessage(host_.module(), to.get(), m, kNoticeFirstTryMs);
      // Registered, but the broker was too slow for the short budget: once more, in full.
      if (s == AGENT_E_TIMEOUT) s = MVMAPostMessage(host_.module(), to.get(), m, kNoticeTimeoutMs);
    }
    MVMADeleteMessage(m);
    if (s == AGENT_E_NOT_FOUND || s == AGENT_E_TIMEOUT) {
      platform::MutexLock lock(&subscribers_mutex_);
      subscribers_.erase(oid);
    }
  }
  notices->clear();
}

}  // namespace mgmtagent
