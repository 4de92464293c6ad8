// A stand-in extension for the alert handler's tests: it registers like the alert bridge and
// holds every alert until the file named by MV_TEST_EXTENSION_GATE exists, so a test can fill the
// handler's queue behind it.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

extern "C" {

__attribute__((visibility("default"))) uint32_t RegisterExtension(char* buffer, uint32_t size,
                                                                  void** identifier,
                                                                  uint32_t* count) {
  if (size > 0) buffer[0] = '\0';
  *identifier = nullptr;
  *count = 1;
  return 0x04000000u;
}

__attribute__((visibility("default"))) uint32_t SendExtentionAlert(const void*, const void*) {
  const char* gate = std::getenv("MV_TEST_EXTENSION_GATE");
  while (gate != nullptr && ::access(gate, F_OK) != 0) ::usleep(10000);
  return 0x04000000u;
}

}  // extern "C"
