#include "tests/pkcs11mod/softhsm_token.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include <fstream>

namespace testing_support {

SoftHsmTokens::SoftHsmTokens(const std::string& folder) {
  const std::string tokens = folder + "/softhsm-tokens";
  mkdir(tokens.c_str(), 0700);
  conf_ = folder + "/softhsm2.conf";
  std::ofstream out(conf_);
  out << "directories.tokendir = " << tokens << "\n"
      << "objectstore.backend = file\n"
      << "log.level = ERROR\n"
      << "slots.removable = false\n";
  out.close();
  if (const char* old = std::getenv("SOFTHSM2_CONF")) {
    had_previous_ = true;
    previous_ = old;
  }
  setenv("SOFTHSM2_CONF", conf_.c_str(), 1);
}

SoftHsmTokens::~SoftHsmTokens() {
  if (had_previous_) {
    setenv("SOFTHSM2_CONF", previous_.c_str(), 1);
  } else {
    unsetenv("SOFTHSM2_CONF");
  }
}

bool SoftHsmTokens::AddToken(const std::string& label, const std::string& user_pin,
                             const std::string& so_pin) {
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    execlp("softhsm2-util", "softhsm2-util", "--init-token", "--free", "--label", label.c_str(),
           "--pin", user_pin.c_str(), "--so-pin", so_pin.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "softhsm2-util --init-token ended with status %d\n", status);
    return false;
  }
  return true;
}

P11Module::P11Module(const std::string& path) { handle_ = dlopen(path.c_str(), RTLD_NOW); }

P11Module::~P11Module() {
  if (handle_) dlclose(handle_);
}

void* P11Module::Symbol(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

CK_SLOT_ID P11Module::SlotOfLabel(const std::string& label) const {
  auto list = Fn<CK_C_GetSlotList>("C_GetSlotList");
  auto info = Fn<CK_C_GetTokenInfo>("C_GetTokenInfo");
  CK_SLOT_ID slots[16];
  CK_ULONG n = 16;
  if (list(CK_FALSE, slots, &n) != CKR_OK) return 0;
  for (CK_ULONG i = 0; i < n; ++i) {
    CK_TOKEN_INFO token;
    if (info(slots[i], &token) != CKR_OK) continue;
    std::string padded(reinterpret_cast<const char*>(token.label), sizeof token.label);
    padded.erase(padded.find_last_not_of(' ') + 1);
    if (padded == label) return slots[i];
  }
  return 0;
}

CK_SESSION_HANDLE P11Module::OpenUserSession(CK_SLOT_ID slot, const std::string& pin) const {
  CK_SESSION_HANDLE session = 0;
  if (Fn<CK_C_OpenSession>("C_OpenSession")(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                            nullptr, &session) != CKR_OK)
    return 0;
  CK_RV rv = Fn<CK_C_Login>("C_Login")(
      session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
      pin.size());
  if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) return 0;
  return session;
}

CK_OBJECT_HANDLE P11Module::GenerateRsa(CK_SESSION_HANDLE session, CK_ULONG bits,
                                        const std::vector<uint8_t>& id,
                                        const std::string& label) const {
  CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_BBOOL yes = CK_TRUE;
  CK_BYTE exponent[] = {1, 0, 1};
  std::vector<uint8_t> id_copy = id;
  std::string label_copy = label;
  CK_ATTRIBUTE pub[] = {
      {CKA_TOKEN, &yes, sizeof yes},
      {CKA_VERIFY, &yes, sizeof yes},
      {CKA_ENCRYPT, &yes, sizeof yes},
      {CKA_MODULUS_BITS, &bits, sizeof bits},
      {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
      {CKA_ID, id_copy.data(), id_copy.size()},
      {CKA_LABEL, label_copy.data(), label_copy.size()},
  };
  CK_ATTRIBUTE priv[] = {
      {CKA_TOKEN, &yes, sizeof yes},   {CKA_PRIVATE, &yes, sizeof yes},
      {CKA_SIGN, &yes, sizeof yes},    {CKA_DECRYPT, &yes, sizeof yes},
      {CKA_ID, id_copy.data(), id_copy.size()},
      {CKA_LABEL, label_copy.data(), label_copy.size()},
  };
  CK_OBJECT_HANDLE public_key = 0, private_key = 0;
  auto generate = Fn<CK_C_GenerateKeyPair>("C_GenerateKeyPair");
  if (!generate || generate(session, &mechanism, pub, 7, priv, 6, &public_key, &private_key) !=
                       CKR_OK)
    return 0;
  return private_key;
}

int P11Module::SetPresent(uint32_t slot, bool present) const {
  return Fn<p11test_set_present_fn>("p11test_set_present")(slot, present ? 1 : 0);
}
void P11Module::RemoveDuring(const char* function, uint32_t slot) const {
  Fn<p11test_remove_during_fn>("p11test_remove_during")(function, slot);
}
void P11Module::InjectLogin(CK_RV rv, uint32_t count) const {
  Fn<p11test_inject_login_fn>("p11test_inject_login")(static_cast<uint32_t>(rv), count);
}
void P11Module::SetLockout(uint32_t tries) const {
  Fn<p11test_set_lockout_fn>("p11test_set_lockout")(tries);
}
uint32_t P11Module::Calls(const char* function) const {
  return Fn<p11test_calls_fn>("p11test_calls")(function);
}
void P11Module::ShortSlotLists(uint32_t count) const {
  Fn<p11test_short_slot_lists_fn>("p11test_short_slot_lists")(count);
}
uint32_t P11Module::UnlockedOverlaps() const {
  return Fn<p11test_unlocked_overlaps_fn>("p11test_unlocked_overlaps")();
}
void P11Module::Reset() const { Fn<p11test_reset_fn>("p11test_reset")(); }

}  // namespace testing_support
