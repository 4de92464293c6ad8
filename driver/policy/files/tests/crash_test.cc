// A process killed at any point while it imports base policies and writes its incremental policy
// leaves files that load: the base file verifies and holds one of the imported policies whole,
// the incremental file parses.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "driver/policy/files/policy_results.h"
#include "driver/policy/files/policy_store_files.h"
#include "driver/policy/files/tests/test_signing.h"
#include "platform/files/files.h"
#include "platform/registry/registry.h"
#include "tests/support/temp_root.h"

namespace policy {
namespace {

constexpr char kService[] = "System\\CurrentControlSet\\Services\\policydrv";
// Names the same key as kService: this full kernel path is what the store reads from, while
// kService is relative to HKEY_LOCAL_MACHINE for the registry helpers. If one changes, the other
// must follow.
constexpr char16_t kServicePath[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\policydrv";
// Declares the two variables used here: 14 is set by the base bodies and 15 by Child, so the
// incremental policy never touches what the base holds.
const std::string kDefinitions = "{1.3.6.1.4.1.7392.11.1 {14 : Integer = 0} {15 : String = 0:}}";

// Builds an unsigned base policy in which n is both the number on the second line and the value of
// variable 14. Bodies with different n therefore differ in content, and a file mixing two of them
// matches neither.
std::string Body(int n, size_t padding) {
  std::string body = "8:version1\r\n";
  body.append(std::to_string(n)).append("\r\n{1.3.6.1.4.1.7392.11.1 {14 : Integer = ");
  body.append(std::to_string(n)).append("}}\r\n");
  // A comment that makes the copy take a while.
  body.append("/").append(padding, 'x').append("\r\n");
  return body;
}

std::string ReadHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs in the forked process and imports, sets and flushes until it is killed. The exit codes tell
// which step failed: 2 start, 3 import, 4 set or flush, 5 the pipe. It uses _exit so that the exit
// handlers and buffered output copied from the parent do not run a second time.
[[noreturn]] void Child(int ready_fd) {
  PolicyStore store;
  PolicyStoreFiles files(&store);
  if (files.start(kServicePath) != 0) _exit(2);
  for (uint32_t i = 0;; ++i) {
    // Even rounds of the loop import a.bpf and odd ones b.bpf, so consecutive imports bring
    // different contents.
    if (files.importBase(i % 2 ? u"\\DosDevices\\C:\\policy\\b.bpf"
                               : u"\\DosDevices\\C:\\policy\\a.bpf")
            .result != 0) {
      _exit(3);
    }
    PolicyNode node;
    node.make(kNodeValue);
    node.oid.parseText("1.3.6.1.4.1.7392.11.1.15");
    node.value.make(kTypeString);
    // The length changes with i, so successive flushes write different text: i = 10 gives "value
    // 10" and ten letters, 18 bytes.
    std::string text = "value " + std::to_string(i) + std::string(i % 4096, 'v');
    node.value.setBytes(text.data(), static_cast<long>(text.size()));
    if (store.setVariable(std::move(node), true, nullptr) != 0 || store.flushNow() != 0) _exit(4);
    char tick = 1;
    // Sent only after the import, the set and the flush have all reported success, so each byte
    // the parent reads stands for one whole iteration.
    if (write(ready_fd, &tick, 1) != 1) _exit(5);
  }
}

TEST(PolicyFilesCrash, KilledWritersLeaveLoadableFiles) {
  testing_support::TempMachineRoot root;
  // DefaultPath is not set, so the folder of this executable is where the bare file names below
  // are looked up.
  ASSERT_EQ(platform::registry::SetString(platform::HKEY_LOCAL_MACHINE, kService, "ImagePath",
                                          "C:\\policy\\policydrv.exe"),
            0);
  ASSERT_EQ(platform::registry::SetString(platform::HKEY_LOCAL_MACHINE, kService, "PublicKey",
                                          "key.der"),
            0);
  std::string dir;
  ASSERT_TRUE(platform::files::MapPath("C:\\policy", &dir));
  std::filesystem::create_directories(dir);
  auto put = [&](const char* name, const std::string& content) {
    std::ofstream(dir + "/" + name, std::ios::binary) << content;
  };
  const std::string a = files::testing::MakeSigned(Body(1, 300000));
  const std::string b = files::testing::MakeSigned(Body(2, 200000));
  put("key.der", files::testing::ReadFixture("dsa_public.der"));
  put("agent.qpf", kDefinitions);
  put("a.bpf", a);
  put("b.bpf", b);
  put("policy.bpf", a);

  for (int round = 0; round < 16; ++round) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(pipe_fds[0]);
      Child(pipe_fds[1]);
    }
    // The parent must drop its copy of the write end: otherwise read would block forever, instead
    // of returning 0, when the child exits early.
    close(pipe_fds[1]);
    // Let the child complete a few iterations, then kill it somewhere inside the next one: the
    // pauses spread the kills over the import and the incremental write.
    int wanted = 1 + round % 3;
    char tick;
    int got = 0;
    while (got < wanted && read(pipe_fds[0], &tick, 1) == 1) ++got;
    // Round 0 kills right after the first tick; round 15 also waits for one tick (1 + 15 % 3) but
    // then sleeps 4500 microseconds.
    std::this_thread::sleep_for(std::chrono::microseconds(300 * round));
    kill(pid, SIGKILL);
    int status = 0;
    // Waiting also ensures that the child is gone, and its open files with it, before the parent
    // opens the same files. A child that had already exited keeps its own exit code in status,
    // since the signal then has no effect.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(pipe_fds[0]);
    ASSERT_EQ(got, wanted) << "the child stopped early, status " << status;

    // The key file is held without sharing while a key lives: only between the children.
    PublicKeyObject key;
    ASSERT_EQ(loadPublicKey(&key, u"\\DosDevices\\C:\\policy\\key.der"), 0);
    const std::string base = ReadHost(dir + "/policy.bpf");
    EXPECT_TRUE(base == a || base == b) << "round " << round << ": base of " << base.size()
                                        << " bytes";
    PolicyFile base_file;
    std::u16string_view base_path = u"\\DosDevices\\C:\\policy\\policy.bpf";
    PolicySet set;
    EXPECT_EQ(loadPolicyFile(&base_file, &base_path, kModeStagedBase, &key, nullptr).result, 0)
        << "round " << round;
    PolicyFile inc_file;
    std::u16string_view inc_path = u"\\DosDevices\\C:\\policy\\policy.ipf";
    EXPECT_EQ(loadPolicyFile(&inc_file, &inc_path, kModeIncremental, nullptr, &set).result, 0)
        << "round " << round;
    // At least one flush finished before the kill, so the file exists, and setting variable 15
    // repeatedly leaves a single entry.
    EXPECT_EQ(set.count(), 1u) << "round " << round;
  }
}

}  // namespace
}  // namespace policy
