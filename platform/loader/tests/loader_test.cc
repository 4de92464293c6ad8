#include "platform/loader/loader.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/base.h"
#include "platform/version/version.h"
#include "tests/support/temp_root.h"

namespace platform {
namespace {

using AddFn = int (*)(int, int);

void CopyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
}

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("MORVASK_LIBRARY_PATH");
    had_path_ = old != nullptr;
    if (had_path_) old_path_ = old;
    dir_a_ = root_.path() + "/libs-a";
    dir_b_ = root_.path() + "/libs-b";
    ASSERT_TRUE(MakeDirectories(dir_a_));
    ASSERT_TRUE(MakeDirectories(dir_b_));
    // Mixed case on disk; the Windows name asks in another case.
    CopyFile(PROBE_SO, dir_a_ + "/libExcHookTest.so");
    CopyFile(PROBE_SO, dir_b_ + "/plainprobe.so");
    std::ofstream(dir_b_ + "/libbogus.so") << "not a library";
    setenv("MORVASK_LIBRARY_PATH", (dir_a_ + ":" + dir_b_).c_str(), 1);
  }
  void TearDown() override {
    if (had_path_) {
      setenv("MORVASK_LIBRARY_PATH", old_path_.c_str(), 1);
    } else {
      unsetenv("MORVASK_LIBRARY_PATH");
    }
  }

  testing_support::TempMachineRoot root_;
  std::string dir_a_, dir_b_;
  bool had_path_ = false;
  std::string old_path_;
};

TEST_F(LoaderTest, FindsWindowsNamesInTheLibraryFolders) {
  HMODULE m = LoadLibrary("exchooktest.dll");
  ASSERT_NE(m, nullptr) << LastLoaderErrorText();
  auto add = reinterpret_cast<AddFn>(GetProcAddress(m, "ProbeAdd"));
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add(2, 3), 5);
  EXPECT_EQ(GetModuleFileName(m), dir_a_ + "/libExcHookTest.so");
  EXPECT_EQ(GetProcAddress(m, "NoSuchFunction"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

  // Without "lib" and without an extension.
  HMODULE p = LoadLibrary("PLAINPROBE");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(GetModuleFileName(p), dir_b_ + "/plainprobe.so");
  EXPECT_TRUE(FreeLibrary(p));
  EXPECT_TRUE(FreeLibrary(m));
}

TEST_F(LoaderTest, FileNameOfAnAddressNamesTheLibraryThatHoldsIt) {
  HMODULE m = LoadLibrary("exchooktest.dll");
  ASSERT_NE(m, nullptr) << LastLoaderErrorText();
  void* add = GetProcAddress(m, "ProbeAdd");
  EXPECT_EQ(GetModuleFileNameOfAddress(add), dir_a_ + "/libExcHookTest.so");
  // The program's own code names the program.
  EXPECT_EQ(GetModuleFileNameOfAddress(reinterpret_cast<const void*>(&CopyFile)),
            GetModuleFileName(nullptr));
  EXPECT_EQ(GetModuleFileNameOfAddress(nullptr), "");
  EXPECT_TRUE(FreeLibrary(m));
}

TEST_F(LoaderTest, SameLibraryTwiceIsOneModuleCountedTwice) {
  HMODULE a = LoadLibrary("ExcHookTest.DLL");
  HMODULE b = LoadLibrary("exchooktest");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_TRUE(FreeLibrary(a));
  EXPECT_NE(GetProcAddress(b, "ProbeAdd"), nullptr);  // still loaded
  EXPECT_TRUE(FreeLibrary(b));
  EXPECT_FALSE(FreeLibrary(b));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(GetProcAddress(b, "ProbeAdd"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(LoaderTest, RefusesAnythingButAPlainName) {
  const char* refused[] = {"",  "../libs-a/exchooktest.dll", "libs-a/exchooktest.dll",
                           "C:\\Suite\\Common\\exchook.dll", "C:exchook.dll", ".exchooktest.dll",
                           ".."};
  for (const char* name : refused) {
    SetLastError(0);
    EXPECT_EQ(LoadLibrary(name), nullptr) << name;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME) << name;
  }
  EXPECT_EQ(LoadLibrary(nullptr), nullptr);
  std::string absolute = dir_a_ + "/libExcHookTest.so";
  EXPECT_EQ(LoadLibrary(absolute.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

TEST_F(LoaderTest, MissingAndBrokenLibraries) {
  EXPECT_EQ(LoadLibrary("nosuchlib.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(LoadLibrary("bogus.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_FALSE(LastLoaderErrorText().empty());
}

TEST_F(LoaderTest, RelativeSearchFoldersAreIgnored) {
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof(old_cwd)), nullptr);
  ASSERT_EQ(chdir(root_.path().c_str()), 0);
  setenv("MORVASK_LIBRARY_PATH", "libs-a::.", 1);
  EXPECT_EQ(LoadLibrary("exchooktest.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  auto folders = LibrarySearchPath();
  ASSERT_EQ(folders.size(), 1u);  // only the program's own folder
  ASSERT_EQ(chdir(old_cwd), 0);
}

TEST_F(LoaderTest, LoadAtAFolderTheCallerResolved) {
  HMODULE m = LoadLibraryAt(dir_a_ + "/exchooktest.dll");
  ASSERT_NE(m, nullptr);
  EXPECT_NE(GetProcAddress(m, "ProbeName"), nullptr);
  HMODULE exact = LoadLibraryAt(dir_b_ + "/plainprobe.so");
  ASSERT_NE(exact, nullptr);
  // Only that folder is searched.
  EXPECT_EQ(LoadLibraryAt(dir_b_ + "/exchooktest.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(LoadLibraryAt("libs-a/exchooktest.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  FreeLibrary(m);
  FreeLibrary(exact);
}

TEST_F(LoaderTest, ProgramFolderIsSearchedLast) {
  unsetenv("MORVASK_LIBRARY_PATH");
  // The build puts libmvloaderprobe.so beside this test program.
  HMODULE m = LoadLibrary("MvLoaderProbe.dll");
  ASSERT_NE(m, nullptr) << LastLoaderErrorText();
  std::string exe = GetModuleFileName(nullptr);
  EXPECT_EQ(GetModuleFileName(m), exe.substr(0, exe.rfind('/')) + "/libmvloaderprobe.so");
  FreeLibrary(m);
}

int FakeHelper(int x) { return x * 2; }

TEST_F(LoaderTest, BuiltinLibrariesComeBeforeFiles) {
  RegisterBuiltinLibrary("exchooktest.dll", {{"Helper", reinterpret_cast<void*>(&FakeHelper)}});
  HMODULE b = LoadLibrary("ExcHookTest");
  ASSERT_NE(b, nullptr);
  auto fn = reinterpret_cast<int (*)(int)>(GetProcAddress(b, "Helper"));
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(21), 42);
  EXPECT_EQ(GetProcAddress(b, "helper"), nullptr);  // symbol names keep their case
  EXPECT_EQ(GetProcAddress(b, "ProbeAdd"), nullptr);
  EXPECT_EQ(GetModuleFileName(b), "");
  RegisterBuiltinLibrary("EXCHOOKTEST", {});
  // The file is found again; the module loaded before keeps its symbols until freed.
  HMODULE f = LoadLibrary("exchooktest.dll");
  ASSERT_NE(f, nullptr);
  EXPECT_NE(f, b);
  EXPECT_NE(GetProcAddress(f, "ProbeAdd"), nullptr);
  EXPECT_NE(GetProcAddress(b, "Helper"), nullptr);
  EXPECT_TRUE(FreeLibrary(b));
  EXPECT_TRUE(FreeLibrary(f));
}

TEST_F(LoaderTest, Kernel32OffersRegisterServiceProcessOnlyOn9x) {
  using RegisterFn = uint32_t (*)(uint32_t, uint32_t);
  HMODULE k = LoadLibrary("KERNEL32.DLL");
  ASSERT_NE(k, nullptr);
  {
    ScopedWindowsFlavor nt(WindowsFlavor::kNT5);
    EXPECT_EQ(GetProcAddress(k, "RegisterServiceProcess"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  }
  {
    ScopedWindowsFlavor nine(WindowsFlavor::kWin9x);
    auto reg = reinterpret_cast<RegisterFn>(GetProcAddress(k, "RegisterServiceProcess"));
    ASSERT_NE(reg, nullptr);
    EXPECT_FALSE(ServiceProcessRegistered());
    EXPECT_EQ(reg(static_cast<uint32_t>(getpid()), 1), 1u);
    EXPECT_TRUE(ServiceProcessRegistered());
    EXPECT_EQ(reg(0, 0), 1u);
    EXPECT_FALSE(ServiceProcessRegistered());
  }
  EXPECT_TRUE(FreeLibrary(k));
}

}  // namespace
}  // namespace platform
