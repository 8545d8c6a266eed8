// The application object's side of the start-up passes: the plugin removal
// and installation passes (plugins.h) and the Lua archive list
// (archive_path.h) are plain functions of the DOM and the release; here the
// application hands them its state, its release and its entry callbacks.
#include <wx/arrstr.h>
#include <wx/filename.h>
#include <wx/zipstrm.h>

#include "agent_app.h"
#include "agent_logic.h"
#include "archive_path.h"
#include "nqa_core/nqa_core.h"
#include "plugins.h"

void CAgentApp::UninstallOldPlugins() {
  nqa::RemovePluginPackages(*m_dom, &CAgentApp::UninstallPluginZipCB, this);
}

void CAgentApp::InstallNewPlugins() {
  nqa::InstallPluginPackages(*m_dom, nqa::kAgentRelease, &CAgentApp::InstallPluginZipCB, this);
}

bool CAgentApp::CheckNQPVersion(const wxFileName& package) {
  return nqa::PackageVersionMatches(package, nqa::kAgentRelease);
}

bool CAgentApp::InstallPluginZipCB(void* context, wxZipEntry* entry, const wxString* /*destinationPath*/) {
  if (context == nullptr) return false;
  return static_cast<CAgentApp*>(context)->InstallPluginZipCB(entry);
}

bool CAgentApp::InstallPluginZipCB(wxZipEntry* entry) { return nqa::AcceptPluginEntry(entry); }

bool CAgentApp::UninstallPluginZipCB(void* context, wxZipEntry* entry, const wxString* destinationPath) {
  if (context == nullptr) return false;
  return static_cast<CAgentApp*>(context)->UninstallPluginZipCB(entry, destinationPath);
}

bool CAgentApp::UninstallPluginZipCB(wxZipEntry* entry, const wxString* destinationPath) {
  return nqa::RemovePluginEntry(m_dom->GetWxString("app.path.bin"), entry, destinationPath);
}

bool CAgentApp::ExtensionVersionIsOK(const wxString& archivePath) {
  return nqa::ExtensionVersionIsOK(archivePath, nqa::kAgentRelease);
}

void CAgentApp::ExpandZippath() {
  const wxArrayString list = nqa::BuildArchiveList(m_dom->GetWxString("app.path.bin"), GetAppName(), m_extDir,
                                                   m_zipPath, nqa::kAgentRelease);
  m_zipPath.clear();
  if (list.empty()) {
    NQA_TRACE("app.lua.zippath empty ");
    return;
  }
  const wxString joined = wxJoin(list, ';', '\0');
  m_dom->SetWx("app.lua.zippath", joined);
  NQA_TRACE("app.lua.zippath '%s' ", joined);
}
