// credtool: talks to the authentication agent through credapi, as an outside program does (for
// people and scripts).
//
//   credtool version                      the agent's and the library's versions
//   credtool status                       the token status bits
//   credtool handover [flags]             as the logon hook: hands over the passphrase read from
//                                         standard input (flags default 0x4000); the agent drops
//                                         it again when the hook disconnects, as credtool then does
//   credtool hook                         as the logon hook that stays attached: holds the hook
//                                         call, prints each callback value ("callback 0x%x") and
//                                         runs one request a line from standard input:
//                                           notify <flags> <value> [<text>]
//                                                                     (no text: no user)
//                                           change <old passphrase><TAB><new passphrase>
//                                                                     (flag 0x8000)
//                                           pin <slot> <PIN>
//                                           read <policy identifier>
//                                           write <policy identifier> <value>
//                                           release                   (flag 0x400)
//                                         each answered by "<request>: <code>" (a read adds its
//                                         value); the hook call's end prints "hook ended: <code>";
//                                         end of input disconnects
//   credtool netwp                        as the network provider: the same requests, without
//                                         the hook call
//   credtool pin <slot>                   as the logon hook: hands over the PIN read from standard
//                                         input for the slot
//   credtool sign <key type> <usage> <file> [<verify usage>]
//                                         signs the file's bytes and verifies the signature, with
//                                         the same key or with the key of the verify usage (a
//                                         token verifies on the public half of the key pair)
//   credtool store <service> <user> [flags]
//                                         stores the value read from standard input
//   credtool read <service> <user> [flags]
//                                         prints the values stored for the service and user
//
// Secrets (PIN, passphrase, stored values) come from standard input only, never from the command
// line, and are wiped after use. Exit code 0 on success, 1 on a failure (the agent's explanation
// on standard error), 2 on bad usage.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "auth/client/credapi.h"

namespace {

constexpr char kModule[] = "1.3.6.1.4.1.7392.90";
constexpr char kLogonHook[] = "1.3.6.1.4.1.7392.11.2.24.20";
constexpr char kNetworkProvider[] = "1.3.6.1.4.1.7392.11.2.24.25";

int Usage() {
  std::fprintf(stderr,
               "usage: credtool version | status | handover [flags] | hook | netwp | pin <slot> |\n"
               "       sign <key type> <usage> <file> [<verify usage>] | store <service> <user> [flags] |\n"
               "       read <service> <user> [flags]\n");
  return 2;
}

bool Number(const char* text, uint32_t* out) {
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 0);
  if (end == text || *end != '\0' || v > 0xFFFFFFFFul) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Standard input without its trailing newline. The caller wipes it.
std::string ReadSecret() {
  std::string s;
  char buffer[256];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) s.append(buffer, n);
  OPENSSL_cleanse(buffer, sizeof buffer);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

int Fail(CREDWARDEN_HANDLE handle, const char* what, uint32_t code) {
  std::fprintf(stderr, "credtool: %s: %s (%u): %s\n", what, credwarden_result_name(code), code,
               CREDWARDEN_ErrorToString(handle, code));
  return 1;
}

// Standard output is shared by the hook call's thread (callbacks) and the request loop.
std::mutex g_output;

void Say(const std::string& line) {
  std::lock_guard<std::mutex> hold(g_output);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", v);
  return text;
}

// The callback answers with the value it was given, so the hook call's result names the last one.
uint32_t PrintCallback(uint32_t value, uint32_t) {
  Say("callback " + Hex(value));
  return value;
}

// The next blank-separated word of `line` from `*pos` (the words before a secret are no secrets).
std::string Word(const std::string& line, size_t* pos) {
  size_t start = line.find_first_not_of(' ', *pos);
  if (start == std::string::npos) start = line.size();
  size_t end = line.find(' ', start);
  if (end == std::string::npos) end = line.size();
  *pos = end;
  return line.substr(start, end - start);
}

// Whether a text follows the words read (after one blank): its start in `*pos`.
bool HasRest(const std::string& line, size_t* pos) {
  if (*pos >= line.size() || line[*pos] != ' ') return false;
  ++*pos;
  return true;
}

// One request line of `credtool hook`; false for a line it does not know. Secrets in it are used
// in place and wiped by the caller with the line.
bool HookRequest(CREDWARDEN_HANDLE h, std::string& line, std::thread* loop, uint32_t* loop_result) {
  size_t pos = 0;
  const std::string word = Word(line, &pos);
  if (word == "notify") {
    uint32_t flags = 0, value = 0;
    if (!Number(Word(line, &pos).c_str(), &flags) || !Number(Word(line, &pos).c_str(), &value))
      return false;
    const bool has_text = HasRest(line, &pos);
    const uint32_t r = CREDWARDEN_GinaNotify(
        h, flags, has_text ? reinterpret_cast<const uint8_t*>(line.data() + pos) : nullptr,
        has_text ? static_cast<uint32_t>(line.size() - pos) : 0, value);
    Say("notify: " + std::to_string(r));
  } else if (word == "change") {
    // The old and the new passphrase travel as two texts, each with its NUL.
    const size_t tab = line.find('\t');
    if (!HasRest(line, &pos) || tab == std::string::npos || tab < pos) return false;
    line[tab] = '\0';
    // The string's own terminating NUL ends the new one.
    const uint32_t r =
        CREDWARDEN_GinaNotify(h, 0x8000, reinterpret_cast<const uint8_t*>(line.data() + pos),
                              static_cast<uint32_t>(line.size() - pos + 1), 0);
    Say("change: " + std::to_string(r));
  } else if (word == "pin") {
    uint32_t slot = 0;
    if (!Number(Word(line, &pos).c_str(), &slot) || !HasRest(line, &pos)) return false;
    const uint32_t r = CREDWARDEN_GinaProvidePincode(h, slot, line.c_str() + pos, 0);
    Say("pin: " + std::to_string(r));
  } else if (word == "read") {
    const std::string oid = Word(line, &pos);
    if (oid.empty()) return false;
    uint8_t* value = nullptr;
    uint32_t length = 0;
    const uint32_t r = CREDWARDEN_GinaReadPolicy(h, oid.c_str(), &value, &length);
    std::string text;
    // The value comes as text with its NUL.
    if (r == CREDWARDEN_OK && value != nullptr)
      text.assign(reinterpret_cast<char*>(value), strnlen(reinterpret_cast<char*>(value), length));
    if (value != nullptr) CREDWARDEN_FreePtr(h, value, length);
    Say("read: " + std::to_string(r) + (r == CREDWARDEN_OK ? " " + text : ""));
  } else if (word == "write") {
    const std::string oid = Word(line, &pos);
    if (oid.empty() || !HasRest(line, &pos)) return false;
    const uint32_t r = CREDWARDEN_GinaWritePolicy(
        h, oid.c_str(), reinterpret_cast<const uint8_t*>(line.c_str() + pos),
        static_cast<uint32_t>(line.size() - pos + 1));
    Say("write: " + std::to_string(r));
  } else if (word == "release") {
    const uint32_t r = CREDWARDEN_GinaNotify(h, 0x400, nullptr, 0, 0);
    Say("release: " + std::to_string(r));
    if (r == CREDWARDEN_OK && loop->joinable()) {
      loop->join();
      Say("hook ended: " + Hex(*loop_result));
    }
  } else {
    return false;
  }
  return true;
}

class Connection {
 public:
  explicit Connection(const char* module) { result_ = CREDWARDEN_Initialize(module, 0, &handle_); }
  ~Connection() { Close(); }
  void Close() {
    if (handle_ != 0 && result_ == CREDWARDEN_OK) CREDWARDEN_Uninitialize(handle_);
    handle_ = 0;
  }
  bool ok() const { return result_ == CREDWARDEN_OK; }
  uint32_t result() const { return result_; }
  CREDWARDEN_HANDLE handle() const { return handle_; }

 private:
  CREDWARDEN_HANDLE handle_ = 0;
  uint32_t result_ = 0;
};

int Run(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  const bool as_hook = command == "handover" || command == "pin" || command == "hook";
  Connection c(as_hook ? kLogonHook : command == "netwp" ? kNetworkProvider : kModule);
  if (!c.ok()) return Fail(0, "connect", c.result());
  const CREDWARDEN_HANDLE h = c.handle();
  uint32_t r = 0;
  if (command == "version" && argc == 2) {
    std::printf("%s\n", CREDWARDEN_VersionStr(h));
    return 0;
  }
  if (command == "status" && argc == 2) {
    uint32_t status = 0;
    if ((r = CREDWARDEN_GetStatus(h, &status)) != CREDWARDEN_OK) return Fail(h, "status", r);
    std::printf("status 0x%x\n", status);
    return 0;
  }
  if (command == "handover" && argc <= 3) {
    uint32_t flags = 0x4000;
    if (argc == 3 && !Number(argv[2], &flags)) return Usage();
    std::string secret = ReadSecret();
    r = CREDWARDEN_GinaNotify(h, flags, reinterpret_cast<const uint8_t*>(secret.data()),
                              static_cast<uint32_t>(secret.size()), 0);
    Wipe(secret);
    if (r != CREDWARDEN_OK) return Fail(h, "handover", r);
    std::printf("handed over\n");
    return 0;
  }
  if ((command == "hook" || command == "netwp") && argc == 2) {
    uint32_t loop_result = 0;
    std::thread loop;
    if (command == "hook") {
      CREDWARDEN_GinaRegisterCallback(PrintCallback, 0);
      CREDWARDEN_HANDLE hook = 0;
      if ((r = CREDWARDEN_InitHookCredwarden(h, &hook)) != CREDWARDEN_OK)
        return Fail(h, "hook", r);
      loop = std::thread([hook, &loop_result] { loop_result = CREDWARDEN_GinaHookCredwarden(hook); });
    }
    // Requests may hold secrets: no copy of them in a stdio buffer, and room enough in the line
    // that it is never moved while it grows.
    std::setvbuf(stdin, nullptr, _IONBF, 0);
    std::string line;
    line.reserve(4096);
    char buffer[512];
    int status = 0;
    while (std::fgets(buffer, sizeof buffer, stdin) != nullptr) {
      line.append(buffer);
      if (line.empty() || line.back() != '\n') continue;
      line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!HookRequest(h, line, &loop, &loop_result)) {
        Say("unknown request");
        status = 2;
      }
      Wipe(line);
    }
    OPENSSL_cleanse(buffer, sizeof buffer);
    Wipe(line);
    // The disconnect ends a hook call still waiting.
    c.Close();
    if (loop.joinable()) {
      loop.join();
      Say("hook ended: " + Hex(loop_result));
    }
    return status;
  }
  if (command == "pin" && argc == 3) {
    uint32_t slot = 0;
    if (!Number(argv[2], &slot)) return Usage();
    std::string pin = ReadSecret();
    r = CREDWARDEN_GinaProvidePincode(h, slot, pin.c_str(), 0);
    Wipe(pin);
    if (r != CREDWARDEN_OK) return Fail(h, "pin", r);
    std::printf("pin accepted\n");
    return 0;
  }
  if (command == "sign" && (argc == 5 || argc == 6)) {
    uint32_t type = 0, usage = 0, verify_usage = 0;
    if (!Number(argv[2], &type) || !Number(argv[3], &usage)) return Usage();
    if (argc == 6 && !Number(argv[5], &verify_usage)) return Usage();
    std::ifstream f(argv[4], std::ios::binary);
    if (!f) {
      std::fprintf(stderr, "credtool: cannot read %s\n", argv[4]);
      return 1;
    }
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), {});
    CREDWARDEN_HANDLE key = 0;
    if ((r = CREDWARDEN_GetKeyContext(h, type, usage, nullptr, &key)) != CREDWARDEN_OK)
      return Fail(h, "key", r);
    CREDWARDEN_HANDLE verify_key = key;
    if (argc == 6 &&
        (r = CREDWARDEN_GetKeyContext(h, type, verify_usage, nullptr, &verify_key)) != CREDWARDEN_OK) {
      CREDWARDEN_FreeKeyContext(h, key);
      return Fail(h, "verify key", r);
    }
    uint8_t* signature = nullptr;
    uint32_t length = 0;
    r = CREDWARDEN_Sign(h, key, data.data(), static_cast<uint32_t>(data.size()), &signature,
                        &length);
    if (r == CREDWARDEN_OK)
      r = CREDWARDEN_Verify(h, verify_key, data.data(), static_cast<uint32_t>(data.size()),
                            signature, length);
    CREDWARDEN_FreePtr(h, signature, length);
    if (verify_key != key) CREDWARDEN_FreeKeyContext(h, verify_key);
    CREDWARDEN_FreeKeyContext(h, key);
    if (r != CREDWARDEN_OK) return Fail(h, "sign", r);
    std::printf("signed and verified (%u bytes)\n", length);
    return 0;
  }
  if ((command == "store" || command == "read") && (argc == 4 || argc == 5)) {
    uint32_t flags = 0x02;  // the caller's own store
    if (argc == 5 && !Number(argv[4], &flags)) return Usage();
    if (command == "store") {
      std::string value = ReadSecret();
      r = CREDWARDEN_AddEntry(h, argv[2], argv[3], flags | 0x04,
                              reinterpret_cast<const uint8_t*>(value.data()),
                              static_cast<uint32_t>(value.size()));
      Wipe(value);
      if (r != CREDWARDEN_OK) return Fail(h, "store", r);
      std::printf("stored\n");
      return 0;
    }
    credwarden_buffer* list = nullptr;
    if ((r = CREDWARDEN_GetEntries(h, argv[2], argv[3], flags, &list)) != CREDWARDEN_OK)
      return Fail(h, "read", r);
    uint8_t* data = nullptr;
    uint32_t size = 0;
    for (uint32_t more = CREDWARDEN_BufferFirst(list, &data, &size); more == 0;
         more = CREDWARDEN_BufferNext(0, &data, &size)) {
      std::fwrite(data, 1, size, stdout);
      std::fputc('\n', stdout);
    }
    CREDWARDEN_FreeBuffer(h, list);
    return 0;
  }
  return Usage();
}

}  // namespace

int main(int argc, char** argv) {
  // An outside program of its own: it reaches the system through credapi only.
  std::signal(SIGPIPE, SIG_IGN);
  return Run(argc, argv);
}
