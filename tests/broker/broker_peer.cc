// A module in a process of its own, for the broker's cross-process tests. It speaks only through
// agentlib and reports on stdout, one line per event.
//
//   broker_peer serve <oid> <reply-bytes> <status-hex> [ask-sender]
//       Registers, prints "ready", and answers every message with <reply-bytes> bytes (0, 1, 2,
//       ...) and <status-hex>, until its stdin closes; then stops its pump, unregisters and exits.
//       With ask-sender it first sends message 0x24000077 back to the sender (5 s) and answers
//       with the 4-byte status of that send instead.
//   broker_peer send <from-oid> <to-oid> <message-id-hex> <data-bytes> <timeout-ms> [post]
//       Registers, sends (or posts) one message, prints "status=<hex> response=<n>", exits.
//   broker_peer register-nobody <oid>...
//       Becomes uid/gid 65534, then tries to register each identifier and prints
//       "<oid> <status-hex>" for each.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "broker/agentmsg/agentmsg.h"
#include "suite/lib/agentlib/agentlib.h"
#include "suite/lib/policylib/policylib.h"
#include "suite/lib/policylib/scoped_handle.h"

namespace {

constexpr MessageId kAskMessageId = 0x24000077u;

// A new identifier handle for `oid`; null when policylib refuses the text.
QMPHANDLE MakeOid(const char* oid) {
  QMPHANDLE h = nullptr;
  return QmpCreatePolicyOID(oid, &h) == 0 ? h : nullptr;
}

struct ServeConfig {
  MVMA_MODULE module = nullptr;
  std::vector<std::uint8_t> reply;
  StatusCode status = AGENT_S_OK;
  bool askSender = false;
};

MVMA_STATUS OnMessage(void*, MVMA_MESSAGE message, void* context) {
  auto* config = static_cast<ServeConfig*>(context);
  if (!config->askSender) {
    MVMASetResponseData(message, config->reply.data(), static_cast<uint32_t>(config->reply.size()));
    return config->status;
  }
  policylib::ScopedQmpHandle sender(MakeOid("1"));
  StatusCode asked = MVMAGetSender(message, sender.get());
  if (asked == AGENT_S_OK) {
    MVMA_MESSAGE ask = MVMACreateMessage(kAskMessageId);
    asked = MVMASendMessage(config->module, sender.get(), ask, 5000);
    MVMADeleteMessage(ask);
  }
  const auto bytes = agentmsg::EncodeU32(asked);
  MVMASetResponseData(message, bytes.data(), 4);
  return AGENT_S_OK;
}

MVMA_MODULE Register(const char* oid, StatusCode* status) {
  policylib::ScopedQmpHandle h(MakeOid(oid));
  if (h == nullptr) {
    *status = AGENT_E_INVALID_ARG;
    return nullptr;
  }
  MVMA_MODULE module = nullptr;
  *status = MVMARegisterModule(&module, h.get());
  return module;
}

int Serve(int argc, char** argv) {
  if (argc < 5) return 2;
  ServeConfig config;
  config.reply.resize(std::strtoul(argv[3], nullptr, 10));
  for (std::size_t i = 0; i < config.reply.size(); ++i) config.reply[i] = static_cast<uint8_t>(i);
  config.status = static_cast<StatusCode>(std::strtoul(argv[4], nullptr, 16));
  config.askSender = argc > 5 && std::strcmp(argv[5], "ask-sender") == 0;
  StatusCode st = AGENT_S_OK;
  config.module = Register(argv[2], &st);
  if (config.module == nullptr) {
    std::printf("register=%08X\n", st);
    return 1;
  }
  MVMA_PUMP pump = nullptr;
  if (MVMAInitMessagePump(config.module, &pump) != AGENT_S_OK) return 1;
  std::thread stopper([pump] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    MVMAStopMessagePump(pump);
  });
  std::printf("ready\n");
  std::fflush(stdout);
  st = MVMARunMessagePump(pump, OnMessage, &config);
  stopper.join();
  MVMAUnregisterModule(config.module);
  std::printf("pump=%08X\n", st);
  return 0;
}

int Send(int argc, char** argv) {
  if (argc < 7) return 2;
  StatusCode st = AGENT_S_OK;
  MVMA_MODULE module = Register(argv[2], &st);
  if (module == nullptr) {
    std::printf("register=%08X\n", st);
    return 1;
  }
  policylib::ScopedQmpHandle to(MakeOid(argv[3]));
  MVMA_MESSAGE message = MVMACreateMessage(static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 16)));
  std::vector<std::uint8_t> data(std::strtoul(argv[5], nullptr, 10), 0x5A);
  MVMASetMessageData(message, data.data(), static_cast<uint32_t>(data.size()));
  const int32_t timeout = static_cast<int32_t>(std::strtol(argv[6], nullptr, 10));
  const bool post = argc > 7 && std::strcmp(argv[7], "post") == 0;
  st = post ? MVMAPostMessage(module, to.get(), message, timeout)
            : MVMASendMessage(module, to.get(), message, timeout);
  std::printf("status=%08X response=%u\n", st, MVMAGetResponseDataSize(message));
  MVMADeleteMessage(message);
  MVMAUnregisterModule(module);
  return 0;
}

int RegisterAsNobody(int argc, char** argv) {
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 3;
  if (MVMAInitialize(256, 0) != AGENT_S_OK) return 1;
  for (int i = 2; i < argc; ++i) {
    StatusCode st = AGENT_S_OK;
    MVMA_MODULE module = Register(argv[i], &st);
    std::printf("%s %08X\n", argv[i], st);
    if (module != nullptr) MVMAUnregisterModule(module);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "register-nobody") return RegisterAsNobody(argc, argv);
  if (MVMAInitialize(256, 0) != AGENT_S_OK) return 1;
  int rc = 2;
  if (mode == "serve") rc = Serve(argc, argv);
  if (mode == "send") rc = Send(argc, argv);
  MVMAUninitialize();
  return rc;
}
