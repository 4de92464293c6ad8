// The I/O manager: names, access, completion rules and the order of cleanup and close.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/kernel/kernel.h"

namespace platform::kernel {
namespace {

// Loads a small driver for each test and drives it through the I/O manager's open, control and
// close calls. The dispatch routines count their calls in globals and complete requests at once,
// except for the hold control, whose request is parked in g_held for the test to complete. The
// tests compare those counts with the returned statuses to show which requests reached the driver
// and when close ran. A test that parks a request must complete it before the driver is unloaded.
constexpr uint32_t kRead = CTL_CODE(0x9000, 0x800, METHOD_BUFFERED, FILE_READ_ACCESS);
constexpr uint32_t kWrite = CTL_CODE(0x9000, 0x801, METHOD_BUFFERED, FILE_WRITE_ACCESS);
// Needs no particular access, so a handle opened for reading can send it.
constexpr uint32_t kHold = CTL_CODE(0x9000, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);

std::atomic<int> g_controls{0}, g_cleanups{0}, g_closes{0};
// Has room for one parked request; a second hold would overwrite the first.
IRP* g_held = nullptr;

// Fills in the status before completing, since the request no longer belongs to the driver
// afterwards. For the same reason it returns its own `st` and does not read the request again.
NTSTATUS Done(IRP* irp, NTSTATUS st) {
  irp->IoStatus = {st, 0};
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return st;
}
NTSTATUS Control(DEVICE_OBJECT*, IRP* irp) {
  g_controls++;
  if (irp->Stack.Parameters.DeviceIoControl.IoControlCode == kHold) {
    // A dispatch routine that returns STATUS_PENDING must first mark the request pending.
    IoMarkIrpPending(irp);
    g_held = irp;  // completed by the test, with no cancel routine
    return STATUS_PENDING;
  }
  return Done(irp, STATUS_SUCCESS);
}
NTSTATUS Cleanup(DEVICE_OBJECT*, IRP* irp) {
  g_cleanups++;
  return Done(irp, STATUS_SUCCESS);
}
NTSTATUS Close(DEVICE_OBJECT*, IRP* irp) {
  g_closes++;
  return Done(irp, STATUS_SUCCESS);
}
NTSTATUS Entry(DRIVER_OBJECT* driver, std::u16string_view) {
  DEVICE_OBJECT* d;
  NTSTATUS st = IoCreateDevice(driver, 8, u"\\Device\\IoTest", FILE_DEVICE_UNKNOWN, 0, false, &d);
  if (!NT_SUCCESS(st)) return st;
  IoCreateSymbolicLink(u"\\DosDevices\\IoTest", u"\\Device\\IoTest");
  // Cuts the entry for Everyone (S-1-1-0) down to reading, which is why an ordinary user's open
  // for writing is denied in NamesAndAccess.
  for (auto& ace : d->Dacl) {
    if (ace.Sid == "S-1-1-0") ace.Mask = FILE_GENERIC_READ;
  }
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = &Control;
  driver->MajorFunction[IRP_MJ_CLEANUP] = &Cleanup;
  driver->MajorFunction[IRP_MJ_CLOSE] = &Close;
  driver->DriverUnload = [](DRIVER_OBJECT* drv) {
    IoDeleteSymbolicLink(u"\\DosDevices\\IoTest");
    IoDeleteDevice(drv->DeviceObject);
  };
  // Cleared last, once the dispatch routines are in place and the device can take requests.
  d->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

class IoManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset before loading, because the globals outlive each test's driver.
    g_controls = g_cleanups = g_closes = 0;
    ASSERT_EQ(IoLoadDriver(&Entry, u"", &driver_), STATUS_SUCCESS);
  }
  void TearDown() override { IoUnloadDriver(driver_); }
  DRIVER_OBJECT* driver_ = nullptr;
};

TEST_F(IoManagerTest, NamesAndAccess) {
  IoRequestor user{1, 1000, false};
  IoRequestor admin{1, 0, true};
  FILE_OBJECT* f = nullptr;
  // Four spellings of one device, in different name spaces and letter cases, must all reach it.
  for (const char16_t* name : {u"\\Device\\IoTest", u"\\DosDevices\\iotest", u"\\??\\IOTEST",
                               u"\\\\.\\IoTest"}) {
    ASSERT_EQ(IoOpenDevice(name, GENERIC_READ_ACCESS, user, 0, &f), STATUS_SUCCESS);
    IoCloseHandle(f);
  }
  EXPECT_EQ(IoOpenDevice(u"\\\\.\\Other", GENERIC_READ_ACCESS, user, 0, &f),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(IoOpenDevice(u"\\\\.\\IoTest", GENERIC_WRITE_ACCESS, user, 0, &f), STATUS_ACCESS_DENIED);
  ASSERT_EQ(IoOpenDevice(u"\\\\.\\IoTest", GENERIC_READ_ACCESS, admin, 4, &f), STATUS_SUCCESS);
  FILE_OBJECT* twin = nullptr;
  // `f` is still open with the same fourth argument, so the second open collides. The loop above
  // passes 0 instead.
  EXPECT_EQ(IoOpenDevice(u"\\\\.\\IoTest", GENERIC_READ_ACCESS, admin, 4, &twin),
            STATUS_OBJECT_NAME_COLLISION);
  // A read-only handle's write control never reaches the driver.
  EXPECT_EQ(IoDeviceControl(f, kRead, nullptr, 0, nullptr, 0, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(IoDeviceControl(f, kWrite, nullptr, 0, nullptr, 0, nullptr), STATUS_ACCESS_DENIED);
  // One call, from the read control: the refused write was turned away before dispatch.
  EXPECT_EQ(g_controls.load(), 1);
  IoCloseHandle(f);
}

TEST_F(IoManagerTest, CloseFollowsTheLastOutstandingRequest) {
  FILE_OBJECT* f = nullptr;
  ASSERT_EQ(IoOpenDevice(u"\\\\.\\IoTest", GENERIC_READ_ACCESS, IoRequestor{}, 0, &f),
            STATUS_SUCCESS);
  std::atomic<bool> done{false};
  IoStartDeviceControl(f, kHold, nullptr, 0, nullptr, 0, -1,
                       [&](NTSTATUS, uintptr_t) { done = true; });
  // Already set when the start call returns, so the request has been dispatched and the test need
  // not wait.
  ASSERT_NE(g_held, nullptr);
  IoCloseHandle(f);  // the request has no cancel routine: it stays with the driver
  // Cleanup follows the handle, close follows the last request. With one request still parked,
  // only cleanup has run.
  EXPECT_EQ(g_cleanups.load(), 1);
  EXPECT_EQ(g_closes.load(), 0);
  // Completing the parked request runs the callback and lets the delayed close through.
  Done(g_held, STATUS_SUCCESS);
  g_held = nullptr;
  EXPECT_TRUE(done.load());
  EXPECT_EQ(g_closes.load(), 1);
}

TEST_F(IoManagerTest, CompletingWithACancelRoutineStopsTheSystem) {
  FILE_OBJECT* f = nullptr;
  ASSERT_EQ(IoOpenDevice(u"\\\\.\\IoTest", GENERIC_READ_ACCESS, IoRequestor{}, 0, &f),
            STATUS_SUCCESS);
  std::atomic<bool> done{false};
  IoStartDeviceControl(f, kHold, nullptr, 0, nullptr, 0, -1,
                       [&](NTSTATUS, uintptr_t) { done = true; });
  IRP* irp = g_held;
  g_held = nullptr;
  // Leaves a cancel routine on the request, which a driver must remove before completing it.
  IoSetCancelRoutine(irp, [](DEVICE_OBJECT*, IRP*) {});
  {
    // Turns the stop into an exception for this block only, so the proper completion below runs
    // under the normal rules.
    ScopedBugCheckThrows throws;
    try {
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      ADD_FAILURE() << "no stop";
    } catch (const KernelBugCheck& stop) {
      EXPECT_EQ(stop.code, DRIVER_VERIFIER_DETECTED_VIOLATION);
      EXPECT_EQ(stop.parameters[0], kViolationCompletedWithCancelRoutine);
    }
  }
  // The stop came before the completion took effect, so the request is still valid and can be
  // completed properly.
  EXPECT_FALSE(done.load());
  IoSetCancelRoutine(irp, nullptr);
  Done(irp, STATUS_SUCCESS);
  EXPECT_TRUE(done.load());
  IoCloseHandle(f);
}

}  // namespace
}  // namespace platform::kernel
