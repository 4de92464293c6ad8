// The policy store driver: entry, dispatch routines and the I/O control handlers.
#include "driver/policy/frame/policy_driver.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "driver/policy/text/policy_text_writer.h"
#include "driver/policy/value/policy_record.h"
#include "platform/base/coding.h"

namespace policy {

using namespace platform::kernel;

namespace {

using platform::GetLE16;
using platform::GetLE32;
using platform::PutLE16;
using platform::PutLE32;

// Indexed by function number minus 0x800, so the order is part of the interface: entry 3,
// SET_VALUE, must carry function 0x803. A new control goes at the end, together with a higher
// upper bound in DispatchDeviceControl.
constexpr uint32_t kCodes[] = {
    IOCTL_POLICY_GET_VERSION,   IOCTL_POLICY_GET_VALUE,      IOCTL_POLICY_GET_VALUE_PLAIN,
    IOCTL_POLICY_SET_VALUE,     IOCTL_POLICY_IMPORT_FILE,    IOCTL_POLICY_EXPORT_TEXT,
    IOCTL_POLICY_GET_FILE_INFO, IOCTL_POLICY_WAIT_CHANGE,    IOCTL_POLICY_GET_CHANGES,
    IOCTL_POLICY_UNUSED,        IOCTL_POLICY_FIND_OID,       IOCTL_POLICY_NEXT_OID,
    IOCTL_POLICY_SET_VALUES,
};

PolicyDeviceExtension* Ext(DEVICE_OBJECT* device) {
  return static_cast<PolicyDeviceExtension*>(device->DeviceExtension);
}

// What one control sees of its request.
struct Request {
  DEVICE_OBJECT* device;
  IRP* irp;
  uint8_t* input;
  uint32_t inputLength;
  uint8_t* output;
  uint32_t outputLength;
  uintptr_t information;  // bytes to report
};

// The request must not be touched after this call; the status is handed back for the dispatch
// routine to return.
NTSTATUS Complete(IRP* irp, NTSTATUS status, uintptr_t information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Reads the PackedOID of a GET, FIND or NEXT input. STATUS_SUCCESS, STATUS_INVALID_PARAMETER,
// STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS ReadInputOid(const Request& r, PolicyOid* oid) {
  if (r.input == nullptr || r.inputLength < 2) return STATUS_INVALID_PARAMETER;
  uint16_t n = GetLE16(r.input);
  // The arc count is bounded before the size is computed. Three arcs need 2 + 4 * 3 = 14 bytes;
  // longer input is accepted and the rest ignored.
  if (n > kMaxArcs || r.inputLength < 2u + 4u * n) return STATUS_INVALID_PARAMETER;
  size_t consumed = 0;
  switch (oid->readPacked(r.input, r.inputLength, &consumed)) {
    case PolicyOid::ReadResult::kOk: return STATUS_SUCCESS;
    case PolicyOid::ReadResult::kNoMemory: return STATUS_INSUFFICIENT_RESOURCES;
    default: return STATUS_INVALID_PARAMETER;
  }
}

// For a table, one hidden cell is enough. Rows may have missing cells, which come back as null and
// count as visible.
bool HasHiddenPart(const PolicyNode& node) {
  if (node.kind == kNodeValue) return node.value.hidden();
  if (node.kind == kNodeTable) {
    for (int row = 0; row < node.table.rowCount(); ++row) {
      for (int col = 0; col < node.table.columnCount(); ++col) {
        const PolicyValue* cell = node.table.cell(row, col);
        if (cell != nullptr && cell->hidden()) return true;
      }
    }
  }
  return false;
}

// A copy of `node` whose hidden values (and hidden table cells) carry no value.
bool CopyWithoutHidden(const PolicyNode& node, PolicyNode* out) {
  if (!out->copyFrom(node)) return false;
  // Only the copy is changed; the node in the store keeps its values. Hidden cells are unset one
  // by one, so the visible cells of the same table still reach the caller.
  if (out->kind == kNodeValue && out->value.hidden()) markUnset(&out->value);
  if (out->kind == kNodeTable) {
    for (int row = 0; row < out->table.rowCount(); ++row) {
      for (int col = 0; col < out->table.columnCount(); ++col) {
        PolicyValue* cell = out->table.cell(row, col);
        if (cell != nullptr && cell->hidden()) markUnset(cell);
      }
    }
  }
  return true;
}

// The originator named by a SET input: 4 bytes, 0 the caller's own handle, another value one of
// the caller's process's handles; anything else names none.
const void* Originator(const Request& r) {
  // Null is a usable answer: it equals no client's key, so ChangeQueue then leaves nobody out and
  // the caller's own handle is notified as well.
  if (r.input == nullptr || r.inputLength != 4) return nullptr;
  uint32_t handle = GetLE32(r.input);
  if (handle == 0) return r.irp->Stack.FileObject;
  FILE_OBJECT* file = nullptr;
  if (!NT_SUCCESS(ObReferenceFileObjectByHandle(r.irp, handle, &file))) return nullptr;
  const void* key = file;
  ObDereferenceObject(file);  // only the identity is kept, as a key
  return key;
}

// ---- The controls ---------------------------------------------------------------------------------

NTSTATUS GetVersion(Request& r) {
  if (r.output == nullptr || r.outputLength < 4) return STATUS_INVALID_PARAMETER;
  PutLE32(r.output, kPolicyDriverVersion);
  r.information = 4;
  return STATUS_SUCCESS;
}

// Writes a bare 12-byte record header, so `out` must have room for 12 bytes. The result code goes
// into the last two bytes and the fields not set here stay zero.
void ErrorReply(uint8_t* out, uint32_t length, uint16_t result) {
  std::memset(out, 0, 12);
  PutLE32(out, length);
  PutLE16(out + 4, kPolicyMagic);
  PutLE16(out + 6, kRecordErrorReply);
  PutLE16(out + 10, result);
}

// Store results travel inside the reply: an identifier that is not found gives STATUS_SUCCESS with
// an error record holding the code. A failing NTSTATUS is kept for malformed requests and lack of
// memory. That is why room for the 12-byte header is demanded before the look-up.
NTSTATUS GetValue(Request& r, bool plain) {
  PolicyOid oid;
  NTSTATUS st = ReadInputOid(r, &oid);
  if (!NT_SUCCESS(st)) return st;
  if (r.output == nullptr || r.outputLength < 12) return STATUS_INVALID_PARAMETER;
  if (oid.hasWildcard()) return STATUS_INVALID_PARAMETER;
  PolicyStore* store = Ext(r.device)->store;
  bool privileged = r.irp->Stack.FileObject->RequestorPrivileged;
  RecordBlock record;
  int32_t result;
  uint32_t source = 0;
  EncodeResult encoded = EncodeResult::kOk;
  {
    // `node` points into the store, so it has to be copied or encoded before the shared hold ends.
    // After that only `record`, `result` and `source` are used.
    PolicyStoreSharedHold hold(store);
    const PolicyNode* node = nullptr;
    result = store->getVariable(oid, &node, &source);
    if (result == PSR_OK) {
      uint32_t options = plain ? kEncodeOid : (kEncodeOid | kEncodeRestrictions);
      // Callers without privilege get an encoding of a blanked copy; the copy is made only when
      // something is hidden, so ordinary reads encode the stored node directly.
      if (!privileged && HasHiddenPart(*node)) {
        PolicyNode copy;
        encoded = CopyWithoutHidden(*node, &copy) ? encodeRecord(copy, options, &record)
                                                  : EncodeResult::kNoMemory;
      } else {
        encoded = encodeRecord(*node, options, &record);
      }
    }
  }
  if (result != PSR_OK) {
    ErrorReply(r.output, 0, static_cast<uint16_t>(result));
    r.information = 12;
    return STATUS_SUCCESS;
  }
  if (encoded == EncodeResult::kNoMemory) return STATUS_INSUFFICIENT_RESOURCES;
  if (encoded != EncodeResult::kOk) {
    ErrorReply(r.output, 0, static_cast<uint16_t>(PSR_NO_RESOURCES));
    r.information = 12;
    return STATUS_SUCCESS;
  }
  // Tells the caller how much room is needed: a 300-byte record with a 100-byte buffer gives a
  // 12-byte reply whose length field is 300 and whose result is 0. The zero result separates it
  // from a failed look-up.
  if (record.size() > r.outputLength) {
    std::memset(r.output, 0, 12);
    PutLE32(r.output, static_cast<uint32_t>(record.size()));
    PutLE16(r.output + 4, kPolicyMagic);
    PutLE16(r.output + 6, kRecordErrorReply);
    r.information = 12;
    return STATUS_SUCCESS;
  }
  record.setSource(static_cast<uint16_t>(source));
  std::memcpy(r.output, record.data(), record.size());
  r.information = record.size();
  return STATUS_SUCCESS;
}

// The record comes in through the output buffer, and the input buffer holds only the originator
// handle. The result later overwrites the first 4 bytes of that record, so the caller's buffer
// does not survive the call intact.
NTSTATUS SetValue(Request& r) {
  if (r.output == nullptr || r.outputLength < 4) return STATUS_INVALID_PARAMETER;
  // The request lies in the caller's own memory, which may change while we work: decode a copy.
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[r.outputLength]);
  if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(copy.get(), r.output, r.outputLength);
  PolicyNode node;
  uint16_t flags = 0;
  switch (decodeRecord(&node, copy.get(), r.outputLength, &flags)) {
    case DecodeResult::kOk: break;
    case DecodeResult::kNoMemory: return STATUS_INSUFFICIENT_RESOURCES;
    default: return STATUS_INVALID_PARAMETER;
  }
  const void* originator = Originator(r);
  int32_t result = Ext(r.device)->store->setVariable(std::move(node),
                                                     (flags & kRecordQuietSet) != 0, originator);
  // A store refusal is reported here, in the buffer, while the request itself succeeds.
  PutLE32(r.output, static_cast<uint32_t>(result));
  r.information = 4;
  return STATUS_SUCCESS;
}

// Layout: a count, then count + 1 offsets from the start of the buffer, then the records. Record i
// runs from offset i to offset i + 1, so the last offset only marks the end. The reply is the
// result and the index of the failing record.
NTSTATUS SetValues(Request& r) {
  if (r.output == nullptr || r.outputLength < 8) return STATUS_INVALID_PARAMETER;
  uint32_t length = r.outputLength;
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[length]);
  if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(copy.get(), r.output, length);
  const uint8_t* buf = copy.get();
  uint32_t count = GetLE32(buf);
  if (count == 0) {
    PutLE32(r.output, 0);
    PutLE32(r.output + 4, 0);
    r.information = 8;
    return STATUS_SUCCESS;
  }
  if (count > kMaxSetValuesRecords) return STATUS_INVALID_PARAMETER;
  // The count and count + 1 offsets take 4 + 4 * (count + 1) bytes. For two records the table ends
  // at byte 16, with offsets at bytes 4, 8 and 12.
  uint64_t table_end = 8 + 4ull * count;
  if (length < table_end) return STATUS_INVALID_PARAMETER;
  // Every record lies after the offset table, in order, inside the buffer. Records are decoded
  // from a private copy, so an offset that is not a multiple of 4 harms nothing and is accepted.
  for (uint32_t i = 0; i <= count; ++i) {
    uint32_t offset = GetLE32(buf + 4 + 4 * i);
    if (offset < table_end || offset > length) return STATUS_INVALID_PARAMETER;
    // `buf + 4 * i` is the previous offset, as the table starts at byte 4. Keeping the offsets in
    // order means that `end - begin` below cannot wrap; equal offsets give an empty record, which
    // is left to decodeRecord.
    if (i > 0 && offset < GetLE32(buf + 4 * i)) return STATUS_INVALID_PARAMETER;
  }
  std::unique_ptr<PolicyNode[]> nodes(new (std::nothrow) PolicyNode[count]);
  if (nodes == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // Every record is decoded before the store is called, so a malformed one late in the buffer
  // leaves the store untouched.
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t begin = GetLE32(buf + 4 + 4 * i);
    uint32_t end = GetLE32(buf + 8 + 4 * i);
    switch (decodeRecord(&nodes[i], buf + begin, end - begin)) {
      case DecodeResult::kOk: break;
      case DecodeResult::kNoMemory: return STATUS_INSUFFICIENT_RESOURCES;
      default: return STATUS_INVALID_PARAMETER;
    }
  }
  size_t failing = 0;
  int32_t result = Ext(r.device)->store->setVariables(nodes.get(), count, false, Originator(r),
                                                      &failing);
  PutLE32(r.output, static_cast<uint32_t>(result));
  // The index means something only on failure, so it is forced to 0 on success.
  PutLE32(r.output + 4, result == PSR_OK ? 0 : static_cast<uint32_t>(failing));
  r.information = 8;
  return STATUS_SUCCESS;
}

// Reads the mode and path of an IMPORT_FILE or EXPORT_TEXT request.
NTSTATUS ReadFileRequest(const Request& r, uint32_t* mode, WideString* device_path) {
  if (r.input == nullptr || r.inputLength < kFileRequestSize) return STATUS_INVALID_PARAMETER;
  *mode = GetLE32(r.input);
  // Two type bits allow the values 0 to 3, of which 3 is refused here for both callers; the
  // callers narrow the choice further.
  uint32_t allowed = kFileModeTypeMask | kFileModeStageOnly | kFileModeNoEffect;
  if ((*mode & ~allowed) != 0 || (*mode & kFileModeTypeMask) == 3) return STATUS_INVALID_PARAMETER;
  std::u16string path;
  // The loop does not look at inputLength again: kFileRequestSize has to cover the mode,
  // kMaxFilePathChars characters and the terminator. A path of exactly kMaxFilePathChars
  // characters passes, one more without a terminator fails.
  for (uint32_t i = 0;; ++i) {
    if (i > kMaxFilePathChars) return STATUS_INVALID_PARAMETER;
    char16_t c = GetLE16(r.input + 4 + 2 * i);
    if (c == 0) break;
    path.push_back(c);
  }
  if (!toDevicePath(path, device_path)) return STATUS_INVALID_PARAMETER;
  return STATUS_SUCCESS;
}

// Shared by ImportFile and ImportWorker. `request` and `path` point into ImportFile's stack frame,
// so the worker may use them only until it sets `done`; the work itself lives in nonpaged pool and
// outlasts the event.
struct ImportWork {
  Request* request;
  uint32_t mode;
  WideString* path;
  KEVENT done;
  NTSTATUS status;
  IO_WORKITEM* item;
  // The worker and the waiting caller each hold one; the last to let go frees the work, so the
  // event outlives the worker's KeSetEvent even when the caller wakes before it returns.
  std::atomic<int> holders;
};

void ReleaseImportWork(ImportWork* work) {
  // fetch_sub returns the count before the subtraction, so 1 marks the last holder; the first of
  // the two sees 2 and leaves.
  if (work->holders.fetch_sub(1) != 1) return;
  IoFreeWorkItem(work->item);
  work->~ImportWork();
  ExFreePoolWithTag(work, kDriverPoolTag);
}

// Runs on a system worker thread while ImportFile waits. Everything that touches the request, the
// reply included, comes before KeSetEvent, since the caller's frame may be gone right after it.
// Load errors go into the reply with their line number, and the status stays STATUS_SUCCESS.
void ImportWorker(void*, void* context) {
  auto* work = static_cast<ImportWork*>(context);
  Request& r = *work->request;
  PolicyDeviceExtension* ext = Ext(r.device);
  uint32_t type = work->mode & kFileModeTypeMask;
  LoadResult result;
  {
    // Ends before the caller is woken: once it is, the driver may unload.
    KeptMemoryTrimmer::LoadScope load(ext->keptMemory);
    // The caller opened the file with its own rights and passed it; the path must still name it.
    if (!NT_SUCCESS(IoPassedFileMatches(r.irp, work->path->view()))) {
      result.result = PSR_FILE_ERROR;
    } else if (work->mode & kFileModeStageOnly) {
      result = ext->files->stageFile(work->path->view(), type);
    } else {
      result = ext->files->importBase(work->path->view());
    }
  }
  PutLE32(r.output, static_cast<uint32_t>(result.result));
  PutLE32(r.output + 4, result.line);
  r.information = 8;
  work->status = STATUS_SUCCESS;
  KeSetEvent(&work->done);
  ReleaseImportWork(work);
}

// Moves the load to a worker thread but stays synchronous for the caller, because it waits until
// ImportWorker has written the reply.
NTSTATUS ImportFile(Request& r) {
  uint32_t mode;
  WideString path;
  NTSTATUS st = ReadFileRequest(r, &mode, &path);
  if (!NT_SUCCESS(st)) return st;
  if (r.output == nullptr || r.outputLength < 8) return STATUS_INVALID_PARAMETER;
  // Only staging takes a file type. A direct import goes to importBase, so its type must be 0, the
  // base.
  if ((mode & kFileModeStageOnly) == 0 && (mode & kFileModeTypeMask) != 0) {
    return STATUS_INVALID_PARAMETER;
  }
  IO_WORKITEM* item = IoAllocateWorkItem(r.device);
  auto* work = static_cast<ImportWork*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(ImportWork), kDriverPoolTag));
  if (item == nullptr || work == nullptr) {
    if (item != nullptr) IoFreeWorkItem(item);
    ExFreePoolWithTag(work, kDriverPoolTag);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Two holders from the start, one for this function and one for the worker. The count must be
  // set before the item is queued, as the worker may finish before the queueing call returns.
  new (work) ImportWork{&r, mode, &path, {}, STATUS_SUCCESS, item, {2}};
  KeInitializeEvent(&work->done, NotificationEvent, false);
  IoQueueWorkItem(item, &ImportWorker, DelayedWorkQueue, work);
  // No timeout: leaving early would pull the request and path from under the worker.
  KeWaitForSingleObject(&work->done, nullptr);
  st = work->status;
  ReleaseImportWork(work);
  return st;
}

// Sink for writePolicyText; `context` is the vector that collects the text. It returns true so
// that writing goes on.
bool TextToBuffer(void* context, const void* data, size_t size) {
  auto* out = static_cast<std::vector<uint8_t>*>(context);
  const auto* p = static_cast<const uint8_t*>(data);
  out->insert(out->end(), p, p + size);
  return true;
}

// The text is built in memory under the shared hold and written to the file only after the hold
// ends, so slow file output does not keep writers of the store waiting. The path only has to be
// well formed; the output goes to the file passed with the request.
NTSTATUS ExportText(Request& r) {
  uint32_t mode;
  WideString path;
  NTSTATUS st = ReadFileRequest(r, &mode, &path);
  if (!NT_SUCCESS(st)) return st;
  if (r.output == nullptr || r.outputLength < 4) return STATUS_INVALID_PARAMETER;
  // The file type decides what is written, whatever else the mode carries.
  uint32_t type = mode & kFileModeTypeMask;
  if (type == 2) return STATUS_INVALID_PARAMETER;
  // Type 2 was refused above and type 3 in ReadFileRequest, so anything but 0 here is type 1, the
  // incremental set.
  bool base = type == 0;
  bool privileged = r.irp->Stack.FileObject->RequestorPrivileged;
  PolicyStore* store = Ext(r.device)->store;
  std::vector<uint8_t> text;
  int32_t result;
  {
    PolicyStoreSharedHold hold(store);
    const PolicySet& set = base ? store->baseSet() : store->incrementalSet();
    if (privileged) {
      result = writePolicyText(set, base, &TextToBuffer, &text);
    } else {
      // Hidden values stay with privileged callers. The copy of a large base leaves its memory
      // kept for reuse when it goes, as a load does: the idle time counts from here too.
      KeptMemoryTrimmer::LoadScope copying(Ext(r.device)->keptMemory);
      PolicySet visible;
      bool ok = set.forEach([&](const PolicyNode& node) {
        // A node with any hidden part is left out entirely, so a table with one hidden cell does
        // not appear in the text. GetValue differs: it returns such a table with the hidden cells
        // unset. Returning true goes on to the next node, while a failed copy or insert returns
        // false and ends as PSR_NO_MEMORY.
        if (HasHiddenPart(node)) return true;
        PolicyNode copy;
        return copy.copyFrom(node) && visible.insert(std::move(copy));
      });
      result = ok ? writePolicyText(visible, base, &TextToBuffer, &text) : PSR_NO_MEMORY;
    }
  }
  if (result == PSR_OK && !NT_SUCCESS(IoWritePassedFile(r.irp, text.data(), text.size()))) {
    result = PSR_FILE_ERROR;
  }
  PutLE32(r.output, static_cast<uint32_t>(result));
  r.information = 4;
  return STATUS_SUCCESS;
}

// GET_FILE_INFO: builds the item, then copies it (or its length) out.
NTSTATUS GetFileInfo(Request& r) {
  if (r.input == nullptr || r.inputLength < 2) return STATUS_INVALID_PARAMETER;
  uint16_t selector = GetLE16(r.input);
  bool has_index = r.inputLength >= 4;
  uint16_t index = has_index ? GetLE16(r.input + 2) : 0;
  bool length_only = (selector & kInfoLengthOnly) != 0;
  bool staged = (selector & kInfoStaged) != 0;
  // Drops the two flag bits, so one item number serves the plain, staged and length-only forms.
  uint16_t item = selector & 0x3FFF;
  if (length_only && (r.output == nullptr || r.outputLength < 4)) return STATUS_INVALID_PARAMETER;
  PolicyDeviceExtension* ext = Ext(r.device);
  PolicyStore* store = ext->store;
  PolicyStoreFiles* files = ext->files;
  std::vector<uint8_t> bytes;
  auto u32 = [&](uint32_t v) {
    bytes.resize(4);
    PutLE32(bytes.data(), v);
  };
  auto u16 = [&](uint16_t v) {
    bytes.resize(2);
    PutLE16(bytes.data(), v);
  };
  auto wide = [&](std::u16string_view text) {
    bytes.resize(text.size() * 2);
    for (size_t i = 0; i < text.size(); ++i) PutLE16(bytes.data() + 2 * i, text[i]);
  };
  bool import_state = false;
  NTSTATUS st = STATUS_SUCCESS;
  {
    PolicyStoreSharedHold hold(store);
    // Items 3 to 6 read this header, from the base file or, when asked, the staged one.
    // `header_file` may be null after this block, so each of those cases tests `empty` before
    // using it.
    const PolicyFile* header_file = &files->baseFile();
    bool empty = false;
    if (staged) {
      header_file = files->stagedFile();
      empty = header_file == nullptr;
    }
    switch (item) {
      // From the parameters: the base file object gets its path only once a key lets it load.
      case 0: wide(files->parameters().basePath.view()); break;
      case 1: u32(static_cast<uint32_t>(store->baseSet().count())); break;
      case 2: u32(static_cast<uint32_t>(files->baseFile().state)); break;
      case 3:
        if (!empty) bytes.assign(header_file->header.counterText.begin(),
                                 header_file->header.counterText.end());
        break;
      case 4:
        if (!empty) u16(static_cast<uint16_t>(header_file->header.entries.size()));
        break;
      case 5:
      case 6:
        // The index is demanded even when nothing is staged, so a request without one fails the
        // same way in both cases.
        if (!has_index) {
          st = STATUS_INVALID_PARAMETER;
        } else if (!empty) {
          if (index >= header_file->header.entries.size()) {
            st = STATUS_INVALID_PARAMETER;
          } else if (item == 5) {
            u16(header_file->header.entries[index].kind);
          } else {
            const auto& entry = header_file->header.entries[index].bytes;
            bytes.assign(entry.begin(), entry.end());
          }
        }
        break;
      case 16: wide(files->incrementalFile().path.view()); break;
      case 17: u32(static_cast<uint32_t>(store->incrementalSet().count())); break;
      case 18: u32(static_cast<uint32_t>(files->incrementalFile().state)); break;
      case 19:
        u32(static_cast<uint32_t>(store->importState()));
        import_state = true;
        break;
      case 33: {
        // Sums the identifiers over all definition sets: sets of 10, 0 and 5 give 15.
        size_t total = 0;
        for (size_t i = 0; i < store->definitions().count(); ++i) {
          total += store->definitions().at(i).set.count();
        }
        u32(static_cast<uint32_t>(total));
        break;
      }
      case 34: u16(static_cast<uint16_t>(store->definitions().count())); break;
      case 35:
        if (!has_index || index >= store->definitions().count()) {
          st = STATUS_INVALID_PARAMETER;
        } else {
          wide(store->definitions().at(index).name.view());
        }
        break;
      case 48:
        if (files->publicKey().loaded()) {
          bytes.assign(files->publicKey().raw.begin(), files->publicKey().raw.end());
        }
        break;
      case 49: u32(static_cast<uint32_t>(files->publicKey().state)); break;
      case 50: wide(files->publicKey().path.view()); break;
      default: st = STATUS_INVALID_PARAMETER; break;
    }
    // With no file staged, every item asked for with bit 14 is empty.
    if (staged && empty && st == STATUS_SUCCESS) bytes.clear();
  }
  if (!NT_SUCCESS(st)) return st;
  // Returns before the import state is taken, so asking for the length of item 19 does not reset
  // it.
  if (length_only) {
    PutLE32(r.output, static_cast<uint32_t>(bytes.size()));
    r.information = 4;
    return STATUS_SUCCESS;
  }
  // Unlike GetValue, no needed size is reported here; the caller asks for it with the length-only
  // flag. An empty item succeeds even without an output buffer.
  if (bytes.size() > r.outputLength || (r.output == nullptr && !bytes.empty())) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  if (!bytes.empty()) std::memcpy(r.output, bytes.data(), bytes.size());
  r.information = bytes.size();
  // The import state is reset only once it was delivered, so a failed read loses nothing.
  if (import_state) store->takeImportState();
  return STATUS_SUCCESS;
}

// Selector 1 returns the length of the first list and leaves it queued; selector 0 takes the list.
// Each call handles one list, so a client repeats selector 0 until it gets zero bytes.
NTSTATUS GetChanges(Request& r) {
  if (r.input == nullptr || r.inputLength < 2) return STATUS_INVALID_PARAMETER;
  uint16_t selector = GetLE16(r.input);
  if (selector > 1) return STATUS_INVALID_PARAMETER;
  if (r.output == nullptr) return STATUS_INVALID_PARAMETER;
  ChangeQueue* queue = Ext(r.device)->changeQueue;
  const void* key = r.irp->Stack.FileObject;
  bool taken = false;
  if (selector == 1) {
    if (r.outputLength < 4) return STATUS_BUFFER_TOO_SMALL;
    PutLE32(r.output, queue->firstList(key, false, nullptr, 0, &taken));
    r.information = 4;
    return STATUS_SUCCESS;
  }
  uint32_t n = queue->firstList(key, true, r.output, r.outputLength, &taken);
  // firstList leaves a list that does not fit on the queue, so nothing is lost and the client can
  // retry with more room.
  if (n > r.outputLength) return STATUS_BUFFER_TOO_SMALL;
  r.information = taken ? n : 0;
  return STATUS_SUCCESS;
}

// Whether the store holds no identifier at all. REQUIRES: the store lock held.
bool StoreIsEmpty(PolicyStore& store) {
  if (store.incrementalSet().count() != 0 || store.baseSet().count() != 0) return false;
  for (size_t i = 0; i < store.definitions().count(); ++i) {
    if (store.definitions().at(i).set.count() != 0) return false;
  }
  return true;
}

// With `inclusive` the search may return the given identifier itself (FIND); without it only a
// later one (NEXT). A client can walk the store by feeding each answer back into NEXT.
NTSTATUS FindOid(Request& r, bool inclusive) {
  PolicyOid oid;
  NTSTATUS st = ReadInputOid(r, &oid);
  if (!NT_SUCCESS(st)) return st;
  PolicyStore* store = Ext(r.device)->store;
  std::vector<uint8_t> packed;
  {
    PolicyStoreSharedHold hold(store);
    const PolicyOid* found = store->findId(oid, inclusive);
    if (found == nullptr && !StoreIsEmpty(*store)) {
      // findId answers "none" also when the rebuild of its sorted list ran out of memory. The
      // empty identifier sorts first, so in a store that holds identifiers it finds one whenever
      // the list could be built; then the list is valid and the first answer is asked again.
      PolicyOid first;
      if (store->findId(first, true) == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
      found = store->findId(oid, inclusive);
    }
    // `found` points into the store's own data, so it is packed into a local buffer before the
    // hold ends.
    if (found != nullptr) {
      try {
        packed.resize(found->packedSize());
      } catch (const std::bad_alloc&) {
        return STATUS_INSUFFICIENT_RESOURCES;
      }
      found->writePacked(packed.data());
    }
  }
  // Two zero bytes are an identifier with no arcs, which is the answer for "none found"; the
  // request still succeeds.
  if (packed.empty()) packed.assign(2, 0);
  if (r.output == nullptr || r.outputLength < packed.size()) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(r.output, packed.data(), packed.size());
  r.information = packed.size();
  return STATUS_SUCCESS;
}

// ---- Dispatch ---------------------------------------------------------------------------------------

NTSTATUS DispatchCreateClose(DEVICE_OBJECT*, IRP* irp) {
  return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS DispatchShutdown(DEVICE_OBJECT* device, IRP* irp) {
  // The flush must be done before the request completes, since the system goes on shutting down
  // after that.
  Ext(device)->store->flushNow();
  return Complete(irp, STATUS_SUCCESS, 0);
}

// Cleanup arrives when the last handle to the file object closes. The waiting requests have to be
// completed here and not at close, because they keep the file object referenced and the close
// would not come while they are pending.
NTSTATUS DispatchCleanup(DEVICE_OBJECT* device, IRP* irp) {
  Ext(device)->changeQueue->cleanup(irp->Stack.FileObject);
  return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS DispatchDeviceControl(DEVICE_OBJECT* device, IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  uint32_t code = stack->Parameters.DeviceIoControl.IoControlCode;
  uint32_t function = IoctlFunction(code);
  // The range test comes first, as it keeps the table index within its 13 entries (0x80C - 0x800 =
  // 12). Comparing the whole code then also refuses a known function number sent with other access
  // or method bits.
  if ((code >> 16) != kPolicyDeviceType || function < 0x800 || function > 0x80C ||
      kCodes[function - 0x800] != code || IoctlMethod(code) == METHOD_NEITHER) {
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
  Request r{};
  r.device = device;
  r.irp = irp;
  r.inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
  r.outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
  // A zero length leaves the pointer null, and mapping an MDL can return null as well, so the
  // handlers test the pointer and not only the length. In a buffered control both pointers are the
  // same SystemBuffer, so a handler must read its input before it writes any output.
  if (r.inputLength != 0) r.input = static_cast<uint8_t*>(irp->SystemBuffer);
  if (r.outputLength != 0) {
    r.output = IoctlMethod(code) == METHOD_BUFFERED
                   ? static_cast<uint8_t*>(irp->SystemBuffer)
                   : static_cast<uint8_t*>(
                         MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
  }
  // Handled apart because waitChange owns the request from here on: it completes it or leaves it
  // pending, and the common Complete below must not run for it.
  if (code == IOCTL_POLICY_WAIT_CHANGE) {
    CheckPassiveLevel(kSiteDeviceControl, code);
    if (r.output == nullptr || r.outputLength < 4) {
      return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    }
    return Ext(device)->changeQueue->waitChange(irp, r.output);
  }
  NTSTATUS st;
  if (code == IOCTL_POLICY_IMPORT_FILE) {
    st = ImportFile(r);
  } else {
    CheckPassiveLevel(kSiteDeviceControl, code);
    switch (code) {
      case IOCTL_POLICY_GET_VERSION: st = GetVersion(r); break;
      case IOCTL_POLICY_GET_VALUE: st = GetValue(r, false); break;
      case IOCTL_POLICY_GET_VALUE_PLAIN: st = GetValue(r, true); break;
      case IOCTL_POLICY_SET_VALUE: st = SetValue(r); break;
      case IOCTL_POLICY_EXPORT_TEXT: st = ExportText(r); break;
      case IOCTL_POLICY_GET_FILE_INFO: st = GetFileInfo(r); break;
      case IOCTL_POLICY_GET_CHANGES: st = GetChanges(r); break;
      case IOCTL_POLICY_FIND_OID: st = FindOid(r, true); break;
      case IOCTL_POLICY_NEXT_OID: st = FindOid(r, false); break;
      case IOCTL_POLICY_SET_VALUES: st = SetValues(r); break;
      default: st = STATUS_INVALID_PARAMETER; break;  // IOCTL_POLICY_UNUSED
    }
  }
  // An error status reports no bytes, whatever the handler had set in `information`.
  return Complete(irp, st, NT_ERROR(st) ? 0 : r.information);
}

// Also called when the start failed halfway, so each member may be null. The order follows who
// uses whom: the trimmer stops first, the store is torn down while its files and change sink still
// exist, and the queue goes last because the store holds it as its sink.
void TearDown(PolicyDeviceExtension* ext) {
  // No give-back may run once the store is going; the last one is done here, below.
  if (ext->keptMemory != nullptr) ext->keptMemory->shutdown();
  delete ext->keptMemory;
  ext->keptMemory = nullptr;
  if (ext->store != nullptr) ext->store->teardown();
  delete ext->files;
  delete ext->store;
  delete ext->changeQueue;
  ext->files = nullptr;
  ext->store = nullptr;
  ext->changeQueue = nullptr;
  releaseKeptPolicyMemory();
}

// The request handlers must be finished by now: ChangeQueue's destructor requires that no wait is
// pending, and TearDown frees what every dispatch routine uses. The device goes last because the
// extension is part of it.
void DriverUnload(DRIVER_OBJECT* driver) {
  DEVICE_OBJECT* device = driver->DeviceObject;
  if (device == nullptr) return;
  TearDown(Ext(device));
  IoUnregisterShutdownNotification(device);
  IoDeleteSymbolicLink(kPolicyLinkName);
  IoDeleteDevice(device);
}

// Best effort: when the other device is absent or refuses the control, the driver starts all the
// same. The control carries no data in either direction.
void NotifyOtherDriver() {
  FILE_OBJECT* file = nullptr;
  DEVICE_OBJECT* other = nullptr;
  if (!NT_SUCCESS(IoGetDeviceObjectPointer(kOtherDriverDevice, FILE_ALL_ACCESS, &file, &other))) {
    return;
  }
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, false);
  IO_STATUS_BLOCK status{};
  IRP* irp = IoBuildDeviceIoControlRequest(kOtherDriverControl, other, nullptr, 0, nullptr, 0,
                                           false, &event, &status);
  // The event and status block live on this stack, so a pending request must be waited for before
  // returning.
  if (irp != nullptr && IoCallDriver(other, irp) == STATUS_PENDING) {
    KeWaitForSingleObject(&event, nullptr);
  }
  // IoGetDeviceObjectPointer referenced the file object, and that reference also holds the device;
  // releasing the file object releases both.
  ObDereferenceObject(file);
}

}  // namespace

// An upper bound on the bytes a control writes. It has to follow the handlers: 8 for IMPORT_FILE
// is the result plus the line number, 4 for EXPORT_TEXT the result alone.
uint32_t PolicyMaxOutputLength(uint32_t code) {
  switch (code) {
    case IOCTL_POLICY_GET_VERSION: return 4;
    case IOCTL_POLICY_IMPORT_FILE: return 8;
    case IOCTL_POLICY_EXPORT_TEXT: return 4;
    case IOCTL_POLICY_WAIT_CHANGE: return 4;
    // A packed identifier: its arc count and at most kMaxArcs arcs.
    case IOCTL_POLICY_FIND_OID:
    case IOCTL_POLICY_NEXT_OID: return static_cast<uint32_t>(2 + 4 * kMaxArcs);
    // No fixed bound: the reply depends on the data or, for the SET controls, the buffer also
    // carries the request.
    default: return UINT32_MAX;
  }
}

PolicyDeviceExtension* PolicyExtensionOf(DRIVER_OBJECT* driver) {
  return driver->DeviceObject != nullptr ? Ext(driver->DeviceObject) : nullptr;
}

// Creates the device, starts the store and only then installs the dispatch routines, so no request
// can meet a half-built extension. Each failure after the device exists undoes what was made
// before it.
NTSTATUS PolicyDriverEntry(DRIVER_OBJECT* driver, std::u16string_view registry_path) {
  DEVICE_OBJECT* device = nullptr;
  NTSTATUS st = IoCreateDevice(driver, sizeof(PolicyDeviceExtension), kPolicyDeviceName,
                               FILE_DEVICE_UNKNOWN, 0, false, &device);
  if (!NT_SUCCESS(st)) return st;
  // S-1-1-0 is the Everyone group. Its access is set before the symbolic link gives the device a
  // name that user programs can open.
  for (auto& ace : device->Dacl) {
    if (ace.Sid == "S-1-1-0") {
      ace.Mask = kEveryoneMask;
      break;
    }
  }
  st = IoCreateSymbolicLink(kPolicyLinkName, kPolicyDeviceName);
  if (!NT_SUCCESS(st)) {
    IoDeleteDevice(device);
    return st;
  }
  PolicyDeviceExtension* ext = Ext(device);
  ext->device = device;
  ext->changeQueue = new (std::nothrow) ChangeQueue;
  ext->store = new (std::nothrow) PolicyStore;
  ext->files = ext->store != nullptr ? new (std::nothrow) PolicyStoreFiles(ext->store) : nullptr;
  int32_t result = PSR_NO_RESOURCES;
  // `files` is created only when `store` is, so this test covers all three allocations. `result`
  // starts as PSR_NO_RESOURCES and keeps that value when one of them failed.
  if (ext->changeQueue != nullptr && ext->files != nullptr) {
    // The sink is set before the start so that the store has it from its first load on.
    ext->store->setChangeSink(ext->changeQueue);
    result = PolicyStoreStart(ext->store, ext->files, registry_path);
  }
  if (result == 0) {
    // The start loaded the policies: the idle time counts from now.
    ext->keptMemory = new (std::nothrow) KeptMemoryTrimmer;
    if (ext->keptMemory == nullptr ||
        !ext->keptMemory->create(ext->files->parameters().keptMemoryIdleSeconds)) {
      result = PSR_NO_RESOURCES;
    } else {
      ext->keptMemory->loadEnded();
    }
  }
  if (result != 0) {
    TearDown(ext);
    IoDeleteSymbolicLink(kPolicyLinkName);
    IoDeleteDevice(device);
    return static_cast<NTSTATUS>(result);
  }
  driver->MajorFunction[IRP_MJ_CREATE] = &DispatchCreateClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = &DispatchCreateClose;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = &DispatchDeviceControl;
  driver->MajorFunction[IRP_MJ_CLEANUP] = &DispatchCleanup;
  driver->MajorFunction[IRP_MJ_SHUTDOWN] = &DispatchShutdown;
  driver->DriverUnload = &DriverUnload;
  IoRegisterShutdownNotification(device);
  // While this flag is set, the I/O manager refuses to open the device, so it is cleared once the
  // handlers are in place.
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  NotifyOtherDriver();
  return STATUS_SUCCESS;
}

}  // namespace policy
