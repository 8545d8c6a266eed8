/*
 * Builds the list of archives by merging two fixed core candidates with whatever a
 * semicolon-separated specification matches on disk. BuildArchiveList turns the extension folder
 * into one more wildcard element at the end of that specification, so Tokenize and
 * AddElementMatches treat both sources alike. Matches that came from a wildcard pass through
 * ExtensionVersionIsOK, which reads a small side file with bounded lines. A rejected candidate is
 * logged and left out while the rest go on. No state is kept between calls; results gather in the
 * caller's array.
 */
#include "archive_path.h"

#include <cstdio>

#include <wx/confbase.h>
#include <wx/convauto.h>
#include <wx/dir.h>
#include <wx/ffile.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/txtstrm.h>
#include <wx/utils.h>
#include <wx/wfstream.h>

#include "trace.h"

namespace nqa {

namespace {

constexpr int kNormalizeFlags = wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE;
const wxString kWildcards = "*?";

bool HasWildcard(const wxString& s) { return s.find_first_of(kWildcards) != wxString::npos; }

// Plain, non-hidden files of folder whose names match pattern, in code-point
// order of their names.
wxArrayString MatchingFiles(const wxString& folder, const wxString& pattern) {
  wxArrayString names;
  wxDir dir(folder);
  if (!dir.IsOpened()) return names;
  wxString name;
  for (bool more = dir.GetFirst(&name, pattern, wxDIR_FILES); more; more = dir.GetNext(&name)) names.Add(name);
  // Directory order is unspecified, so sorting keeps the search order the same from run to run.
  names.Sort();
  return names;
}

void AddElementMatches(const wxString& element, const wxString& bin, const Release& release, wxArrayString& list) {
  wxFileName file(wxExpandEnvVars(element));
  const bool wildcard = HasWildcard(element);
  if (!file.IsAbsolute()) file.Normalize(kNormalizeFlags, bin);

  const wxString folder = file.GetPath(wxPATH_GET_VOLUME);
  wxArrayString matches;
  // Testing the folder first keeps wxDir from logging an error of its own for a missing one; the
  // result is then simply no matches.
  if (wxIsReadable(folder)) matches = MatchingFiles(folder, file.GetFullName());
  if (matches.empty()) {
    // A pattern such as "*.nqe" may rightly match nothing, so only a plainly named file that is
    // missing earns a warning.
    if (!HasWildcard(file.GetFullName())) wxLogWarning("%s: no matches", element);
    return;
  }
  for (const wxString& name : matches) {
    wxFileName match(folder, name);
    match.Normalize(kNormalizeFlags, bin);
    const wxString path = match.GetFullPath();
    if (!wxIsReadable(path)) {
      wxLogWarning("Extension file '%s' isn't readable", path);
      continue;
    }
    if (wildcard && !ExtensionVersionIsOK(path, release)) continue;
    NQA_TRACE("Adding extension file '%s' to the search path.", path);
    list.Add(path);
  }
}

// A version file is a few short lines; a longer line is not read whole.
constexpr size_t kMaxVersionLine = 4096;

// The next line (ended by LF, CR or CR LF; a CR LF leaves an empty line
// behind, which is never a version line), of at most kMaxVersionLine + 1
// characters: a longer one is cut there, so that its length tells. False at
// the end of the file.
bool ReadBoundedLine(wxInputStream& stream, wxTextInputStream& text, wxString& line) {
  line.clear();
  if (!stream.IsOk() || stream.Eof()) return false;
  bool any = false;
  for (;;) {
    const wxChar c = text.GetChar();
    // A zero character means the end only when the stream agrees. Returning `any` still delivers a
    // last line that has no line end.
    if (c == 0 && (stream.Eof() || !stream.IsOk())) return any;
    any = true;
    if (c == '\n' || c == '\r') return true;
    line += c;
    if (line.length() > kMaxVersionLine) return true;
  }
}

}  // namespace

// Runs of delimiters yield no empty pieces: ";a;;b" with ";" adds "a" (positions 1 to 2), resumes
// at 3, skips to 4 and adds "b". Existing entries of `pieces` stay.
void Tokenize(wxArrayString& pieces, const wxString& text, const wxString& delimiters) {
  size_t p = 0;
  while (p < text.length()) {
    const size_t start = text.find_first_not_of(delimiters, p);
    if (start == wxString::npos) return;
    const size_t end = text.find_first_of(delimiters, start);
    if (end == wxString::npos) {
      pieces.Add(text.substr(start));
      return;
    }
    pieces.Add(text.substr(start, end - start));
    p = end + 1;
  }
}

bool ExtensionVersionIsOK(const wxString& archivePath, const Release& release) {
  const wxString versionFile = archivePath + ".version";
  if (!wxFileExists(versionFile)) {
    wxLogWarning(
        "Extension file '%s' does not have a corresponding '.version' file. It will not be "
        "enabled.",
        archivePath);
    return false;
  }

  wxFFile file;
  {
    wxLogNull quiet;  // an unreadable file is reported below, once
    file.Open(versionFile, "rb");
  }
  wxFFileInputStream stream(file);
  wxTextInputStream text(stream, " \t", wxConvAuto());
  wxString line;
  // A file that failed to open leaves the stream not OK, so the loop ends at once and the final
  // warning reports it.
  while (ReadBoundedLine(stream, text, line)) {
    if (line.length() > kMaxVersionLine) {
      wxLogWarning("File '%s' has a line longer than %u characters. Extension '%s' will not be enabled.",
                   versionFile, static_cast<unsigned>(kMaxVersionLine), archivePath);
      return false;
    }
    wxString rest;
    if (!line.StartsWith("version:", &rest)) continue;

    int major = 0, minor = 0, patch = 0, build = 0;
    if (sscanf(rest.utf8_str(), "%d.%d.%d-%d", &major, &minor, &patch, &build) < 4) {
      wxLogWarning(
          "File '%s' did not contain a properly formatted 'version:' line. Extension '%s' will "
          "not be enabled.",
          versionFile, archivePath);
      return false;
    }
    // The build number must be present but is not compared, so builds of one release accept each
    // other's extensions.
    if (major != release.major || minor != release.minor || patch != release.patch) {
      wxLogWarning("Ignoring extension '%s' since its version (%d.%d.%d) doesn't match ours (%d.%d.%d)",
                   archivePath, major, minor, patch, release.major, release.minor, release.patch);
      return false;
    }
    return true;
  }
  wxLogWarning("File '%s' does not contain a 'version:' line. Extension '%s' will not be enabled.", versionFile,
               archivePath);
  return false;
}

wxArrayString BuildArchiveList(const wxString& bin, const wxString& appName, const wxString& extDir,
                               const wxString& zipPath, const Release& release) {
  wxArrayString list;
  const wxString named = wxFileName(bin + "/nqa_core", appName, "nqe").GetFullPath();
  const wxString shared = wxFileName(bin + "/nqa_core", "nqa", "nqe").GetFullPath();
  if (wxFileExists(named)) list.Add(named);
  // With the name "nqa" both paths are the same file, which would otherwise be listed twice.
  if (appName != "nqa" && wxFileExists(shared)) list.Add(shared);

  wxString spec = zipPath;
  if (!extDir.empty()) {
    wxFileName pattern(extDir, "*", "nqe");
    pattern.Normalize(kNormalizeFlags, bin);
    // A missing extension folder adds no element and no warning.
    if (wxDirExists(pattern.GetPath(wxPATH_GET_VOLUME))) {
      if (!spec.empty()) spec += ';';
      spec += pattern.GetFullPath();
    }
  }
  NQA_TRACE("zipFilespec: %s", spec);

  wxArrayString elements;
  Tokenize(elements, spec, ";");
  // Matches are appended in element order without removing duplicates, so an archive matched by
  // two elements appears twice.
  for (const wxString& element : elements) AddElementMatches(element, bin, release, list);
  return list;
}

}  // namespace nqa
