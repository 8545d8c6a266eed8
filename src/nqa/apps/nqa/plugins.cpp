#include "plugins.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <wx/arrstr.h>
#include <wx/dir.h>
#include <wx/log.h>
#include <wx/tokenzr.h>
#include <wx/zipstrm.h>

#include "agent_app.h"
#include "agent_logic.h"
#include "nqa_core/nqa_core.h"

wxString getPluginName(const wxFileName& package) {
  const wxString base = package.GetName();
  const size_t first = base.find('-');
  if (first == wxString::npos) return base;
  const wxString rest = base.substr(first + 1);
  const size_t second = rest.find('-');
  return second == wxString::npos ? rest : rest.substr(0, second);
}

namespace nqa {

namespace {

constexpr const char* kHeartbeatKey = "nqa.HeartbeatNow";

// Full paths of the plain files of folder matching pattern (case-sensitive;
// names beginning with a dot are never listed), in code-point order.
wxArrayString ListPackages(const wxString& folder, const wxString& pattern) {
  wxArrayString paths;
  if (folder.empty() || !wxDir::Exists(folder)) return paths;
  wxLogNull quiet;  // an unreadable folder simply holds no packages
  wxDir dir(folder);
  if (!dir.IsOpened()) return paths;
  wxString name;
  for (bool more = dir.GetFirst(&name, pattern, wxDIR_FILES); more; more = dir.GetNext(&name))
    paths.Add(wxFileName(folder, name).GetFullPath());
  paths.Sort();
  return paths;
}

// Permission bits never stop root from reading, so for the agent "readable"
// mostly means that the path opens as a regular file: a dangling symlink, a
// FIFO (which would block a plain open) or a device is not a package.
bool IsReadablePackage(const wxString& path) {
  const int fd = open(path.fn_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  return regular;
}

// One event object serves a whole pass; each package overwrites every member
// and marks it present.
void StartEvent(NqaCore::CAgentEvent& event, const wxFileName& package) {
  const wxString path = package.GetFullPath();
  event.m_description = wxString::Format("%s|%s|%s", getPluginName(package), package.GetName(), path);
  event.SetAttributeNull(&event.m_description, false);
  event.m_timeMillis = NqaCore::TimeNowMillis();
  event.SetAttributeNull(&event.m_timeMillis, false);
  event.m_timeSeconds = static_cast<int32_t>(event.m_timeMillis / 1000);
  event.SetAttributeNull(&event.m_timeSeconds, false);
}

void ConcludeEvent(NqaCore::CDom& dom, NqaCore::CAgentEvent& event, bool succeeded, int32_t success,
                   int32_t failure) {
  event.m_eventNumber = succeeded ? success : failure;
  event.SetAttributeNull(&event.m_eventNumber, false);
  event.m_severity = NqaCore::CAgentEvent::ToSeverity(succeeded ? wxLOG_Info : wxLOG_Warning);
  event.SetAttributeNull(&event.m_severity, false);
  dom.AgentEventWrite(event);
}

// The folder that NqaCore::Unzip puts in front of every destination path.
wxFileName DestinationOf(const wxString& folder) { return wxFileName::DirName(folder); }

}  // namespace

wxString AgentRelease() { return wxString::Format("%d.%d.%d", kVersionMajor, kVersionMinor, kVersionPatch); }

bool PackageVersionMatches(const wxFileName& package, const wxString& release) {
  wxString name = package.GetName();
  const size_t dot = name.rfind('.');
  if (dot == wxString::npos) return true;
  name.erase(dot);
  const size_t build = name.rfind('-');
  if (build == wxString::npos) return true;
  name.erase(build);
  const size_t version = name.rfind('-');
  if (version == wxString::npos || version + 1 == name.length()) return true;
  return name.substr(version + 1) == release;
}

void RemovePluginPackages(NqaCore::CDom& dom, NqaCore::UnzipCallback callback, void* context) {
  NqaCore::CAgentEvent event;
  const wxString folder = dom.GetWxString("app.path.bin");
  const wxArrayString packages = ListPackages(folder, "*.nqu");
  if (packages.empty()) return;

  for (const wxString& path : packages) {
    const wxFileName package(path);
    StartEvent(event, package);
    bool removed = false;
    if (!IsReadablePackage(path)) {
      wxLogWarning("Plugin file '%s' isn't readable", path);
    } else {
      NQA_TRACE("Removing files from %s", path);
      if (NqaCore::Unzip(package, DestinationOf(folder), callback, context)) {
        NQA_TRACE("Successfully removed files for plugin '%s'. Deleting '%s'", package.GetName(), path);
        if (unlink(path.fn_str()) != 0) wxLogSysError(errno, "Unable to delete %s", path);
        removed = true;
      }
    }
    ConcludeEvent(dom, event, removed, kEventPluginRemoved, kEventPluginNotRemoved);
  }
  dom.Set(kHeartbeatKey, true);
}

void InstallPluginPackages(NqaCore::CDom& dom, NqaCore::UnzipCallback callback, void* context) {
  NqaCore::CAgentEvent event;
  const wxString folder = dom.GetWxString("app.path.bin");

  // Left-overs of core updates go, whatever their suffix.
  for (const wxString& stale : ListPackages(folder, "Agent-Core*")) unlink(stale.fn_str());

  const wxArrayString packages = ListPackages(folder, "*.nqp");
  if (packages.empty()) return;

  for (const wxString& path : packages) {
    const wxFileName package(path);
    StartEvent(event, package);
    bool installed = false;
    if (!CAgentApp::CheckNQPVersion(package)) {
      wxLogWarning("Plugin file '%s' does not match NQA core version, not installing", path);
    } else if (!IsReadablePackage(path)) {
      wxLogWarning("Plugin file '%s' isn't readable", path);
    } else {
      NQA_TRACE("Extracting files from %s", path);
      if (NqaCore::Unzip(package, DestinationOf(folder), callback, context)) {
        NQA_TRACE("Successfully extracted files for plugin '%s'. Deleting '%s'", package.GetName(), path);
        // The package is kept as "<name>.done" (replacing an older one) so
        // that it is not installed again. rename(2) rather than wxRenameFile:
        // its copying fallback would write through a symlink at the target.
        const wxString done = path + ".done";
        if (rename(path.fn_str(), done.fn_str()) != 0) wxLogSysError(errno, "Unable to delete %s", path);
        installed = true;
      }
    }
    ConcludeEvent(dom, event, installed, kEventPluginInstalled, kEventPluginNotInstalled);
  }
  dom.Set(kHeartbeatKey, true);
}

bool AcceptPluginEntry(const wxZipEntry* entry) {
  if (entry == nullptr) return true;
  NQA_TRACE("  extracting: %s (%lu bytes)", entry->GetInternalName(),
            static_cast<unsigned long>(entry->GetSize()));
  return true;
}

namespace {

// Deletes folder/relative when it is a plain file. Every folder on the way is
// opened without following symlinks, and the last component is judged and
// unlinked relative to its folder's descriptor, so a symlink planted anywhere
// on the path can neither redirect the deletion nor be deleted itself.
void RemovePlainFileBelow(const wxString& folder, const wxString& relative) {
  wxArrayString parts;
  wxStringTokenizer tokens(relative, "/", wxTOKEN_RET_EMPTY_ALL);
  while (tokens.HasMoreTokens()) {
    const wxString part = tokens.GetNextToken();
    if (part.empty() || part == "." || part == "..") return;
    parts.Add(part);
  }
  if (parts.empty()) return;

  // Paths are encoded as NqaCore::Unzip encodes them when it writes.
  int dirFd = open(folder.utf8_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t i = 0; dirFd >= 0 && i + 1 < parts.size(); ++i) {
    const int next = openat(dirFd, parts[i].utf8_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(dirFd);
    dirFd = next;
  }
  if (dirFd < 0) return;
  const wxScopedCharBuffer last = parts.Last().utf8_str();
  struct stat st;
  if (fstatat(dirFd, last.data(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    unlinkat(dirFd, last.data(), 0);
  close(dirFd);
}

}  // namespace

bool RemovePluginEntry(const wxString& folder, const wxZipEntry* entry, const wxString* destination) {
  if (entry == nullptr) return true;
  NQA_TRACE("  removing: %s (%lu bytes)", entry->GetInternalName(), static_cast<unsigned long>(entry->GetSize()));
  // Missing files and folders are passed over without a word.
  wxString root = DestinationOf(folder).GetPath(wxPATH_GET_VOLUME);
  if (root.empty()) root = ".";
  wxString relative;
  if (destination != nullptr && destination->StartsWith(root + "/", &relative)) RemovePlainFileBelow(root, relative);
  return false;
}

}  // namespace nqa

void CAgentApp::UninstallOldPlugins() { nqa::RemovePluginPackages(*m_dom, &CAgentApp::UninstallPluginZipCB, this); }

void CAgentApp::InstallNewPlugins() { nqa::InstallPluginPackages(*m_dom, &CAgentApp::InstallPluginZipCB, this); }

bool CAgentApp::CheckNQPVersion(const wxFileName& package) {
  return nqa::PackageVersionMatches(package, nqa::AgentRelease());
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
