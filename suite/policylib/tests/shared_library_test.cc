// The shared library as its callers see it: exactly the Qmp and Pak functions, nothing else, and
// one handle table for the whole process.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "suite/policylib/policylib.h"

namespace {

// The names of the functions and data that the library defines in its dynamic symbol table,
// without the linker's own section markers.
std::set<std::string> DefinedDynamicSymbols(const std::string& path) {
  std::set<std::string> names;
  std::string command = "nm -D --defined-only --format=posix '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return names;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string name(line, std::string(line).find(' '));
    if (name == "_init" || name == "_fini" || name == "_edata" || name == "_end" ||
        name == "__bss_start") {
      continue;
    }
    names.insert(name);
  }
  pclose(pipe);
  return names;
}

TEST(PolicyLibShared, ExportsExactlyTheCApi) {
  const std::set<std::string> expected = {
      "QmpInitLibrary", "QmpCreatePolicyOID", "QmpSetOID", "QmpGetOID", "QmpCopyOID", "QmpCopy",
      "QmpCompareOID", "QmpClose", "QmpCreatePolicyVar", "QmpGetInt", "QmpGetStringA",
      "QmpGetStringW", "QmpGetValue", "QmpGetValueSize", "QmpSetInt", "QmpSetStringA",
      "QmpSetValue", "QmpGetRestriction", "QmpMakeTable", "QmpGetTableDimensions",
      "QmpGetCellInt", "QmpGetCellStringA", "QmpGetCellValue", "QmpGetCellValueSize",
      "QmpSetCellInt", "QmpSetCellStringA", "QmpInsertRow", "QmpRemoveRow", "PakGetPackedOID",
      "PakGetPackedOIDSize", "PakCreatePolicySetPackage", "PakCreatePolicyGroupSetPackage",
      "PakUnpackPolicyGetPackage", "PakSetOidFromPackedData", "PakSetOidFromPackedDataN",
      "PakFreeMemory", "QmpOpenDevice", "QmpCloseDevice", "QmpDeviceVersion", "QmpReadVariable",
      "QmpReadPackage", "QmpWriteVariable", "QmpWritePackage", "QmpWriteGroupPackage",
      "QmpImportPolicyFile", "QmpGetFileInfo", "QmpWaitChanges", "QmpCancelWait"};
  EXPECT_EQ(expected.size(), 48u);
  EXPECT_EQ(DefinedDynamicSymbols(POLICYLIB_SO_PATH), expected);
}

TEST(PolicyLibShared, HandlesWorkThroughTheLinkedLibrary) {
  QMPHANDLE v = nullptr;
  ASSERT_EQ(QmpCreatePolicyVar(&v), QMP_OK);
  ASSERT_EQ(QmpSetOID(v, "1.3.6.1.4.1.7392.11.1.15"), QMP_OK);
  ASSERT_EQ(QmpSetInt(v, 42), QMP_OK);
  int32_t n = 0;
  ASSERT_EQ(QmpGetInt(v, &n), QMP_OK);
  EXPECT_EQ(n, 42);
  EXPECT_EQ(QmpClose(v), QMP_OK);
  EXPECT_EQ(QmpClose(v), QMP_E_INVALID_ARG);
}

}  // namespace
