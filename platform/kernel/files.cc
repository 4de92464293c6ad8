// File access of the driver over the files layer: opens by device path, buffered files and
// directory listing.
#include <cstring>

#include "platform/base/base.h"
#include "platform/kernel/files.h"
#include "platform/kernel/levels.h"
#include "platform/kernel/pool.h"
#include "platform/text/text.h"

namespace platform {
namespace kernel {

namespace fs = platform::files;

namespace {

// Translates device paths to the files layer's narrow Win32 form, works its handles with NTSTATUS
// results, lists directories, and puts one pool buffer in front of a handle for byte or block
// access. BufferedFile reaches its handle through the plain functions: reads go from getByte or
// read through fill to readFile, and written bytes collect in the buffer until flush passes them
// to writeFile. In both directions pos_ and end_ bound the usable part of the buffer. Between
// calls a buffer is allocated exactly while file_ differs from kNoFile: attach sets these fields
// together, and close and releaseHandle clear them together.
constexpr uint32_t kBufferTag = PoolTag("Kbuf");

// Two codes map to STATUS_SUCCESS, so a caller that already knows its operation failed must turn a
// successful result into STATUS_UNSUCCESSFUL, as openFile, truncateFile and forEachFile do.
NTSTATUS StatusFromError(uint32_t error) {
  switch (error) {
    case ERROR_SUCCESS:
    case ERROR_ALREADY_EXISTS:
      return STATUS_SUCCESS;
    case ERROR_FILE_NOT_FOUND:
      return STATUS_OBJECT_NAME_NOT_FOUND;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_DRIVE:
      return STATUS_OBJECT_PATH_NOT_FOUND;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_NO_UNICODE_TRANSLATION:
      return STATUS_OBJECT_NAME_INVALID;
    case ERROR_ACCESS_DENIED:
      return STATUS_ACCESS_DENIED;
    case ERROR_SHARING_VIOLATION:
      return STATUS_SHARING_VIOLATION;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return STATUS_INSUFFICIENT_RESOURCES;
    case ERROR_INVALID_PARAMETER:
      return STATUS_INVALID_PARAMETER;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

// The files layer's (ANSI) form of a device path.
NTSTATUS FilesPath(std::u16string_view device_path, std::string* out) {
  // Both steps fail with the same status, so the caller cannot tell an unsupported device from a
  // name that did not convert to the ANSI code page.
  std::u16string win32;
  if (!devicePathToFilePath(device_path, &win32)) return STATUS_OBJECT_NAME_INVALID;
  if (!text::WideToMultiByte(text::CP_ACP, win32, out)) return STATUS_OBJECT_NAME_INVALID;
  return STATUS_SUCCESS;
}

}  // namespace

// ---- Plain files -------------------------------------------------------------------------------

NTSTATUS openFile(std::u16string_view device_path, FileOpenKind kind, uint32_t share_mode,
                  KernelFile* file) {
  // The handle is reset right after the level check and before the arguments are looked at, so
  // each failing return leaves kNoFile, which closeFile ignores.
  CheckIrqlAtMost(PASSIVE_LEVEL, 0);
  *file = kNoFile;
  // The two share bits give 1 | 2 = 3, so a value with a higher bit set, such as 4, is refused by
  // this one comparison.
  if (share_mode > (fs::FILE_SHARE_READ | fs::FILE_SHARE_WRITE)) return STATUS_INVALID_PARAMETER;
  uint32_t access;
  uint32_t disposition;
  switch (kind) {
    case kOpenRead:
      access = fs::FILE_READ_DATA | fs::SYNCHRONIZE;
      disposition = fs::OPEN_EXISTING;
      break;
    case kOpenWrite:
      access = fs::FILE_WRITE_DATA | fs::FILE_WRITE_ATTRIBUTES | fs::SYNCHRONIZE;
      disposition = fs::CREATE_ALWAYS;
      break;
    case kOpenReadWrite:
      access = fs::FILE_READ_DATA | fs::FILE_WRITE_DATA | fs::FILE_WRITE_ATTRIBUTES |
               fs::SYNCHRONIZE;
      disposition = fs::OPEN_EXISTING;
      break;
    case kOpenReadWriteNew:
      access = fs::FILE_READ_DATA | fs::FILE_WRITE_DATA | fs::FILE_WRITE_ATTRIBUTES |
               fs::SYNCHRONIZE;
      disposition = fs::CREATE_ALWAYS;
      break;
    default:
      return STATUS_INVALID_PARAMETER;
  }
  std::string path;
  NTSTATUS status = FilesPath(device_path, &path);
  if (!NT_SUCCESS(status)) return status;
  KernelFile opened = fs::CreateFile(path, access, share_mode, disposition,
                                     fs::FILE_ATTRIBUTE_NORMAL | fs::FILE_FLAG_SEQUENTIAL_SCAN);
  if (opened == kNoFile) {
    // The error is read straight after the failed open, before another call could replace it.
    status = StatusFromError(GetLastError());
    return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
  }
  *file = opened;
  return STATUS_SUCCESS;
}

uint32_t readFile(KernelFile file, void* buffer, uint32_t size) {
  uint32_t done = 0;
  if (!fs::ReadFile(file, buffer, size, &done)) return 0;
  return done;
}

uint32_t writeFile(KernelFile file, const void* buffer, uint32_t size) {
  uint32_t done = 0;
  if (!fs::WriteFile(file, buffer, size, &done)) return 0;
  return done;
}

int64_t fileSize(KernelFile file) {
  uint64_t size = 0;
  // A size that needs more than 32 bits counts as a failure. attach answers the -1 with its
  // largest buffer, so such files can still be read in pieces.
  if (!fs::GetFileSizeEx(file, &size) || size >= 0x100000000ull) return -1;
  return static_cast<int64_t>(size);
}

NTSTATUS truncateFile(KernelFile file) {
  // SetEndOfFile cuts at the current position, so the position is saved, moved to 0 for the cut
  // and then put back. A saved position of 100 lies past the end of the emptied file afterwards.
  int64_t position = getFilePosition(file);
  if (position < 0 || !fs::SetFilePointerEx(file, 0, nullptr, fs::FILE_BEGIN)) {
    return STATUS_UNSUCCESSFUL;
  }
  bool cut = fs::SetEndOfFile(file);
  // Taken before the position is restored, because that call may set an error of its own.
  uint32_t error = GetLastError();
  fs::SetFilePointerEx(file, position, nullptr, fs::FILE_BEGIN);
  if (cut) return STATUS_SUCCESS;
  NTSTATUS status = StatusFromError(error);
  return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
}

int64_t getFilePosition(KernelFile file) {
  int64_t position = 0;
  // Moving by 0 from the current position changes nothing and reports where the file stands.
  if (!fs::SetFilePointerEx(file, 0, &position, fs::FILE_CURRENT)) return -1;
  return position;
}

NTSTATUS setFilePosition(KernelFile file, int64_t position) {
  if (position < 0) return STATUS_INVALID_PARAMETER;
  if (!fs::SetFilePointerEx(file, position, nullptr, fs::FILE_BEGIN)) return STATUS_UNSUCCESSFUL;
  return STATUS_SUCCESS;
}

NTSTATUS flushFile(KernelFile file) {
  return fs::FlushFileBuffers(file) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

void closeFile(KernelFile file) {
  if (file != kNoFile) fs::CloseHandle(file);
}

// ---- Directory listing ---------------------------------------------------------------------------

NTSTATUS forEachFile(std::u16string_view directory, std::u16string_view pattern,
                     const std::function<void(std::u16string_view path)>& callback) {
  CheckIrqlAtMost(PASSIVE_LEVEL, 0);
  // The pattern has to be a single name part: the callback path is built from the directory plus
  // the found name, which would be wrong for matches in a subfolder.
  if (pattern.empty() || pattern.find(u'\\') != std::u16string_view::npos ||
      pattern.find(u'/') != std::u16string_view::npos) {
    return STATUS_OBJECT_NAME_INVALID;
  }
  // This is a view into the caller's string and is read again for each entry, so that string must
  // stay unchanged during the callbacks. "\DosDevices\C:\" is cut to "\DosDevices\C:", and the
  // query then adds one backslash back.
  std::u16string_view dir = directory;
  while (!dir.empty() && dir.back() == u'\\') dir.remove_suffix(1);
  std::u16string query(dir);
  query += u'\\';
  query.append(pattern);
  std::string path;
  NTSTATUS status = FilesPath(query, &path);
  if (!NT_SUCCESS(status)) return status;
  fs::WIN32_FIND_DATA data;
  fs::FindHandle find = fs::FindFirstFile(path, &data);
  if (find == fs::INVALID_FIND_HANDLE) {
    uint32_t error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES) return STATUS_SUCCESS;
    status = StatusFromError(error);
    return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
  }
  status = STATUS_SUCCESS;
  WideString entry;
  do {
    // In a do-while loop, continue jumps to the condition, so the search still moves on to the
    // next entry.
    if (data.cFileName == "." || data.cFileName == "..") continue;
    std::u16string name;
    if (!text::AnsiToWide(data.cFileName, &name)) continue;  // cannot be named back; skip it
    // The same string is rebuilt for each entry, so the view given to the callback is valid only
    // during that call.
    if (!entry.assign(dir) || !entry.append(u'\\') || !entry.append(name)) {
      status = STATUS_INSUFFICIENT_RESOURCES;
      break;
    }
    callback(entry.view());
  } while (fs::FindNextFile(find, &data));
  fs::FindClose(find);
  return status;
}

// ---- BufferedFile --------------------------------------------------------------------------------

BufferedFile::~BufferedFile() { close(); }

NTSTATUS BufferedFile::openForReading(std::u16string_view device_path, uint32_t share_mode) {
  KernelFile file;
  NTSTATUS status = openFile(device_path, kOpenRead, share_mode, &file);
  if (!NT_SUCCESS(status)) return status;
  // attach takes the handle only when it succeeds, so after a failure it is still owned here and
  // has to be closed.
  status = attach(file, false);
  if (!NT_SUCCESS(status)) closeFile(file);
  return status;
}

NTSTATUS BufferedFile::openForWriting(std::u16string_view device_path, uint32_t share_mode) {
  KernelFile file;
  // The file is created or overwritten here, before attach tests that nothing is open, so the
  // caller must keep that rule itself.
  NTSTATUS status = openFile(device_path, kOpenWrite, share_mode, &file);
  if (!NT_SUCCESS(status)) return status;
  status = attach(file, true);
  if (!NT_SUCCESS(status)) closeFile(file);
  return status;
}

NTSTATUS BufferedFile::attachForReading(KernelFile file) { return attach(file, false); }
NTSTATUS BufferedFile::attachForWriting(KernelFile file) { return attach(file, true); }

NTSTATUS BufferedFile::attach(KernelFile file, bool writing) {
  if (file == kNoFile || file_ != kNoFile) return STATUS_INVALID_PARAMETER;
  // Sizes for reading: a 10-byte file gets 16 bytes, a 1000-byte file 1000, and a 5000-byte file
  // or one of unknown size 4096.
  size_t size = kMaxBuffer;
  if (!writing) {
    int64_t file_size = fileSize(file);
    if (file_size >= 0 && static_cast<uint64_t>(file_size) < kMaxBuffer) {
      size = file_size < static_cast<int64_t>(kMinBuffer) ? kMinBuffer
                                                          : static_cast<size_t>(file_size);
    }
  }
  auto* buffer = static_cast<uint8_t*>(ExAllocatePoolWithTag(PagedPool, size, kBufferTag));
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  file_ = file;
  buffer_ = buffer;
  size_ = size;
  writing_ = writing;
  pos_ = 0;
  // With pos_ at 0, a reader starts with no valid data and fills on its first read, while a writer
  // starts with the whole buffer as free space.
  end_ = writing ? size : 0;
  return STATUS_SUCCESS;
}

bool BufferedFile::fill() {
  if (file_ == kNoFile || writing_) return false;
  uint32_t got = readFile(file_, buffer_, static_cast<uint32_t>(size_));
  pos_ = 0;
  end_ = got;
  return got != 0;
}

int BufferedFile::getByte() {
  // The writing_ test is needed because a writing buffer normally has pos_ below end_; without it
  // the caller would get back bytes that wait to be written.
  if (pos_ >= end_ || writing_) {
    if (!fill()) return -1;
  }
  // The byte is unsigned, so 0xFF comes back as 255 and cannot be mistaken for the -1 of the end.
  return buffer_[pos_++];
}

size_t BufferedFile::read(void* buffer, size_t n) {
  if (writing_ || file_ == kNoFile) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < n) {
    if (pos_ >= end_ && !fill()) break;
    // Takes the smaller of what is buffered and what is still wanted. With 96 bytes left in the
    // buffer and n = 200, the first round copies 96 and the next, after a refill, up to 104.
    size_t chunk = end_ - pos_ < n - done ? end_ - pos_ : n - done;
    std::memcpy(out + done, buffer_ + pos_, chunk);
    pos_ += chunk;
    done += chunk;
  }
  return done;
}

int64_t BufferedFile::position() {
  if (file_ == kNoFile) return -1;
  int64_t at = getFilePosition(file_);
  if (at < 0) return -1;
  // Reading: with the file at 4096, end_ 4096 and pos_ 10, 4086 bytes are unread and the result is
  // 10. Writing: with the file at 4096 and 20 bytes buffered, it is 4116.
  return writing_ ? at + static_cast<int64_t>(pos_) : at - static_cast<int64_t>(end_ - pos_);
}

NTSTATUS BufferedFile::seek(int64_t position) {
  if (file_ == kNoFile) return STATUS_INVALID_HANDLE;
  // Buffered bytes belong at the old position, so they must be written before the file position
  // moves.
  if (writing_ && !flush()) return STATUS_UNSUCCESSFUL;
  pos_ = 0;
  end_ = writing_ ? size_ : 0;
  return setFilePosition(file_, position);
}

bool BufferedFile::write(const void* buffer, size_t n) {
  if (!writing_ || file_ == kNoFile) return false;
  const auto* in = static_cast<const uint8_t*>(buffer);
  size_t done = 0;
  while (done < n) {
    // A full buffer is written only when more bytes arrive, so exactly 4096 written bytes stay in
    // memory until the next write, flush, seek or close.
    if (pos_ == end_ && !flush()) return false;
    size_t chunk = end_ - pos_ < n - done ? end_ - pos_ : n - done;
    std::memcpy(buffer_ + pos_, in + done, chunk);
    pos_ += chunk;
    done += chunk;
  }
  return true;
}

bool BufferedFile::flush() {
  if (!writing_ || file_ == kNoFile) return true;
  if (pos_ == 0) return true;
  uint32_t want = static_cast<uint32_t>(pos_);
  uint32_t wrote = writeFile(file_, buffer_, want);
  // Reset before the result is known, so a short write is reported once and its bytes are not sent
  // again by a later flush.
  pos_ = 0;
  return wrote == want;
}

void BufferedFile::freeBuffer() {
  ExFreePoolWithTag(buffer_, kBufferTag);
  buffer_ = nullptr;
  size_ = 0;
  end_ = 0;
  pos_ = 0;
  writing_ = false;
}

bool BufferedFile::close() {
  if (file_ == kNoFile) return true;
  // The write-out needs both the handle and the buffer, so it comes before either is given up; its
  // result is kept for the caller.
  bool ok = flush();
  closeFile(file_);
  file_ = kNoFile;
  freeBuffer();
  return ok;
}

KernelFile BufferedFile::releaseHandle() {
  if (file_ == kNoFile) return kNoFile;
  if (writing_) {
    // flush moves the bytes from the buffer to the file, and only then can flushFile push them to
    // disk.
    flush();
    flushFile(file_);
  }
  // From here the caller owns the handle and must close it; close() and the destructor find
  // kNoFile and do nothing.
  KernelFile file = file_;
  file_ = kNoFile;
  freeBuffer();
  return file;
}

}  // namespace kernel
}  // namespace platform
