// Test support: what a shared library lets other objects bind to. The suite's libraries and
// plug-ins export exactly their C API; their tests compare this set with the list they promise.
#ifndef TESTS_SUPPORT_EXPORTS_H_
#define TESTS_SUPPORT_EXPORTS_H_

#include <set>
#include <string>

namespace testing_support {

// The names of the symbols the ELF shared object at `path` defines and exports (global, weak or
// unique binding, default or protected visibility), read from its dynamic symbol table, without
// the linker's own markers (_init, _fini, _edata, _end, __bss_start) and version nodes. Symbols
// it only imports are not listed. Empty when the file is not a 64-bit ELF object.
std::set<std::string> ExportedSymbols(const std::string& path);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_EXPORTS_H_
