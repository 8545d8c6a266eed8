#include "transfer.h"

#include "files.h"
#include "repository.h"
#include "patch.h"
#include "sha256.h"

#include <algorithm>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zourelay {
namespace {

constexpr auto kProgressInterval = std::chrono::milliseconds(250);

// Writes what arrives into the new file, hashing the bytes written, so that a
// source that changes while it is read can't slip other bytes in. Stops as
// soon as more arrives than the description gives.
class PackageSink : public Sink {
 public:
  PackageSink(Transfer &t, int fd, const std::string &file, uint64_t size)
      : t_(t), fd_(fd), size_(size), name_(widen(file)) {
    // Paced transfers go in slices of about an eighth of a second.
    slice_ = t.bandwidth ? size_t(std::min<uint64_t>(std::max<uint64_t>(t.bandwidth / 8, 4096), 256 * 1024))
                         : SIZE_MAX;
  }

  bool take(const unsigned char *data, size_t size) override {
    if (received_ + size > size_) {
      status_ = ZOURELAY_E_SIZE_MISMATCH;
      return false;
    }
    while (size > 0) {
      size_t n = std::min(size, slice_);
      sha_.update(data, n);
      if (!nq::WriteAll(fd_, data, n)) {
        status_ = ZOURELAY_E_WRITE;
        return false;
      }
      data += n;
      size -= n;
      received_ += n;
      t_.finished += n;
      if (!pace()) return false;
    }
    return true;
  }

  bool restart() override {
    t_.finished -= received_;
    received_ = 0;
    sha_.reset();
    status_ = ZOURELAY_OK;
    return ftruncate(fd_, 0) == 0 && lseek(fd_, 0, SEEK_SET) == 0;
  }

  // Takes the first offset bytes of the file as received already (a cut
  // transfer going on), hashing them again.
  bool resumeFrom(uint64_t offset) {
    std::vector<unsigned char> buffer(1 << 16);
    if (lseek(fd_, 0, SEEK_SET) != 0) return false;
    while (received_ < offset) {
      ssize_t n = nq::ReadSome(fd_, buffer.data(), size_t(std::min<uint64_t>(buffer.size(), offset - received_)));
      if (n <= 0) return false;
      sha_.update(buffer.data(), size_t(n));
      received_ += uint64_t(n);
      t_.finished += uint64_t(n);
    }
    return ftruncate(fd_, off_t(offset)) == 0;
  }

  uint64_t received() const { return received_; }
  ZOURELAY_Status status() const { return status_; }
  std::string digest() { return sha_.hex(); }

 private:
  // Sleeps until the bytes so far are due, and reports progress about every
  // 250 ms; false when the caller's answer stops the download.
  bool pace() {
    auto now = std::chrono::steady_clock::now();
    if (t_.bandwidth) {
      auto due = t_.start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(double(t_.finished) / double(t_.bandwidth)));
      if (due > now) {
        std::this_thread::sleep_until(due);
        now = std::chrono::steady_clock::now();
      }
    }
    if (now - t_.lastReport >= kProgressInterval) {
      t_.lastReport = now;
      if (!t_.events->send(ZOURELAY_EVENT_PROGRESS, &name_, t_.total, t_.finished)) {
        status_ = ZOURELAY_E_CANCELLED;
        return false;
      }
    }
    return true;
  }

  Transfer &t_;
  int fd_;
  uint64_t size_;
  std::wstring name_;
  size_t slice_;
  uint64_t received_ = 0;
  ZOURELAY_Status status_ = ZOURELAY_OK;
  Sha256 sha_;
};

// Streams file from the source into fd and checks its size and digest.
ZOURELAY_Status fetchChecked(Transfer &t, Source &source, int fd, const std::string &file, uint64_t size,
                             const std::string &sha256) {
  PackageSink sink(t, fd, file, size);
  ZOURELAY_Status status = source.fetchPackage(file, size, sink);
  if (status == ZOURELAY_E_CANCELLED && sink.status() <= 0) status = sink.status();
  if (status > 0 && sink.received() != size) status = ZOURELAY_E_SIZE_MISMATCH;
  if (status > 0 && sink.digest() != sha256) status = ZOURELAY_E_DIGEST_MISMATCH;
  return status;
}

// What is kept beside a cut transfer in the partial folder: the package it
// belongs to (size and digest, as described) and the validator of the
// answer its bytes came with. A note that does not match the package now
// described, or a missing one, starts the transfer afresh.
std::string noteName(const std::string &file) { return "." + file + ".resume"; }

std::string resumeNote(const Component &c, const std::string &validator) {
  return "size = " + std::to_string(c.size) + "\nsha256 = " + c.sha256 + "\nvalidator = " + validator + "\n";
}

bool writeNote(int dirFd, const std::string &file, const std::string &text) {
  std::string temp = tempLeaf(noteName(file));
  nq::UniqueFd fd(openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return false;
  bool ok = nq::WriteAll(fd.get(), text.data(), text.size());
  if (!fd.close()) ok = false;
  if (ok) ok = renameat(dirFd, temp.c_str(), dirFd, noteName(file).c_str()) == 0;
  if (!ok) unlinkat(dirFd, temp.c_str(), 0);
  return ok;
}

// Statuses of a transfer cut short, which a later call may continue.
bool cutShort(ZOURELAY_Status status, uint64_t received, uint64_t size) {
  return received > 0 && received < size &&
         (status == ZOURELAY_E_CANCELLED || status == ZOURELAY_E_TIMEOUT ||
          status == ZOURELAY_E_SOURCE_NOT_FOUND || status == ZOURELAY_E_SIZE_MISMATCH);
}

ZOURELAY_Status completed(Transfer &t, const Component &c, bool *complete);

ZOURELAY_Status downloadResumable(Transfer &t, Source &source, int packagesFd, const Component &c,
                                  bool *complete) {
  const int dir = t.partialFd;
  const std::string note = noteName(c.file);
  Resume resume;
  int fd = openat(dir, c.file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return ZOURELAY_E_WRITE;
  nq::UniqueFd partial(fd);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return ZOURELAY_E_WRITE;
  std::string kept;
  if (readFile(dir, note, 4096, kept) == ReadResult::kOk && uint64_t(st.st_size) < c.size) {
    const std::string key = "\nvalidator = ";
    size_t at = kept.find(key);
    std::string validator = at == std::string::npos ? "" : kept.substr(at + key.size());
    if (!validator.empty() && validator.back() == '\n') validator.pop_back();
    if (!validator.empty() && kept == resumeNote(c, validator)) {
      resume.offset = uint64_t(st.st_size);
      resume.validator = validator;
    }
  }
  unlinkat(dir, note.c_str(), 0);
  PackageSink sink(t, fd, c.file, c.size);
  if (resume.offset > 0 ? !sink.resumeFrom(resume.offset) : ftruncate(fd, 0) != 0) return ZOURELAY_E_WRITE;
  ZOURELAY_Status status = source.fetchResumable(c.file, c.size, sink, resume);
  if (status == ZOURELAY_E_CANCELLED && sink.status() <= 0) status = sink.status();
  if (status > 0 && sink.received() != c.size) status = ZOURELAY_E_SIZE_MISMATCH;
  if (status > 0 && sink.digest() != c.sha256) status = ZOURELAY_E_DIGEST_MISMATCH;
  if (status <= 0) {
    // A cut transfer stays for the next call; anything else goes.
    if (!cutShort(status, sink.received(), c.size) || resume.validator.empty() ||
        !writeNote(dir, c.file, resumeNote(c, resume.validator)))
      unlinkat(dir, c.file.c_str(), 0);
    return status;
  }
  // Whole and checked: it takes its name among the packages.
  if (renameat(dir, c.file.c_str(), packagesFd, c.file.c_str()) != 0) {
    unlinkat(dir, c.file.c_str(), 0);
    return ZOURELAY_E_WRITE;
  }
  return completed(t, c, complete);
}

// A package file mapped for reading (the old side of a patch).
struct Mapped {
  void *data = nullptr;
  size_t size = 0;
  ~Mapped() { reset(); }
  void reset() {
    if (data) munmap(data, size);
    data = nullptr;
    size = 0;
  }
  bool map(int fd) {
    reset();
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size = size_t(st.st_size);
    if (size == 0) return true;
    void *p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      size = 0;
      return false;
    }
    data = p;
    return true;
  }
};

// A file of the packages folder that is not named yet (or has a hidden
// temporary name, removed again unless it was published).
struct Unnamed {
  std::string temp;
  nq::UniqueFd fd;
  ~Unnamed() {
    if (!temp.empty()) unlink(temp.c_str());
  }
};

ZOURELAY_Status completed(Transfer &t, const Component &c, bool *complete) {
  *complete = true;
  t.lastReport = std::chrono::steady_clock::now();
  std::wstring name = widen(c.file);
  if (!t.events->send(ZOURELAY_EVENT_PROGRESS, &name, t.total, t.finished))
    return ZOURELAY_E_CANCELLED;  // the package itself is complete and kept
  return ZOURELAY_OK;
}

}  // namespace

ZOURELAY_Status downloadPackage(Transfer &t, Source &source, int packagesFd, const std::string &packages,
                                const Component &c, bool *complete) {
  *complete = false;
  if (t.partialFd >= 0 && source.resumable()) return downloadResumable(t, source, packagesFd, c, complete);
  std::string to = packages + "/" + c.file;
  std::string temp;
  nq::UniqueFd out(openUnnamed(packagesFd, packages, c.file, temp));
  if (!out.valid()) return ZOURELAY_E_WRITE;
  ZOURELAY_Status status = fetchChecked(t, source, out.get(), c.file, c.size, c.sha256);
  bool published = status > 0 && publish(out.get(), packagesFd, packages, c.file, temp);
  if (status > 0 && !published) status = ZOURELAY_E_WRITE;
  if (!out.close() && status > 0) status = ZOURELAY_E_WRITE;
  if (status <= 0) {
    if (!temp.empty()) unlink(temp.c_str());
    if (published) unlink(to.c_str());  // named, but its last write failed
    return status;
  }
  return completed(t, c, complete);
}

ZOURELAY_Status patchPackage(Transfer &t, Source &source, int packagesFd, const std::string &packages,
                             const std::string &oldPath, const std::vector<PatchStep> &chain, const Component &c,
                             bool *complete) {
  *complete = false;
  if (chain.empty()) return ZOURELAY_E_PACKAGE_MISSING;
  int oldFd = -1;
  if (openRegular(AT_FDCWD, oldPath, oldFd) != Opened::kOk) return ZOURELAY_E_PACKAGE_MISSING;
  nq::UniqueFd oldFile(oldFd);
  Mapped old;
  if (!old.map(oldFd)) return ZOURELAY_E_PACKAGE_MISSING;
  std::unique_ptr<Unnamed> result;
  uint64_t from = old.size;
  for (const PatchStep &step : chain) {
    // A step whose window would pass the cap is not fetched: the whole
    // package is, instead.
    if (from > t.patchWindow || step.result->size > t.patchWindow - from) return ZOURELAY_E_BAD_PACKAGE;
    from = step.result->size;
  }
  for (const PatchStep &step : chain) {
    Unnamed patch;
    patch.fd.reset(openUnnamed(packagesFd, packages, step.patch->file, patch.temp, true));
    if (!patch.fd.valid()) return ZOURELAY_E_WRITE;
    ZOURELAY_Status status =
        fetchChecked(t, source, patch.fd.get(), step.patch->file, step.patch->size, step.patch->sha256);
    if (status <= 0) return status;
    if (lseek(patch.fd.get(), 0, SEEK_SET) != 0) return ZOURELAY_E_WRITE;
    std::unique_ptr<Unnamed> out(new Unnamed);
    out->fd.reset(openUnnamed(packagesFd, packages, step.result->file, out->temp, true));
    if (!out->fd.valid()) return ZOURELAY_E_WRITE;
    PatchResult applied =
        applyPatchFd(old.data, old.size, patch.fd.get(), out->fd.get(), step.result->size, t.patchWindow);
    if (!applied.ok()) return applied.status == PatchStatus::ioError ? ZOURELAY_E_WRITE : ZOURELAY_E_BAD_PACKAGE;
    if (applied.size != step.result->size) return ZOURELAY_E_SIZE_MISMATCH;
    if (applied.sha256 != step.result->sha256 || applied.sha256 != step.patch->yields)
      return ZOURELAY_E_DIGEST_MISMATCH;
    result = std::move(out);
    if (&step != &chain.back() && !old.map(result->fd.get())) return ZOURELAY_E_WRITE;
  }
  old.reset();
  if (fsync(result->fd.get()) != 0 || !publish(result->fd.get(), packagesFd, packages, c.file, result->temp))
    return ZOURELAY_E_WRITE;
  result->temp.clear();  // named now
  if (!result->fd.close()) {
    unlink((packages + "/" + c.file).c_str());
    return ZOURELAY_E_WRITE;
  }
  return completed(t, c, complete);
}

}  // namespace zourelay
