// The in-memory half of policylib: handles, values, tables and packages.
#include "suite/lib/policylib/policylib.h"

#include <cstdlib>
#include <cstring>
#include <string.h>  // explicit_bzero
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "driver/policy/value/policy_node.h"
#include "driver/policy/value/policy_record.h"
#include "platform/text/text.h"
#include "suite/lib/policylib/handle_table.h"
#include "suite/lib/policylib/policylib_internal.h"

using policy::PolicyNode;
using policy::PolicyOid;
using policy::PolicyTable;
using policy::PolicyValue;

namespace policylib {

// Values may be passwords: their bytes are wiped before the memory goes back.
void WipeValue(const PolicyValue& v) {
  // Only byte payloads are wiped; numbers and identifiers are left as they are. explicit_bzero is
  // used because a compiler may drop a plain memset on memory that is about to be freed. The
  // const_cast is needed because the accessor gives read-only bytes.
  if (v.storage() == policy::kStorageBytes && v.byteCount() > 0) {
    explicit_bzero(const_cast<uint8_t*>(v.bytes()), v.byteCount());
  }
}

// Goes over both the single value and each table cell without looking at node.kind, so a caller
// can pass a node of any kind. The identifier is not wiped.
void WipeNode(const PolicyNode& node) {
  WipeValue(node.value);
  for (int r = 0; r < node.table.rowCount(); ++r) {
    for (int c = 0; c < node.table.columnCount(); ++c) {
      if (const PolicyValue* cell = node.table.cell(r, c)) WipeValue(*cell);
    }
  }
}

// Each block handed out starts 16 bytes before what the caller sees, where its size is kept.
constexpr size_t kOutHeader = 16;

// The result points 16 bytes into the malloc block, so it must go back through PakFreeMemory; a
// plain free would get an address malloc did not return. For size 100 the block is 116 bytes and
// the caller sees the last 100. The first test stops the sum from wrapping round to a small block.
uint8_t* AllocOut(size_t size) {
  if (size > SIZE_MAX - kOutHeader) return nullptr;
  auto* block = static_cast<uint8_t*>(std::malloc(kOutHeader + size));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  return block + kOutHeader;
}

namespace {

// Lives as long as the process: handles may be closed from static destructors of callers.
HandleTable<QmpObject, QMPHANDLE>& Handles() {
  // The local static is built on the first call, and the language makes that happen once even when
  // two threads arrive together. The table is on the heap and has no matching delete, so no
  // destructor runs at exit.
  static auto* table = new HandleTable<QmpObject, QMPHANDLE>(0x51D0008);
  return *table;
}

}  // namespace

// Ownership of the object moves into the table. Callers take a null handle as out of memory.
QMPHANDLE RegisterHandle(std::unique_ptr<QmpObject> object) {
  return Handles().Add(std::move(object));
}

// The pointer is borrowed: the table still owns the object, and the pointer is dead once QmpClose
// has removed the handle. Callers must test for null, which is how an unknown handle shows up.
QmpObject* FromHandle(QMPHANDLE handle) { return Handles().Find(handle); }

// Hands ownership back to the caller, so that QmpClose can wipe the object before it is destroyed.
std::unique_ptr<QmpObject> UnregisterHandle(QMPHANDLE handle) { return Handles().Remove(handle); }

// `packed` caches the packed form of node.oid and is filled on demand by PakGetPackedOID, where
// empty means not built yet. Code that changes node.oid must call this, or that function would go
// on giving out the old identifier.
void InvalidatePacked(QmpObject* object) { object->packed.clear(); }

// Turns the encoder's results into QMP codes and copies the record into the caller's vector,
// because `block` ends with this function.
int32_t EncodeNode(const PolicyNode& node, uint32_t options, std::vector<uint8_t>* out) {
  policy::RecordBlock block;
  switch (policy::encodeRecord(node, options, &block)) {
    case policy::EncodeResult::kOk:
      break;
    case policy::EncodeResult::kNoMemory:
      return QMP_E_NO_MEMORY;
    case policy::EncodeResult::kNotEncodable:
      return QMP_E_WRONG_TYPE;
  }
  // The vector may throw when it grows. The exception is turned into a result here because the
  // exported functions report failures as numbers.
  try {
    out->assign(block.data(), block.data() + block.size());
  } catch (const std::bad_alloc&) {
    return QMP_E_NO_MEMORY;
  }
  return QMP_OK;
}

// Decodes into a local node first, so each failure return leaves the object with its old
// identifier, value and cached packed bytes.
int32_t DecodeInto(QmpObject* object, const uint8_t* bytes, size_t size) {
  PolicyNode node;
  switch (policy::decodeRecord(&node, bytes, size)) {
    case policy::DecodeResult::kOk:
      break;
    case policy::DecodeResult::kNoMemory:
      return QMP_E_NO_MEMORY;
    case policy::DecodeResult::kRefused:
      return QMP_E_BAD_PACKAGE;
  }
  // A record without an identifier keeps the variable's own.
  if (node.oid.empty() && !object->node.oid.empty()) {
    if (!node.oid.copyFrom(object->node.oid)) return QMP_E_NO_MEMORY;
  }
  // This comparison has to come before the move, while the old identifier is still there. When the
  // identifier is unchanged the cache is kept, so a pointer from PakGetPackedOID survives a
  // refresh of the value.
  if (node.oid != object->node.oid) InvalidatePacked(object);
  // The old contents are wiped before the move replaces them, since afterwards nothing here can
  // reach their bytes.
  WipeNode(object->node);
  object->node = std::move(node);
  object->variable = true;
  return QMP_OK;
}

}  // namespace policylib

using policylib::FromHandle;
using policylib::InvalidatePacked;

namespace {

// Values whose payload is a byte string.
bool IsTextType(uint16_t type) {
  return policy::storageOfType(type) == policy::kStorageBytes;
}
bool IsNumberType(uint16_t type) {
  return policy::storageOfType(type) == policy::kStorageNumber;
}

// The single value of a variable, or a failure result.
int32_t SingleValue(QMPHANDLE handle, const PolicyValue** value) {
  // The pointer given back lies inside the object and is good only until the variable is changed
  // or closed. An unset value is still answered with QMP_OK: ValueInt and ValueText turn it into
  // QMP_E_NO_VALUE, while ValueOut reports it through a flag.
  QmpObject* object = FromHandle(handle);
  if (object == nullptr || !object->variable) return QMP_E_INVALID_ARG;
  if (object->node.kind == policy::kNodeTable) return QMP_E_NOT_TABLE;
  if (object->node.kind != policy::kNodeValue) return QMP_E_NO_VALUE;
  *value = &object->node.value;
  return QMP_OK;
}

// The variable's value made writable as a single value of `type` (kept when `keep` accepts the
// current type).
PolicyValue* WritableValue(QmpObject* object, uint16_t type, bool (*keep)(uint16_t)) {
  // A table or an empty variable becomes a single value here. There is no earlier value whose
  // access bits could be carried over, so the new one keeps what make gives it.
  if (object->node.kind != policy::kNodeValue) {
    object->node.table.reset();
    object->node.kind = policy::kNodeValue;
    object->node.value.make(type);
    return &object->node.value;
  }
  PolicyValue& v = object->node.value;
  // A set value of an accepted type is returned untouched, and the caller then overwrites its
  // payload. Otherwise the value is made again, with its access bits read before and put back
  // after.
  if (keep == nullptr || !keep(v.type()) || v.unset()) {
    uint8_t access = v.access();
    // An unset value of an accepted type is made again with that same type. With IsNumberType, an
    // unset Counter stays a Counter, while a String becomes the Integer asked for.
    v.make(keep != nullptr && keep(v.type()) ? v.type() : type);
    v.setAccess(access);
  }
  return &v;
}

// Copies `text` (length bytes, no NUL) into a caller buffer of `size` bytes with a NUL.
int32_t CopyText(const char* text, size_t length, char* buffer, uint32_t size) {
  if (buffer == nullptr) return QMP_E_INVALID_ARG;
  // The NUL needs a place too: "abc" has length 3 and fits from size 4 on. With size 3 the caller
  // gets an empty text and not a cut one; with size 0 nothing is written.
  if (length + 1 > size) {
    if (size > 0) buffer[0] = '\0';
    return QMP_E_BUFFER_TOO_SMALL;
  }
  // memcpy must not be given a null pointer even for zero bytes, so an empty text skips it.
  if (length > 0) std::memcpy(buffer, text, length);
  buffer[length] = '\0';
  return QMP_OK;
}

// Numbers are not formatted as text; they end in QMP_E_WRONG_TYPE. Undefined counts as no value,
// the same as an unset value.
int32_t ValueText(const PolicyValue& v, char* buffer, uint32_t size) {
  if (v.unset()) return QMP_E_NO_VALUE;
  if (IsTextType(v.type())) {
    // Text ends at its first NUL, as the caller will read it.
    const char* p = reinterpret_cast<const char*>(v.bytes());
    // The scan is bounded by byteCount because the payload need not hold a NUL. The five bytes
    // "ab", NUL, "cd" give the text "ab".
    size_t n = 0;
    while (n < v.byteCount() && p[n] != '\0') ++n;
    return CopyText(p, n, buffer, size);
  }
  if (v.type() == policy::kTypeOid) {
    const char* t = v.identifier().text();
    // A null text is taken as a failure to build the dotted form, not as an empty identifier.
    if (t == nullptr) return QMP_E_NO_MEMORY;
    return CopyText(t, std::strlen(t), buffer, size);
  }
  if (v.type() == policy::kTypeUndefined) return QMP_E_NO_VALUE;
  return QMP_E_WRONG_TYPE;
}

int32_t ValueInt(const PolicyValue& v, int32_t* out) {
  if (out == nullptr) return QMP_E_INVALID_ARG;
  // Tested before the type, so that an Undefined value reads as missing and not as a wrong type.
  if (v.unset() || v.type() == policy::kTypeUndefined) return QMP_E_NO_VALUE;
  if (!IsNumberType(v.type())) return QMP_E_WRONG_TYPE;
  *out = v.signedNumber();
  return QMP_OK;
}

// The mask keeps only the restriction bits, leaving the higher bits free for access and unset. A
// readable and writable value without restrictions gives 0x300.
uint16_t ValueFlags(const PolicyValue& v) {
  uint16_t flags = v.restrictionFlags() & policy::kRestrictMask;
  if (v.access() & policy::kAccessRead) flags |= policy::kValueReadable;
  if (v.access() & policy::kAccessWrite) flags |= policy::kValueWritable;
  if (v.unset()) flags |= policy::kValueUnset;
  return flags;
}

// Counts the bytes ValueOut will copy. Text is counted without a NUL, so a buffer for
// QmpGetStringA needs at least one byte more. An identifier is counted in packed form, 2 bytes
// plus 4 for each arc: 1.3.6 takes 14. Numbers travel in the `number` field and count as 0.
uint32_t PayloadSize(const PolicyValue& v) {
  if (v.unset()) return 0;
  switch (v.storage()) {
    case policy::kStorageBytes:
      return static_cast<uint32_t>(v.byteCount());
    case policy::kStorageOid:
      return static_cast<uint32_t>(v.identifier().packedSize());
    default:
      return 0;
  }
}

int32_t ValueOut(const PolicyValue& v, QMP_VALUE* out, void* buffer, uint32_t buffer_size) {
  if (out == nullptr) return QMP_E_INVALID_ARG;
  // The fields are filled before the buffer is looked at, so a caller may pass a null buffer
  // first, read out->size after QMP_E_BUFFER_TOO_SMALL, and call again. out->data stays null until
  // the bytes are really copied.
  out->type = v.type();
  out->flags = ValueFlags(v);
  out->number = v.storage() == policy::kStorageNumber && !v.unset() ? v.number() : 0;
  out->size = PayloadSize(v);
  out->data = nullptr;
  // Without a payload no buffer is needed, so numbers and unset values succeed even with a null
  // buffer.
  if (out->size == 0) return QMP_OK;
  if (buffer == nullptr || buffer_size < out->size) return QMP_E_BUFFER_TOO_SMALL;
  if (v.storage() == policy::kStorageBytes) {
    std::memcpy(buffer, v.bytes(), out->size);
  } else {
    v.identifier().writePacked(static_cast<uint8_t*>(buffer));
  }
  out->data = buffer;
  return QMP_OK;
}

// Fills `v` (already made of `in->type`) from `in`.
int32_t ValueIn(PolicyValue* v, const QMP_VALUE* in) {
  switch (policy::storageOfType(in->type)) {
    case policy::kStorageNumber:
      return v->setNumber(in->number) ? QMP_OK : QMP_E_NO_MEMORY;
    case policy::kStorageBytes:
      // Null data is accepted with size 0, which makes an empty text.
      if (in->size > 0 && in->data == nullptr) return QMP_E_INVALID_ARG;
      if (in->size > 0xFFFF) return QMP_E_WRONG_TYPE;  // past the record's 16-bit count
      return v->setBytes(in->data, static_cast<long>(in->size)) ? QMP_OK : QMP_E_NO_MEMORY;
    case policy::kStorageOid: {
      // The smallest packed identifier is its 16-bit count alone, hence at least 2 bytes.
      if (in->data == nullptr || in->size < 2) return QMP_E_INVALID_ARG;
      PolicyOid oid;
      size_t consumed = 0;
      const auto* p = static_cast<const uint8_t*>(in->data);
      auto r = oid.readPacked(p, in->size, &consumed);
      if (r == PolicyOid::ReadResult::kNoMemory) return QMP_E_NO_MEMORY;
      // The identifier must fill the payload exactly. Three arcs take 14 bytes, so a size of 16 is
      // refused even though the first 14 decode.
      if (r != PolicyOid::ReadResult::kOk || consumed != in->size) return QMP_E_BAD_PACKAGE;
      return v->setIdentifier(oid) ? QMP_OK : QMP_E_NO_MEMORY;
    }
    default:
      // Types without a payload are complete once made, so data or a number in `in` is ignored.
      return QMP_OK;
  }
}

// The cell (row, column) of the variable's table, or a failure result.
int32_t Cell(QMPHANDLE handle, int32_t row, int32_t column, PolicyValue** cell) {
  // Getters and setters share this lookup, so the cell comes back writable. The pointer lies
  // inside the table and must be used before rows are inserted or removed.
  QmpObject* object = FromHandle(handle);
  if (object == nullptr || !object->variable) return QMP_E_INVALID_ARG;
  if (object->node.kind == policy::kNodeValue) return QMP_E_NOT_TABLE;
  if (object->node.kind != policy::kNodeTable) return QMP_E_NO_VALUE;
  // The table does the range check itself and answers null for a row or column outside it.
  PolicyValue* c = object->node.table.cell(row, column);
  if (c == nullptr) return QMP_E_OUT_OF_RANGE;
  *cell = c;
  return QMP_OK;
}

int32_t SetOidText(QmpObject* object, const char* dotted) {
  if (dotted == nullptr) return QMP_E_INVALID_ARG;
  // The text is parsed into a separate identifier, so bad text leaves both the old identifier and
  // its cached packed form in place.
  PolicyOid oid;
  if (!oid.parseText(dotted)) return QMP_E_BAD_OID;
  object->node.oid = std::move(oid);
  InvalidatePacked(object);
  return QMP_OK;
}

std::unique_ptr<QmpObject> NewObject(bool variable) {
  // The nothrow form gives null in place of an exception, which lets callers answer
  // QMP_E_NO_MEMORY.
  std::unique_ptr<QmpObject> object(new (std::nothrow) QmpObject());
  if (object != nullptr) object->variable = variable;
  return object;
}

}  // namespace

extern "C" {

// Nothing needs setting up in advance, because the handle table is built on first use.
int32_t QmpInitLibrary(void) { return QMP_OK; }

int32_t QmpCreatePolicyOID(const char* dotted, QMPHANDLE* handle) {
  if (handle == nullptr) return QMP_E_INVALID_ARG;
  *handle = nullptr;
  if (dotted == nullptr) return QMP_E_INVALID_ARG;
  std::unique_ptr<QmpObject> object = NewObject(false);
  if (object == nullptr) return QMP_E_NO_MEMORY;
  // The identifier is set before the object is registered. On failure the unique_ptr frees the
  // object and the caller's handle stays null.
  int32_t r = SetOidText(object.get(), dotted);
  if (r != QMP_OK) return r;
  *handle = policylib::RegisterHandle(std::move(object));
  return *handle != nullptr ? QMP_OK : QMP_E_NO_MEMORY;
}

int32_t QmpSetOID(QMPHANDLE handle, const char* dotted) {
  QmpObject* object = FromHandle(handle);
  if (object == nullptr) return QMP_E_INVALID_ARG;
  return SetOidText(object, dotted);
}

int32_t QmpGetOID(QMPHANDLE handle, char* buffer, uint32_t size) {
  QmpObject* object = FromHandle(handle);
  if (object == nullptr) return QMP_E_INVALID_ARG;
  const char* t = object->node.oid.text();
  if (t == nullptr) return QMP_E_NO_MEMORY;
  return CopyText(t, std::strlen(t), buffer, size);
}

int32_t QmpCopyOID(QMPHANDLE target, QMPHANDLE source) {
  QmpObject* to = FromHandle(target);
  QmpObject* from = FromHandle(source);
  if (to == nullptr || from == nullptr) return QMP_E_INVALID_ARG;
  // Returning early keeps the packed bytes, so a pointer from PakGetPackedOID is not lost when
  // nothing changes.
  if (to == from) return QMP_OK;
  if (!to->node.oid.copyFrom(from->node.oid)) return QMP_E_NO_MEMORY;
  InvalidatePacked(to);
  return QMP_OK;
}

int32_t QmpCopy(QMPHANDLE target, QMPHANDLE source) {
  QmpObject* to = FromHandle(target);
  QmpObject* from = FromHandle(source);
  if (to == nullptr || from == nullptr) return QMP_E_INVALID_ARG;
  if (to == from) return QMP_OK;
  // The copy is made aside, so running out of memory leaves the target as it was.
  PolicyNode copy;
  if (!copy.copyFrom(from->node)) return QMP_E_NO_MEMORY;
  to->node = std::move(copy);
  to->variable = true;
  // The cache is dropped without comparing identifiers, unlike in DecodeInto, so packed pointers
  // of the target end here even when both identifiers were equal.
  InvalidatePacked(to);
  return QMP_OK;
}

// The answers 1, 2 and 3 are all positive so that they cannot be mistaken for a failure, which is
// negative. Callers must not read the result as true or false.
int32_t QmpCompareOID(QMPHANDLE a, QMPHANDLE b) {
  QmpObject* x = FromHandle(a);
  QmpObject* y = FromHandle(b);
  if (x == nullptr || y == nullptr) return QMP_E_INVALID_ARG;
  if (x->node.oid == y->node.oid) return 2;
  // Wildcards are literal here: compare arc by arc as plain numbers.
  const PolicyOid& p = x->node.oid;
  const PolicyOid& q = y->node.oid;
  size_t n = p.count() < q.count() ? p.count() : q.count();
  for (size_t i = 0; i < n; ++i) {
    // The first differing arc decides, by number and not by text: 1.3.6 sorts before 1.3.10.
    if (p.arc(i) != q.arc(i)) return p.arc(i) < q.arc(i) ? 1 : 3;
  }
  return p.count() < q.count() ? 1 : 3;
}

int32_t QmpClose(QMPHANDLE handle) {
  if (handle == nullptr) return QMP_OK;
  // The handle leaves the table before the wipe, so it no longer finds the object. Closing it a
  // second time gives QMP_E_INVALID_ARG. The object itself is freed when this function returns.
  std::unique_ptr<QmpObject> object = policylib::UnregisterHandle(handle);
  if (object == nullptr) return QMP_E_INVALID_ARG;
  policylib::WipeNode(object->node);
  return QMP_OK;
}

int32_t QmpCreatePolicyVar(QMPHANDLE* variable) {
  if (variable == nullptr) return QMP_E_INVALID_ARG;
  *variable = policylib::RegisterHandle(NewObject(true));
  return *variable == nullptr ? QMP_E_NO_MEMORY : QMP_OK;
}

int32_t QmpGetInt(QMPHANDLE variable, int32_t* value) {
  const PolicyValue* v = nullptr;
  int32_t r = SingleValue(variable, &v);
  return r != QMP_OK ? r : ValueInt(*v, value);
}

int32_t QmpGetStringA(QMPHANDLE variable, char* buffer, uint32_t size) {
  const PolicyValue* v = nullptr;
  int32_t r = SingleValue(variable, &v);
  return r != QMP_OK ? r : ValueText(*v, buffer, size);
}

int32_t QmpGetStringW(QMPHANDLE variable, uint16_t* buffer, uint32_t size) {
  if (buffer == nullptr) return QMP_E_INVALID_ARG;
  uint32_t needed = 0;
  // Only gives a size for the narrow buffer. An unset value passes with size 0 and is then refused
  // by QmpGetStringA.
  int32_t r = QmpGetValueSize(variable, &needed);
  if (r != QMP_OK) return r;
  // Room for the text, or for an identifier's dotted text (at most 128 arcs of 10 digits).
  std::string narrow(static_cast<size_t>(needed) + 128 * 11 + 1, '\0');
  // The buffer is sized for the worst case of both forms. A payload of 5 bytes gives 5 + 1408 + 1
  // = 1414, where 1408 is 128 arcs of 10 digits and a dot.
  r = QmpGetStringA(variable, narrow.data(), static_cast<uint32_t>(narrow.size()));
  if (r != QMP_OK) return r;
  // Cuts off the unused zero bytes, which would otherwise be converted as part of the text.
  narrow.resize(std::strlen(narrow.c_str()));
  std::u16string wide;
  if (!platform::text::MultiByteToWide(platform::text::GetACP(), narrow, &wide)) {
    return QMP_E_WRONG_TYPE;
  }
  // Both sides count 16-bit units, so a character that needs a surrogate pair takes two places,
  // and the final zero takes one.
  if (wide.size() + 1 > size) {
    if (size > 0) buffer[0] = 0;
    return QMP_E_BUFFER_TOO_SMALL;
  }
  for (size_t i = 0; i < wide.size(); ++i) buffer[i] = wide[i];
  buffer[wide.size()] = 0;
  return QMP_OK;
}

int32_t QmpGetValue(QMPHANDLE variable, QMP_VALUE* value, void* buffer, uint32_t bufferSize) {
  const PolicyValue* v = nullptr;
  int32_t r = SingleValue(variable, &v);
  return r != QMP_OK ? r : ValueOut(*v, value, buffer, bufferSize);
}

int32_t QmpGetValueSize(QMPHANDLE variable, uint32_t* size) {
  if (size == nullptr) return QMP_E_INVALID_ARG;
  const PolicyValue* v = nullptr;
  int32_t r = SingleValue(variable, &v);
  if (r != QMP_OK) return r;
  *size = PayloadSize(*v);
  return QMP_OK;
}

int32_t QmpSetInt(QMPHANDLE variable, int32_t value) {
  QmpObject* object = FromHandle(variable);
  if (object == nullptr || !object->variable) return QMP_E_INVALID_ARG;
  // Setting a number on a Counter, Gauge or Timeticks keeps that type. On a text value, a table or
  // an empty variable it makes an Integer.
  PolicyValue* v = WritableValue(object, policy::kTypeInteger, IsNumberType);
  // The cast keeps the bit pattern: -1 is stored as 0xFFFFFFFF.
  v->setNumber(static_cast<uint32_t>(value));
  return QMP_OK;
}

int32_t QmpSetStringA(QMPHANDLE variable, const char* text) {
  QmpObject* object = FromHandle(variable);
  if (object == nullptr || !object->variable || text == nullptr) return QMP_E_INVALID_ARG;
  size_t n = std::strlen(text);
  if (n > 0xFFFF) return QMP_E_WRONG_TYPE;
  // Build aside so that a failure leaves the variable as it was.
  PolicyValue fresh;
  fresh.make(policy::kTypeString);
  if (!fresh.setBytes(text, static_cast<long>(n))) return QMP_E_NO_MEMORY;
  PolicyValue* v = WritableValue(object, policy::kTypeString, IsTextType);
  return v->setBytes(fresh.bytes(), static_cast<long>(fresh.byteCount())) ? QMP_OK
                                                                          : QMP_E_NO_MEMORY;
}

int32_t QmpSetValue(QMPHANDLE variable, const QMP_VALUE* value) {
  QmpObject* object = FromHandle(variable);
  if (object == nullptr || !object->variable || value == nullptr) return QMP_E_INVALID_ARG;
  // The type comes from the caller and is checked before make and storageOfType see it.
  if (value->type > policy::kMaxValueType) return QMP_E_WRONG_TYPE;
  PolicyValue fresh;
  fresh.make(value->type);
  int32_t r = ValueIn(&fresh, value);
  if (r != QMP_OK) return r;
  // Access bits describe the setting and not its content, so they carry over from an earlier
  // single value. A caller cannot set them through QMP_VALUE.
  if (object->node.kind == policy::kNodeValue) fresh.setAccess(object->node.value.access());
  // Reached only once the new value is complete, so a refused payload leaves the variable
  // unchanged. The table goes first because a node holds either a value or a table.
  object->node.table.reset();
  object->node.kind = policy::kNodeValue;
  object->node.value = std::move(fresh);
  return QMP_OK;
}

int32_t QmpGetRestriction(QMPHANDLE variable, uint32_t* flags, uint32_t* second) {
  QmpObject* object = FromHandle(variable);
  if (object == nullptr || !object->variable) return QMP_E_INVALID_ARG;
  if (object->node.kind != policy::kNodeValue) {
    return object->node.kind == policy::kNodeTable ? QMP_E_NOT_TABLE : QMP_E_NO_VALUE;
  }
  const PolicyValue& v = object->node.value;
  uint32_t f = 0;
  if (v.hidden()) f |= QMP_RESTRICT_HIDDEN;
  // Either cause is enough: a final value counts as read-only even when its access bits allow
  // writing. The raw access bits go out through `second`, so a caller can tell the two apart.
  if (v.isFinal() || (v.access() & policy::kAccessWrite) == 0) f |= QMP_RESTRICT_READ_ONLY;
  if (flags != nullptr) *flags = f;
  if (second != nullptr) *second = v.access();
  return QMP_OK;
}

int32_t QmpMakeTable(QMPHANDLE variable, int32_t columns, const uint32_t* columnTypes) {
  QmpObject* object = FromHandle(variable);
  if (object == nullptr || !object->variable || columns < 1 || columns > 0xFFFF ||
      columnTypes == nullptr) {
    return QMP_E_INVALID_ARG;
  }
  // All columns are checked before the variable is touched. An entry may hold a type and the key
  // bit and nothing else: 0x1003 is a String key column, and any other bit is refused.
  for (int32_t i = 0; i < columns; ++i) {
    if ((columnTypes[i] & policy::kColumnTypeMask) > policy::kMaxValueType ||
        (columnTypes[i] & ~(policy::kColumnTypeMask | policy::kColumnKey)) != 0) {
      return QMP_E_WRONG_TYPE;
    }
  }
  PolicyTable table;
  // The table starts with no rows; they come from QmpInsertRow. It is built aside so that a
  // failure keeps the old contents.
  if (!table.make(0, columns, columnTypes)) return QMP_E_NO_MEMORY;
  object->node.value.reset();
  object->node.kind = policy::kNodeTable;
  object->node.table = std::move(table);
  return QMP_OK;
}

int32_t QmpGetTableDimensions(QMPHANDLE variable, int32_t* rows, int32_t* columns) {
  QmpObject* object = FromHandle(variable);
  if (object == nullptr || !object->variable || rows == nullptr || columns == nullptr) {
    return QMP_E_INVALID_ARG;
  }
  if (object->node.kind != policy::kNodeTable) {
    return object->node.kind == policy::kNodeValue ? QMP_E_NOT_TABLE : QMP_E_NO_VALUE;
  }
  *rows = object->node.table.rowCount();
  *columns = object->node.table.columnCount();
  return QMP_OK;
}

int32_t QmpGetCellInt(QMPHANDLE variable, int32_t row, int32_t column, int32_t* value) {
  PolicyValue* c = nullptr;
  int32_t r = Cell(variable, row, column, &c);
  return r != QMP_OK ? r : ValueInt(*c, value);
}

int32_t QmpGetCellStringA(QMPHANDLE variable, int32_t row, int32_t column, char* buffer,
                          uint32_t size) {
  PolicyValue* c = nullptr;
  int32_t r = Cell(variable, row, column, &c);
  return r != QMP_OK ? r : ValueText(*c, buffer, size);
}

int32_t QmpGetCellValue(QMPHANDLE variable, int32_t row, int32_t column, QMP_VALUE* value,
                        void* buffer, uint32_t bufferSize) {
  PolicyValue* c = nullptr;
  int32_t r = Cell(variable, row, column, &c);
  return r != QMP_OK ? r : ValueOut(*c, value, buffer, bufferSize);
}

int32_t QmpGetCellValueSize(QMPHANDLE variable, int32_t row, int32_t column, uint32_t* size) {
  if (size == nullptr) return QMP_E_INVALID_ARG;
  PolicyValue* c = nullptr;
  int32_t r = Cell(variable, row, column, &c);
  if (r != QMP_OK) return r;
  *size = PayloadSize(*c);
  return QMP_OK;
}

int32_t QmpSetCellInt(QMPHANDLE variable, int32_t row, int32_t column, int32_t value) {
  PolicyValue* c = nullptr;
  int32_t r = Cell(variable, row, column, &c);
  if (r != QMP_OK) return r;
  // A cell is bound to its column, so a mismatch is refused here, where QmpSetInt would change the
  // type of a single value.
  if (!IsNumberType(c->type())) return QMP_E_WRONG_TYPE;
  c->setNumber(static_cast<uint32_t>(value));
  return QMP_OK;
}

int32_t QmpSetCellStringA(QMPHANDLE variable, int32_t row, int32_t column, const char* text) {
  if (text == nullptr) return QMP_E_INVALID_ARG;
  PolicyValue* c = nullptr;
  int32_t r = Cell(variable, row, column, &c);
  if (r != QMP_OK) return r;
  if (!IsTextType(c->type())) return QMP_E_WRONG_TYPE;
  size_t n = std::strlen(text);
  if (n > 0xFFFF) return QMP_E_WRONG_TYPE;
  return c->setBytes(text, static_cast<long>(n)) ? QMP_OK : QMP_E_NO_MEMORY;
}

int32_t QmpInsertRow(QMPHANDLE variable, int32_t index) {
  QmpObject* object = FromHandle(variable);
  if (object == nullptr || !object->variable) return QMP_E_INVALID_ARG;
  if (object->node.kind != policy::kNodeTable) {
    return object->node.kind == policy::kNodeValue ? QMP_E_NOT_TABLE : QMP_E_NO_VALUE;
  }
  PolicyTable& t = object->node.table;
  // An index equal to the row count is allowed and appends: a table of 3 rows takes 0 to 3.
  if (index < 0 || index > t.rowCount()) return QMP_E_OUT_OF_RANGE;
  // Keeps the row count within 16 bits; a table of 65535 rows takes no more.
  if (t.rowCount() >= 0xFFFF) return QMP_E_OUT_OF_RANGE;
  return t.insertRow(index) ? QMP_OK : QMP_E_NO_MEMORY;
}

int32_t QmpRemoveRow(QMPHANDLE variable, int32_t index) {
  QmpObject* object = FromHandle(variable);
  if (object == nullptr || !object->variable) return QMP_E_INVALID_ARG;
  if (object->node.kind != policy::kNodeTable) {
    return object->node.kind == policy::kNodeValue ? QMP_E_NOT_TABLE : QMP_E_NO_VALUE;
  }
  // The range check is left to deleteRow, whose only failure is reported as an index outside the
  // table.
  return object->node.table.deleteRow(index) ? QMP_OK : QMP_E_OUT_OF_RANGE;
}

int32_t PakGetPackedOID(QMPHANDLE handle, const uint8_t** bytes) {
  QmpObject* object = FromHandle(handle);
  if (object == nullptr || bytes == nullptr) return QMP_E_INVALID_ARG;
  const PolicyOid& oid = object->node.oid;
  // Empty can stand for not built because even an identifier without arcs packs to 2 bytes. Later
  // calls return the same pointer until InvalidatePacked clears the cache.
  if (object->packed.empty()) {
    try {
      object->packed.resize(oid.packedSize());
    } catch (const std::bad_alloc&) {
      return QMP_E_NO_MEMORY;
    }
    oid.writePacked(object->packed.data());
  }
  *bytes = object->packed.data();
  // Comes after *bytes is set, so the caller has the packed form along with QMP_E_PATTERN. Only
  // the last arc is looked at: 1.*.3 gives QMP_OK. The count is tested first because an empty
  // identifier has no last arc.
  if (oid.count() > 0 && oid.arc(oid.count() - 1) == policy::kWildcardArc) return QMP_E_PATTERN;
  return QMP_OK;
}

int32_t PakGetPackedOIDSize(QMPHANDLE handle, uint32_t* size) {
  QmpObject* object = FromHandle(handle);
  if (object == nullptr || size == nullptr) return QMP_E_INVALID_ARG;
  *size = static_cast<uint32_t>(object->node.oid.packedSize());
  return QMP_OK;
}

int32_t PakCreatePolicySetPackage(QMPHANDLE variable, uint8_t** bytes, uint32_t* size) {
  if (bytes == nullptr || size == nullptr) return QMP_E_INVALID_ARG;
  *bytes = nullptr;
  *size = 0;
  QmpObject* object = FromHandle(variable);
  if (object == nullptr || !object->variable) return QMP_E_INVALID_ARG;
  if (object->node.kind == policy::kNodeNone) return QMP_E_NO_VALUE;
  std::vector<uint8_t> record;
  // kEncodeOid puts the identifier into the record, so that the package says which variable it
  // sets.
  int32_t r = policylib::EncodeNode(object->node, policy::kEncodeOid, &record);
  if (r != QMP_OK) return r;
  uint8_t* out = policylib::AllocOut(record.size());
  if (out == nullptr) return QMP_E_NO_MEMORY;
  std::memcpy(out, record.data(), record.size());
  *bytes = out;
  *size = static_cast<uint32_t>(record.size());
  return QMP_OK;
}

int32_t PakCreatePolicyGroupSetPackage(const QMPHANDLE* variables, uint32_t count, uint8_t** bytes,
                                       uint32_t* size) {
  if (bytes == nullptr || size == nullptr) return QMP_E_INVALID_ARG;
  *bytes = nullptr;
  *size = 0;
  if (count > 0 && variables == nullptr) return QMP_E_INVALID_ARG;
  if (count > policylib::kMaxGroupRecords) return QMP_E_OUT_OF_RANGE;
  std::vector<std::vector<uint8_t>> records;
  try {
    records.resize(count);
  } catch (const std::bad_alloc&) {
    return QMP_E_NO_MEMORY;
  }
  // u32 count, count + 1 u32 offsets from the start, then the records back to back: the store
  // reads record i from offset i to offset i + 1 and wants exactly one record there, so no pad
  // lies between them (a record's length need not be a multiple of 4).
  uint64_t total = 4 + 4 * (uint64_t{count} + 1);
  // Each variable is encoded before any output is allocated, so one bad variable fails the whole
  // call and *bytes stays null. The total is kept in 64 bits so that the sum cannot wrap before it
  // is checked.
  for (uint32_t i = 0; i < count; ++i) {
    QmpObject* object = FromHandle(variables[i]);
    if (object == nullptr || !object->variable) return QMP_E_INVALID_ARG;
    if (object->node.kind == policy::kNodeNone) return QMP_E_NO_VALUE;
    int32_t r = policylib::EncodeNode(object->node, policy::kEncodeOid, &records[i]);
    if (r != QMP_OK) return r;
    total += records[i].size();
  }
  // With this limit every later offset, and the size, fits in 32 bits.
  if (total > 0x7FFFFFFF) return QMP_E_OUT_OF_RANGE;
  uint8_t* out = policylib::AllocOut(static_cast<size_t>(total));
  if (out == nullptr) return QMP_E_NO_MEMORY;
  policylib::PutLE32(out, count);
  // The first record follows the count and the offsets. Two records of 10 and 7 bytes give 4 + 4 *
  // 3 = 16, then offsets 16, 26 and 33. With no variables the package is 8 bytes: a count of 0 and
  // the single offset 8.
  uint32_t offset = 4 + 4 * (count + 1);
  for (uint32_t i = 0; i < count; ++i) {
    policylib::PutLE32(out + 4 + 4 * i, offset);
    std::memcpy(out + offset, records[i].data(), records[i].size());
    offset += static_cast<uint32_t>(records[i].size());
  }
  // The extra offset marks the end of the last record and equals the package size, so a reader
  // needs no special case for it.
  policylib::PutLE32(out + 4 + 4 * count, offset);
  *bytes = out;
  *size = offset;
  return QMP_OK;
}

int32_t PakUnpackPolicyGetPackage(QMPHANDLE variable, const uint8_t* bytes, uint32_t size) {
  QmpObject* object = FromHandle(variable);
  if (object == nullptr || !object->variable) return QMP_E_INVALID_ARG;
  if (bytes == nullptr || size == 0) return QMP_E_BAD_PACKAGE;
  return policylib::DecodeInto(object, bytes, size);
}

int32_t PakSetOidFromPackedData(QMPHANDLE handle, const uint8_t* packed) {
  if (packed == nullptr) return QMP_E_INVALID_ARG;
  uint32_t count = policylib::GetLE16(packed);
  // Checked before the length is worked out, so a wild count does not lead to a long read. A count
  // of 3 gives a length of 14.
  if (count > policy::kMaxArcs) return QMP_E_BAD_PACKAGE;
  return PakSetOidFromPackedDataN(handle, packed, 2 + 4 * count);
}

int32_t PakSetOidFromPackedDataN(QMPHANDLE handle, const uint8_t* packed, uint32_t length) {
  QmpObject* object = FromHandle(handle);
  if (object == nullptr || packed == nullptr) return QMP_E_INVALID_ARG;
  PolicyOid oid;
  size_t consumed = 0;
  // `consumed` is not compared with `length`, so bytes after the identifier are allowed here,
  // while ValueIn refuses them. Decoding goes into a separate identifier, and a failure keeps the
  // old one.
  switch (oid.readPacked(packed, length, &consumed)) {
    case PolicyOid::ReadResult::kOk:
      break;
    case PolicyOid::ReadResult::kNoMemory:
      return QMP_E_NO_MEMORY;
    default:
      return QMP_E_BAD_PACKAGE;
  }
  object->node.oid = std::move(oid);
  InvalidatePacked(object);
  return QMP_OK;
}

// Accepts only null or a pointer that came from AllocOut: the size is read from the 16 bytes in
// front of it, and any other pointer would give a random length to wipe and a wrong address to
// free.
int32_t PakFreeMemory(void* bytes) {
  if (bytes == nullptr) return QMP_OK;
  uint8_t* block = static_cast<uint8_t*>(bytes) - policylib::kOutHeader;
  size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  // Packages can carry passwords, so the caller's bytes are wiped while the block is still owned.
  // The size has to be read from the header before the block is freed.
  explicit_bzero(bytes, size);
  std::free(block);
  return QMP_OK;
}

}  // extern "C"
