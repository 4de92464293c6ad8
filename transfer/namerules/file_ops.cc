/*
 * Wraps the platform's file calls so that the rest of the library sees only result codes, with
 * handles closed on every path. Most functions make one platform call and translate its last error
 * through CodeFromLastError, while Copy, MakeFolders and RemoveTree report their failures with
 * fixed codes. No state is kept between calls. A function that fails halfway leaves what it has
 * done so far: folders already made, files already deleted or a file already truncated.
 */
#include "transfer/namerules/file_ops.h"

#include <zlib.h>

#include <memory>

#include "platform/base/base.h"
#include "platform/clock/clock.h"
#include "platform/files/files.h"
#include "transfer/namerules/mbcs.h"

namespace namerules::fileops {

namespace files = platform::files;

namespace {

struct HandleCloser {
  // unique_ptr calls this only for a non-null handle, so a failed CreateFile, which the callers
  // test as null, is never closed.
  void operator()(files::FileObject* h) const { files::CloseHandle(h); }
};
using UniqueFile = std::unique_ptr<files::FileObject, HandleCloser>;

std::string Join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  mbcs::AppendSeparator(out, '\\');
  out.append(name);
  return out;
}

}  // namespace

// Has to be called directly after the failed call, before another platform call replaces the
// thread's last error. A sharing violation counts as access denied, so a file someone else holds
// open gives -16 and is not taken for missing.
int16_t CodeFromLastError() {
  switch (platform::GetLastError()) {
    case platform::ERROR_ACCESS_DENIED:
    case platform::ERROR_SHARING_VIOLATION:
      return -16;
    case platform::ERROR_FILE_NOT_FOUND:
    case platform::ERROR_PATH_NOT_FOUND:
    case platform::ERROR_BAD_NETPATH:
      return -17;
    default:
      return -1;
  }
}

int16_t CheckAccess(std::string_view path) {
  if (path.empty()) return -3;
  if (files::GetFileAttributes(path) == files::INVALID_FILE_ATTRIBUTES) return CodeFromLastError();
  return 0;
}

int16_t ReadLines(std::string_view path, std::vector<std::string>* lines, size_t max_line,
                  size_t max_lines) {
  if (path.empty() || lines == nullptr) return -3;
  if (int16_t rc = CheckAccess(path)) return rc;
  UniqueFile f(files::CreateFile(path, files::GENERIC_READ, files::FILE_SHARE_READ,
                                 files::OPEN_EXISTING));
  if (!f) return CodeFromLastError();
  lines->clear();
  std::string line;
  while ((max_lines == 0 || lines->size() < max_lines) &&
         files::ReadLine(f.get(), max_line, &line)) {
    lines->push_back(line);
  }
  // ReadLine returns false both at the end of the file and on an error, and only the last error
  // tells them apart. When the loop stopped because max_lines was reached, the end was never met,
  // so the last error says nothing and is not judged.
  if (platform::GetLastError() != platform::ERROR_HANDLE_EOF &&
      (max_lines == 0 || lines->size() < max_lines)) {
    return -1;
  }
  return 0;
}

int16_t ReadAll(std::string_view path, std::string* bytes) {
  if (path.empty() || bytes == nullptr) return -3;
  if (!files::ReadFileContents(path, bytes)) return CodeFromLastError();
  return 0;
}

int16_t ModificationTime(std::string_view path, int64_t* seconds) {
  files::WIN32_FILE_ATTRIBUTE_DATA data;
  // Every failure is -17 here, whatever the last error says.
  if (!files::GetFileAttributesEx(path, &data)) return -17;
  *seconds = platform::FileTimeToUnixSeconds(data.ftLastWriteTime);
  return 0;
}

int16_t Copy(std::string_view target, std::string_view source) {
  if (target.empty() || source.empty()) return -3;
  uint32_t attrs = files::GetFileAttributes(target);
  // The comparison with INVALID_FILE_ATTRIBUTES is needed because that value has all bits set on
  // Windows and would pass as read-only. A missing target would then fail with -1 instead of being
  // created.
  if (attrs != files::INVALID_FILE_ATTRIBUTES && (attrs & files::FILE_ATTRIBUTE_READONLY) != 0 &&
      !files::SetFileAttributes(target, files::FILE_ATTRIBUTE_NORMAL)) {
    return -1;
  }
  return files::CopyFile(source, target, false) ? 0 : -1;
}

int16_t MakeFolders(std::string_view base, std::string_view sub) {
  uint32_t attrs = files::GetFileAttributes(base);
  if (attrs == files::INVALID_FILE_ATTRIBUTES || (attrs & files::FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return -3;
  }
  std::string path(base);
  for (const std::string& level : mbcs::SplitLevels(sub)) {
    path = Join(path, level);
    uint32_t a = files::GetFileAttributes(path);
    // A file that bears the level's name is not skipped: CreateDirectory then fails and the result
    // is -1. For base "C:\a" and sub "b/c" the loop visits "C:\a\b" and then "C:\a\b\c".
    if (a != files::INVALID_FILE_ATTRIBUTES && (a & files::FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    if (!files::CreateDirectory(path)) return -1;
  }
  return 0;
}

int16_t RemoveTree(std::string_view path) {
  files::WIN32_FIND_DATA data;
  bool ok = true;
  files::FindHandle find = files::FindFirstFile(Join(path, "*"), &data);
  if (find != files::INVALID_FIND_HANDLE) {
    do {
      if (data.cFileName == "." || data.cFileName == "..") continue;
      std::string child = Join(path, data.cFileName);
      if ((data.dwFileAttributes & files::FILE_ATTRIBUTE_DIRECTORY) != 0) {
        // The removal stands before "&& ok" so that it still runs after an earlier failure; the
        // other way round, the first failure would leave all later entries in place.
        ok = RemoveTree(child) == 0 && ok;
      } else {
        files::SetFileAttributes(child, files::FILE_ATTRIBUTE_NORMAL);
        ok = files::DeleteFile(child) && ok;
      }
    } while (files::FindNextFile(find, &data));
    // The search is closed before the folder is removed, since an open search handle can keep
    // Windows from removing it.
    files::FindClose(find);
  }
  files::SetFileAttributes(path, files::FILE_ATTRIBUTE_NORMAL);
  ok = files::RemoveDirectory(path) && ok;
  return ok ? 0 : -1;
}

int16_t ListSubfolders(std::string_view folder, std::vector<std::string>* names) {
  names->clear();
  files::WIN32_FIND_DATA data;
  files::FindHandle find = files::FindFirstFile(Join(folder, "*"), &data);
  if (find == files::INVALID_FIND_HANDLE) {
    // No match at all is an empty list and not an error.
    return platform::GetLastError() == platform::ERROR_FILE_NOT_FOUND ? 0 : CodeFromLastError();
  }
  do {
    if (data.cFileName == "." || data.cFileName == "..") continue;
    // A folder with a further attribute, such as hidden, is left out. FinishPD removes listed
    // folders that its host list lacks, so loosening this test would make it delete those too.
    if (data.dwFileAttributes == files::FILE_ATTRIBUTE_DIRECTORY) names->push_back(data.cFileName);
  } while (files::FindNextFile(find, &data));
  files::FindClose(find);
  return 0;
}

int16_t ListFiles(std::string_view pattern, std::vector<std::string>* names) {
  names->clear();
  files::WIN32_FIND_DATA data;
  files::FindHandle find = files::FindFirstFile(pattern, &data);
  if (find == files::INVALID_FIND_HANDLE) {
    return platform::GetLastError() == platform::ERROR_FILE_NOT_FOUND ? 0 : CodeFromLastError();
  }
  do {
    if ((data.dwFileAttributes & files::FILE_ATTRIBUTE_DIRECTORY) == 0) {
      names->push_back(data.cFileName);
    }
  } while (files::FindNextFile(find, &data));
  files::FindClose(find);
  return 0;
}

int16_t WriteWhole(std::string_view path, std::string_view bytes) {
  // CREATE_ALWAYS empties an existing file at once, so a write that fails later leaves it empty or
  // partial. The share mode of 0 keeps others out meanwhile.
  UniqueFile f(files::CreateFile(path, files::GENERIC_WRITE, 0, files::CREATE_ALWAYS));
  if (!f) return CodeFromLastError();
  uint32_t written = 0;
  // Empty input skips the write and leaves an empty file. Comparing with the full size also
  // catches a short write, and a size that was cut by the 32-bit cast.
  if (!bytes.empty() &&
      (!files::WriteFile(f.get(), bytes.data(), static_cast<uint32_t>(bytes.size()), &written) ||
       written != bytes.size())) {
    return -1;
  }
  return 0;
}

int16_t Delete(std::string_view path) {
  return files::DeleteFile(path) ? 0 : CodeFromLastError();
}

uint32_t FileCrc32(std::string_view path) {
  // Writers are admitted too, so a file that is open for writing elsewhere can still be summed,
  // unlike in ReadLines.
  UniqueFile f(files::CreateFile(path, files::GENERIC_READ,
                                 files::FILE_SHARE_READ | files::FILE_SHARE_WRITE,
                                 files::OPEN_EXISTING));
  if (!f) return 0;
  constexpr uint32_t kBlock = 32766;
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kBlock]);
  if (!buffer) return 0;
  uLong crc = crc32(0L, Z_NULL, 0);
  for (;;) {
    uint32_t got = 0;
    // An error halfway gives 0 and not the sum so far. An empty file also ends up at 0, zlib's
    // starting value.
    if (!files::ReadFile(f.get(), buffer.get(), kBlock, &got)) return 0;
    if (got == 0) break;
    crc = crc32(crc, buffer.get(), got);
  }
  return static_cast<uint32_t>(crc);
}

}  // namespace namerules::fileops
