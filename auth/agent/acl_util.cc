#include "auth/agent/acl_util.h"

#include "auth/agent/agent_log.h"
#include "auth/agent/registry_util.h"
#include "platform/base/base.h"
#include "platform/security/security.h"

namespace credwarden::acl_util {

using registry_util::ErrorText;

bool SetSingleOwnerList(platform::HKEY key, const std::string& sid) {
  platform::AccessList list;
  list.entries.push_back({sid, platform::GENERIC_ALL, true});
  platform::LSTATUS status = platform::RegResetKeySecurityTree(key, list);
  if (status != 0) {
    CW_TRACE("acl_util: cannot set the access list for %s: %s (0x%x)", sid.c_str(),
             ErrorText(status),
             static_cast<unsigned>(status));
    return false;
  }
  return true;
}

}  // namespace credwarden::acl_util
