#include "transfer.h"

#include "files.h"
#include "repository.h"
#include "sha256.h"

#include <algorithm>
#include <thread>
#include <unistd.h>

namespace zourelay {
namespace {

constexpr auto kProgressInterval = std::chrono::milliseconds(250);

// Writes what arrives into the new file, hashing the bytes written, so that a
// source that changes while it is read can't slip other bytes in. Stops as
// soon as more arrives than the description gives.
class PackageSink : public Sink {
 public:
  PackageSink(Transfer &t, int fd, const Component &c) : t_(t), fd_(fd), c_(c), name_(widen(c.file)) {
    // Paced transfers go in slices of about an eighth of a second.
    slice_ = t.bandwidth ? size_t(std::min<uint64_t>(std::max<uint64_t>(t.bandwidth / 8, 4096), 256 * 1024))
                         : SIZE_MAX;
  }

  bool take(const unsigned char *data, size_t size) override {
    if (received_ + size > c_.size) {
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
  const Component &c_;
  std::wstring name_;
  size_t slice_;
  uint64_t received_ = 0;
  ZOURELAY_Status status_ = ZOURELAY_OK;
  Sha256 sha_;
};

}  // namespace

ZOURELAY_Status downloadPackage(Transfer &t, Source &source, int packagesFd, const std::string &packages,
                                const Component &c, bool *complete) {
  *complete = false;
  std::string to = packages + "/" + c.file;
  std::string temp;
  int out = openUnnamed(packagesFd, packages, c.file, temp);
  if (out < 0) return ZOURELAY_E_WRITE;
  PackageSink sink(t, out, c);
  ZOURELAY_Status status = source.fetchPackage(c.file, c.size, sink);
  if (status == ZOURELAY_E_CANCELLED && sink.status() <= 0) status = sink.status();
  if (status > 0 && sink.received() != c.size) status = ZOURELAY_E_SIZE_MISMATCH;
  if (status > 0 && sink.digest() != c.sha256) status = ZOURELAY_E_DIGEST_MISMATCH;
  bool published = status > 0 && publish(out, packagesFd, packages, c.file, temp);
  if (status > 0 && !published) status = ZOURELAY_E_WRITE;
  if (close(out) != 0 && status > 0) status = ZOURELAY_E_WRITE;
  if (status <= 0) {
    if (!temp.empty()) unlink(temp.c_str());
    if (published) unlink(to.c_str());  // named, but its last write failed
    return status;
  }
  *complete = true;
  t.lastReport = std::chrono::steady_clock::now();
  std::wstring name = widen(c.file);
  if (!t.events->send(ZOURELAY_EVENT_PROGRESS, &name, t.total, t.finished))
    return ZOURELAY_E_CANCELLED;  // the package itself is complete and kept
  return ZOURELAY_OK;
}

}  // namespace zourelay
