/*
 * Loads policy files and the public key that checks them. loadPolicyFile drops what the previous
 * load kept, reads the whole file into file->bytes, finds where the text starts behind the
 * signature block and hands the rest to Parse, which replaces the caller's set on success. Its
 * exits pass through one lambda that records the state, keeps or closes the handle and decides
 * whether the bytes are wiped. loadPublicKey fills a PublicKeyObject, whose loaded key
 * loadPolicyFile can then verify with.
 */
#include "driver/policy/files/policy_file.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <new>
#include <utility>

#include "driver/policy/files/policy_results.h"
#include "driver/policy/store/policy_store_result.h"

namespace policy {

namespace k = platform::kernel;
using namespace policy::files;

static_assert(kResultNoMemory == PSR_NO_MEMORY && kResultKeyFileEmpty == PSR_KEY_FILE_EMPTY &&
              kResultFileNotLoaded == PSR_FILE_NOT_LOADED &&
              kResultBadSignature == PSR_BAD_SIGNATURE && kResultNoPublicKey == PSR_NO_PUBLIC_KEY &&
              kResultKeyNotDsa == PSR_KEY_NOT_DSA && kResultBadEncoding == PSR_BAD_ENCODING &&
              kResultFileError == PSR_FILE_ERROR && kResultNoResources == PSR_NO_RESOURCES,
              "the readers' results are the store's");

namespace {

constexpr uint32_t kShareRead = 1;
constexpr uint32_t kShareReadWrite = 3;
// Bytes per read while loading a file.
constexpr uint32_t kReadChunk = 64 * 1024;

}  // namespace

// ---- PublicKeyObject -----------------------------------------------------------------------------

PublicKeyObject::~PublicKeyObject() { reset(); }

// Swapping with an empty FileBytes gives the memory back, which clear() would not promise. The
// state becomes kResultNoPublicKey, so an object without a key already holds the matching result.
void PublicKeyObject::reset() {
  if (keptFile != k::kNoFile) k::closeFile(keptFile);
  keptFile = k::kNoFile;
  key = DsaKey();
  FileBytes().swap(raw);
  path.clear();
  state = kResultNoPublicKey;
}

void releaseFileBytes(FileBytes* bytes) {
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to
  // be freed.
  if (!bytes->empty()) OPENSSL_cleanse(bytes->data(), bytes->size());
  FileBytes().swap(*bytes);
}

int32_t readWholeFile(k::KernelFile handle, FileBytes* out) {
  // The size is taken once and the buffer made to match it. Bytes added to the file afterwards are
  // not read; a file that shrinks ends the loop early and gives kResultFileError.
  int64_t size = k::fileSize(handle);
  if (size < 0 || !k::NT_SUCCESS(k::setFilePosition(handle, 0))) return kResultFileError;
  releaseFileBytes(out);
  try {
    out->resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return kResultNoMemory;
  }
  size_t done = 0;
  // A short read is accepted and the loop goes on from done. A file of 150000 bytes takes reads of
  // 65536, 65536 and 18928 when each is filled.
  while (done < out->size()) {
    uint32_t want = static_cast<uint32_t>(std::min<size_t>(kReadChunk, out->size() - done));
    uint32_t got = k::readFile(handle, out->data() + done, want);
    if (got == 0) break;
    done += got;
  }
  // Puts the position back to the start for a caller that keeps the handle open.
  k::setFilePosition(handle, 0);
  if (done != out->size()) return kResultFileError;
  return kResultOk;
}

int32_t loadPublicKey(PublicKeyObject* key, std::u16string_view path) {
  key->reset();
  k::KernelFile handle = k::kNoFile;
  if (!k::NT_SUCCESS(k::openFile(path, k::kOpenRead, 0, &handle))) {
    return key->state = kResultFileError;
  }
  FileBytes raw;
  // An empty file would read without error, so it is singled out here to get its own result.
  int32_t result = k::fileSize(handle) == 0 ? kResultKeyFileEmpty : readWholeFile(handle, &raw);
  DsaKey parsed;
  if (result == kResultOk) {
    try {
      result = parseDsaPublicKey(raw.data(), raw.size(), &parsed);
    } catch (const std::bad_alloc&) {
      result = kResultNoMemory;
    }
  }
  // The path is assigned only after parsing has succeeded, and the handle, key and bytes are moved
  // in after that, so a failed load leaves those three as reset() set them.
  if (result != kResultOk || !key->path.assign(path)) {
    k::closeFile(handle);
    return key->state = (result != kResultOk ? result : kResultNoMemory);
  }
  key->keptFile = handle;
  key->key = std::move(parsed);
  key->raw = std::move(raw);
  return key->state = kResultOk;
}

// ---- PolicyFile -------------------------------------------------------------------------------------

PolicyFile::~PolicyFile() {
  closeKept();
  releaseFileBytes(&bytes);
}

void PolicyFile::closeKept() {
  if (keptFile != k::kNoFile) k::closeFile(keptFile);
  keptFile = k::kNoFile;
  keptShareMode = 0;
}

namespace {

// Parses the text from offset on; offset must not exceed bytes.size(), or the unsigned subtraction
// wraps. Variables are collected in a local set and moved into *set at the end, so a text error or
// a parse-only run leaves the caller's set as it was. The header is not staged like this: it is
// cleared first, and again on an error.
LoadResult Parse(const FileBytes& bytes, size_t offset, uint32_t mode, uint32_t start_line,
                 PolicyFile* file, PolicySet* set) {
  LoadResult out;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()) + offset,
                              bytes.size() - offset);
  PolicyHeader* header = (mode & kLoadHeader) ? &file->header : nullptr;
  if (header != nullptr) header->clear();
  // The variables go straight into a set, in text order, unless only the text is checked.
  PolicySet built;
  ParseOutput parsed = (mode & kLoadParseOnly)
                           ? parsePolicyText(text, header, start_line)
                           : parsePolicyTextInto(text, header, start_line, &built);
  out.line = parsed.line;
  if (parsed.error != kTextOk) {
    if (header != nullptr) header->clear();
    out.result = policyTextErrorToResult(parsed.error);
    return out;
  }
  if (mode & kLoadParseOnly) return out;
  *set = std::move(built);
  return out;
}

}  // namespace

LoadResult loadPolicyFile(PolicyFile* file, const std::u16string_view* path, uint32_t mode,
                          const PublicKeyObject* key, PolicySet* set, const LoadOptions& options) {
  LoadResult out;
  // The kept handle has to go before the file is opened again, since it may deny sharing and make
  // the new open fail.
  file->closeKept();
  releaseFileBytes(&file->bytes);
  file->openStatus = k::STATUS_SUCCESS;
  // Works on out by reference, so out must hold its final result before the call. Success and
  // failure have separate keep bits, which lets a caller hold on to a file that failed to load. An
  // open handle is either passed to file->keptFile or closed, never both.
  auto finish = [&](k::KernelFile handle) {
    file->state = out.result;
    bool keep = out.result == kResultOk ? (mode & kLoadKeepOpen) != 0
                                        : (mode & kLoadKeepOnFailure) != 0;
    if (handle != k::kNoFile) {
      if (keep) {
        file->keptFile = handle;
        file->keptShareMode = (mode & kLoadShareRead) ? kShareRead : 0;
      } else {
        k::closeFile(handle);
      }
    }
    if (!options.keepBytes || out.result != kResultOk) releaseFileBytes(&file->bytes);
    return out;
  };

  // A null path reloads the one stored by an earlier call. An empty path is refused and leaves the
  // stored one in place.
  if (path != nullptr) {
    if (path->empty() || !file->path.assign(*path)) {
      out.result = path->empty() ? kResultFileNotLoaded : kResultNoMemory;
      return finish(k::kNoFile);
    }
  }
  if (file->path.empty()) {
    out.result = kResultFileNotLoaded;
    return finish(k::kNoFile);
  }

  k::KernelFile handle = k::kNoFile;
  // A handle meant to be kept is opened for writing too and lets others read at most; otherwise
  // the file is opened for reading and shared for both.
  if (mode & kLoadKeepOpen) {
    file->openStatus = k::openFile(file->path.view(), k::kOpenReadWrite,
                                   (mode & kLoadShareRead) ? kShareRead : 0, &handle);
  } else {
    file->openStatus = k::openFile(file->path.view(), k::kOpenRead, kShareReadWrite, &handle);
  }
  if (!k::NT_SUCCESS(file->openStatus)) {
    out.result = kResultFileError;
    return finish(k::kNoFile);
  }

  out.result = readWholeFile(handle, &file->bytes);
  if (out.result != kResultOk) return finish(handle);

  const FileBytes& bytes = file->bytes;
  if (bytes.empty()) {
    // An empty file holds no variables; it carries no signed bytes either.
    if (options.requireSignature) out.result = kResultFileError;
    // The caller's set becomes empty here, except when a signature is required, the run is
    // parse-only or no set was passed.
    if (out.result == kResultOk && !(mode & kLoadParseOnly) && set != nullptr) {
      *set = PolicySet();
    }
    if (mode & kLoadHeader) file->header.clear();
    return finish(handle);
  }

  size_t offset = 0;
  // The signature is checked when the mode asks for it and a loaded key was passed. In other cases
  // requireSignature decides whether the load stops with kResultNoPublicKey or goes on behind the
  // unchecked block.
  const bool verify = (mode & kLoadVerify) != 0 && key != nullptr && key->loaded();
  if (verify) {
    try {
      out.result = verifySignature(bytes.data(), bytes.size(), key->key, &offset);
    } catch (const std::bad_alloc&) {
      out.result = kResultNoMemory;
    }
    if (out.result != kResultOk) return finish(handle);
  } else {
    if (options.requireSignature) {
      out.result = kResultNoPublicKey;
      return finish(handle);
    }
    offset = skipSignatureBlock(bytes.data(), bytes.size());
  }
  const uint32_t start_line = (mode & kLoadVerify) ? 4 : 1;
  // Parse moves its result into *set without a null test, so a caller that passes no set gets a
  // throwaway one.
  PolicySet scratch;
  PolicySet* target = set != nullptr ? set : &scratch;
  LoadResult parsed = Parse(bytes, offset, mode, start_line, file, target);
  out = parsed;
  return finish(handle);
}

}  // namespace policy
