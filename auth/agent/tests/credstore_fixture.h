// Test support for the credential store and the credential-entry functions: a test provider
// record whose card operations use an RSA key in OpenSSL and which carries the agent functions
// and a credential store, client records made in-process, and typed RPC calls of the three entry
// procedures.
#ifndef AUTH_AGENT_TESTS_CREDSTORE_FIXTURE_H_
#define AUTH_AGENT_TESTS_CREDSTORE_FIXTURE_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "auth/agent/client_record.h"
#include "auth/agent/credential_store.h"
#include "auth/agent/tests/agent_harness.h"
#include "auth/common/credwarden_plugin.h"

namespace credwarden::testing {

// The card of the test provider: an RSA key of `bits` (0: no card).
void SetTestCard(int bits);

// How many times the card has decrypted since the last call.
int TakeCardDecryptions();

// A provider record with the card operations, PIN query and key check answering 0, the seven
// agent functions and a fresh credential store (made on construction: the machine root must
// exist). Not copyable.
class TestProvider {
 public:
  TestProvider();
  ~TestProvider();
  TestProvider(const TestProvider&) = delete;
  TestProvider& operator=(const TestProvider&) = delete;
  credwarden_provider* get() { return &provider_; }
  credential_store* store() { return static_cast<credential_store*>(provider_.credential_store); }

 private:
  credwarden_provider provider_{};
  int private_state_ = 1;
};

// A client record as the agent makes it for a caller of `uid` (trace functions set).
std::unique_ptr<ClientRecord> MakeClient(uid_t uid, bool logon_hook = false);

// A hook state holding `passphrase` (state 2), or state `state` without one.
std::unique_ptr<HookState> MakeHook(const std::string& passphrase);
std::unique_ptr<HookState> MakeHookState(int32_t state);

// The texts of a client's error trace, "code:text" each.
std::vector<std::string> TraceOf(ClientRecord* client);

// Direct calls of the agent functions (as the main thread runs them).
uint32_t AddEntry(credwarden_provider* p, ClientRecord* c, gina_hook_state* hook,
                  const std::string& service, const std::string& user, uint32_t flags,
                  const std::string& value);
uint32_t GetEntries(credwarden_provider* p, ClientRecord* c, gina_hook_state* hook,
                    const std::string& service, const std::string& user, uint32_t flags,
                    std::vector<std::string>* values);
uint32_t RemoveEntry(credwarden_provider* p, ClientRecord* c, gina_hook_state* hook,
                     const std::string& service, const std::string& user, uint32_t flags,
                     const std::string& value);
uint32_t ChangePassphrase(credwarden_provider* p, ClientRecord* c, gina_hook_state* hook,
                          const std::string& pair);

// The same three through the RPC interface (result; values of get).
uint32_t RpcAdd(const Caller& caller, uint64_t handle, const std::string& service,
                const std::string& user, uint32_t flags, const std::string& value);
uint32_t RpcGet(const Caller& caller, uint64_t handle, const std::string& service,
                const std::string& user, uint32_t flags, std::vector<std::string>* values);
uint32_t RpcRemove(const Caller& caller, uint64_t handle, const std::string& service,
                   const std::string& user, uint32_t flags, const std::string& value);

// The raw VALUE bytes of the entries of the store at `path` (below the store root), read as the
// agent (a user store: as its user); in store order.
std::vector<std::string> RawValues(const std::string& store_path);

}  // namespace credwarden::testing

#endif  // AUTH_AGENT_TESTS_CREDSTORE_FIXTURE_H_
