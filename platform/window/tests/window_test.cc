#include "platform/window/window.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/base/base.h"
#include "platform/base/coding.h"
#include "platform/base/testing/as_user.h"
#include "platform/clock/clock.h"
#include "tests/support/peer_program.h"
#include "tests/support/poll.h"
#include "tests/support/temp_root.h"

namespace platform {
namespace {

// ---- Helpers ------------------------------------------------------------------------------------
LRESULT PlainProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcA(hwnd, message, wparam, lparam);
}

// Registers a class for the duration of a test.
class ScopedClass {
 public:
  ScopedClass(const char* name, WNDPROC proc) : name_(name) {
    WNDCLASSEXA wc;
    wc.cbSize = 48;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = proc;
    wc.lpszClassName = name;
    atom_ = RegisterClassExA(&wc);
  }
  ~ScopedClass() { UnregisterClassA(name_.c_str(), nullptr); }
  ScopedClass(const ScopedClass&) = delete;
  ScopedClass& operator=(const ScopedClass&) = delete;
  ATOM atom() const { return atom_; }

 private:
  std::string name_;
  ATOM atom_;
};

HWND MakeWindow(const char* cls, const char* title, HWND parent = nullptr) {
  return CreateWindowExA(0, cls, title, 0, 0, 0, 0, 0, parent, nullptr, nullptr, nullptr);
}

// Where another user's peer finds its program and the libraries it loads.
std::string PeerLibraryFolder() { return MachineRoot() + "/peer-bin"; }

// The peer program where a process of user `run_as` can run it. The checkout may sit in a
// private folder (root's home) that another user cannot enter: that user's peer runs a copy in the
// machine root, which the peer must reach anyway.
std::string PeerProgramFor(uid_t run_as) {
  if (run_as == 0) return WINDOW_TEST_PEER;
  std::string copy;
  EXPECT_NO_THROW(copy = testing_support::CopyProgramForOtherUsers(WINDOW_TEST_PEER,
                                                                   PeerLibraryFolder()));
  return copy;
}

// A child process running the peer program, with its standard output readable line by line.
class Peer {
 public:
  explicit Peer(std::vector<std::string> args, uid_t run_as = 0) {
    const std::string program = PeerProgramFor(run_as);
    // Another user's copy loads the copied libraries and the sanitizer's files copied beside
    // them; the environment is made before the fork.
    std::vector<std::string> env_text;
    if (run_as != 0) {
      EXPECT_NO_THROW(env_text = testing_support::EnvironmentForOtherUsers(PeerLibraryFolder()));
    } else {
      for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0) env_text.push_back(*e);
      }
    }
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The arguments too: a forked copy of this threaded program must not allocate.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      if (run_as != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(run_as) != 0 ||
                          ::setuid(run_as) != 0)) {
        ::_exit(99);
      }
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(98);
    }
    ::close(out[1]);
    out_ = ::fdopen(out[0], "r");
  }
  ~Peer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (out_ != nullptr) std::fclose(out_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The next line of output without its line end; "" at end of output.
  std::string Line() {
    char buf[256];
    if (std::fgets(buf, sizeof(buf), out_) == nullptr) return "";
    std::string s = buf;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  void Kill() { ::kill(pid_, SIGKILL); }
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

// The peer's first line of output; a peer that did not end normally says so instead of passing
// for one that printed nothing (its own error, if any, is on this process's standard error).
std::string RunPeer(std::vector<std::string> args, uid_t run_as = 0) {
  Peer peer(std::move(args), run_as);
  std::string line = peer.Line();
  const int status = peer.Wait();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return line;
  return line + " [peer ended with " +
         (WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status))
                            : "signal " + std::to_string(WTERMSIG(status))) +
         "]";
}

std::string Hex(HWND hwnd) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(hwnd)));
  return buf;
}

// Each test starts and ends with an empty queue on the main thread: windows destroyed by one
// test post WM_QUIT, which must not end the next test's loop.
class WindowFixture : public ::testing::Test {
 protected:
  void SetUp() override { Drain(); }
  void TearDown() override { Drain(); }
  static void Drain() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
  }
};
using WindowSend = WindowFixture;
using WindowQueue = WindowFixture;
using WindowClass = WindowFixture;
using WindowFind = WindowFixture;
using WindowSession = WindowFixture;
using WindowMessage = WindowFixture;

// ---- Sends between threads ----------------------------------------------------------------------
HWND g_a = nullptr;

LRESULT AnswerProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_USER + 2) return static_cast<LRESULT>(wparam) + 1;
  return PlainProc(hwnd, message, wparam, lparam);
}

LRESULT SendBackProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_USER + 1) {
    // The sender is blocked in its own send; it must still answer this one.
    LRESULT back = SendMessageA(g_a, WM_USER + 2, wparam * 10, 0);
    return back * 100;
  }
  return PlainProc(hwnd, message, wparam, lparam);
}

TEST_F(WindowSend, TargetSendsBackWhileTheSenderWaits) {
  testing_support::TempMachineRoot root;
  ScopedClass a_class("SendA", AnswerProc);
  ScopedClass b_class("SendB", SendBackProc);
  g_a = MakeWindow("SendA", "a");
  ASSERT_NE(g_a, nullptr);

  std::atomic<HWND> b{nullptr};
  std::thread worker([&] {
    HWND hwnd = MakeWindow("SendB", "b");
    b.store(hwnd);
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
  });
  // Wait for the worker's window without a timed loop: a send to it blocks until it pumps.
  while (b.load() == nullptr) std::this_thread::yield();

  EXPECT_EQ(SendMessageA(b.load(), WM_USER + 1, 4, 0), (40 + 1) * 100);
  EXPECT_EQ(SendMessageA(b.load(), WM_USER + 1, 7, 0), (70 + 1) * 100);
  EXPECT_EQ(DestroyWindow(b.load()), 0) << "only the owner thread destroys";
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  ASSERT_TRUE(PostMessageA(b.load(), WM_CLOSE, 0, 0));
  worker.join();
  EXPECT_FALSE(IsWindow(b.load()));
  EXPECT_EQ(SendMessageA(b.load(), WM_USER + 1, 1, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_TRUE(DestroyWindow(g_a));
}

TEST_F(WindowSend, WindowsOfAnEndedThreadAreGone) {
  testing_support::TempMachineRoot root;
  ScopedClass cls("Ephemeral", PlainProc);
  HWND hwnd = nullptr;
  DWORD tid = 0;
  std::thread([&] {
    hwnd = MakeWindow("Ephemeral", "gone soon");
    tid = GetWindowThreadProcessId(hwnd, nullptr);
  }).join();
  ASSERT_NE(hwnd, nullptr);
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(FindWindowA("Ephemeral", nullptr), nullptr);
  EXPECT_FALSE(PostThreadMessageA(tid, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

TEST_F(WindowSend, SendToAThreadThatEndsWithoutAnsweringReturnsZero) {
  testing_support::TempMachineRoot root;
  ScopedClass cls("Quitter", [](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 99; });
  std::atomic<HWND> hwnd{nullptr};
  std::thread quitter([&] {
    hwnd.store(MakeWindow("Quitter", "q"));
    // Ends as soon as the send is queued for it, without ever pumping.
    while (!QueueHasInput()) std::this_thread::yield();
  });
  while (hwnd.load() == nullptr) std::this_thread::yield();
  EXPECT_EQ(SendMessageA(hwnd.load(), WM_USER, 0, 0), 0);
  quitter.join();
  EXPECT_FALSE(IsWindow(hwnd.load()));
}

// ---- Posted messages ----------------------------------------------------------------------------
TEST_F(WindowQueue, PostGetPeekOrderFiltersAndQuit) {
  testing_support::TempMachineRoot root;
  ScopedClass cls("Order", PlainProc);
  HWND w1 = MakeWindow("Order", "one");
  HWND w2 = MakeWindow("Order", "two");
  ASSERT_TRUE(w1 && w2);

  ASSERT_TRUE(PostMessageA(w1, WM_USER + 1, 1, 0));
  ASSERT_TRUE(PostMessageA(w2, WM_USER + 2, 2, 0));
  ASSERT_TRUE(PostMessageA(nullptr, WM_USER + 3, 3, 0));  // a thread message
  ASSERT_TRUE(PostMessageA(w1, WM_APP + 4, 4, 0));
  PostQuitMessage(17);

  MSG msg;
  ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(msg.message, WM_USER + 1u);
  ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(msg.message, WM_USER + 1u) << "PM_NOREMOVE leaves the message queued";

  // Window filter, then range filter, then thread-only filter.
  ASSERT_TRUE(PeekMessageA(&msg, w2, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.hwnd, w2);
  EXPECT_EQ(msg.wParam, 2u);
  ASSERT_TRUE(PeekMessageA(&msg, nullptr, WM_APP, WM_APP + 10, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_APP + 4u);
  ASSERT_TRUE(PeekMessageA(&msg, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.hwnd, nullptr);
  EXPECT_EQ(msg.message, WM_USER + 3u);

  ASSERT_EQ(GetMessageA(&msg, nullptr, 0, 0), 1);
  EXPECT_EQ(msg.message, WM_USER + 1u);
  EXPECT_EQ(msg.hwnd, w1);
  // Quit comes only once the posted messages are gone, and ends GetMessage with 0.
  ASSERT_EQ(GetMessageA(&msg, nullptr, 0, 0), 0);
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 17u);
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));

  // A filter naming a window that is not ours is an error.
  EXPECT_EQ(GetMessageA(&msg, reinterpret_cast<HWND>(0x1234), 0, 0), -1);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);

  EXPECT_TRUE(DestroyWindow(w1));
  EXPECT_TRUE(DestroyWindow(w2));
}

TEST_F(WindowQueue, PostThreadMessageWakesAnotherThreadsLoop) {
  testing_support::TempMachineRoot root;
  std::atomic<DWORD> tid{0};
  std::vector<WPARAM> got;
  std::thread worker([&] {
    MSG msg;
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue
    tid.store(static_cast<DWORD>(::gettid()));
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) got.push_back(msg.wParam);
  });
  while (tid.load() == 0) std::this_thread::yield();
  for (WPARAM i = 1; i <= 3; ++i) ASSERT_TRUE(PostThreadMessageA(tid.load(), WM_APP, i, 0));
  ASSERT_TRUE(PostThreadMessageA(tid.load(), WM_QUIT, 0, 0));
  worker.join();
  EXPECT_EQ(got, (std::vector<WPARAM>{1, 2, 3}));
}

TEST_F(WindowQueue, GetMessageServesSendsOnTheWindowsThread) {
  testing_support::TempMachineRoot root;
  static std::atomic<pid_t> proc_thread{0};
  ScopedClass cls("Where", [](HWND hwnd, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == WM_USER) {
      proc_thread.store(static_cast<pid_t>(::gettid()));
      return 5;
    }
    return PlainProc(hwnd, m, w, l);
  });
  HWND hwnd = MakeWindow("Where", "w");
  ASSERT_NE(hwnd, nullptr);
  LRESULT from_other = 0;
  std::thread sender([&] {
    from_other = SendMessageA(hwnd, WM_USER, 0, 0);
    PostMessageA(hwnd, WM_USER + 1, 0, 0);
  });
  // GetMessage handles the send while it waits, and returns only with the posted message.
  MSG msg;
  ASSERT_EQ(GetMessageA(&msg, nullptr, 0, 0), 1);
  EXPECT_EQ(msg.message, WM_USER + 1u);
  sender.join();
  EXPECT_EQ(from_other, 5);
  EXPECT_EQ(proc_thread.load(), static_cast<pid_t>(::gettid()));
  EXPECT_TRUE(DestroyWindow(hwnd));
}

TEST_F(WindowQueue, TimersGiveWmTimerUntilKilled) {
  testing_support::TempMachineRoot root;
  ScopedClass cls("Timed", PlainProc);
  HWND hwnd = MakeWindow("Timed", "t");
  ASSERT_EQ(SetTimer(hwnd, 100, 10, nullptr), 100u);
  MSG msg;
  ASSERT_EQ(GetMessageA(&msg, nullptr, 0, 0), 1);
  EXPECT_EQ(msg.message, WM_TIMER);
  EXPECT_EQ(msg.wParam, 100u);
  EXPECT_EQ(msg.hwnd, hwnd);
  EXPECT_TRUE(KillTimer(hwnd, 100));
  EXPECT_FALSE(KillTimer(hwnd, 100));

  static std::atomic<int> fired{0};
  fired = 0;
  UINT_PTR id = SetTimer(nullptr, 0, 10, [](HWND, UINT, UINT_PTR, DWORD) { fired++; });
  ASSERT_NE(id, 0u);
  ASSERT_EQ(GetMessageA(&msg, nullptr, 0, 0), 1);
  DispatchMessageA(&msg);
  EXPECT_EQ(fired.load(), 1);
  EXPECT_TRUE(KillTimer(nullptr, id));
  EXPECT_TRUE(DestroyWindow(hwnd));
}

TEST_F(WindowQueue, TimersFollowTheTestClock) {
  testing_support::TempMachineRoot root;
  ManualClock clock;
  ScopedClockForTesting use(&clock);
  ScopedClass cls("Patient", PlainProc);
  HWND hwnd = MakeWindow("Patient", "p");
  ASSERT_EQ(SetTimer(hwnd, 100, 30000, nullptr), 100u);
  MSG msg;
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  clock.Advance(29999);
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  std::thread advancer([&] {
    clock.WaitForSleepers(1);
    clock.Advance(1);
  });
  ASSERT_EQ(GetMessageA(&msg, nullptr, 0, 0), 1);
  advancer.join();
  EXPECT_EQ(msg.message, WM_TIMER);
  EXPECT_EQ(msg.wParam, 100u);
  // The next period starts when the message is taken.
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  clock.Advance(30000);
  EXPECT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  KillTimer(hwnd, 100);
  EXPECT_TRUE(DestroyWindow(hwnd));
}

TEST_F(WindowQueue, MsgWaitWakesForHandlesPostsAndTimers) {
  testing_support::TempMachineRoot root;
  HANDLE events[2] = {CreateEvent(false, false), CreateEvent(true, false)};
  ASSERT_TRUE(events[0] && events[1]);
  EXPECT_EQ(MsgWaitForMultipleObjects(2, events, false, 0, QS_ALLINPUT), WAIT_TIMEOUT);

  ASSERT_TRUE(SetEvent(events[1]));
  EXPECT_EQ(MsgWaitForMultipleObjects(2, events, false, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
  ASSERT_TRUE(ResetEvent(events[1]));

  // A post from another thread wakes a wait without limit.
  DWORD me = static_cast<DWORD>(::gettid());
  MSG msg;
  PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
  std::thread poster([me] { PostThreadMessageA(me, WM_APP + 9, 0, 0); });
  EXPECT_EQ(MsgWaitForMultipleObjects(2, events, false, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0 + 2);
  poster.join();
  ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_APP + 9u);

  // Handles come before queued input.
  PostThreadMessageA(me, WM_APP, 0, 0);
  ASSERT_TRUE(SetEvent(events[0]));
  EXPECT_EQ(MsgWaitForMultipleObjects(2, events, false, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0);
  EXPECT_EQ(MsgWaitForMultipleObjects(2, events, false, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0 + 2);
  ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));

  // A timer falling due ends the wait although nothing was queued.
  UINT_PTR timer = SetTimer(nullptr, 0, 10, nullptr);
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, false, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0);
  ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_TIMER);
  KillTimer(nullptr, timer);

  EXPECT_EQ(MsgWaitForMultipleObjects(2, events, true, 0, QS_ALLINPUT), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(events[0]);
  CloseHandle(events[1]);
}

// ---- Classes and windows ------------------------------------------------------------------------
TEST_F(WindowClass, ErrorsOfClassesAndCreation) {
  testing_support::TempMachineRoot root;
  ScopedClass cls("Dup", PlainProc);
  ASSERT_NE(cls.atom(), 0);
  WNDCLASSEXA again;
  again.lpfnWndProc = PlainProc;
  again.lpszClassName = "DUP";
  EXPECT_EQ(RegisterClassExA(&again), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);

  EXPECT_EQ(MakeWindow("NoSuchClass", "x"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);

  HWND hwnd = MakeWindow("dup", "x");
  ASSERT_NE(hwnd, nullptr);
  EXPECT_FALSE(UnregisterClassA("Dup", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
  EXPECT_TRUE(DestroyWindow(hwnd));
  EXPECT_FALSE(DestroyWindow(hwnd));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);

  ScopedClass refuse("Refuse", [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    return m == WM_CREATE ? -1 : DefWindowProcA(h, m, w, l);
  });
  EXPECT_EQ(MakeWindow("Refuse", "no"), nullptr);
  EXPECT_EQ(FindWindowA("Refuse", nullptr), nullptr);
}

TEST_F(WindowClass, CreateDestroyOrderAndChildren) {
  testing_support::TempMachineRoot root;
  static std::vector<std::string> events;
  events.clear();
  ScopedClass cls("Tree", [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    // The title is asked of the procedure itself (WM_GETTEXT), so only where it is wanted.
    char title[32] = "";
    if (m == WM_DESTROY) GetWindowTextA(h, title, sizeof(title));
    if (m == WM_CREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTA*>(l);
      events.push_back(std::string("create ") + cs->lpszName);
    } else if (m == WM_DESTROY) {
      events.push_back(std::string("destroy ") + title);
    }
    return DefWindowProcA(h, m, w, l);
  });
  HWND parent = MakeWindow("Tree", "parent");
  HWND child = CreateWindowExA(0, "Tree", "child", WS_CHILD, 0, 0, 0, 0, parent, nullptr, nullptr,
                               nullptr);
  ASSERT_TRUE(parent && child);
  EXPECT_EQ(GetParent(child), parent);
  EXPECT_EQ(FindWindowA(nullptr, "child"), nullptr) << "only top-level windows are found";
  // An owned window (a parent without WS_CHILD) is top-level: found and enumerated.
  HWND owned = MakeWindow("Tree", "owned", parent);
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(GetParent(owned), parent);
  EXPECT_EQ(FindWindowA(nullptr, "owned"), owned);
  std::vector<HWND> top;
  EnumWindows([](HWND h, LPARAM l) -> BOOL {
    reinterpret_cast<std::vector<HWND>*>(l)->push_back(h);
    return 1;
  }, reinterpret_cast<LPARAM>(&top));
  EXPECT_EQ(top, (std::vector<HWND>{parent, owned}));
  SetWindowLongPtrA(parent, GWLP_USERDATA, 42);
  EXPECT_EQ(GetWindowLongPtrA(parent, GWLP_USERDATA), 42);
  // WM_CLOSE through the default procedure destroys the window and its child.
  EXPECT_EQ(SendMessageA(parent, WM_CLOSE, 0, 0), 0);
  EXPECT_FALSE(IsWindow(parent));
  EXPECT_FALSE(IsWindow(child));
  EXPECT_FALSE(IsWindow(owned));
  EXPECT_EQ(events, (std::vector<std::string>{"create parent", "create child", "create owned",
                                              "destroy parent", "destroy child",
                                              "destroy owned"}));
}

TEST_F(WindowFind, FindsTopLevelWindowsOfThisProcessByClassAndTitle) {
  testing_support::TempMachineRoot root;
  ScopedClass cls("Finder", PlainProc);
  HWND hidden = MakeWindow("Finder", "Hidden Title");
  HWND message_only = MakeWindow("Finder", "Only Messages", HWND_MESSAGE);
  ASSERT_TRUE(hidden && message_only);
  EXPECT_EQ(FindWindowA("Finder", "Hidden Title"), hidden);
  EXPECT_EQ(FindWindowA("FINDER", nullptr), hidden);
  EXPECT_EQ(FindWindowA(nullptr, "hidden title"), hidden);
  EXPECT_EQ(FindWindowA("Finder", "Other"), nullptr);
  EXPECT_EQ(FindWindowA(nullptr, "Only Messages"), nullptr);
  ASSERT_TRUE(SetWindowTextA(hidden, "Renamed"));
  EXPECT_EQ(FindWindowA(nullptr, "Renamed"), hidden);
  EXPECT_TRUE(DestroyWindow(hidden));
  EXPECT_EQ(FindWindowA("Finder", nullptr), nullptr);
  EXPECT_TRUE(DestroyWindow(message_only));
}

// ---- Across processes ---------------------------------------------------------------------------
TEST_F(WindowFind, AnotherProcessFindsOurWindowByClassAndTitle) {
  testing_support::TempMachineRoot root;
  ScopedClass cls("Morvask Xfr Service", PlainProc);
  HWND hwnd = MakeWindow("Morvask Xfr Service", "Morvask Xfr Service");
  ASSERT_NE(hwnd, nullptr);
  std::string me = "found " + std::to_string(::getpid());
  EXPECT_EQ(RunPeer({"find", "morvask xfr service", "-"}), me);
  EXPECT_EQ(RunPeer({"find", "-", "MORVASK XFR SERVICE"}), me);
  EXPECT_EQ(RunPeer({"find", "Morvask Xfr Service", "Morvask Xfr Service"}), me);
  EXPECT_EQ(RunPeer({"find", "Morvask Xfr Service", "other title"}), "none");
  EXPECT_TRUE(DestroyWindow(hwnd));
  EXPECT_EQ(RunPeer({"find", "Morvask Xfr Service", "-"}), "none");
}

TEST_F(WindowFind, FindsAnotherProcessesWindowUntilThatProcessDies) {
  testing_support::TempMachineRoot root;
  Peer owner({"own", "msgbroker", "msgbroker"});
  ASSERT_EQ(owner.Line(), "ready");
  HWND found = FindWindowA("msgbroker", "msgbroker");
  ASSERT_NE(found, nullptr);
  DWORD pid = 0;
  GetWindowThreadProcessId(found, &pid);
  EXPECT_EQ(pid, static_cast<DWORD>(owner.pid()));
  char text[64];
  EXPECT_EQ(GetClassNameA(found, text, sizeof(text)), 9);
  EXPECT_STREQ(text, "msgbroker");
  EXPECT_TRUE(IsWindow(found));

  // Posts reach the other process; pointer-carrying messages do not cross.
  ASSERT_TRUE(PostMessageA(found, WM_USER + 5, 7, 8));
  EXPECT_EQ(owner.Line(), "msg 1029 7 8");
  EXPECT_FALSE(PostMessageA(found, WM_CREATE, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(SendMessageA(found, WM_USER, 0, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);

  owner.Kill();
  owner.Wait();
  EXPECT_EQ(FindWindowA("msgbroker", nullptr), nullptr);
  EXPECT_FALSE(IsWindow(found));
  EXPECT_FALSE(PostMessageA(found, WM_CLOSE, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  // The dead process's entries were cleaned away by the search.
  std::string dir = root.path() + "/run/windows/" + std::to_string(::geteuid());
  std::string prefix = std::to_string(pid);
  DIR* d = ::opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  while (struct dirent* e = ::readdir(d)) {
    EXPECT_NE(std::string(e->d_name).rfind(prefix, 0), 0u) << e->d_name;
  }
  ::closedir(d);
}

TEST_F(WindowFind, ClosePostedFromAnotherProcessEndsTheOwner) {
  testing_support::TempMachineRoot root;
  Peer owner({"own", "Closer", "Closer"});
  ASSERT_EQ(owner.Line(), "ready");
  HWND found = FindWindowA("Closer", nullptr);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(RunPeer({"post", Hex(found), std::to_string(WM_ENDSESSION)}), "ok");
  EXPECT_EQ(owner.Line(), "msg 22 5 6");
  EXPECT_EQ(RunPeer({"post", Hex(found), std::to_string(WM_CLOSE)}), "ok");
  EXPECT_EQ(owner.Line(), "msg 16 5 6");
  int status = owner.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(FindWindowA("Closer", nullptr), nullptr);
}

TEST_F(WindowFind, AnotherUsersPostIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make an unprivileged peer";
  testing_support::TempMachineRoot root;
  ScopedClass cls("Guarded", PlainProc);
  HWND hwnd = MakeWindow("Guarded", "Guarded");
  ASSERT_NE(hwnd, nullptr);
  EXPECT_EQ(RunPeer({"find", "Guarded", "-"}, 65534), "found " + std::to_string(::getpid()));
  EXPECT_EQ(RunPeer({"post", Hex(hwnd), std::to_string(WM_CLOSE)}, 65534),
            "error " + std::to_string(ERROR_ACCESS_DENIED));
  MSG msg;
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) << "nothing was queued";
  EXPECT_TRUE(IsWindow(hwnd));
  EXPECT_TRUE(DestroyWindow(hwnd));
}

// This process's post socket in the window table.
std::string PostSocketPath(const std::string& root) {
  return root + "/run/windows/" + std::to_string(::geteuid()) + "/" + std::to_string(::getpid()) +
         ".sock";
}

// Connects to `path`; -1 on failure. Only async-signal-safe calls: it runs in forked children.
int ConnectTo(const char* path) {
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

size_t ThreadsOfThisProcess() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (struct dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// Peers that send a whole request and hang up before the answer, by root and by another user,
// then another user's idle connections held open: the process lives on (an answer written to a
// peer that has gone must not raise SIGPIPE) and a post from root still arrives while the idle
// connections are held.
TEST_F(WindowFind, PeersThatHangUpEarlyOrStayIdleCostTheOthersNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make an unprivileged peer";
  // As a service starts with it, and whatever the test runner left: an answer written to a peer
  // that has gone must not end the process.
  struct DefaultSigpipe {
    struct sigaction old = {};
    DefaultSigpipe() {
      struct sigaction dfl = {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(SIGPIPE, &dfl, &old);
    }
    ~DefaultSigpipe() { ::sigaction(SIGPIPE, &old, nullptr); }
  } default_sigpipe;
  testing_support::TempMachineRoot root;
  ScopedClass cls("Patient", PlainProc);
  HWND hwnd = MakeWindow("Patient", "Patient");
  ASSERT_NE(hwnd, nullptr);
  const std::string path = PostSocketPath(root.path());
  unsigned char request[32];
  PutLE32(request, 0x4D57564Du);
  PutLE64(request + 4, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(hwnd)));
  PutLE32(request + 12, WM_USER + 9);
  PutLE64(request + 16, 0);
  PutLE64(request + 24, 0);
  // Another user's peer may find its connection refused and closed before its request is out:
  // the listener judges the peer before it reads.
  const auto hang_ups = [&](bool refused_early_allowed) {
    for (int i = 0; i < 20; ++i) {
      int fd = ConnectTo(path.c_str());
      if (fd < 0) return 1;
      if (::send(fd, request, sizeof(request), MSG_NOSIGNAL) != sizeof(request) &&
          !refused_early_allowed) {
        return 2;
      }
      ::close(fd);
    }
    return 0;
  };
  EXPECT_EQ(test_peer::RunAsUser(0, [&] { return hang_ups(false); }), 0);
  EXPECT_EQ(test_peer::RunAsUser(test_peer::kNobody, [&] { return hang_ups(true); }), 0);

  // Another user holds 50 idle connections while root's peer posts.
  int held[2], release[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t idler = ::fork();
  if (idler == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(test_peer::kNobody) != 0 ||
        ::setuid(test_peer::kNobody) != 0) {
      ::_exit(99);
    }
    ::close(release[1]);
    int opened = 0;
    for (int i = 0; i < 50; ++i) opened += ConnectTo(path.c_str()) >= 0;
    char byte = static_cast<char>(opened);
    if (::write(held[1], &byte, 1) != 1) ::_exit(98);
    while (::read(release[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(held[1]);
  ::close(release[0]);
  char opened = 0;
  EXPECT_EQ(::read(held[0], &opened, 1), 1);
  EXPECT_EQ(RunPeer({"post", Hex(hwnd), std::to_string(WM_USER + 3)}), "ok");
  ::close(release[1]);
  ::close(held[0]);
  ::waitpid(idler, nullptr, 0);

  // Root's own early hang-ups were delivered (the answers went nowhere); the others' were not.
  int hang_up_posts = 0, root_posts = 0;
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    hang_up_posts += msg.message == WM_USER + 9;
    root_posts += msg.message == WM_USER + 3;
  }
  EXPECT_EQ(hang_up_posts, 20);
  EXPECT_EQ(root_posts, 1);
  EXPECT_TRUE(DestroyWindow(hwnd));
}

// The post socket and its thread last as long as a window of this process is listed: once the
// last one is gone, nothing of the layer runs on (a plug-in that made the windows can be
// unloaded), and the next window brings them back.
TEST_F(WindowFind, ThePostListenerEndsWithTheLastListedWindow) {
  testing_support::TempMachineRoot root;
  ScopedClass cls("Passing", PlainProc);
  const std::string path = PostSocketPath(root.path());
  const size_t threads_before = ThreadsOfThisProcess();
  HWND first = MakeWindow("Passing", "first");
  HWND second = MakeWindow("Passing", "second");
  ASSERT_TRUE(first && second);
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(ThreadsOfThisProcess(), threads_before + 1);
  EXPECT_TRUE(DestroyWindow(first));
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << "a listed window is still there";
  EXPECT_EQ(RunPeer({"post", Hex(second), std::to_string(WM_USER + 4)}), "ok");
  EXPECT_TRUE(DestroyWindow(second));
  EXPECT_NE(::stat(path.c_str(), &st), 0) << "the post socket outlived the last window";
  EXPECT_TRUE(testing_support::PollUntil([&] { return ThreadsOfThisProcess() == threads_before; }))
      << ThreadsOfThisProcess() << " threads, " << threads_before << " before the windows";

  HWND third = MakeWindow("Passing", "third");
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(RunPeer({"post", Hex(third), std::to_string(WM_USER + 4)}), "ok");
  EXPECT_TRUE(DestroyWindow(third));
  EXPECT_TRUE(testing_support::PollUntil([&] { return ThreadsOfThisProcess() == threads_before; }));
}

// A lock file left with a process's pid by an ended process of an earlier version (0644) is held
// with a read lock by another user: the process still lists its windows (it does not wait for
// that lock), and its own lock file is private.
TEST_F(WindowFind, AnotherUsersHoldOnAStaleLockFileStallsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make an unprivileged peer";
  testing_support::TempMachineRoot root;
  const std::string dir = root.path() + "/run/windows/" + std::to_string(::geteuid());
  ASSERT_TRUE(MakeDirectories(root.path() + "/run/windows", 01777));
  ASSERT_TRUE(MakeDirectories(dir, 0755));
  int go[2], held[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(held), 0);
  // The owner: the peer program, started once told to (a fresh process: this one has threads),
  // lists a window and says "ready".
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t owner = ::fork();
  if (owner == 0) {
    char byte;
    if (::read(go[0], &byte, 1) != 1) ::_exit(97);
    ::dup2(out[1], 1);
    const char* program = WINDOW_TEST_PEER;
    char* const argv[] = {const_cast<char*>(program), const_cast<char*>("own"),
                          const_cast<char*>("Stale"), const_cast<char*>("Stale"), nullptr};
    ::execv(program, argv);
    ::_exit(98);
  }
  ::close(out[1]);
  pid_t holder = -1;
  // Whatever happens below, no child is left behind.
  struct Children {
    pid_t* owner;
    pid_t* holder;
    ~Children() {
      for (pid_t* p : {owner, holder}) {
        if (*p > 0) {
          ::kill(*p, SIGKILL);
          ::waitpid(*p, nullptr, 0);
        }
      }
    }
  } children{&owner, &holder};
  const std::string stale = dir + "/" + std::to_string(owner) + ".lock";
  int fd = ::open(stale.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ::fchmod(fd, 0644);
  ::close(fd);
  holder = ::fork();
  if (holder == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
    int lock_fd = ::open(stale.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock fl;
    std::memset(&fl, 0, sizeof(fl));
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    char byte = lock_fd >= 0 && ::fcntl(lock_fd, F_SETLK, &fl) == 0 ? 'H' : 'F';
    if (::write(held[1], &byte, 1) != 1) ::_exit(98);
    for (;;) ::pause();
  }
  char byte = 0;
  ASSERT_EQ(::read(held[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'H') << "the other user could not hold the stale lock";
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  // Its "ready", or nothing within a minute when it waits for the other user's lock.
  struct pollfd ready = {out[0], POLLIN, 0};
  std::string line;
  if (::poll(&ready, 1, 60000) == 1) {
    char text[16] = {};
    ssize_t n = ::read(out[0], text, sizeof text - 1);
    if (n > 0) line.assign(text, static_cast<size_t>(n));
  }
  struct stat st;
  const bool private_lock = ::stat(stale.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600;
  for (int p : {go[0], go[1], held[0], held[1], out[0]}) ::close(p);
  EXPECT_EQ(line, "ready\n") << "listing a window waited for another user's lock";
  EXPECT_TRUE(private_lock) << "the owner's lock file is not private";
}

// ---- Session end --------------------------------------------------------------------------------
struct SessionLog {
  std::vector<std::string> events;
};
SessionLog g_session;

LRESULT SessionProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_QUERYENDSESSION) {
    g_session.events.push_back("query " + std::to_string(lparam));
    return 1;
  }
  if (message == WM_ENDSESSION) {
    g_session.events.push_back("end " + std::to_string(wparam) + " " + std::to_string(lparam));
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcA(hwnd, message, wparam, lparam);
}

TEST_F(WindowSession, SigtermDeliversQueryAndEndSession) {
  testing_support::TempMachineRoot root;
  ScopedClass cls("Session", SessionProc);
  HWND hwnd = MakeWindow("Session", "Session");
  ASSERT_NE(hwnd, nullptr);
  g_session.events.clear();
  ASSERT_TRUE(InstallSessionEndHandler());
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
  EXPECT_EQ(g_session.events, (std::vector<std::string>{"query 0", "end 1 0"}));
  EXPECT_TRUE(IsWindow(hwnd)) << "the program decides what the session end means";
  EXPECT_TRUE(DestroyWindow(hwnd));
}

TEST_F(WindowSession, LogoffCarriesTheLogoffFlag) {
  testing_support::TempMachineRoot root;
  ScopedClass cls("Logoff", SessionProc);
  HWND hwnd = MakeWindow("Logoff", "Logoff");
  g_session.events.clear();
  EXPECT_TRUE(EndSession(true));  // called on the window's own thread: handled at once
  std::string flag = std::to_string(ENDSESSION_LOGOFF);
  EXPECT_EQ(g_session.events, (std::vector<std::string>{"query " + flag, "end 1 " + flag}));
  MSG msg;
  EXPECT_EQ(GetMessageA(&msg, nullptr, 0, 0), 0);
  EXPECT_TRUE(DestroyWindow(hwnd));
}

TEST_F(WindowMessage, RegisteredMessagesAreStableAndInRange) {
  UINT a = RegisterWindowMessageA("MorvaskRefresh");
  EXPECT_GE(a, 0xC000u);
  EXPECT_LE(a, 0xFFFFu);
  EXPECT_EQ(RegisterWindowMessageA("morvaskrefresh"), a);
  EXPECT_EQ(RegisterWindowMessageA(""), 0u);
}

}  // namespace
}  // namespace platform
