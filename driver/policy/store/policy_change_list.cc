/*
 * Keeps a change list directly in its encoded form, one byte vector, so sending it needs no
 * conversion. An empty vector stands for a list with sequence 0 and no entries; the header is made
 * by the first add or setSequence. Entries differ in length, so reading one by index walks over
 * those before it. The builder opens a further list when the last one is full. Running out of
 * memory in an add, copy or decode is reported as false.
 */
#include "driver/policy/store/policy_change_list.h"

#include <new>

#include "platform/base/coding.h"

namespace policy {

namespace {
using platform::GetLE16;
using platform::GetLE32;
using platform::PutLE16;
using platform::PutLE32;
}  // namespace

void PolicyChangeList::ensureHeader() {
  if (bytes_.empty()) bytes_.assign(kChangeListHeaderSize, 0);  // may throw
}

bool PolicyChangeList::add(uint16_t kind, const PolicyOid& oid) {
  if (count() >= kMaxChangeEntries) return false;
  size_t old_size = bytes_.size();
  try {
    ensureHeader();
    size_t at = bytes_.size();
    bytes_.resize(at + 4 + 4 * oid.count());
    PutLE16(&bytes_[at], kind);
    PutLE16(&bytes_[at + 2], static_cast<uint16_t>(oid.count()));
    for (size_t i = 0; i < oid.count(); ++i) PutLE32(&bytes_[at + 4 + 4 * i], oid.arc(i));
  } catch (const std::bad_alloc&) {
    // Shrinking does not allocate, so it cannot throw here; it also takes away a header made by
    // this call.
    bytes_.resize(old_size);
    return false;
  }
  // Counted only once the entry is complete, so a failed add never shows in the count.
  PutLE16(&bytes_[4], static_cast<uint16_t>(count() + 1));
  return true;
}

uint16_t PolicyChangeList::count() const { return bytes_.empty() ? 0 : GetLE16(&bytes_[4]); }

uint32_t PolicyChangeList::sequence() const { return bytes_.empty() ? 0 : GetLE32(&bytes_[0]); }

void PolicyChangeList::setSequence(uint32_t sequence) {
  try {
    ensureHeader();
  } catch (const std::bad_alloc&) {
    return;
  }
  PutLE32(&bytes_[0], sequence);
}

// Six zero bytes read as sequence 0 and count 0, so a list without storage still encodes as a
// valid empty one.
static const uint8_t kEmptyList[kChangeListHeaderSize] = {};

const uint8_t* PolicyChangeList::data() const {
  return bytes_.empty() ? kEmptyList : bytes_.data();
}

size_t PolicyChangeList::size() const {
  return bytes_.empty() ? kChangeListHeaderSize : bytes_.size();
}

bool PolicyChangeList::copyFrom(const PolicyChangeList& other) {
  if (this == &other) return true;
  try {
    bytes_.assign(other.bytes_.begin(), other.bytes_.end());
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Checks the whole input before storing it. `at` never passes `length`, so the subtractions cannot
// wrap. One entry with one arc needs exactly 6 + 4 + 4 = 14 bytes.
bool PolicyChangeList::decode(const uint8_t* data, size_t length) {
  if (length < kChangeListHeaderSize) return false;
  size_t entries = GetLE16(data + 4);
  size_t at = kChangeListHeaderSize;
  for (size_t i = 0; i < entries; ++i) {
    if (length - at < 4) return false;
    size_t arcs = GetLE16(data + at + 2);
    if (arcs > kMaxArcs || length - at - 4 < 4 * arcs) return false;
    at += 4 + 4 * arcs;
  }
  if (at != length) return false;
  try {
    bytes_.assign(data, data + length);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Walks the arc counts from the start, so reading a list entry by entry through kindAt or oidAt
// takes quadratic time.
size_t PolicyChangeList::offsetOf(size_t i) const {
  size_t at = kChangeListHeaderSize;
  for (size_t k = 0; k < i; ++k) at += 4 + 4 * static_cast<size_t>(GetLE16(&bytes_[at + 2]));
  return at;
}

uint16_t PolicyChangeList::kindAt(size_t i) const { return GetLE16(&bytes_[offsetOf(i)]); }

bool PolicyChangeList::oidAt(size_t i, PolicyOid* oid) const {
  size_t at = offsetOf(i);
  size_t arcs = GetLE16(&bytes_[at + 2]);
  uint32_t buffer[kMaxArcs];
  for (size_t k = 0; k < arcs; ++k) buffer[k] = GetLE32(&bytes_[at + 4 + 4 * k]);
  return oid->assign(buffer, arcs);
}

// ---- ChangeListBuilder -------------------------------------------------------------------------------

bool ChangeListBuilder::add(uint16_t kind, const PolicyOid& oid) {
  try {
    if (lists_.empty() || lists_.back().count() >= kMaxChangeEntries) lists_.emplace_back();
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!lists_.back().add(kind, oid)) return false;
  ++entries_;
  return true;
}

void ChangeListBuilder::clear() {
  // Swapping with a temporary frees the storage, which vector::clear would keep as capacity.
  PoolVector<PolicyChangeList, kChangeTag>().swap(lists_);
  entries_ = 0;
}

}  // namespace policy
