#include "tests/support/exports.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace testing_support {

std::set<std::string> ExportedSymbols(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::set<std::string> names;
  if (file.size() < sizeof(Elf64_Ehdr)) return names;
  Elf64_Ehdr eh;
  std::memcpy(&eh, file.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
    return names;
  auto section = [&](size_t i) {
    Elf64_Shdr sh{};
    const size_t at = eh.e_shoff + i * eh.e_shentsize;
    if (at + sizeof sh <= file.size()) std::memcpy(&sh, file.data() + at, sizeof sh);
    return sh;
  };
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr sh = section(i);
    if (sh.sh_type != SHT_DYNSYM) continue;
    const Elf64_Shdr strtab = section(sh.sh_link);
    for (size_t k = 1; k < sh.sh_size / sizeof(Elf64_Sym); ++k) {
      Elf64_Sym sym;
      const size_t at = sh.sh_offset + k * sizeof sym;
      if (at + sizeof sym > file.size()) break;
      std::memcpy(&sym, file.data() + at, sizeof sym);
      const unsigned bind = ELF64_ST_BIND(sym.st_info);
      const unsigned vis = ELF64_ST_VISIBILITY(sym.st_other);
      if (sym.st_shndx == SHN_UNDEF ||
          (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) ||
          (vis != STV_DEFAULT && vis != STV_PROTECTED)) {
        continue;
      }
      // A version node ("AGENTLIB_1.0") is an absolute symbol of no type.
      if (sym.st_shndx == SHN_ABS && ELF64_ST_TYPE(sym.st_info) == STT_OBJECT && sym.st_size == 0 &&
          sym.st_value == 0) {
        continue;
      }
      if (strtab.sh_offset + sym.st_name >= file.size()) continue;
      names.insert(file.data() + strtab.sh_offset + sym.st_name);
    }
  }
  for (const char* linker : {"_init", "_fini", "_edata", "_end", "__bss_start"}) names.erase(linker);
  return names;
}

}  // namespace testing_support
