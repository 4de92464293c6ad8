// CCommDirConfig: the parsed form of one "commdir.cfg" (package types, directories, lock and label
// settings, transaction directories, version).
//
// A configuration is built once by Load and never changed afterwards; the library shares it as a
// read-only snapshot (std::shared_ptr<const CCommDirConfig>), so a reader keeps a replaced
// configuration alive until it is done and needs no lock to query it.
#ifndef TRANSFER_NAMERULES_COMM_DIR_CONFIG_H_
#define TRANSFER_NAMERULES_COMM_DIR_CONFIG_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace namerules {

// Method values of a package type.
inline constexpr int32_t kMethodJoined = 1;
inline constexpr int32_t kMethodIndexed = 2;
inline constexpr int32_t kMethodChecksum = 3;
// Kind of a directory that holds an indexed type.
inline constexpr int32_t kDirIndexed = 2;

struct PackageTypeRecord {
  int16_t typeId = 0;
  int32_t method = 0;
  int16_t subDir = 0;
  int32_t provideName = 0;
  std::string name;
  bool noDownloadOverSlowConnection = false;
  std::string mimeType = "text/plain";
};

struct CommDirRecord {
  int16_t number = 0;
  int32_t kind = 0;
  std::string path;
  std::string label;
  std::string lockFile;
  int32_t lockTimeout = 0;
  int32_t lockUpdatePeriod = 0;
  uint16_t hostAccess = 0;
};

class CCommDirConfig {
 public:
  CCommDirConfig() = default;
  CCommDirConfig(const CCommDirConfig&) = delete;
  CCommDirConfig& operator=(const CCommDirConfig&) = delete;

  // Parses the bytes of a "commdir.cfg" into this (empty) object. Returns 0, or -4 when the file
  // is incomplete (no Params, an empty column name, no Type1 row, no Dir1 entry). A directory path,
  // lock file, label or transaction directory that would leave the communication directory
  // ("..", a drive, a rooted path) is not taken: the setting reads as missing and the text is
  // listed in rejected().
  int16_t Load(std::string_view bytes);

  // The "Version" value of a file's bytes (0 when missing), as NAMERULES_UpdateConfig compares it.
  static uint16_t PeekVersion(std::string_view bytes);

  const std::vector<PackageTypeRecord>& types() const { return types_; }
  const std::vector<CommDirRecord>& dirs() const { return dirs_; }
  const std::vector<std::string>& rejected() const { return rejected_; }

  uint16_t TypeCount() const { return static_cast<uint16_t>(types_.size()); }
  uint16_t DirCount() const { return static_cast<uint16_t>(dirs_.size()); }
  uint16_t IndexedTypeCount() const;
  std::vector<int16_t> IndexedTypes() const;
  std::vector<int16_t> IndexedDirs() const;

  // Linear search in file order; the first match wins. Null when unknown.
  const PackageTypeRecord* FindType(int16_t typeId) const;
  // Null for 0, negative and unknown numbers.
  const CommDirRecord* FindDir(int16_t number) const;

  bool TypeExists(int16_t typeId) const { return FindType(typeId) != nullptr; }
  bool DirExists(int16_t number) const { return FindDir(number) != nullptr; }
  int32_t Method(int16_t typeId) const;          // 0 when unknown
  int32_t ProvideName(int16_t typeId) const;     // -1 when unknown
  int16_t DirOfType(int16_t typeId) const;       // -1 when unknown
  // Lock settings: directory 0 is the communication root (the Admin values).
  const std::string* LockFile(int16_t dir) const;   // null when unknown
  int32_t LockTimeout(int16_t dir) const;           // -3 when unknown
  int32_t LockUpdatePeriod(int16_t dir) const;      // -3 when unknown
  bool HostAccessAllowed(int16_t dir, uint16_t mask) const;

  const std::string& adminLockFile() const { return adminLockFile_; }
  int32_t adminLockTimeout() const { return adminLockTimeout_; }
  int32_t adminLockUpdatePeriod() const { return adminLockUpdatePeriod_; }
  const std::string& transactionDir() const { return transactionDir_; }
  const std::string& transactionRecoveryDir() const { return transactionRecoveryDir_; }
  uint16_t version() const { return version_; }

  // True when both configurations index the same types, in the same order, kept in the same
  // directories (number and path): a name cache built for one is valid for the other.
  bool SameIndexLayout(const CCommDirConfig& other) const;

 private:
  std::vector<PackageTypeRecord> types_;
  std::vector<CommDirRecord> dirs_;
  std::string adminLockFile_;
  int32_t adminLockTimeout_ = 0;
  int32_t adminLockUpdatePeriod_ = 0;
  std::string transactionDir_;
  std::string transactionRecoveryDir_;
  uint16_t version_ = 0;
  std::vector<std::string> rejected_;
};

}  // namespace namerules

#endif  // TRANSFER_NAMERULES_COMM_DIR_CONFIG_H_
