/*
 * Keeps uploads that could not be delivered and offers them again later. WriteSpoolFile stores a
 * request with the last-write time of its package; ReadSpoolFile rebuilds the request and compares
 * that time with the package on disk, so a package replaced meanwhile is not sent under the old
 * request. UploadSpool lists the directory, sorts by age, and lets the code from ReadSpoolFile or
 * the callback decide whether a file is kept, deleted or ends the walk.
 */
#include "transfer/xfrapi/spool.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/base/base.h"
#include "platform/base/coding.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "transfer/common/xfr_file.h"

namespace xfrapi {
namespace {

namespace pf = platform::files;
namespace text = platform::text;

std::string WithSeparator(std::string path) {
  text::AppendSeparator(&path, '\\');
  return path;
}

// A stored package name is a plain relative path: no drive, no leading separator, no empty or
// ".." component.
bool IsPlainRelativeName(std::string_view name) {
  if (name.empty() || name.size() >= xfr::kXfrMaxPath) return false;
  if (name.find(':') != std::string_view::npos) return false;
  size_t start = 0;
  // The bound includes name.size(), so a trailing separator yields an empty last part and is
  // refused. For "out\ws1\s.txt", 13 characters, start ends at 14 and the name passes.
  while (start <= name.size()) {
    size_t end = name.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// The new[] matches the delete[] in ReadSpoolFile, where the copy becomes the request's own file
// name.
char* CopyText(const std::string& s) {
  char* copy = new char[s.size() + 1];
  std::memcpy(copy, s.c_str(), s.size() + 1);
  return copy;
}

// An open file handle, closed when the object goes.
class OpenFile {
 public:
  explicit OpenFile(pf::FileHandle h) : h_(h) {}
  ~OpenFile() {
    if (h_ != pf::INVALID_FILE_HANDLE) pf::CloseHandle(h_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  pf::FileHandle get() const { return h_; }
  bool ok() const { return h_ != pf::INVALID_FILE_HANDLE; }

 private:
  pf::FileHandle h_;
};

// Reads exactly `size` bytes; false when fewer arrive.
bool ReadExactly(pf::FileHandle h, void* buffer, uint32_t size) {
  uint32_t done = 0;
  while (done < size) {
    uint32_t got = 0;
    // A read may bring less than asked, so the next one goes on from done; success with 0 bytes
    // means the end of the file.
    if (!pf::ReadFile(h, static_cast<char*>(buffer) + done, size - done, &got) || got == 0) {
      return false;
    }
    done += got;
  }
  return true;
}

struct SpoolEntry {
  std::string name;
  platform::FILETIME created;
  platform::FILETIME written;
};

}  // namespace

XfrErrorCode WriteSpoolFile(const std::string& spool_directory,
                            const std::string& package_directory, const std::string& local_name,
                            const XfrRequest& request) {
  if (spool_directory.empty()) return XFR_ERR_NO_SPOOL_DIR;
  const std::string base = WithSeparator(package_directory);
  // base ends in a separator, so "C:\pkgold\s.txt" does not pass for a file below "C:\pkg". The
  // length test leaves at least one character for the relative name.
  if (local_name.size() <= base.size() ||
      text::CompareNoCaseN(local_name, base, base.size()) != 0) {
    return XFR_ERR_BAD_ARGUMENT;
  }
  const std::string relative = local_name.substr(base.size());
  if (!IsPlainRelativeName(relative)) return XFR_ERR_BAD_ARGUMENT;

  XfrRequest stored = request;
  // The copy is shallow: its name points into relative, which must outlive WriteRequest, and its
  // other pointers still belong to request, so stored is not freed.
  stored.fileName = relative.c_str();
  CXfrRequestStream stream;
  if (!stream.WriteRequest(&stored)) return XFR_ERR_BAD_ARGUMENT;
  const uint32_t n = static_cast<uint32_t>(stream.GetCount());
  // ReadSpoolFile refuses a longer stream, so a file past this limit could not be read back.
  if (n > kMaxSpoolRequestBytes) return XFR_ERR_BAD_ARGUMENT;

  // The package first: a spool file is written only for a package that can be read, so a failed
  // spool never answers success for an upload that would be lost.
  OpenFile package(pf::CreateFile(local_name, pf::GENERIC_READ, pf::FILE_SHARE_READ,
                                  pf::OPEN_EXISTING));
  if (!package.ok()) return XFR_ERR_TRUNCATED;
  platform::FILETIME written;
  if (!pf::GetFileTime(package.get(), nullptr, nullptr, &written)) return XFR_ERR_TRUNCATED;

  std::string bytes(kSpoolFixedBytes, '\0');
  std::memcpy(bytes.data(), kSpoolHeader, kSpoolHeaderBytes);
  auto* fixed = reinterpret_cast<uint8_t*>(bytes.data());
  // The time halves go to offsets 28 and 32 and the length to 36, which fills the 40 fixed bytes;
  // a stream of 100 bytes makes a file of 140.
  platform::PutLE32(fixed + 28, written.dwLowDateTime);
  platform::PutLE32(fixed + 32, written.dwHighDateTime);
  platform::PutLE32(fixed + 36, n);
  bytes.append(reinterpret_cast<const char*>(stream.GetData()), n);

  std::string spool_path;
  // With 0 as its number the call creates the file, hence the delete below when filling it fails.
  // The prefix matches the pattern UploadSpool searches for.
  if (pf::GetTempFileName(WithSeparator(spool_directory), "Xfr", 0, &spool_path) == 0) {
    return XFR_ERR_GENERAL;
  }
  if (!pf::ReplaceFileContents(spool_path, bytes)) {
    uint32_t error = platform::GetLastError();
    pf::DeleteFile(spool_path);
    platform::SetLastError(error);
    return XFR_ERR_GENERAL;
  }
  return XFR_OK;
}

XfrErrorCode ReadSpoolFile(const std::string& path, const std::string& package_directory,
                           const platform::FILETIME& cutoff, XfrRequest* request,
                           std::string* package_path) {
  package_path->clear();
  XfrRequestInit(request);
  OpenFile file(pf::CreateFile(path, pf::GENERIC_READ, pf::FILE_SHARE_READ, pf::OPEN_EXISTING));
  if (!file.ok()) {
    uint32_t error = platform::GetLastError();
    return error == platform::ERROR_FILE_NOT_FOUND || error == platform::ERROR_PATH_NOT_FOUND
               ? XFR_ERR_FILE_NOT_FOUND
               : XFR_ERR_GENERAL;
  }
  uint8_t fixed[kSpoolFixedBytes];
  // The header is judged before the rest is read. A 30-byte file of other content gives
  // XFR_ERR_SPOOL_HEADER, and UploadSpool deletes it; 30 bytes starting with the right header give
  // XFR_ERR_TRUNCATED, and it is kept.
  if (!ReadExactly(file.get(), fixed, kSpoolHeaderBytes)) return XFR_ERR_TRUNCATED;
  if (std::memcmp(fixed, kSpoolHeader, kSpoolHeaderBytes) != 0) return XFR_ERR_SPOOL_HEADER;
  if (!ReadExactly(file.get(), fixed + kSpoolHeaderBytes, kSpoolFixedBytes - kSpoolHeaderBytes)) {
    return XFR_ERR_TRUNCATED;
  }
  platform::FILETIME stored_time;
  stored_time.dwLowDateTime = platform::GetLE32(fixed + 28);
  stored_time.dwHighDateTime = platform::GetLE32(fixed + 32);
  const uint32_t n = platform::GetLE32(fixed + 36);
  // The length comes from the file, so it is bounded before it sizes the buffer.
  if (n > kMaxSpoolRequestBytes) return XFR_ERR_TRUNCATED;
  std::vector<uint8_t> stream_bytes(n);
  if (n > 0 && !ReadExactly(file.get(), stream_bytes.data(), n)) return XFR_ERR_TRUNCATED;

  CXfrRequestStream stream;
  if (!stream.Load(stream_bytes.data(), static_cast<int32_t>(n)) ||
      !stream.ReadRequest(request)) {
    XfrRequestFree(request);
    return XFR_ERR_TRUNCATED;
  }
  const std::string stored_name = request->fileName != nullptr ? request->fileName : "";
  if (!IsPlainRelativeName(stored_name)) {
    XfrRequestFree(request);
    return XFR_ERR_SPOOL_HEADER;
  }
  *package_path = WithSeparator(package_directory) + stored_name;
  // package_path is set before the package is opened, so it outlasts the failures below and a
  // caller can still delete the package.
  delete[] request->fileName;
  request->fileName = CopyText(*package_path);

  XfrErrorCode result = XFR_OK;
  OpenFile package(pf::CreateFile(*package_path, pf::GENERIC_READ, pf::FILE_SHARE_READ,
                                  pf::OPEN_EXISTING));
  platform::FILETIME written;
  if (!package.ok()) {
    // A missing package makes the spool file useless, and UploadSpool deletes it. One that exists
    // but cannot be opened gives XFR_ERR_TRUNCATED, which keeps the spool file for a later walk.
    uint32_t error = platform::GetLastError();
    result = error == platform::ERROR_FILE_NOT_FOUND || error == platform::ERROR_PATH_NOT_FOUND
                 ? XFR_ERR_FILE_NOT_FOUND
                 : XFR_ERR_TRUNCATED;
  } else if (!pf::GetFileTime(package.get(), nullptr, nullptr, &written)) {
    result = XFR_ERR_TRUNCATED;
  } else if (pf::CompareFileTime(written, stored_time) != 0) {
    // A time that differs either way counts, and this comes before the age test: a package both
    // changed and old gives XFR_ERR_SPOOL_CHANGED, after which UploadSpool deletes the spool file
    // but not the package.
    result = XFR_ERR_SPOOL_CHANGED;
  } else if (pf::CompareFileTime(written, cutoff) < 0) {
    result = XFR_ERR_SPOOL_TOO_OLD;
  }
  if (result != XFR_OK) XfrRequestFree(request);
  return result;
}

void RemoveExpiredSpoolFile(const std::string& path, const std::string& package_directory,
                            const platform::FILETIME& cutoff) {
  XfrRequest request;
  std::string package_path;
  // Called for package_path, which may be filled even when the result is an error. The request is
  // freed only on XFR_OK, as ReadSpoolFile has freed it otherwise.
  if (ReadSpoolFile(path, package_directory, cutoff, &request, &package_path) == XFR_OK) {
    XfrRequestFree(&request);
  }
  if (!package_path.empty()) pf::DeleteFile(package_path);
  pf::DeleteFile(path);
}

XfrErrorCode UploadSpool(const std::string& spool_directory, const std::string& package_directory,
                         XfrSpoolCallback callback, const platform::FILETIME& cutoff) {
  const std::string base = WithSeparator(spool_directory);
  std::vector<SpoolEntry> entries;
  pf::WIN32_FIND_DATA data;
  pf::FindHandle find = pf::FindFirstFile(base + "Xfr*.tmp", &data);
  if (find == pf::INVALID_FIND_HANDLE) {
    callback(nullptr, nullptr);
    return XFR_ERR_SPOOL_LIST;
  }
  // The names are collected before a callback runs, so what callbacks add or delete does not
  // disturb the search. The continue jumps to the FindNextFile condition, so a directory is
  // skipped and the search moves on.
  do {
    if (data.dwFileAttributes & pf::FILE_ATTRIBUTE_DIRECTORY) continue;
    entries.push_back({data.cFileName, data.ftCreationTime, data.ftLastWriteTime});
  } while (pf::FindNextFile(find, &data));
  pf::FindClose(find);
  if (entries.empty()) {
    callback(nullptr, nullptr);
    return XFR_OK;
  }
  std::stable_sort(entries.begin(), entries.end(), [](const SpoolEntry& a, const SpoolEntry& b) {
    int c = pf::CompareFileTime(a.created, b.created);
    if (c != 0) return c < 0;
    return pf::CompareFileTime(a.written, b.written) < 0;
  });

  XfrErrorCode last = XFR_OK;
  for (const SpoolEntry& entry : entries) {
    // After a network failure the remaining entries are left in place for a later walk.
    if (last == XFR_ERR_NETWORK) break;
    const std::string path = base + entry.name;
    // This age is the spool file's own creation time; ReadSpoolFile holds the package's last-write
    // time against the same cutoff. An expired entry leaves last as it was.
    if (pf::CompareFileTime(entry.created, cutoff) < 0) {
      RemoveExpiredSpoolFile(path, package_directory, cutoff);
      continue;
    }
    XfrRequest request;
    std::string package_path;
    last = ReadSpoolFile(path, package_directory, cutoff, &request, &package_path);
    switch (last) {
      case XFR_OK:
        last = callback(&request, path.c_str());
        // The callback may use the request only during its call. This branch leaves the spool file
        // in place, and the callback has its path.
        XfrRequestFree(&request);
        if (last == XFR_ERR_SPOOL_STOPPED) return last;
        break;
      case XFR_ERR_SPOOL_HEADER:
      case XFR_ERR_FILE_NOT_FOUND:
      case XFR_ERR_SPOOL_CHANGED:
        pf::DeleteFile(path);
        break;
      case XFR_ERR_SPOOL_TOO_OLD:
        pf::DeleteFile(path);
        if (!package_path.empty()) pf::DeleteFile(package_path);
        break;
      default:
        break;  // kept: truncated, or its package cannot be opened now
    }
  }
  // The code of the last entry read or handed over, so an earlier error gives way to a later
  // XFR_OK.
  return last;
}

}  // namespace xfrapi
