// Holds the services installed at process entry.
#include "platform/WindowsServices.h"

namespace stub {

namespace {
WindowsServices* g_services = nullptr;
}

WindowsServices& Os() { return *g_services; }

void InstallWindowsServices(WindowsServices* services) { g_services = services; }

}  // namespace stub
