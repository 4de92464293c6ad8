#include "platform/registry/hive.h"

#include <cstdio>
#include <unordered_set>

#include "platform/base/coding.h"

namespace platform {
namespace registry_internal {
namespace {

constexpr std::string_view kSecurityPrefix = ";Security=";

bool NeedsEscape(unsigned char c) { return c < 0x20 || c == 0x7F; }

void AppendQuoted(std::string* out, std::string_view text) {
  out->push_back('"');
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\\' || c == '"') {
      out->push_back('\\');
      out->push_back(ch);
    } else if (NeedsEscape(c)) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\x%02x", c);
      out->append(buf);
    } else {
      out->push_back(ch);
    }
  }
  out->push_back('"');
}

void AppendHex(std::string* out, std::string_view data) {
  char buf[4];
  for (size_t i = 0; i < data.size(); ++i) {
    std::snprintf(buf, sizeof(buf), i == 0 ? "%02x" : ",%02x",
                  static_cast<unsigned char>(data[i]));
    out->append(buf);
  }
}

// A REG_SZ whose data is text followed by exactly one NUL is written in the quoted form.
bool PlainString(const KeyValue& v) {
  if (v.type != 1 || v.data.empty() || v.data.back() != '\0') return false;
  return v.data.find('\0') == v.data.size() - 1;
}

void AppendValue(std::string* out, const KeyValue& v) {
  if (v.name.empty()) {
    out->push_back('@');
  } else {
    AppendQuoted(out, v.name);
  }
  out->push_back('=');
  if (PlainString(v)) {
    AppendQuoted(out, std::string_view(v.data).substr(0, v.data.size() - 1));
  } else if (v.type == 4 && v.data.size() == 4) {
    uint32_t d = GetLE32(reinterpret_cast<const uint8_t*>(v.data.data()));
    char buf[32];
    std::snprintf(buf, sizeof(buf), "dword:%08x", d);
    out->append(buf);
  } else if (v.type == 3) {
    out->append("hex:");
    AppendHex(out, v.data);
  } else {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "hex(%x):", v.type);
    out->append(buf);
    AppendHex(out, v.data);
  }
  out->push_back('\n');
}

void AppendKey(std::string* out, const Key& key, const std::string& path, bool with_values) {
  out->push_back('[');
  out->append(path);
  out->append("]\n");
  if (key.security) {
    out->append(kSecurityPrefix);
    out->append(AccessListToText(*key.security));
    out->push_back('\n');
  }
  if (with_values) {
    for (const auto& v : key.values) AppendValue(out, v);
  }
  out->push_back('\n');
}

void WriteTree(const Key& key, const std::string& path, bool in_protected, std::string* open_text,
               std::string* protected_text) {
  bool is_protected = in_protected || key.security.has_value();
  if (is_protected) {
    if (!in_protected) AppendKey(open_text, key, path, /*with_values=*/false);
    AppendKey(protected_text, key, path, /*with_values=*/true);
  } else {
    AppendKey(open_text, key, path, /*with_values=*/true);
  }
  for (const auto& [folded, sub] : key.subkeys) {
    WriteTree(*sub, path + "\\" + sub->name, is_protected, open_text, protected_text);
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a quoted text at the front of `in`, moving past it.
bool ReadQuoted(std::string_view* in, std::string* out) {
  if (in->empty() || in->front() != '"') return false;
  size_t i = 1;
  out->clear();
  while (i < in->size()) {
    char c = (*in)[i];
    if (c == '"') {
      in->remove_prefix(i + 1);
      return true;
    }
    if (c == '\\') {
      if (i + 1 >= in->size()) return false;
      char e = (*in)[i + 1];
      if (e == '\\' || e == '"') {
        out->push_back(e);
        i += 2;
      } else if (e == 'x') {
        if (i + 3 >= in->size()) return false;
        int hi = HexDigit((*in)[i + 2]);
        int lo = HexDigit((*in)[i + 3]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<char>(hi * 16 + lo));
        i += 4;
      } else {
        return false;
      }
      continue;
    }
    out->push_back(c);
    ++i;
  }
  return false;
}

bool ReadHexBytes(std::string_view in, std::string* out) {
  out->clear();
  if (in.empty()) return true;
  while (true) {
    if (in.size() < 2) return false;
    int hi = HexDigit(in[0]);
    int lo = HexDigit(in[1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    in.remove_prefix(2);
    if (in.empty()) return true;
    if (in.front() != ',') return false;
    in.remove_prefix(1);
  }
}

bool ReadValueLine(std::string_view line, KeyValue* v) {
  if (line.front() == '@') {
    v->name.clear();
    line.remove_prefix(1);
  } else if (!ReadQuoted(&line, &v->name)) {
    return false;
  }
  if (line.empty() || line.front() != '=') return false;
  line.remove_prefix(1);
  if (!line.empty() && line.front() == '"') {
    if (!ReadQuoted(&line, &v->data) || !line.empty()) return false;
    v->data.push_back('\0');
    v->type = 1;
    return true;
  }
  if (line.substr(0, 6) == "dword:") {
    std::string_view digits = line.substr(6);
    if (digits.size() != 8) return false;
    uint32_t d = 0;
    for (char c : digits) {
      int h = HexDigit(c);
      if (h < 0) return false;
      d = d << 4 | static_cast<uint32_t>(h);
    }
    v->type = 4;
    v->data.clear();
    AppendLE32(&v->data, d);
    return true;
  }
  if (line.substr(0, 4) == "hex:") {
    v->type = 3;
    return ReadHexBytes(line.substr(4), &v->data);
  }
  if (line.substr(0, 4) == "hex(") {
    size_t close = line.find("):");
    if (close == std::string_view::npos || close == 4 || close > 12) return false;
    uint32_t type = 0;
    for (char c : line.substr(4, close - 4)) {
      int h = HexDigit(c);
      if (h < 0) return false;
      type = type << 4 | static_cast<uint32_t>(h);
    }
    v->type = type;
    return ReadHexBytes(line.substr(close + 2), &v->data);
  }
  return false;
}

}  // namespace

std::string FoldCase(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return folded;
}

Key* Key::Find(std::string_view n) const {
  auto it = subkeys.find(FoldCase(n));
  return it == subkeys.end() ? nullptr : it->second.get();
}

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

KeyValue* Key::FindValue(std::string_view n) {
  for (auto& v : values) {
    if (SameNameIgnoringCase(v.name, n)) return &v;
  }
  return nullptr;
}

Key* Key::Add(std::string_view n) {
  auto key = std::make_unique<Key>();
  key->name = std::string(n);
  Key* raw = key.get();
  subkeys[FoldCase(n)] = std::move(key);
  return raw;
}

void WriteHiveTexts(const Key& root, const std::string& top, std::string* open_text,
                    std::string* protected_text) {
  open_text->assign(kHiveFileHeader);
  open_text->append("\n\n");
  protected_text->assign(kHiveFileHeader);
  protected_text->append("\n\n");
  WriteTree(root, top, false, open_text, protected_text);
}

bool ReadHiveText(std::string_view text, const std::string& top, Key* root) {
  bool header_seen = false;
  Key* current = nullptr;
  std::unordered_set<std::string> names_in_section;  // folded value names of `current`
  std::string folded_top = FoldCase(top);
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!header_seen) {
      if (line.empty()) continue;
      if (line != kHiveFileHeader) return false;
      header_seen = true;
      continue;
    }
    if (line.empty()) continue;
    if (line.front() == '[') {
      if (line.back() != ']') return false;
      std::string_view path = line.substr(1, line.size() - 2);
      if (FoldCase(path.substr(0, top.size())) != folded_top) return false;
      path.remove_prefix(top.size());
      current = root;
      while (!path.empty()) {
        if (path.front() != '\\') return false;
        path.remove_prefix(1);
        size_t sep = path.find('\\');
        std::string_view name = path.substr(0, sep);
        if (name.empty()) return false;
        Key* next = current->Find(name);
        if (next == nullptr) next = current->Add(name);
        current = next;
        path.remove_prefix(sep == std::string_view::npos ? path.size() : sep);
      }
      // A section gives the key's whole state: later sections (the protected text) replace
      // the stub an earlier one left.
      current->values.clear();
      current->security.reset();
      names_in_section.clear();
      continue;
    }
    bool security_line = line.substr(0, kSecurityPrefix.size()) == kSecurityPrefix;
    if (line.front() == ';' && !security_line) continue;  // a comment
    if (current == nullptr) return false;
    if (security_line) {
      auto list = AccessListFromText(line.substr(kSecurityPrefix.size()));
      if (!list) return false;
      current->security = std::move(*list);
      continue;
    }
    KeyValue v;
    if (!ReadValueLine(line, &v)) return false;
    if (!names_in_section.insert(FoldCase(v.name)).second) return false;
    current->values.push_back(std::move(v));
  }
  return header_seen;
}

}  // namespace registry_internal
}  // namespace platform
