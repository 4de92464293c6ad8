// mvreg: the administrators' registry tool (see mvreg_command.h).
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "platform/registry/mvreg_command.h"
#include "platform/base/base.h"

int main(int argc, char** argv) {
  platform::IgnoreBrokenPipes();
  std::vector<std::string> args(argv + 1, argv + argc);
  return platform::mvreg::Run(args, std::cin, std::cout, std::cerr, ::isatty(0) != 0);
}
