// The shared library as callers see it: its 28 exports, nothing else, and a working call path.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/loader/loader.h"
#include "tests/support/exports.h"
#include "tests/support/temp_root.h"
#include "transfer/namerules/namerules.h"

namespace {

// Callers lay the record out packed: three 16-bit fields, the host array pointer (this build's
// width) and the three texts.
TEST(LastUsedNameRecordLayout, PackedAtThePublishedOffsets) {
  // Natural alignment would put the pointer at offset 8 and could pad the end. Packed, the fixed
  // part is 3 * 2 + 8 = 14 bytes and the texts follow without gaps.
  EXPECT_EQ(sizeof(LastUsedNameRecord), 6u + 8u + 3u * NAMERULES_TEXT_SIZE);
  EXPECT_EQ(alignof(LastUsedNameRecord), 1u);
  EXPECT_EQ(offsetof(LastUsedNameRecord, size), 0u);
  EXPECT_EQ(offsetof(LastUsedNameRecord, type), 2u);
  EXPECT_EQ(offsetof(LastUsedNameRecord, hostCount), 4u);
  EXPECT_EQ(offsetof(LastUsedNameRecord, hosts), 6u);
  EXPECT_EQ(offsetof(LastUsedNameRecord, hostFolder), 14u);
  EXPECT_EQ(offsetof(LastUsedNameRecord, lastNumber), 14u + NAMERULES_TEXT_SIZE);
  EXPECT_EQ(offsetof(LastUsedNameRecord, indexFile), 14u + 2u * NAMERULES_TEXT_SIZE);
}

// Checks the list in both directions: a missing name fails its lookup, and an export absent from
// the list fails the set comparison. A new export therefore needs both its name and the count
// changed here.
TEST(SharedLibraryTest, ExportsExactlyTheNamerulesFunctions) {
  platform::HMODULE lib = platform::LoadLibraryAt(NAMERULES_SO_PATH);
  ASSERT_NE(lib, nullptr) << platform::LastLoaderErrorText();
  const char* exports[] = {
      "NAMERULES_Initialize", "NAMERULES_Uninitialize", "NAMERULES_Terminate",
      "NAMERULES_GetVersion", "NAMERULES_GetConfigVersion", "NAMERULES_UpdateConfig",
      "NAMERULES_GetTypesCounts", "NAMERULES_GetIndexedTypes", "NAMERULES_CompileName",
      "NAMERULES_CompileNameEx", "NAMERULES_CheckPathPermissions", "NAMERULES_GetBiggestName",
      "NAMERULES_GetBiggestNameEx", "NAMERULES_GetSubdir", "NAMERULES_GetTypeRoot",
      "NAMERULES_GetTypeExtension", "NAMERULES_GetMIMEType",
      "NAMERULES_NoDownloadOverSlowConnection", "NAMERULES_GetDirType", "NAMERULES_GetLockParams",
      "NAMERULES_GetTransactionParams", "NAMERULES_SetLastUsedNames",
      "NAMERULES_GetLastUsedNames", "NAMERULES_RefreshIndexInfo", "NAMERULES_FinishPD",
      "NAMERULES_IsLockedByAdmin", "NAMERULES_CheckLabel", "NAMERULES_AckHostData"};
  // Counted on the array, since the set built below would merge a name listed twice.
  EXPECT_EQ(std::size(exports), 28u);
  for (const char* name : exports) EXPECT_NE(platform::GetProcAddress(lib, name), nullptr) << name;
  // Internals, the code built into it and the standard library's instances stay hidden.
  EXPECT_EQ(testing_support::ExportedSymbols(NAMERULES_SO_PATH),
            std::set<std::string>(std::begin(exports), std::end(exports)));
  // The looked-up address carries no signature, so the cast must repeat the export's real one. The
  // pointer is valid until FreeLibrary, which is why the call comes before it.
  auto version = reinterpret_cast<NamerulesResult (*)()>(
      platform::GetProcAddress(lib, "NAMERULES_GetVersion"));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version(), 1);
  platform::FreeLibrary(lib);
}

// Follows one name through the linked library: type 7 has SubDir 1, which selects Dir1 "in"; the
// host part "ws1" comes next, then the last component of the source path, "a.pkg".
TEST(SharedLibraryTest, CompilesANameThroughTheLinkedLibrary) {
  testing_support::TempMachineRoot root;
  std::filesystem::create_directories(root.path() + "/c/local");
  std::ofstream(root.path() + "/c/local/commdir.cfg")
      << "[Packages]\nParams=TypeID,Method,SubDir\nType1=7,1,1\n[Dirs]\nDir1=in\n";
  // The configuration lies in the local directory, and the test creates no such share: the name is
  // put together from the path's text.
  ASSERT_EQ(NAMERULES_Initialize("\\\\srv\\comm", "C:\\local", 1), 0);
  const char* parts[] = {"ws1"};
  char name[NAMERULES_TEXT_SIZE];
  uint16_t length = sizeof name;
  ASSERT_EQ(NAMERULES_CompileName(0, 7, 1, parts, "c:\\out\\a.pkg", name, &length), 0);
  EXPECT_STREQ(name, "\\\\srv\\comm\\in\\ws1\\a.pkg");
  EXPECT_EQ(NAMERULES_Uninitialize(), 0);
}

}  // namespace
