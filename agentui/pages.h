// The three pages of the agent's sheet: Status (template 109), Policy (108) and Communication
// (107). Their values and commands are filled in by their own work; here each is a policy page on
// its template with its help topic.
#ifndef AGENTUI_PAGES_H_
#define AGENTUI_PAGES_H_

#include "agentui/policy_page.h"

namespace agentui {

class CCommPage : public CPolicyPage {
 public:
  CCommPage(CPluginApp* app, platform::HMODULE resources)
      : CPolicyPage(app, resources, 107, 1103) {}
};

class CManagementPage : public CPolicyPage {
 public:
  CManagementPage(CPluginApp* app, platform::HMODULE resources)
      : CPolicyPage(app, resources, 108, 1102) {}
};

class CHostPage : public CPolicyPage {
 public:
  CHostPage(CPluginApp* app, platform::HMODULE resources)
      : CPolicyPage(app, resources, 109, 1101) {}
};

}  // namespace agentui

#endif  // AGENTUI_PAGES_H_
