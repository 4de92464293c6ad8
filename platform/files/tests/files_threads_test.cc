// Several threads on the same names: share modes, creation races and case variants.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/base.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "tests/support/temp_root.h"

namespace platform {
namespace files {
namespace {

constexpr int kThreads = 6;

TEST(FilesThreadsTest, ExclusiveOpensNeverOverlap) {
  testing_support::TempMachineRoot root;
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> opened{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        FileHandle h = CreateFile("C:\\counter", GENERIC_READ | GENERIC_WRITE, 0, OPEN_ALWAYS);
        if (h == INVALID_FILE_HANDLE) {
          EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
          continue;
        }
        if (holders.fetch_add(1) != 0) overlaps.fetch_add(1);
        opened.fetch_add(1);
        // Read, increment and write back: lost updates would show an overlap too.
        char buf[16] = {};
        uint32_t n = 0;
        ReadFile(h, buf, sizeof buf - 1, &n);
        int value = n > 0 ? std::stoi(std::string(buf, n)) : 0;
        std::string next = std::to_string(value + 1);
        SetFilePointer(h, 0, nullptr, FILE_BEGIN);
        WriteFile(h, next.data(), static_cast<uint32_t>(next.size()), &n);
        SetEndOfFile(h);
        holders.fetch_sub(1);
        EXPECT_TRUE(CloseHandle(h));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  ASSERT_GT(opened.load(), 0);
  std::string contents;
  ASSERT_TRUE(ReadFileContents("C:\\counter", &contents));
  EXPECT_EQ(contents, std::to_string(opened.load()));
}

TEST(FilesThreadsTest, OneCreatorWinsAndCaseVariantsMeet) {
  testing_support::TempMachineRoot root;
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      FileHandle h =
          CreateFile("C:\\only", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, CREATE_NEW);
      if (h != INVALID_FILE_HANDLE) {
        created.fetch_add(1);
        CloseHandle(h);
      } else {
        EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
      }
      // The same name in different cases names one file.
      const std::string name = (t % 2 == 0) ? "C:\\Shared.Name" : "C:\\SHARED.NAME";
      h = CreateFile(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     OPEN_ALWAYS);
      EXPECT_NE(h, INVALID_FILE_HANDLE);
      CloseHandle(h);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  WIN32_FIND_DATA d;
  FindHandle f = FindFirstFile("C:\\shared.*", &d);
  ASSERT_NE(f, INVALID_FIND_HANDLE);
  EXPECT_FALSE(FindNextFile(f, &d));
  FindClose(f);
}

TEST(FilesThreadsTest, ConversionsFromManyThreads) {
  const std::string hyo = "\x95\x5C";
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        std::string utf8, back;
        if (!text::MultiByteToUtf8(text::CP_SHIFT_JIS, hyo, &utf8) ||
            !text::Utf8ToMultiByte(text::CP_SHIFT_JIS, utf8, &back) || back != hyo) {
          failures.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace files
}  // namespace platform
