// The shared library as programs and plug-ins see it: its dynamic symbol table holds exactly the
// MVMA functions, and a process that links it and loads it again has one copy.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform/loader/loader.h"
#include "suite/lib/agentlib/agentlib.h"
#include "tests/support/exports.h"

namespace {

TEST(AgentlibSharedLibrary, ExportsExactlyTheMvmaFunctions) {
  const std::set<std::string> expected = {
      "MVMAInitialize", "MVMAUninitialize", "MVMADelayLoadInitialize", "MVMARegisterModule",
      "MVMAUnregisterModule", "MVMAInitMessagePump", "MVMARunMessagePump", "MVMAStopMessagePump",
      "MVMACreateMessage", "MVMADeleteMessage", "MVMASetMessageData", "MVMASetResponseData",
      "MVMAGetMessageID", "MVMAGetMessageDataSize", "MVMAGetResponseDataSize",
      "MVMAGetMessageData", "MVMAGetResponseData", "MVMAGetMessageDataBuffer",
      "MVMAGetResponseDataBuffer", "MVMAGetSender", "MVMAGetSenderBuffer",
      "MVMAGetSenderUser", "MVMAGetResponseStatus", "MVMASendMessage", "MVMAPostMessage"};
  EXPECT_EQ(testing_support::ExportedSymbols(AGENTLIB_SO_PATH), expected);
}

TEST(AgentlibSharedLibrary, ALoadedLibraryIsTheLinkedCopy) {
  platform::HMODULE lib = platform::LoadLibraryAt(AGENTLIB_SO_PATH);
  ASSERT_NE(lib, nullptr) << platform::LastLoaderErrorText();
  // One copy per process: the loaded entry is the one this program calls.
  EXPECT_EQ(platform::GetProcAddress(lib, "MVMACreateMessage"),
            reinterpret_cast<void*>(&MVMACreateMessage));
  platform::FreeLibrary(lib);
}

}  // namespace
