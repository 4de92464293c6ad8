// The shared library as programs and plug-ins see it: its dynamic symbol table holds exactly the
// MVMA functions, and a process that links it and loads it again has one copy.
#include <elf.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform/loader/loader.h"
#include "suite/agentlib/agentlib.h"

namespace {

// The names of the symbols a shared object defines and lets others bind to (global or weak, of
// default or protected visibility), read from its dynamic symbol table.
std::set<std::string> DefinedDynamicSymbols(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::set<std::string> names;
  if (file.size() < sizeof(Elf64_Ehdr)) return names;
  Elf64_Ehdr eh;
  std::memcpy(&eh, file.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
    return names;
  auto section = [&](std::size_t i) {
    Elf64_Shdr sh{};
    const std::size_t at = eh.e_shoff + i * eh.e_shentsize;
    if (at + sizeof sh <= file.size()) std::memcpy(&sh, file.data() + at, sizeof sh);
    return sh;
  };
  for (std::size_t i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr sh = section(i);
    if (sh.sh_type != SHT_DYNSYM) continue;
    const Elf64_Shdr strtab = section(sh.sh_link);
    for (std::size_t k = 1; k < sh.sh_size / sizeof(Elf64_Sym); ++k) {
      Elf64_Sym sym;
      const std::size_t at = sh.sh_offset + k * sizeof sym;
      if (at + sizeof sym > file.size()) break;
      std::memcpy(&sym, file.data() + at, sizeof sym);
      const unsigned bind = ELF64_ST_BIND(sym.st_info);
      const unsigned vis = ELF64_ST_VISIBILITY(sym.st_other);
      if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK) ||
          (vis != STV_DEFAULT && vis != STV_PROTECTED)) {
        continue;
      }
      if (strtab.sh_offset + sym.st_name >= file.size()) continue;
      names.insert(file.data() + strtab.sh_offset + sym.st_name);
    }
  }
  return names;
}

TEST(AgentlibSharedLibrary, ExportsExactlyTheMvmaFunctions) {
  const std::set<std::string> expected = {
      "MVMAInitialize", "MVMAUninitialize", "MVMADelayLoadInitialize", "MVMARegisterModule",
      "MVMAUnregisterModule", "MVMAInitMessagePump", "MVMARunMessagePump", "MVMAStopMessagePump",
      "MVMACreateMessage", "MVMADeleteMessage", "MVMASetMessageData", "MVMASetResponseData",
      "MVMAGetMessageID", "MVMAGetMessageDataSize", "MVMAGetResponseDataSize",
      "MVMAGetMessageData", "MVMAGetResponseData", "MVMAGetMessageDataBuffer",
      "MVMAGetResponseDataBuffer", "MVMAGetSender", "MVMAGetSenderBuffer",
      "MVMAGetResponseStatus", "MVMASendMessage", "MVMAPostMessage"};
  std::set<std::string> got = DefinedDynamicSymbols(AGENTLIB_SO_PATH);
  ASSERT_FALSE(got.empty()) << AGENTLIB_SO_PATH;
  // The linker's own section markers are not the library's.
  for (const char* linker : {"_init", "_fini", "_edata", "_end", "__bss_start"}) got.erase(linker);
  EXPECT_EQ(got, expected);
}

TEST(AgentlibSharedLibrary, ALoadedLibraryIsTheLinkedCopy) {
  platform::HMODULE lib = platform::LoadLibraryAt(AGENTLIB_SO_PATH);
  ASSERT_NE(lib, nullptr) << platform::LastLoaderErrorText();
  // One copy per process: the loaded entry is the one this program calls.
  EXPECT_EQ(platform::GetProcAddress(lib, "MVMACreateMessage"),
            reinterpret_cast<void*>(&MVMACreateMessage));
  EXPECT_EQ(platform::GetProcAddress(lib, "_ZN8platform11MachineRootB5cxx11Ev"), nullptr);
  platform::FreeLibrary(lib);
}

}  // namespace
