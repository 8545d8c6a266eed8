// Plugin passes run by RunAppInit with --install_plugins: removal packages
// ("*.nqu") first, then plugin packages ("*.nqp"). Both answer whether the
// pass went through; neither pass is built yet, so both have nothing to do.
#include "agent_app.h"

bool CAgentApp::UninstallOldPlugins() { return true; }

bool CAgentApp::InstallNewPlugins() { return true; }
