// Resources compiled into libraries: found by module, number and type; the module of an address;
// and a library's export list unchanged by its resources.
#include <dlfcn.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/base.h"
#include "platform/loader/loader.h"
#include "platform/ui/dialog_template.h"
#include "platform/ui/styles.h"
#include "platform/window/window.h"
#include "tests/support/exports.h"

namespace platform {
namespace {

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string SourceDir() { return RESOURCE_DATA_DIR; }

std::string Resource(HMODULE module, uint16_t id, const char* type) {
  HRSRC r = FindResourceA(module, MAKEINTRESOURCEA(id), type);
  if (r == nullptr) return "<missing>";
  const void* data = LockResource(LoadResource(module, r));
  return std::string(static_cast<const char*>(data), SizeofResource(module, r));
}

class ResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryAt(RESOURCE_PROBE_SO);
    ASSERT_NE(module_, nullptr) << LastLoaderErrorText();
  }
  void TearDown() override { FreeLibrary(module_); }
  HMODULE module_ = nullptr;
};

TEST_F(ResourceTest, EveryKindIsFoundByNumberAndType) {
  EXPECT_EQ(Resource(module_, 101, RT_STRING), "Unknown");
  EXPECT_EQ(Resource(module_, 102, RT_STRING), "Zeile mit Umlaut: \xC3\xA4");
  EXPECT_EQ(Resource(module_, 2000, RT_BITMAP), FileBytes(SourceDir() + "/probe.bmp"));
  EXPECT_EQ(Resource(module_, 1172, RT_ICON), FileBytes(SourceDir() + "/probe.ico"));

  HRSRC r = FindResourceA(module_, MAKEINTRESOURCEA(5), RT_DIALOG);
  ASSERT_NE(r, nullptr);
  DialogTemplate t;
  ASSERT_TRUE(DecodeDialogTemplate(static_cast<const DLGTEMPLATE*>(LoadResource(module_, r)), &t));
  EXPECT_EQ(t.caption, "Probe");
  EXPECT_EQ(t.font, "MS Sans Serif");
  EXPECT_EQ(t.point_size, 8);
  EXPECT_EQ(t.cx, 200);
  EXPECT_EQ(t.cy, 100);
  EXPECT_NE(t.style & WS_THICKFRAME, 0u);
  ASSERT_EQ(t.items.size(), 3u);
  EXPECT_EQ(t.items[0].id, 1);
  EXPECT_EQ(t.items[0].class_name, "Button");
  EXPECT_EQ(t.items[0].style & BS_TYPEMASK, BS_DEFPUSHBUTTON);
  EXPECT_EQ(t.items[0].style & (WS_CHILD | WS_VISIBLE | WS_TABSTOP),
            WS_CHILD | WS_VISIBLE | WS_TABSTOP);
  EXPECT_EQ(t.items[1].class_name, "Edit");
  EXPECT_EQ(t.items[2].id, 0xFFFF);
  EXPECT_EQ(t.items[2].style & WS_VISIBLE, 0u);
  EXPECT_EQ(t.items[2].text, "Hidden label");
}

TEST_F(ResourceTest, WhatIsMissingFailsWithItsReason) {
  struct Case {
    HMODULE module;
    uint16_t id;
    const char* type;
    uint32_t error;
  };
  HMODULE plain = LoadLibraryAt(PROBE_SO);
  ASSERT_NE(plain, nullptr);
  const Case cases[] = {
      {module_, 999, RT_STRING, ERROR_RESOURCE_NAME_NOT_FOUND},
      {module_, 5, RT_STRING, ERROR_RESOURCE_NAME_NOT_FOUND},
      {module_, 101, MAKEINTRESOURCEA(99), ERROR_RESOURCE_TYPE_NOT_FOUND},
      {plain, 101, RT_STRING, ERROR_RESOURCE_DATA_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(FindResourceA(c.module, MAKEINTRESOURCEA(c.id), c.type), nullptr) << c.id;
    EXPECT_EQ(GetLastError(), c.error) << c.id;
  }
  EXPECT_EQ(FindResourceA(module_, "named", RT_STRING), nullptr);

  // A resource of one module is not one of another's.
  HRSRC r = FindResourceA(module_, MAKEINTRESOURCEA(101), RT_STRING);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(LoadResource(plain, r), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(SizeofResource(plain, r), 0u);
  FreeLibrary(plain);
}

TEST_F(ResourceTest, ResourcesAddNoExport) {
  std::set<std::string> plain = testing_support::ExportedSymbols(PROBE_SO);
  EXPECT_EQ(plain, (std::set<std::string>{"ProbeAdd", "ProbeName"}));
  EXPECT_EQ(testing_support::ExportedSymbols(RESOURCE_PROBE_SO), plain);
}

TEST_F(ResourceTest, TheModuleHoldingAnAddress) {
  void* add = GetProcAddress(module_, "ProbeAdd");
  ASSERT_NE(add, nullptr);
  HMODULE found = nullptr;
  ASSERT_TRUE(GetModuleHandleExA(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, add,
      &found));
  EXPECT_EQ(found, module_);
  EXPECT_EQ(Resource(found, 101, RT_STRING), "Unknown");

  // The program: its own resources, by address and by the null module.
  static int in_program = 0;
  ASSERT_TRUE(GetModuleHandleExA(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      &in_program, &found));
  EXPECT_EQ(Resource(found, 7, RT_STRING), "program string");
  EXPECT_EQ(Resource(nullptr, 7, RT_STRING), "program string");
  EXPECT_EQ(GetModuleFileName(found), GetModuleFileName(nullptr));

  // A counted reference keeps the library loaded across the loader's own release.
  ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, add, &found));
  EXPECT_TRUE(FreeLibrary(module_));
  EXPECT_EQ(Resource(found, 101, RT_STRING), "Unknown");
  module_ = found;

  EXPECT_FALSE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, nullptr, &found));
  EXPECT_FALSE(GetModuleHandleExA(0, add, &found));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Whether the library at `path` is loaded (asked without keeping a reference to it).
bool HostLoaded(const char* path) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}

// A library that a host loaded with plain dlopen finds its own module, as a Windows DLL does
// without a reference: the host's dlclose still unloads it, and a later load finds its resources
// anew. Only a counted reference keeps it loaded, until FreeLibrary.
TEST(ModuleOfAHostsLibrary, WithoutAReferenceTheHostsDlcloseUnloads) {
  ASSERT_FALSE(HostLoaded(RESOURCE_PROBE_SO));
  for (int round = 0; round < 2; ++round) {
    void* host = dlopen(RESOURCE_PROBE_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(host, nullptr) << dlerror();
    void* add = dlsym(host, "ProbeAdd");
    HMODULE own = nullptr;
    ASSERT_TRUE(GetModuleHandleExA(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, add,
        &own));
    EXPECT_EQ(Resource(own, 101, RT_STRING), "Unknown") << round;
    EXPECT_EQ(GetProcAddress(own, "ProbeAdd"), add);
    EXPECT_EQ(GetModuleFileName(own), GetModuleFileNameOfAddress(add));
    // It holds nothing to release.
    EXPECT_FALSE(FreeLibrary(own));
    ASSERT_EQ(dlclose(host), 0);
    EXPECT_FALSE(HostLoaded(RESOURCE_PROBE_SO)) << round;
  }

  void* host = dlopen(RESOURCE_PROBE_SO, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(host, nullptr) << dlerror();
  HMODULE counted = nullptr;
  ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, dlsym(host, "ProbeAdd"),
                                 &counted));
  ASSERT_EQ(dlclose(host), 0);
  EXPECT_TRUE(HostLoaded(RESOURCE_PROBE_SO));
  EXPECT_EQ(Resource(counted, 101, RT_STRING), "Unknown");
  EXPECT_TRUE(FreeLibrary(counted));
  EXPECT_FALSE(HostLoaded(RESOURCE_PROBE_SO));
}

}  // namespace
}  // namespace platform
