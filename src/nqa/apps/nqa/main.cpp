// Process entry of nq_agent: the framework creates the single CAgentApp
// through this factory and drives it.
#include <wx/app.h>

#include "agent_app.h"

namespace {

wxAppConsole* CreateAgentApp() {
  wxAppConsole::CheckBuildOptions(WX_BUILD_OPTIONS_SIGNATURE, "nq_agent");
  return new CAgentApp;
}

wxAppInitializer g_appInitializer(CreateAgentApp);

}  // namespace

int main(int argc, char** argv) { return wxEntry(argc, argv); }
