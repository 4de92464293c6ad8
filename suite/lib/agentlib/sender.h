// The sender of a message as the system's C++ modules compare it: the exact bytes the broker
// delivered (never a form rewritten by an identifier parser), empty when the message has none.
#ifndef SUITE_LIB_AGENTLIB_SENDER_H_
#define SUITE_LIB_AGENTLIB_SENDER_H_

#include <string>

#include "broker/agentmsg/agentmsg.h"
#include "suite/lib/agentlib/agentlib.h"

namespace agentlib {

inline std::string SenderBytes(MVMA_MESSAGE message) {
  const char* sender = MVMAGetSenderBuffer(message);
  return sender != nullptr ? std::string(sender) : std::string();
}

// The sending process's user as the broker vouches for it; `fallback` when the message has none.
inline uint32_t SenderUser(MVMA_MESSAGE message, uint32_t fallback) {
  uint32_t user = 0;
  return MVMAGetSenderUser(message, &user) == AGENT_S_OK ? user : fallback;
}

}  // namespace agentlib

#endif  // SUITE_LIB_AGENTLIB_SENDER_H_
