/*
 * Streams zstd frames in both directions between package files, descriptors and buffers, hashing
 * and counting the output as it goes. Building loads the old package whole as a prefix and
 * compresses the new one chunk by chunk against it. The apply entry points all end in applyInput,
 * which bounds window and output before a byte is written. Contexts, buffers and hashes belong to
 * one call, so no state is shared between calls. Errors come back as a PatchResult; the functions
 * that open their output by path also unlink it on failure.
 */
#include "patch.h"

#include "nq_sysio.h"
#include "sha256.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace zourelay {
namespace {

// Deleters for unique_ptr, so that the zstd contexts are freed on early returns too.
struct CCtxFree {
  void operator()(ZSTD_CCtx *c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx *d) const { ZSTD_freeDCtx(d); }
};

// Size stays 0 and sha256 empty, so a failed result carries no digest that could be compared by
// mistake.
PatchResult failure(PatchStatus status, std::string message) {
  PatchResult r;
  r.status = status;
  r.message = std::move(message);
  return r;
}

// The code is a zstd return value for which ZSTD_isError holds, not an errno.
std::string zstdError(const char *what, size_t code) { return std::string(what) + ": " + ZSTD_getErrorName(code); }

// The buffer is sized from fstat, so only regular files are accepted: st_size says nothing useful
// about a pipe or a device.
bool readWholeFile(const std::string &path, std::string &out) {
  nq::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out.resize(size_t(st.st_size));
  ssize_t n = nq::ReadFull(fd.get(), &out[0], out.size());
  // A file that grew meanwhile is not the one we measured.
  char extra;
  // A failed read gives a negative n, which can't equal the size, so it ends as false like a file
  // that shrank.
  return n == ssize_t(out.size()) && nq::ReadFull(fd.get(), &extra, 1) == 0;
}

// O_NOFOLLOW makes the open fail when the last path component is a symlink, so the link's target
// is not truncated.
int openForWriting(const std::string &path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
}

// The window a patch needs: the old package and the new one both lie within
// it, since the new one's matches reach back into the old one.
int windowLogFor(uint64_t bytes, int lower, int upper) {
  // The smallest power of two that covers bytes: 20 MiB gives 25 (32 MiB), since 24 is only 16
  // MiB. It stops at upper even when that is too small, so a caller that needs full cover checks
  // the result.
  int log = lower;
  while (log < upper && (uint64_t(1) << log) < bytes) ++log;
  return log;
}

// Where applyInput takes the patch from. A buffer is handed over in one piece, a descriptor in
// chunks.
struct Input {
  int fd = -1;  // read to its end when >= 0, else the buffer
  const char *data = nullptr;
  size_t size = 0;
};

PatchResult applyInput(const void *oldData, size_t oldSize, const Input &input, int outFd, uint64_t maxSize,
                       uint64_t maxWindow) {
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return failure(PatchStatus::ioError, "out of memory");
  ZSTD_bounds bounds = ZSTD_dParam_getBounds(ZSTD_d_windowLogMax);
  // The sum saturates instead of wrapping: a wrapped one would look small and give too little
  // window.
  uint64_t reach = maxSize > UINT64_MAX - oldSize ? UINT64_MAX : oldSize + maxSize;
  if (reach > maxWindow) {
    // Rounded down: the window may not pass the cap.
    reach = maxWindow;
    while (reach & (reach - 1)) reach &= reach - 1;
  }
  // This is the decoder's limit, not an allocation: a frame whose header asks for a larger window
  // is refused. With a maxWindow of 100 MiB, reach clears down to 64 MiB and the log is 26, where
  // rounding up would allow 128 MiB.
  size_t rc = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax,
                                     windowLogFor(reach, bounds.lowerBound, bounds.upperBound));
  // The prefix is referenced, not copied, and serves one frame only, so oldData must stay valid
  // until this function returns.
  if (!ZSTD_isError(rc)) rc = ZSTD_DCtx_refPrefix(dctx.get(), oldData, oldSize);
  if (ZSTD_isError(rc)) return failure(PatchStatus::applyError, zstdError("decoder setup", rc));

  std::vector<char> inBuffer(input.fd >= 0 ? ZSTD_DStreamInSize() : 0);
  std::vector<char> outBuffer(ZSTD_DStreamOutSize());
  Sha256 sha;
  uint64_t written = 0;
  bool first = true, frameDone = false;
  for (;;) {
    // Made anew each round: a buffer is set only in the first, so the second sees size 0 and ends
    // the loop.
    ZSTD_inBuffer in{nullptr, 0, 0};
    if (input.fd >= 0) {
      ssize_t n = nq::ReadFull(input.fd, inBuffer.data(), inBuffer.size());
      if (n < 0) return failure(PatchStatus::ioError, std::string("reading the patch: ") + strerror(errno));
      in.src = inBuffer.data();
      in.size = size_t(n);
    } else if (first) {
      in.src = input.data;
      in.size = input.size;
    }
    if (in.size == 0) break;
    // Catches trailing bytes that arrive in a later chunk; those in the same chunk as the frame's
    // end are caught below.
    if (frameDone) return failure(PatchStatus::applyError, "data after the end of the patch");
    if (first) {
      first = false;
      // Only a real frame: a skippable one alone would decode to nothing.
      static const unsigned char magic[4] = {0x28, 0xB5, 0x2F, 0xFD};
      if (in.size < 4 || memcmp(in.src, magic, 4) != 0) return failure(PatchStatus::applyError, "not a patch");
      // Refuses early, before any output. A frame that records no size passes here and is held to
      // maxSize by the running count below.
      unsigned long long promised = ZSTD_getFrameContentSize(in.src, in.size);
      if (promised != ZSTD_CONTENTSIZE_UNKNOWN && promised != ZSTD_CONTENTSIZE_ERROR && promised > maxSize)
        return failure(PatchStatus::tooLarge, "the patch yields more than " + std::to_string(maxSize) + " bytes");
    }
    ZSTD_outBuffer out{outBuffer.data(), outBuffer.size(), 0};
    // Go on while input is left or the decoder may still hold output.
    while (in.pos < in.size || out.pos == out.size) {
      out.pos = 0;
      size_t left = ZSTD_decompressStream(dctx.get(), &out, &in);
      if (ZSTD_isError(left)) return failure(PatchStatus::applyError, zstdError("applying the patch", left));
      // Written never exceeds maxSize, so the subtraction can't wrap. With maxSize 1000 and 900
      // written, a block of 150 fails before any of it is written or hashed.
      if (out.pos > maxSize - written)
        return failure(PatchStatus::tooLarge, "the patch yields more than " + std::to_string(maxSize) + " bytes");
      if (outFd >= 0 && !nq::WriteAll(outFd, outBuffer.data(), out.pos))
        return failure(PatchStatus::ioError, std::string("writing the package: ") + strerror(errno));
      sha.update(outBuffer.data(), out.pos);
      written += out.pos;
      // Zero means the frame is fully decoded and flushed. Without the break, an output buffer
      // filled exactly at that point would start the decoder on another frame.
      if (left == 0) {
        frameDone = true;
        if (in.pos < in.size) return failure(PatchStatus::applyError, "data after the end of the patch");
        break;
      }
    }
    // The whole buffer has been fed, so an unfinished frame can't be completed; a descriptor may
    // still have more.
    if (input.fd < 0 && !frameDone) break;
  }
  // An empty patch also ends here, as no frame was ever finished.
  if (!frameDone) return failure(PatchStatus::applyError, "the patch is cut short");
  PatchResult r;
  r.size = written;
  r.sha256 = sha.hex();
  if (r.sha256.empty()) return failure(PatchStatus::ioError, "SHA-256 failed");
  return r;
}

}  // namespace

PatchResult buildPatch(const std::string &oldPath, const std::string &newPath, const std::string &patchPath,
                       int level) {
  std::string old;
  if (!readWholeFile(oldPath, old)) return failure(PatchStatus::ioError, "can't read " + oldPath);
  nq::UniqueFd in(::open(newPath.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (in.get() < 0 || fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return failure(PatchStatus::ioError, "can't read " + newPath);
  uint64_t newSize = uint64_t(st.st_size);

  ZSTD_bounds bounds = ZSTD_cParam_getBounds(ZSTD_c_windowLog);
  int windowLog = windowLogFor(old.size() + newSize, bounds.lowerBound, bounds.upperBound);
  // The search may have stopped at zstd's upper bound, leaving the start of the old package out of
  // reach of the new one's end.
  if ((uint64_t(1) << windowLog) < old.size() + newSize)
    return failure(PatchStatus::tooLarge, "packages too large for a patch");

  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  if (!cctx) return failure(PatchStatus::buildError, "out of memory");
  ZSTD_CCtx *c = cctx.get();
  size_t rc = ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
  if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, windowLog);
  // Long-distance matching finds the old package's runs however far back.
  if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1);
  if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1);
  // In streaming mode the encoder can't know the total by itself; the pledge lets the frame header
  // record it, which applyInput checks against maxSize.
  if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_setPledgedSrcSize(c, newSize);
  if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_refPrefix(c, old.data(), old.size());
  if (ZSTD_isError(rc)) return failure(PatchStatus::buildError, zstdError("encoder setup", rc));

  // Opened only after the encoder is set up, so earlier failures leave an existing patch file
  // untouched. From here on errors go through fail.
  nq::UniqueFd out(openForWriting(patchPath));
  if (out.get() < 0) return failure(PatchStatus::ioError, "can't create " + patchPath);
  auto fail = [&](PatchStatus status, std::string message) {
    out.close();
    ::unlink(patchPath.c_str());
    return failure(status, std::move(message));
  };
  std::vector<char> inBuffer(ZSTD_CStreamInSize()), outBuffer(ZSTD_CStreamOutSize());
  Sha256 sha;
  uint64_t written = 0;
  for (bool last = false; !last;) {
    ssize_t n = nq::ReadFull(in.get(), inBuffer.data(), inBuffer.size());
    if (n < 0) return fail(PatchStatus::ioError, "can't read " + newPath);
    // A short read marks the end of the file. When the size is an exact multiple of the buffer,
    // one more round reads 0 bytes and still closes the frame.
    last = size_t(n) < inBuffer.size();
    ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_continue;
    ZSTD_inBuffer input{inBuffer.data(), size_t(n), 0};
    for (;;) {
      ZSTD_outBuffer output{outBuffer.data(), outBuffer.size(), 0};
      size_t left = ZSTD_compressStream2(c, &output, &input, mode);
      if (ZSTD_isError(left)) return fail(PatchStatus::buildError, zstdError("building the patch", left));
      if (!nq::WriteAll(out.get(), outBuffer.data(), output.pos))
        return fail(PatchStatus::ioError, "can't write " + patchPath);
      sha.update(outBuffer.data(), output.pos);
      written += output.pos;
      // Mid-file, it is enough that the input is consumed, as the encoder may hold output back. In
      // the last round it must report 0, or the frame's tail and checksum would be lost.
      if (last ? left == 0 : input.pos == input.size) break;
    }
  }
  // Closed explicitly because a write error may show only at close.
  if (!out.close()) return fail(PatchStatus::ioError, "can't write " + patchPath);
  PatchResult r;
  r.size = written;
  r.sha256 = sha.hex();
  if (r.sha256.empty()) return fail(PatchStatus::ioError, "SHA-256 failed");
  return r;
}

// Reads from patchFd's current position and leaves both descriptors open for the caller.
PatchResult applyPatchFd(const void *oldData, size_t oldSize, int patchFd, int outFd, uint64_t maxSize,
                         uint64_t maxWindow) {
  Input input;
  input.fd = patchFd;
  return applyInput(oldData, oldSize, input, outFd, maxSize, maxWindow);
}

PatchResult applyPatchBuffer(const void *oldData, size_t oldSize, const void *patch, size_t patchSize, int outFd,
                             uint64_t maxSize, uint64_t maxWindow) {
  Input input;
  input.data = static_cast<const char *>(patch);
  input.size = patchSize;
  return applyInput(oldData, oldSize, input, outFd, maxSize, maxWindow);
}

// The old package is in memory and the patch is open before outPath is truncated, so a missing
// input leaves outPath as it was.
PatchResult applyPatch(const std::string &oldPath, const std::string &patchPath, const std::string &outPath,
                       uint64_t maxSize, uint64_t maxWindow) {
  std::string old;
  if (!readWholeFile(oldPath, old)) return failure(PatchStatus::ioError, "can't read " + oldPath);
  nq::UniqueFd patch(::open(patchPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (patch.get() < 0) return failure(PatchStatus::ioError, "can't read " + patchPath);
  nq::UniqueFd out(openForWriting(outPath));
  if (out.get() < 0) return failure(PatchStatus::ioError, "can't create " + outPath);
  PatchResult r = applyPatchFd(old.data(), old.size(), patch.get(), out.get(), maxSize, maxWindow);
  // A close error counts only when applying succeeded; otherwise the first failure is kept, as it
  // names the cause.
  if (!out.close() && r.ok()) r = failure(PatchStatus::ioError, "can't write " + outPath);
  if (!r.ok()) ::unlink(outPath.c_str());
  return r;
}

}  // namespace zourelay
