// The list of Lua code archives ("app.lua.zippath"): the core archives, the
// zippath elements and the extension archives of the extension folder, with
// wildcard matches admitted only when their ".version" file names our release.
#pragma once

#include <wx/arrstr.h>
#include <wx/string.h>

#include "release.h"

namespace nqa {

// Appends the non-empty pieces of text between delimiter characters.
void Tokenize(wxArrayString& pieces, const wxString& text, const wxString& delimiters);

// True when "<archive>.version" exists and its first "version:" line reads
// major.minor.patch-build with the numbers of `release`; every false answer
// logs its reason as a warning.
bool ExtensionVersionIsOK(const wxString& archivePath, const Release& release);

// The archive list in order: bin/nqa_core/<appName>.nqe, bin/nqa_core/nqa.nqe,
// the matches of each zipPath element, then the matches of extDir/*.nqe.
// Relative paths are taken against bin; wildcard matches must carry `release`.
wxArrayString BuildArchiveList(const wxString& bin, const wxString& appName, const wxString& extDir,
                               const wxString& zipPath, const Release& release);

}  // namespace nqa
