// Unzip: judges every entry by the rules of nq_zip before anything is offered
// or written, then extracts through directory descriptors opened without
// following symlinks, writing each file under a temporary name and renaming
// it into place.
#include "nqa_core/unzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <wx/datetime.h>
#include <wx/log.h>
#include <wx/zipstrm.h>

#include "nq_sysio.h"
#include "nq_zip.h"

namespace NqaCore {

namespace {

// An existing component of the destination path that is a symlink.
bool ThroughSymlink(const std::string& dest, const std::vector<std::string>& parts, bool includeLast,
                    std::set<std::string>& safeDirs) {
  std::string path = dest;
  const size_t n = includeLast ? parts.size() : parts.size() - 1;
  for (size_t i = 0; i < n; ++i) {
    path += "/" + parts[i];
    if (safeDirs.count(path) != 0) continue;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return false;  // missing from here on: nothing to follow
    if (S_ISLNK(st.st_mode)) return true;
    if (S_ISDIR(st.st_mode)) safeDirs.insert(path);
  }
  return false;
}

// The entry offered to the callback; the sizes, CRC and flags of a
// wxZipEntry are only settable from a derived class.
class OfferedEntry : public wxZipEntry {
 public:
  void Describe(const nq::ZipEntry& e, const std::string& relative, bool isDir) {
    // The folder flag lives in the external attributes: set them first.
    SetSystemMadeBy(e.madeBy >> 8);
    SetExternalAttributes(e.externalAttributes);
    SetName(wxString::FromUTF8(relative.data(), relative.size()), wxPATH_UNIX);
    SetIsDir(isDir);
    SetSize(static_cast<wxFileOffset>(e.size));
    SetCompressedSize(static_cast<wxFileOffset>(e.compressedSize));
    SetMethod(e.method);
    SetCrc(e.crc);
    SetFlags(e.flags);
    wxDateTime when;
    when.SetFromDOS((static_cast<unsigned long>(e.dosDate) << 16) | e.dosTime);
    SetDateTime(when);
  }
};

}  // namespace

bool Unzip(const wxFileName& archive, const wxFileName& destination, UnzipCallback callback, void* context) {
  const wxString archiveName = archive.GetFullPath();
  wxString destName = destination.GetPath(wxPATH_GET_VOLUME);
  if (destName.empty()) destName = ".";
  const std::string dest = destName.utf8_string();

  nq::ZipArchive zip;
  std::string error;
  if (!zip.Open(archiveName.utf8_string(), error)) {
    wxLogWarning("Cannot read archive '%s': %s", archiveName, error);
    return false;
  }

  // Judge every entry first: an archive with one hostile entry is refused whole.
  std::vector<nq::ZipPlan> plans;
  std::vector<nq::ZipRefusal> refusals;
  nq::PlanZipEntries(zip, plans, refusals);
  std::set<std::string> safeDirs;
  for (const nq::ZipPlan& plan : plans)
    if (ThroughSymlink(dest, plan.parts, plan.isDir, safeDirs))
      refusals.push_back({nq::EscapeZipName(zip.Entries()[plan.index].name), "path runs through a symlink"});
  for (const nq::ZipRefusal& r : refusals)
    wxLogWarning("Refusing entry '%s' of archive '%s': %s", wxString::FromUTF8(r.name), archiveName,
                 wxString::FromUTF8(r.reason));
  if (!refusals.empty()) return false;

  if (!wxFileName::DirExists(destName) && !wxFileName::Mkdir(destName, 0755, wxPATH_MKDIR_FULL)) {
    wxLogWarning("Cannot create folder '%s'", destName);
    return false;
  }
  nq::UniqueFd rootFd(open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd.valid()) {
    wxLogWarning("Cannot open folder '%s': %s", destName, strerror(errno));
    return false;
  }
  bool ok = true;
  {
    nq::ZipTreeWriter writer(rootFd.get());
    OfferedEntry offered;
    for (const nq::ZipPlan& plan : plans) {
      const nq::ZipEntry& entry = zip.Entries()[plan.index];
      offered.Describe(entry, plan.path, plan.isDir);
      const wxString path = destName + "/" + wxString::FromUTF8(plan.path.data(), plan.path.size());
      if (callback != nullptr && !callback(context, &offered, &path)) continue;
      if (!writer.Write(zip, plan, error)) {
        wxLogWarning("Cannot extract '%s' from archive '%s': %s", offered.GetInternalName(), archiveName, error);
        ok = false;
        break;
      }
    }
    writer.Finish();
  }
  rootFd.reset();
  if (ok && callback != nullptr) ok = callback(context, nullptr, nullptr);
  return ok;
}

}  // namespace NqaCore
