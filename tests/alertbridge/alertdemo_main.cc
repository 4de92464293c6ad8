// alertdemo: the demonstration's helper for the alert road.
//
//   alertdemo console <location> <port>
//       points the alert handler at an event console (its settings in the registry)
//   alertdemo send [--module OID] [--source OID] [--severity N] [--code N] <text> [insertion ...]
//       registers a module (default "1.3.6.1.4.1.7392.11.1.16", the certificate handler's, which
//       only a privileged process may register), sends one alert record to the alert handler as
//       AlertSend does, prints the handler's status and exits 0 when it is AGENT_S_OK
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "broker/agentmsg/agentmsg.h"
#include "common/agentclient/alert_record.h"
#include "platform/registry/registry.h"
#include "suite/lib/policylib/policylib.h"

namespace {

constexpr char kHandlerKey[] = "SOFTWARE\\Quillmoor\\Morvask\\Management Agent\\Alert Handler";

int Usage() {
  std::fprintf(stderr,
               "usage: alertdemo console <location> <port>\n"
               "       alertdemo send [--module OID] [--source OID] [--severity N] [--code N] "
               "<text> [insertion ...]\n");
  return 2;
}

int Console(const char* location, const char* port_text) {
  char* end = nullptr;
  long port = std::strtol(port_text, &end, 10);
  if (*end != '\0' || port < 1 || port > 65535) return Usage();
  namespace reg = platform::registry;
  if (reg::SetString(platform::HKEY_LOCAL_MACHINE, kHandlerKey, "ConsoleLocation", location) != 0 ||
      reg::SetDword(platform::HKEY_LOCAL_MACHINE, kHandlerKey, "ConsolePort",
                    static_cast<uint32_t>(port)) != 0) {
    std::fprintf(stderr, "alertdemo: the settings cannot be written\n");
    return 1;
  }
  std::printf("alert handler console: %s:%ld\n", location, port);
  return 0;
}

int Send(int argc, char** argv) {
  std::string module_oid(agentmsg::kOidCertHandler);
  std::string source;
  long severity = kAlertError, code = 1;
  int i = 0;
  for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
    if (std::strcmp(argv[i], "--module") == 0) {
      module_oid = argv[i + 1];
    } else if (std::strcmp(argv[i], "--source") == 0) {
      source = argv[i + 1];
    } else if (std::strcmp(argv[i], "--severity") == 0) {
      severity = std::strtol(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--code") == 0) {
      code = std::strtol(argv[i + 1], nullptr, 10);
    } else {
      return Usage();
    }
  }
  if (i >= argc || severity < 0 || severity > 0xFFFF || code < 0 || code > 0xFFFF) return Usage();
  if (source.empty()) source = module_oid;
  const char* text = argv[i++];
  std::vector<const char*> args(argv + i, argv + argc);

  if (!StatusSucceeded(MVMAInitialize(16, 0))) {
    std::fprintf(stderr, "alertdemo: the broker cannot be reached\n");
    return 1;
  }
  QMPHANDLE id = nullptr;
  MVMA_MODULE module = nullptr;
  StatusCode s = QmpCreatePolicyOID(module_oid.c_str(), &id) == QMP_OK
                     ? MVMARegisterModule(&module, id)
                     : AGENT_E_INVALID_ARG;
  QmpClose(id);
  if (StatusSucceeded(s)) {
    AlertRecord record{kAlertRecordFull,
                       source.c_str(),
                       nullptr,
                       static_cast<uint16_t>(code),
                       static_cast<uint16_t>(severity),
                       nullptr,
                       nullptr,
                       static_cast<uint16_t>(args.size()),
                       args.empty() ? nullptr : args.data(),
                       text,
                       0,
                       nullptr,
                       nullptr};
    s = AlertSend(module, &record, 2000);
    MVMAUnregisterModule(module);
    std::printf("alert sent from %s: 0x%08X\n", module_oid.c_str(), s);
  } else {
    std::fprintf(stderr, "alertdemo: module %s not registered: 0x%08X\n", module_oid.c_str(), s);
  }
  MVMAUninitialize();
  return s == AGENT_S_OK ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "console") == 0 && argc == 4) {
    return Console(argv[2], argv[3]);
  }
  if (argc >= 3 && std::strcmp(argv[1], "send") == 0) return Send(argc - 2, argv + 2);
  return Usage();
}
