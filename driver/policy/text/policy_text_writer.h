// The writer of PolicyText: turns a PolicySet into text that parsePolicyText reads back as the same
// variables (with `with_restrictions` also the same restrictions; `access` is never written).
//
// Layout: the placeholder signature block (three 64-character lines), the header ("8:version1",
// the counter 1, no header entries), then the body: every variable in identifier order, lines
// ended by "\r\n", two blanks of indentation per level. A chain of trie nodes with one child and
// no variable is written as one dotted identifier ({1.3.6.1.4:Integer = 60}). Where a variable's
// identifier extends another variable's (a value or a table cannot hold inner entries), and where
// the top level has several first arcs, the entries are written side by side with their longer
// identifiers; nesting stops at the parser's depth limit in the same way.
#ifndef DRIVER_POLICY_TEXT_POLICY_TEXT_WRITER_H_
#define DRIVER_POLICY_TEXT_POLICY_TEXT_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "driver/policy/store/policy_set.h"
#include "driver/policy/text/policy_text_parser.h"
#include "platform/kernel/kernel.h"

namespace policy {

// The block written at the head of every file the driver writes; it is never verified.
inline constexpr std::string_view kPlaceholderSignatureBlock =
    "------------------BEGIN SIGNATURE-------------------------------\r\n"
    "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijk=\r\n"
    "-------------------END SIGNATURE--------------------------------\r\n";
// The header of every file the driver writes.
inline constexpr std::string_view kWrittenHeader = "8:version1\r\n1\r\n";

// Receives the text: returns false when it cannot take the bytes (the write then stops).
using TextSink = bool (*)(void* context, const void* data, size_t size);

// Writes the whole text (block, header, body) of `set` to `sink`. PSR_OK, PSR_NO_MEMORY (the line
// buffer could not grow) or PSR_FILE_ERROR (the sink refused bytes). REQUIRES: every entry of
// `set` has its text form (nodeHasTextForm); the store refuses other values.
int32_t writePolicyText(const PolicySet& set, bool with_restrictions, TextSink sink,
                        void* context);

// The same into memory (`out` is replaced; wiped and left empty on failure). The caller wipes it
// after use: it holds the policy's passwords.
int32_t writePolicyTextToBuffer(const PolicySet& set, bool with_restrictions,
                                PoolVector<char, kTextTag>* out);

// Where writePolicyFile writes: a file named by its device path (toDevicePath's form), and the
// handle a file object keeps the file open with (or none).
struct PolicyFileTarget {
  std::u16string_view device_path;
  // In and out: the kept handle (kNoFile or nullptr when the object keeps none). The file is
  // replaced under it, so the handle is closed and the new file opened again (kOpenReadWrite with
  // `kept_share_mode`); on failure it is kNoFile afterwards.
  platform::kernel::KernelFile* kept_file = nullptr;
  uint32_t kept_share_mode = 0;
};

// Writes `set` to the target's file so that a crash or a failed write never leaves it half
// written: the text is built in memory, written to a temporary file beside the target, flushed to
// disk and renamed over the target, which keeps its mode and attributes (a new file gets the
// process's default mode). Every buffer that held the text is wiped. Results: PSR_OK;
// PSR_FILE_ERROR when the path maps nowhere, the replacement fails (the old file stays as it was)
// or a kept handle cannot be opened again (it is then kNoFile); PSR_NO_MEMORY (nothing touched).
// PASSIVE_LEVEL.
int32_t writePolicyFile(const PolicyFileTarget& target, const PolicySet& set,
                        bool with_restrictions);

}  // namespace policy

#endif  // DRIVER_POLICY_TEXT_POLICY_TEXT_WRITER_H_
