// The shared library as the alert bridge sees it: its five exports and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "platform/loader/loader.h"
#include "tests/support/exports.h"

namespace {

TEST(EventConsoleSharedTest, ExportsExactlyItsFunctions) {
  platform::HMODULE lib = platform::LoadLibraryAt(EVENTCONSOLE_SO_PATH);
  ASSERT_NE(lib, nullptr) << platform::LastLoaderErrorText();
  const std::set<std::string> expected = {"EifInit", "EifCreateHandle", "EifFlushEvents",
                                          "EifPutEvent", "EifDestroyHandle"};
  for (const std::string& name : expected) {
    EXPECT_NE(platform::GetProcAddress(lib, name.c_str()), nullptr) << name;
  }
  EXPECT_EQ(testing_support::ExportedSymbols(EVENTCONSOLE_SO_PATH), expected);
  platform::FreeLibrary(lib);
}

}  // namespace
