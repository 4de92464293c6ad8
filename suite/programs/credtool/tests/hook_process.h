// Test support for credtool's tests: credtool's request loop run as a process of its own.
#ifndef SUITE_PROGRAMS_CREDTOOL_TESTS_HOOK_PROCESS_H_
#define SUITE_PROGRAMS_CREDTOOL_TESTS_HOOK_PROCESS_H_

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/poll.h"

namespace credtool_test {

// `credtool hook` (or `credtool netwp`) as a process of its own: the logon hook that stays
// attached (or the network provider), fed request lines and read back line by line.
class HookProcess {
 public:
  explicit HookProcess(const char* mode = "hook") {
    // A request to a process that has ended fails its assertion instead of ending the test.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[0]);
      ::close(in[1]);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(CREDTOOL_PATH, CREDTOOL_PATH, mode, static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    ::fcntl(from_, F_SETFL, ::fcntl(from_, F_GETFL) | O_NONBLOCK);
  }
  ~HookProcess() { End(); }

  pid_t pid() const { return pid_; }

  void Send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Waits for the first line not yet taken that begins with `prefix` and takes it; "" at the
  // deadline. Lines of other kinds stay for their own waits.
  std::string Next(const std::string& prefix) {
    std::string found;
    testing_support::PollUntil([&] {
      Drain();
      for (size_t i = 0; i < lines_.size(); ++i) {
        if (!taken_[i] && lines_[i].rfind(prefix, 0) == 0) {
          taken_[i] = true;
          found = lines_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Sends `request` and returns its answer's code ("<word>: <code>").
  int Ask(const std::string& request) {
    Send(request);
    const std::string word = request.substr(0, request.find(' '));
    const std::string answer = Next(word + ": ");
    return answer.empty() ? -1 : std::atoi(answer.c_str() + word.size() + 2);
  }
  // Closes its input (the hook disconnects) and waits for the process.
  int End() {
    if (pid_ <= 0) return -1;
    ::close(to_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(from_);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Output() {
    Drain();
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all + partial_;
  }

 private:
  void Drain() {
    char buffer[256];
    for (ssize_t n; (n = ::read(from_, buffer, sizeof buffer)) > 0;) partial_.append(buffer, n);
    for (size_t end; (end = partial_.find('\n')) != std::string::npos;) {
      lines_.push_back(partial_.substr(0, end));
      taken_.push_back(false);
      partial_.erase(0, end + 1);
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
  std::vector<bool> taken_;
};

}  // namespace credtool_test

#endif  // SUITE_PROGRAMS_CREDTOOL_TESTS_HOOK_PROCESS_H_
