// mgmtpolicy: reads or writes one setting through the policy manager, as a module would.
//
// Usage:
//   mgmtpolicy get <oid>          prints the value as text (numbers in decimal)
//   mgmtpolicy set <oid> <text>   writes a String (needs a privileged caller)
//   mgmtpolicy setint <oid> <n>   writes an Integer (needs a privileged caller)
// Exit code 0 on success; otherwise the result is printed on standard error. Values that the
// store marks hidden (passwords) are not printed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "broker/agentmsg/agentmsg.h"
#include "common/agentclient/policy_client.h"
#include "platform/thread/thread.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: mgmtpolicy get <oid> | set <oid> <text> | setint <oid> <number>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  std::string command = argv[1];
  const char* oid = argv[2];
  bool writes = command == "set" || command == "setint";
  if ((command == "get" && argc != 3) || (writes && argc != 4) || (!writes && command != "get")) {
    return Usage();
  }
  if (!StatusSucceeded(MVMAInitialize(256, 0))) {
    std::fprintf(stderr, "mgmtpolicy: the broker cannot be reached\n");
    return 1;
  }
  // Writers speak as a module of the agent (the broker lets only privileged callers register
  // it); readers as a module of their own.
  std::string me = writes ? std::string(agentmsg::kOidAgentController) + ".7"
                          : "1.3.6.1.4.1.7392.11.9." +
                                std::to_string(platform::GetCurrentProcessId());
  QMPHANDLE id = nullptr;
  QmpCreatePolicyOID(me.c_str(), &id);
  MVMA_MODULE module = nullptr;
  MVMA_STATUS s = MVMARegisterModule(&module, id);
  QmpClose(id);
  if (!StatusSucceeded(s)) {
    std::fprintf(stderr, "mgmtpolicy: cannot register %s: 0x%08X\n", me.c_str(), s);
    MVMAUninitialize();
    return 1;
  }
  PolicyClientInit(nullptr);
  int32_t r = 0;
  if (command == "get") {
    QMPHANDLE v = nullptr;
    r = PolicyGetVariable(module, oid, &v);
    if (r == 0) {
      uint32_t flags = 0;
      int32_t n = 0;
      static char text[70000];
      if (QmpGetRestriction(v, &flags, nullptr) == QMP_OK && (flags & QMP_RESTRICT_HIDDEN)) {
        std::printf("(hidden)\n");
      } else if (QmpGetInt(v, &n) == QMP_OK) {
        QMP_VALUE value{};
        QmpGetValue(v, &value, nullptr, 0);
        if (value.type == QMP_TYPE_INTEGER) {
          std::printf("%d\n", static_cast<int>(n));
        } else {
          std::printf("%u\n", static_cast<unsigned>(n));
        }
      } else if ((r = QmpGetStringA(v, text, sizeof text)) == QMP_OK) {
        std::printf("%s\n", text);
      }
      QmpClose(v);
    }
  } else if (command == "set") {
    r = PolicySetString(module, oid, argv[3]);
  } else {
    QMPHANDLE v = nullptr;
    QmpCreatePolicyVar(&v);
    QmpSetInt(v, static_cast<int32_t>(std::strtol(argv[3], nullptr, 10)));
    r = PolicySetVariable(module, v, oid);
  }
  if (r != 0) {
    std::fprintf(stderr, "mgmtpolicy: %s %s: %d\n", command.c_str(), oid, static_cast<int>(r));
  }
  MVMAUnregisterModule(module);
  MVMAUninitialize();
  return r == 0 ? 0 : 1;
}
