#include "transfer/srvlink/request_name.h"

namespace srvlink {

std::string EscapeQueryText(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '*') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

bool BuildObjectName(std::string_view url_path, Command command, uint16_t type,
                     uint16_t identity_count, const char* const* identities,
                     const char* base_name, std::string* out) {
  std::string name(url_path.empty() ? std::string_view("/") : url_path);
  name += "?MVMSCommand=";
  if (command == Command::kGetVersion) {
    name += "GetVersion";
  } else {
    name += command == Command::kCompileName ? "CompileName&Type=" : "UploadPackage&Type=";
    name += std::to_string(type);
    if (identity_count > 0 && identities == nullptr) return false;
    for (uint16_t i = 0; i < identity_count; ++i) {
      if (identities[i] == nullptr) return false;
      name += "&Identity" + std::to_string(i) + "=";
      name += EscapeQueryText(identities[i]);
      // Checked as we go, so a huge identity list fails early instead of growing without end.
      if (name.size() >= kMaxObjectName) return false;
    }
    name += "&Encoding=UTF-8";
    if (command == Command::kUploadPackage && base_name != nullptr && base_name[0] != '\0') {
      name += "&FileName=";
      name += EscapeQueryText(base_name);
    }
  }
  if (name.size() >= kMaxObjectName) return false;
  *out = std::move(name);
  return true;
}

bool IsSafeRequestText(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7F || c == '#') return false;
  }
  return true;
}

}  // namespace srvlink
