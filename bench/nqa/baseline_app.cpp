// The benchmark's baseline: the least a wxBase console program does to start
// as the agent does — OpenSSL started and seeded the same way, the same
// command line parsed — and then it ends.
#include <wx/app.h>
#include <wx/cmdline.h>

#include "openssl_compat.h"
#include "options.h"

class BaselineApp : public wxAppConsole {
 public:
  BaselineApp() {
    nqa::ssl::LibraryStartup();
    for (int round = 0; round < 100 && !nqa::ssl::SeedRandomOnce(); ++round) {
    }
  }
  void OnInitCmdLine(wxCmdLineParser& parser) override {
    wxAppConsole::OnInitCmdLine(parser);
    nqa::AddCommandLineOptions(parser);
  }
  int OnRun() override { return 0; }
};

wxIMPLEMENT_APP_CONSOLE(BaselineApp);
