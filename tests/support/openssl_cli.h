// Test support: keys, certificates and CRLs made by the openssl command line, in a directory of
// the test's machine root, so test vectors come from an implementation independent of ours.
#ifndef TESTS_SUPPORT_OPENSSL_CLI_H_
#define TESTS_SUPPORT_OPENSSL_CLI_H_

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace testing_support {

// Runs `openssl <args>` in `dir` with its output discarded; true when it exits with 0. The
// arguments are the test's own (no outside input reaches the shell).
inline bool RunOpenssl(const std::string& dir, const std::string& args) {
  const std::string command = "cd '" + dir + "' && openssl " + args + " >/dev/null 2>&1";
  const int rc = std::system(command.c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// The whole file; empty when it cannot be read.
inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

}  // namespace testing_support

#endif  // TESTS_SUPPORT_OPENSSL_CLI_H_
