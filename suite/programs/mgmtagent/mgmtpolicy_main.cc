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
#include "suite/lib/agentlib/unique_module.h"
#include "suite/lib/policylib/scoped_handle.h"
#include "platform/base/base.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: mgmtpolicy get <oid> | set <oid> <text> | setint <oid> <number>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  platform::IgnoreBrokenPipes();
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
  // Writers speak as a module of the agent, under the controller's arc, which only privileged
  // callers may register; readers as a module of their own. Either way the last arc is random, so
  // that several runs go side by side and no other user can take the identifier first.
  const std::string prefix = writes ? std::string(agentmsg::kOidAgentController) + ".7"
                                    : std::string("1.3.6.1.4.1.7392.11.9");
  std::string me;
  MVMA_MODULE module = nullptr;
  MVMA_STATUS s = agentlib::RegisterUniqueModule(prefix, &module, &me);
  if (!StatusSucceeded(s)) {
    std::fprintf(stderr, "mgmtpolicy: cannot register %s: 0x%08X\n", me.c_str(), s);
    MVMAUninitialize();
    return 1;
  }
  PolicyClientInit(nullptr);
  int32_t r = 0;
  if (command == "get") {
    QMPHANDLE raw = nullptr;
    r = PolicyGetVariable(module, oid, &raw);
    policylib::ScopedQmpHandle v(raw);
    if (r == 0) {
      uint32_t flags = 0;
      int32_t n = 0;
      static char text[70000];
      if (QmpGetRestriction(v.get(), &flags, nullptr) == QMP_OK &&
          (flags & QMP_RESTRICT_HIDDEN)) {
        std::printf("(hidden)\n");
      } else if (QmpGetInt(v.get(), &n) == QMP_OK) {
        QMP_VALUE value{};
        QmpGetValue(v.get(), &value, nullptr, 0);
        if (value.type == QMP_TYPE_INTEGER) {
          std::printf("%d\n", static_cast<int>(n));
        } else {
          std::printf("%u\n", static_cast<unsigned>(n));
        }
      } else if ((r = QmpGetStringA(v.get(), text, sizeof text)) == QMP_OK) {
        std::printf("%s\n", text);
      }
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
