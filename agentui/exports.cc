// The six MVMPI_ exports of the plug-in: plain C names, caller-cleans convention.
#include <cstdint>

#include "agentui/plugin_app.h"

#define MVMPI_API extern "C" __attribute__((visibility("default")))

MVMPI_API void MVMPI_GetVersion(uint32_t* version) { agentui::App().GetVersion(version); }

MVMPI_API uint32_t MVMPI_Initialize() { return agentui::App().Initialize(); }

MVMPI_API uint32_t MVMPI_HasPropertyDialog() { return agentui::App().HasPropertyDialog(); }

MVMPI_API uint32_t MVMPI_ShowPropertyDialog() { return agentui::App().ShowPropertyDialog(); }

// `title` must hold 1024 bytes and `status` 256 (agentui::kStatisticsTitleCapacity,
// kStatisticsStatusCapacity); the second argument is not read.
MVMPI_API uint32_t MVMPI_GetStatisticsWindowInformation(char* title, void* /*unused*/,
                                                        char* status) {
  return agentui::App().GetStatisticsWindowInformation(title, status);
}

MVMPI_API void MVMPI_Uninitialize() { agentui::App().Uninitialize(); }

namespace {
// The plug-in object is built when the library is loaded and goes when it is unloaded.
[[maybe_unused]] agentui::CPluginApp& g_built_at_load = agentui::App();
}  // namespace
