// The shared library as the alert bridge sees it: its five exports and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "platform/loader/loader.h"

namespace {

// The names a shared library defines in its dynamic symbol table, as the host's nm lists them
// (empty when nm is missing).
std::set<std::string> DefinedExports(const std::string& path) {
  std::set<std::string> names;
  FILE* p = popen(("nm -D --defined-only '" + path + "' 2>/dev/null").c_str(), "r");
  if (p == nullptr) return names;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    char address[64], type[8], name[400];
    if (std::sscanf(line, "%63s %7s %399s", address, type, name) == 3) names.insert(name);
  }
  pclose(p);
  return names;
}

TEST(EventConsoleSharedTest, ExportsExactlyItsFunctions) {
  platform::HMODULE lib = platform::LoadLibraryAt(EVENTCONSOLE_SO_PATH);
  ASSERT_NE(lib, nullptr) << platform::LastLoaderErrorText();
  const std::set<std::string> expected = {"EifInit", "EifCreateHandle", "EifFlushEvents",
                                          "EifPutEvent", "EifDestroyHandle"};
  for (const std::string& name : expected) {
    EXPECT_NE(platform::GetProcAddress(lib, name.c_str()), nullptr) << name;
  }
  EXPECT_EQ(platform::GetProcAddress(lib, "_ZN8platform11MachineRootB5cxx11Ev"), nullptr);
  std::set<std::string> defined = DefinedExports(EVENTCONSOLE_SO_PATH);
  if (!defined.empty()) {  // nm is there
    EXPECT_EQ(defined, expected);
  }
  platform::FreeLibrary(lib);
}

}  // namespace
