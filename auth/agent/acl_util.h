// acl_util: access lists on the credential store's keys. A list is built fresh (one allow entry)
// and replaces what the key and every key below it had, so the subtree follows it alone; keys
// with a list of their own live in the hive's root-only file.
#ifndef AUTH_AGENT_ACL_UTIL_H_
#define AUTH_AGENT_ACL_UTIL_H_

#include <string>

#include "platform/registry/registry.h"

namespace credwarden::acl_util {

// Gives `key` (open with WRITE_DAC) and its subtree a list with one inherited entry allowing
// `sid` GENERIC_ALL. False (logged by the caller) when the list cannot be written.
bool SetSingleOwnerList(platform::HKEY key, const std::string& sid);

}  // namespace credwarden::acl_util

#endif  // AUTH_AGENT_ACL_UTIL_H_
