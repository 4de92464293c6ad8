// The shared library as callers see it: its nine exports, nothing else, and a working call path.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "platform/loader/loader.h"
#include "tests/mgmtserver/mgmt_server.h"
#include "tests/support/exports.h"
#include "tests/support/temp_root.h"
#include "transfer/srvlink/srvlink.h"

namespace {

TEST(SrvlinkSharedLibraryTest, ExportsExactlyTheMvmsFunctions) {
  platform::HMODULE lib = platform::LoadLibraryAt(SRVLINK_SO_PATH);
  ASSERT_NE(lib, nullptr) << platform::LastLoaderErrorText();
  const char* exports[] = {"MVMSInitialize", "MVMSConnect",        "MVMSDisconnect",
                           "MVMSGetVersion", "MVMSGetPackageName", "MVMSSendPackage",
                           "MVMSDownloadFile", "MVMSCleanup",      "MVMSGetLastError"};
  for (const char* name : exports) EXPECT_NE(platform::GetProcAddress(lib, name), nullptr) << name;
  // Internals, the shared transfer code and the libraries built into it stay hidden.
  EXPECT_EQ(testing_support::ExportedSymbols(SRVLINK_SO_PATH),
            std::set<std::string>(std::begin(exports), std::end(exports)));
  platform::FreeLibrary(lib);
}

TEST(SrvlinkSharedLibraryTest, AsksTheServerForItsVersion) {
  testing_support::TempMachineRoot root;
  mgmtserver::StandIn::Options options;
  options.root = root.path() + "/server";
  mgmtserver::StandIn server(options);
  ASSERT_TRUE(server.Start());
  ASSERT_EQ(MVMSInitialize(0, nullptr), XFR_OK);
  MVMSConnection c = nullptr;
  ASSERT_EQ(MVMSConnect(server.Url().c_str(), nullptr, nullptr, &c), XFR_OK);
  uint16_t major = 0, minor = 0;
  EXPECT_EQ(MVMSGetVersion(c, &major, &minor), XFR_OK);
  EXPECT_EQ(major, 2);
  EXPECT_EQ(minor, 10);
  EXPECT_EQ(MVMSDisconnect(c), XFR_OK);
  EXPECT_EQ(MVMSCleanup(), XFR_OK);
  EXPECT_EQ(server.RequestLines(),
            std::vector<std::string>{"GET /mvms?MVMSCommand=GetVersion HTTP/1.0"});
}

}  // namespace
