// certkeeper: the certificate handler, a program without windows or service code, started after
// the management agent. It takes no arguments.
#include "broker/installroot/install_root.h"
#include "cert/handler/shell.h"
#include "platform/base/base.h"

int main() {
  platform::IgnoreBrokenPipes();
  // Loaded and never called, as the suite's programs do.
  LoadExceptionHook();
  return certkeeper::CrhMain();
}
