// Reading INI text the way the Windows profile functions do: section and key names
// compared without regard to case, blanks around names and values trimmed, the first of several
// equal sections or keys wins, values read into a 1040-byte buffer.
#ifndef TRANSFER_NAMERULES_INI_FILE_H_
#define TRANSFER_NAMERULES_INI_FILE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace namerules {

class IniFile {
 public:
  // Parses `bytes` (any line ends; a UTF-8 byte-order mark is skipped). Never fails: lines that
  // are neither a section, a key nor a comment are ignored.
  explicit IniFile(std::string_view bytes);

  // The value of `key` in `section`, at most 1039 bytes, or nullopt when the key is missing.
  // Surrounding quotes are removed as the profile functions do.
  std::optional<std::string> Find(std::string_view section, std::string_view key) const;

  // GetPrivateProfileString: the value, or `def` when the key is missing.
  std::string GetString(std::string_view section, std::string_view key,
                        std::string_view def = "") const;

  // GetPrivateProfileInt: `def` when the key is missing or empty; otherwise blanks are skipped, a
  // sign is taken and digits are read up to the first other character (no digits: 0).
  int32_t GetInt(std::string_view section, std::string_view key, int32_t def) const;

 private:
  struct Entry {
    std::string key, value;
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;
  };
  std::vector<Section> sections_;
};

// Decimal reading of a field: blanks skipped, optional sign, digits up to the first other
// character; text that is not a number gives 0. Saturates at the 32-bit range.
int32_t ParseDecimal(std::string_view text);

}  // namespace namerules

#endif  // TRANSFER_NAMERULES_INI_FILE_H_
