// nqa_core/unzip.h
//
// Purpose: Unzip extracts a ZIP archive (stored and deflated entries) into a
// folder, offering each entry to a callback that decides whether it is
// written.
//
// Callback protocol: for each entry, in archive order, the callback gets
// (context, entry, destination path) and the entry is written only when it
// answers true. The entry's internal name is the normalised relative path
// ("./" and empty components dropped, folders without the trailing "/"); the
// destination path is the destination folder, "/" and that name. When every
// accepted entry has been written, the callback is called once more with a
// null entry and a null path; its answer is the archive's verdict (false makes
// Unzip answer false). Callbacks normally answer true for null.
//
// Safety: every entry name is judged before anything is offered or written.
// An entry whose destination would lie outside the destination folder
// (absolute name, ".." component, a path through a symlink on disk), a
// symlink entry, a second entry with the same name, an encrypted entry or
// one with an unknown compression method makes Unzip log a warning naming
// the entry and answer false without offering or writing anything from that
// archive. Each file is written to a temporary name in its folder and renamed
// into place, so a failure never leaves a half-written file under its final
// name (an existing file of that name is replaced only by a complete one).
// A failure while writing (damaged data, bad CRC, full disk, a symlink
// appearing in the path meanwhile) stops the extraction with a warning; files
// written before it stay. Directory entries create folders. New files get
// mode 0755 when the archive marks them executable, 0644 otherwise, and their
// stored modification time; the process umask applies.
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

// Answers true when the archive was read completely, every entry the callback
// accepted was written, and the final callback answered true. A missing or
// unreadable archive, a refused entry, a damaged entry (bad CRC, truncated
// data) or a write failure answers false (logged).
// `destination` is a folder (its name part is ignored); it is created when
// missing. A null callback accepts every entry.
NQA_CORE_API bool Unzip(const wxFileName& archive, const wxFileName& destination,
                        UnzipCallback callback, void* context);

}  // namespace NqaCore
