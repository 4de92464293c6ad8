// The error store keeps one value per thread and forgets threads that end; the message table
// answers the detail values the libraries store.
#include <gtest/gtest.h>

#include <thread>

#include "transfer/common/xfr_error.h"
#include "transfer/common/xfr_error_text.h"
#include "transfer/common/xfr_thread_errors.h"

namespace xfr {
namespace {

TEST(XfrThreadErrorsTest, AThreadThatNeverFailedHasNoValue) {
  CXfrThreadErrors store;
  uint32_t value = 7;
  EXPECT_FALSE(store.Get(&value));
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(store.GetLastErrorExport(&value), XFR_ERR_GENERAL);
  EXPECT_EQ(value, 0xFFFFFFFFu);
  EXPECT_EQ(store.GetLastErrorExport(nullptr), XFR_ERR_BAD_ARGUMENT);
}

TEST(XfrThreadErrorsTest, EachThreadSeesOnlyItsOwnValue) {
  CXfrThreadErrors store;
  store.Set(12030);
  uint32_t other_before = 0, other_after = 0, other_own = 0;
  bool other_had = true;
  std::thread t([&] {
    other_had = store.Get(&other_before);
    store.Set(53);
    store.Get(&other_after);
    store.Set(5);
    store.Get(&other_own);
  });
  t.join();
  EXPECT_FALSE(other_had);
  EXPECT_EQ(other_after, 53u);
  EXPECT_EQ(other_own, 5u);
  uint32_t mine = 0;
  ASSERT_EQ(store.GetLastErrorExport(&mine), XFR_OK);
  EXPECT_EQ(mine, 12030u);
}

TEST(XfrThreadErrorsTest, EndedThreadsLeaveNoEntryAndTwoStoresAreApart) {
  CXfrThreadErrors a;
  CXfrThreadErrors b;
  for (int i = 0; i < 20; ++i) {
    std::thread([&] {
      a.Set(1);
      a.Set(2);  // a second Set of the same thread keeps one entry
      b.Set(3);
    }).join();
  }
  EXPECT_EQ(a.EntryCount(), 0u);
  EXPECT_EQ(b.EntryCount(), 0u);
  a.Set(9);
  uint32_t value = 0;
  EXPECT_FALSE(b.Get(&value));
  a.RemoveThread();
  EXPECT_FALSE(a.Get(&value));
}

TEST(XfrThreadErrorsTest, AStoreDestroyedBeforeItsThreadsEndIsNotTouched) {
  auto store = std::make_unique<CXfrThreadErrors>();
  std::atomic<bool> stored{false}, go{false};
  std::thread t([&] {
    store->Set(4);
    stored = true;
    while (!go) std::this_thread::yield();
  });
  while (!stored) std::this_thread::yield();
  store.reset();
  go = true;
  t.join();  // the thread's clean-up must find the store gone (ASan catches a stale access)
}

TEST(XfrThreadErrorsTest, ConcurrentSettersKeepTheirOwnValues) {
  CXfrThreadErrors store;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (uint32_t k = 0; k < 8; ++k) {
    threads.emplace_back([&, k] {
      for (uint32_t i = 0; i < 500; ++i) {
        store.Set(k * 1000 + i);
        uint32_t v = 0;
        if (!store.Get(&v) || v != k * 1000 + i) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(XfrExceptionTest, CarriesCodeAndDetail) {
  try {
    ThrowXfr(XFR_ERR_NETWORK, 12030);
  } catch (const CXfrExceptionImp& e) {
    EXPECT_EQ(e.Code(), 4u);
    EXPECT_EQ(e.Detail(), 12030u);
  }
}

TEST(XfrErrorTextTest, KnownValuesHaveTheirTextUnknownOnesNone) {
  struct Case {
    uint32_t value;
    const char* text;
  } cases[] = {
      {12030, "The connection with the server was terminated abnormally.\r\n"},
      {12029, "A connection with the server could not be established.\r\n"},
      {12007, "The server name or address could not be resolved.\r\n"},
      {12002, "The operation timed out.\r\n"},
      {53, "The network path was not found.\r\n"},
      {5, "Access is denied.\r\n"},
      {58, "The specified server cannot perform the requested operation.\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(XfrErrorMessageText(c.value), c.text) << c.value;
  EXPECT_EQ(XfrErrorMessageText(12345), "");
  EXPECT_EQ(XfrErrorMessageText(0xFFFFFFFFu), "");
}

}  // namespace
}  // namespace xfr
