/*
 * Wraps one file handle and, for the safe write, a small state machine: open on a temporary file,
 * sealed with the handle closed, then renamed or deleted. The working name differs from the final
 * name only while such a temporary file is in use. A failed write is remembered and makes the
 * later seal fail, so a safe-write caller learns of it at Close even after ignoring the write's
 * result. Commit, Discard and the failure path all end in the same reset, after which the object
 * can open another file.
 */
#include "transfer/common/xfr_file.h"

#include <climits>
#include <cstring>

#include "platform/base/base.h"
#include "platform/text/text.h"

namespace xfr {

namespace files = platform::files;

namespace {

// Index just after the last "\" or "/" of `path` (double-byte aware), npos when there is none.
size_t FolderEnd(std::string_view path) {
  // Double-byte aware because the second byte of a character can have the value of a backslash.
  size_t back = platform::text::FindLastChar(path, '\\');
  size_t slash = platform::text::FindLastChar(path, '/');
  size_t last = back;
  if (last == std::string_view::npos || (slash != std::string_view::npos && slash > last)) {
    last = slash;
  }
  return last == std::string_view::npos ? last : last + 1;
}

}  // namespace

CXfrFile::~CXfrFile() {
  // A sealed file has no open handle any more but still has its temporary file on disk, so both
  // states need the discard.
  if (safe_write_ && (IsOpen() || sealed_)) {
    Discard();
  } else if (IsOpen()) {
    files::CloseHandle(handle_);
  }
}

// Leaves the names and last_error_ alone so they can still be read afterwards. It forgets the
// handle without closing it, so the caller must close it or copy it first.
void CXfrFile::Reset() {
  handle_ = files::INVALID_FILE_HANDLE;
  safe_write_ = false;
  sealed_ = false;
  write_failed_ = false;
}

XfrErrorCode CXfrFile::Open(const char* path, uint32_t access, uint32_t sharing, uint32_t creation,
                            uint32_t attributes) {
  // A sealed file is refused too: opening over it would overwrite working_name_ and lose track of
  // the temporary file.
  if (IsOpen() || sealed_) return XFR_ERR_ACCESS_DENIED;
  if (path == nullptr || path[0] == '\0' || std::strlen(path) >= kXfrMaxPath) {
    return XFR_ERR_BAD_ARGUMENT;
  }
  working_name_ = path;
  final_name_ = path;
  access_ = access;
  sharing_ = sharing;
  creation_ = creation;
  attributes_ = attributes;
  write_failed_ = false;
  last_error_ = 0;

  const bool safe_write = creation == kXfrCreateSafeWrite;
  uint32_t disposition = creation;
  if (safe_write) {
    size_t cut = FolderEnd(final_name_);
    if (cut == std::string::npos) return XFR_ERR_BAD_ARGUMENT;
    std::string temp;
    // Made in the target's own folder so that the later rename stays on one volume.
    if (files::GetTempFileName(final_name_.substr(0, cut), kXfrTempPrefix, 0, &temp) == 0) {
      last_error_ = platform::GetLastError();
      return XFR_ERR_GENERAL;
    }
    working_name_ = temp;
    disposition = files::OPEN_EXISTING;
  }

  handle_ = files::CreateFile(working_name_, access, sharing, disposition,
                              attributes | files::FILE_FLAG_SEQUENTIAL_SCAN);
  if (handle_ == files::INVALID_FILE_HANDLE) {
    // Taken before the delete below, which could replace the thread's last error.
    last_error_ = platform::GetLastError();
    if (safe_write) {
      // The temporary file exists already (it was made to reserve the name): do not leave it.
      files::DeleteFile(working_name_);
      working_name_ = final_name_;
      return XFR_ERR_GENERAL;
    }
    const bool must_exist =
        creation == files::OPEN_EXISTING || creation == files::TRUNCATE_EXISTING;
    if (must_exist && (last_error_ == platform::ERROR_FILE_NOT_FOUND ||
                       last_error_ == platform::ERROR_PATH_NOT_FOUND)) {
      return XFR_ERR_FILE_NOT_FOUND;
    }
    return XFR_ERR_GENERAL;
  }
  // Set only once the handle is open, so a failed Open leaves the destructor nothing to discard.
  safe_write_ = safe_write;
  return XFR_OK;
}

XfrErrorCode CXfrFile::IsFolder(const char* path) {
  if (path == nullptr) return XFR_ERR_BAD_ARGUMENT;
  uint32_t attributes = files::GetFileAttributes(path);
  if (attributes != files::INVALID_FILE_ATTRIBUTES &&
      (attributes & files::FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return XFR_OK;
  }
  return XFR_ERR_FILE_NOT_FOUND;
}

bool CXfrFile::Exists(const char* path) {
  return path != nullptr && files::GetFileAttributes(path) != files::INVALID_FILE_ATTRIBUTES;
}

int32_t CXfrFile::CopyTo(CXfrFile* target, void* buffer, uint32_t size) {
  int32_t count = Read(buffer, size);
  if (count <= 0) return count;
  // A null target is noticed only after a block has been read, so this file's position has already
  // moved on.
  if (target == nullptr || target->Write(buffer, static_cast<uint32_t>(count)) != count) return -2;
  return count;
}

// Shared exit of a failed Seal or Commit. Errors of the close and delete here are not recorded, so
// last_error_ stays as the failing step left it.
XfrErrorCode CXfrFile::FailAndDelete(XfrErrorCode code) {
  if (IsOpen()) files::CloseHandle(handle_);
  files::DeleteFile(working_name_);
  working_name_ = final_name_;
  Reset();
  return code;
}

XfrErrorCode CXfrFile::Seal() {
  if (!IsOpen() || !safe_write_) return XFR_ERR_ACCESS_DENIED;
  if (write_failed_) return FailAndDelete(XFR_ERR_ACCESS_DENIED);
  if (!files::FlushFileBuffers(handle_)) {
    last_error_ = platform::GetLastError();
    return FailAndDelete(XFR_ERR_ACCESS_DENIED);
  }
  files::FileHandle handle = handle_;
  // Cleared before the close so that FailAndDelete cannot close the same handle a second time.
  handle_ = files::INVALID_FILE_HANDLE;
  if (!files::CloseHandle(handle)) {
    last_error_ = platform::GetLastError();
    return FailAndDelete(XFR_ERR_ACCESS_DENIED);
  }
  sealed_ = true;
  return XFR_OK;
}

XfrErrorCode CXfrFile::Commit() {
  if (!sealed_) return XFR_ERR_ACCESS_DENIED;
  // One rename replaces the old file, so the final name never names a missing or partial file.
  if (!files::MoveFileEx(working_name_, final_name_,
                         files::MOVEFILE_REPLACE_EXISTING | files::MOVEFILE_WRITE_THROUGH)) {
    last_error_ = platform::GetLastError();
    return FailAndDelete(XFR_ERR_ACCESS_DENIED);
  }
  working_name_ = final_name_;
  Reset();
  return XFR_OK;
}

XfrErrorCode CXfrFile::Close() {
  if (safe_write_ && (IsOpen() || sealed_)) {
    if (!sealed_) {
      // A failing Seal has already deleted the temporary file, so nothing is left to commit.
      if (XfrErrorCode rc = Seal()) return rc;
    }
    return Commit();
  }
  if (!IsOpen()) return XFR_ERR_ACCESS_DENIED;
  files::FileHandle handle = handle_;
  // Reset comes before the close, so the object can be opened again even when the close fails.
  Reset();
  if (!files::CloseHandle(handle)) {
    last_error_ = platform::GetLastError();
    return XFR_ERR_GENERAL;
  }
  return XFR_OK;
}

XfrErrorCode CXfrFile::Discard() {
  if (!IsOpen() && !sealed_) return XFR_OK;
  if (IsOpen()) files::CloseHandle(handle_);
  const bool deleted = files::DeleteFile(working_name_);
  if (!deleted) last_error_ = platform::GetLastError();
  working_name_ = final_name_;
  Reset();
  return deleted ? XFR_OK : XFR_ERR_ACCESS_DENIED;
}

int32_t CXfrFile::Read(void* buffer, uint32_t size) {
  if (!IsOpen() || buffer == nullptr) return -1;
  // The count is returned signed, with -1 for failure, so a larger request is cut to what fits.
  if (size > static_cast<uint32_t>(INT32_MAX)) size = INT32_MAX;
  uint32_t got = 0;
  if (!files::ReadFile(handle_, buffer, size, &got)) {
    last_error_ = platform::GetLastError();
    return -1;
  }
  return static_cast<int32_t>(got);
}

int32_t CXfrFile::Write(const void* buffer, uint32_t size) {
  // An oversized block is refused, not cut as in Read, because a block counts as written only when
  // all of it went out.
  if (!IsOpen() || (buffer == nullptr && size != 0) || size > static_cast<uint32_t>(INT32_MAX)) {
    write_failed_ = true;
    return -1;
  }
  uint32_t put = 0;
  if (!files::WriteFile(handle_, buffer, size, &put) || put != size) {
    last_error_ = platform::GetLastError();
    write_failed_ = true;
    return -1;
  }
  return static_cast<int32_t>(put);
}

// 0 also stands for a failed query, so it does not prove that the file is empty.
uint64_t CXfrFile::GetSize() const {
  uint64_t size = 0;
  if (!IsOpen() || !files::GetFileSizeEx(handle_, &size)) return 0;
  return size;
}

}  // namespace xfr
