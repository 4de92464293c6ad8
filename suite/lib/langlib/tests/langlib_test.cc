// langlib through its C interface, over resource libraries built by the tree and loaded by the
// real loader.
#include "suite/lib/langlib/langlib.h"

#include <cstddef>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text/text.h"
#include "platform/ui/dialog_template.h"
#include "tests/support/exports.h"

namespace {

// Drives the MVLD_ calls against real resource libraries and checks return codes, texts and the
// state of the output variables. The fixture points the library search path at the test libraries
// before a test body runs and puts the process environment back afterwards. Tests then register a
// language by owner identifier or base name, read strings or dialogs through the handle, and
// unregister it. Failure cases often start from a non-null or filled output, so that a call which
// leaves it untouched is caught.
constexpr char kOwner[] = "1.3.6.1.4.1.7392.11.1.13.1";

class LanglibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("MORVASK_LIBRARY_PATH");
    had_path_ = old != nullptr;
    // Copied into a string before setenv runs, because the pointer from getenv may not survive a
    // change to that variable.
    if (had_path_) old_path_ = old;
    setenv("MORVASK_LIBRARY_PATH", LANGRES_DIR, 1);
  }
  void TearDown() override {
    if (had_path_) {
      setenv("MORVASK_LIBRARY_PATH", old_path_.c_str(), 1);
    } else {
      // A variable that was absent is removed rather than set to an empty string, which getenv
      // would report as present.
      unsetenv("MORVASK_LIBRARY_PATH");
    }
  }

  // Reads a string through a buffer of exactly `size` bytes. The buffer is filled with 'x', so the
  // terminating zero has to come from the call. A failure becomes "<error>", which no expectation
  // in these tests matches.
  static std::string Text(MVLD_HANDLE h, unsigned id, int size = 999) {
    std::vector<char> buffer(static_cast<size_t>(size), 'x');
    if (MVLD_GetStringResource(h, id, buffer.data(), size) != MVLD_OK) return "<error>";
    return buffer.data();
  }

  bool had_path_ = false;
  std::string old_path_;
};

TEST_F(LanglibTest, ExportsExactlySevenFunctionsAndTheRecordStartsWithTheModule) {
  // Comparing whole sets makes an extra export fail the test just as a missing one does.
  EXPECT_EQ(testing_support::ExportedSymbols(LANGLIB_SO),
            (std::set<std::string>{"MVLD_RegisterLanguageHandle",
                                   "MVLD_RegisterLanguageHandleByName",
                                   "MVLD_UnregisterLanguageHandle", "MVLD_GetStringResource",
                                   "MVLD_GetStringResourceLength", "MVLD_GetDialogResource",
                                   "MVLD_DelayLoadInitialize"}));
  // Offset 0 means that a pointer to the record is also a pointer to its module field.
  EXPECT_EQ(offsetof(MVLD_LANGUAGE_RECORD, hResourceModule), 0u);
  EXPECT_EQ(MVLD_DelayLoadInitialize(), 0);
}

TEST_F(LanglibTest, RegistersByOwnerAndByName) {
  MVLD_HANDLE h = nullptr;
  // otherres.ENU sorts first and belongs to another owner.
  ASSERT_EQ(MVLD_RegisterLanguageHandle(kOwner, "ENU", &h), MVLD_OK);
  EXPECT_EQ(Text(h, 101), "Unknown");
  EXPECT_STREQ(h->languageCode, "ENU");
  // The record's module is the resource library itself.
  platform::HRSRC r = platform::FindResourceA(h->hResourceModule, platform::MAKEINTRESOURCEA(10000),
                                              platform::RT_STRING);
  EXPECT_NE(r, nullptr);
  EXPECT_EQ(MVLD_UnregisterLanguageHandle(&h), MVLD_OK);

  // The lower-case code finds the library too, so the case of a language code does not matter.
  ASSERT_EQ(MVLD_RegisterLanguageHandle("1.3.6.1.4.1.7392.11.1.99", "enu", &h), MVLD_OK);
  EXPECT_EQ(Text(h, 101), "Other");
  EXPECT_EQ(MVLD_UnregisterLanguageHandle(&h), MVLD_OK);

  // Owner identifiers are compared as exact bytes.
  h = reinterpret_cast<MVLD_HANDLE>(1);
  // "013" equals "13" as a number but differs as text, so this owner matches no library.
  EXPECT_EQ(MVLD_RegisterLanguageHandle("1.3.6.1.4.1.7392.11.1.013.1", "ENU", &h),
            MVLD_E_NOT_FOUND);
  // The handle was set to 1 before the failing call, so null here shows that failure clears it.
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(MVLD_RegisterLanguageHandle(kOwner, "FRA", &h), MVLD_E_NOT_FOUND);

  ASSERT_EQ(MVLD_RegisterLanguageHandleByName("testres", "ENG", &h), MVLD_OK);
  EXPECT_EQ(Text(h, 101), "Unknown (ENG)");
  EXPECT_EQ(MVLD_UnregisterLanguageHandle(&h), MVLD_OK);
  // A well-formed base name without a library is "not found", unlike the malformed names that give
  // MVLD_E_PARAMETER.
  EXPECT_EQ(MVLD_RegisterLanguageHandleByName("credwardenres", "ENG", &h), MVLD_E_NOT_FOUND);
  EXPECT_EQ(h, nullptr);
}

TEST_F(LanglibTest, OnlyPlainLanguageCodesAndBaseNamesAreTaken) {
  struct Case {
    const char* code;
    int by_name;  // result for base "testres"
  };
  // Both lookups must give the listed result. "ENU/../ENG" would lead to an existing language if
  // it were resolved as a path, so refusal has to come from the code's form.
  const Case cases[] = {
      {"ENU", MVLD_OK},
      {"enu", MVLD_OK},
      {"ABCDEFGH", MVLD_E_NOT_FOUND},  // eight characters: a plain code that has no library
      {"ABCDEFGHI", MVLD_E_LANGUAGE},
      {"", MVLD_E_LANGUAGE},
      {"../x", MVLD_E_LANGUAGE},
      {"EN\\U", MVLD_E_LANGUAGE},
      {"EN U", MVLD_E_LANGUAGE},
      {".11.1.2", MVLD_E_LANGUAGE},
      {"ENU/../ENG", MVLD_E_LANGUAGE},
      {nullptr, MVLD_E_LANGUAGE},
  };
  for (const Case& c : cases) {
    // A std::string cannot be built from a null pointer, so the null case gets its own label.
    const std::string label = c.code == nullptr ? "(null)" : c.code;
    MVLD_HANDLE h = nullptr;
    EXPECT_EQ(MVLD_RegisterLanguageHandleByName("testres", c.code, &h), c.by_name) << label;
    // Unregistering also sets h back to null, which the check after the owner lookup relies on.
    if (h != nullptr) MVLD_UnregisterLanguageHandle(&h);
    const int by_owner = MVLD_RegisterLanguageHandle(kOwner, c.code, &h);
    EXPECT_EQ(by_owner, c.by_name) << label;
    if (h != nullptr) MVLD_UnregisterLanguageHandle(&h);
  }
  // An empty name, a path separator or a dot makes the base name a bad parameter, even with a
  // valid language code.
  for (const char* base : {"", "../testres", "testres/..", "a.b", "/tmp/testres"}) {
    MVLD_HANDLE h = nullptr;
    EXPECT_EQ(MVLD_RegisterLanguageHandleByName(base, "ENU", &h), MVLD_E_PARAMETER) << base;
  }
  MVLD_HANDLE h = nullptr;
  EXPECT_EQ(MVLD_RegisterLanguageHandle(nullptr, "ENU", &h), MVLD_E_PARAMETER);
  EXPECT_EQ(MVLD_RegisterLanguageHandle(kOwner, "ENU", nullptr), MVLD_E_PARAMETER);
}

TEST_F(LanglibTest, StringsAreCutAndAlwaysTerminated) {
  MVLD_HANDLE h = nullptr;
  ASSERT_EQ(MVLD_RegisterLanguageHandleByName("testres", "ENU", &h), MVLD_OK);
  // The length leaves out the terminator: "abcdefgh" counts 8 but needs a buffer of 9. With 8
  // bytes, seven characters and the zero fit; with 1 byte, just the zero.
  EXPECT_EQ(MVLD_GetStringResourceLength(h, 120), 8);
  EXPECT_EQ(Text(h, 120, 1), "");
  EXPECT_EQ(Text(h, 120, 4), "abc");
  EXPECT_EQ(Text(h, 120, 8), "abcdefg");
  EXPECT_EQ(Text(h, 120, 9), "abcdefgh");

  char buffer[8] = "junk";
  EXPECT_EQ(MVLD_GetStringResource(h, 999, buffer, sizeof(buffer)), MVLD_E_RESOURCE);
  EXPECT_STREQ(buffer, "");
  // -1 marks failure, so it cannot be confused with the length of an empty string.
  EXPECT_EQ(MVLD_GetStringResourceLength(h, 999), -1);
  // A size of 0 has no room even for the terminator, so it is refused instead of cut.
  EXPECT_EQ(MVLD_GetStringResource(h, 120, buffer, 0), MVLD_E_PARAMETER);
  EXPECT_EQ(MVLD_UnregisterLanguageHandle(&h), MVLD_OK);
}

TEST_F(LanglibTest, TextsComeInTheActiveCodePage) {
  MVLD_HANDLE h = nullptr;
  ASSERT_EQ(MVLD_RegisterLanguageHandle(kOwner, "JPN", &h), MVLD_OK);
  // Three characters of three bytes each in UTF-8; the same text takes two bytes each, 6 in all,
  // in Shift-JIS.
  EXPECT_EQ(MVLD_GetStringResourceLength(h, 130), 9);  // UTF-8 by default
  {
    // The handle was registered before this switch, so the conversion follows the code page at the
    // time of the read, not of registration.
    platform::text::ScopedCodePage cp932(platform::text::CP_SHIFT_JIS);
    EXPECT_EQ(MVLD_GetStringResourceLength(h, 130), 6);
    EXPECT_EQ(Text(h, 130), "\x93\xFA\x96\x7B\x8C\xEA");
    // Three bytes would split the second character: only the first fits.
    EXPECT_EQ(Text(h, 130, 4), "\x93\xFA");
  }
  EXPECT_EQ(MVLD_UnregisterLanguageHandle(&h), MVLD_OK);
}

TEST_F(LanglibTest, DialogTemplatesByNumber) {
  MVLD_HANDLE h = nullptr;
  ASSERT_EQ(MVLD_RegisterLanguageHandle(kOwner, "ENU", &h), MVLD_OK);
  const void* resource = nullptr;
  ASSERT_EQ(MVLD_GetDialogResource(h, 114, &resource), MVLD_OK);
  platform::DialogTemplate t;
  ASSERT_TRUE(
      platform::DecodeDialogTemplate(static_cast<const platform::DLGTEMPLATE*>(resource), &t));
  EXPECT_EQ(t.caption, "Select User");
  ASSERT_EQ(t.items.size(), 1u);
  EXPECT_EQ(MVLD_GetDialogResource(h, 115, &resource), MVLD_E_RESOURCE);
  // The earlier success left this pointer non-null, so null shows that the failed lookup cleared
  // it.
  EXPECT_EQ(resource, nullptr);
  EXPECT_EQ(MVLD_GetDialogResource(h, 101, &resource), MVLD_E_RESOURCE);  // a string, not a dialog
  EXPECT_EQ(MVLD_UnregisterLanguageHandle(&h), MVLD_OK);
}

TEST_F(LanglibTest, UnregisterClearsTheHandleAndStaleHandlesAreRefused) {
  MVLD_HANDLE h = nullptr;
  ASSERT_EQ(MVLD_RegisterLanguageHandleByName("testres", "ENU", &h), MVLD_OK);
  // Unregistering clears just the variable passed to it; this second copy keeps the old value.
  MVLD_HANDLE stale = h;
  EXPECT_EQ(MVLD_UnregisterLanguageHandle(&h), MVLD_OK);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(MVLD_UnregisterLanguageHandle(&h), MVLD_E_HANDLE);
  MVLD_HANDLE copy = stale;
  // Passing a copy keeps `stale` unchanged for the reads below, whatever the refused call does to
  // its argument.
  EXPECT_EQ(MVLD_UnregisterLanguageHandle(&copy), MVLD_E_HANDLE);
  char buffer[16];
  EXPECT_EQ(MVLD_GetStringResource(stale, 101, buffer, sizeof(buffer)), MVLD_E_HANDLE);
  EXPECT_EQ(MVLD_GetStringResourceLength(stale, 101), -1);
  const void* resource = nullptr;
  EXPECT_EQ(MVLD_GetDialogResource(stale, 114, &resource), MVLD_E_HANDLE);
  // A null pointer to a handle is a parameter error, while a pointer to a null handle, as above,
  // is a handle error.
  EXPECT_EQ(MVLD_UnregisterLanguageHandle(nullptr), MVLD_E_PARAMETER);
}

TEST_F(LanglibTest, ThreadsRegisterReadAndUnregisterAtOnce) {
  MVLD_HANDLE shared = nullptr;
  ASSERT_EQ(MVLD_RegisterLanguageHandle(kOwner, "ENU", &shared), MVLD_OK);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([shared, t] {
      for (int i = 0; i < 20; ++i) {
        MVLD_HANDLE own = nullptr;
        // Odd threads open ENU, the language of the shared handle, so their unregistering must not
        // disturb reads through it. A failed ASSERT returns from this lambda alone, and the joins
        // below are still reached.
        ASSERT_EQ(MVLD_RegisterLanguageHandleByName("testres", t % 2 ? "ENU" : "ENG", &own),
                  MVLD_OK);
        char buffer[32];
        EXPECT_EQ(MVLD_GetStringResource(shared, 101, buffer, sizeof(buffer)), MVLD_OK);
        EXPECT_STREQ(buffer, "Unknown");
        EXPECT_EQ(MVLD_GetStringResource(own, 101, buffer, sizeof(buffer)), MVLD_OK);
        EXPECT_EQ(MVLD_UnregisterLanguageHandle(&own), MVLD_OK);
      }
    });
  }
  // Joining comes first because the threads read through the shared handle until they end;
  // unregistering earlier would turn those reads into handle errors.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(MVLD_UnregisterLanguageHandle(&shared), MVLD_OK);
}

}  // namespace
