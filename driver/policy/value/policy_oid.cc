#include "driver/policy/value/policy_oid.h"

#include <cstdio>
#include <cstring>

namespace policy {

namespace {
using platform::kernel::ExAllocatePoolWithTag;
using platform::kernel::ExFreePoolWithTag;
using platform::kernel::PagedPool;

uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
}  // namespace

PolicyOid::~PolicyOid() { dropText(); }

PolicyOid::PolicyOid(PolicyOid&& other) noexcept : arcs_(std::move(other.arcs_)) {
  text_.store(other.text_.exchange(nullptr));
}

PolicyOid& PolicyOid::operator=(PolicyOid&& other) noexcept {
  if (this != &other) {
    dropText();
    arcs_ = std::move(other.arcs_);
    text_.store(other.text_.exchange(nullptr));
  }
  return *this;
}

void PolicyOid::dropText() {
  char* text = text_.exchange(nullptr);
  if (text != nullptr) ExFreePoolWithTag(text, kOidTag);
}

bool PolicyOid::hasWildcard() const {
  for (uint32_t arc : arcs_) {
    if (arc == kWildcardArc) return true;
  }
  return false;
}

bool PolicyOid::assign(const uint32_t* arcs, size_t count) {
  if (count > kMaxArcs) return false;
  try {
    PoolVector<uint32_t, kOidTag> fresh(arcs, arcs + count);
    arcs_.swap(fresh);
  } catch (const std::bad_alloc&) {
    return false;
  }
  dropText();
  return true;
}

bool PolicyOid::copyFrom(const PolicyOid& other) {
  if (this == &other) return true;
  return assign(other.arcs(), other.count());
}

bool PolicyOid::append(uint32_t arc) {
  if (arcs_.size() >= kMaxArcs) return false;
  try {
    arcs_.push_back(arc);
  } catch (const std::bad_alloc&) {
    return false;
  }
  dropText();
  return true;
}

bool PolicyOid::append(const PolicyOid& tail) {
  if (arcs_.size() + tail.count() > kMaxArcs) return false;
  try {
    PoolVector<uint32_t, kOidTag> fresh;
    fresh.reserve(arcs_.size() + tail.count());
    fresh.assign(arcs_.begin(), arcs_.end());
    fresh.insert(fresh.end(), tail.arcs_.begin(), tail.arcs_.end());
    arcs_.swap(fresh);
  } catch (const std::bad_alloc&) {
    return false;
  }
  dropText();
  return true;
}

bool PolicyOid::prepend(const PolicyOid& head) {
  if (arcs_.size() + head.count() > kMaxArcs) return false;
  try {
    PoolVector<uint32_t, kOidTag> fresh;
    fresh.reserve(arcs_.size() + head.count());
    fresh.assign(head.arcs_.begin(), head.arcs_.end());
    fresh.insert(fresh.end(), arcs_.begin(), arcs_.end());
    arcs_.swap(fresh);
  } catch (const std::bad_alloc&) {
    return false;
  }
  dropText();
  return true;
}

void PolicyOid::clear() {
  PoolVector<uint32_t, kOidTag>().swap(arcs_);
  dropText();
}

const char* PolicyOid::text() const {
  char* cached = text_.load(std::memory_order_acquire);
  if (cached != nullptr) return cached;
  // At most 10 digits and a dot per arc.
  size_t size = arcs_.size() * 11 + 1;
  auto* built = static_cast<char*>(ExAllocatePoolWithTag(PagedPool, size, kOidTag));
  if (built == nullptr) return nullptr;
  size_t at = 0;
  for (size_t i = 0; i < arcs_.size(); ++i) {
    if (i != 0) built[at++] = '.';
    if (arcs_[i] == kWildcardArc) {
      built[at++] = '*';
    } else {
      at += static_cast<size_t>(
          std::snprintf(built + at, size - at, "%lu", static_cast<unsigned long>(arcs_[i])));
    }
  }
  built[at] = '\0';
  // Another reader may have built it at the same time: keep the first.
  char* expected = nullptr;
  if (!text_.compare_exchange_strong(expected, built, std::memory_order_acq_rel)) {
    ExFreePoolWithTag(built, kOidTag);
    return expected;
  }
  return built;
}

void PolicyOid::writePacked(uint8_t* out) const {
  const size_t n = arcs_.size();
  out[0] = static_cast<uint8_t>(n);
  out[1] = static_cast<uint8_t>(n >> 8);
  for (size_t i = 0; i < n; ++i) {
    uint32_t arc = arcs_[i];
    uint8_t* p = out + 2 + 4 * i;
    p[0] = static_cast<uint8_t>(arc);
    p[1] = static_cast<uint8_t>(arc >> 8);
    p[2] = static_cast<uint8_t>(arc >> 16);
    p[3] = static_cast<uint8_t>(arc >> 24);
  }
}

PolicyOid::ReadResult PolicyOid::readPacked(const uint8_t* data, size_t length, size_t* consumed) {
  if (length < 2) return ReadResult::kTruncated;
  size_t n = static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8;
  if (n > kMaxArcs) return ReadResult::kTooManyArcs;
  if (length - 2 < 4 * n) return ReadResult::kTruncated;
  uint32_t arcs[kMaxArcs];
  for (size_t i = 0; i < n; ++i) arcs[i] = ReadU32(data + 2 + 4 * i);
  if (!assign(arcs, n)) return ReadResult::kNoMemory;
  *consumed = 2 + 4 * n;
  return ReadResult::kOk;
}

bool PolicyOid::parseText(std::string_view text) {
  uint32_t arcs[kMaxArcs];
  size_t n = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (n == kMaxArcs) return false;
    if (text[i] == '*') {
      arcs[n++] = kWildcardArc;
      ++i;
    } else {
      uint64_t v = 0;
      size_t start = i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        v = v * 10 + static_cast<uint64_t>(text[i] - '0');
        if (v > 0xFFFFFFFFull) return false;
        ++i;
      }
      if (i == start) return false;
      arcs[n++] = static_cast<uint32_t>(v);
    }
    if (i < text.size()) {
      if (text[i] != '.' || i + 1 == text.size()) return false;
      ++i;
    }
  }
  return assign(arcs, n);
}

bool operator==(const PolicyOid& a, const PolicyOid& b) {
  return a.count() == b.count() &&
         (a.count() == 0 || std::memcmp(a.arcs(), b.arcs(), a.count() * sizeof(uint32_t)) == 0);
}

int compareOids(const PolicyOid& a, const PolicyOid& b) {
  size_t n = a.count() < b.count() ? a.count() : b.count();
  for (size_t i = 0; i < n; ++i) {
    uint32_t x = a.arc(i);
    uint32_t y = b.arc(i);
    if (x == kWildcardArc || y == kWildcardArc || x == y) continue;
    return x < y ? -1 : 1;
  }
  if (a.count() == b.count()) return 0;
  return a.count() < b.count() ? -1 : 1;
}

}  // namespace policy
