// certclient: makes one request of the certificate handler through the certificate client library
// (certlink), as an outside program does, and shows the answer.
//
// Usage:
//   certclient [--module <oid>] [--wait <seconds>] <command> [arguments]
// Commands:
//   status <file>                      writes the handler's HTML status report to <file>
//   add <certificate file> [keep]      adds a certificate (PEM or DER); "keep" locks it in the store
//   add-crl <CRL file>                 adds a CRL (PEM or DER)
//   search <subject name>              searches certificates of the subject ("CN=...,O=...")
//   search-path <CA name> <subject name>   searches a path from the subject to the CA
//   ca-names                           lists the configured CA names
//   enrol <key file> <subject name> [<ip> <dns> <e-mail> <scheme>]   asks for a certificate
//   remove <subject name> [<ip> <dns> <e-mail>]                       removes an enrolment
// Certificate, CRL and key files are Windows paths of the machine ("C:\..."); the report file is a
// path of this system. An empty argument ("") leaves an identity item out.
//
// The module registers as "1.3.6.1.4.1.7392.99.16.<process id>" unless --module names another.
// Prints the result code (and what the reply carries). Exit code 0 when the handler answered 0;
// 1 when it answered a failure or the request could not be made; 3 when no answer came in time;
// 2 for bad usage.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "broker/agentmsg/agentmsg.h"
#include "cert/client/certlink.h"
#include "suite/lib/agentlib/agentlib.h"
#include "suite/lib/policylib/policylib.h"
#include "platform/base/base.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: certclient [--module <oid>] [--wait <seconds>] status <file> | add <file> "
               "[keep] | add-crl <file> | search <name> | search-path <CA name> <name> | "
               "ca-names | enrol <key file> <name> [<ip> <dns> <e-mail> <scheme>] | remove "
               "<name> [<ip> <dns> <e-mail>]\n");
  return 2;
}

struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  CERTLINK_RESULT status = 0;
  std::string text;  // what to print after the status
  std::string report_file;
  bool report_written = false;
};

void Finish(Answer* a, CERTLINK_RESULT status, std::string text) {
  std::lock_guard<std::mutex> lock(a->mu);
  a->status = status;
  a->text = std::move(text);
  a->done = true;
  a->cv.notify_all();
}

void OnStatus(void* context, CERTLINK_RESULT status) {
  Finish(static_cast<Answer*>(context), status, "");
}

void OnReport(void* context, CERTLINK_RESULT status, char* report, uint32_t length) {
  auto* a = static_cast<Answer*>(context);
  std::string text;
  if (status == 0 && report != nullptr) {
    std::ofstream out(a->report_file, std::ios::binary | std::ios::trunc);
    out.write(report, length);
    out.close();
    a->report_written = static_cast<bool>(out);
    text = a->report_written ? "report written to " + a->report_file
                             : "the report could not be written to " + a->report_file;
  }
  CertlinkStringFree(report);
  Finish(a, status, text);
}

void OnNames(void* context, CERTLINK_RESULT status, char** names, uint32_t* lengths,
             uint32_t count) {
  std::string text = std::to_string(count) + " CA name(s)";
  for (uint32_t i = 0; i < count; ++i) {
    text += "\n  ";
    static const char kHex[] = "0123456789abcdef";
    for (uint32_t k = 0; k < lengths[i]; ++k) {
      const auto b = static_cast<unsigned char>(names[i][k]);
      text.push_back(kHex[b >> 4]);
      text.push_back(kHex[b & 15]);
    }
  }
  Finish(static_cast<Answer*>(context), status, text);
}

void OnSearch(void* context, CERTLINK_RESULT status, CERTLINK_CERT_LIST list) {
  std::string text;
  if (list != nullptr) {
    uint32_t reason = 0;
    char* state = nullptr;
    CertlinkGetSearchState(list, &reason, &state);
    text = "search reason " + std::to_string(reason) + (state ? std::string(": ") + state : "");
    CertlinkStringFree(state);
    for (CERTLINK_CERT c = CertlinkCertListFirst(list); c != nullptr;
         c = CertlinkCertListNext(list)) {
      char* subject = nullptr;
      char* serial = nullptr;
      CertlinkCertGetSubjectDN(c, &subject);
      CertlinkCertGetSerialNumber(c, &serial);
      text += std::string("\n  serial ") + (serial ? serial : "?") + " " + (subject ? subject : "?");
      CertlinkStringFree(subject);
      CertlinkStringFree(serial);
    }
    CertlinkCertListFree(list);
  }
  Finish(static_cast<Answer*>(context), status, text);
}

MVMA_STATUS OnMessage(void*, MVMA_MESSAGE message, void*) {
  if (MVMAGetMessageID(message) == CRH_MSG_API_REPLY) {
    CertlinkProcessAsyncResponce(MVMAGetMessageDataBuffer(message),
                                 MVMAGetMessageDataSize(message));
  }
  return AGENT_S_OK;
}

// A search of the certificates whose subject is `name`.
CERTLINK_SEARCH SubjectSearch(const std::string& name) {
  CERTLINK_SEARCH search = CertlinkSearchAllocate();
  CERTLINK_KEY_LIST keys = CertlinkSearchKeyAllocate();
  if (search == nullptr || keys == nullptr ||
      CertlinkSearchKeySetDN(name.c_str(), static_cast<uint32_t>(name.size()), keys) != 0 ||
      CertlinkSearchSetKeys(keys, search) != 0) {
    CertlinkSearchKeyFree(keys);
    CertlinkSearchFree(search);
    return nullptr;
  }
  CertlinkSearchKeyFree(keys);  // emptied by the move into the constraints
  return search;
}

}  // namespace

int main(int argc, char** argv) {
  platform::IgnoreBrokenPipes();
  std::string module_oid = "1.3.6.1.4.1.7392.99.16." + std::to_string(::getpid());
  int wait_seconds = 60;
  int i = 1;
  for (; i < argc && std::string(argv[i]).rfind("--", 0) == 0; i += 2) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return Usage();
    if (option == "--module") {
      module_oid = argv[i + 1];
    } else if (option == "--wait") {
      wait_seconds = std::atoi(argv[i + 1]);
      if (wait_seconds < 1 || wait_seconds > 3600) return Usage();
    } else {
      return Usage();
    }
  }
  if (i >= argc) return Usage();
  const std::string command = argv[i];
  std::vector<std::string> args(argv + i + 1, argv + argc);
  auto arity = [&](size_t low, size_t high) { return args.size() >= low && args.size() <= high; };
  if (!((command == "status" && arity(1, 1)) || (command == "add" && arity(1, 2)) ||
        (command == "add-crl" && arity(1, 1)) || (command == "search" && arity(1, 1)) ||
        (command == "search-path" && arity(2, 2)) || (command == "ca-names" && arity(0, 0)) ||
        (command == "enrol" && arity(2, 6)) || (command == "remove" && arity(1, 4)))) {
    return Usage();
  }
  if (command == "add" && args.size() == 2 && args[1] != "keep") return Usage();

  if (!StatusSucceeded(MVMAInitialize(256, 0))) {
    std::fprintf(stderr, "certclient: the message broker cannot be reached\n");
    return 1;
  }
  QMPHANDLE id = nullptr;
  MVMA_MODULE module = nullptr;
  MVMA_PUMP pump = nullptr;
  if (QmpCreatePolicyOID(module_oid.c_str(), &id) != QMP_OK ||
      MVMARegisterModule(&module, id) != AGENT_S_OK ||
      MVMAInitMessagePump(module, &pump) != AGENT_S_OK) {
    std::fprintf(stderr, "certclient: the module %s cannot be registered\n", module_oid.c_str());
    if (module != nullptr) MVMAUnregisterModule(module);
    QmpClose(id);
    MVMAUninitialize();
    return 1;
  }
  std::thread pump_thread([pump] { MVMARunMessagePump(pump, &OnMessage, nullptr); });

  Answer answer;
  CERTLINK_RESULT r = CERTLINK_E_FAILED;
  CERTLINK_CERT cert = nullptr;
  CERTLINK_CRL crl = nullptr;
  CERTLINK_SEARCH search = nullptr, ca_search = nullptr;
  CERTLINK_VALIDITY validity = nullptr;
  CERTLINK_KEY_BLOB key{nullptr, 0};
  auto text = [&](size_t k) { return k < args.size() ? args[k].c_str() : ""; };
  if (command == "status") {
    answer.report_file = args[0];
    r = CertlinkStatusAsync(&OnReport, &answer, module);
  } else if (command == "add") {
    unsigned char* der = nullptr;
    uint32_t length = 0;
    cert = CertlinkCertAllocate();
    r = CertlinkReadFile(args[0].c_str(), 1, &der, &length);
    if (r == 0) r = CertlinkCertSetBer(der, length, cert);
    CertlinkStringFree(der);
    if (r == 0) r = CertlinkCertAddAsync(cert, &OnStatus, &answer, args.size() == 2 ? 1 : 0, module);
  } else if (command == "add-crl") {
    crl = CertlinkCrlAllocate();
    r = CertlinkCrlReadFromFile(args[0].c_str(), crl);
    if (r == 0) r = CertlinkCrlAddAsync(crl, &OnStatus, &answer, module);
  } else if (command == "search") {
    search = SubjectSearch(args[0]);
    validity = CertlinkValidityAllocate();
    r = search == nullptr ? CERTLINK_E_FAILED
                          : CertlinkSearchAsync(search, validity, &OnSearch, &answer, module);
  } else if (command == "search-path") {
    ca_search = SubjectSearch(args[0]);
    search = SubjectSearch(args[1]);
    validity = CertlinkValidityAllocate();
    r = search == nullptr || ca_search == nullptr
            ? CERTLINK_E_FAILED
            : CertlinkSearchPathAsync(ca_search, search, validity, &OnSearch, &answer, module);
  } else if (command == "ca-names") {
    r = CertlinkCaNamesAsync(&OnNames, &answer, module);
  } else if (command == "enrol") {
    r = CertlinkReadFile(args[0].c_str(), 1, &key.data, &key.length);
    const char* identities[4] = {text(2), text(3), text(4), text(1)};
    if (r == 0) {
      r = CertlinkCertRequestAsync(&key, identities, text(5), &OnStatus, &answer, module);
    }
  } else if (command == "remove") {
    const char* identities[4] = {text(1), text(2), text(3), text(0)};
    r = CertlinkCertRequestRemoveAsync(identities, &OnStatus, &answer, module);
  }

  int exit_code = 1;
  if (r != 0) {
    std::printf("request not made: 0x%08X\n", static_cast<unsigned>(r));
  } else {
    std::unique_lock<std::mutex> lock(answer.mu);
    if (!answer.cv.wait_for(lock, std::chrono::seconds(wait_seconds), [&] { return answer.done; })) {
      std::printf("no answer within %d s\n", wait_seconds);
      exit_code = 3;
    } else {
      std::printf("result 0x%08X\n", static_cast<unsigned>(answer.status));
      if (!answer.text.empty()) std::printf("%s\n", answer.text.c_str());
      exit_code = answer.status == 0 && (command != "status" || answer.report_written) ? 0 : 1;
    }
  }
  std::fflush(stdout);

  MVMAStopMessagePump(pump);
  pump_thread.join();
  MVMAUnregisterModule(module);
  QmpClose(id);
  MVMAUninitialize();
  if (key.data != nullptr) {
    // The private key read from its file: wiped before it is freed.
    volatile unsigned char* p = key.data;
    for (uint32_t k = 0; k < key.length; ++k) p[k] = 0;
    CertlinkStringFree(key.data);
  }
  CertlinkCertFree(cert);
  CertlinkCrlFree(crl);
  CertlinkSearchFree(search);
  CertlinkSearchFree(ca_search);
  CertlinkValidityFree(validity);
  return exit_code;
}
