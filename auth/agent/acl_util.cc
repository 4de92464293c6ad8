#include "auth/agent/acl_util.h"

#include "auth/agent/agent_log.h"
#include "platform/security/security.h"

namespace credwarden::acl_util {

bool SetSingleOwnerList(platform::HKEY key, const std::string& sid) {
  platform::AccessList list;
  list.entries.push_back({sid, platform::GENERIC_ALL, true});
  platform::LSTATUS status = platform::RegResetKeySecurityTree(key, list);
  if (status != 0) {
    CW_TRACE("acl_util: cannot set the access list for %s: Win32 error %d", sid.c_str(),
             static_cast<int>(status));
    return false;
  }
  return true;
}

}  // namespace credwarden::acl_util
