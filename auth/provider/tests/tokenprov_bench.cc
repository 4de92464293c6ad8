// Signatures through tokenprov against direct PKCS#11 calls on the same SoftHSM2 key: RSA-2048,
// CKM_RSA_PKCS over 32 bytes. The plug-in runs in the agent harness with a cached key context and
// the PIN-cache setting 0 (a direct caller keeps its session too). The two are measured in rounds,
// back to back and in alternating order, and the ratio printed is the median of the rounds' ratios:
// a shared machine's load comes and goes within a run, and a single long phase of each side
// measures the load as much as the code. Afterwards, for information, the default setting (a log-in
// anew after each signature) beside a direct loop that logs in again each time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "auth/agent/agent_context.h"
#include "auth/agent/host_services.h"
#include "auth/agent/settings.h"
#include "auth/agent/tests/agent_harness.h"
#include "auth/common/credwarden_key_context.h"
#include "platform/loader/loader.h"
#include "tests/pkcs11mod/softhsm_token.h"
#include "tests/support/temp_root.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double SignaturesPerSecond(int count, F&& sign) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i)
    if (!sign()) {
      std::fprintf(stderr, "signature %d failed\n", i);
      std::exit(1);
    }
  return count / std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  testing_support::TempMachineRoot root;
  testing_support::SoftHsmTokens tokens(root.path());
  if (!tokens.AddToken("bench", "1234")) return 1;
  const std::string dir = P11TEST_DIR;
  setenv("MORVASK_LIBRARY_PATH", (dir + ":" + TOKENPROV_DIR + ":" + CRYPTOLIB_DIR).c_str(), 1);
  testing_support::P11Module module(dir + "/p11test.so");
  if (!module.ok()) return 1;
  module.Fn<CK_C_Initialize>("C_Initialize")(nullptr);
  const CK_SLOT_ID slot = module.SlotOfLabel("bench");
  CK_SESSION_HANDLE setup = module.OpenUserSession(slot, "1234");
  if (!setup || !module.GenerateRsa(setup, 2048, {0x01}, "bench key")) return 1;
  module.Fn<CK_C_Finalize>("C_Finalize")(nullptr);

  credwarden::testing::AgentHarness agent;
  platform::HMODULE library = platform::LoadLibrary("tokenprov.dll");
  if (!library || !agent.started()) return 1;
  auto initialize = reinterpret_cast<credwarden_initialize_provider_fn>(
      platform::GetProcAddress(library, "InitializeProvider"));
  auto load = reinterpret_cast<credwarden_load_provider_fn>(
      platform::GetProcAddress(library, "LoadProviderPlugin"));
  credwarden_token_state token_state{};
  credwarden_provider* provider = nullptr;
  credwarden_client client{};
  const char* cache_pin = "0";
  auto reread = [&] {
    agent.RunOnMain([&] {
      credwarden::RereadSettings({[&](const char* oid) -> std::optional<std::string> {
                                    if (std::string(oid) == credwarden::kOidPkcsProviderName)
                                      return std::string("p11test.dll");
                                    if (std::string(oid) == credwarden::kOidCachePin)
                                      return std::string(cache_pin);
                                    if (std::string(oid) == credwarden::kOidUseMvgina)
                                      return std::string("1");
                                    if (std::string(oid) == credwarden::kOidLanguage)
                                      return std::string("ENG");
                                    return std::nullopt;
                                  },
                                  [](const char*, const std::string&) { return true; }});
    });
  };
  reread();
  credwarden_key_context* key = nullptr;
  agent.RunOnMain([&] {
    initialize(credwarden::HostServices());
    provider = load(&token_state);
    credwarden::CallProviderFunction("credwarden_provide_pincode", provider, &client, 0, slot,
                                     reinterpret_cast<uintptr_t>("1234"));
    credwarden::CallProviderFunction("credwarden_get_key_context", provider, &client, 0, 2, 0,
                                     reinterpret_cast<uintptr_t>(&key));
  });
  if (!key) return 1;

  std::vector<uint8_t> data(32, 0x5A);
  auto via_tokenprov = [&] {
    uint32_t rv = 1;
    agent.RunOnMain([&] {
      uint8_t* out = nullptr;
      uint32_t length = 0;
      rv = credwarden::CallProviderFunction(
          "credwarden_sign", provider, &client, reinterpret_cast<uintptr_t>(key),
          reinterpret_cast<uintptr_t>(data.data()), data.size(), reinterpret_cast<uintptr_t>(&out),
          reinterpret_cast<uintptr_t>(&length));
      free(out);
    });
    if (rv != 0) std::fprintf(stderr, "credwarden_sign: %u\n", rv);
    return rv == 0;
  };
  // The direct caller: its own session on the same token (module already initialised by the
  // plug-in), the same private key.
  CK_SESSION_HANDLE session = module.OpenUserSession(slot, "1234");
  // A log-out gives private objects new handles: the key is looked up again after each log-in,
  // as the plug-in refreshes its contexts' handles.
  CK_OBJECT_HANDLE private_key = 0;
  auto find_key = [&] {
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
    CK_ULONG found = 0;
    module.Fn<CK_C_FindObjectsInit>("C_FindObjectsInit")(session, t, 1);
    module.Fn<CK_C_FindObjects>("C_FindObjects")(session, &private_key, 1, &found);
    module.Fn<CK_C_FindObjectsFinal>("C_FindObjectsFinal")(session);
    return found == 1;
  };
  if (!session) return 1;
  auto sign_init = module.Fn<CK_C_SignInit>("C_SignInit");
  auto sign = module.Fn<CK_C_Sign>("C_Sign");
  auto direct = [&] {
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    CK_BYTE signature[512];
    CK_ULONG length = sizeof signature;
    return sign_init(session, &mechanism, private_key) == CKR_OK &&
           sign(session, data.data(), data.size(), signature, &length) == CKR_OK;
  };
  auto direct_relogin = [&] {
    if (!direct()) return false;
    module.Fn<CK_C_Logout>("C_Logout")(session);
    module.Fn<CK_C_CloseSession>("C_CloseSession")(session);
    session = module.OpenUserSession(slot, "1234");
    return session != 0 && find_key();
  };

  // Setting 0: both sides keep their sessions, so neither invalidates the other's key handle.
  if (!find_key()) return 1;
  for (int i = 0; i < 5; ++i)
    if (!via_tokenprov() || !direct()) return 1;  // warm-up
  const int kRounds = 21;
  const int kPerRound = 60;
  std::vector<double> ratios;
  std::vector<double> tokenprov_rates;
  std::vector<double> direct_rates;
  for (int round = 0; round < kRounds; ++round) {
    double t = 0;
    double d = 0;
    if (round % 2 == 0) {
      t = SignaturesPerSecond(kPerRound, via_tokenprov);
      d = SignaturesPerSecond(kPerRound, direct);
    } else {
      d = SignaturesPerSecond(kPerRound, direct);
      t = SignaturesPerSecond(kPerRound, via_tokenprov);
    }
    ratios.push_back(t / d);
    tokenprov_rates.push_back(t);
    direct_rates.push_back(d);
  }
  std::printf("PIN-cache setting 0, median of %d rounds of %d: tokenprov %.1f/s, direct %.1f/s\n",
              kRounds, kPerRound, Median(tokenprov_rates), Median(direct_rates));
  std::printf("ratio tokenprov/direct signatures (median of rounds): %.3f (goal at least 0.9)\n",
              Median(ratios));

  // The default setting, for information: the plug-in logs in anew after each signature, and so
  // does the direct loop. A log-out by either side logs the token out for the whole process and
  // gives the key new handles, so this runs last, the plug-in first, and the direct loop looks
  // its key up again before it starts.
  cache_pin = "1";
  reread();
  const int kCount = 60;
  const double default_tokenprov = SignaturesPerSecond(kCount, via_tokenprov);
  if (!find_key()) return 1;
  const double default_direct = SignaturesPerSecond(kCount, direct_relogin);
  std::printf("default setting (log-in anew after each signature): tokenprov %.1f/s, direct %.1f/s\n",
              default_tokenprov, default_direct);

  agent.RunOnMain([&] {
    credwarden::CallProviderFunction("credwarden_free_key_context", provider, &client,
                                     reinterpret_cast<uintptr_t>(key));
    provider->unload(provider);
  });
  return 0;
}
