#include "poll_stamp.h"

#include "files.h"
#include "lock.h"
#include "repository.h"
#include "sha256.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace zourelay {
namespace {

// magic, request digest (hex), stat data of server.ini and of the digest
// cache, the edition's expiry, the number of packages, their stat digest (hex).
constexpr char kMagic[8] = {'z', 'r', 'p', 'o', 'l', 'l', '1', '\n'};
constexpr size_t kKeyAt = 8, kIniAt = kKeyAt + 64, kDigestsAt = kIniAt + 40, kExpiresAt = kDigestsAt + 40,
                 kCountAt = kExpiresAt + 8, kFilesAt = kCountAt + 8, kStampSize = kFilesAt + 64;

int64_t nanoseconds(const struct timespec &t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

void put64(unsigned char *at, uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = uint8_t(v >> (56 - 8 * i));
}
uint64_t get64(const unsigned char *at) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | at[i];
  return v;
}

// Device, inode, size, mtime and ctime; all zero for a missing file.
struct StatData {
  uint64_t v[5] = {0, 0, 0, 0, 0};
  static StatData of(const struct stat &st) {
    return {{uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size), uint64_t(nanoseconds(st.st_mtim)),
             uint64_t(nanoseconds(st.st_ctim))}};
  }
  void put(unsigned char *at) const {
    for (int i = 0; i < 5; ++i) put64(at + 8 * i, v[i]);
  }
  // Changed before a write at writtenNs, so that a change after it shows.
  bool settledBefore(int64_t writtenNs) const { return latest() < writtenNs; }
  int64_t latest() const { return std::max(int64_t(v[3]), int64_t(v[4])); }
};

// Of a file that may be missing (zeros); false when it is there but not a
// regular file or can't be examined.
bool statOf(const std::string &path, StatData &out) {
  struct stat st;
  out = StatData();
  if (stat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISREG(st.st_mode)) return false;
  out = StatData::of(st);
  return true;
}

// Packages each thread examines at least, and threads at most: each fstatat
// is a path lookup in the kernel, about a microsecond, much of it waiting
// for memory once the folder holds many files, and lookups made side by
// side wait together.
constexpr size_t kStatsPerThread = 1024, kStatThreads = 4;

// The digest of the offered packages' stat data, each taken now, in the
// offers' order (the names and their order follow from the request, which
// the key covers); false when a package is missing, not its recorded size,
// or (with writtenNs) changed at or after it. latest, when given, receives
// the time of the last change to any of them.
bool filesDigest(int packagesFd, const std::vector<Offer> &offers, int64_t writtenNs, uint64_t &count,
                 std::string &digest, int64_t *latest = nullptr) {
  std::vector<const Component *> files;
  for (const Offer &o : offers)
    for (const Component &c : o.components) files.push_back(&c);
  const size_t threads = std::max<size_t>(1, std::min<size_t>({kStatThreads, std::thread::hardware_concurrency(),
                                                               files.size() / kStatsPerThread}));
  std::vector<unsigned char> records(40 * files.size());
  std::vector<int64_t> latestOf(threads, INT64_MIN);
  std::atomic<bool> failed{false};
  // One share of the files, into its place in records.
  auto examine = [&](size_t part) {
    // A descriptor of its own: one shared by the threads has its count
    // changed by each lookup, a cache line that every one of them writes.
    const nq::UniqueFd own(part == 0 ? -1 : openat(packagesFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int folder = own.valid() ? own.get() : packagesFd;
    int64_t last = INT64_MIN;
    for (size_t i = files.size() * part / threads, end = files.size() * (part + 1) / threads; i < end; ++i) {
      const Component &c = *files[i];
      struct stat st;
      if (failed.load(std::memory_order_relaxed) || fstatat(folder, c.file.c_str(), &st, 0) != 0 ||
          !S_ISREG(st.st_mode) || uint64_t(st.st_size) != c.size) {
        failed = true;
        return;
      }
      StatData data = StatData::of(st);
      if (writtenNs != INT64_MIN && !data.settledBefore(writtenNs)) {
        failed = true;
        return;
      }
      last = std::max(last, data.latest());
      data.put(&records[40 * i]);
    }
    latestOf[part] = last;
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  for (size_t part = 1; part < threads; ++part) {
    try {
      helpers.emplace_back(examine, part);
    } catch (const std::system_error &) {
      examine(part);  // no thread to be had: this one does that share too
    }
  }
  examine(0);
  for (std::thread &t : helpers) t.join();
  if (failed) return false;
  Sha256 sha;
  sha.update(records.data(), records.size());
  count = files.size();
  digest = sha.hex();
  if (latest)
    for (int64_t l : latestOf) *latest = std::max(*latest, l);
  return !digest.empty();
}

// Sets fd's times to now until they are past latest, a clock tick or so
// ahead; false for a time further ahead (a file dated in the future, which
// no wait helps).
bool waitPast(int fd, int64_t latest) {
  for (int i = 0; i < 100; ++i) {
    struct stat st;
    if (futimens(fd, nullptr) != 0 || fstat(fd, &st) != 0) return false;
    const int64_t now = nanoseconds(st.st_mtim);
    if (now > latest) return true;
    if (latest - now > 50000000) return false;
    usleep(1000);
  }
  return false;
}

}  // namespace

std::string pollRequestKey(const ZOURELAY_Product *products, uint64_t productCount,
                           const std::vector<std::unique_ptr<Source>> &sources) {
  Sha256 sha;
  // Hashed a few thousand numbers at a time: a product list of 100,000
  // components is a million of them.
  std::vector<unsigned char> pending;
  pending.reserve(64 * 1024);
  auto flush = [&] {
    sha.update(pending.data(), pending.size());
    pending.clear();
  };
  auto number = [&](uint64_t v) {
    if (pending.size() + 8 > pending.capacity()) flush();
    pending.resize(pending.size() + 8);
    put64(&pending[pending.size() - 8], v);
  };
  auto item = [&](const ZOURELAY_EntityItem &i) {
    for (uint64_t v : itemKey(i)) number(v);
  };
  sha.update("zourelay poll 1", 16);
  number(products ? productCount : 0);
  for (uint64_t r = 0; products && r < productCount; ++r) {
    item(products[r].item);
    uint64_t count = products[r].components ? products[r].count : 0;
    number(count);
    for (uint64_t k = 0; k < count; ++k) item(products[r].components[k]);
  }
  number(sources.size());
  for (const std::unique_ptr<Source> &s : sources) {
    std::string id = s->id(), tag = s->descriptionTag();
    if (tag.empty()) return {};
    number(id.size());
    flush();
    sha.update(id.data(), id.size());
    number(tag.size());
    flush();
    sha.update(tag.data(), tag.size());
  }
  flush();
  return sha.hex();
}

PollStamp::PollStamp(const std::string &repository)
    : repository_(repository), path_(repository + "/" + kStateFolder + "/poll") {}

bool PollStamp::holds(const std::string &key, int packagesFd, const std::vector<Offer> &offers) const {
  if (key.size() != 64) return false;
  int fd = -1;
  if (openRegular(AT_FDCWD, path_, fd) != Opened::kOk) return false;
  const nq::UniqueFd guard(fd);
  struct stat st;
  unsigned char b[kStampSize + 1];
  if (fstat(fd, &st) != 0 || st.st_size != off_t(kStampSize)) return false;
  ssize_t got = nq::ReadSome(fd, b, sizeof b);
  if (got != ssize_t(kStampSize) || memcmp(b, kMagic, sizeof kMagic) != 0 ||
      memcmp(b + kKeyAt, key.data(), 64) != 0)
    return false;
  const int64_t written = nanoseconds(st.st_mtim);
  StatData ini, digests;
  unsigned char now[40];
  if (!statOf(repository_ + "/server.ini", ini) || !ini.settledBefore(written)) return false;
  ini.put(now);
  if (memcmp(now, b + kIniAt, 40) != 0) return false;
  if (!statOf(repository_ + "/" + kStateFolder + "/digests", digests) ||
      (digests.v[1] != 0 && !digests.settledBefore(written)))
    return false;
  digests.put(now);
  if (memcmp(now, b + kDigestsAt, 40) != 0) return false;
  // An edition that a poll would renew is not left to expire.
  if (get64(b + kExpiresAt) < uint64_t(time(nullptr)) + kServedRenewal) return false;
  uint64_t count = 0;
  std::string files;
  return filesDigest(packagesFd, offers, written, count, files) && count == get64(b + kCountAt) &&
         memcmp(files.data(), b + kFilesAt, 64) == 0;
}

bool PollStamp::write(const std::string &key, int packagesFd, const std::vector<Offer> &offers,
                      uint64_t repoExpires) const {
  std::string temp = tempName(repository_ + "/" + kStateFolder, "poll");
  int fd = key.size() == 64 ? open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644) : -1;
  if (fd < 0) {
    remove();
    return false;
  }
  // The stamp's time is taken before the stat data it records, and kept: a
  // file whose times are before it can't have changed since without showing.
  // One changed within that very clock tick could have, unseen; holds()
  // refuses such a stamp. So when a file was written just now (a package,
  // the records, the digest cache), the stamp waits for the clock to move
  // past it and examines everything again, or the next poll would go the
  // full way for nothing.
  unsigned char b[kStampSize];
  StatData ini, digests;
  uint64_t count = 0;
  std::string files;
  struct stat st;
  bool settled = false;
  int64_t latest = INT64_MIN;
  for (int pass = 0; pass < 2 && !settled; ++pass) {
    if (pass > 0 && !waitPast(fd, latest)) break;
    latest = INT64_MIN;
    if (fstat(fd, &st) != 0 || !statOf(repository_ + "/server.ini", ini) ||
        !statOf(repository_ + "/" + kStateFolder + "/digests", digests) ||
        !filesDigest(packagesFd, offers, INT64_MIN, count, files, &latest))
      break;
    latest = std::max({latest, ini.latest(), digests.latest()});
    settled = latest < nanoseconds(st.st_mtim);
  }
  bool ok = settled;
  if (ok) {
    memcpy(b, kMagic, sizeof kMagic);
    memcpy(b + kKeyAt, key.data(), 64);
    ini.put(b + kIniAt);
    digests.put(b + kDigestsAt);
    put64(b + kExpiresAt, repoExpires);
    put64(b + kCountAt, count);
    memcpy(b + kFilesAt, files.data(), 64);
    const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    ok = nq::WriteAll(fd, b, sizeof b) && futimens(fd, times) == 0;
  }
  if (close(fd) != 0) ok = false;
  if (ok) ok = rename(temp.c_str(), path_.c_str()) == 0;
  if (!ok) {
    unlink(temp.c_str());
    remove();
  }
  return ok;
}

void PollStamp::remove() const { unlink(path_.c_str()); }

}  // namespace zourelay
