// Wide strings, pointer arrays and device paths.
#include <cstring>

#include "platform/kernel/files.h"
#include "platform/kernel/levels.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/strings.h"
#include "platform/text/text.h"

namespace platform {
namespace kernel {

namespace {
constexpr uint32_t kStringTag = PoolTag("Kstr");
// The tag given when a block is freed has to match the one it was allocated with, so strings and
// arrays each keep to their own.
constexpr uint32_t kArrayTag = PoolTag("Kptr");
}  // namespace

// ---- WideString -------------------------------------------------------------------------------------

WideString::~WideString() { clear(); }

// Takes over the buffer without allocating. The source must go back to the shared empty buffer, or
// both destructors would free the same block.
WideString::WideString(WideString&& other) noexcept
    : chars_(other.chars_), length_(other.length_), capacity_(other.capacity_) {
  other.chars_ = const_cast<char16_t*>(kEmpty);
  other.length_ = 0;
  other.capacity_ = 0;
}

WideString& WideString::operator=(WideString&& other) noexcept {
  // Without this test, moving a string onto itself would free the buffer and then adopt the freed
  // pointer.
  if (this != &other) {
    clear();
    chars_ = other.chars_;
    length_ = other.length_;
    capacity_ = other.capacity_;
    other.chars_ = const_cast<char16_t*>(kEmpty);
    other.length_ = 0;
    other.capacity_ = 0;
  }
  return *this;
}

void WideString::clear() {
  // Capacity, not length, tells whether the buffer came from the pool: a string truncated to
  // nothing still owns its block.
  if (capacity_ != 0) ExFreePoolWithTag(chars_, kStringTag);
  chars_ = const_cast<char16_t*>(kEmpty);
  length_ = 0;
  capacity_ = 0;
}

bool WideString::reserve(size_t capacity) {
  if (capacity <= capacity_) return true;
  // Keeps (capacity + 1) * 2 from wrapping round to a small allocation. The extra character is the
  // terminator, which capacity_ does not count.
  if (capacity > (SIZE_MAX / sizeof(char16_t)) - 1) return false;
  auto* fresh = static_cast<char16_t*>(
      ExAllocatePoolWithTag(PagedPool, (capacity + 1) * sizeof(char16_t), kStringTag));
  if (fresh == nullptr) return false;
  std::memcpy(fresh, chars_, length_ * sizeof(char16_t));
  fresh[length_] = 0;
  if (capacity_ != 0) ExFreePoolWithTag(chars_, kStringTag);
  chars_ = fresh;
  capacity_ = capacity;
  return true;
}

bool WideString::assign(std::u16string_view text) {
  // Assigning empty text keeps an owned buffer for reuse; clear() is what gives it back.
  if (text.empty()) {
    truncate(0);
    return true;
  }
  // Text longer than the capacity cannot lie inside this string's own buffer, so replacing the
  // buffer before the copy below does not invalidate it. The old contents are dropped only after
  // the allocation has succeeded.
  if (text.size() > capacity_) {
    WideString fresh;
    if (!fresh.reserve(text.size())) return false;
    *this = std::move(fresh);
  }
  // The text may be a part of this very string, so source and target can overlap.
  std::memmove(chars_, text.data(), text.size() * sizeof(char16_t));
  length_ = text.size();
  chars_[length_] = 0;
  return true;
}

bool WideString::append(std::u16string_view text) {
  if (text.empty()) return true;
  size_t needed = length_ + text.size();
  if (needed > capacity_) {
    // Doubles, or takes the exact need when that is larger. With capacity 10 and length 10,
    // appending 1 character gives 20, and appending 15 gives 25.
    size_t grown = capacity_ * 2 > needed ? capacity_ * 2 : needed;
    if (grown > (SIZE_MAX / sizeof(char16_t)) - 1) return false;
    auto* fresh = static_cast<char16_t*>(
        ExAllocatePoolWithTag(PagedPool, (grown + 1) * sizeof(char16_t), kStringTag));
    if (fresh == nullptr) return false;
    // `text` may point into the old buffer: copy both before it goes away.
    std::memcpy(fresh, chars_, length_ * sizeof(char16_t));
    std::memcpy(fresh + length_, text.data(), text.size() * sizeof(char16_t));
    if (capacity_ != 0) ExFreePoolWithTag(chars_, kStringTag);
    chars_ = fresh;
    capacity_ = grown;
  } else {
    std::memmove(chars_ + length_, text.data(), text.size() * sizeof(char16_t));
  }
  length_ = needed;
  chars_[length_] = 0;
  return true;
}

// Converts into a temporary first, so text that is refused never touches the string. That
// temporary is an ordinary std::u16string, not pool memory.
bool WideString::assignUtf8(std::string_view text) {
  std::u16string wide;
  if (!text::MultiByteToWide(text::CP_UTF8, text, &wide)) return false;
  return assign(wide);
}

bool WideString::appendUtf8(std::string_view text) {
  std::u16string wide;
  if (!text::MultiByteToWide(text::CP_UTF8, text, &wide)) return false;
  return append(wide);
}

// Shortens only; a longer length is ignored rather than padded. The buffer and its capacity stay.
void WideString::truncate(size_t length) {
  if (length >= length_) return;
  length_ = length;
  if (capacity_ != 0) chars_[length_] = 0;
}

// A failed conversion and an empty string both give "", so callers that care must check empty()
// first.
std::string WideString::toUtf8() const {
  std::string out;
  if (!text::WideToMultiByte(text::CP_UTF8, view(), &out)) out.clear();
  return out;
}

// ---- PointerArray -----------------------------------------------------------------------------------

PointerArray::~PointerArray() { clear(); }

PointerArray::PointerArray(PointerArray&& other) noexcept
    : items_(other.items_), count_(other.count_), capacity_(other.capacity_) {
  other.items_ = nullptr;
  other.count_ = 0;
  other.capacity_ = 0;
}

// Frees this array's own slots before adopting the other's, and leaves the source empty so that
// the block has one owner.
PointerArray& PointerArray::operator=(PointerArray&& other) noexcept {
  if (this != &other) {
    clear();
    items_ = other.items_;
    count_ = other.count_;
    capacity_ = other.capacity_;
    other.items_ = nullptr;
    other.count_ = 0;
    other.capacity_ = 0;
  }
  return *this;
}

void PointerArray::clear() {
  ExFreePoolWithTag(items_, kArrayTag);
  items_ = nullptr;
  count_ = 0;
  capacity_ = 0;
}

// The new capacity must be at least count_, since every current item is copied; both callers ask
// for more than the present capacity.
bool PointerArray::grow(size_t capacity) {
  if (capacity > SIZE_MAX / sizeof(void*)) return false;
  auto** fresh =
      static_cast<void**>(ExAllocatePoolWithTag(PagedPool, capacity * sizeof(void*), kArrayTag));
  if (fresh == nullptr) return false;
  // An array that has not grown yet has a null items_, which memcpy must not be given even for
  // zero bytes.
  if (count_ != 0) std::memcpy(fresh, items_, count_ * sizeof(void*));
  ExFreePoolWithTag(items_, kArrayTag);
  items_ = fresh;
  capacity_ = capacity;
  return true;
}

bool PointerArray::push(void* item) {
  // Capacities run 1, 2, 4, 8, so a long run of pushes reallocates rarely.
  if (count_ == capacity_ && !grow(capacity_ == 0 ? 1 : capacity_ * 2)) return false;
  items_[count_++] = item;
  return true;
}

bool PointerArray::insertAt(size_t index, void* item) {
  if (index > count_) return false;
  if (count_ == capacity_ && !grow(capacity_ + 1)) return false;
  // Opens a gap by moving the tail up one slot. With 3 items and index 1, two pointers move; with
  // index 3, none do.
  std::memmove(items_ + index + 1, items_ + index, (count_ - index) * sizeof(void*));
  items_[index] = item;
  ++count_;
  return true;
}

void* PointerArray::removeAt(size_t index) {
  if (index >= count_) return nullptr;
  void* item = items_[index];
  // Closes the gap: removing index 1 of 4 moves two pointers down. The capacity does not shrink.
  std::memmove(items_ + index, items_ + index + 1, (count_ - index - 1) * sizeof(void*));
  --count_;
  return item;
}

// ---- Paths ---------------------------------------------------------------------------------------------

namespace {

constexpr std::u16string_view kDosDevices = u"\\DosDevices\\";
constexpr std::u16string_view kUncPrefix = u"\\DosDevices\\UNC\\";

// Folds only A to Z; other letters must match exactly.
char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(text[i]) != Lower(prefix[i])) return false;
  }
  return true;
}

bool IsLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

}  // namespace

// Accepts a path already under \DosDevices\, a drive path, or a UNC path, and refuses the rest.
// `*out` stays as it was on failure. For example, C:\a becomes \DosDevices\C:\a.
bool toDevicePath(std::u16string_view path, WideString* out) {
  if (path.size() < 2) return false;
  WideString result;
  if (path.size() > kDosDevices.size() && StartsWithNoCase(path, kDosDevices)) {
    if (!result.assign(path)) return false;
  } else if (IsLetter(path[0]) && path[1] == u':') {
    if (!result.reserve(kDosDevices.size() + path.size()) || !result.assign(kDosDevices) ||
        !result.append(path)) {
      return false;
    }
  } else if (path[0] == u'\\' && path[1] == u'\\' && path.size() > 2) {
    // The two leading backslashes are replaced by the prefix, hence the minus 2: \\srv\share has
    // 11 characters and needs 16 + 11 - 2 = 25. Reserving first means one allocation serves both
    // steps.
    if (!result.reserve(kUncPrefix.size() + path.size() - 2) || !result.assign(kUncPrefix) ||
        !result.append(path.substr(2))) {
      return false;
    }
  } else {
    return false;
  }
  *out = std::move(result);
  return true;
}

bool devicePathToFilePath(std::u16string_view device_path, std::u16string* out) {
  if (StartsWithNoCase(device_path, kUncPrefix) && device_path.size() > kUncPrefix.size()) {
    *out = u"\\\\";
    out->append(device_path.substr(kUncPrefix.size()));
    return true;
  }
  // At least two characters must follow the prefix, so that rest[0] and rest[1] exist.
  if (StartsWithNoCase(device_path, kDosDevices) && device_path.size() >= kDosDevices.size() + 2) {
    std::u16string_view rest = device_path.substr(kDosDevices.size());
    if (IsLetter(rest[0]) && rest[1] == u':') {
      *out = std::u16string(rest);
      return true;
    }
  }
  return false;
}

}  // namespace kernel
}  // namespace platform
