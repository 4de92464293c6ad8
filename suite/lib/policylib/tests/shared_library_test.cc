// The shared library as its callers see it: exactly the Qmp and Pak functions, nothing else, and
// one handle table for the whole process.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "suite/lib/policylib/policylib.h"
#include "tests/support/exports.h"

namespace {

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
      "QmpImportPolicyFile", "QmpGetFileInfo", "QmpWaitChanges", "QmpCancelWait",
      "QmpTakeChanges"};
  // A set silently merges a name entered twice, so the fixed count catches an entry pasted over
  // another; it must change together with the list.
  EXPECT_EQ(expected.size(), 49u);
  // Equality checks both directions: a function missing from the library fails the test, and so
  // does an extra symbol that became visible.
  EXPECT_EQ(testing_support::ExportedSymbols(POLICYLIB_SO_PATH), expected);
}

TEST(PolicyLibShared, HandlesWorkThroughTheLinkedLibrary) {
  QMPHANDLE v = nullptr;
  ASSERT_EQ(QmpCreatePolicyVar(&v), QMP_OK);
  // The identifier goes onto a variable handle rather than one from QmpCreatePolicyOID, so a
  // single handle carries both an identifier and a value.
  ASSERT_EQ(QmpSetOID(v, "1.3.6.1.4.1.7392.11.1.15"), QMP_OK);
  ASSERT_EQ(QmpSetInt(v, 42), QMP_OK);
  int32_t n = 0;
  ASSERT_EQ(QmpGetInt(v, &n), QMP_OK);
  EXPECT_EQ(n, 42);
  EXPECT_EQ(QmpClose(v), QMP_OK);
  // QmpClose takes the handle by value, so v still holds the old value here; the library has to
  // recognise it as closed and refuse it.
  EXPECT_EQ(QmpClose(v), QMP_E_INVALID_ARG);
}

}  // namespace
