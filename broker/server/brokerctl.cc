// brokerctl: gives the broker the agent controller's commands. It registers under the controller's
// identifier (which only root or an administrator may do), sends one command to the broker's
// control module and unregisters.
//
//   brokerctl stop                  stop the broker
//   brokerctl close-registration    refuse further registrations
//   brokerctl unregister <oid>      unregister a module
//   brokerctl ping                  register a module of its own and send it a message through
//                                   the broker (no privilege needed); shows the broker serves.
//                                   Its identifier ends in a random arc, drawn again when taken,
//                                   so no other user can hold it first and make the ping fail.
//
// Exit status 0 when the broker answered the command with success, 1 otherwise, 2 for bad usage.
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "broker/agentmsg/agentmsg.h"
#include "suite/lib/agentlib/agentlib.h"
#include "suite/lib/agentlib/unique_module.h"
#include "suite/lib/policylib/policylib.h"
#include "suite/lib/policylib/scoped_handle.h"
#include "platform/base/base.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: brokerctl stop | close-registration | unregister <module-oid> | ping\n");
  return 2;
}

// Where the ping module's identifier lies (outside the suite's own modules), and its message.
constexpr char kPingPrefix[] = "1.3.6.1.4.1.7392.99.1";
constexpr MessageId kPingMessageId = 0x24FF0001u;

MVMA_STATUS AnswerPing(void*, MVMA_MESSAGE message, void*) {
  static const char kPong[] = "pong";
  MVMASetResponseData(message, kPong, sizeof kPong - 1);
  return AGENT_S_OK;
}

int Ping() {
  MVMA_MODULE module = nullptr;
  std::string me;
  StatusCode st = agentlib::RegisterUniqueModule(kPingPrefix, &module, &me);
  if (st != AGENT_S_OK) {
    std::fprintf(stderr, "brokerctl: ping: cannot register %s (0x%08X)\n", me.c_str(), st);
    return 1;
  }
  QMPHANDLE raw = nullptr;
  QmpCreatePolicyOID(me.c_str(), &raw);
  policylib::ScopedQmpHandle self(raw);
  MVMA_PUMP pump = nullptr;
  st = MVMAInitMessagePump(module, &pump);
  std::thread pumpThread;
  if (st == AGENT_S_OK) {
    pumpThread = std::thread([pump] { MVMARunMessagePump(pump, AnswerPing, nullptr); });
    MVMA_MESSAGE message = MVMACreateMessage(kPingMessageId);
    st = message == nullptr ? AGENT_E_NO_MEMORY
                            : MVMASendMessage(module, self.get(), message, kAgentMessageTimeoutMs);
    std::string reply;
    if (const void* bytes = MVMAGetResponseDataBuffer(message))
      reply.assign(static_cast<const char*>(bytes), MVMAGetResponseDataSize(message));
    std::printf("brokerctl: ping: %s sent itself a message through the broker: 0x%08X \"%s\"\n",
                me.c_str(), st, reply.c_str());
    MVMADeleteMessage(message);
    MVMAStopMessagePump(pump);
    pumpThread.join();
  }
  MVMAUnregisterModule(module);
  return StatusSucceeded(st) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  platform::IgnoreBrokenPipes();
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  MessageId id = 0;
  std::string data;
  if (command == "stop" && argc == 2) {
    id = BROKER_CMD_STOP;
  } else if (command == "close-registration" && argc == 2) {
    id = BROKER_CMD_CLOSE_REGISTRATION;
  } else if (command == "ping" && argc == 2) {
    id = 0;
  } else if (command == "unregister" && argc == 3) {
    id = BROKER_CMD_UNREGISTER_MODULE;
    data = argv[2];
    data.push_back('\0');
  } else {
    return Usage();
  }

  if (MVMAInitialize(256, 0) != AGENT_S_OK) {
    std::fprintf(stderr, "brokerctl: the agent library cannot start\n");
    return 1;
  }
  if (command == "ping") {
    const int rc = Ping();
    MVMAUninitialize();
    return rc;
  }
  // The controller's identifier lies under the suite's reserved arc: only root or an
  // administrator can register it, so no ordinary user can take it first.
  QMPHANDLE raw_self = nullptr;
  QMPHANDLE raw_broker = nullptr;
  QmpCreatePolicyOID(std::string(agentmsg::kOidAgentController).c_str(), &raw_self);
  QmpCreatePolicyOID(std::string(agentmsg::kOidBrokerControl).c_str(), &raw_broker);
  policylib::ScopedQmpHandle self(raw_self);
  policylib::ScopedQmpHandle broker(raw_broker);
  MVMA_MODULE module = nullptr;
  StatusCode st = MVMARegisterModule(&module, self.get());
  if (st != AGENT_S_OK) {
    std::fprintf(stderr, "brokerctl: cannot register as the agent controller (0x%08X)\n", st);
  } else {
    MVMA_MESSAGE message = MVMACreateMessage(id);
    st = message == nullptr ? AGENT_E_NO_MEMORY
                            : MVMASetMessageData(message, data.data(),
                                                 static_cast<uint32_t>(data.size()));
    if (st == AGENT_S_OK) {
      st = MVMASendMessage(module, broker.get(), message, kAgentMessageTimeoutMs);
    }
    MVMADeleteMessage(message);
    std::printf("brokerctl: %s: 0x%08X\n", command.c_str(), st);
    // After a stop the broker has gone or is going; its answer to the unregister does not matter.
    MVMAUnregisterModule(module);
  }
  MVMAUninitialize();
  return StatusSucceeded(st) ? 0 : 1;
}
