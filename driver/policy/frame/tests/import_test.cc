// IMPORT_FILE of a signed base policy through the frame: verified, installed, and every handle
// with a queue (the caller's too) hears of it.
#include <fcntl.h>
#include <unistd.h>

#include "driver/policy/files/tests/test_signing.h"
#include "driver/policy/frame/tests/frame_fixture.h"

namespace policy::testing {
namespace {

using files::testing::MakeSigned;
using files::testing::ReadFixture;

const std::string kBase =
    "8:version1\r\n7\r\nH9:host-0001\r\n{1.3.6.1.4.1.7392.11.1 {17 : Integer = 60}}\r\n";

TEST(PolicyImport, SignedBaseIsInstalledAndEveryQueueHearsOfIt) {
  platform::ManualClock clock;
  platform::ScopedClockForTesting use_clock(&clock);
  Machine machine;
  machine.put("key.der", ReadFixture("dsa_public.der"));
  ASSERT_EQ(platform::registry::SetString(platform::HKEY_LOCAL_MACHINE,
                                          std::string(kService).append("\\Parameters"), "PublicKey",
                                          "key.der"),
            0);
  machine.put("new.bpf", MakeSigned(kBase));
  machine.put("forged.bpf", MakeSigned(kBase) + "{1.3.6.1.4.1.7392.11.1.17 : Integer = 1}\r\n");
  LoadedDriver drv;
  FILE_OBJECT* caller = drv.open();
  FILE_OBJECT* other = drv.open();
  for (FILE_OBJECT* f : {caller, other}) {
    uint32_t out = 0;
    uint64_t id = IoStartDeviceControl(f, IOCTL_POLICY_WAIT_CHANGE, nullptr, 0, &out, 4, -1,
                                       [](NTSTATUS, uintptr_t) {});
    IoCancelRequest(f, id);
  }
  auto import = [&](const std::string& name, uint32_t mode) {
    int fd = ::open((machine.dir() + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    std::u16string path = u"C:\\policy\\" + std::u16string(name.begin(), name.end());
    Reply r = drv.call(caller, IOCTL_POLICY_IMPORT_FILE, FileRequest(mode, path), 8, nullptr, fd);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    return static_cast<int32_t>(platform::GetLE32(r.out.data()));
  };
  EXPECT_EQ(import("forged.bpf", 0), -476);
  // Staging checks without installing.
  EXPECT_EQ(import("new.bpf", 0x1000), 0);
  Reply header = drv.call(caller, IOCTL_POLICY_GET_FILE_INFO, {3, 0x40}, 16);
  EXPECT_EQ(std::string(header.out.begin(), header.out.end()), "7");
  Reply count = drv.call(caller, IOCTL_POLICY_GET_FILE_INFO, {1, 0}, 4);
  EXPECT_EQ(platform::GetLE32(count.out.data()), 0u);

  EXPECT_EQ(import("new.bpf", 0x2000), 0);
  count = drv.call(caller, IOCTL_POLICY_GET_FILE_INFO, {1, 0}, 4);
  EXPECT_EQ(platform::GetLE32(count.out.data()), 1u);
  for (FILE_OBJECT* f : {caller, other}) {
    Reply n = drv.call(f, IOCTL_POLICY_GET_CHANGES, {1, 0}, 4);
    EXPECT_GT(platform::GetLE32(n.out.data()), 0u);
  }
  Reply value = drv.call(caller, IOCTL_POLICY_GET_VALUE, Packed("1.3.6.1.4.1.7392.11.1.17"), 64);
  EXPECT_EQ(U16(value.out.data() + 8), kSourceBase);
}

}  // namespace
}  // namespace policy::testing
