// The transfer records keep the layout callers of the transfer libraries build from the published
// description: packed, fields in order, this build's pointers.
#include <gtest/gtest.h>

#include <cstddef>

#include "transfer/common/xfr_records.h"

namespace {

TEST(XfrRecordsLayout, TransferStatusIsPacked278Bytes) {
  EXPECT_EQ(sizeof(XfrTransferStatus), 278u);
  EXPECT_EQ(alignof(XfrTransferStatus), 1u);
  EXPECT_EQ(offsetof(XfrTransferStatus, size), 0u);
  EXPECT_EQ(offsetof(XfrTransferStatus, jobId), 2u);
  EXPECT_EQ(offsetof(XfrTransferStatus, phase), 6u);
  EXPECT_EQ(offsetof(XfrTransferStatus, state), 10u);
  EXPECT_EQ(offsetof(XfrTransferStatus, fileName), 14u);
  EXPECT_EQ(offsetof(XfrTransferStatus, byteCount), 274u);
  EXPECT_EQ(kXfrTransferStatusSize, 278);
}

TEST(XfrRecordsLayout, HostInfoIsPackedWithThisBuildsPointers) {
  EXPECT_EQ(sizeof(XfrHostInfo), 27u);
  EXPECT_EQ(alignof(XfrHostInfo), 1u);
  EXPECT_EQ(offsetof(XfrHostInfo, size), 0u);
  EXPECT_EQ(offsetof(XfrHostInfo, winsName), 2u);
  EXPECT_EQ(offsetof(XfrHostInfo, dnsNames), 10u);
  EXPECT_EQ(offsetof(XfrHostInfo, ipAddresses), 18u);
  EXPECT_EQ(offsetof(XfrHostInfo, dhcp), 26u);
  EXPECT_EQ(kXfrHostInfoSize, 15);  // the published size, kept although the pointers are wider
}

TEST(XfrRecordsLayout, InitialisersSetTheSizes) {
  XfrTransferStatus status;
  XfrTransferStatusInit(&status);
  EXPECT_EQ(status.size, 278);
  EXPECT_EQ(status.fileName[0], '\0');
  XfrHostInfo info;
  XfrHostInfoInit(&info);
  EXPECT_EQ(info.size, 15);
  EXPECT_EQ(+info.winsName, nullptr);
}

}  // namespace
