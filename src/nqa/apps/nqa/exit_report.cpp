// The application's last words: the run time at exit and a description of any
// exception that escaped its code. Both only report.
#include <wx/log.h>

#include "agent_app.h"
#include "agent_logic.h"

int CAgentApp::OnExit() {
  if (m_isAgent && wxLog::IsLevelEnabled(wxLOG_Info, wxLOG_COMPONENT) && wxLog::GetVerbose())
    wxLogVerbose("%s", nqa::ExitMessage(wxDateTime::UNow() - m_startTime));
  return wxAppConsoleBase::OnExit();
}

void CAgentApp::OnUnhandledException() {
  NQA_TRACE("OnUnhandledException()");
  // Computed whether or not tracing is on, so that a faulty exception type
  // shows up the same way in both cases.
  const wxString description = nqa::DescribeCurrentException();
  NQA_TRACE("OnUnhandledException() - caught unhandled %s, terminating app.", description);
}
