#include "driver/policy/text/policy_text_parser.h"

#include <string.h>  // explicit_bzero

#include <new>
#include <utility>

#include "driver/policy/store/policy_store_result.h"

namespace policy {

int32_t policyTextErrorToResult(int error) {
  switch (error) {
    case kTextOk:
      return PSR_OK;
    case kTextSyntax:
      return PSR_TEXT_SYNTAX;
    case kTextNoMemory:
      return PSR_NO_MEMORY;
    case kTextTruncated:
      return PSR_TEXT_TRUNCATED;
    case kTextTooDeep:
      return PSR_TEXT_TOO_DEEP;
    case kTextVersion:
      return PSR_TEXT_VERSION;
    default:
      return PSR_TEXT_SYNTAX;
  }
}

// ---- TextReader -------------------------------------------------------------------------------------

TextReader::TextReader(TextSource source, void* context, uint32_t start_line)
    : source_(source), context_(context), line_(start_line) {}

TextReader::TextReader(const uint8_t* data, size_t size, uint32_t start_line)
    : at_(data), end_(data + size), line_(start_line) {}

bool TextReader::refill() {
  if (source_ == nullptr) return false;
  int c = source_(context_);
  if (c < 0) return false;
  one_ = static_cast<uint8_t>(c);
  at_ = &one_;
  end_ = at_ + 1;
  return true;
}

void TextReader::skipComment() {
  int c;
  do {
    c = sourceByte();
  } while (c >= 0 && c != '\n');
}

// ---- Parser -------------------------------------------------------------------------------------------

namespace {

bool IsDigit(int c) { return c >= '0' && c <= '9'; }

using ByteBuffer = PoolVector<uint8_t, kTextTag>;

// Counted bytes may be passwords: the parser's own copies are wiped before they are freed, also
// the storage a growing buffer leaves behind.
void WipeBytes(ByteBuffer* buffer) {
  if (!buffer->empty()) explicit_bzero(buffer->data(), buffer->size());
  buffer->clear();
}

void PushWiping(ByteBuffer* buffer, uint8_t byte) {
  if (buffer->size() == buffer->capacity()) {
    ByteBuffer grown;
    grown.reserve(buffer->capacity() < 64 ? 64 : 2 * buffer->capacity());
    grown.insert(grown.end(), buffer->begin(), buffer->end());
    WipeBytes(buffer);
    buffer->swap(grown);
  }
  buffer->push_back(byte);
}

// Wipes a local byte buffer when it goes.
struct WipeOnExit {
  ByteBuffer* buffer;
  ~WipeOnExit() { WipeBytes(buffer); }
};

class Parser {
 public:
  // The variables go to `list` or, when it is nullptr, into `set`.
  Parser(TextReader* reader, PolicyNodeList* list, PolicySet* set)
      : r_(*reader), list_(list), set_(set) {}

  void parseText(PolicyHeader* header) {
    int c = r_.next();
    if (header != nullptr) {
      if (c < 0) {
        r_.fail(kTextTruncated);
        return;
      }
      r_.pushBack();
      parseHeader(header);
    } else if (IsDigit(c)) {
      r_.pushBack();
      PolicyHeader dropped;
      parseHeader(&dropped);
    } else if (c >= 0) {
      r_.pushBack();
    }
    // Top-level entries, one after another while the next character opens one.
    bool first = true;
    while (ok()) {
      c = r_.next();
      if (c < 0) break;
      if (c != '{') {
        if (first) r_.fail(kTextSyntax);
        break;
      }
      arc_count_ = 0;
      parseEntry();
      first = false;
    }
  }

 private:
  bool ok() const { return r_.error() == kTextOk; }

  void unread(int c) {
    if (c >= 0) r_.pushBack();
  }

  bool expect(int wanted) {
    int c = r_.expectChar();
    if (c < 0) return false;
    if (c != wanted) {
      r_.fail(kTextSyntax);
      return false;
    }
    return true;
  }

  bool expectWord(const char* rest) {
    if (r_.takeWord(rest, std::strlen(rest))) return true;
    for (; *rest != '\0'; ++rest) {
      if (!expect(static_cast<unsigned char>(*rest))) return false;
    }
    return true;
  }

  // Number := "0" | a digit 1-9 followed by digits; at most 2^32 - 1.
  bool readNumber(uint32_t* out) {
    int c = r_.expectChar();
    if (c < 0) return false;
    if (!IsDigit(c)) {
      r_.fail(kTextSyntax);
      return false;
    }
    uint64_t value = static_cast<uint64_t>(c - '0');
    if (c != '0') {
      while (true) {
        c = r_.takeDigit();
        if (c < 0) {
          if (!IsDigit(r_.peek())) break;
          c = r_.next();
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > 0xFFFFFFFFull) {
          r_.fail(kTextSyntax);
          return false;
        }
      }
    }
    *out = static_cast<uint32_t>(value);
    return ok();
  }

  // Exactly `n` raw bytes (blanks, "/" and newlines included).
  bool readRaw(uint32_t n, PoolVector<uint8_t, kTextTag>* out) {
    for (uint32_t i = 0; i < n; ++i) {
      int c = r_.raw();
      if (c < 0) {
        r_.fail(kTextTruncated);
        return false;
      }
      PushWiping(out, static_cast<uint8_t>(c));
    }
    return true;
  }

  void parseHeader(PolicyHeader* header) {
    uint32_t length = 0;
    if (!readNumber(&length) || !expect(':')) return;
    if (length != 8) {
      r_.fail(kTextVersion);
      return;
    }
    PoolVector<uint8_t, kTextTag> token;
    if (!readRaw(length, &token)) return;
    static const char kVersion[] = "version1";
    for (size_t i = 0; i < 8; ++i) {
      if (token[i] != static_cast<uint8_t>(kVersion[i])) {
        r_.fail(kTextVersion);
        return;
      }
    }
    // The counter: a digit 1-9 and any digits, kept as they stand.
    int c = r_.expectChar();
    if (c < 0) return;
    if (!IsDigit(c) || c == '0') {
      r_.fail(kTextSyntax);
      return;
    }
    header->counterText.push_back(static_cast<char>(c));
    while (true) {
      c = r_.next();
      if (!IsDigit(c)) {
        unread(c);
        break;
      }
      header->counterText.push_back(static_cast<char>(c));
    }
    while (ok()) {
      c = r_.next();
      if (c != 'H' && c != 'D') {
        unread(c);
        break;
      }
      HeaderEntry entry;
      entry.kind = c == 'H' ? 1 : 2;
      uint32_t n = 0;
      if (!readNumber(&n) || !expect(':') || !readRaw(n, &entry.bytes)) return;
      header->entries.push_back(std::move(entry));
    }
  }

  // Oid := Number { "." Number }, appended to the `*count` arcs at `arcs`. The wildcard arc is not
  // an identifier of a variable, and an identifier holds at most 128 arcs.
  bool readArcs(uint32_t* arcs, size_t* count) {
    while (true) {
      uint32_t arc = 0;
      if (!readNumber(&arc)) return false;
      if (arc == kWildcardArc || *count >= kMaxArcs) {
        r_.fail(kTextSyntax);
        return false;
      }
      arcs[(*count)++] = arc;
      if (r_.peek() != '.') return ok();
      r_.next();
    }
  }

  // Called after "{". The entry's identifier is the enclosing entries' arcs (the first
  // `arc_count_` of `arcs_`) followed by its own; they are restored when the entry ends.
  void parseEntry() {
    if (depth_ > kMaxEntryDepth) {
      r_.fail(kTextTooDeep);
      return;
    }
    ++depth_;
    const size_t prefix = arc_count_;
    if (readPlainNumberEntry()) {
      --depth_;
      return;
    }
    if (!readArcs(arcs_, &arc_count_)) return;
    int c = r_.expectChar();
    if (c == ':') {
      parseDefinition();
      if (ok()) expect('}');
    } else if (c == '{' || c == '}') {
      while (ok() && c == '{') {
        parseEntry();
        if (!ok()) return;
        c = r_.expectChar();
      }
      if (ok() && c != '}') r_.fail(kTextSyntax);
    } else if (c >= 0) {
      r_.fail(kTextSyntax);
    }
    arc_count_ = prefix;
    --depth_;
  }

  // The common entry "{" arcs ":" number-type "=" literal "}" written without blanks, comments or
  // restrictions (after its "{"), read straight from memory: it yields exactly what the general
  // path yields for the same bytes. Anything else, or any doubt (a number the general path would
  // refuse, an unset value, text read from a TextSource), reads nothing and returns false so that
  // the general path reads it. True when the entry was read (or memory ran out, error set).
  //
  // Siblings of the same form that follow right after it ("}{" with nothing between) are read
  // here too, as the enclosing entry's loop would have read them one by one: its "{", then the
  // entry, at the same depth and with the same enclosing arcs.
  bool readPlainNumberEntry() {
    const uint8_t* p;
    const uint8_t* end;
    if (!r_.view(&p, &end)) return false;
    PlainEntry entry;
    if (!plainEntryAt(p, end, &entry)) return false;
    while (true) {
      // The entry stands as read: deliver its bytes and build it.
      r_.deliverTo(entry.after);
      const size_t prefix = arc_count_;
      arc_count_ = entry.arc_count;
      PolicyNode* node = newNode(kNodeValue);
      arc_count_ = prefix;
      if (node == nullptr) return true;
      node->value.make(entry.type);
      node->value.setNumber(entry.number);
      p = entry.after;
      if (p == end || *p != '{' || !plainEntryAt(p + 1, end, &entry)) return true;
    }
  }

  struct PlainEntry {
    const uint8_t* after;  // past its "}"
    size_t arc_count;      // the enclosing arcs and its own, in arcs_
    uint16_t type;
    uint32_t number;
  };

  // One entry of readPlainNumberEntry's form from `p` (after its "{") in [p, end): its arcs go to
  // arcs_ after the enclosing ones. False when the bytes are not of that form.
  bool plainEntryAt(const uint8_t* p, const uint8_t* end, PlainEntry* out) {
    // Number := "0" | a digit 1-9 followed by digits, below 2^32.
    auto number = [&](uint32_t* value) {
      if (p == end || !IsDigit(*p)) return false;
      uint64_t v = static_cast<uint64_t>(*p++ - '0');
      if (v != 0) {
        while (p != end && IsDigit(*p)) {
          v = v * 10 + static_cast<uint64_t>(*p++ - '0');
          if (v > 0xFFFFFFFFull) return false;
        }
      }
      *value = static_cast<uint32_t>(v);
      return p == end || !IsDigit(*p);
    };
    auto word = [&](const char* text, size_t n) {
      if (static_cast<size_t>(end - p) < n || std::memcmp(p, text, n) != 0) return false;
      p += n;
      return true;
    };
    size_t count = arc_count_;
    while (true) {
      uint32_t arc;
      if (!number(&arc) || arc == kWildcardArc || count >= kMaxArcs) return false;
      arcs_[count++] = arc;
      if (p == end || *p != '.') break;
      ++p;
    }
    uint16_t type;
    if (word(":Integer=", 9)) {
      type = kTypeInteger;
    } else if (word(":Counter=", 9)) {
      type = kTypeCounter;
    } else if (word(":Gauge=", 7)) {
      type = kTypeGauge;
    } else if (word(":Timeticks=", 11)) {
      type = kTypeTimeticks;
    } else {
      return false;
    }
    const bool negative = type == kTypeInteger && p != end && *p == '-';
    if (negative) ++p;
    uint32_t n;
    if (!number(&n) || p == end || *p != '}') return false;
    out->after = p + 1;
    out->arc_count = count;
    out->type = type;
    out->number = negative ? 0u - n : n;
    return true;
  }

  // A new variable of `kind`, named by the current identifier, to be filled in place (and taken
  // back with dropNode() when its definition fails); nullptr (error set) when memory runs out.
  PolicyNode* newNode(uint16_t kind) {
    if (list_ == nullptr) {
      // Built in its place in the set; a later variable of the same identifier replaces an
      // earlier one. Whatever goes wrong later empties the whole set.
      PolicyNode* node = set_->emplace(arcs_, arc_count_, &oid_arena_, kind);
      if (node == nullptr) r_.fail(kTextNoMemory);
      return node;
    }
    PolicyOid oid;
    if (!oid_arena_.assign(&oid, arcs_, arc_count_)) {
      r_.fail(kTextNoMemory);
      return nullptr;
    }
    PolicyNode* node = &list_->emplace_back();
    node->oid = std::move(oid);
    node->kind = kind;
    return node;
  }
  // The variable from newNode() failed (the error is set).
  void dropNode() {
    if (list_ != nullptr) list_->pop_back();
  }

  // Type: by its first letter, the rest of the keyword letter by letter. 0 on failure.
  uint16_t parseType(int c) {
    switch (c) {
      case 'C':
        return expectWord("ounter") ? kTypeCounter : 0;
      case 'D':
        return expectWord("isplayString") ? kTypeDisplayString : 0;
      case 'G':
        return expectWord("auge") ? kTypeGauge : 0;
      case 'I': {
        int c2 = r_.expectChar();
        if (c2 == 'n') return expectWord("teger") ? kTypeInteger : 0;
        unread(c2);
        return expectWord("pAddress") ? kTypeIpAddress : 0;
      }
      case 'N':
        return expectWord("ull") ? kTypeNull : 0;
      case 'O': {
        int c2 = r_.expectChar();
        if (c2 == 'p') return expectWord("aque") ? kTypeOpaque : 0;
        unread(c2);
        return expectWord("ID") ? kTypeOid : 0;
      }
      case 'S':
        return expectWord("tring") ? kTypeString : 0;
      case 'T':
        return expectWord("imeticks") ? kTypeTimeticks : 0;
      default:
        if (c >= 0) r_.fail(kTextSyntax);
        return 0;
    }
  }

  void parseDefinition() {
    int c = r_.expectChar();
    if (c < 0) return;
    if (c == 'T') {
      int c2 = r_.expectChar();
      if (c2 < 0) return;
      if (c2 == 'a') {
        if (expectWord("ble")) parseTable();
        return;
      }
      r_.pushBack();
    }
    uint16_t type = parseType(c);
    if (!ok() || !expect('=')) return;
    PolicyNode* node = newNode(kNodeValue);
    if (node == nullptr) return;
    node->value.make(type);
    parseValue(&node->value, type, 0);
    if (!ok()) dropNode();
  }

  void parseTable() {
    if (!expect('(')) return;
    PolicyTable table;
    while (ok()) {
      int c = r_.expectChar();
      bool key = c == 'i';
      if (key) c = r_.expectChar();
      uint16_t type = parseType(c);
      if (!ok()) return;
      if (!table.insertColumn(type, key, -1)) {
        r_.fail(kTextNoMemory);
        return;
      }
      c = r_.expectChar();
      if (c == ')') break;
      if (c != ',') {
        if (c >= 0) r_.fail(kTextSyntax);
        return;
      }
    }
    if (!ok() || !expect('=')) return;
    const int columns = table.columnCount();
    while (ok()) {
      int c = r_.next();
      if (c == '{') {
        if (!table.insertRow(-1)) {
          r_.fail(kTextNoMemory);
          return;
        }
        const int row = table.rowCount() - 1;
        for (int column = 0; column < columns && ok(); ++column) {
          if (!expect('{')) return;
          parseValue(table.cell(row, column), table.columnType(column), 0);
          if (ok()) expect('}');
        }
        if (ok()) expect('}');
      } else if (c == '(') {
        if (expectWord("fixedsize") && expect(')')) {
          table.setTableFlags(static_cast<uint16_t>(table.tableFlags() | kTableFixedSize));
        }
        break;
      } else {
        unread(c);
        break;
      }
    }
    if (!ok()) return;
    PolicyNode* node = newNode(kNodeTable);
    if (node == nullptr) return;
    node->table = std::move(table);
  }

  // Value := [ Literal ] [ "(" Restriction { "," Restriction } ")" ]. `nesting` counts the choice
  // lists this value stands in.
  void parseValue(PolicyValue* value, uint16_t type, int nesting) {
    int c = r_.peek();
    bool literal = type != kTypeNull && (IsDigit(c) || (c == '-' && type == kTypeInteger));
    if (!ok()) return;
    if (literal) {
      parseLiteral(value, type);
    } else if (type != kTypeNull) {
      markUnset(value);
    }
    if (!ok()) return;
    if (r_.peek() == '(') {
      r_.next();
      parseRestrictions(value, type, nesting);
    }
  }

  bool readOctet(PoolVector<uint8_t, kTextTag>* text) {
    int c = r_.expectChar();
    if (c < 0) return false;
    if (!IsDigit(c)) {
      r_.fail(kTextSyntax);
      return false;
    }
    unsigned value = static_cast<unsigned>(c - '0');
    text->push_back(static_cast<uint8_t>(c));
    if (c != '0') {
      for (int i = 0; i < 2; ++i) {
        c = r_.next();
        if (!IsDigit(c)) {
          unread(c);
          break;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
        text->push_back(static_cast<uint8_t>(c));
      }
    }
    if (value > 255) {
      r_.fail(kTextSyntax);
      return false;
    }
    return ok();
  }

  void parseLiteral(PolicyValue* value, uint16_t type) {
    switch (type) {
      case kTypeOid: {
        uint32_t arcs[kMaxArcs];
        size_t count = 0;
        if (!readArcs(arcs, &count)) return;
        PolicyOid oid;
        if (!oid.assign(arcs, count) || !value->setIdentifier(oid)) r_.fail(kTextNoMemory);
        return;
      }
      case kTypeString:
      case kTypeDisplayString:
      case kTypeOpaque: {
        uint32_t n = 0;
        ByteBuffer bytes;
        WipeOnExit wipe{&bytes};
        if (!readNumber(&n) || !expect(':') || !readRaw(n, &bytes)) return;
        if (!value->setBytes(bytes.data(), static_cast<long>(bytes.size()))) {
          r_.fail(kTextNoMemory);
        }
        return;
      }
      case kTypeIpAddress: {
        PoolVector<uint8_t, kTextTag> text;
        for (int octet = 0; octet < 4; ++octet) {
          if (octet != 0) {
            if (!expect('.')) return;
            text.push_back('.');
          }
          if (!readOctet(&text)) return;
        }
        if (!value->setBytes(text.data(), static_cast<long>(text.size()))) {
          r_.fail(kTextNoMemory);
        }
        return;
      }
      case kTypeInteger: {
        const bool negative = r_.peek() == '-';
        if (negative) r_.next();
        uint32_t n = 0;
        if (!readNumber(&n)) return;
        value->setNumber(negative ? 0u - n : n);
        return;
      }
      default: {
        uint32_t n = 0;
        if (readNumber(&n)) value->setNumber(n);
        return;
      }
    }
  }

  // Called after "(".
  void parseRestrictions(PolicyValue* value, uint16_t type, int nesting) {
    while (ok()) {
      int c = r_.expectChar();
      switch (c) {
        case 'f':
          if (expectWord("inal")) value->setFinal(true);
          break;
        case 'h':
          if (expectWord("idden")) value->setHidden(true);
          break;
        case 'n':
          if (expectWord("ot_accessible")) value->setAccess(0);
          break;
        case 'w':
          if (expectWord("rite_only")) value->setAccess(kAccessWrite);
          break;
        case 'r': {
          int c2 = r_.expectChar();
          if (c2 == 'e') {
            if (!expectWord("ad_")) break;
            int c3 = r_.expectChar();
            if (c3 == 'o') {
              if (expectWord("nly")) value->setAccess(kAccessRead);
            } else if (c3 == 'w') {
              if (expectWord("rite")) value->setAccess(kAccessReadWrite);
            } else if (c3 >= 0) {
              r_.fail(kTextSyntax);
            }
          } else if (c2 == 'a') {
            if (expectWord("nge")) parseRange(value, type);
          } else if (c2 >= 0) {
            r_.fail(kTextSyntax);
          }
          break;
        }
        case 'c':
          if (expectWord("hoice")) parseChoice(value, type, nesting);
          break;
        default:
          if (c >= 0) r_.fail(kTextSyntax);
          break;
      }
      if (!ok()) return;
      c = r_.expectChar();
      if (c == ')') return;
      if (c != ',') {
        if (c >= 0) r_.fail(kTextSyntax);
        return;
      }
    }
  }

  bool readBound(bool is_signed, uint32_t* out) {
    int c = r_.expectChar();
    bool negative = c == '-';
    if (negative && !is_signed) {
      r_.fail(kTextSyntax);
      return false;
    }
    if (!negative) unread(c);
    uint32_t n = 0;
    if (!readNumber(&n)) return false;
    *out = negative ? 0u - n : n;
    return true;
  }

  void parseRange(PolicyValue* value, uint16_t type) {
    bool is_signed;
    if (type == kTypeInteger) {
      is_signed = true;
    } else if (type == kTypeCounter || type == kTypeGauge || type == kTypeTimeticks) {
      is_signed = false;
    } else {
      r_.fail(kTextSyntax);
      return;
    }
    PolicyRange range;
    range.isSigned = is_signed ? 1 : 0;
    if (!expect(':') || !readBound(is_signed, &range.min) || !expect(':') ||
        !readBound(is_signed, &range.max)) {
      return;
    }
    value->setRange(range);
  }

  void parseChoice(PolicyValue* value, uint16_t type, int nesting) {
    // A range wins over a choice list: a list after a range is read and dropped.
    ChoiceListPtr dropped;
    PolicyChoiceList* list;
    if (value->range() != nullptr) {
      dropped = newChoiceList();
      list = dropped.get();
    } else {
      list = value->attachChoices();
    }
    if (list == nullptr) {
      r_.fail(kTextNoMemory);
      return;
    }
    while (ok()) {
      int c = r_.next();
      if (c != ':') {
        unread(c);
        return;
      }
      // Choice lists nest as deep as the value record carries them.
      if (nesting >= kMaxChoiceNesting) {
        r_.fail(kTextTooDeep);
        return;
      }
      PolicyValue element;
      element.make(type);
      parseValue(&element, type, nesting + 1);
      if (!ok()) return;
      if (!list->append(std::move(element))) r_.fail(kTextNoMemory);
    }
  }

  TextReader& r_;
  PolicyNodeList* list_;
  PolicySet* set_;
  PolicyOidArena oid_arena_;  // the variables' identifiers
  int depth_ = 0;
  uint32_t arcs_[kMaxArcs];  // the identifier of the entry being read
  size_t arc_count_ = 0;
};

ParseOutput Parse(TextReader* reader_in, PolicyHeader* header, PolicySet* set) {
  TextReader& reader = *reader_in;
  ParseOutput output;
  if (header != nullptr) header->clear();
  if (set != nullptr) set->clear();
  try {
    Parser parser(&reader, set == nullptr ? &output.variables : nullptr, set);
    parser.parseText(header);
  } catch (const std::bad_alloc&) {
    reader.fail(kTextNoMemory);
  }
  output.error = reader.error();
  output.line = reader.line();
  if (output.error != kTextOk) {
    PolicyNodeList().swap(output.variables);
    if (set != nullptr) set->clear();
    if (header != nullptr) header->clear();
  }
  return output;
}

}  // namespace

ParseOutput parsePolicyText(TextSource source, void* context, PolicyHeader* header,
                            uint32_t start_line) {
  TextReader reader(source, context, start_line);
  return Parse(&reader, header, nullptr);
}

ParseOutput parsePolicyText(std::string_view text, PolicyHeader* header, uint32_t start_line) {
  TextReader reader(reinterpret_cast<const uint8_t*>(text.data()), text.size(), start_line);
  return Parse(&reader, header, nullptr);
}

ParseOutput parsePolicyTextInto(std::string_view text, PolicyHeader* header, uint32_t start_line,
                                PolicySet* set) {
  TextReader reader(reinterpret_cast<const uint8_t*>(text.data()), text.size(), start_line);
  return Parse(&reader, header, set);
}

}  // namespace policy
