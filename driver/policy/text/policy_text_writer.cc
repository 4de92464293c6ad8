#include "driver/policy/text/policy_text_writer.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string.h>  // explicit_bzero

#include "driver/policy/store/policy_store_result.h"
#include "platform/files/files.h"
#include "platform/text/text.h"

namespace policy {

namespace k = platform::kernel;

namespace {

using CharBuffer = PoolVector<char, kTextTag>;

// The text holds share and server passwords in clear: every buffer that held it is wiped before it
// is freed, also the old storage a growing buffer leaves behind.
void Wipe(CharBuffer* buffer) {
  if (!buffer->empty()) explicit_bzero(buffer->data(), buffer->size());
  buffer->clear();
}

// Appends, growing by doubling into fresh storage and wiping the old. May throw std::bad_alloc.
void AppendWiping(CharBuffer* buffer, const char* data, size_t size) {
  if (buffer->size() + size > buffer->capacity()) {
    size_t capacity = buffer->capacity() == 0 ? 512 : buffer->capacity();
    while (capacity < buffer->size() + size) capacity *= 2;
    CharBuffer grown;
    grown.reserve(capacity);
    grown.insert(grown.end(), buffer->begin(), buffer->end());
    Wipe(buffer);
    buffer->swap(grown);
  }
  buffer->insert(buffer->end(), data, data + size);
}

// Lines: text goes to the line buffer; emitting a line writes 2 x indent blanks, the buffer and
// "\r\n".
class TextLineWriter {
 public:
  TextLineWriter(TextSink sink, void* context, bool with_restrictions)
      : sink_(sink), context_(context), with_restrictions_(with_restrictions) {}
  ~TextLineWriter() { Wipe(&line_); }

  bool ok() const { return result_ == PSR_OK; }
  int32_t result() const { return result_; }

  void raw(std::string_view text) {
    if (ok() && !sink_(context_, text.data(), text.size())) result_ = PSR_FILE_ERROR;
  }

  void append(std::string_view text) { AppendWiping(&line_, text.data(), text.size()); }
  void append(const void* bytes, size_t n) {
    append(std::string_view(static_cast<const char*>(bytes), n));
  }
  void appendNumber(uint32_t n) {
    char text[16];
    int length = std::snprintf(text, sizeof(text), "%" PRIu32, n);
    append(std::string_view(text, static_cast<size_t>(length)));
  }
  void appendSigned(int32_t n) {
    char text[16];
    int length = std::snprintf(text, sizeof(text), "%" PRId32, n);
    append(std::string_view(text, static_cast<size_t>(length)));
  }

  void emit() {
    if (!ok()) return;
    static const char kBlanks[64] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                     ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                     ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                     ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                     ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                     ' ', ' ', ' ', ' '};
    for (size_t blanks = 2 * static_cast<size_t>(indent_); blanks > 0;) {
      size_t n = blanks < sizeof(kBlanks) ? blanks : sizeof(kBlanks);
      raw(std::string_view(kBlanks, n));
      blanks -= n;
    }
    raw(std::string_view(line_.data(), line_.size()));
    raw("\r\n");
    Wipe(&line_);
  }

  void indent(int delta) { indent_ += delta; }
  bool withRestrictions() const { return with_restrictions_; }
  void failNoMemory() {
    if (ok()) result_ = PSR_NO_MEMORY;
  }

 private:
  TextSink sink_;
  void* context_;
  bool with_restrictions_;
  int indent_ = 0;
  CharBuffer line_;
  int32_t result_ = PSR_OK;
};

class SetWriter {
 public:
  explicit SetWriter(TextLineWriter* out) : out_(*out) {}

  void writeSet(const PolicySet& set) {
    const PolicyTrieNode& root = set.root();
    // Several first arcs give several top-level entries, which the reader takes one after another.
    for (size_t i = 0; i < root.childCount() && out_.ok(); ++i) {
      writeEntry(root.child(i), 0);
    }
  }

 private:
  // Writes the entry that starts at `node`, its identifier relative to the enclosing entry being
  // path_ (already holding the arcs above `node` that belong to this entry, each followed by ".").
  void writeEntry(const PolicyTrieNode* node, int depth) {
    const size_t path_mark = path_.size();
    appendArc(node->arc());
    while (node->entry() == nullptr && node->childCount() == 1) {
      node = node->child(0);
      path_.push_back('.');
      appendArc(node->arc());
    }
    if (const PolicyNode* entry = node->entry()) {
      out_.append("{");
      out_.append(path_.data(), path_.size());
      if (entry->kind == kNodeTable) {
        writeTable(entry->table);
      } else {
        writeValueDefinition(entry->value);
      }
      // A value or table entry cannot hold inner entries: the variables below it follow as entries
      // of their own, beside it, with its identifier in front of theirs.
      path_.push_back('.');
      for (size_t i = 0; i < node->childCount() && out_.ok(); ++i) writeEntry(node->child(i), depth);
    } else if (node->childCount() == 0 || depth < kMaxEntryDepth) {
      out_.append("{");
      out_.append(path_.data(), path_.size());
      out_.emit();
      out_.indent(1);
      // Inner entries carry their identifiers relative to this one.
      CharBuffer saved;
      saved.swap(path_);
      for (size_t i = 0; i < node->childCount() && out_.ok(); ++i) {
        writeEntry(node->child(i), depth + 1);
      }
      path_.swap(saved);
      out_.indent(-1);
      out_.append("}");
      out_.emit();
    } else {
      // As deep as the reader nests: the children follow beside it with longer identifiers.
      path_.push_back('.');
      for (size_t i = 0; i < node->childCount() && out_.ok(); ++i) writeEntry(node->child(i), depth);
    }
    path_.resize(path_mark);
  }

  void appendArc(uint32_t arc) {
    char text[16];
    int length = std::snprintf(text, sizeof(text), "%" PRIu32, arc);
    path_.insert(path_.end(), text, text + length);
  }

  void writeValueDefinition(const PolicyValue& value) {
    out_.append(":");
    out_.append(policyValueTypeName(value.type()));
    out_.append(" = ");
    writeValueText(value);
    writeRestrictionText(value);
    out_.append("}");
    out_.emit();
  }

  void writeTable(const PolicyTable& table) {
    out_.append(":Table(");
    for (int c = 0; c < table.columnCount(); ++c) {
      if (c != 0) out_.append(",");
      if (table.isKeyColumn(c)) out_.append("i");
      out_.append(policyValueTypeName(table.columnType(c)));
    }
    out_.append(") =");
    out_.indent(1);
    for (int r = 0; r < table.rowCount(); ++r) {
      out_.append("{");
      out_.emit();
      out_.indent(1);
      for (int c = 0; c < table.columnCount(); ++c) {
        out_.append("{");
        writeValueText(*table.cell(r, c));
        writeRestrictionText(*table.cell(r, c));
        out_.append("}");
        out_.emit();
      }
      out_.indent(-1);
      out_.append("}");
      out_.emit();
    }
    if (table.fixedSize()) {
      out_.append("(fixedsize)");
      out_.emit();
    }
    out_.indent(-1);
    out_.append("}");
    out_.emit();
  }

  void writeValueText(const PolicyValue& value) {
    if (value.unset()) return;
    switch (value.storage()) {
      case kStorageOid: {
        const char* text = value.identifier().text();
        if (text == nullptr) {
          out_.failNoMemory();
          return;
        }
        out_.append(text);
        return;
      }
      case kStorageBytes:
        if (value.type() != kTypeIpAddress) {
          out_.appendNumber(static_cast<uint32_t>(value.byteCount()));
          out_.append(":");
        }
        out_.append(value.bytes(), value.byteCount());
        return;
      case kStorageNumber:
        if (value.type() == kTypeInteger) {
          out_.appendSigned(value.signedNumber());
        } else {
          out_.appendNumber(value.number());
        }
        return;
      default:
        return;
    }
  }

  void writeRestrictionText(const PolicyValue& value) {
    const uint16_t flags = value.restrictionFlags() & kRestrictMask;
    if (!out_.withRestrictions() || flags == 0) return;
    out_.append(" (");
    bool first = true;
    auto item = [&](std::string_view text) {
      if (!first) out_.append(",");
      first = false;
      out_.append(text);
    };
    if ((flags & kRestrictFinal) != 0) item("final");
    if ((flags & kRestrictHidden) != 0) item("hidden");
    if (const PolicyRange* range = value.range()) {
      item("range:");
      if (range->isSigned == 1) {
        out_.appendSigned(static_cast<int32_t>(range->min));
        out_.append(":");
        out_.appendSigned(static_cast<int32_t>(range->max));
      } else {
        out_.appendNumber(range->min);
        out_.append(":");
        out_.appendNumber(range->max);
      }
    } else if ((flags & kRestrictChoice) != 0) {
      item("choice");
      if (const PolicyChoiceList* list = value.choices()) {
        for (uint32_t i = 0; i < list->count(); ++i) {
          out_.append(":");
          writeValueText(list->at(i));
          writeRestrictionText(list->at(i));
        }
      }
    }
    out_.append(")");
  }

  TextLineWriter& out_;
  CharBuffer path_;
};

struct BufferSink {
  static bool put(void* context, const void* data, size_t size) {
    try {
      AppendWiping(static_cast<CharBuffer*>(context), static_cast<const char*>(data), size);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
};

bool FilesLayerPath(std::u16string_view device_path, std::string* out) {
  std::u16string win32;
  return k::devicePathToFilePath(device_path, &win32) &&
         platform::text::WideToMultiByte(platform::text::CP_ACP, win32, out);
}

}  // namespace

int32_t writePolicyText(const PolicySet& set, bool with_restrictions, TextSink sink,
                        void* context) {
  TextLineWriter out(sink, context, with_restrictions);
  try {
    out.raw(kPlaceholderSignatureBlock);
    out.raw(kWrittenHeader);
    SetWriter writer(&out);
    writer.writeSet(set);
  } catch (const std::bad_alloc&) {
    out.failNoMemory();
  }
  return out.result();
}

int32_t writePolicyTextToBuffer(const PolicySet& set, bool with_restrictions, CharBuffer* out) {
  Wipe(out);
  int32_t result = writePolicyText(set, with_restrictions, &BufferSink::put, out);
  if (result != PSR_OK) Wipe(out);
  // A sink that refused bytes here ran out of memory.
  return result == PSR_FILE_ERROR ? PSR_NO_MEMORY : result;
}

int32_t writePolicyFile(const PolicyFileTarget& target, const PolicySet& set,
                        bool with_restrictions) {
  std::string path;
  if (!FilesLayerPath(target.device_path, &path)) return PSR_FILE_ERROR;
  CharBuffer text;
  int32_t result = writePolicyTextToBuffer(set, with_restrictions, &text);
  if (result == PSR_OK) {
    // The kept handle goes while the file is replaced (a handle without delete sharing would
    // refuse it) and comes back on the new file. The replacement writes a temporary file beside
    // the target, flushes it to disk and renames it over the target, keeping the target's mode
    // and attributes; after a crash the file is either the old or the new one.
    const bool reopen = target.kept_file != nullptr && *target.kept_file != k::kNoFile;
    if (reopen) {
      k::closeFile(*target.kept_file);
      *target.kept_file = k::kNoFile;
    }
    if (!platform::files::ReplaceFileContents(path, std::string_view(text.data(), text.size()))) {
      result = PSR_FILE_ERROR;
    }
    if (reopen && k::openFile(target.device_path, k::kOpenReadWrite, target.kept_share_mode,
                              target.kept_file) != k::STATUS_SUCCESS) {
      *target.kept_file = k::kNoFile;
      result = PSR_FILE_ERROR;
    }
  }
  Wipe(&text);
  return result;
}

}  // namespace policy
