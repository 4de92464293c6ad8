// Registering a module under an identifier of its own for a short-lived tool: the prefix followed
// by one random 32-bit arc, drawn again when someone holds it already. A fixed or predictable
// identifier (a process number) could be taken first by any local user, and the tool would fail.
#ifndef SUITE_LIB_AGENTLIB_UNIQUE_MODULE_H_
#define SUITE_LIB_AGENTLIB_UNIQUE_MODULE_H_

#include <cstdint>
#include <random>
#include <string>

#include "broker/agentmsg/agentmsg.h"
#include "suite/lib/agentlib/agentlib.h"
#include "suite/lib/policylib/scoped_handle.h"

namespace agentlib {

// Tries at most this many random arcs before it gives up with AGENT_E_ALREADY_REGISTERED.
inline constexpr int kUniqueModuleTries = 16;

// Registers "<prefix>.<random arc>" and gives the handle and the identifier. The broker's status
// of the last try; any failure but AGENT_E_ALREADY_REGISTERED ends the tries at once.
// REQUIRES: MVMAInitialize succeeded; `prefix` is a canonical identifier.
inline MVMA_STATUS RegisterUniqueModule(const std::string& prefix, MVMA_MODULE* module,
                                        std::string* oid) {
  std::random_device source;  // the kernel's random numbers: not guessable by another user
  MVMA_STATUS status = AGENT_E_ALREADY_REGISTERED;
  for (int i = 0; i < kUniqueModuleTries && status == AGENT_E_ALREADY_REGISTERED; ++i) {
    const std::uint32_t arc = static_cast<std::uint32_t>(source());
    *oid = prefix + "." + std::to_string(arc);
    QMPHANDLE raw = nullptr;
    if (QmpCreatePolicyOID(oid->c_str(), &raw) != 0) return AGENT_E_INVALID_ARG;
    policylib::ScopedQmpHandle id(raw);
    status = MVMARegisterModule(module, id.get());
  }
  return status;
}

}  // namespace agentlib

#endif  // SUITE_LIB_AGENTLIB_UNIQUE_MODULE_H_
