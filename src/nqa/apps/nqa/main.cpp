// Process entry of nq_agent: the framework creates the single CAgentApp
// through this factory and drives it.
#include <clocale>
#include <vector>

#include <wx/app.h>
#include <wx/strconv.h>

#include "agent_app.h"
#include "agent_logic.h"
#include "process_signals.h"

namespace {

wxAppConsole* CreateAgentApp() {
  wxAppConsole::CheckBuildOptions(WX_BUILD_OPTIONS_SIGNATURE, "nq_agent");
  return new CAgentApp;
}

wxAppInitializer g_appInitializer(CreateAgentApp);

}  // namespace

int main(int argc, char** argv) {
  // Before anything is written: the file-size limit is a write error, not
  // an end, in this process and every one it forks.
  nqa::IgnoreFileSizeSignal();
  // The arguments are converted here, as the framework would, so that one
  // that does not convert keeps its place and refuses the command line rather
  // than vanishing and shifting the options after it.
  setlocale(LC_ALL, "");
  nqa::UseUtf8ForText();
  // Arguments are UTF-8 whatever the caller's locale says.
  nqa::ArgumentTexts texts = nqa::ConvertArguments(argc, argv, wxMBConvStrictUTF8());
  if (texts.refused >= 0) CAgentApp::RefuseArgument(texts.refused, nqa::EscapedArgument(argv[texts.refused]));
  std::vector<wxChar*> wideArgv;
  for (wxWCharBuffer& text : texts.args) wideArgv.push_back(text.data());
  wideArgv.push_back(nullptr);
  int wideArgc = argc;
  return wxEntry(wideArgc, wideArgv.data());
}
