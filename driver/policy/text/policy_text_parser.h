// The reader of PolicyText, the text of every policy file: the signed base policy, the incremental
// policy and its backup, and the definition files. It turns the text into variables (PolicyNodes
// with their full identifiers, in text order) and, where asked, the header (the counter and the
// "H"/"D" entries).
//
// The reader skips blanks, tabs, carriage returns and newlines before every character it delivers
// (so they may stand anywhere, also inside keywords and numbers), and "/" starts a comment that runs
// to the end of the line. Counted bytes ("5:hello") are taken raw.
//
// Grammar (see the parser for the details):
//   PolicyText := [ Header ] { Entry }
//   Header     := VersionToken Counter { ("H" | "D") Number ":" Bytes }
//   Entry      := "{" Oid ( ":" Definition | { Entry } ) "}"
//   Definition := "Table" "(" ["i"] Type { "," ["i"] Type } ")" "=" { Row } [ "(fixedsize)" ]
//               | Type "=" Value
//   Value      := [ Literal ] [ "(" Restriction { "," Restriction } ")" ]
// Top-level entries are read one after another while the next character is "{"; whatever else
// follows the last one is not read.
#ifndef DRIVER_POLICY_TEXT_POLICY_TEXT_PARSER_H_
#define DRIVER_POLICY_TEXT_POLICY_TEXT_PARSER_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "driver/policy/store/policy_set.h"
#include "driver/policy/value/policy_node.h"
#include "driver/policy/value/pool_allocator.h"

namespace policy {

inline constexpr uint32_t kTextTag = platform::kernel::PoolTag("Ptxt");

// Parse errors (TextReader::error) and the store results they map to.
enum PolicyTextError : int {
  kTextOk = 0,
  kTextSyntax = 1,     // -472
  kTextNoMemory = 2,   // -4
  kTextTruncated = 3,  // -471
  kTextTooDeep = 4,    // -470
  kTextVersion = 5,    // -473
};
// 0 for kTextOk, else the PolicyStoreResult of the error.
int32_t policyTextErrorToResult(int error);

// Entries nest at most this deep: the top-level entry and 16 more levels.
inline constexpr int kMaxEntryDepth = 16;
// Characters that can be pushed back to be read again.
inline constexpr int kPushBackLimit = 10;

struct HeaderEntry {
  uint16_t kind = 0;  // 1 "H", 2 "D"
  PoolVector<uint8_t, kTextTag> bytes;
  size_t length() const { return bytes.size(); }
};

struct PolicyHeader {
  PoolVector<char, kTextTag> counterText;  // the digits of the counter as they stand
  PoolVector<HeaderEntry, kTextTag> entries;
  void clear() {
    PoolVector<char, kTextTag>().swap(counterText);
    PoolVector<HeaderEntry, kTextTag>().swap(entries);
  }
};

// The variables read, in text order.
using PolicyNodeList = PoolVector<PolicyNode, kTextTag>;

// The character source: the next byte of the file (0-255) or -1 at its end.
using TextSource = int (*)(void* context);

// The character layer of the parser: whitespace and comment skipping, line counting and a ring of
// the last kPushBackLimit characters that can be pushed back. Not thread-safe.
//
// Over text in memory the reader walks the bytes directly; over a TextSource it asks the source for
// one byte at a time and never for a byte the grammar has not reached.
class TextReader {
 public:
  TextReader(TextSource source, void* context, uint32_t start_line);
  TextReader(const uint8_t* data, size_t size, uint32_t start_line);
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  // The next character after skipping blanks and comments; -1 at the end of the source (no error
  // is set: the grammar decides).
  int next() {
    if (pushed_ > 0) return redeliver();
    while (true) {
      if (at_ == end_ && !refill()) return -1;
      int c = *at_++;
      if (c > ' ' && c != '/') {  // what the grammar reads nearly always
        remember(c);
        return c;
      }
      if (c == '\n') {
        ++line_;
      } else if (c == '/') {
        skipComment();
      } else if (c != ' ' && c != '\t' && c != '\r') {
        remember(c);
        return c;
      }
    }
  }
  // When the next characters are exactly `n` bytes of `word` (which holds no blank, newline or
  // "/"), delivers them all at once (as n calls of next() would) and returns true; otherwise
  // delivers nothing and returns false.
  bool takeWord(const char* word, size_t n) {
    if (pushed_ > 0 || static_cast<size_t>(end_ - at_) < n ||
        std::memcmp(at_, word, n) != 0) {
      return false;
    }
    for (size_t i = 0; i < n; ++i) remember(static_cast<unsigned char>(word[i]));
    at_ += n;
    return true;
  }
  // The character next() would deliver, without delivering it (blanks and comments before it are
  // passed for good, as next() followed by pushBack() would); -1 at the end.
  int peek() {
    if (pushed_ > 0) return ring_[(ring_pos_ - pushed_) & (kRingSize - 1)];
    while (true) {
      if (at_ == end_ && !refill()) return -1;
      int c = *at_;
      if (c > ' ' && c != '/') return c;
      if (c == '\n') {
        ++line_;
      } else if (c == '/') {
        ++at_;
        skipComment();
        continue;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return c;
      }
      ++at_;
    }
  }
  // Like next(), but the end of the source sets kTextTruncated.
  int expectChar() {
    int c = next();
    if (c < 0) fail(kTextTruncated);
    return c;
  }
  // When the next character is a digit standing right here (nothing pushed back, no blank or
  // comment before it), delivers it as next() would; otherwise delivers nothing and returns -1.
  int takeDigit() {
    if (pushed_ > 0 || at_ == end_ || *at_ < '0' || *at_ > '9') return -1;
    int c = *at_++;
    remember(c);
    return c;
  }
  // Pushes the last delivered character back; false (and kTextSyntax) beyond kPushBackLimit or
  // past the characters read so far.
  bool pushBack() {
    // Only characters delivered can go back, and at most kPushBackLimit of them.
    if (static_cast<uint64_t>(pushed_) >= std::min<uint64_t>(ring_pos_, kPushBackLimit)) {
      fail(kTextSyntax);
      return false;
    }
    ++pushed_;
    return true;
  }
  // The next raw byte (no skipping; newlines still count lines); -1 at the end.
  int raw() {
    if (pushed_ > 0) return redeliver();
    int c = sourceByte();
    if (c >= 0) remember(c);
    return c;
  }

  // The text ahead, when it lies in memory and nothing is pushed back: [*at, *end). False over a
  // TextSource or while characters are pushed back.
  bool view(const uint8_t** at, const uint8_t** end) const {
    if (source_ != nullptr || pushed_ > 0) return false;
    *at = at_;
    *end = end_;
    return true;
  }
  // Delivers the bytes of the view up to `to` as next() would, for bytes that hold no blank,
  // newline or "/". REQUIRES: view() was true and nothing was read since; `to` lies in the view.
  void deliverTo(const uint8_t* to) {
    // Only the last kRingSize can ever be pushed back: copy at most those, in at most two runs
    // (the ring wraps).
    constexpr size_t kRing = kRingSize;
    const size_t n = static_cast<size_t>(to - at_);
    const size_t keep = n < kRing ? n : kRing;
    const uint64_t first = ring_pos_ + n - keep;  // the position of the first byte kept
    const size_t slot = static_cast<size_t>(first & (kRing - 1));
    const size_t head = keep < kRing - slot ? keep : kRing - slot;
    std::memcpy(ring_ + slot, to - keep, head);
    std::memcpy(ring_, to - keep + head, keep - head);
    ring_pos_ += n;
    at_ = to;
  }

  uint32_t line() const { return line_; }
  int error() const { return error_; }
  // Sets the error unless one is set already (the first error wins).
  void fail(int error) {
    if (error_ == kTextOk) error_ = error;
  }

 private:
  // The ring holds more slots than can be pushed back, so its index wraps with a mask.
  static constexpr int kRingSize = 16;
  static_assert(kRingSize >= kPushBackLimit && (kRingSize & (kRingSize - 1)) == 0);

  int sourceByte() {
    if (at_ == end_ && !refill()) return -1;
    int c = *at_++;
    if (c == '\n') ++line_;
    return c;
  }
  // Makes the next byte of a TextSource available; false at the end (and always over memory).
  bool refill();
  void skipComment();
  void remember(int c) {
    ring_[ring_pos_ & (kRingSize - 1)] = static_cast<uint8_t>(c);
    ++ring_pos_;
  }
  int redeliver() {
    int at = static_cast<int>((ring_pos_ - pushed_) & (kRingSize - 1));
    --pushed_;
    return ring_[at];
  }

  TextSource source_ = nullptr;  // nullptr over memory
  void* context_ = nullptr;
  const uint8_t* at_ = nullptr;
  const uint8_t* end_ = nullptr;
  uint8_t one_ = 0;  // the byte a TextSource gave last
  uint32_t line_;
  uint8_t ring_[kRingSize] = {};  // the characters delivered last (bytes: 0-255)
  uint64_t ring_pos_ = 0;  // characters delivered (their slot: modulo kRingSize)
  int pushed_ = 0;         // characters pushed back and not yet delivered again
  int error_ = kTextOk;
};

struct ParseOutput {
  int error = kTextOk;      // a PolicyTextError
  uint32_t line = 0;        // where reading stopped
  PolicyNodeList variables; // empty on error
};

// Reads a whole text from `source`. With `header` the text must open with a header, which is
// stored there; without it a header is read and dropped when the text begins with a digit. On any
// error the variables and the header read so far are freed. `start_line` is 1, or 4 after a
// three-line signature block.
ParseOutput parsePolicyText(TextSource source, void* context, PolicyHeader* header,
                            uint32_t start_line);
// The same over text in memory: the fast way to read a file that is already in memory.
ParseOutput parsePolicyText(std::string_view text, PolicyHeader* header, uint32_t start_line = 1);
// The same, with the variables inserted into `set` in text order as they are read (a later
// variable replaces an earlier one of the same identifier) instead of listed in the output: what
// loading a file into a set needs, without a list in between. `set` is emptied first and left
// empty on any error; running out of memory while inserting is kTextNoMemory.
ParseOutput parsePolicyTextInto(std::string_view text, PolicyHeader* header, uint32_t start_line,
                                PolicySet* set);

}  // namespace policy

#endif  // DRIVER_POLICY_TEXT_POLICY_TEXT_PARSER_H_
