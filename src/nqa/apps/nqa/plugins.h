// Plugin packages beside the agent executable, handled at start-up with
// --install_plugins: removal packages ("*.nqu") are taken first, then plugin
// packages ("*.nqp"). Both are ZIP archives; each package yields one agent
// event in the DOM's event store, and a pass that found packages sets
// "nqa.HeartbeatNow".
//
// Package names are "<word>-<plugin>-<platform>-<major.minor.patch>-<build>.<arch>.nqp";
// only the plugin and the release numbers are read from them.
//
// Package entry names are outside input. Extraction is left to
// NqaCore::Unzip, which refuses a whole archive with an entry that would land
// outside its destination; a package is extracted into a staging folder and
// moved into the executable folder only whole, never through a symlink, so a
// package that fails leaves the folder as it was. Removal deletes only plain
// files below that folder, never following a symlink; an entry whose path
// runs through one is passed over with a warning.
//
// The passes are plain functions of a DOM and the release number, so that
// tests run them without an application object; CAgentApp hands them its
// own entry callbacks.
// Single-threaded: they run on the script thread before Lua starts.
#pragma once

#include <cstdint>

#include <wx/filename.h>
#include <wx/string.h>

#include "nqa_core/unzip.h"
#include "release.h"

class wxZipEntry;

namespace NqaCore {
class CDom;
}

// The plugin name of a package: the text between the first and the second
// hyphen of its base name (everything after a single hyphen; the whole base
// name without one).
wxString getPluginName(const wxFileName& package);

namespace nqa {

// Agent event numbers of the plugin passes.
constexpr int32_t kEventPluginInstalled = 5101;
constexpr int32_t kEventPluginNotInstalled = 5102;
constexpr int32_t kEventPluginRemoved = 5105;
constexpr int32_t kEventPluginNotRemoved = 5106;

// Whether the version field of a package name ("7.3.0" in
// "Kit-Sample-SunOS_5.11-7.3.0-1180.sparc.nqp") reads `release`
// ("major.minor.patch"). Names without that shape pass.
bool PackageVersionMatches(const wxFileName& package, const Release& release);

// The removal pass, then the installation pass, over the folder named by
// "app.path.bin". `callback` and `context` go to NqaCore::Unzip for every
// package: the agent passes its UninstallPluginZipCB / InstallPluginZipCB.
// Installation takes only packages whose name carries `release`.
void RemovePluginPackages(NqaCore::CDom& dom, NqaCore::UnzipCallback callback, void* context);
void InstallPluginPackages(NqaCore::CDom& dom, const Release& release, NqaCore::UnzipCallback callback,
                           void* context);

// Settles what an interrupted pass left in "app.path.bin" (its scratch
// folders ".nqa-install-*" and ".nqa-remove-*"): an installation whose files
// were all extracted is finished, one that was not is undone; a removal is
// finished with `removeCallback`. Each package's event is stored once, and
// a line at level 5 says what was done. Runs at every start, before the
// passes.
void RecoverPluginPasses(NqaCore::CDom& dom, NqaCore::UnzipCallback removeCallback, void* context);

// What the agent's entry callbacks do. Installation traces the entry and
// accepts it. Removal traces it, deletes the plain file that the entry's
// internal name (its normalised path) names below `folder` (never through or
// at a symlink; `destination` is not used, as the removal pass walks the
// archive against a scratch folder), and answers false so that nothing is
// extracted. Both answer true for a null entry.
bool AcceptPluginEntry(const wxZipEntry* entry);
bool RemovePluginEntry(const wxString& folder, const wxZipEntry* entry, const wxString* destination);

}  // namespace nqa
