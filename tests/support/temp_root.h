// Test support: every test that touches machine state makes its own machine root.
#ifndef TESTS_SUPPORT_TEMP_ROOT_H_
#define TESTS_SUPPORT_TEMP_ROOT_H_

#include <string>

namespace testing_support {

// Creates a fresh directory under $TMPDIR (or /tmp), makes it the machine root of this process
// (and of the programs it starts, through MORVASK_ROOT), and removes it with everything in it on
// destruction. Not copyable.
class TempMachineRoot {
 public:
  TempMachineRoot();
  ~TempMachineRoot();
  TempMachineRoot(const TempMachineRoot&) = delete;
  TempMachineRoot& operator=(const TempMachineRoot&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string previous_;
};

// Removes a directory tree; used by the fixture and by tests that build their own trees.
void RemoveTree(const std::string& path);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_TEMP_ROOT_H_
