// nqa_core/unzip.h
//
// Purpose: Unzip extracts a ZIP archive (stored and deflated entries) into a
// folder, offering each entry to a callback that decides whether it is
// written.
//
// Callback protocol: for each entry, in archive order, the callback gets
// (context, entry, destination path) and the entry is written only when it
// answers true. After the last entry it is called once more with a null entry
// and a null path; its answer to that call is the archive's verdict (false
// makes Unzip answer false). Callbacks normally answer true for null.
//
// Safety: an entry whose destination would lie outside the destination folder
// (absolute name, ".." component, a path through a symlink on disk) or that
// is a symlink, or a second entry with the same name, is never offered nor
// written: Unzip logs a warning naming it, carries on with the other entries
// and answers false. Each file is written to a temporary name in its folder
// and renamed into place, so a failure never leaves a half-written file under
// its final name. Directory entries create folders. Files and folders get the
// permission bits stored in the archive (masked to 0755 for folders and
// executables, 0644 otherwise); unknown entries get 0644/0755.
//
// Ownership: the entry and the path passed to the callback belong to Unzip
// and are valid only during the call.
//
// Thread-safety: reentrant; two calls must not extract into the same folder.
#pragma once

#include <wx/filename.h>
#include <wx/string.h>

#include "nqa_core/export.h"

class wxZipEntry;

namespace NqaCore {

typedef bool (*UnzipCallback)(void* context, wxZipEntry* entry, const wxString* destinationPath);

// Answers true when the archive was read completely, every offered entry the
// callback accepted was written, no entry was refused for safety and the
// final callback answered true. A missing or unreadable archive, a damaged
// entry (bad CRC, truncated data) or a write failure answers false (logged).
// `destination` is a folder (its name part is ignored); it is created when
// missing. A null callback accepts every entry.
NQA_CORE_API bool Unzip(const wxFileName& archive, const wxFileName& destination,
                        UnzipCallback callback, void* context);

}  // namespace NqaCore
