// xfrsubmit: has the transfer service move one package, as a module of the suite would, and
// follows the job to its end.
//
// Usage:
//   xfrsubmit [options] upload|download <type> <file name>
// Options:
//   --identity <name>   a host identity the package is filed under (repeatable)
//   --signature <n>     the signature kind (default 0)
//   --retry once|until-success|repeat   the retry mode (default once)
//   --interval <n>      the retry interval in hundredths of a second (default: the service's)
//   --spool             a failed upload may be spooled
//   --new-name          the target name must be new
//   --confirm yes|no    the answer to the service's confirmation requests (default yes)
//   --wait <seconds>    how long to follow the job, 1 to 3600 (default 60)
//
// Prints the job number, each progress notice and each confirmation request. Exit code 0 when the
// job reports its package done (phase 3 or 6, state 8); 1 when the service refused the request,
// the job ended otherwise, or a confirmation was declined; 3 when the wait ran out (the job is
// then cancelled); 2 for bad usage.
//
// The module registers under the suite's own arc (which only a privileged process may register),
// with a random last arc: the transfer service takes requests only from such modules.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "broker/agentmsg/agentmsg.h"
#include "common/agentclient/message_marshal.h"
#include "platform/base/mutex.h"
#include "suite/lib/agentlib/unique_module.h"
#include "suite/lib/policylib/scoped_handle.h"
#include "platform/base/base.h"

namespace xfrsubmit {
namespace {

constexpr int32_t kSendTimeoutMs = 10000;

struct Options {
  bool upload = false;
  uint16_t type = 0;
  std::string file_name;
  std::vector<std::string> identities;
  int32_t signature_kind = 0;
  uint16_t retry_mode = kXfrRetryOnce;
  uint32_t retry_interval = 0;
  uint16_t flags = 0;
  bool confirm = true;
  int wait_seconds = 60;
};

int Usage() {
  std::fprintf(stderr,
               "usage: xfrsubmit [--identity NAME]... [--signature N] "
               "[--retry once|until-success|repeat] [--interval N] [--spool] [--new-name] "
               "[--confirm yes|no] [--wait SECONDS] upload|download TYPE FILE\n");
  return 2;
}

// A whole decimal number within [low, high].
bool ParseNumber(const char* text, long low, long high, long* value) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < low || v > high) return false;
  *value = v;
  return true;
}

bool ParseOptions(int argc, char** argv, Options* o) {
  std::vector<const char*> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    long n = 0;
    if (a == "--identity" && next != nullptr && *next != '\0') {
      o->identities.emplace_back(next);
      ++i;
    } else if (a == "--signature" && ParseNumber(next, INT32_MIN, INT32_MAX, &n)) {
      o->signature_kind = static_cast<int32_t>(n);
      ++i;
    } else if (a == "--retry" && next != nullptr) {
      const std::string m = next;
      if (m == "once") {
        o->retry_mode = kXfrRetryOnce;
      } else if (m == "until-success") {
        o->retry_mode = kXfrRetryUntilSuccess;
      } else if (m == "repeat") {
        o->retry_mode = kXfrRetryRepeat;
      } else {
        return false;
      }
      ++i;
    } else if (a == "--interval" && ParseNumber(next, 0, 21474836, &n)) {
      o->retry_interval = static_cast<uint32_t>(n);
      ++i;
    } else if (a == "--spool") {
      o->flags |= kXfrFlagMaySpool;
    } else if (a == "--new-name") {
      o->flags |= kXfrFlagNewName;
    } else if (a == "--confirm" && next != nullptr &&
               (std::strcmp(next, "yes") == 0 || std::strcmp(next, "no") == 0)) {
      o->confirm = std::strcmp(next, "yes") == 0;
      ++i;
    } else if (a == "--wait" && ParseNumber(next, 1, 3600, &n)) {
      o->wait_seconds = static_cast<int>(n);
      ++i;
    } else if (a.rfind("--", 0) == 0) {
      return false;
    } else {
      positional.push_back(argv[i]);
    }
  }
  if (positional.size() != 3) return false;
  const std::string direction = positional[0];
  if (direction != "upload" && direction != "download") return false;
  o->upload = direction == "upload";
  if (o->upload) o->flags |= kXfrFlagUpload;
  long type = 0;
  if (!ParseNumber(positional[1], 0, 65535, &type)) return false;
  o->type = static_cast<uint16_t>(type);
  o->file_name = positional[2];
  return !o->file_name.empty();
}

// What the module's pump learnt about the job; the notices may come before the submit's answer,
// so they are kept for every job number and matched afterwards.
class JobWatch {
 public:
  explicit JobWatch(bool confirm) : confirm_(confirm) {}

  MVMA_STATUS OnMessage(MVMA_MESSAGE message) {
    const uint32_t id = MVMAGetMessageID(message);
    if (id != XFR_MSG_JOB_NOTICE && id != XFR_MSG_JOB_CONFIRM) {
      return AGENT_E_UNSUPPORTED_MESSAGE;
    }
    // Only the transfer service speaks for its jobs.
    const char* sender = MVMAGetSenderBuffer(message);
    if (sender == nullptr || agentmsg::kOidTransferService != sender) return AGENT_E_INVALID_CALL;
    XfrTransferStatus status{};
    if (!GetNoticeData(message, &status, kMessageDataArea)) return AGENT_E_INVALID_ARG;
    status.fileName[sizeof status.fileName - 1] = '\0';
    platform::MutexLock lock(&mutex_);
    if (id == XFR_MSG_JOB_CONFIRM) {
      std::printf("job %u: confirmation asked for \"%s\": %s\n", status.jobId, status.fileName,
                  confirm_ ? "yes" : "no");
      std::fflush(stdout);
      if (!confirm_) declined_.push_back(uint32_t{status.jobId});
      const auto answer = agentmsg::EncodeU16(confirm_ ? 1 : 0);
      MVMASetResponseData(message, answer.data(), static_cast<uint32_t>(answer.size()));
      return AGENT_S_OK;
    }
    Print(status);
    if (status.state == 8) done_.push_back(uint32_t{status.jobId});
    return AGENT_S_OK;
  }

  static void Print(const XfrTransferStatus& s) {
    std::printf("job %u: phase %d state %d", s.jobId, s.phase, s.state);
    if (s.fileName[0] != '\0') std::printf(" \"%s\"", s.fileName);
    std::printf(" (%u bytes)\n", s.byteCount);
    std::fflush(stdout);
  }

  bool Done(uint32_t job) EXCLUDES(mutex_) {
    platform::MutexLock lock(&mutex_);
    return Contains(done_, job);
  }
  bool Declined(uint32_t job) EXCLUDES(mutex_) {
    platform::MutexLock lock(&mutex_);
    return Contains(declined_, job);
  }

 private:
  static bool Contains(const std::vector<uint32_t>& list, uint32_t job) {
    for (uint32_t j : list) {
      if (j == job) return true;
    }
    return false;
  }

  const bool confirm_;
  platform::Mutex mutex_;
  std::vector<uint32_t> done_ GUARDED_BY(mutex_);
  std::vector<uint32_t> declined_ GUARDED_BY(mutex_);
};

MVMA_STATUS Dispatch(void*, MVMA_MESSAGE message, void* context) {
  return static_cast<JobWatch*>(context)->OnMessage(message);
}

// Sends a job number under `id` to the service; the service's status. With `status` the reply is
// read as a transfer status (false in *read when it is not one).
MVMA_STATUS SendJobMessage(MVMA_MODULE module, QMPHANDLE service, uint32_t id, uint32_t job,
                           XfrTransferStatus* status, bool* read) {
  MVMA_MESSAGE m = MVMACreateMessage(id);
  if (m == nullptr) return AGENT_E_NO_MEMORY;
  const auto data = agentmsg::EncodeU32(job);
  MVMA_STATUS s = MVMASetMessageData(m, data.data(), static_cast<uint32_t>(data.size()));
  if (StatusSucceeded(s)) s = MVMASendMessage(module, service, m, kSendTimeoutMs);
  if (status != nullptr) *read = StatusSucceeded(s) && GetNoticeData(m, status, kResponseDataArea);
  MVMADeleteMessage(m);
  return s;
}

// Submits and follows the job; the exit code.
int Follow(MVMA_MODULE module, QMPHANDLE service, const Options& o, JobWatch* watch) {
  std::vector<const char*> identities;
  for (const std::string& id : o.identities) identities.push_back(id.c_str());
  XfrRequest request;
  XfrRequestInit(&request);
  request.fileName = o.file_name.c_str();
  request.flags = o.flags;
  request.type = o.type;
  request.identityCount = static_cast<uint16_t>(identities.size());
  request.identities = identities.empty() ? nullptr : identities.data();
  request.signatureKind = o.signature_kind;
  request.retryInterval = o.retry_interval;
  request.retryMode = o.retry_mode;

  MVMA_MESSAGE m = MVMACreateMessage(XFR_MSG_SUBMIT);
  if (m == nullptr || !PutRequestData(m, &request, kMessageDataArea)) {
    MVMADeleteMessage(m);
    std::fprintf(stderr, "xfrsubmit: the request cannot be written\n");
    return 1;
  }
  const MVMA_STATUS s = MVMASendMessage(module, service, m, kSendTimeoutMs);
  uint32_t job = 0;
  const bool numbered = agentmsg::DecodeU32(MVMAGetResponseDataBuffer(m),
                                            MVMAGetResponseDataSize(m), &job);
  MVMADeleteMessage(m);
  if (s != XFR_S_OK || !numbered || job == 0) {
    std::fprintf(stderr, "xfrsubmit: the transfer service refused the request: 0x%08X\n", s);
    return 1;
  }
  std::printf("job %u submitted: %s of type %u, \"%s\"\n", job, o.upload ? "upload" : "download",
              o.type, o.file_name.c_str());
  std::fflush(stdout);

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(o.wait_seconds);
  // A job gone from the table may still have a notice on its way: it gets a short grace.
  Clock::time_point gone_at{};
  bool gone = false;
  while (Clock::now() < deadline) {
    if (watch->Done(job)) {
      std::printf("job %u done\n", job);
      return 0;
    }
    if (watch->Declined(job)) {
      SendJobMessage(module, service, XFR_MSG_CANCEL, job, nullptr, nullptr);
      std::fprintf(stderr, "xfrsubmit: job %u: the confirmation was declined; cancelled\n", job);
      return 1;
    }
    if (!gone) {
      XfrTransferStatus status{};
      bool read = false;
      const MVMA_STATUS q = SendJobMessage(module, service, XFR_MSG_STATUS, job, &status, &read);
      if (q == XFR_E_BAD_REQUEST) {
        gone = true;
        gone_at = Clock::now();
      } else if (read && status.state == 8) {
        JobWatch::Print(status);
        std::printf("job %u done\n", job);
        return 0;
      }
    } else if (Clock::now() - gone_at > std::chrono::seconds(2)) {
      std::fprintf(stderr, "xfrsubmit: job %u ended without its package done\n", job);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(gone ? 50 : 250));
  }
  SendJobMessage(module, service, XFR_MSG_CANCEL, job, nullptr, nullptr);
  std::fprintf(stderr, "xfrsubmit: job %u did not end within %d s; cancelled\n", job,
               o.wait_seconds);
  return 3;
}

int Main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) return Usage();
  if (!StatusSucceeded(MVMAInitialize(256, 0))) {
    std::fprintf(stderr, "xfrsubmit: the broker cannot be reached\n");
    return 1;
  }
  std::string me;
  MVMA_MODULE module = nullptr;
  const MVMA_STATUS r =
      agentlib::RegisterUniqueModule(std::string(agentmsg::kAgentModuleRoot), &module, &me);
  if (!StatusSucceeded(r)) {
    std::fprintf(stderr, "xfrsubmit: cannot register %s: 0x%08X\n", me.c_str(), r);
    MVMAUninitialize();
    return 1;
  }
  int result = 1;
  JobWatch watch(options.confirm);
  MVMA_PUMP pump = nullptr;
  QMPHANDLE raw = nullptr;
  if (MVMAInitMessagePump(module, &pump) != AGENT_S_OK ||
      QmpCreatePolicyOID(std::string(agentmsg::kOidTransferService).c_str(), &raw) != 0) {
    std::fprintf(stderr, "xfrsubmit: cannot set up the module %s\n", me.c_str());
  } else {
    policylib::ScopedQmpHandle service(raw);
    std::thread thread([&] { MVMARunMessagePump(pump, &Dispatch, &watch); });
    result = Follow(module, service.get(), options, &watch);
    MVMAStopMessagePump(pump);
    thread.join();
  }
  MVMAUnregisterModule(module);
  MVMAUninitialize();
  return result;
}

}  // namespace
}  // namespace xfrsubmit

int main(int argc, char** argv) {
  platform::IgnoreBrokenPipes();
  return xfrsubmit::Main(argc, argv);
}
