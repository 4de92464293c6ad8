#include "suite/programs/manager/sheet_server.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "platform/net/net.h"

namespace mvmanager {

namespace {

constexpr char kLoopback[] = "127.0.0.1";

// Equal without telling a guesser, through timing, how much of the token it had right.
bool SameToken(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool RandomToken(std::string* token) {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof(bytes)) {
    ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0) return false;
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  token->clear();
  for (unsigned char b : bytes) {
    *token += kHex[b >> 4];
    *token += kHex[b & 15];
  }
  return true;
}

// The texts are the system's ANSI bytes: each byte above 0x7F goes as the code point of the same
// number, which the page shows as Latin-1.
std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F || c == '<' || c == '>' || c == '&') {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool ParseInt(const std::string& text, int* value) {
  if (text.empty() || text.size() > 9) return false;
  size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  for (size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return false;
  }
  *value = std::stoi(text);
  return true;
}

// Whether the request comes from a process of the user this server runs as, or of root. The port
// is open to every local user and the token is the only other key: whoever else connects is
// refused before the token is looked at. The kernel's table of sockets names the owner of the
// peer's end.
bool FromThisUser(const httplib::Request& req) {
  uint32_t uid = 0;
  if (platform::net::LoopbackPeerOwnerOf(req.local_addr, req.local_port, req.remote_addr,
                                         req.remote_port, &uid) != platform::net::PeerOwner::kFound) {
    return false;
  }
  return uid == 0 || uid == ::geteuid();
}

}  // namespace

struct SheetServer::State {
  SheetHooks hooks;
  httplib::Server server;
  std::thread thread;
  std::string token;
  int port = 0;

  // The state the page is shown. The statistics and the offer ask the plug-in, which may wait
  // out the agent's policy timeout; the snapshot asks the windows' threads, which may be waiting
  // for the agent themselves. So no request asks: each answers from the last state at once and
  // wakes the two refreshers, which bring it up to date for the next one.
  std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;        // guarded by mu
  bool agent_wanted = false;    // guarded by mu
  bool windows_wanted = false;  // guarded by mu
  std::string statistics;       // guarded by mu
  bool offered = false;         // guarded by mu
  std::string snapshot;         // guarded by mu
  uint64_t version = 0;         // guarded by mu; counts changes of the three above
  std::thread agent_refresher, windows_refresher;

  void StoreAgent(std::string new_statistics, bool new_offered) {
    std::lock_guard<std::mutex> lock(mu);
    if (new_statistics == statistics && new_offered == offered) return;
    statistics = std::move(new_statistics);
    offered = new_offered;
    ++version;
  }
  void StoreWindows(std::string new_snapshot) {
    std::lock_guard<std::mutex> lock(mu);
    if (new_snapshot == snapshot) return;
    snapshot = std::move(new_snapshot);
    ++version;
  }
  std::string AskStatistics() const { return hooks.statistics ? hooks.statistics() : ""; }
  bool AskOffered() const { return hooks.has_dialog && hooks.has_dialog(); }
  std::string AskSnapshot() const { return hooks.snapshot ? hooks.snapshot() : ""; }

  // Runs until Stop: each wake-up asks once more (wake-ups that came meanwhile make one ask).
  void Refresh(bool State::*wanted, const std::function<void()>& ask) {
    while (true) {
      {
        std::unique_lock<std::mutex> lock(mu);
        wake.wait(lock, [&] { return stopping || this->*wanted; });
        if (stopping) return;
        this->*wanted = false;
      }
      ask();
    }
  }
  void WantFresh() {
    std::lock_guard<std::mutex> lock(mu);
    agent_wanted = true;
    windows_wanted = true;
    wake.notify_all();
  }

  // The rules every request passes before any route: the Host names of this port, no foreign
  // web origin, and the token as the first part of the path.
  bool Allowed(const httplib::Request& req, int* status) const {
    const std::string own_ip = std::string(kLoopback) + ":" + std::to_string(port);
    const std::string own_name = "localhost:" + std::to_string(port);
    if (req.get_header_value_count("Host") != 1) {
      *status = 400;
      return false;
    }
    const std::string host = req.get_header_value("Host");
    if (host != own_ip && host != own_name) {
      *status = 403;
      return false;
    }
    const size_t origins = req.get_header_value_count("Origin");
    if (origins > 1) {
      *status = 403;
      return false;
    }
    if (origins == 1) {
      const std::string origin = req.get_header_value("Origin");
      if (origin != "http://" + own_ip && origin != "http://" + own_name) {
        *status = 403;
        return false;
      }
    } else if (req.method != "GET" && req.method != "HEAD") {
      // Browsers name the origin of every state-changing request: one without it is no page of ours.
      *status = 403;
      return false;
    }
    const std::string prefix = "/" + token + "/";
    if (req.path.size() < prefix.size() || !SameToken(req.path.substr(0, prefix.size()), prefix)) {
      *status = 404;
      return false;
    }
    return true;
  }

  std::string StateJson() {
    std::string json;
    {
      std::lock_guard<std::mutex> lock(mu);
      json = "{\"version\":" + std::to_string(version) + ",\"statistics\":" +
             JsonString(statistics) + ",\"offered\":" + (offered ? "true" : "false") +
             ",\"snapshot\":" + JsonString(snapshot) + "}";
    }
    WantFresh();
    return json;
  }
  bool Offered() {
    std::lock_guard<std::mutex> lock(mu);
    return offered;
  }
};

SheetServer::SheetServer() : state_(std::make_unique<State>()) {}

SheetServer::~SheetServer() { Stop(); }

bool SheetServer::Start(SheetHooks hooks, std::string* error) {
  State* s = state_.get();
  s->hooks = std::move(hooks);
  if (!RandomToken(&s->token)) {
    *error = "the kernel gave no random bytes for the token";
    return false;
  }
  s->server.set_default_headers({
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self' 'unsafe-inline'; style-src 'unsafe-inline'; "
       "connect-src 'self'; img-src 'self'; form-action 'none'; base-uri 'none'; "
       "frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
  });
  s->server.set_pre_routing_handler([s](const httplib::Request& req, httplib::Response& res) {
    int status = 403;
    if (FromThisUser(req) && s->Allowed(req, &status)) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    res.status = status;
    res.set_content("refused\n", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  // The token is checked above; the routes match any token-sized first part.
  s->server.Get("/[0-9a-f]{32}/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(PageHtml(), "text/html; charset=utf-8");
  });
  s->server.Get("/[0-9a-f]{32}/state", [s](const httplib::Request&, httplib::Response& res) {
    res.set_content(s->StateJson(), "application/json");
  });
  s->server.Post("/[0-9a-f]{32}/input", [s](const httplib::Request& req, httplib::Response& res) {
    Input in;
    in.action = req.get_param_value("action");
    bool ok = !in.action.empty();
    if (req.has_param("window")) ok = ok && ParseInt(req.get_param_value("window"), &in.window);
    if (req.has_param("id")) ok = ok && ParseInt(req.get_param_value("id"), &in.id);
    if (req.has_param("index")) ok = ok && ParseInt(req.get_param_value("index"), &in.index);
    in.text = req.get_param_value("text");
    if (!ok) {
      res.status = 400;
      res.set_content("bad input\n", "text/plain");
      return;
    }
    // The sheet opens only where the page offered it; the offer is the last one known.
    const bool taken =
        (in.action != "open" || s->Offered()) && s->hooks.input && s->hooks.input(in);
    s->WantFresh();
    res.status = taken ? 200 : 409;
    res.set_content(taken ? "ok\n" : "refused\n", "text/plain");
  });
  // The first state, before any request can come: the page has something to show at once.
  {
    std::string statistics = s->AskStatistics();
    const bool offered = s->AskOffered();
    std::string snapshot = s->AskSnapshot();
    std::lock_guard<std::mutex> lock(s->mu);
    s->statistics = std::move(statistics);
    s->offered = offered;
    s->snapshot = std::move(snapshot);
    s->version = 1;
  }
  s->port = s->server.bind_to_any_port(kLoopback);
  if (s->port <= 0) {
    *error = "no loopback port to listen on";
    return false;
  }
  s->agent_refresher = std::thread([s] {
    s->Refresh(&State::agent_wanted, [s] { s->StoreAgent(s->AskStatistics(), s->AskOffered()); });
  });
  s->windows_refresher = std::thread(
      [s] { s->Refresh(&State::windows_wanted, [s] { s->StoreWindows(s->AskSnapshot()); }); });
  s->thread = std::thread([s] { s->server.listen_after_bind(); });
  // stop() does nothing before the accept loop runs: wait for it, so Stop always ends the loop.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!s->server.is_running()) {
    if (std::chrono::steady_clock::now() >= give_up) {
      s->thread.detach();  // never listening: nothing can stop it
      *error = "the web server did not start";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void SheetServer::Stop() {
  State* s = state_.get();
  if (s->thread.joinable()) {
    s->server.stop();
    s->thread.join();
  }
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->stopping = true;
    s->wake.notify_all();
  }
  // A refresher in a plug-in call ends when that call does.
  if (s->agent_refresher.joinable()) s->agent_refresher.join();
  if (s->windows_refresher.joinable()) s->windows_refresher.join();
}

int SheetServer::port() const { return state_->port; }

std::string SheetServer::url() const {
  return "http://" + std::string(kLoopback) + ":" + std::to_string(state_->port) + "/" +
         state_->token + "/";
}

bool SheetServer::WriteUrlFile(const std::string& path, std::string* error) const {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = path + " cannot be created";
    return false;
  }
  const std::string text = url() + "\n";
  bool ok = fchmod(fd, 0600) == 0 && write(fd, text.data(), text.size()) ==
                                           static_cast<ssize_t>(text.size());
  ok = close(fd) == 0 && ok;
  if (!ok) {
    unlink(path.c_str());
    *error = path + " cannot be written";
  }
  return ok;
}

}  // namespace mvmanager
