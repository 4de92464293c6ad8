// Devices over sockets, against a small driver written for the test.
#include "platform/device/device.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/sanitizers.h"

#if defined(MV_ADDRESS_SANITIZER)
#include <sanitizer/lsan_interface.h>
// The allocator's count of bytes in use (the sanitizer runtime's; not every compiler ships its
// header).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

#include "gtest/gtest.h"
#include "platform/base/base.h"
#include "platform/base/coding.h"
#include "platform/files/files.h"
#include "platform/device/tests/broken_frames.h"
#include "tests/support/other_process.h"
#include "tests/support/poll.h"
#include "tests/support/temp_root.h"

namespace platform::device {
namespace {

using namespace platform::kernel;

constexpr uint32_t kType = 0x8123;
constexpr uint32_t kEcho = CTL_CODE(kType, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr uint32_t kWait = CTL_CODE(kType, 0x801, METHOD_BUFFERED, FILE_READ_ACCESS);
constexpr uint32_t kRelease = CTL_CODE(kType, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr uint32_t kWriteOp = CTL_CODE(kType, 0x803, METHOD_BUFFERED, FILE_WRITE_ACCESS);
constexpr uint32_t kWho = CTL_CODE(kType, 0x804, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr uint32_t kReadFile = CTL_CODE(kType, 0x805, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr uint32_t kOrigin = CTL_CODE(kType, 0x806, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr uint32_t kDirect = CTL_CODE(kType, 0x807, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);

struct ToyExtension {
  KSPIN_LOCK lock;
  LIST_ENTRY waiting;
};

ToyExtension* Ext(DEVICE_OBJECT* d) { return static_cast<ToyExtension*>(d->DeviceExtension); }

NTSTATUS Complete(IRP* irp, NTSTATUS status, uintptr_t information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

void CancelWait(DEVICE_OBJECT* device, IRP* irp) {
  KIRQL irql;
  KeAcquireSpinLock(&Ext(device)->lock, &irql);
  RemoveEntryList(&irp->ListEntry);
  KeReleaseSpinLock(&Ext(device)->lock, irql);
  IoReleaseCancelSpinLock(irp->CancelIrql);
  Complete(irp, STATUS_CANCELLED, 0);
}

// Takes out the waiting requests of `file` (all when null) whose cancel routine it could clear.
std::vector<IRP*> TakeWaiting(DEVICE_OBJECT* device, FILE_OBJECT* file) {
  std::vector<IRP*> out;
  KIRQL irql;
  KeAcquireSpinLock(&Ext(device)->lock, &irql);
  LIST_ENTRY* head = &Ext(device)->waiting;
  for (LIST_ENTRY* e = head->Flink; e != head;) {
    IRP* irp = CONTAINING_RECORD(e, IRP, ListEntry);
    e = e->Flink;
    if (file != nullptr && irp->Stack.FileObject != file) continue;
    if (IoSetCancelRoutine(irp, nullptr) == nullptr) continue;  // the cancel routine has it
    RemoveEntryList(&irp->ListEntry);
    out.push_back(irp);
  }
  KeReleaseSpinLock(&Ext(device)->lock, irql);
  return out;
}

NTSTATUS Control(DEVICE_OBJECT* device, IRP* irp) {
  auto& p = irp->Stack.Parameters.DeviceIoControl;
  auto* buf = static_cast<uint8_t*>(irp->SystemBuffer);
  switch (p.IoControlCode) {
    case kEcho: {
      uint32_t n = std::min(p.InputBufferLength, p.OutputBufferLength);
      return Complete(irp, STATUS_SUCCESS, n);
    }
    case kWait: {
      IoMarkIrpPending(irp);
      KIRQL irql;
      KeAcquireSpinLock(&Ext(device)->lock, &irql);
      InsertTailList(&Ext(device)->waiting, &irp->ListEntry);
      IoSetCancelRoutine(irp, &CancelWait);
      if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        RemoveEntryList(&irp->ListEntry);
        KeReleaseSpinLock(&Ext(device)->lock, irql);
        Complete(irp, STATUS_CANCELLED, 0);
        return STATUS_PENDING;
      }
      KeReleaseSpinLock(&Ext(device)->lock, irql);
      return STATUS_PENDING;
    }
    case kRelease: {
      std::vector<IRP*> all = TakeWaiting(device, nullptr);
      for (IRP* w : all) {
        uint32_t v = 0xABCD;
        std::memcpy(w->SystemBuffer, &v, 4);
        Complete(w, STATUS_SUCCESS, 4);
      }
      uint32_t n = static_cast<uint32_t>(all.size());
      std::memcpy(buf, &n, 4);
      return Complete(irp, STATUS_SUCCESS, 4);
    }
    case kWriteOp:
      return Complete(irp, STATUS_SUCCESS, 0);
    case kWho: {
      FILE_OBJECT* f = irp->Stack.FileObject;
      uint32_t v[2] = {f->RequestorUid, f->RequestorPrivileged ? 1u : 0u};
      std::memcpy(buf, v, 8);
      return Complete(irp, STATUS_SUCCESS, 8);
    }
    case kReadFile: {
      std::vector<uint8_t> data;
      NTSTATUS st = IoReadPassedFile(irp, p.OutputBufferLength, &data);
      if (!NT_SUCCESS(st)) return Complete(irp, st, 0);
      std::memcpy(buf, data.data(), data.size());
      return Complete(irp, STATUS_SUCCESS, data.size());
    }
    case kOrigin: {
      uint32_t handle;
      std::memcpy(&handle, buf, 4);
      FILE_OBJECT* other = nullptr;
      NTSTATUS st = ObReferenceFileObjectByHandle(irp, handle, &other);
      uint32_t same = 0;
      if (NT_SUCCESS(st)) {
        same = other == irp->Stack.FileObject ? 1 : 2;
        ObDereferenceObject(other);
      }
      std::memcpy(buf, &same, 4);
      return Complete(irp, STATUS_SUCCESS, 4);
    }
    case kDirect: {
      auto* out = static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, 0));
      if (out == nullptr) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
      for (uint32_t i = 0; i < p.OutputBufferLength; ++i) out[i] = static_cast<uint8_t>(out[i] + 1);
      return Complete(irp, STATUS_SUCCESS, p.OutputBufferLength);
    }
    default:
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

NTSTATUS Succeed(DEVICE_OBJECT*, IRP* irp) { return Complete(irp, STATUS_SUCCESS, 0); }

NTSTATUS Cleanup(DEVICE_OBJECT* device, IRP* irp) {
  for (IRP* w : TakeWaiting(device, irp->Stack.FileObject)) Complete(w, STATUS_CANCELLED, 0);
  return Complete(irp, STATUS_SUCCESS, 0);
}

void Unload(DRIVER_OBJECT* driver) {
  IoDeleteSymbolicLink(u"\\DosDevices\\ToyDev");
  IoDeleteDevice(driver->DeviceObject);
}

NTSTATUS Entry(DRIVER_OBJECT* driver, std::u16string_view) {
  DEVICE_OBJECT* device;
  NTSTATUS st = IoCreateDevice(driver, sizeof(ToyExtension), u"\\Device\\ToyDev",
                               FILE_DEVICE_UNKNOWN, 0, false, &device);
  if (!NT_SUCCESS(st)) return st;
  new (Ext(device)) ToyExtension;
  KeInitializeSpinLock(&Ext(device)->lock);
  InitializeListHead(&Ext(device)->waiting);
  for (auto& ace : device->Dacl) {
    if (ace.Sid == "S-1-1-0") ace.Mask = FILE_GENERIC_READ;
  }
  IoCreateSymbolicLink(u"\\DosDevices\\ToyDev", u"\\Device\\ToyDev");
  driver->MajorFunction[IRP_MJ_CREATE] = &Succeed;
  driver->MajorFunction[IRP_MJ_CLOSE] = &Succeed;
  driver->MajorFunction[IRP_MJ_CLEANUP] = &Cleanup;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = &Control;
  driver->DriverUnload = &Unload;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(IoLoadDriver(&Entry, u"\\Registry\\Machine\\Toy", &driver_), STATUS_SUCCESS);
    ASSERT_TRUE(host_.Start("ToyDev"));
  }
  void TearDown() override {
    host_.Stop();
    IoUnloadDriver(driver_);
  }
  DeviceHandle Open(uint32_t access = 0xC0000000u, uint32_t flags = 0) {
    return CreateDeviceFile("\\\\.\\ToyDev", access, flags);
  }

  testing_support::TempMachineRoot root_;
  DRIVER_OBJECT* driver_ = nullptr;
  DeviceHost host_;
};

TEST_F(DeviceTest, EchoRoundTripAndNames) {
  DeviceHandle h = Open();
  ASSERT_NE(h, nullptr);
  char out[8] = {};
  uint32_t n = 0;
  ASSERT_TRUE(DeviceIoControl(h, kEcho, "hello", 5, out, sizeof out, &n, nullptr));
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(std::string(out, 5), "hello");
  // Direct output carries the caller's bytes to the driver and back.
  uint8_t direct[3] = {1, 2, 3};
  ASSERT_TRUE(DeviceIoControl(h, kDirect, nullptr, 0, direct, 3, &n, nullptr));
  EXPECT_EQ(direct[2], 4);
  EXPECT_FALSE(DeviceIoControl(h, CTL_CODE(kType, 0x900, 0, 0), nullptr, 0, nullptr, 0, &n,
                               nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  EXPECT_TRUE(CloseHandle(h));

  EXPECT_EQ(CreateDeviceFile("\\\\.\\NoSuchDev", 0x80000000u), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(CreateDeviceFile("\\\\.\\..", 0x80000000u), nullptr);
  DeviceHandle h2 = CreateDeviceFile("\\DosDevices\\ToyDev", 0x80000000u);
  ASSERT_NE(h2, nullptr);
  CloseHandle(h2);
}

TEST_F(DeviceTest, PendedRequestDoesNotHoldUpOthersAndCompletes) {
  DeviceHandle waiter = Open(0xC0000000u, FILE_FLAG_OVERLAPPED);
  DeviceHandle other = Open();
  ASSERT_NE(waiter, nullptr);
  HANDLE event = CreateEvent(true, false);
  OVERLAPPED ov;
  ov.hEvent = event;
  uint32_t value = 0, n = 0;
  EXPECT_FALSE(DeviceIoControl(waiter, kWait, nullptr, 0, &value, 4, &n, &ov));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  // The same overlapped handle and another handle are both served meanwhile.
  char out[4];
  ASSERT_TRUE(DeviceIoControl(waiter, kEcho, "abc", 3, out, 4, &n, nullptr));
  EXPECT_FALSE(GetOverlappedResult(waiter, &ov, &n, false));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
  uint32_t released = 0;
  ASSERT_TRUE(DeviceIoControl(other, kRelease, nullptr, 0, &released, 4, &n, nullptr));
  EXPECT_EQ(released, 1u);
  ASSERT_TRUE(GetOverlappedResult(waiter, &ov, &n, true));
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(value, 0xABCDu);
  EXPECT_EQ(WaitForSingleObject(event, 0), 0u);
  platform::CloseHandle(event);
  CloseHandle(waiter);
  CloseHandle(other);
}

TEST_F(DeviceTest, CancelIoAndCloseEndPendedRequests) {
  DeviceHandle h = Open(0xC0000000u, FILE_FLAG_OVERLAPPED);
  DeviceHandle other = Open();
  OVERLAPPED a, b;
  uint32_t va = 0, vb = 0, n = 0;
  EXPECT_FALSE(DeviceIoControl(h, kWait, nullptr, 0, &va, 4, &n, &a));
  EXPECT_FALSE(DeviceIoControl(h, kWait, nullptr, 0, &vb, 4, &n, &b));
  ASSERT_TRUE(CancelIo(h));
  EXPECT_FALSE(GetOverlappedResult(h, &a, &n, true));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_FALSE(GetOverlappedResult(h, &b, &n, true));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);

  // Closing a handle with a pended request: the driver's cleanup ends it, nothing stays queued.
  EXPECT_FALSE(DeviceIoControl(h, kWait, nullptr, 0, &va, 4, &n, &a));
  CloseHandle(h);
  for (int i = 0; i < 1000 && host_.connections() > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  uint32_t released = 7;
  ASSERT_TRUE(DeviceIoControl(other, kRelease, nullptr, 0, &released, 4, &n, nullptr));
  EXPECT_EQ(released, 0u);
  CloseHandle(other);
}

TEST_F(DeviceTest, ManyThreadsShareOneOverlappedHandle) {
  DeviceHandle h = Open(0xC0000000u, FILE_FLAG_OVERLAPPED);
  ASSERT_NE(h, nullptr);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string msg = std::to_string(t) + ":" + std::to_string(i);
        char out[32] = {};
        uint32_t n = 0;
        OVERLAPPED ov;
        bool done = DeviceIoControl(h, kEcho, msg.data(), static_cast<uint32_t>(msg.size()), out,
                                    sizeof out, &n, &ov);
        if (!done && !GetOverlappedResult(h, &ov, &n, true)) {
          wrong++;
          continue;
        }
        if (std::string(out, n) != msg) wrong++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  CloseHandle(h);
}

TEST_F(DeviceTest, PassedFileIsTheCallersOwn) {
  ASSERT_TRUE(files::SetDriveMapping('C', root_.path() + "/c"));
  ASSERT_TRUE(MakeDirectories(root_.path() + "/c", 0755));
  { std::ofstream(root_.path() + "/c/in.txt") << "content"; }
  DeviceHandle h = Open();
  char out[64] = {};
  uint32_t n = 0;
  ASSERT_TRUE(DeviceIoControlWithFile(h, kReadFile, nullptr, 0, out, sizeof out, &n,
                                      "C:\\in.txt", false));
  EXPECT_EQ(std::string(out, n), "content");
  EXPECT_FALSE(DeviceIoControlWithFile(h, kReadFile, nullptr, 0, out, sizeof out, &n,
                                       "C:\\missing.txt", false));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // Without a file the driver has none to read.
  EXPECT_FALSE(DeviceIoControl(h, kReadFile, nullptr, 0, out, sizeof out, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(h);
}

TEST_F(DeviceTest, HandleValuesResolveWithinTheCallersProcess) {
  DeviceHandle a = Open();
  DeviceHandle b = Open();
  uint32_t result = 0, n = 0;
  uint32_t value = DeviceHandleValue(a);
  ASSERT_TRUE(DeviceIoControl(a, kOrigin, &value, 4, &result, 4, &n, nullptr));
  EXPECT_EQ(result, 1u);
  ASSERT_TRUE(DeviceIoControl(b, kOrigin, &value, 4, &result, 4, &n, nullptr));
  EXPECT_EQ(result, 2u);
  value = 0x7777770;
  ASSERT_TRUE(DeviceIoControl(b, kOrigin, &value, 4, &result, 4, &n, nullptr));
  EXPECT_EQ(result, 0u);
  CloseHandle(a);
  CloseHandle(b);
}

TEST_F(DeviceTest, PrivilegeComesFromTheKernel) {
  DeviceHandle h = Open();
  uint32_t who[2] = {};
  uint32_t n = 0;
  ASSERT_TRUE(DeviceIoControl(h, kWho, nullptr, 0, who, 8, &n, nullptr));
  EXPECT_EQ(who[0], static_cast<uint32_t>(getuid()));
  EXPECT_TRUE(DeviceIoControl(h, kWriteOp, nullptr, 0, nullptr, 0, &n, nullptr));
  CloseHandle(h);
  if (getuid() != 0) GTEST_SKIP() << "needs root to make an unprivileged peer";
  // The device host's threads run in this process: the other user's process is this program
  // started afresh (DeviceOtherProcess.AnotherUserMayReadButNotWrite), not a fork of it.
  EXPECT_EQ(testing_support::WaitExitCode(testing_support::StartThisProgram(
                "DeviceOtherProcess.AnotherUserMayReadButNotWrite", {"MV_DEVICE_OTHER_USER=1"})),
            testing_support::kOtherProcessPassed);
}

// Run by PrivilegeComesFromTheKernel, as the process of uid 65534 against the parent's device.
TEST(DeviceOtherProcess, AnotherUserMayReadButNotWrite) {
  if (std::getenv("MV_DEVICE_OTHER_USER") == nullptr) {
    GTEST_SKIP() << "run by DeviceTest.PrivilegeComesFromTheKernel";
  }
  ASSERT_EQ(setgroups(0, nullptr), 0);
  ASSERT_EQ(setgid(65534), 0);
  ASSERT_EQ(setuid(65534), 0);
  EXPECT_EQ(CreateDeviceFile("\\\\.\\ToyDev", 0xC0000000u), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  DeviceHandle r = CreateDeviceFile("\\\\.\\ToyDev", 0x80000000u);
  ASSERT_NE(r, nullptr);
  uint32_t w[2] = {};
  uint32_t m = 0;
  EXPECT_TRUE(DeviceIoControl(r, kWho, nullptr, 0, w, 8, &m, nullptr));
  EXPECT_EQ(w[0], 65534u);
  EXPECT_EQ(w[1], 0u);
  EXPECT_FALSE(DeviceIoControl(r, kWriteOp, nullptr, 0, nullptr, 0, &m, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(r);
  testing_support::EndOtherProcess();
}

TEST_F(DeviceTest, OneHostPerDeviceAndStaleSocketsReplaced) {
  DeviceHost second;
  EXPECT_FALSE(second.Start("ToyDev"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  host_.Stop();
  { std::ofstream(DeviceSocketPath("ToyDev")) << "stale"; }
  ASSERT_TRUE(host_.Start("ToyDev"));
  DeviceHandle h = Open();
  ASSERT_NE(h, nullptr);
  CloseHandle(h);
}

// The host's limits: a buffered control's output no larger than the control can return, a
// handle's requests at once, and the time an opener has to say what it wants.
TEST_F(DeviceTest, HostLimitsOutputsRequestsAndSilentOpeners) {
  host_.Stop();
  DeviceHostOptions options;
  options.max_output = [](uint32_t code) { return code == kEcho ? 3u : UINT32_MAX; };
  options.max_requests_per_handle = 2;
  options.open_timeout_ms = 300;
  ASSERT_TRUE(host_.Start("ToyDev", std::move(options)));

  DeviceHandle h = Open(0xC0000000u, FILE_FLAG_OVERLAPPED);
  ASSERT_NE(h, nullptr);
  char out[8] = {};
  uint32_t n = 0;
  ASSERT_TRUE(DeviceIoControl(h, kEcho, "abcdefgh", 8, out, sizeof out, &n, nullptr));
  EXPECT_EQ(n, 3u);  // the driver saw a 3-byte output
  EXPECT_EQ(std::string(out, 3), "abc");

  OVERLAPPED waits[3];
  for (auto& w : waits) DeviceIoControl(h, kWait, nullptr, 0, nullptr, 0, nullptr, &w);
  EXPECT_FALSE(GetOverlappedResult(h, &waits[2], &n, true));
  EXPECT_EQ(GetLastError(), ERROR_NO_SYSTEM_RESOURCES);
  EXPECT_FALSE(GetOverlappedResult(h, &waits[0], &n, false));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
  CloseHandle(h);

  int idle = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = DeviceSocketPath("ToyDev");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{60, 0};
  ::setsockopt(idle, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  EXPECT_EQ(::recv(idle, &c, 1, 0), 0) << "the silent opener is let go";
  ::close(idle);
  DeviceHandle again = Open();
  EXPECT_NE(again, nullptr);
  CloseHandle(again);
}

size_t HeapInUse() {
#if defined(MV_ADDRESS_SANITIZER)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// Many connections, each sending one broken or unfinished request and closing: once the host has
// let them all go, none of them has left anything behind, neither memory that nobody points to
// (the leak checker runs on the spot) nor memory the host still holds (the heap in use is back
// where it was), and the driver holds no request.
TEST_F(DeviceTest, ClosedConnectionsWithBrokenFramesLeaveNothingBehind) {
  const auto inputs = testing::BrokenFrames(kEcho, kWait);
  const auto round = [&](int rounds) {
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
      senders.emplace_back([&, t] {
        for (int r = 0; r < rounds; ++r) {
          for (size_t i = t; i < inputs.size(); i += 4) {
            EXPECT_TRUE(testing::SendAndClose(DeviceSocketPath("ToyDev"), inputs[i].second))
                << inputs[i].first;
          }
        }
      });
    }
    for (auto& s : senders) s.join();
    ASSERT_TRUE(testing_support::PollUntil([&] { return host_.connections() == 0; }));
  };
  round(1);  // the host's lasting structures (thread caches, budgets) exist from here on
  ASSERT_FALSE(HasFatalFailure());
  const size_t before = HeapInUse();
  round(100);
  ASSERT_FALSE(HasFatalFailure());
  const size_t after = HeapInUse();
  // 2000 connections: 16 bytes each kept would show; the allocator's own noise stays far below.
  EXPECT_LT(after, before + 32 * 1024) << before << " -> " << after;
#if defined(MV_ADDRESS_SANITIZER)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
  // The driver holds no request of a closed handle.
  DeviceHandle h = Open();
  ASSERT_NE(h, nullptr);
  uint32_t released = 99, n = 0;
  ASSERT_TRUE(DeviceIoControl(h, kRelease, nullptr, 0, &released, 4, &n, nullptr));
  EXPECT_EQ(released, 0u);
  CloseHandle(h);
}

TEST(DeviceErrors, StatusMapping) {
  EXPECT_EQ(Win32ErrorFromNtStatus(STATUS_SUCCESS), ERROR_SUCCESS);
  EXPECT_EQ(Win32ErrorFromNtStatus(STATUS_BUFFER_TOO_SMALL), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(Win32ErrorFromNtStatus(STATUS_INVALID_PARAMETER), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Win32ErrorFromNtStatus(STATUS_CANCELLED), ERROR_OPERATION_ABORTED);
  EXPECT_EQ(Win32ErrorFromNtStatus(STATUS_INVALID_DEVICE_REQUEST), ERROR_INVALID_FUNCTION);
  EXPECT_EQ(Win32ErrorFromNtStatus(STATUS_INSUFFICIENT_RESOURCES), ERROR_NO_SYSTEM_RESOURCES);
  EXPECT_EQ(Win32ErrorFromNtStatus(static_cast<NTSTATUS>(0xC0001234u)), ERROR_MR_MID_NOT_FOUND);
}

}  // namespace
}  // namespace platform::device
