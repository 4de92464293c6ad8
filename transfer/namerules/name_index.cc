#include "transfer/namerules/name_index.h"

#include <cstring>

#include "platform/base/coding.h"
#include "transfer/namerules/mbcs.h"

namespace namerules {

std::string RecordText(const char (&field)[NAMERULES_TEXT_SIZE]) {
  return std::string(field, strnlen(field, NAMERULES_TEXT_SIZE - 1));
}

void SetRecordText(char (&field)[NAMERULES_TEXT_SIZE], std::string_view value) {
  std::string v = mbcs::Truncate(value, NAMERULES_TEXT_SIZE - 1);
  memcpy(field, v.data(), v.size());
  field[v.size()] = '\0';
}

OwnedRecord::OwnedRecord(int16_t type, uint16_t hostCount, const char* const* hosts) {
  record_.size = NAMERULES_LAST_USED_NAME_RECORD_SIZE;
  record_.type = type;
  record_.hostCount = hostCount;
  hosts_.reserve(hostCount);
  for (uint16_t i = 0; i < hostCount; ++i) {
    const char* h = hosts != nullptr && hosts[i] != nullptr ? hosts[i] : "";
    hosts_.push_back(mbcs::Truncate(h, NAMERULES_TEXT_SIZE - 1));
  }
  for (std::string& h : hosts_) pointers_.push_back(h.data());
  record_.hosts = hostCount == 0 ? nullptr : pointers_.data();
}

namespace {
using platform::GetLE16;
using platform::PutLE16;
constexpr size_t kOffHosts = 6;
constexpr size_t kOffFolder = 10;
constexpr size_t kOffNumber = kOffFolder + NAMERULES_TEXT_SIZE;
constexpr size_t kOffIndex = kOffNumber + NAMERULES_TEXT_SIZE;
static_assert(kOffIndex + NAMERULES_TEXT_SIZE == kRecordWireSize);
static_assert(kOffFolder - kOffHosts == 4, "the hosts pointer keeps its 32-bit slot");
}  // namespace

std::array<uint8_t, kRecordWireSize> EncodeRecord(const LastUsedNameRecord& record) {
  std::array<uint8_t, kRecordWireSize> out{};
  PutLE16(&out[0], record.size);
  PutLE16(&out[2], static_cast<uint16_t>(record.type));
  PutLE16(&out[4], record.hostCount);
  // Bytes kOffHosts..kOffFolder stay 0.
  auto put_text = [&](size_t off, const char (&field)[NAMERULES_TEXT_SIZE]) {
    std::string t = RecordText(field);
    memcpy(&out[off], t.data(), t.size());
  };
  put_text(kOffFolder, record.hostFolder);
  put_text(kOffNumber, record.lastNumber);
  put_text(kOffIndex, record.indexFile);
  return out;
}

bool DecodeRecord(std::string_view bytes, LastUsedNameRecord* record) {
  if (record == nullptr || bytes.size() != kRecordWireSize) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  if (GetLE16(p) != NAMERULES_LAST_USED_NAME_RECORD_SIZE) return false;
  record->size = GetLE16(p);
  record->type = static_cast<int16_t>(GetLE16(p + 2));
  record->hostCount = GetLE16(p + 4);
  record->hosts = nullptr;
  auto get_text = [&](size_t off, char (&field)[NAMERULES_TEXT_SIZE]) {
    std::string_view t(bytes.data() + off, NAMERULES_TEXT_SIZE);
    SetRecordText(field, t.substr(0, std::min(t.find('\0'), t.size())));
  };
  get_text(kOffFolder, record->hostFolder);
  get_text(kOffNumber, record->lastNumber);
  get_text(kOffIndex, record->indexFile);
  return true;
}

bool IsChainValue(std::string_view value) {
  return value.size() > 2 && mbcs::EqualNoCase(value.substr(value.size() - 3), "idx");
}

IndexLookup ScanIndex(const std::vector<std::string>& lines,
                      const std::vector<std::string>& hosts) {
  IndexLookup out;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.empty() || line[0] != 'H') continue;
    std::string_view host = line.substr(1);
    if (!host.empty() && host.back() == '\n') host.remove_suffix(1);
    bool match = false;
    for (const std::string& h : hosts) match = match || h == host;
    if (!match) continue;
    out.host = std::string(host);
    if (i + 1 >= lines.size() || lines[i + 1].empty() || lines[i + 1][0] != 'L') {
      out.kind = IndexLookup::kMissingL;
      return out;
    }
    std::string_view value = std::string_view(lines[i + 1]).substr(1);
    if (!value.empty() && value.back() == '\n') value.remove_suffix(1);
    out.value = std::string(value);
    if (IsChainValue(value)) {
      bool plain = mbcs::SplitLevels(value).size() == 1 && mbcs::IsContainedRelative(value) &&
                   mbcs::FindLastSeparator(value) == std::string_view::npos;
      out.kind = plain ? IndexLookup::kChain : IndexLookup::kUnsafe;
    } else {
      out.kind = mbcs::IsContainedRelative(value) ? IndexLookup::kFolder : IndexLookup::kUnsafe;
    }
    return out;
  }
  return out;
}

bool CNameIndex::SetUp(const CCommDirConfig& config) {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  entries_.clear();
  if (config.TypeCount() == 0) return false;
  for (int16_t id : config.IndexedTypes()) {
    Entry e;
    e.type = id;
    entries_.push_back(std::move(e));
  }
  return true;
}

void CNameIndex::Clear() {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  entries_.clear();
}

int CNameIndex::EntryOf(int16_t type) {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].type == type) return static_cast<int>(i);
  }
  return -1;
}

// REQUIRES: mu_ held.
int16_t CNameIndex::Check(const LastUsedNameRecord* record, Entry** entry) {
  if (entries_.empty()) return -15;
  if (record == nullptr) return -3;
  if (record->size != NAMERULES_LAST_USED_NAME_RECORD_SIZE) return -8;
  if (record->hostCount == 0 || record->hosts == nullptr) return -3;
  int i = EntryOf(record->type);
  if (i < 0) return -6;
  *entry = &entries_[static_cast<size_t>(i)];
  return 0;
}

int16_t CNameIndex::Store(const LastUsedNameRecord* record) {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  Entry* e = nullptr;
  if (int16_t rc = Check(record, &e)) return rc;
  HostEntry value{RecordText(record->indexFile), RecordText(record->hostFolder),
                  RecordText(record->lastNumber)};
  for (uint16_t i = 0; i < record->hostCount; ++i) {
    if (record->hosts[i] == nullptr) continue;
    e->hosts[mbcs::Truncate(record->hosts[i], NAMERULES_TEXT_SIZE - 1)] = value;
  }
  return 0;
}

int16_t CNameIndex::Fetch(LastUsedNameRecord* record) {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  Entry* e = nullptr;
  if (int16_t rc = Check(record, &e)) return rc;
  for (uint16_t i = 0; i < record->hostCount; ++i) {
    if (record->hosts[i] == nullptr) continue;
    auto it = e->hosts.find(mbcs::Truncate(record->hosts[i], NAMERULES_TEXT_SIZE - 1));
    if (it == e->hosts.end()) continue;
    if (it->second.hostFolder.empty()) return -10;
    SetRecordText(record->indexFile, it->second.indexFile);
    SetRecordText(record->hostFolder, it->second.hostFolder);
    SetRecordText(record->lastNumber, it->second.lastNumber);
    return 0;
  }
  return -10;
}

int16_t CNameIndex::Forget(const LastUsedNameRecord* record) {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  Entry* e = nullptr;
  if (int16_t rc = Check(record, &e)) return rc;
  for (uint16_t i = 0; i < record->hostCount; ++i) {
    if (record->hosts[i] != nullptr) {
      e->hosts.erase(mbcs::Truncate(record->hosts[i], NAMERULES_TEXT_SIZE - 1));
    }
  }
  return 0;
}

int16_t CNameIndex::GetTypeNumber(int16_t type, std::string* out) {
  if (entries_.empty()) return -15;
  if (out == nullptr) return -3;
  int i = EntryOf(type);
  if (i < 0) return -6;
  const std::string& t = entries_[static_cast<size_t>(i)].typeNumber;
  if (t.empty()) return -13;
  *out = t;
  return 0;
}

int16_t CNameIndex::SetTypeNumber(int16_t type, std::string_view text) {
  if (entries_.empty()) return -15;
  int i = EntryOf(type);
  if (i < 0) return -6;
  entries_[static_cast<size_t>(i)].typeNumber = mbcs::Truncate(text, NAMERULES_TEXT_SIZE - 1);
  return 0;
}

}  // namespace namerules
