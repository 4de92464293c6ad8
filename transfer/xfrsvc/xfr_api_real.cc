// The seam over the real transfer library.
#include <cstdio>
#include <cstring>

#include "transfer/xfrapi/xfrapi.h"
#include "transfer/xfrsvc/xfr_api_seam.h"

namespace xfrsvc {
namespace {

const char* OrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

class RealXfrApi : public XfrApi {
 public:
  XfrErrorCode Initialize(const XfrInitArgs& a, uint16_t* count) override {
    indexed_count_ = 0;
    const XfrErrorCode r = XfrInitialize(a.root.c_str(), a.package_dir.c_str(), a.mode, a.transport,
                         a.public_key.empty() ? nullptr : a.public_key.data(),
                         static_cast<uint32_t>(a.public_key.size()), nullptr, 0,
                         a.spool_dir.c_str(), OrNull(a.proxy), OrNull(a.path_part1),
                         OrNull(a.path_part2), OrNull(a.user_name), OrNull(a.password), count);
    if (r == 0 && count != nullptr) indexed_count_ = *count;
    return r;
  }
  XfrErrorCode Close() override { return XfrClose(); }
  uint32_t GetVersion() override { return XfrGetVersion(); }
  XfrErrorCode TransferPackage(XfrRequest* request, ProgressFn callback, platform::HANDLE cancel,
                               const char* counter) override {
    return XfrTransferPackage(request, callback, cancel, counter);
  }
  const XfrHostInfo* GetHostInfo() override { return XfrGetHostInfo(); }
  bool NoDownloadOverSlowConnection(int16_t type) override {
    return XfrNoDownloadOverSlowConnection(type) != 0;
  }
  XfrErrorCode GetLastError(uint32_t* value) override { return XfrGetLastError(value); }
  XfrErrorCode CloseFileshareConn() override { return XfrCloseFileshareConn(); }
  XfrErrorCode DeleteFile(const char* path) override { return XfrDeleteFile(path); }
  XfrErrorCode UploadSpool(SpoolFn callback, const platform::FILETIME& cutoff) override {
    return XfrUploadSpool(callback, &cutoff);
  }
  XfrErrorCode GetIndexedTypes(std::vector<int16_t>* types) override {
    // The library gives the count only through XfrInitialize; a buffer of that size holds them.
    uint16_t count = indexed_count_;
    types->assign(count, 0);
    if (count == 0) return 0;
    const XfrErrorCode r = XfrGetIndexedTypes(types->data(), &count);
    types->resize(r == 0 ? count : 0);
    return r;
  }
  XfrErrorCode GetLastUsedNames(LastUsedNames* names) override {
    Record record(*names);
    const XfrErrorCode r = XfrGetLastUsedNames(&record.record);
    if (r == 0) {
      names->names[0] = record.record.hostFolder;
      names->names[1] = record.record.lastNumber;
      names->names[2] = record.record.indexFile;
    }
    return r;
  }
  XfrErrorCode SetLastUsedNames(const LastUsedNames& names) override {
    Record record(names);
    return XfrSetLastUsedNames(&record.record);
  }

 private:
  uint16_t indexed_count_ = 0;  // from the last successful XfrInitialize
  // A LastUsedNameRecord over the names' texts (cut to the record's fields).
  struct Record {
    explicit Record(const LastUsedNames& names) {
      std::memset(&record, 0, sizeof record);
      record.size = NAMERULES_LAST_USED_NAME_RECORD_SIZE;
      record.type = names.type;
      for (const std::string& host : names.hosts) hosts.push_back(const_cast<char*>(host.c_str()));
      record.hostCount = static_cast<uint16_t>(hosts.size());
      record.hosts = hosts.empty() ? nullptr : hosts.data();
      Copy(record.hostFolder, names.names[0]);
      Copy(record.lastNumber, names.names[1]);
      Copy(record.indexFile, names.names[2]);
    }
    static void Copy(char (&field)[NAMERULES_TEXT_SIZE], const std::string& text) {
      std::snprintf(field, sizeof field, "%s", text.c_str());
    }
    LastUsedNameRecord record;
    std::vector<char*> hosts;
  };
};

}  // namespace

std::unique_ptr<XfrApi> MakeRealXfrApi() { return std::make_unique<RealXfrApi>(); }

}  // namespace xfrsvc
