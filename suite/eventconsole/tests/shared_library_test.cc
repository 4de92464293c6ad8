// The shared library as the alert bridge sees it: its five exports and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "platform/loader/loader.h"

namespace {

// The names a shared library defines in its dynamic symbol table, as the host's nm lists them.
std::set<std::string> DefinedExports(const std::string& path) {
  std::set<std::string> names;
  std::string command = "nm -D --defined-only '" + path + "' 2>/dev/null";
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return names;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string text(line);
    size_t blank = text.find_last_of(' ');
    if (blank == std::string::npos) continue;
    std::string type = text.size() > 2 ? text.substr(text.size() > blank ? blank - 1 : 0, 1) : "";
    std::string name = text.substr(blank + 1);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    if (type == "T" || type == "W" || type == "D" || type == "B" || type == "V" || type == "R") {
      names.insert(name);
    }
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
    std::set<std::string> ours;
    for (const std::string& n : defined) {
      if (n.rfind("_init", 0) != 0 && n.rfind("_fini", 0) != 0) ours.insert(n);
    }
    EXPECT_EQ(ours, expected);
  }
  platform::FreeLibrary(lib);
}

}  // namespace
