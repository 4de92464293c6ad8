// CXfrFile: the file object through which the transfer libraries read packages and write targets,
// over Windows paths (platform/files maps them below the machine root).
//
// Safe write (creation rule kXfrCreateSafeWrite): Open makes a unique temporary file "$Xf<hex>.tmp"
// in the target's folder and writes there. The target gets its final name only through Close (or
// Seal then Commit), which flushes the data to disk and renames the temporary file over the final
// name in one step (the old file stays whole until then, and the folder is flushed after). A file
// whose write failed, a flush that failed, a Discard, or a destruction without Close never take
// the final name: the temporary file is deleted and the final name keeps what it held.
//
// Seal and Commit split Close for callers that must check a file before it becomes visible under
// its final name (a signature check of a downloaded policy): Seal finishes the temporary file and
// keeps it, the caller checks WorkingName(), then Commit renames it or Discard drops it.
//
// Results are XfrErrorCode values, as listed per method. After a failure LastSystemError() gives the
// system error of the failing step, for the caller's error store.
//
// Thread-safety: one object belongs to one thread at a time. Not copyable.
#ifndef TRANSFER_COMMON_XFR_FILE_H_
#define TRANSFER_COMMON_XFR_FILE_H_

#include <cstdint>
#include <string>

#include "platform/files/files.h"
#include "transfer/common/xfr_error.h"

namespace xfr {

// The creation rule of the safe write; the others are the files layer's (CREATE_NEW ...
// TRUNCATE_EXISTING).
inline constexpr uint32_t kXfrCreateSafeWrite = 100;
// Paths hold fewer than this many characters.
inline constexpr size_t kXfrMaxPath = 1040;
// Prefix of the safe write's temporary files.
inline constexpr char kXfrTempPrefix[] = "$Xf";

class CXfrFile {
 public:
  CXfrFile() = default;
  // An open or sealed safe-write file is discarded (its temporary file deleted); any other open
  // file is closed.
  virtual ~CXfrFile();
  CXfrFile(const CXfrFile&) = delete;
  CXfrFile& operator=(const CXfrFile&) = delete;

  // Opens `path` for sequential access. Results: 0; 9 when already open; 6 for a null or empty
  // path, one of 1040 characters or more, or (safe write) one without a folder part; 14 when the
  // file must exist (OPEN_EXISTING, TRUNCATE_EXISTING) and it or its folder is missing; 1 for any
  // other failure (a safe-write temporary file that could not be made is not left behind).
  XfrErrorCode Open(const char* path, uint32_t access, uint32_t sharing, uint32_t creation,
                    uint32_t attributes = platform::files::FILE_ATTRIBUTE_NORMAL);

  // 0 when `path` is an existing folder, 14 otherwise, 6 for null.
  static XfrErrorCode IsFolder(const char* path);
  // True when `path` names something that exists.
  static bool Exists(const char* path);

  // Reads one block of at most `size` bytes into `buffer` and writes it to `target`. Returns the
  // count written, 0 at the end of this file, -1 when the read fails, -2 when the write fails.
  int32_t CopyTo(CXfrFile* target, void* buffer, uint32_t size);

  // Not open: 9. Closes the file; a safe-write file is sealed and committed (see above), and 9 is
  // answered when it cannot take its final name (it is then deleted). 1 when a plain close fails.
  XfrErrorCode Close();

  // Safe write only: flushes and closes the temporary file, keeping it under WorkingName().
  // 9 when the file was not open in safe-write mode, a write had failed, or the flush fails (the
  // temporary file is then deleted).
  XfrErrorCode Seal();
  // After Seal: renames the temporary file to the final name, replacing a file of that name.
  // 9 when not sealed or the rename fails (the temporary file is then deleted).
  XfrErrorCode Commit();

  // Not open: 0. Closes the file and deletes the working file (the temporary file in safe-write
  // mode, the file itself otherwise); 9 when the delete fails.
  XfrErrorCode Discard();

  // Count read, 0 at the end, -1 on failure (also when not open).
  int32_t Read(void* buffer, uint32_t size);
  // Count written, -1 on failure. A failed or short write in safe-write mode keeps the file from
  // ever taking its final name.
  int32_t Write(const void* buffer, uint32_t size);

  bool IsOpen() const { return handle_ != platform::files::INVALID_FILE_HANDLE; }
  bool IsSealed() const { return sealed_; }
  // Size of the open file; 0 when not open.
  uint64_t GetSize() const;

  const std::string& WorkingName() const { return working_name_; }
  const std::string& FinalName() const { return final_name_; }
  uint32_t LastSystemError() const { return last_error_; }

 private:
  void Reset();
  XfrErrorCode FailAndDelete(XfrErrorCode code);

  platform::files::FileHandle handle_ = platform::files::INVALID_FILE_HANDLE;
  std::string working_name_;
  std::string final_name_;
  uint32_t access_ = 0;
  uint32_t sharing_ = 0;
  uint32_t creation_ = 0;
  uint32_t attributes_ = 0;
  bool safe_write_ = false;
  bool sealed_ = false;       // safe write finished, temporary file kept, not yet committed
  bool write_failed_ = false;
  uint32_t last_error_ = 0;
};

}  // namespace xfr

#endif  // TRANSFER_COMMON_XFR_FILE_H_
