// The shared library as callers load it: exactly its 14 Xfr exports, and a call through them.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "platform/loader/loader.h"
#include "tests/support/exports.h"

namespace {

TEST(XfrapiLibrary, ExportsExactlyTheXfrFunctions) {
  const std::set<std::string> expected = {
      "XfrInitialize",       "XfrClose",           "XfrGetVersion",
      "XfrTransferPackage",  "XfrGetLastUsedNames", "XfrSetLastUsedNames",
      "XfrGetIndexedTypes",  "XfrGetNextAvailableName", "XfrGetHostInfo",
      "XfrUploadSpool",      "XfrDeleteFile",      "XfrGetLastError",
      "XfrNoDownloadOverSlowConnection", "XfrCloseFileshareConn"};
  // A set drops duplicates, so a name listed twice by mistake would shrink it below 14 and fail
  // here.
  EXPECT_EQ(expected.size(), 14u);
  // Set equality fails on an extra export as well as on a missing one.
  EXPECT_EQ(testing_support::ExportedSymbols(XFRAPI_SO_PATH), expected);

  platform::HMODULE lib = platform::LoadLibraryAt(XFRAPI_SO_PATH);
  ASSERT_NE(lib, nullptr) << platform::LastLoaderErrorText();
  auto version = reinterpret_cast<uint32_t (*)()>(platform::GetProcAddress(lib, "XfrGetVersion"));
  auto last_error =
      reinterpret_cast<uint32_t (*)(uint32_t*)>(platform::GetProcAddress(lib, "XfrGetLastError"));
  // Both lookups must succeed before the calls below; an ASSERT ends the test here rather than
  // calling through a null pointer.
  ASSERT_NE(version, nullptr);
  ASSERT_NE(last_error, nullptr);
  EXPECT_EQ(version(), 512u);
  // Starts at 0 so that the 0xFFFFFFFF checked below proves the call wrote it.
  uint32_t value = 0;
  EXPECT_EQ(last_error(&value), 1u);  // this thread never failed
  EXPECT_EQ(value, 0xFFFFFFFFu);
  platform::FreeLibrary(lib);
}

}  // namespace
