// Test helper: writes one Integer setting straight to the policy store device with policylib.
// Usage: policy_write <oid> <number>. Exit code 0 on success.
#include <cstdio>
#include <cstdlib>

#include "suite/lib/policylib/policylib.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  QMPDEVICE device = nullptr;
  if (QmpOpenDevice(QMP_DEVICE_READ | QMP_DEVICE_WRITE, &device) != QMP_OK) return 3;
  QMPHANDLE v = nullptr;
  QmpCreatePolicyVar(&v);
  int32_t r = QmpSetOID(v, argv[1]);
  if (r == QMP_OK) r = QmpSetInt(v, std::atoi(argv[2]));
  if (r == QMP_OK) r = QmpWriteVariable(device, v, 0);
  if (r != QMP_OK) std::fprintf(stderr, "policy_write: %d\n", static_cast<int>(r));
  QmpClose(v);
  QmpCloseDevice(device);
  return r == QMP_OK ? 0 : 1;
}
