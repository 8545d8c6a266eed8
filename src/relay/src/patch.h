// patch.h: binary patches from one package file to the next, in libzstd's
// patch-from mode.
//
// A patch is one zstd frame compressed with the old package as its prefix:
// whoever holds the old package and the patch gets the new package back. The
// frame records the new package's size and a checksum of it, so a damaged
// patch or the wrong old package is refused by the decoder in nearly every
// case; the caller still checks the SHA-256 of what comes out against the one
// the description promises, which is the check that counts.
//
// Patches are outside input. Applying one never writes more than the size the
// caller allows, never needs a window larger than the old package and that
// size call for, and reports a damaged patch as an error result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zourelay {

enum class PatchStatus {
  ok,
  applyError,  // not a patch, damaged, cut short, data after the end, or for another old file
  tooLarge,    // the result would pass the caller's limit (or the files are too large to patch)
  ioError,     // a file could not be read or written
  buildError,  // libzstd could not make the patch
};

struct PatchResult {
  PatchStatus status = PatchStatus::ok;
  uint64_t size = 0;    // bytes written: the patch when building, the package when applying
  std::string sha256;   // of those bytes, lower-case hex; empty unless ok
  std::string message;  // what went wrong, for a log line; empty when ok
  bool ok() const { return status == PatchStatus::ok; }
};

// libzstd's level for patches. A repository builds each patch once and
// serves it many times, but may build a dozen for each new version under its
// lock: on a 10 MiB package level 9 takes about a third of a second, level
// 19 over ten times that for a patch hardly smaller.
constexpr int kPatchLevel = 9;

// The most memory a patch may ask for as its window, unless the caller says
// otherwise: the decoder refuses a frame that wants more, so a hostile patch
// can't make it reserve gigabytes.
constexpr uint64_t kMaxPatchWindow = uint64_t(128) << 20;

// Writes a patch from the old file to the new one into patchPath (created or
// truncated; removed again on failure). The result's size and sha256 are the
// patch's, as a description lists them.
PatchResult buildPatch(const std::string &oldPath, const std::string &newPath, const std::string &patchPath,
                       int level = kPatchLevel);

// Applies the patch in patchPath to the old file and writes the package to
// outPath (created or truncated; removed again on failure). maxSize is the
// size the description promises: a patch that would produce more fails with
// tooLarge before a byte past it is written. The result's size and sha256 are
// the package's; the caller compares them with the description.
PatchResult applyPatch(const std::string &oldPath, const std::string &patchPath, const std::string &outPath,
                       uint64_t maxSize, uint64_t maxWindow = kMaxPatchWindow);

// The same on memory and descriptors: the old package in memory, the patch
// read from patchFd to its end, the package written to outFd (-1: only
// counted and hashed). On failure outFd may hold part of the output.
// The window is bounded by oldSize + maxSize and by maxWindow.
PatchResult applyPatchFd(const void *oldData, size_t oldSize, int patchFd, int outFd, uint64_t maxSize,
                         uint64_t maxWindow = kMaxPatchWindow);
PatchResult applyPatchBuffer(const void *oldData, size_t oldSize, const void *patch, size_t patchSize, int outFd,
                             uint64_t maxSize, uint64_t maxWindow = kMaxPatchWindow);

}  // namespace zourelay
