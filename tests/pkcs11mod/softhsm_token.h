// Test support: SoftHSM2 tokens of a test's own, and direct PKCS#11 calls into the test module.
#ifndef TESTS_PKCS11MOD_SOFTHSM_TOKEN_H_
#define TESTS_PKCS11MOD_SOFTHSM_TOKEN_H_

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/pkcs11mod/p11test_control.h"

namespace testing_support {

// A SoftHSM2 configuration and token folder under `folder` (which must exist), made the process's
// SOFTHSM2_CONF for as long as the object lives. Tokens are initialised with softhsm2-util.
class SoftHsmTokens {
 public:
  explicit SoftHsmTokens(const std::string& folder);
  ~SoftHsmTokens();
  SoftHsmTokens(const SoftHsmTokens&) = delete;
  SoftHsmTokens& operator=(const SoftHsmTokens&) = delete;

  // Initialises a token in the next free SoftHSM2 slot; false (with the tool's exit status in
  // the test's log) on failure. The test module numbers tokens 1, 2, ... in SoftHSM2's order,
  // which is not the order of creation: find a token's slot by its label.
  bool AddToken(const std::string& label, const std::string& user_pin,
                const std::string& so_pin = "87654321");

 private:
  std::string conf_;
  std::string previous_;
  bool had_previous_ = false;
};

// The test module's file, opened beside the code under test (same file: same state), with its
// PKCS#11 functions and its controls.
class P11Module {
 public:
  explicit P11Module(const std::string& path);
  ~P11Module();
  bool ok() const { return handle_ != nullptr; }
  void* Symbol(const char* name) const;
  template <typename F>
  F Fn(const char* name) const { return reinterpret_cast<F>(Symbol(name)); }

  // The slot (1, 2, ...) whose token carries `label`; 0 when none (module initialised by caller).
  CK_SLOT_ID SlotOfLabel(const std::string& label) const;
  // Opens a read-write session on `slot` and logs the user in.
  CK_SESSION_HANDLE OpenUserSession(CK_SLOT_ID slot, const std::string& pin) const;
  // Generates an RSA key pair with CKA_ID `id` and CKA_LABEL `label` on the session's token;
  // returns the private key's handle (0 on failure).
  CK_OBJECT_HANDLE GenerateRsa(CK_SESSION_HANDLE session, CK_ULONG bits,
                               const std::vector<uint8_t>& id, const std::string& label) const;

  int SetPresent(uint32_t slot, bool present) const;
  void InjectLogin(CK_RV rv, uint32_t count) const;
  // The next call of `function` finds the token of `slot` pulled just before it runs.
  void RemoveDuring(const char* function, uint32_t slot) const;
  void SetLockout(uint32_t tries) const;
  uint32_t Calls(const char* function) const;
  void ShortSlotLists(uint32_t count) const;
  uint32_t UnlockedOverlaps() const;
  void Reset() const;

 private:
  void* handle_ = nullptr;
};

}  // namespace testing_support

#endif  // TESTS_PKCS11MOD_SOFTHSM_TOKEN_H_
