// The policy store driver's frame: the driver entry, the device \Device\REVozideRez with its link
// \DosDevices\REVozideRez and access list, the dispatch routines and the thirteen I/O controls
// that policylib speaks.
//
// Who may do what: handles of unprivileged openers are read-only (the device's access list gives
// Everyone read access only); such handles never receive the value of a variable marked hidden
// (GET_VALUE answers it unset, EXPORT_TEXT leaves it out). Files named by IMPORT_FILE and
// EXPORT_TEXT are opened by the client, with its own rights, and passed with the request.
#ifndef DRIVER_POLICY_FRAME_POLICY_DRIVER_H_
#define DRIVER_POLICY_FRAME_POLICY_DRIVER_H_

#include <cstdint>
#include <string_view>

#include "driver/policy/files/policy_store_files.h"
#include "driver/policy/frame/policy_ioctl.h"
#include "driver/policy/frame/change_queue.h"
#include "driver/policy/store/kept_memory_trimmer.h"
#include "driver/policy/store/policy_store.h"
#include "platform/kernel/kernel.h"

namespace policy {

// The device extension.
struct PolicyDeviceExtension {
  platform::kernel::DEVICE_OBJECT* device;
  PolicyStore* store;
  PolicyStoreFiles* files;
  ChangeQueue* changeQueue;
  // Gives the memory kept from dropped policies back once no load or import has run for the
  // KeptMemoryIdleSeconds parameter.
  KeptMemoryTrimmer* keptMemory;
};

// The driver entry: creates the device and link, restricts the access list, starts the store from
// the service key at `registry_path`, sets the dispatch routines, registers for shutdown and
// sends the other driver's control once (its absence is ignored). A failed start undoes it all and
// returns the start's result. Unloading waits for a queued give-back of kept memory, then gives
// back whatever is kept.
platform::kernel::NTSTATUS PolicyDriverEntry(platform::kernel::DRIVER_OBJECT* driver,
                                             std::u16string_view registry_path);

// The most output bytes the buffered control `code` can ever return, so that a host never
// allocates more for a request than the control can fill, whatever output length the caller
// announces (a WAIT_CHANGE asking for 64 MiB gets a 4-byte buffer). GET_FILE_INFO's items (a
// key file, a header entry) have no fixed bound: the caller's length stands. Controls that are
// not buffered (their output is the caller's own bytes) and unknown codes: the caller's length
// (UINT32_MAX here).
uint32_t PolicyMaxOutputLength(uint32_t code);

// The extension of the driver's device (tests).
PolicyDeviceExtension* PolicyExtensionOf(platform::kernel::DRIVER_OBJECT* driver);

}  // namespace policy

#endif  // DRIVER_POLICY_FRAME_POLICY_DRIVER_H_
