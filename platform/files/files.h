// Files under Windows paths. The system keeps speaking Windows paths ("C:\...",
// "\\server\share\...", "\DosDevices\C:\...", "\??\C:\...", "\\?\C:\..."); this layer maps them
// onto directories below the machine root and gives the Win32 file calls the system's code was
// written against.
//
// Path mapping
//   - A drive letter maps to a host directory. "C:" maps to $MORVASK_ROOT/c unless the drive table
//     says otherwise; other letters map only when the drive table names them.
//   - A UNC share "\\server\share" maps only when the share table names it.
//   - Both tables live in the registry, HKEY_LOCAL_MACHINE, as REG_SZ values naming a host folder:
//       "SOFTWARE\Quillmoor\Morvask\Platform\Drives"  value "D:"
//       "SOFTWARE\Quillmoor\Morvask\Platform\Shares"  value "\\server\share"
//     Value names are matched case-insensitively. A host folder that does not begin with "/" is
//     relative to the machine root and may not hold ".."; SetDriveMapping/SetShareMapping write
//     these values. The default C: folder is made when first used; other folders must exist.
//   - Anything that maps nowhere is refused: ERROR_PATH_NOT_FOUND for an unmapped drive, a relative
//     path or a device name, ERROR_BAD_NETPATH for an unmapped share. ".." that would climb above
//     the mapped directory gives ERROR_BAD_PATHNAME; nothing ever reaches the real "/".
//   - "\" and "/" both separate. A drive-relative form "C:name" counts from the drive's root (there
//     is no current directory). "." components are dropped, and trailing dots and blanks of each
//     name too, as Win32 trimmed them (not in the "\\?\" form, nor in a FindFirstFile pattern).
//   - Each existing component is looked up case-insensitively (an exact match wins, otherwise the
//     first case-insensitive match in name order); new names are created as given. Names are kept
//     on disk in UTF-8, converted from the active ANSI code page (platform/text), so a Shift-JIS
//     name whose trail byte is 0x5C stays one name. Characters Windows forbids in names
//     (< > : " | ? * and control characters) give ERROR_INVALID_NAME.
//   - Symbolic links below a mapped directory are not followed (ERROR_ACCESS_DENIED): the system
//     never makes them, and one planted there must not lead outside.
//
// Attributes
//   FILE_ATTRIBUTE_READONLY of a file is its host mode without write bits, and this layer checks it
//   before every write open, truncation, delete and replacement, so it holds for root as well.
//   HIDDEN, SYSTEM, ARCHIVE and TEMPORARY (and READONLY of a directory) are kept in the extended
//   attribute "user.morvask.attrib"; where the file system has no user extended attributes,
//   SetFileAttributes fails with ERROR_NOT_SUPPORTED for them and CreateFile makes the file without
//   them. A file without attributes reads as FILE_ATTRIBUTE_NORMAL.
//
// Share modes
//   Enforced between every two opens, in one process or in several processes of the machine, as
//   Windows enforces them: a second open whose access an earlier open's share mode does not allow,
//   or whose share mode does not allow an earlier open's access, fails with
//   ERROR_SHARING_VIOLATION; so do DeleteFile, MoveFile and the replacing writes below on a file
//   that is open without FILE_SHARE_DELETE, and CopyFile on a source open without FILE_SHARE_READ.
//   Opens for attributes only (no read, write or delete access) take part in no check. Between
//   processes the share state is kept in open-file-description locks on the file, which the kernel
//   drops when a holder exits or dies; a process that cannot open a file for reading (an
//   unprivileged peer on a file it may only write) is invisible to the others' checks.
//
// Whole-file writes (CopyFile, ReplaceFileContents, profile writes, a MoveFile that copies) go
// through the one atomic writer (platform/base/atomic_file.h): a temporary file ".<name>.tmp." and
// sixteen hex digits in the target's folder, written, synced and renamed over the target, so a
// failed write, sync or rename leaves the old content in place and reports the failure. The
// layer's lock is held for its checks and the rename, not while data is copied or synced.
//
// Every function sets the thread's last error (platform/base) on failure, as its Win32 namesake
// did, and is safe to call from several threads. A handle may be used from several threads, but it
// must not be closed while another thread still uses it.
#ifndef PLATFORM_FILES_FILES_H_
#define PLATFORM_FILES_FILES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock/clock.h"

namespace platform {
namespace files {

// ---- Constants ----------------------------------------------------------------------------------

// Access rights. GENERIC_READ/GENERIC_WRITE are what most callers pass; the specific rights are
// accepted for callers written against the kernel's file access.
inline constexpr uint32_t GENERIC_READ = 0x80000000u;
inline constexpr uint32_t GENERIC_WRITE = 0x40000000u;
inline constexpr uint32_t GENERIC_ALL = 0x10000000u;
inline constexpr uint32_t FILE_READ_DATA = 0x0001;
inline constexpr uint32_t FILE_WRITE_DATA = 0x0002;
inline constexpr uint32_t FILE_APPEND_DATA = 0x0004;
inline constexpr uint32_t FILE_READ_ATTRIBUTES = 0x0080;
inline constexpr uint32_t FILE_WRITE_ATTRIBUTES = 0x0100;
inline constexpr uint32_t DELETE = 0x00010000u;
inline constexpr uint32_t SYNCHRONIZE = 0x00100000u;

// Share modes.
inline constexpr uint32_t FILE_SHARE_READ = 0x1;
inline constexpr uint32_t FILE_SHARE_WRITE = 0x2;
inline constexpr uint32_t FILE_SHARE_DELETE = 0x4;

// Creation dispositions.
inline constexpr uint32_t CREATE_NEW = 1;
inline constexpr uint32_t CREATE_ALWAYS = 2;
inline constexpr uint32_t OPEN_EXISTING = 3;
inline constexpr uint32_t OPEN_ALWAYS = 4;
inline constexpr uint32_t TRUNCATE_EXISTING = 5;

// Attributes.
inline constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x01;
inline constexpr uint32_t FILE_ATTRIBUTE_HIDDEN = 0x02;
inline constexpr uint32_t FILE_ATTRIBUTE_SYSTEM = 0x04;
inline constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr uint32_t FILE_ATTRIBUTE_TEMPORARY = 0x100;
inline constexpr uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

// Flags that may be or-ed into CreateFile's attributes.
inline constexpr uint32_t FILE_FLAG_WRITE_THROUGH = 0x80000000u;   // fsync after every write
inline constexpr uint32_t FILE_FLAG_DELETE_ON_CLOSE = 0x04000000u;
inline constexpr uint32_t FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000u;  // a hint
inline constexpr uint32_t FILE_FLAG_RANDOM_ACCESS = 0x10000000u;    // a hint
inline constexpr uint32_t FILE_FLAG_BACKUP_SEMANTICS = 0x02000000u;  // allows opening a directory

// SetFilePointer methods.
inline constexpr uint32_t FILE_BEGIN = 0;
inline constexpr uint32_t FILE_CURRENT = 1;
inline constexpr uint32_t FILE_END = 2;
inline constexpr uint32_t INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;
inline constexpr uint32_t INVALID_FILE_SIZE = 0xFFFFFFFFu;

// MoveFileEx flags.
inline constexpr uint32_t MOVEFILE_REPLACE_EXISTING = 0x1;
inline constexpr uint32_t MOVEFILE_COPY_ALLOWED = 0x2;
inline constexpr uint32_t MOVEFILE_WRITE_THROUGH = 0x8;

// Longest Windows path the layer accepts, in bytes (MAX_PATH was 260; the system's own buffers are
// 1040 characters).
inline constexpr size_t kMaxPathBytes = 4096;

// ---- Times ------------------------------------------------------------------------------------
// FILETIME is the clock layer's (platform/clock/clock.h), with its conversions.

// -1, 0, 1 as the first time is earlier, equal or later.
int CompareFileTime(const FILETIME& a, const FILETIME& b);

// ---- Path mapping -------------------------------------------------------------------------------

// The host path for a Windows path, for layers that must hand a real path to a library. Existing
// components are resolved case-insensitively; missing ones are appended as given (converted to
// UTF-8). Returns false with the mapping errors above.
bool MapPath(std::string_view windows_path, std::string* host_path);

// Writes the drive table entry for `drive` ('A'-'Z', either case) or, with an empty host
// directory, removes it. For set-up and tests. False with the registry's error.
bool SetDriveMapping(char drive, const std::string& host_directory);
// Writes the share table entry for "\\server\share" (`unc_share` in that form) or removes it.
bool SetShareMapping(std::string_view unc_share, const std::string& host_directory);

// The process's current directory: a Windows path ("C:\\policy"), kept per process, none until
// SetCurrentDirectoryA sets it (the host's own working directory is never used). Thread-safe.
// GetCurrentDirectoryA copies it NUL-terminated into `buffer` and returns its length; when
// `size` is too small it copies nothing and returns the size needed (NUL included); 0 while none
// is set.
uint32_t GetCurrentDirectoryA(uint32_t size, char* buffer);
// Sets it to `path`, which must map (MapPath) to an existing directory: false with the mapping
// errors, ERROR_PATH_NOT_FOUND for a missing one, ERROR_DIRECTORY for a file.
bool SetCurrentDirectoryA(const char* path);

// ---- Handles ------------------------------------------------------------------------------------

// An open file. Opaque; INVALID_FILE_HANDLE (null) on failure, like INVALID_HANDLE_VALUE.
struct FileObject;
using FileHandle = FileObject*;
inline constexpr FileHandle INVALID_FILE_HANDLE = nullptr;

// Opens or creates a file, as CreateFileA. `flags_and_attributes` holds the attributes a new file
// gets (READONLY, HIDDEN, ...) and the FILE_FLAG_* options. Directories open only with
// FILE_FLAG_BACKUP_SEMANTICS (for times and attributes); otherwise ERROR_ACCESS_DENIED.
// Results: a handle; with CREATE_ALWAYS and OPEN_ALWAYS on an existing file the last error is
// ERROR_ALREADY_EXISTS, else ERROR_SUCCESS. Failures: ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND
// (missing folder), ERROR_FILE_EXISTS (CREATE_NEW on an existing file), ERROR_ACCESS_DENIED
// (write access or truncation of a read-only file, a directory), ERROR_SHARING_VIOLATION, the
// mapping errors, ERROR_INVALID_PARAMETER (bad disposition).
FileHandle CreateFile(std::string_view path, uint32_t desired_access, uint32_t share_mode,
                      uint32_t creation_disposition,
                      uint32_t flags_and_attributes = FILE_ATTRIBUTE_NORMAL);

// Closes the handle. False with ERROR_INVALID_HANDLE for a handle that is not open. The handle is
// unknown to every later call at once; a call on it already running on another thread ends first,
// and the file is closed (and a delete-on-close file removed) when the last such call ends.
bool CloseHandle(FileHandle file);
inline bool CloseFile(FileHandle file) { return CloseHandle(file); }

// Reads up to `size` bytes at the file pointer. At the end of the file it succeeds with 0 bytes.
// REQUIRES: the handle was opened with read access (else ERROR_ACCESS_DENIED).
bool ReadFile(FileHandle file, void* buffer, uint32_t size, uint32_t* bytes_read);
// Writes `size` bytes at the file pointer. REQUIRES: write access (else ERROR_ACCESS_DENIED).
bool WriteFile(FileHandle file, const void* buffer, uint32_t size, uint32_t* bytes_written);

// Moves the file pointer; `distance_high` (may be null) carries the upper 32 bits in and out.
// Returns the low 32 bits of the new position, or INVALID_SET_FILE_POINTER with the last error set
// (a position that really is 0xFFFFFFFF has ERROR_SUCCESS). ERROR_NEGATIVE_SEEK before the start.
uint32_t SetFilePointer(FileHandle file, int32_t distance, int32_t* distance_high, uint32_t method);
bool SetFilePointerEx(FileHandle file, int64_t distance, int64_t* new_position, uint32_t method);

// Cuts or extends the file at the file pointer. REQUIRES: write access.
bool SetEndOfFile(FileHandle file);
// Size: low 32 bits returned, upper 32 bits in *size_high (may be null); INVALID_FILE_SIZE on
// failure with the last error set.
uint32_t GetFileSize(FileHandle file, uint32_t* size_high);
bool GetFileSizeEx(FileHandle file, uint64_t* size);
// Writes the file's data and metadata to disk.
bool FlushFileBuffers(FileHandle file);

// Times of an open file; any pointer may be null. The creation time is the host's birth time where
// the file system keeps one, else its change time; it cannot be set.
bool GetFileTime(FileHandle file, FILETIME* creation, FILETIME* last_access, FILETIME* last_write);
// Sets the access and last-write times (null leaves one as it is); a creation time is ignored.
bool SetFileTime(FileHandle file, const FILETIME* creation, const FILETIME* last_access,
                 const FILETIME* last_write);

// Reads one line as fgets does in text mode: at most `max_bytes` bytes, ending after the first
// "\n" when one comes sooner; "\r\n" is returned as "\n". False at the end of the file with nothing
// read (ERROR_HANDLE_EOF) or on a read failure. The file pointer moves past what was consumed.
bool ReadLine(FileHandle file, size_t max_bytes, std::string* line);

// ---- Attributes and times by path ---------------------------------------------------------------

// INVALID_FILE_ATTRIBUTES with the last error on failure.
uint32_t GetFileAttributes(std::string_view path);
// Sets READONLY, HIDDEN, SYSTEM, ARCHIVE, TEMPORARY (NORMAL alone clears them all). DIRECTORY and
// unknown bits are ignored.
bool SetFileAttributes(std::string_view path, uint32_t attributes);

struct WIN32_FILE_ATTRIBUTE_DATA {
  uint32_t dwFileAttributes = 0;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  uint32_t nFileSizeHigh = 0;
  uint32_t nFileSizeLow = 0;
};
// GetFileAttributesExA with GetFileExInfoStandard.
bool GetFileAttributesEx(std::string_view path, WIN32_FILE_ATTRIBUTE_DATA* data);

// Sets the last-write time of a file or folder by path (tests set explicit times this way instead
// of waiting). Works on read-only files, as SetFileTime with FILE_WRITE_ATTRIBUTES did.
bool SetLastWriteTime(std::string_view path, const FILETIME& last_write);

// ---- Directory listing --------------------------------------------------------------------------

struct WIN32_FIND_DATA {
  uint32_t dwFileAttributes = 0;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  uint32_t nFileSizeHigh = 0;
  uint32_t nFileSizeLow = 0;
  std::string cFileName;  // in the active ANSI code page; characters it lacks read as '?'
};

struct FindObject;
using FindHandle = FindObject*;
inline constexpr FindHandle INVALID_FIND_HANDLE = nullptr;

// Lists the folder of `pattern` (a path whose last component may hold '*' and '?', matched
// case-insensitively; "*.*" matches every name) and returns the first match. The listing is taken
// once, sorted case-insensitively, and includes "." and ".." below a drive or share root, as
// Windows listed them. Failures: ERROR_FILE_NOT_FOUND (no match), ERROR_PATH_NOT_FOUND (no folder),
// mapping errors.
FindHandle FindFirstFile(std::string_view pattern, WIN32_FIND_DATA* data);
// The next match; false with ERROR_NO_MORE_FILES at the end.
bool FindNextFile(FindHandle find, WIN32_FIND_DATA* data);
bool FindClose(FindHandle find);

// True when `name` matches `pattern` as FindFirstFile matches them.
bool MatchesPattern(std::string_view pattern, std::string_view name);

// ---- Whole files and folders --------------------------------------------------------------------

// Copies contents, attributes and last-write time. The target appears whole or not at all (written
// under a temporary name and renamed). ERROR_FILE_EXISTS when `fail_if_exists` and the target
// exists; ERROR_ACCESS_DENIED for a read-only target.
bool CopyFile(std::string_view source, std::string_view target, bool fail_if_exists);

// Renames a file or folder. Without MOVEFILE_REPLACE_EXISTING an existing target fails with
// ERROR_ALREADY_EXISTS; with it a file target is replaced (not a folder; not a read-only file:
// ERROR_ACCESS_DENIED). Across host file systems a file moves only with MOVEFILE_COPY_ALLOWED
// (else ERROR_NOT_SAME_DEVICE). A name that differs only in case renames the file to that case.
bool MoveFileEx(std::string_view source, std::string_view target, uint32_t flags);
inline bool MoveFile(std::string_view source, std::string_view target) {
  return MoveFileEx(source, target, 0);
}

// Deletes a file. ERROR_ACCESS_DENIED for a read-only file or a folder, ERROR_SHARING_VIOLATION
// when open without FILE_SHARE_DELETE.
bool DeleteFile(std::string_view path);

// ERROR_ALREADY_EXISTS when the name exists, ERROR_PATH_NOT_FOUND when the parent is missing.
bool CreateDirectory(std::string_view path);
// ERROR_DIR_NOT_EMPTY, ERROR_DIRECTORY (not a folder), ERROR_ACCESS_DENIED (read-only folder).
bool RemoveDirectory(std::string_view path);

// Creates a folder that only its owner may enter or change (for folders whose contents a program
// trusts). Errors as CreateDirectory.
bool CreatePrivateDirectory(std::string_view path);

// Whether someone other than the calling process's user may change the file or folder (it is
// writable by its group or by everyone, or belongs to another user). False with an error when it
// does not exist.
bool IsWritableByOthers(std::string_view path, bool* writable);

// Takes away every right of the group and of everyone else from a file.
bool RestrictToOwner(std::string_view path);

// As GetTempFileNameA: in folder `path`, the name `prefix` (its first 3 characters) + hexadecimal
// number + ".tmp". With `unique` 0 the layer picks a number whose file does not exist yet and
// creates the file empty; otherwise it only forms the name. Returns the number used, 0 on failure.
// `temp_file_name` receives the Windows path (folder, "\" unless it ends so, name).
uint32_t GetTempFileName(std::string_view path, std::string_view prefix, uint32_t unique,
                         std::string* temp_file_name);

// The calling user's temporary folder, "C:\TEMP\<uid>\" (uid: the effective user's number, in
// decimal). "C:\TEMP" is made shared (mode 1777, so users cannot remove one another's folders)
// and the user's folder private (0700, owned by the caller); a folder of that name that is not a
// directory or belongs to another user is refused (ERROR_ACCESS_DENIED), and one that others can
// reach is closed to them. GetTempPathA as Win32 answered: the length without NUL on success; the
// size needed (NUL included) when `size` is too small; 0 on failure with the thread's last error.
bool GetTempPath(std::string* path);
uint32_t GetTempPathA(uint32_t size, char* buffer);

// Replaces the contents of `path` safely: writes a temporary file in the same folder, flushes it
// to disk, renames it over the target and flushes the folder. The target is either the old or the
// new file after a crash. A new file gets FILE_ATTRIBUTE_NORMAL; an existing one keeps its
// attributes. ERROR_ACCESS_DENIED for a read-only target; ERROR_SHARING_VIOLATION when the target
// is open without FILE_SHARE_DELETE.
bool ReplaceFileContents(std::string_view path, std::string_view contents);

// Reads a whole file (shared for reading and writing). False with the open's or read's error.
bool ReadFileContents(std::string_view path, std::string* contents);

// ---- Profile (INI) files ------------------------------------------------------------------------
// The Windows profile functions over a Windows path. Section and key names are matched
// case-insensitively; values lose surrounding blanks and one pair of surrounding quotes. Writes
// go through ReplaceFileContents and keep the file's other lines as they were.

// The value of key in section, or `default_value` when either is missing. The result is cut to
// `max_chars` - 1 bytes (on a character boundary), as a buffer of that size would hold it; 0 means
// no limit.
std::string GetPrivateProfileString(std::string_view section, std::string_view key,
                                    std::string_view default_value, std::string_view file,
                                    size_t max_chars = 0);
// The value read as a decimal number: blanks skipped, an optional sign, digits up to the first
// other character; a value without digits reads as 0; a missing key gives `default_value`.
int32_t GetPrivateProfileInt(std::string_view section, std::string_view key, int32_t default_value,
                             std::string_view file);
// Sets key = value in section, adding the section or key at its end when missing; creates the
// file. A null `value` deletes the key; a null `key` deletes the whole section.
bool WritePrivateProfileString(std::string_view section, const char* key, const char* value,
                               std::string_view file);

}  // namespace files
}  // namespace platform

#endif  // PLATFORM_FILES_FILES_H_
