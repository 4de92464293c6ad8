/*
 * Turns each policy operation into one request to the policy manager and decodes the reply. The
 * typed getters go through PolicyGetVariable to PolicyGetPackage, the single-variable setters
 * through PolicySetVariable to PolicySetPackage, and every request ends in PolicySendRequest.
 * PolicyClientInit has to run first, because the functions that exchange packages or walk notices
 * test g_initialized. That flag and the cached manager handle are the only state shared between
 * calls. Change notices come the other way: PolicyChangeBegin checks a posted notice and sets up a
 * cursor, which PolicyChangeNextOID then advances entry by entry.
 */
#include "common/agentclient/policy_client.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string.h>  // explicit_bzero
#include <string>
#include <vector>

#include "broker/agentmsg/agentmsg.h"
#include "platform/base/coding.h"
#include "platform/base/mutex.h"
#include "suite/lib/policylib/scoped_handle.h"

namespace {

using policylib::ScopedQmpHandle;

// Set by PolicyClientInit and not cleared in this file. PolicySendRequest does not test it, so a
// direct caller of that function never gets POLICY_E_NOT_INITIALIZED.
std::atomic<bool> g_initialized{false};

platform::Mutex g_manager_mutex;  // makes the handle once; readers then go without it
// Stored with release and first read with acquire, so a thread that sees the pointer without
// taking the mutex also sees the finished object behind it.
std::atomic<QMPHANDLE> g_manager{nullptr};

// The policy manager's identifier handle, made on first use and kept for the life of the
// process; null when it cannot be made (the next request tries again).
QMPHANDLE ManagerOid() {
  QMPHANDLE h = g_manager.load(std::memory_order_acquire);
  if (h != nullptr) return h;
  platform::MutexLock lock(&g_manager_mutex);
  // Another thread may have made the handle between the first load and the lock. Without this
  // second look both would create one, and the handle stored first would be lost. Relaxed order is
  // enough because the mutex already orders this load after that store.
  h = g_manager.load(std::memory_order_relaxed);
  if (h == nullptr &&
      QmpCreatePolicyOID(std::string(agentmsg::kOidPolicyManager).c_str(), &h) == QMP_OK) {
    g_manager.store(h, std::memory_order_release);
  }
  return h;
}

// Lets a status travel in the same int32_t as the QMP_E_* and POLICY_E_* results.
// PolicySendRequest uses it for failures only, so success stays a plain 0.
int32_t AsResult(StatusCode status) { return static_cast<int32_t>(status); }

// Sends a request whose reply must be one 32-bit result (set, import).
int32_t SendForResult(MVMA_MODULE agent, uint32_t id, const void* data, uint32_t size) {
  MVMA_MESSAGE message = nullptr;
  // On failure PolicySendRequest has already deleted the message and left the pointer null, so the
  // early return leaks nothing.
  int32_t r = PolicySendRequest(agent, id, data, size, &message);
  if (r != 0) return r;
  uint32_t result = 0;
  // The size is tested first, so nothing is copied from a reply of, say, 3 or 8 bytes, and result
  // is decoded only after a successful copy of 4.
  if (MVMAGetResponseDataSize(message) != 4 ||
      !StatusSucceeded(MVMAGetResponseData(message, &result, 4))) {
    r = POLICY_E_REPLY_SIZE;
  } else {
    // The result is little-endian on every host: bytes FF FF FF FF read as -1.
    r = static_cast<int32_t>(platform::GetLE32(reinterpret_cast<const uint8_t*>(&result)));
  }
  MVMADeleteMessage(message);
  return r;
}

// The path with "/" read as "\", "." and ".." segments resolved; drive-letter ("C:\...") and UNC
// ("\\server\share\...") paths only. 0; QMP_E_INVALID_ARG for any other path;
// POLICY_E_BUFFER_TOO_SMALL for a result above 260 characters.
int32_t ExpandFullPath(const char* path, std::string* full) {
  std::string p(path);
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  std::string head;
  size_t at = 0;
  // Setting bit 0x20 folds ASCII capitals to small letters, so 'C' (0x43) becomes 'c' (0x63). The
  // separator is required too: "C:" and "C:x" are refused as relative.
  if (p.size() >= 3 && ((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z') && p[1] == ':' &&
      p[2] == '\\') {
    head = p.substr(0, 2);
    at = 3;
  } else if (p.size() > 2 && p[0] == '\\' && p[1] == '\\') {
    // For "\\srv\share\a" server_end is 5 and share_end is 11, so head becomes "\\srv\share" and
    // the segments start at 12. An empty server or share name is refused.
    size_t server_end = p.find('\\', 2);
    if (server_end == std::string::npos || server_end == 2) return QMP_E_INVALID_ARG;
    size_t share_end = p.find('\\', server_end + 1);
    if (share_end == std::string::npos) share_end = p.size();
    if (share_end == server_end + 1) return QMP_E_INVALID_ARG;
    head = p.substr(0, share_end);
    // Without anything after the share this is p.size() + 1, so the loop below does not run and
    // substr is not called past the end.
    at = share_end + 1;
  } else {
    return QMP_E_INVALID_ARG;  // a relative path, or no path at all
  }
  std::vector<std::string> parts;
  // at may equal p.size(), as for "C:\" where both are 3; that pass yields one empty segment,
  // which is dropped. "C:\a\.\..\b" pushes a, skips ".", pops a and pushes b, giving "C:\b".
  while (at <= p.size()) {
    size_t end = p.find('\\', at);
    if (end == std::string::npos) end = p.size();
    std::string part = p.substr(at, end - at);
    if (part == "..") {
      // A ".." at the root is ignored, so "C:\..\x" becomes "C:\x" and the drive or share in head
      // cannot be climbed out of.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  *full = head;
  for (const std::string& part : parts) *full += "\\" + part;
  // A bare root keeps its separator: "C:/a/.." gives "C:\", since "C:" alone would mean the
  // current directory of that drive.
  if (parts.empty()) *full += "\\";
  // The limit applies to the resolved path without a terminator, so a longer input that shrinks
  // through ".." can still pass.
  return full->size() <= 260 ? 0 : POLICY_E_BUFFER_TOO_SMALL;
}

}  // namespace

int32_t PolicyClientInit(void*) {
  g_initialized.store(true);
  return 0;
}

int32_t PolicySendRequest(MVMA_MODULE agent, uint32_t messageId, const void* data, uint32_t size,
                          MVMA_MESSAGE* message) {
  // Cleared before the first return, so the caller holds null after any failure.
  if (message != nullptr) *message = nullptr;
  QMPHANDLE manager = ManagerOid();
  if (manager == nullptr) return POLICY_E_MANAGER_ID;
  MVMA_MESSAGE m = MVMACreateMessage(messageId);
  if (m == nullptr) return AsResult(AGENT_E_NO_MEMORY);
  StatusCode s = AGENT_S_OK;
  // A request without data, such as PolicyUnsubscribe's, skips this step and goes out with its
  // identifier alone.
  if (size != 0) s = MVMASetMessageData(m, data, size);
  if (StatusSucceeded(s)) s = MVMASendMessage(agent, manager, m, kPolicyRequestTimeout);
  // This is stricter than StatusSucceeded: another success code also ends here. The message is
  // deleted because the caller has been given no pointer to it.
  if (s != AGENT_S_OK) {
    MVMADeleteMessage(m);
    return AsResult(s);
  }
  if (message != nullptr) {
    *message = m;
  } else {
    MVMADeleteMessage(m);
  }
  return 0;
}

// The variable comes in with its identifier, whose packed form is the whole request. The reply is
// a 32-bit result followed by a package, which is unpacked into the same variable.
int32_t PolicyGetPackage(MVMA_MODULE agent, QMPHANDLE variable) {
  if (!g_initialized.load()) return POLICY_E_NOT_INITIALIZED;
  if (ManagerOid() == nullptr) return POLICY_E_MANAGER_ID;
  const uint8_t* packed = nullptr;
  int32_t r = PakGetPackedOID(variable, &packed);
  if (r != QMP_OK) return r;
  uint32_t packed_size = 0;
  r = PakGetPackedOIDSize(variable, &packed_size);
  if (r != QMP_OK) return r;
  MVMA_MESSAGE message = nullptr;
  r = PolicySendRequest(agent, POLICY_MSG_GET, packed, packed_size, &message);
  if (r != 0) return r;
  uint32_t size = MVMAGetResponseDataSize(message);
  // Fewer than 4 bytes cannot hold the result, and the size - 4 below relies on this check.
  if (size < 4) {
    MVMADeleteMessage(message);
    return POLICY_E_SHORT;
  }
  auto* copy = static_cast<uint8_t*>(std::malloc(size));
  if (copy == nullptr) {
    MVMADeleteMessage(message);
    return POLICY_E_NO_MEMORY;
  }
  if (!StatusSucceeded(MVMAGetResponseData(message, copy, size))) {
    r = POLICY_E_SHORT;
  } else {
    r = static_cast<int32_t>(platform::GetLE32(copy));
    // Only a successful result is followed by a value: a 12-byte reply hands 8 bytes to the
    // unpacker. A reply of just 4 zero bytes succeeds and leaves the variable as it was.
    if (r == 0 && size > 4) r = PakUnpackPolicyGetPackage(variable, copy + 4, size - 4);
  }
  // A compiler may drop a plain memset on memory that is freed right afterwards; explicit_bzero is
  // kept. It runs on the failure paths below the allocation too.
  explicit_bzero(copy, size);  // the value may be a password
  std::free(copy);
  MVMADeleteMessage(message);
  return r;
}

int32_t PolicyGetVariable(MVMA_MODULE agent, const char* oid, QMPHANDLE* variable) {
  if (variable == nullptr) return QMP_E_INVALID_ARG;
  *variable = nullptr;
  if (!g_initialized.load()) return POLICY_E_NOT_INITIALIZED;
  QMPHANDLE raw = nullptr;
  int32_t r = QmpCreatePolicyVar(&raw);
  if (r != QMP_OK) return r;
  // Closes the variable on each failing return below; release() at the end passes that duty to the
  // caller.
  ScopedQmpHandle v(raw);
  r = QmpSetOID(v.get(), oid);
  if (r == QMP_OK) r = PolicyGetPackage(agent, v.get());
  if (r != 0) return r;
  *variable = v.release();
  return 0;
}

int32_t PolicyGetString(MVMA_MODULE agent, const char* oid, char* buffer, uint32_t size,
                        const char* defaultText) {
  // A size of 0 has to stop here, because size - 1 further down would wrap around to a huge copy
  // length.
  if (buffer == nullptr || size == 0) return QMP_E_INVALID_ARG;
  QMPHANDLE raw = nullptr;
  int32_t r = PolicyGetVariable(agent, oid, &raw);
  if (r == 0) {
    ScopedQmpHandle v(raw);
    r = QmpGetStringA(v.get(), buffer, size);
    // A value that exists but does not fit is reported as such and not replaced by the default.
    if (r == 0 || r == QMP_E_BUFFER_TOO_SMALL) return r;
  }
  const char* d = defaultText != nullptr ? defaultText : "";
  size_t n = std::strlen(d);
  // With size 4 and the default "abcdef", n + 1 is 7, so "abc" and a NUL are copied and the result
  // is -2.
  if (n + 1 > size) {
    std::memcpy(buffer, d, size - 1);
    buffer[size - 1] = '\0';
    return POLICY_E_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, d, n + 1);
  // r is nonzero here, so a caller can tell a copied default from a fetched value.
  return r;
}

int32_t PolicyGetStringW(MVMA_MODULE agent, const char* oid, uint16_t* buffer, uint32_t size,
                         const uint16_t* defaultText) {
  if (buffer == nullptr || size == 0) return QMP_E_INVALID_ARG;
  QMPHANDLE raw = nullptr;
  int32_t r = PolicyGetVariable(agent, oid, &raw);
  if (r == 0) {
    ScopedQmpHandle v(raw);
    r = QmpGetStringW(v.get(), buffer, size);
    if (r == 0 || r == QMP_E_BUFFER_TOO_SMALL) return r;
  }
  static const uint16_t kEmpty[1] = {0};
  const uint16_t* d = defaultText != nullptr ? defaultText : kEmpty;
  size_t n = 0;
  while (d[n] != 0) ++n;
  if (n + 1 > size) {
    // size counts 16-bit units while memcpy counts bytes: size 4 copies 3 units, which are 6
    // bytes, and leaves the last unit for the terminator.
    std::memcpy(buffer, d, (size - 1) * sizeof(uint16_t));
    buffer[size - 1] = 0;
    return POLICY_E_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, d, (n + 1) * sizeof(uint16_t));
  return r;
}

int32_t PolicyGetInt(MVMA_MODULE agent, const char* oid, int32_t* value, int32_t defaultValue) {
  if (value == nullptr) return QMP_E_INVALID_ARG;
  QMPHANDLE raw = nullptr;
  int32_t r = PolicyGetVariable(agent, oid, &raw);
  if (r != 0) return r;
  ScopedQmpHandle v(raw);
  r = QmpGetInt(v.get(), value);
  if (r != 0) *value = defaultValue;
  return r;
}

int32_t PolicySetPackage(MVMA_MODULE agent, QMPHANDLE variable) {
  if (!g_initialized.load()) return POLICY_E_NOT_INITIALIZED;
  if (ManagerOid() == nullptr) return POLICY_E_MANAGER_ID;
  uint8_t* package = nullptr;
  uint32_t size = 0;
  int32_t r = PakCreatePolicySetPackage(variable, &package, &size);
  if (r != QMP_OK) return r;
  r = SendForResult(agent, POLICY_MSG_SET, package, size);
  // The send is synchronous and has ended, so the package is released whether it succeeded or not.
  PakFreeMemory(package);
  return r;
}

int32_t PolicySetVariable(MVMA_MODULE agent, QMPHANDLE variable, const char* oid) {
  ScopedQmpHandle owned(variable);  // closed in every case
  int32_t r = QmpSetOID(owned.get(), oid);
  if (r == QMP_OK) r = PolicySetPackage(agent, owned.get());
  return r;
}

int32_t PolicySetString(MVMA_MODULE agent, const char* oid, const char* text) {
  QMPHANDLE raw = nullptr;
  int32_t r = QmpCreatePolicyVar(&raw);
  if (r != QMP_OK) return r;
  ScopedQmpHandle v(raw);
  r = QmpSetStringA(v.get(), text);
  if (r != QMP_OK) return r;
  // PolicySetVariable closes what it is given, so ownership is released to it; passing v.get()
  // would close the handle twice.
  return PolicySetVariable(agent, v.release(), oid);
}

int32_t PolicySetCounter(MVMA_MODULE agent, const char* oid, uint32_t value) {
  QMPHANDLE raw = nullptr;
  int32_t r = QmpCreatePolicyVar(&raw);
  if (r != QMP_OK) return r;
  ScopedQmpHandle v(raw);
  QMP_VALUE counter{QMP_TYPE_COUNTER, 0, value, 0, nullptr};
  r = QmpSetValue(v.get(), &counter);
  if (r != QMP_OK) return r;
  return PolicySetVariable(agent, v.release(), oid);
}

int32_t PolicySetGroupPackage(MVMA_MODULE agent, const QMPHANDLE* variables, uint32_t count,
                              int32_t* index) {
  // Set before any check, so an early failure is not mistaken for a refusal of variable 0.
  if (index != nullptr) *index = -1;
  if (!g_initialized.load()) return POLICY_E_NOT_INITIALIZED;
  if (ManagerOid() == nullptr) return POLICY_E_MANAGER_ID;
  uint8_t* package = nullptr;
  uint32_t size = 0;
  int32_t r = PakCreatePolicyGroupSetPackage(variables, count, &package, &size);
  if (r != QMP_OK) return r;
  MVMA_MESSAGE message = nullptr;
  r = PolicySendRequest(agent, POLICY_MSG_GROUP_SET, package, size, &message);
  PakFreeMemory(package);
  if (r != 0) return r;
  uint8_t reply[8];
  if (MVMAGetResponseDataSize(message) != 8 ||
      !StatusSucceeded(MVMAGetResponseData(message, reply, 8))) {
    r = POLICY_E_REPLY_SIZE;
  } else {
    // The first 4 bytes are the result and the next 4 the index, both little-endian. The index is
    // stored whenever the reply is well formed, whatever the result says.
    r = static_cast<int32_t>(platform::GetLE32(reply));
    if (index != nullptr) *index = static_cast<int32_t>(platform::GetLE32(reply + 4));
  }
  MVMADeleteMessage(message);
  return r;
}

int32_t PolicyImportFile(MVMA_MODULE agent, const char* path) {
  if (!g_initialized.load()) return POLICY_E_NOT_INITIALIZED;
  if (ManagerOid() == nullptr) return POLICY_E_MANAGER_ID;
  // Must precede ExpandFullPath, which builds a std::string from the pointer.
  if (path == nullptr) return QMP_E_INVALID_ARG;
  std::string full;
  if (int32_t r = ExpandFullPath(path, &full); r != 0) return r;
  // The path travels without a terminating NUL: "C:\p.txt" is sent as 8 bytes.
  return SendForResult(agent, POLICY_MSG_IMPORT_FILE, full.data(),
                       static_cast<uint32_t>(full.size()));
}

int32_t PolicyGetBlock(MVMA_MODULE agent, void* buffer, uint32_t size, uint32_t* needed) {
  if (!g_initialized.load()) return POLICY_E_NOT_INITIALIZED;
  if (needed == nullptr) return QMP_E_INVALID_ARG;
  uint8_t selector[4];
  platform::PutLE32(selector, agentmsg::kPolicyBlockSelector);
  MVMA_MESSAGE message = nullptr;
  int32_t r = PolicySendRequest(agent, POLICY_MSG_GET_BLOCK, selector, 4, &message);
  if (r != 0) return r;
  // *needed is set before the checks that follow, so a caller with too small a buffer learns the
  // size to allocate. The block may change between two calls, so each call compares against its
  // own reply.
  uint32_t reply = MVMAGetResponseDataSize(message);
  *needed = reply;
  if (reply == 0) {
    r = POLICY_E_REPLY_SIZE;
  } else if (buffer != nullptr) {
    if (size < reply) {
      r = POLICY_E_BUFFER_TOO_SMALL;
    } else if (!StatusSucceeded(MVMAGetResponseData(message, buffer, reply))) {
      r = POLICY_E_REPLY_SIZE;
    }
  }
  MVMADeleteMessage(message);
  return r;
}

int32_t PolicySubscribe(MVMA_MODULE agent, QMPHANDLE variable) {
  if (!g_initialized.load()) return POLICY_E_NOT_INITIALIZED;
  const uint8_t* packed = nullptr;
  int32_t r = PakGetPackedOID(variable, &packed);
  // QMP_E_PATTERN is let through because a subtree subscription names a pattern; PolicyGetPackage,
  // which reads a single value, returns it as a failure.
  if (r != QMP_OK && r != QMP_E_PATTERN) return r;
  uint32_t size = 0;
  r = PakGetPackedOIDSize(variable, &size);
  if (r != QMP_OK) return r;
  // With a null message pointer the reply is discarded, so 0 means only that the send ended with
  // AGENT_S_OK.
  return PolicySendRequest(agent, POLICY_MSG_SUBSCRIBE, packed, size, nullptr);
}

int32_t PolicyUnsubscribe(MVMA_MODULE agent) {
  if (!g_initialized.load()) return POLICY_E_NOT_INITIALIZED;
  return PolicySendRequest(agent, POLICY_MSG_UNSUBSCRIBE, nullptr, 0, nullptr);
}

int32_t PolicyChangeBegin(MVMA_MESSAGE message, PolicyChangeCursor* cursor) {
  if (!g_initialized.load()) return POLICY_E_NOT_INITIALIZED;
  if (cursor == nullptr) return QMP_E_INVALID_ARG;
  if (MVMAGetMessageID(message) != POLICY_MSG_CHANGED) return POLICY_E_NOT_CHANGE;
  // Any module may post this identifier: only the policy manager's notices count, known by the
  // sender's bytes as the broker delivered them ("...11.01.15" is another module).
  const char* sender = MVMAGetSenderBuffer(message);
  if (sender == nullptr || agentmsg::kOidPolicyManager != sender) return POLICY_E_NOT_CHANGE;
  uint32_t size = MVMAGetMessageDataSize(message);
  const auto* data = static_cast<const uint8_t*>(MVMAGetMessageDataBuffer(message));
  // The head is a 32-bit sequence number and a 16-bit count: 05 00 00 00 02 00 means sequence 5
  // with 2 entries. The cursor is not touched until this check has passed.
  if (data == nullptr || size < 6) return POLICY_E_SHORT;
  cursor->message = message;
  cursor->sequence = platform::GetLE32(data);
  // The count is the notice's own claim and is not compared with size here; PolicyChangeNextOID
  // holds each entry against end.
  cursor->count = platform::GetLE16(data + 4);
  cursor->next = data + 6;
  cursor->end = data + size;
  cursor->taken = 0;
  return 0;
}

int32_t PolicyChangeNextOID(PolicyChangeCursor* cursor, QMPHANDLE oid) {
  if (cursor == nullptr || cursor->next == nullptr) return POLICY_E_SHORT;
  if (cursor->taken >= cursor->count) return POLICY_E_SHORT;
  size_t left = static_cast<size_t>(cursor->end - cursor->next);
  if (left < 4) return POLICY_E_SHORT;
  // An entry is 2 bytes that are not examined here, a 16-bit arc count and 4 bytes per arc, so 3
  // arcs make 16 bytes.
  uint32_t arcs = platform::GetLE16(cursor->next + 2);
  // left is at least 4 by now, so the subtraction cannot wrap. With 3 arcs, left 16 passes (12
  // against 12) and left 15 is refused.
  if (arcs > 128 || left - 4 < size_t{arcs} * 4) return POLICY_E_SHORT;
  const uint8_t* packed = cursor->next + 2;  // the arc count and the arcs form a PackedOID
  // The cursor moves before the conversion, so an identifier that cannot be set is skipped and the
  // next call continues with the entry after it.
  cursor->next += 4 + size_t{arcs} * 4;
  cursor->taken++;
  return PakSetOidFromPackedData(oid, packed);
}
