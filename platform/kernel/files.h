// Kernel support: the driver's file access over the files layer (opens by device path, buffered
// files, directory listing) and the device forms of paths.
#ifndef PLATFORM_KERNEL_FILES_H_
#define PLATFORM_KERNEL_FILES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/files/files.h"
#include "platform/kernel/status.h"
#include "platform/kernel/strings.h"

namespace platform {
namespace kernel {

// ---- Files --------------------------------------------------------------------------------------
// Handles of the files layer, opened by device path (toDevicePath's form), case-insensitively,
// synchronous, never a directory. Every function runs at PASSIVE_LEVEL and is thread-safe for
// different handles.
using KernelFile = platform::files::FileHandle;
inline constexpr KernelFile kNoFile = platform::files::INVALID_FILE_HANDLE;

enum FileOpenKind {
  kOpenRead = 0,          // read data; the file must exist
  kOpenWrite = 1,         // write data and attributes; created or overwritten
  kOpenReadWrite = 2,     // read and write; the file must exist
  kOpenReadWriteNew = 3,  // read and write; created or overwritten
};

// `share_mode` 0 to 3 (FILE_SHARE_READ 1, FILE_SHARE_WRITE 2). Failures:
// STATUS_OBJECT_NAME_NOT_FOUND, STATUS_OBJECT_PATH_NOT_FOUND (a missing folder, a path that maps
// nowhere), STATUS_OBJECT_NAME_INVALID (not a drive or UNC device path, a bad name),
// STATUS_ACCESS_DENIED (also a directory), STATUS_SHARING_VIOLATION, STATUS_INVALID_PARAMETER (kind
// or share mode out of range), STATUS_UNSUCCESSFUL.
NTSTATUS openFile(std::u16string_view device_path, FileOpenKind kind, uint32_t share_mode,
                  KernelFile* file);
// Bytes read or written; 0 on failure (or at the end of the file for reads).
uint32_t readFile(KernelFile file, void* buffer, uint32_t size);
uint32_t writeFile(KernelFile file, const void* buffer, uint32_t size);
// The end-of-file position; -1 on failure or at 4 GB and above.
int64_t fileSize(KernelFile file);
// Sets the end of the file to 0; the file position stays where it was.
NTSTATUS truncateFile(KernelFile file);
// -1 on failure.
int64_t getFilePosition(KernelFile file);
NTSTATUS setFilePosition(KernelFile file, int64_t position);
// Writes the file's data to disk and waits for it.
NTSTATUS flushFile(KernelFile file);
void closeFile(KernelFile file);

// Calls `callback` with directory + "\" + name for every entry of `directory` (a device path)
// whose name matches `pattern` ('*' and '?', ignoring case), in name order; a trailing backslash
// of `directory` is not doubled; "." and ".." are not entries. Stops at the end of the listing or
// at the first error. STATUS_SUCCESS also when nothing matches; STATUS_OBJECT_PATH_NOT_FOUND or
// another open error when the directory cannot be listed; STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS forEachFile(std::u16string_view directory, std::u16string_view pattern,
                     const std::function<void(std::u16string_view path)>& callback);

// Buffered reading or writing of one file. Reading uses a buffer of the file's size, at most 4096
// and at least 16 bytes; writing a 4096-byte buffer, written out whenever it is full. Not
// thread-safe. The buffer comes from paged pool.
class BufferedFile {
 public:
  static constexpr size_t kMaxBuffer = 4096;
  static constexpr size_t kMinBuffer = 16;

  BufferedFile() = default;
  // Closes the file as close() does.
  ~BufferedFile();
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;

  // Opens `device_path` for reading (kOpenRead) or writing (kOpenWrite: created or overwritten)
  // with `share_mode`. The openFile failures, or STATUS_INSUFFICIENT_RESOURCES (the file is then
  // closed again). REQUIRES: nothing is open.
  NTSTATUS openForReading(std::u16string_view device_path, uint32_t share_mode);
  NTSTATUS openForWriting(std::u16string_view device_path, uint32_t share_mode);
  // The same over a handle the caller opened; on success the object owns it, on failure the caller
  // still does.
  NTSTATUS attachForReading(KernelFile file);
  NTSTATUS attachForWriting(KernelFile file);

  bool isOpen() const { return file_ != kNoFile; }
  bool writing() const { return writing_; }
  size_t bufferSize() const { return size_; }

  // Reading. The next byte, or -1 at the end (or on an error).
  int getByte();
  // Up to `n` bytes, refilling the buffer as needed; the count read.
  size_t read(void* buffer, size_t n);
  // The file position of the next byte the caller gets (file position minus unread bytes;
  // writing: plus the bytes still in the buffer). -1 on failure.
  int64_t position();
  // Drops the buffer (a writing buffer is written out first) and sets the file position.
  NTSTATUS seek(int64_t position);

  // Writing. False when the file refuses bytes (what was buffered is then dropped).
  bool write(const void* buffer, size_t n);
  // Writes the buffer out.
  bool flush();

  // Writes a writing buffer out, closes the file and frees the buffer. False when the write-out
  // failed (the file is closed all the same).
  bool close();
  // Writes a writing buffer out and flushes the file to disk, frees the buffer and hands the open
  // handle to the caller (kNoFile when nothing was open).
  KernelFile releaseHandle();

 private:
  NTSTATUS attach(KernelFile file, bool writing);
  bool fill();
  void freeBuffer();

  KernelFile file_ = kNoFile;
  uint8_t* buffer_ = nullptr;
  size_t size_ = 0;
  size_t end_ = 0;  // reading: end of valid data; writing: end of space
  size_t pos_ = 0;
  bool writing_ = false;
};

// ---- Paths --------------------------------------------------------------------------------------
// The device form of a path the driver was given:
// - shorter than 2 characters: failure;
// - "\DosDevices\..." longer than the prefix: unchanged;
// - a letter and ":" ("C:\policy"): "\DosDevices\" + path;
// - "\\" and at least one more character: "\DosDevices\UNC\" + the path without its two leading
//   backslashes;
// - anything else (a relative name): failure.
// Returns false on failure or when memory runs out (`out` is then unchanged).
bool toDevicePath(std::u16string_view path, WideString* out);

// The Win32 form of a device path from toDevicePath, as the files layer takes it:
// "\DosDevices\C:\x" -> "C:\x", "\DosDevices\UNC\s\sh\x" -> "\\s\sh\x". Any other device is refused.
bool devicePathToFilePath(std::u16string_view device_path, std::u16string* out);

}  // namespace kernel
}  // namespace platform

#endif  // PLATFORM_KERNEL_FILES_H_
