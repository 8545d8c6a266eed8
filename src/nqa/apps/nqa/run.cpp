// OnRun: the run step of the application. FIPS mode first; then either the
// worker step (worker.cpp) in this process (foreground) or background mode,
// where background.cpp turns the process into a supervisor that forks the
// worker. The layers go one way: run over background over worker.
#include <string>

#include <wx/filename.h>
#include <wx/log.h>
#include <wx/utils.h>

#include "agent_app.h"
#include "nqa_core/nqa_core.h"
#include "openssl_compat.h"
#include "trace.h"

namespace {

// Every log level, for a console run.
constexpr wxLogLevel kForegroundLogLevel = 10000;

// Switches OpenSSL to FIPS mode when "app.fipsmode" asks for it. False when
// FIPS was asked for, exists in this OpenSSL and still could not be entered:
// the agent must not then run without it.
bool EnterFipsModeIfConfigured(NqaCore::CDom& dom) {
  const wxString mode = dom.GetWxString("app.fipsmode");
  if (mode.empty() || mode.IsSameAs("0", false)) {
    NQA_TRACE("FIPS mode is OFF");
    return true;
  }
  wxFileName engines = wxFileName::DirName(dom.GetWxString("app.path.lib"));
  engines.AppendDir("engines");
  const wxString enginesPath = engines.GetPath(wxPATH_GET_VOLUME);
  [[maybe_unused]] const bool setEnginesVariable = wxSetEnv("OPENSSL_ENGINES", enginesPath);
  wxASSERT(setEnginesVariable);
  wxLogVerbose("OPENSSL_ENGINES = %s", enginesPath);

  std::string error;
  switch (nqa::ssl::EnterFipsMode(error)) {
    case nqa::ssl::FipsResult::kOn: NQA_TRACE("FIPS mode is ON"); return true;
    case nqa::ssl::FipsResult::kNotSupported:
      wxLogWarning("Tried to enter FIPS mode but failed: %s", error);
      return true;
    case nqa::ssl::FipsResult::kFailed:
      wxLogWarning("Tried to enter FIPS mode but failed: %s", error);
      wxLogError("Failed to enter FIPS mode. Exiting.");
      return false;
  }
  return false;
}

}  // namespace

int CAgentApp::OnRun() {
  // The failure must reach the caller, also the one that started a daemon.
  if (!EnterFipsModeIfConfigured(*m_dom)) return 1;
  if (m_background) return RunBackground();
  wxLog::SetLogLevel(kForegroundLogLevel);
  RunWorker();
}
