// The host-identity list, the indexed types and the last-used-names table ".4.14.10" of the
// transfer service.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/agentclient/policy_client.h"
#include "platform/text/text.h"
#include "suite/lib/policylib/policylib.h"
#include "suite/lib/policylib/scoped_handle.h"
#include "transfer/xfrsvc/xfr_service.h"

namespace xfrsvc {
namespace {

inline constexpr char kLastUsedNamesOid[] = "1.3.6.1.4.1.7392.11.4.14.10";
inline constexpr int32_t kLastUsedNamesColumns = 4;
// The longest name taken from a cell; the library's names are file names.
inline constexpr uint32_t kNameChars = 260;
// A UTF-8 form longer than this is not offered as an identity.
inline constexpr size_t kMaxUtf8Identity = 65535;

// The table from the policy, or null (with the failure in *result).
policylib::ScopedQmpHandle FetchTable(MVMA_MODULE module, int32_t* rows, int32_t* result) {
  QMPHANDLE raw = nullptr;
  *result = PolicyGetVariable(module, kLastUsedNamesOid, &raw);
  policylib::ScopedQmpHandle table(raw);
  if (*result != 0 || table == nullptr) {
    if (*result == 0) *result = POLICY_E_REPLY_SIZE;
    return nullptr;
  }
  int32_t columns = 0;
  *result = QmpGetTableDimensions(table.get(), rows, &columns);
  if (*result != QMP_OK) return nullptr;
  if (columns != kLastUsedNamesColumns) {
    *result = QMP_E_INVALID_ARG;
    return nullptr;
  }
  return table;
}

std::string CellText(QMPHANDLE table, int32_t row, int32_t column) {
  char buffer[kNameChars + 1] = {};
  if (QmpGetCellStringA(table, row, column, buffer, sizeof buffer) != QMP_OK) {
    // A longer name: the first kNameChars characters.
    uint32_t size = 0;
    if (QmpGetCellValueSize(table, row, column, &size) != QMP_OK || size == 0) return "";
    std::vector<char> big(size + 1, '\0');
    if (QmpGetCellStringA(table, row, column, big.data(), size + 1) != QMP_OK) return "";
    return std::string(big.data(), std::min<size_t>(std::strlen(big.data()), kNameChars));
  }
  return buffer;
}

}  // namespace

std::vector<std::string> CXfrService::FillHostNames() {
  std::vector<std::string> hosts;
  const XfrHostInfo* info = api_->GetHostInfo();
  if (info == nullptr) return hosts;
  const std::string wins = info->winsName != nullptr ? info->winsName : "";
  if (!wins.empty()) {
    hosts.push_back(wins);
    // The same name as the index writes it on hosts that keep names in UTF-8.
    std::string utf8;
    if (platform::text::AnsiToUtf8(wins, &utf8) && utf8.size() <= kMaxUtf8Identity &&
        utf8 != wins) {
      hosts.push_back(utf8);
    }
  }
  // Copied by value: the record is packed, its fields are never bound by reference.
  const char* dns = info->dnsNames;
  if (dns != nullptr && dns[0] != '\0') hosts.emplace_back(dns);
  if (info->ipAddresses != nullptr) {
    const std::string list = info->ipAddresses;
    size_t at = 0;
    while (at < list.size()) {
      const size_t blank = list.find(' ', at);
      const size_t end = blank == std::string::npos ? list.size() : blank;
      if (end > at) hosts.push_back(list.substr(at, end - at));
      at = end + 1;
    }
  }
  return hosts;
}

void CXfrService::FillRequestIdentities(CXfrJob& job) {
  const std::vector<std::string> hosts = FillHostNames();
  XfrRequest request = job.CopyRequest();
  if (request.identityCount == 0 && !hosts.empty()) {
    std::vector<const char*> texts;
    for (const std::string& host : hosts) texts.push_back(host.c_str());
    XfrRequest filled = request;
    filled.identityCount = static_cast<uint16_t>(std::min<size_t>(texts.size(), 0xFFFF));
    filled.identities = texts.data();
    job.SetRequest(filled, false);  // a deep copy; `filled` borrows request's texts
  }
  XfrRequestFree(&request);
}

bool CXfrService::IsIndexedType(uint16_t type) {
  platform::MutexLock lock(&indexed_mutex_);
  return std::find(indexed_types_.begin(), indexed_types_.end(), static_cast<int16_t>(type)) !=
         indexed_types_.end();
}

bool CXfrService::LoadIndexedTypes() {
  std::vector<int16_t> types;
  if (api_->GetIndexedTypes(&types) != 0) return false;
  platform::MutexLock lock(&indexed_mutex_);
  indexed_types_ = std::move(types);
  return true;
}

bool CXfrService::LoadLastUsedNames() {
  if (settings_.mode == 1 || settings_.transport == 2) {
    std::string policy_name;
    ReadStringValue("4.14.12", &policy_name);
    StoreLastUsedNames(4, policy_name.c_str());
  }
  if (!LoadIndexedTypes()) return false;
  int32_t rows = 0, result = 0;
  policylib::ScopedQmpHandle table;
  {
    platform::MutexLock lock(&names_mutex_);
    table = FetchTable(module_.load(), &rows, &result);
  }
  if (table == nullptr) {
    SendAlert(CXfrException(39, 208, kAlertError, kLastUsedNamesOid));
    return false;
  }
  const std::vector<std::string> hosts = FillHostNames();
  for (int32_t row = 0; row < rows; ++row) {
    LastUsedNames names;
    int32_t type = 0;
    if (QmpGetCellInt(table.get(), row, 0, &type) != QMP_OK) continue;
    names.type = static_cast<int16_t>(type);
    names.hosts = hosts;
    for (int i = 0; i < 3; ++i) names.names[i] = CellText(table.get(), row, i + 1);
    api_->SetLastUsedNames(names);
  }
  return true;
}

bool CXfrService::StoreLastUsedNames(int16_t type, const char* name) {
  LastUsedNames names;
  names.type = type;
  names.hosts = FillHostNames();
  if (name != nullptr) {
    names.names[0] = name;
  } else if (api_->GetLastUsedNames(&names) != 0) {
    return false;
  }
  // Several job threads finish transfers at once: each one's fetch, change and write of the
  // table must see the others' rows, or a type's names would be lost.
  platform::MutexLock lock(&names_mutex_);
  int32_t rows = 0, result = 0;
  policylib::ScopedQmpHandle table = FetchTable(module_.load(), &rows, &result);
  if (table == nullptr) return false;
  int32_t row = 0;
  for (; row < rows; ++row) {
    int32_t cell = 0;
    if (QmpGetCellInt(table.get(), row, 0, &cell) == QMP_OK && cell == type) break;
  }
  const bool appended = row == rows;
  if (appended) {
    if (QmpInsertRow(table.get(), rows) != QMP_OK ||
        QmpSetCellInt(table.get(), row, 0, type) != QMP_OK) {
      return false;
    }
  }
  // A new row gets every column (its other names are empty).
  const int last_column = name != nullptr && !appended ? 1 : 3;
  for (int column = 1; column <= last_column; ++column) {
    if (QmpSetCellStringA(table.get(), row, column, names.names[column - 1].c_str()) != QMP_OK) {
      return false;
    }
  }
  return PolicySetPackage(module_.load(), table.get()) == 0;
}

}  // namespace xfrsvc
