// Test support: running one of our programs as another user when the checkout sits in a private
// folder (mode 0700, as root's home is) that the other user cannot enter.
#ifndef TESTS_SUPPORT_PEER_PROGRAM_H_
#define TESTS_SUPPORT_PEER_PROGRAM_H_

#include <string>
#include <vector>

namespace testing_support {

// Copies `program` into `dir` (made 0755) together with the project's own shared libraries that
// this process has loaded (the platform layers and the like: everything mapped from outside the
// system's library folders), all readable by everyone, and returns the copy's path. The copy must
// be started with LD_LIBRARY_PATH=`dir`, so it loads the copied libraries instead of the ones in the
// private build tree. The calling test process must link what the program needs.
// Each file is put in place by a rename, never rewritten where it lies: a copy made earlier may
// still be running or mapped (a peer that has not ended, or whose end the kernel has not finished
// because another process still reads its /proc entries), and writing into it would fail with
// ETXTBSY or pull the pages from under it.
std::string CopyProgramForOtherUsers(const std::string& program, const std::string& dir);

// The environment for a copy made by CopyProgramForOtherUsers into `dir`: this process's, with
// LD_LIBRARY_PATH=`dir`, and with the files the sanitizer options name (suppressions=, read by
// the runtime before main) copied into `dir` and named there, as the other user cannot read them
// in the private checkout and the runtime ends the program before it starts otherwise.
std::vector<std::string> EnvironmentForOtherUsers(const std::string& dir);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_PEER_PROGRAM_H_
