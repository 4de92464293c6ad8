// Debian's chromium, headless, driven over its DevTools protocol on a pipe
// (--remote-debugging-pipe: commands go in on descriptor 3, answers and events come out on
// descriptor 4, each a JSON text ended by a NUL). Enough of the protocol for a test to open a
// page and run script in it; no JSON library: the few fields read are found by their text.
#ifndef SUITE_PROGRAMS_MANAGER_TESTS_CHROMIUM_PIPE_H_
#define SUITE_PROGRAMS_MANAGER_TESTS_CHROMIUM_PIPE_H_

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/poll.h"

namespace manager_test {

// `text` as a JSON string literal.
inline std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The string value of `"key":"..."` in `json` (escapes kept as they are), or "".
inline std::string JsonField(const std::string& json, const std::string& key) {
  const std::string start = "\"" + key + "\":\"";
  size_t at = json.find(start);
  if (at == std::string::npos) return "";
  at += start.size();
  size_t end = at;
  while (end < json.size() && json[end] != '"') end += json[end] == '\\' ? 2 : 1;
  return json.substr(at, end - at);
}

class ChromiumPipe {
 public:
  ChromiumPipe() = default;
  ChromiumPipe(const ChromiumPipe&) = delete;
  ChromiumPipe& operator=(const ChromiumPipe&) = delete;
  ~ChromiumPipe() { Stop(); }

  static bool Available() { return std::system("command -v chromium >/dev/null 2>&1") == 0; }

  // Starts the browser with a fresh profile in `profile` (its messages go to `log`).
  bool Start(const std::string& profile, const std::string& log) {
    int to_browser[2], from_browser[2];
    if (pipe2(to_browser, O_CLOEXEC) != 0) return false;
    if (pipe2(from_browser, O_CLOEXEC) != 0) return false;
    const std::string profile_arg = "--user-data-dir=" + profile;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      // Descriptors 3 and 4 as the protocol wants them; every other one closes on exec.
      int in = fcntl(to_browser[0], F_DUPFD, 10), out = fcntl(from_browser[1], F_DUPFD, 10);
      dup2(in, 3);
      dup2(out, 4);
      close(in);
      close(out);
      int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) {
        dup2(err, 1);
        dup2(err, 2);
      }
      // Root has no sandbox to give; the profile is the test's own.
      execlp("chromium", "chromium", "--headless", "--no-sandbox", "--disable-gpu",
             "--no-first-run", "--no-default-browser-check", "--disable-extensions",
             "--remote-debugging-pipe", profile_arg.c_str(), "about:blank",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to_browser[0]);
    close(from_browser[1]);
    write_fd_ = to_browser[1];
    read_fd_ = from_browser[0];
    return true;
  }

  // Sends a command and returns its answer (the whole message), or "" when none came within a
  // minute. `session` addresses an attached page.
  std::string Call(const std::string& method, const std::string& params,
                   const std::string& session = "") {
    const int id = ++next_id_;
    std::string message = "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method +
                          "\",\"params\":" + params;
    if (!session.empty()) message += ",\"sessionId\":\"" + session + "\"";
    message += "}";
    message.push_back('\0');
    size_t sent = 0;
    while (sent < message.size()) {
      ssize_t n = write(write_fd_, message.data() + sent, message.size() - sent);
      if (n <= 0) return "";
      sent += static_cast<size_t>(n);
    }
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
      size_t end;
      while ((end = buffer_.find('\0')) != std::string::npos) {
        std::string one = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (one.rfind(prefix, 0) == 0) return one;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{read_fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = read(read_fd_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Opens `url` in a new page and attaches to it; the session, or "".
  std::string OpenPage(const std::string& url) {
    const std::string target =
        JsonField(Call("Target.createTarget", "{\"url\":" + JsonString(url) + "}"), "targetId");
    if (target.empty()) return "";
    return JsonField(Call("Target.attachToTarget",
                          "{\"targetId\":\"" + target + "\",\"flatten\":true}"),
                     "sessionId");
  }

  // Evaluates `expression` (a promise is awaited) in the page; the answer message.
  std::string Evaluate(const std::string& session, const std::string& expression) {
    return Call("Runtime.evaluate",
                "{\"expression\":" + JsonString(expression) +
                    ",\"awaitPromise\":true,\"returnByValue\":true}",
                session);
  }

  void Stop() {
    if (pid_ <= 0) return;
    Call("Browser.close", "{}");
    int status = 0;
    const bool ended = testing_support::PollUntil(
        [&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::milliseconds(20));
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    close(write_fd_);
    close(read_fd_);
  }

 private:
  pid_t pid_ = -1;
  int write_fd_ = -1, read_fd_ = -1;
  int next_id_ = 1000;
  std::string buffer_;
};

}  // namespace manager_test

#endif  // SUITE_PROGRAMS_MANAGER_TESTS_CHROMIUM_PIPE_H_
