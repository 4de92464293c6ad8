// The user selection dialog with a fixed network and account source behind the built-in
// NETAPI32, driven as a user would from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "agentui/select_user.h"
#include "agentui/tests/network.h"
#include "platform/loader/loader.h"
#include "platform/net/net.h"
#include "platform/ui/inspect.h"
#include "platform/ui/ui.h"
#include "suite/lib/langlib/langlib.h"
#include "tests/support/poll.h"

namespace agentui {
namespace {

namespace ui = platform::ui;
namespace net = platform::net;

class SelectUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("MORVASK_LIBRARY_PATH", AGENTUI_DIR ":" AGENTUI_DIR "/testlang", 1);
    ASSERT_EQ(MVLD_RegisterLanguageHandleByName("agentui", "ENU", &language_), MVLD_OK);
    fake_ = agentui_test::UseFixedNetwork();
  }
  void TearDown() override {
    agentui_test::DropNetwork();
    if (language_ != nullptr) MVLD_UnregisterLanguageHandle(&language_);
  }

  // Runs the dialog while `drive` acts on it from another thread.
  int RunWith(const std::function<void(platform::HWND)>& drive) {
    std::atomic<bool> done{false};
    std::thread driver([&] {
      platform::HWND dialog = nullptr;
      testing_support::PollUntil([&] {
        for (platform::HWND top : ui::TopLevelWindows()) {
          if (ui::Snapshot(top).find("Select User") != std::string::npos) dialog = top;
        }
        return dialog != nullptr || done.load();
      });
      if (dialog != nullptr) drive(dialog);
    });
    int result = SelectUserDialog(nullptr, language_);
    done = true;
    driver.join();
    return result;
  }

  MVLD_HANDLE language_ = nullptr;
  std::shared_ptr<net::FakeNetwork> fake_;
};

TEST_F(SelectUserTest, DomainAccountsThenOk) {
  std::string seen;
  int result = RunWith([&](platform::HWND dialog) {
    seen = ui::Snapshot(dialog);
    // Sorted by name as lstrcmpA sorts: alice, bob, LocalSystem.
    ASSERT_TRUE(ui::SelectLine(dialog, 1163, 0));
    ASSERT_TRUE(ui::PressOk(dialog));
  });
  EXPECT_EQ(result, 1) << seen;
  EXPECT_NE(seen.find("alice (Alice Doe)"), std::string::npos) << seen;
  EXPECT_NE(seen.find("LocalSystem"), std::string::npos) << seen;
  EXPECT_STREQ(LastSelectUserResult().domain.c_str(), "DOM");
  EXPECT_EQ(LastSelectUserResult().domain_kind, 1);
  EXPECT_STREQ(LastSelectUserResult().user.c_str(), "alice");
  EXPECT_STREQ(LastSelectUserResult().full_name.c_str(), "Alice Doe");
}

TEST_F(SelectUserTest, NoControllerGivesAnEmptyListAndOkStaysDisabled) {
  fake_->controllers.clear();
  std::string seen;
  int result = RunWith([&](platform::HWND dialog) {
    seen = ui::Snapshot(dialog);
    EXPECT_FALSE(ui::SelectLine(dialog, 1163, 0));
    ASSERT_TRUE(ui::PressCancel(dialog));
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(seen.find("LocalSystem"), std::string::npos) << seen;
}

TEST_F(SelectUserTest, EmptyProvidersStillListTheComputerAndDoubleClickAccepts) {
  fake_->providers.clear();
  int result = RunWith([&](platform::HWND dialog) {
    // Only the computer's line: its (empty) account source ended well, so "LocalSystem".
    ASSERT_TRUE(ui::DoubleClickLine(dialog, 1163, 0));
  });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(LastSelectUserResult().domain_kind, 3);
  EXPECT_STREQ(LastSelectUserResult().domain.c_str(), "HOST");
  EXPECT_STREQ(LastSelectUserResult().user.c_str(), "LocalSystem");
}

TEST_F(SelectUserTest, LongNamesAreCutWithinTheirBuffers) {
  fake_->servers["\\\\DC1"] = {{std::string(3000, 'n'), std::string(5000, 'f'), "", 1}};
  int result = RunWith([&](platform::HWND dialog) {
    ASSERT_TRUE(ui::SelectLine(dialog, 1163, 1));
    ASSERT_TRUE(ui::PressOk(dialog));
  });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(std::string(LastSelectUserResult().user.c_str()), std::string(998, 'n'));
  EXPECT_EQ(std::string(LastSelectUserResult().full_name.c_str()), std::string(998, 'f'));
}

TEST_F(SelectUserTest, MissingLibraryFunctionOrTemplateGiveMinusOne) {
  platform::RegisterBuiltinLibrary("NETAPI32.DLL", {});
  EXPECT_EQ(SelectUserDialog(nullptr, language_), -1);
  auto symbols = net::Netapi32Symbols();
  symbols.erase("NetApiBufferFree");
  platform::RegisterBuiltinLibrary("NETAPI32.DLL", symbols);
  EXPECT_EQ(SelectUserDialog(nullptr, language_), -1);
  net::RegisterNetapiBuiltins();
  // No language, a language without the template, a handle already given back.
  EXPECT_EQ(SelectUserDialog(nullptr, nullptr), -1);
  MVLD_HANDLE other = nullptr;
  ASSERT_EQ(MVLD_RegisterLanguageHandleByName("agentui", "DEU", &other), MVLD_OK);
  EXPECT_EQ(SelectUserDialog(nullptr, other), -1);
  MVLD_HANDLE stale = other;
  ASSERT_EQ(MVLD_UnregisterLanguageHandle(&other), MVLD_OK);
  EXPECT_EQ(SelectUserDialog(nullptr, stale), -1);
}

}  // namespace
}  // namespace agentui
