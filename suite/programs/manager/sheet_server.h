// The sheet in a browser: a small web server on the loopback address that shows the plug-in's
// statistics line and its dialogs (from their snapshot) and carries a person's clicks and typing
// back as input. It answers only under a random token in the URL, only for the Host names of this
// loopback port, never to another web origin, and never inside a frame.
#ifndef SUITE_PROGRAMS_MANAGER_SHEET_SERVER_H_
#define SUITE_PROGRAMS_MANAGER_SHEET_SERVER_H_

#include <functional>
#include <memory>
#include <string>

namespace mvmanager {

// One input of the page, as the driver takes it: `window` is the index of the top-level window in
// the snapshot, `id` a control, `index` a line or tab. `action` is one of "click", "type",
// "select", "tab", "ok", "cancel", "apply", "open" (show the sheet).
struct Input {
  std::string action;
  int window = -1;
  int id = 0;
  int index = -1;
  std::string text;
};

// What the server asks. The first three are asked once in Start and then on threads of the
// server's own, each time a request came since the last ask, never on a request's path: they may
// block (a plug-in call that waits out the agent's policy timeout, a window thread that waits for
// the agent), and a request answers at once from the last state. `input` runs on the request; an
// "open" reaches it only while the last offer known is true.
struct SheetHooks {
  std::function<std::string()> statistics;  // "<title>" TAB "<status>"
  std::function<bool()> has_dialog;         // the plug-in offers the sheet
  std::function<std::string()> snapshot;    // the snapshot of all top-level windows
  std::function<bool(const Input&)> input;  // false: refused
};

class SheetServer {
 public:
  SheetServer();
  ~SheetServer();
  SheetServer(const SheetServer&) = delete;
  SheetServer& operator=(const SheetServer&) = delete;

  // Takes the first state, draws a fresh token and listens on 127.0.0.1 on a port the system
  // chooses. False when the kernel gives no randomness or no port; `error` says why.
  bool Start(SheetHooks hooks, std::string* error);
  // Stops listening and waits for the refreshers, which end once a hook call under way returns.
  void Stop();

  int port() const;
  // http://127.0.0.1:<port>/<token>/
  std::string url() const;

  // Writes the URL to a new file that only this user can read (it holds the token). False when
  // the file exists or cannot be written.
  bool WriteUrlFile(const std::string& path, std::string* error) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The page's parts, for the tests.
std::string PageHtml();

}  // namespace mvmanager

#endif  // SUITE_PROGRAMS_MANAGER_SHEET_SERVER_H_
