// The file functions of the library, over Windows paths (platform/files maps them under the
// machine root). Results are the library's 16-bit codes: 0; -16 access denied; -17 not found;
// -1 any other failure; -3 bad argument. Thread-safe.
#ifndef TRANSFER_NAMERULES_FILE_OPS_H_
#define TRANSFER_NAMERULES_FILE_OPS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace namerules::fileops {

// The code for the thread's last error after a failed file call.
int16_t CodeFromLastError();

// Whether the path exists and can be examined.
int16_t CheckAccess(std::string_view path);

// Reads a text file the way an index, label or host-list file is read: opened read-only with
// writers shut out, lines as fgets gives them in text mode ("\r\n" reads as "\n"), each at most
// `max_line` bytes. At most `max_lines` lines are read (0: all).
int16_t ReadLines(std::string_view path, std::vector<std::string>* lines, size_t max_line = 1039,
                  size_t max_lines = 0);

// Reads the whole file (shared for reading).
int16_t ReadAll(std::string_view path, std::string* bytes);

// Last-write time in whole seconds since 1970; -17 when the file cannot be examined.
int16_t ModificationTime(std::string_view path, int64_t* seconds);

// A read-only target is made writable first (-1 when that fails); the copy overwrites.
int16_t Copy(std::string_view target, std::string_view source);

// Creates each missing level of `sub` (split at "\" and "/") under `base`, which must exist (-3).
int16_t MakeFolders(std::string_view base, std::string_view sub);

// Deletes the folder with everything in it, making read-only files writable first. -1 when
// anything could not be removed.
int16_t RemoveTree(std::string_view path);

// Names of the entries of `folder` whose attributes are exactly "directory", without "." and "..".
int16_t ListSubfolders(std::string_view folder, std::vector<std::string>* names);

// Names of the non-folder matches of `pattern` ('*' and '?' in the last component).
int16_t ListFiles(std::string_view pattern, std::vector<std::string>* names);

// Writes `bytes` to a new or truncated file.
int16_t WriteWhole(std::string_view path, std::string_view bytes);

// Deletes a file.
int16_t Delete(std::string_view path);

// CRC-32 (zlib's) of the file's content, read in blocks of 32,766 bytes; 0 when it cannot be read.
uint32_t FileCrc32(std::string_view path);

}  // namespace namerules::fileops

#endif  // TRANSFER_NAMERULES_FILE_OPS_H_
