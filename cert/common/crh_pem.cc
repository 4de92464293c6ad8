#include "cert/common/crh_pem.h"

#include <string>

namespace crh {

namespace {

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsBase64Char(char c) { return Base64Value(c) >= 0 || c == '='; }

// Decodes base64 characters (already filtered): groups of four, '=' only as padding at the end.
bool DecodeFiltered(const std::string& chars, std::vector<uint8_t>* out) {
  out->clear();
  if (chars.empty() || chars.size() % 4 != 0) return false;
  out->reserve(chars.size() / 4 * 3);
  for (size_t i = 0; i < chars.size(); i += 4) {
    const bool last = i + 4 == chars.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = chars[i + j];
      if (c == '=') {
        // Padding only in the last two places of the last group.
        if (!last || j < 2) return false;
        v[j] = 0;
        ++pad;
      } else {
        if (pad != 0) return false;
        v[j] = Base64Value(c);
      }
    }
    const uint32_t triple = (static_cast<uint32_t>(v[0]) << 18) |
                            (static_cast<uint32_t>(v[1]) << 12) |
                            (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out->push_back(static_cast<uint8_t>(triple >> 16));
    if (pad < 2) out->push_back(static_cast<uint8_t>(triple >> 8));
    if (pad < 1) out->push_back(static_cast<uint8_t>(triple));
  }
  return true;
}

// Keeps the base64 characters of `body`; false when fewer remain than half of `whole_size`.
bool FilterBase64(std::string_view body, size_t whole_size, std::string* chars) {
  chars->clear();
  for (char c : body) {
    if (IsBase64Char(c)) chars->push_back(c);
  }
  return chars->size() * 2 >= whole_size;
}

}  // namespace

bool DecodePem(std::string_view file, std::vector<uint8_t>* der) {
  const size_t dash = file.find('-');
  if (dash == std::string_view::npos) return false;
  // The body starts at the line after the first run of dashes.
  const size_t line_end = file.find_first_of("\r\n", dash);
  if (line_end == std::string_view::npos) return false;
  size_t start = line_end;
  while (start < file.size() && (file[start] == '\r' || file[start] == '\n')) ++start;
  const size_t end = file.find('-', start);
  if (end == std::string_view::npos) return false;
  std::string chars;
  if (!FilterBase64(file.substr(start, end - start), file.size(), &chars)) return false;
  return DecodeFiltered(chars, der);
}

bool DecodeBase64Text(std::string_view text, std::vector<uint8_t>* out) {
  std::string chars;
  if (!FilterBase64(text, text.size(), &chars)) return false;
  return DecodeFiltered(chars, out);
}

bool DecodePemOrBase64(std::string_view file, std::vector<uint8_t>* der) {
  if (file.find('-') != std::string_view::npos) return DecodePem(file, der);
  return DecodeBase64Text(file, der);
}

}  // namespace crh
