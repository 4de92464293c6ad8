#include "driver/policy/files/policy_store_files.h"

#include <filesystem>
#include <string>
#include <utility>

#include "driver/policy/files/policy_results.h"
#include "driver/policy/text/policy_text_writer.h"
#include "platform/base/base.h"
#include "platform/files/files.h"
#include "platform/text/text.h"

namespace policy {

namespace k = platform::kernel;
namespace fs = platform::files;
using namespace policy::files;

namespace {

constexpr uint32_t kShareRead = 1;
// Base names of definition files are compared over at most this many characters.
constexpr size_t kMaxBaseName = 127;

// The files layer's form of a device path; false when it has none.
bool Win32Path(std::u16string_view device_path, std::string* out) {
  std::u16string win32;
  return k::devicePathToFilePath(device_path, &win32) && platform::text::WideToAnsi(win32, out);
}

std::u16string_view FileName(std::u16string_view path) {
  size_t slash = path.rfind(u'\\');
  return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

// The name without folder and extension, folded to lower case (ASCII), at most 127 characters.
std::u16string BaseName(std::u16string_view path) {
  std::u16string_view name = FileName(path);
  size_t dot = name.rfind(u'.');
  if (dot != std::u16string_view::npos) name = name.substr(0, dot);
  std::u16string out(name.substr(0, kMaxBaseName));
  for (char16_t& c : out) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return out;
}

// Whether the file's first line holds the signature block's opening line, which the store writes at
// the head of every file it writes.
bool StartsWithBlock(const FileBytes& bytes) {
  constexpr std::string_view kBegin = "-----BEGIN SIGNATURE-----";
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return text.substr(0, text.find('\n')).find(kBegin) != std::string_view::npos;
}

bool SameBytes(const FileBytes& a, const FileBytes& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

bool restrictToOwner(std::u16string_view device_path, bool create) {
  std::string path;
  if (!Win32Path(device_path, &path)) return false;
  if (create) {
    fs::FileHandle made = fs::CreateFile(path, fs::GENERIC_WRITE, 0, fs::CREATE_NEW,
                                         fs::FILE_ATTRIBUTE_NORMAL);
    if (made != fs::INVALID_FILE_HANDLE) {
      fs::CloseHandle(made);
    } else if (platform::GetLastError() != platform::ERROR_FILE_EXISTS &&
               platform::GetLastError() != platform::ERROR_SHARING_VIOLATION) {
      return false;
    }
  }
  std::string host;
  if (!fs::MapPath(path, &host)) return false;
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::symlink_status(host, error);
  if (error || !std::filesystem::exists(status)) return !create;
  // The files layer never follows a link below a mapped folder; neither does this.
  if (!std::filesystem::is_regular_file(status)) return false;
  std::filesystem::permissions(host,
                               std::filesystem::perms::owner_read |
                                   std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, error);
  return !error;
}

PolicyStoreFiles::PolicyStoreFiles(PolicyStore* store) : store_(store) {}

PolicyStoreFiles::~PolicyStoreFiles() { store_->teardown(); }

int32_t PolicyStoreFiles::writeFile(PolicyFile* file, const PolicySet& set) {
  if (file->path.empty()) return kResultFileNotLoaded;
  // Made (or narrowed) to owner-only before any byte of policy goes in, and again after, in case
  // the write made a new file.
  restrictToOwner(file->path.view(), !file->keepsFile());
  PolicyFileTarget target;
  target.device_path = file->path.view();
  target.kept_file = &file->keptFile;
  target.kept_share_mode = file->keptShareMode;
  int32_t result = writePolicyFile(target, set, false);
  restrictToOwner(file->path.view(), false);
  return result;
}

void PolicyStoreFiles::loadDefinitionFiles(std::u16string_view directory) {
  k::WideString device;
  if (directory.empty() || !k::toDevicePath(directory, &device)) return;
  PoolVector<std::u16string, kFileTag> loaded;
  k::forEachFile(device.view(), u"*.qpf", [&](std::u16string_view path) {
    PolicyFile file;
    PolicySet set;
    if (loadPolicyFile(&file, &path, kModeDefinition, nullptr, &set).result != kResultOk) return;
    try {
      loaded.push_back(BaseName(path));
    } catch (const std::bad_alloc&) {
      return;
    }
    // Known by the path it was loaded under (the file-information query names it so).
    store_->addDefinitionFile(std::move(set), path);
  });
  k::forEachFile(device.view(), u"*.qpx", [&](std::u16string_view path) {
    std::u16string base = BaseName(path);
    for (const auto& name : loaded) {
      if (name == base) return;
    }
    PolicyFile file;
    PolicySet set;
    if (loadPolicyFile(&file, &path, kModeDefinition, nullptr, &set).result != kResultOk) return;
    store_->addExtensionDefinitions(std::move(set));
  });
}

void PolicyStoreFiles::loadBase() {
  // The base policy can carry hidden values (passwords), which the device keeps from others: the
  // file is owner-only like the incremental one, also one that an earlier version left readable.
  if (!parameters_.basePath.empty()) restrictToOwner(parameters_.basePath.view(), false);
  if (!key_.loaded()) {
    base_.state = kResultNoPublicKey;
    return;
  }
  PolicySet set;
  const std::u16string_view path = parameters_.basePath.view();
  LoadResult loaded = loadPolicyFile(&base_, &path, kModeBaseAtStart, &key_, &set);
  if (loaded.result == kResultOk) {
    store_->filterBase(&set);
    store_->installBase(std::move(set), nullptr);
    return;
  }
  if (loaded.result == kResultFileError &&
      base_.openStatus == k::STATUS_OBJECT_NAME_NOT_FOUND) {
    // Only a file that does not exist is made afresh; one that exists and cannot be opened is
    // never truncated.
    std::string win32;
    if (!Win32Path(base_.path.view(), &win32)) return;
    fs::FileHandle made = fs::CreateFile(
        win32, fs::FILE_READ_DATA | fs::FILE_WRITE_DATA | fs::FILE_WRITE_ATTRIBUTES | fs::SYNCHRONIZE,
        kShareRead, fs::CREATE_NEW, fs::FILE_ATTRIBUTE_NORMAL);
    if (made == fs::INVALID_FILE_HANDLE) return;
    restrictToOwner(base_.path.view(), false);
    base_.keptFile = made;
    base_.keptShareMode = kShareRead;
    base_.header.clear();
    base_.state = kResultOk;
  }
}

void PolicyStoreFiles::loadIncremental() {
  store_->setImportState(kImportStateNormal);
  const std::u16string_view inc_path = parameters_.incrementalPath.view();
  const std::u16string_view bak_path = parameters_.backupPath.view();
  // Files written by earlier versions may be readable by others; narrow them first.
  if (!inc_path.empty()) restrictToOwner(inc_path, false);
  if (!bak_path.empty()) restrictToOwner(bak_path, false);

  PolicySet inc_set;
  PolicySet bak_set;
  LoadOptions keep_bytes;
  keep_bytes.keepBytes = true;
  LoadResult inc =
      loadPolicyFile(&incremental_, &inc_path, kModeIncremental, nullptr, &inc_set, keep_bytes);
  // The store writes its signature block at the head of every file, so a file it wrote has it even
  // when it holds no variable. An incremental file without variables that has no block (0 bytes,
  // or text from elsewhere) is damage, not deletions made on purpose.
  const bool inc_written_by_store = StartsWithBlock(incremental_.bytes);
  releaseFileBytes(&incremental_.bytes);
  LoadResult bak = loadPolicyFile(&backup_, &bak_path, kModeIncremental, nullptr, &bak_set);

  auto reload = [&]() {
    return loadPolicyFile(&incremental_, nullptr, kModeIncremental, nullptr, &inc_set).result;
  };
  const bool inc_damaged = inc.result != kResultOk ||
                           (inc_set.empty() && !inc_written_by_store && !bak_set.empty());
  if (!inc_damaged) {
    // A loaded incremental file is the truth, also when the store wrote it empty: its variables
    // were deleted on purpose. The backup follows it.
    if (!(bak.result == kResultOk && bak_set.empty() && inc_set.empty())) {
      writeFile(&backup_, inc_set);
    }
  } else if (bak.result == kResultOk) {
    // Restore from the backup (with what it holds, possibly nothing).
    if (writeFile(&incremental_, bak_set) == kResultOk && reload() == kResultOk) {
      store_->setImportState(kImportStateRestored);
    }
  } else {
    PolicySet empty;
    writeFile(&incremental_, empty);
    writeFile(&backup_, empty);
    if (reload() == kResultOk) store_->setImportState(kImportStateStartedEmpty);
  }
  backup_.closeKept();

  store_->setIncrementalFileState(incremental_.state);
  if (incremental_.state == kResultOk) {
    bool all_kept = store_->installIncremental(std::move(inc_set), nullptr);
    if (!all_kept && base_.state == kResultOk) store_->markDirty();
  }
}

int32_t PolicyStoreFiles::start(std::u16string_view service_key_path) {
  if (readPolicyParameters(service_key_path, &parameters_) != kResultOk) {
    return kResultNoResources;
  }
  store_->setIncrementalWriter(
      [this](const PolicySet& set) { return writeFile(&incremental_, set); });
  if (store_->createLazyWriter(2, 60) != kResultOk) return kResultNoResources;
  if (!parameters_.publicKeyPath.empty()) loadPublicKey(&key_, parameters_.publicKeyPath.view());
  loadDefinitionFiles(parameters_.directory.view());
  loadBase();
  store_->discardExtensionSet();
  loadIncremental();
  return kResultOk;
}

int32_t PolicyStoreFiles::replaceBaseFile(const FileBytes& bytes) {
  std::string win32;
  if (base_.path.empty() || !Win32Path(base_.path.view(), &win32)) return kResultFileError;
  // The kept handle would block the rename (it shares no deletion); the new file is opened again.
  base_.closeKept();
  // The replacement keeps the target's mode: narrowed first, so no moment shows the new policy to
  // others, and again after, for a base file that had to be made.
  restrictToOwner(base_.path.view(), false);
  bool replaced = fs::ReplaceFileContents(
      win32, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (replaced) restrictToOwner(base_.path.view(), false);
  k::KernelFile reopened = k::kNoFile;
  if (k::NT_SUCCESS(k::openFile(base_.path.view(), k::kOpenReadWrite, kShareRead, &reopened))) {
    base_.keptFile = reopened;
    base_.keptShareMode = kShareRead;
  }
  if (!replaced || reopened == k::kNoFile) return kResultFileError;
  FileBytes check;
  const bool same = readWholeFile(reopened, &check) == kResultOk && SameBytes(check, bytes);
  releaseFileBytes(&check);
  return same ? kResultOk : kResultFileError;
}

LoadResult PolicyStoreFiles::importBase(std::u16string_view path) {
  LoadResult out;
  store_->lockExclusive();
  if (!key_.loaded()) {
    base_.state = kResultNoPublicKey;
    store_->unlock();
    out.result = kResultNoPublicKey;
    return out;
  }
  PolicyFile candidate;
  PolicySet set;
  LoadOptions options;
  options.keepBytes = true;
  options.requireSignature = true;
  out = loadPolicyFile(&candidate, &path, kModeImportCandidate, &key_, &set, options);
  if (out.result != kResultOk) {
    store_->unlock();
    return out;
  }
  out.line = 0;
  out.result = replaceBaseFile(candidate.bytes);
  candidate.closeKept();
  releaseFileBytes(&candidate.bytes);
  if (out.result != kResultOk) {
    store_->unlock();
    return out;
  }
  base_.header = std::move(candidate.header);
  base_.state = kResultOk;
  store_->filterImport(&set);
  ChangeListBuilder changes;
  const bool want = store_->wantsChangeLists();
  store_->installBase(std::move(set), want ? &changes : nullptr);
  store_->unlock();
  if (want) store_->queueChanges(changes, nullptr);
  return out;
}

LoadResult PolicyStoreFiles::stageFile(std::u16string_view path, uint32_t type) {
  LoadResult out;
  PolicyStoreExclusiveHold hold(store_);
  if (type == kStageBase) {
    if (!key_.loaded()) {
      out.result = kResultNoPublicKey;
      return out;
    }
    std::unique_ptr<PolicyFile> file(new (std::nothrow) PolicyFile());
    if (!file) {
      out.result = kResultNoMemory;
      return out;
    }
    LoadOptions options;
    options.requireSignature = true;
    out = loadPolicyFile(file.get(), &path, kModeStagedBase, &key_, nullptr, options);
    if (out.result == kResultOk) {
      staged_ = std::move(file);
      out.line = 0;
    }
    return out;
  }
  PolicyFile file;
  if (type == kStageIncremental) {
    out = loadPolicyFile(&file, &path, kModeStagedIncremental, nullptr, nullptr);
  } else if (type == kStageDefinition) {
    out = loadPolicyFile(&file, &path, kModeStagedDefinition, nullptr, nullptr);
  } else {
    out.result = kResultFileError;
  }
  // The line tells where reading stopped; a read that succeeded answers 0.
  if (out.result == kResultOk) out.line = 0;
  return out;
}

int32_t PolicyStoreStart(PolicyStore* store, PolicyStoreFiles* files,
                         std::u16string_view service_key_path) {
  (void)store;
  return files->start(service_key_path);
}

}  // namespace policy
