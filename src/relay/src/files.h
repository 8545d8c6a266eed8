// files.h: small wrappers for the system calls the relay makes on files:
// opens that never block on a FIFO or device, whole-file reads, and names for
// partial files. Whole writes and reads that retry on EINTR, and folder walks,
// come from the project's nq_sysio layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "nq_sysio.h"

namespace zourelay {

enum class Opened { kOk, kMissing, kUnreadable, kNotRegular };

// Opens a file for reading without ever blocking: a FIFO or a device planted
// where a regular file belongs is refused, not waited on. dirFd may be
// AT_FDCWD.
Opened openRegular(int dirFd, const std::string &name, int &fd);

enum class ReadResult { kOk, kMissing, kUnreadable, kNotRegular, kTooBig, kError };

// Reads a whole regular file of at most limit bytes.
ReadResult readFile(int dirFd, const std::string &name, size_t limit, std::string &out);

// A name of its own for a partial file in folder, hidden from package listings.
std::string tempName(const std::string &folder, const std::string &name);
// The same, as a name inside the folder.
std::string tempLeaf(const std::string &name);

// Temporary files of a repository live in ".relay/tmp", which a web server
// serving the repository is told not to serve and which the next call
// empties (recovery.h). stagingName() makes the folder when it is missing;
// an empty answer means it can't be made.
constexpr const char *kStagingFolder = ".relay/tmp";
std::string stagingName(const std::string &repository, const std::string &name);

// fsync(2) of a folder, so that a rename into it survives a power loss.
bool syncFolder(const std::string &path);

bool isDirectory(const std::string &path);

// One byte per wide character, as callers pass file-system names.
std::string narrow(const wchar_t *w);
// The reverse of narrow(): each byte becomes a wide character holding it read
// as a signed 8-bit number.
std::wstring widen(const std::string &s);

}  // namespace zourelay
