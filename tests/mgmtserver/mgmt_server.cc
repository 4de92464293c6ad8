#include "tests/mgmtserver/mgmt_server.h"

#include <httplib.h>


#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/support/poll.h"

namespace mgmtserver {

namespace fs = std::filesystem;

namespace {

enum class FaultKind { kStatus, kAbortBody, kHoldBody };

struct Fault {
  FaultKind kind;
  int status = 0;
  size_t bytes = 0;
};

std::string Base64(const std::string& in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(kAlphabet[(v >> k) & 63]);
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// A plain file name: no folders, no "..", nothing odd.
bool IsPlainName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.')) return false;
  }
  return true;
}

}  // namespace

struct StandIn::State {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<Fault> faults;
  std::vector<RecordedRequest> requests;
  std::string version;
  std::string package_name;
  std::string expected_auth;  // "Basic ..." or empty
  uint64_t release_generation = 0;
  int held = 0;
  bool stopping = false;
  int upload_counter = 0;

  bool PopFault(bool download, Fault* fault) {
    std::lock_guard<std::mutex> lock(mu);
    if (faults.empty()) return false;
    const Fault& f = faults.front();
    if (f.kind != FaultKind::kStatus && !download) return false;  // body faults wait for a file
    *fault = f;
    faults.pop_front();
    return true;
  }
};

StandIn::StandIn(Options options) : options_(std::move(options)), state_(std::make_shared<State>()) {
  state_->version = options_.version;
}

StandIn::~StandIn() { Stop(); }

std::string StandIn::Url() const {
  const bool tls = !options_.cert_file.empty();
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         options_.url_path;
}

bool StandIn::Start() {
  // The handlers belong to the server, which belongs to the state: they hold it by plain pointer.
  State* state = state_.get();
  const Options options = options_;
  if (!options.cert_file.empty()) {
    state->server = std::make_unique<httplib::SSLServer>(options.cert_file.c_str(),
                                                         options.key_file.c_str());
  } else {
    state->server = std::make_unique<httplib::Server>();
  }
  fs::create_directories(options.root + "/files");
  fs::create_directories(options.root + "/uploads");

  auto handler = [state, options](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest record;
    record.line = req.method + " " + req.target + " " + req.version;
    record.authorization = req.get_header_value("Authorization");
    record.user_agent = req.get_header_value("User-Agent");
    record.connection = req.get_header_value("Connection");
    record.content_type = req.get_header_value("Content-Type");
    record.body_size = req.body.size();
    record.remote_port = req.remote_port;
    std::string expected_auth;
    {
      std::lock_guard<std::mutex> lock(state->mu);
      state->requests.push_back(record);
      expected_auth = state->expected_auth;
    }
    if (!expected_auth.empty() && record.authorization != expected_auth) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"mvms\"");
      res.set_content("credentials needed", "text/plain");
      return;
    }
    const std::string files_prefix = options.url_path + "/files/";
    const bool download = req.path.rfind(files_prefix, 0) == 0;
    Fault fault{};
    bool has_fault = state->PopFault(download, &fault);
    if (has_fault && fault.kind == FaultKind::kStatus) {
      res.status = fault.status;
      // 304 carries no body; sending one would corrupt the next answer on a kept connection.
      if (fault.status != 304) res.set_content("scripted failure", "text/plain");
      return;
    }

    if (download) {
      const std::string name = req.path.substr(files_prefix.size());
      const fs::path file = fs::path(options.root) / "files" / name;
      std::error_code ec;
      if (!IsPlainName(name) || !fs::is_regular_file(file, ec)) {
        res.status = 404;
        res.set_content("no such package", "text/plain");
        return;
      }
      const size_t length = fs::file_size(file, ec);
      if (length == 0) {
        res.set_content("", "application/octet-stream");
        return;
      }
      auto stream = std::make_shared<std::ifstream>(file, std::ios::binary);
      const bool abort = has_fault && fault.kind == FaultKind::kAbortBody;
      const bool hold = has_fault && fault.kind == FaultKind::kHoldBody;
      const size_t limit = has_fault ? fault.bytes : length;
      auto held_done = std::make_shared<bool>(false);
      res.set_content_provider(
          length, "application/octet-stream",
          [state, stream, abort, hold, limit, held_done](size_t offset, size_t want,
                                                         httplib::DataSink& sink) {
            if ((abort || hold) && offset >= limit && !*held_done) {
              if (abort) return false;
              std::unique_lock<std::mutex> lock(state->mu);
              const uint64_t generation = state->release_generation;
              ++state->held;
              while (state->release_generation == generation && !state->stopping) {
                lock.unlock();
                const bool writable = sink.is_writable();
                lock.lock();
                if (!writable) break;
                state->cv.wait_for(lock, std::chrono::milliseconds(50));
              }
              --state->held;
              *held_done = true;
              if (state->stopping) return false;
            }
            size_t chunk = std::min<size_t>(want, 64 * 1024);
            if ((abort || hold) && !*held_done && offset < limit) {
              chunk = std::min(chunk, limit - offset);
            }
            std::string buffer(chunk, '\0');
            stream->seekg(static_cast<std::streamoff>(offset));
            stream->read(buffer.data(), static_cast<std::streamsize>(chunk));
            if (static_cast<size_t>(stream->gcount()) != chunk) return false;
            return sink.write(buffer.data(), chunk);
          });
      return;
    }

    if (req.path != options.url_path || !req.has_param("MVMSCommand")) {
      res.status = 404;
      res.set_content("unknown object", "text/plain");
      return;
    }
    const std::string command = req.get_param_value("MVMSCommand");
    if (command == "GetVersion" && req.method == "GET") {
      std::lock_guard<std::mutex> lock(state->mu);
      res.set_content(state->version, "text/plain");
    } else if (command == "CompileName" && req.method == "GET") {
      std::string name;
      {
        std::lock_guard<std::mutex> lock(state->mu);
        name = state->package_name;
      }
      if (name.empty()) {
        const std::string type = req.get_param_value("Type");
        const std::string identity = req.get_param_value("Identity0");
        if (!IsPlainName(identity) || !IsPlainName(type)) {
          res.status = 404;
          res.set_content("unknown host", "text/plain");
          return;
        }
        name = files_prefix + type + "-" + identity + ".pkg?Type=" + type;
      }
      res.set_content(name, "text/plain");
    } else if (command == "UploadPackage" && req.method == "POST") {
      std::string file_name = req.get_param_value("FileName");
      if (!IsPlainName(file_name)) file_name = "package";
      int n;
      {
        std::lock_guard<std::mutex> lock(state->mu);
        n = ++state->upload_counter;
      }
      const std::string assigned = std::to_string(n) + "-" + file_name;
      std::ofstream(fs::path(options.root) / "uploads" / assigned, std::ios::binary)
          .write(req.body.data(), static_cast<std::streamsize>(req.body.size()));
      res.set_content(assigned, "text/plain");
    } else {
      res.status = 400;
      res.set_content("bad command", "text/plain");
    }
  };
  state->server->Get(".*", handler);
  state->server->Post(".*", handler);
  // Uploads of a whole package arrive as one body.
  state->server->set_payload_max_length(std::numeric_limits<size_t>::max());

  port_ = state->server->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  state->thread = std::thread([state] { state->server->listen_after_bind(); });
  // The server's stop() does nothing before its accept loop runs: a Stop right after Start would
  // then wait for ever on a thread blocked in accept. Start returns once the loop runs.
  if (!testing_support::PollUntil([&] { return state->server->is_running(); })) {
    state->thread.detach();  // never listening: nothing can stop it
    return false;
  }
  return true;
}

void StandIn::Stop() {
  if (!state_->thread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  state_->server->stop();
  state_->thread.join();
}

void StandIn::FailNext(int status, int times) {
  std::lock_guard<std::mutex> lock(state_->mu);
  for (int i = 0; i < times; ++i) state_->faults.push_back({FaultKind::kStatus, status, 0});
}

void StandIn::AbortNextBodyAfter(size_t bytes) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->faults.push_back({FaultKind::kAbortBody, 0, bytes});
}

void StandIn::HoldNextBodyAfter(size_t bytes) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->faults.push_back({FaultKind::kHoldBody, 0, bytes});
}

void StandIn::ReleaseBodies() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    ++state_->release_generation;
  }
  state_->cv.notify_all();
}

int StandIn::HeldBodies() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->held;
}

void StandIn::RequireCredentials(const std::string& user, const std::string& password) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->expected_auth = user.empty() ? "" : "Basic " + Base64(user + ":" + password);
}

void StandIn::SetVersion(const std::string& version) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->version = version;
}

void StandIn::SetPackageName(const std::string& name) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->package_name = name;
}

std::vector<RecordedRequest> StandIn::Requests() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->requests;
}

std::vector<std::string> StandIn::RequestLines() const {
  std::vector<std::string> lines;
  for (const auto& r : Requests()) lines.push_back(r.line);
  return lines;
}

void StandIn::ClearRequests() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->requests.clear();
}

}  // namespace mgmtserver
