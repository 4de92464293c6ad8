// tokenprov's PIN dialog and the interactive branches of its log-on: the PIN query comes on an
// RPC thread (here a thread of the test), finds no cached PIN and asks through the dialog, which
// runs modally on that thread from the agent's English template; the test answers it through the
// dialog layer's driver as a user would. The token is a SoftHSM2 token behind the test module.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/agent/host_services.h"
#include "auth/agent/libraries.h"
#include "auth/agent/settings.h"
#include "auth/agent/tests/agent_harness.h"
#include "auth/client/credwarden_result.h"
#include "platform/clock/clock.h"
#include "platform/loader/loader.h"
#include "platform/ui/draw.h"
#include "platform/ui/inspect.h"
#include "platform/ui/ui.h"
#include "tests/pkcs11mod/softhsm_token.h"
#include "tests/support/poll.h"
#include "tests/support/temp_root.h"

namespace {

using credwarden::testing::AgentHarness;
using testing_support::P11Module;

constexpr char kOid[] = "1.3.6.1.4.1.7392.11.1.24.30.25";
constexpr char kCaption[] = "Morvask - PIN Code";
constexpr char kBoxTitle[] = "Morvask Authentication Agent";
constexpr char kFatalTitle[] = "Morvask Authentication Agent: Fatal Error";
constexpr int kPinField = 1000;
constexpr int kTokenList = 1125;

std::mutex g_log_mutex;
std::vector<std::string> g_log;
void CaptureLog(int level, const char* text) {
  {
    std::lock_guard<std::mutex> hold(g_log_mutex);
    g_log.push_back(text);
  }
  credwarden::HostServices()->host_log(level, text);
}
bool Logged(const std::string& line) {
  std::lock_guard<std::mutex> hold(g_log_mutex);
  for (const auto& l : g_log)
    if (l == line) return true;
  return false;
}
bool LogMentions(const std::string& text) {
  std::lock_guard<std::mutex> hold(g_log_mutex);
  for (const auto& l : g_log)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

std::string TitleOf(platform::HWND window) {
  char text[128] = {};
  platform::GetWindowTextA(window, text, sizeof text);
  return text;
}

// The top-level window of this process with `title`, once there is one; null after the deadline.
platform::HWND WaitForWindow(const std::string& title) {
  platform::HWND found = nullptr;
  testing_support::PollUntil([&] {
    for (platform::HWND w : platform::ui::TopLevelWindows())
      if (platform::IsWindow(w) && TitleOf(w) == title) found = w;
    return found != nullptr;
  });
  return found;
}

bool WaitGone(platform::HWND window) {
  return testing_support::PollUntil([&] { return !platform::IsWindow(window); });
}

// A PIN query on a thread of its own, as the agent's RPC threads make it.
class Query {
 public:
  Query(credwarden_provider* provider, credwarden_function_entry* entry, credwarden_client* client)
      : thread_([=, this] {
          result_.store(entry->function(provider, client, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
          done_.store(true);
        }) {}
  ~Query() { thread_.join(); }
  // The query's result once it has returned; 99 when it does not return before the deadline.
  uint32_t Result() {
    if (!testing_support::PollUntil([&] { return done_.load(); })) return 99;
    return result_.load();
  }
  bool done() const { return done_.load(); }

 private:
  std::atomic<bool> done_{false};
  std::atomic<uint32_t> result_{0};
  std::thread thread_;
};

class PinDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [label, pin] : Tokens()) ASSERT_TRUE(tokens_.AddToken(label, pin));
    {
      std::lock_guard<std::mutex> hold(g_log_mutex);
      g_log.clear();
    }
    module_ = std::make_unique<P11Module>(std::string(P11TEST_DIR) + "/p11test.so");
    ASSERT_TRUE(module_->ok());
    P11Module& m = *module_;
    m.Reset();
    ASSERT_EQ(m.Fn<CK_C_Initialize>("C_Initialize")(nullptr), CKR_OK);
    for (const auto& [label, pin] : Tokens()) {
      const CK_SLOT_ID slot = m.SlotOfLabel(label);
      ASSERT_NE(slot, 0u) << label;
      slots_[label] = slot;
      CK_SESSION_HANDLE session = m.OpenUserSession(slot, pin);
      ASSERT_NE(session, 0u);
      ASSERT_NE(m.GenerateRsa(session, 1024, {0x01}, "key one"), 0u);
    }
    slot_ = m.SlotOfLabel("card-a");
    m.Fn<CK_C_Finalize>("C_Finalize")(nullptr);
    m.Reset();

    services_ = *credwarden::HostServices();
    services_.host_log = CaptureLog;
    credwarden::ResetSettings();
    ASSERT_TRUE(agent_.started());
    agent_.RunOnMain([&] {
      credwarden::RereadSettings(
          {[&](const char* oid) -> std::optional<std::string> {
             if (std::string(oid) == kOid) return std::string("p11test.dll");
             return std::nullopt;
           },
           [](const char*, const std::string&) { return true; }});
    });
    library_ = platform::LoadLibrary("tokenprov.dll");
    ASSERT_NE(library_, nullptr) << platform::LastLoaderErrorText();
    auto initialize = reinterpret_cast<credwarden_initialize_provider_fn>(
        platform::GetProcAddress(library_, "InitializeProvider"));
    auto load = reinterpret_cast<credwarden_load_provider_fn>(
        platform::GetProcAddress(library_, "LoadProviderPlugin"));
    ASSERT_TRUE(initialize && load);
    ASSERT_TRUE(credwarden::LoadLanguageLibrary("credwardenres", "ENG"))
        << platform::LastLoaderErrorText();
    agent_.RunOnMain([&] {
      ASSERT_EQ(initialize(&services_), 1);
      provider_ = load(&token_state_);
      query_ = provider_->find(provider_, "credwarden_query_pin");
    });
    ASSERT_NE(provider_, nullptr);
    ASSERT_NE(query_, nullptr);
    ASSERT_TRUE(testing_support::PollUntil([&] { return Status() & 0x02; })) << "token seen";
  }
  // The tokens (label, user PIN), each with an RSA key.
  virtual std::vector<std::pair<std::string, std::string>> Tokens() { return {{"card-a", "1234"}}; }

  void TearDown() override {
    Unload();
    if (library_) platform::FreeLibrary(library_);
    credwarden::UnloadLanguageLibrary();
  }
  void Unload() {
    if (!provider_) return;
    agent_.RunOnMain([&] { provider_->unload(provider_); });
    provider_ = nullptr;
  }

  std::unique_ptr<Query> Ask() { return std::make_unique<Query>(provider_, query_, &client_); }
  uint32_t Status() {
    uint32_t status = 0;
    agent_.RunOnMain([&] {
      credwarden::CallProviderFunction("credwarden_getstatus", provider_, nullptr, 0,
                                       reinterpret_cast<uintptr_t>(&status));
    });
    return status;
  }
  uint32_t Provide(const char* pin) {
    uint32_t rv = 0;
    agent_.RunOnMain([&] {
      rv = credwarden::CallProviderFunction("credwarden_provide_pincode", provider_, nullptr, 0,
                                            slot_, reinterpret_cast<uintptr_t>(pin));
    });
    return rv;
  }
  // Types `pin` into the open dialog and presses OK.
  void Answer(platform::HWND dialog, const std::string& pin) {
    ASSERT_TRUE(platform::ui::Type(dialog, kPinField, pin));
    ASSERT_TRUE(platform::ui::PressOk(dialog));
  }
  // Waits for the PIN state machine's message box, checks its text and closes it.
  void ExpectMessageBox(uint32_t message) {
    platform::HWND box = WaitForWindow(kBoxTitle);
    ASSERT_NE(box, nullptr) << "message " << message;
    EXPECT_EQ(platform::ui::ReadControlText(box, 0xFFFF),
              credwarden::HostServices()->host_get_message_text(message));
    ASSERT_TRUE(platform::ui::PressOk(box));
    EXPECT_TRUE(WaitGone(box));
  }

  testing_support::TempMachineRoot root_;
  testing_support::SoftHsmTokens tokens_{root_.path()};
  std::unique_ptr<P11Module> module_;
  AgentHarness agent_;
  credwarden_host_services services_{};
  credwarden_token_state token_state_{};
  platform::HMODULE library_ = nullptr;
  credwarden_provider* provider_ = nullptr;
  credwarden_function_entry* query_ = nullptr;
  credwarden_client client_{};
  CK_SLOT_ID slot_ = 0;
  std::map<std::string, CK_SLOT_ID> slots_;  // by token label
};

// The dialog as the agent's English resources make it, filled by the plug-in; the PIN typed
// logs the slot in and is never written to the log.
TEST_F(PinDialogTest, AsksForThePinAndLogsTheChosenSlotIn) {
  auto query = Ask();
  platform::HWND dialog = WaitForWindow(kCaption);
  ASSERT_NE(dialog, nullptr);
  const std::string shot = platform::ui::Snapshot(dialog);
  for (const char* text :
       {"PIN code for this smart card:", "Hardware slot to use:", "OK", "Cancel"})
    EXPECT_NE(shot.find(text), std::string::npos) << text << "\n" << shot;
  EXPECT_EQ(platform::SendDlgItemMessageA(dialog, kTokenList, platform::CB_GETCOUNT, 0, 0), 1);
  EXPECT_EQ(platform::SendDlgItemMessageA(dialog, kTokenList, platform::CB_GETCURSEL, 0, 0), 0);
  char line[64] = {};
  platform::SendDlgItemMessageA(dialog, kTokenList, platform::CB_GETLBTEXT, 0,
                                reinterpret_cast<platform::LPARAM>(line));
  EXPECT_EQ(std::string(line), "card-a" + std::string(26, ' ')) << "the label's 32 characters";
  EXPECT_EQ(platform::SendDlgItemMessageA(dialog, kPinField, platform::EM_GETLIMITTEXT, 0, 0), 256);
  EXPECT_EQ(platform::GetForegroundWindow(), dialog);
  platform::RECT rect;
  ASSERT_TRUE(platform::GetWindowRect(dialog, &rect));
  EXPECT_EQ(rect.left, 512 - (rect.right - rect.left) / 2) << "in the middle of the screen";
  EXPECT_EQ(module_->Calls("C_Login"), 0u);

  Answer(dialog, "1234");
  EXPECT_EQ(query->Result(), CREDWARDEN_OK);
  EXPECT_TRUE(WaitGone(dialog));
  EXPECT_EQ(module_->Calls("C_Login"), 1u);
  EXPECT_EQ(Status() & 0x04u, 0x04u) << "logged in";
  EXPECT_EQ(client_.provider_word, slot_ + 1);
  EXPECT_TRUE(Logged("session_cache_assign_pin: no pincode for this session, asking"));
  EXPECT_TRUE(Logged("session_cache_assign_pin: AskLoginSession ret 1"));
  EXPECT_FALSE(LogMentions("1234")) << "the PIN is never logged";

  // Logged in: the next query asks nothing.
  EXPECT_EQ(Ask()->Result(), CREDWARDEN_OK);
  EXPECT_EQ(module_->Calls("C_Login"), 1u);
}

TEST_F(PinDialogTest, WrongPinShowsMessage57AndAsksAgain) {
  auto query = Ask();
  platform::HWND dialog = WaitForWindow(kCaption);
  ASSERT_NE(dialog, nullptr);
  Answer(dialog, "0000");
  ExpectMessageBox(57);
  EXPECT_TRUE(Logged("session_cache_assign_pin: pin is incrorrect/invalid"));
  platform::HWND again = WaitForWindow(kCaption);
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(query->done());
  Answer(again, "1234");
  EXPECT_EQ(query->Result(), CREDWARDEN_OK);
  EXPECT_EQ(module_->Calls("C_Login"), 2u) << "the wrong PIN was tried once, not again";
}

// The card refuses the PIN for good: a message, the query fails, the PIN is dropped.
TEST_F(PinDialogTest, LockedAndExpiredPinsAreToldAndEndTheQuery) {
  struct Case {
    const char* name;
    CK_RV injected;
    uint32_t message;
    uint32_t result;
  };
  const Case cases[] = {
      {"locked", CKR_PIN_LOCKED, 56, CREDWARDEN_PIN_LOCKED},
      {"expired", CKR_PIN_EXPIRED, 55, 26},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    module_->Reset();
    module_->InjectLogin(c.injected, 1);
    auto query = Ask();
    platform::HWND dialog = WaitForWindow(kCaption);
    ASSERT_NE(dialog, nullptr);
    Answer(dialog, "1234");
    ExpectMessageBox(c.message);
    EXPECT_EQ(query->Result(), c.result);
    EXPECT_EQ(module_->Calls("C_Login"), 1u);
    EXPECT_EQ(Status() & 0x04u, 0u);
  }
  // The refused PIN was not kept: the next query asks again.
  auto query = Ask();
  platform::HWND dialog = WaitForWindow(kCaption);
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(platform::ui::PressCancel(dialog));
  EXPECT_EQ(query->Result(), CREDWARDEN_NOT_LOGGED_IN);
}

TEST_F(PinDialogTest, EmptyPinKeepsTheDialogOpenAndCancelAnswers6) {
  auto query = Ask();
  platform::HWND dialog = WaitForWindow(kCaption);
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(platform::ui::PressOk(dialog));
  platform::ui::Snapshot(dialog);  // a round trip through the dialog's thread
  EXPECT_TRUE(platform::IsWindow(dialog));
  EXPECT_FALSE(query->done());
  EXPECT_EQ(module_->Calls("C_Login"), 0u);
  ASSERT_TRUE(platform::ui::PressCancel(dialog));
  EXPECT_EQ(query->Result(), CREDWARDEN_NOT_LOGGED_IN);
  EXPECT_TRUE(Logged("AskPincode: ID_CANCEL"));
  EXPECT_TRUE(Logged("session_cache_assign_pin: AskLoginSession ret 0"));
}

TEST_F(PinDialogTest, TokenRemovalClosesTheDialog) {
  auto query = Ask();
  platform::HWND dialog = WaitForWindow(kCaption);
  ASSERT_NE(dialog, nullptr);
  module_->SetPresent(static_cast<uint32_t>(slot_), false);
  EXPECT_EQ(query->Result(), CREDWARDEN_NOT_LOGGED_IN);
  EXPECT_TRUE(WaitGone(dialog));
  EXPECT_EQ(module_->Calls("C_Login"), 0u);
}

// The PIN handed over by the logon hook answers the open dialog.
TEST_F(PinDialogTest, PinFromTheLogonHookClosesTheDialog) {
  auto query = Ask();
  platform::HWND dialog = WaitForWindow(kCaption);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(Provide("1234"), CREDWARDEN_OK);
  EXPECT_EQ(query->Result(), CREDWARDEN_OK);
  EXPECT_TRUE(WaitGone(dialog));
  EXPECT_TRUE(Logged("session_cache_assign_pin: closing win"));
  EXPECT_EQ(module_->Calls("C_Login"), 1u) << "the query uses the slot the hook logged in";
}

TEST_F(PinDialogTest, UnloadWithTheDialogOpenCancelsIt) {
  auto query = Ask();
  platform::HWND dialog = WaitForWindow(kCaption);
  ASSERT_NE(dialog, nullptr);
  Unload();
  // The unload waited for the query to leave the provider, which it does only after its dialog
  // has gone (the query thread itself may not yet have stored its result).
  EXPECT_FALSE(platform::IsWindow(dialog)) << "the unload did not wait for the query";
  EXPECT_NE(query->Result(), CREDWARDEN_OK);
}

// Without the template the user is told, and the query fails at once: it does not wait for a box
// that nobody may answer. The release of the slot side ends a box still open.
TEST_F(PinDialogTest, NoTemplateIsToldAndCountsAsCancelledAtOnce) {
  credwarden::UnloadLanguageLibrary();
  EXPECT_EQ(Ask()->Result(), CREDWARDEN_NOT_LOGGED_IN);
  platform::HWND box = WaitForWindow(kFatalTitle);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(platform::ui::ReadControlText(box, 0xFFFF),
            "Could not load language dialog, contact your administrator");
  EXPECT_EQ(Ask()->Result(), CREDWARDEN_NOT_LOGGED_IN) << "while the notice is open";
  ASSERT_TRUE(platform::ui::PressOk(box));
  EXPECT_TRUE(WaitGone(box));

  EXPECT_EQ(Ask()->Result(), CREDWARDEN_NOT_LOGGED_IN);
  box = WaitForWindow(kFatalTitle);
  ASSERT_NE(box, nullptr);
  Unload();
  EXPECT_FALSE(platform::IsWindow(box));
}

class TwoCardsTest : public PinDialogTest {
 protected:
  std::vector<std::pair<std::string, std::string>> Tokens() override {
    return {{"card-a", "1234"}, {"card-b", "5678"}};
  }
};

// Both cards are offered, the one the search found first; the card the user picks instead is the
// one logged in and becomes the client's.
TEST_F(TwoCardsTest, TheCardChosenInTheListIsLoggedIn) {
  auto query = Ask();
  platform::HWND dialog = WaitForWindow(kCaption);
  ASSERT_NE(dialog, nullptr);
  std::vector<std::string> lines;
  const auto count =
      platform::SendDlgItemMessageA(dialog, kTokenList, platform::CB_GETCOUNT, 0, 0);
  for (int i = 0; i < count; ++i) {
    char line[64] = {};
    platform::SendDlgItemMessageA(dialog, kTokenList, platform::CB_GETLBTEXT, i,
                                  reinterpret_cast<platform::LPARAM>(line));
    lines.push_back(std::string(line).substr(0, 6));
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0], lines[1]);
  const std::string other = lines[1];
  ASSERT_TRUE(platform::ui::SelectLine(dialog, kTokenList, 1));
  Answer(dialog, other == "card-a" ? "1234" : "5678");
  EXPECT_EQ(query->Result(), CREDWARDEN_OK);
  EXPECT_EQ(client_.provider_word, slots_[other] + 1);
  EXPECT_EQ(module_->Calls("C_Login"), 1u);
}

// The picture the template names is a bitmap of the same resource library.
TEST(PinDialogResources, TemplateNamesTheCardBitmapOfItsLibrary) {
  testing_support::TempMachineRoot root;
  platform::HMODULE library = platform::LoadLibrary("credwardenres.ENG");
  ASSERT_NE(library, nullptr) << platform::LastLoaderErrorText();
  platform::HRSRC found = platform::FindResourceA(library, platform::MAKEINTRESOURCEA(101),
                                                  platform::RT_DIALOG);
  ASSERT_NE(found, nullptr);
  platform::DialogTemplate t;
  ASSERT_TRUE(platform::DecodeDialogTemplate(
      platform::LockResource(platform::LoadResource(library, found)),
      platform::SizeofResource(library, found), &t));
  EXPECT_EQ(t.cx, 260);
  EXPECT_EQ(t.cy, 79);
  std::map<int, std::string> classes;
  for (const auto& item : t.items) classes[item.id == 0xFFFF ? -1 : item.id] = item.class_name;
  EXPECT_EQ(classes, (std::map<int, std::string>{{-1, "Static"}, {1, "Button"}, {2, "Button"},
                                                 {1000, "Edit"}, {1003, "Static"},
                                                 {1125, "ComboBox"}, {1126, "Static"}}));
  platform::HBITMAP bitmap = platform::LoadBitmapA(library, platform::MAKEINTRESOURCEA(126));
  ASSERT_NE(bitmap, nullptr);
  platform::DeleteObject(bitmap);
  platform::FreeLibrary(library);
}

// No input for three minutes: the dialog closes itself and the query fails with 6. The dialog's
// timer runs on the process's clock, replaced here by a manual one.
TEST_F(PinDialogTest, ThreeMinutesWithoutInputCloseTheDialog) {
  platform::ManualClock clock;
  platform::ScopedClockForTesting use_clock(&clock);
  auto query = Ask();
  platform::HWND dialog = WaitForWindow(kCaption);
  ASSERT_NE(dialog, nullptr);
  clock.Advance(179999);
  platform::ui::Snapshot(dialog);
  EXPECT_TRUE(platform::IsWindow(dialog));
  EXPECT_FALSE(query->done());
  clock.Advance(1);
  EXPECT_EQ(query->Result(), CREDWARDEN_NOT_LOGGED_IN);
  EXPECT_TRUE(WaitGone(dialog));
  EXPECT_TRUE(Logged("AskPincode: Timer expired..."));
}

}  // namespace
