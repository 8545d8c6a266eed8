// relay.cpp: the update relay library on repositories kept in folders.
//
// A repository is a folder with "server.ini" (what it holds, see
// description.h) and "packages/" (one ZIP archive per component). A source is
// a folder laid out the same way, named by a path or a file:// URL.
//
// Locking: a context holds flock() on the repository's lock file
// ".relay/lock" from creation to destruction, so that processes working on a
// repository take turns, and a holder that dies lets go at once; contexts of
// one process share the hold (a per-process count under g_lockMutex). The
// read-modify-write of a repository's "server.ini" is also done under flock()
// on the repository folder, and a partial file is unnamed or has a name of
// its own.
#include "description.h"

#include <openssl/evp.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

using namespace zourelay;

struct ZOURELAY_Context {
  std::string repository;
  dev_t lockDevice = 0;  // the lock file this context holds
  ino_t lockInode = 0;
  std::map<int32_t, int64_t> options;
  std::map<int32_t, std::wstring> stringOptions;
  ZOURELAY_EventCallback callbacks[6] = {};
  void *users[6] = {};
};

namespace {

// The relay's own files in a repository: the lock, and what it keeps per source.
constexpr const char *kStateFolder = ".relay";
constexpr int kLockWaitSeconds = 30;
constexpr auto kLockPollInterval = std::chrono::milliseconds(50);
constexpr size_t kMaxDescriptionBytes = 64u << 20;
constexpr auto kProgressInterval = std::chrono::milliseconds(250);

std::atomic<bool> g_started{false};
std::mutex g_lockMutex;

struct Message {
  ZOURELAY_Status status;
  const wchar_t *text;
};
const Message kMessages[] = {
    {ZOURELAY_OK, L"success"},
    {ZOURELAY_OK_NOTHING_TO_DO, L"success, nothing to do"},
    {ZOURELAY_E_ARGUMENT, L"invalid argument"},
    {ZOURELAY_E_NOT_STARTED, L"relay library not started"},
    {ZOURELAY_E_NO_REPOSITORY, L"repository folder not found"},
    {ZOURELAY_E_MEMORY, L"out of memory"},
    {ZOURELAY_E_SOURCE_NOT_FOUND, L"source not found"},
    {ZOURELAY_E_BAD_DESCRIPTION, L"invalid server.ini"},
    {ZOURELAY_E_PACKAGE_MISSING, L"package missing at the source"},
    {ZOURELAY_E_SIZE_MISMATCH, L"package size does not match"},
    {ZOURELAY_E_DIGEST_MISMATCH, L"package SHA-256 does not match"},
    {ZOURELAY_E_BUSY, L"repository busy: lock not obtained"},
    {ZOURELAY_E_WRITE, L"writing to the repository failed"},
    {ZOURELAY_E_CANCELLED, L"download cancelled"},
    {ZOURELAY_E_NO_COMPONENT, L"component not in the repository"},
    {ZOURELAY_E_BAD_PACKAGE, L"package is not a valid ZIP archive"},
    {ZOURELAY_E_UNSAFE_ENTRY, L"package entry would leave the destination"},
    {ZOURELAY_E_EXTRACT, L"extraction failed"},
    {ZOURELAY_E_UNSUPPORTED_SOURCE, L"unsupported source URL"},
    {ZOURELAY_E_NO_USABLE_SOURCE, L"no usable source: every source given is empty"},
};

// One byte per wide character, as callers pass file-system names.
std::string narrow(const wchar_t *w) {
  std::string s;
  if (w)
    for (; *w; ++w) s.push_back(char(uint32_t(*w) & 0xFF));
  return s;
}

// The reverse of narrow(): each byte becomes a wide character holding it read
// as a signed 8-bit number.
std::wstring widen(const std::string &s) {
  std::wstring w;
  w.reserve(s.size());
  for (char c : s) w.push_back(wchar_t(int32_t(int8_t(c))));
  return w;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool startsWithNoCase(const std::string &s, const char *prefix) {
  size_t n = strlen(prefix);
  return s.size() >= n && strncasecmp(s.c_str(), prefix, n) == 0;
}

// Folder of a source: a path, or a file:// URL (host empty or "localhost";
// scheme and host in any case, as URLs allow).
ZOURELAY_Status sourceFolder(const std::string &url, std::string &folder) {
  const std::string scheme = "file://";
  if (startsWithNoCase(url, "file://")) {
    std::string rest = url.substr(scheme.size());
    if (startsWithNoCase(rest, "localhost")) rest = rest.substr(9);
    if (rest.empty() || rest[0] != '/') return ZOURELAY_E_UNSUPPORTED_SOURCE;
    folder.clear();
    for (size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '%') {
        int hi = i + 2 < rest.size() ? hexValue(rest[i + 1]) : -1;
        int lo = i + 2 < rest.size() ? hexValue(rest[i + 2]) : -1;
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return ZOURELAY_E_UNSUPPORTED_SOURCE;
        folder.push_back(char(hi * 16 + lo));
        i += 2;
      } else {
        folder.push_back(rest[i]);
      }
    }
    return ZOURELAY_OK;
  }
  if (url.find("://") != std::string::npos) return ZOURELAY_E_UNSUPPORTED_SOURCE;
  folder = url;
  return ZOURELAY_OK;
}

bool isDirectory(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

enum class Opened { kOk, kMissing, kUnreadable, kNotRegular };

// Opens a file for reading without ever blocking: a FIFO or a device planted
// where a regular file belongs is refused, not waited on.
Opened openRegular(int dirFd, const std::string &name, int &fd) {
  fd = openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Opened::kMissing : Opened::kUnreadable;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    fd = -1;
    return Opened::kNotRegular;
  }
  return Opened::kOk;
}

enum class ReadResult { kOk, kMissing, kUnreadable, kNotRegular, kTooBig, kError };

// Reads a whole regular file of at most kMaxDescriptionBytes.
ReadResult readFile(const std::string &path, std::string &out) {
  out.clear();
  int fd = -1;
  switch (openRegular(AT_FDCWD, path, fd)) {
    case Opened::kOk: break;
    case Opened::kMissing: return ReadResult::kMissing;
    case Opened::kUnreadable: return ReadResult::kUnreadable;
    case Opened::kNotRegular: return ReadResult::kNotRegular;
  }
  ReadResult result = ReadResult::kOk;
  struct stat st;
  if (fstat(fd, &st) != 0) result = ReadResult::kError;
  else if (uint64_t(st.st_size) > kMaxDescriptionBytes) result = ReadResult::kTooBig;
  char buffer[65536];
  while (result == ReadResult::kOk) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) result = ReadResult::kError;
    if (n <= 0) break;
    out.append(buffer, size_t(n));
    if (out.size() > kMaxDescriptionBytes) result = ReadResult::kTooBig;
  }
  close(fd);
  return result;
}

bool writeAll(int fd, const unsigned char *data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

std::atomic<unsigned> g_tempCounter{0};
// A name of its own for a partial file, hidden from package listings.
std::string tempName(const std::string &folder, const std::string &name) {
  return folder + "/." + name + "." + std::to_string(getpid()) + "." +
         std::to_string(g_tempCounter++) + ".part";
}

// Loads a description. A missing one reads as empty when allowed (a new
// repository); any other failure to read it is an error, so that a
// repository whose records can't be read is never written over.
ZOURELAY_Status loadDescription(const std::string &folder, bool missingIsEmpty, Description &out) {
  std::string text, error;
  out.products.clear();
  switch (readFile(folder + "/server.ini", text)) {
    case ReadResult::kOk: break;
    case ReadResult::kMissing:
      return missingIsEmpty ? ZOURELAY_OK : ZOURELAY_E_SOURCE_NOT_FOUND;
    case ReadResult::kUnreadable:
      return missingIsEmpty ? ZOURELAY_E_BAD_DESCRIPTION : ZOURELAY_E_SOURCE_NOT_FOUND;
    case ReadResult::kNotRegular:
    case ReadResult::kTooBig:
    case ReadResult::kError:
      return ZOURELAY_E_BAD_DESCRIPTION;
  }
  return parseDescription(text, out, &error) ? ZOURELAY_OK : ZOURELAY_E_BAD_DESCRIPTION;
}

// The lock file's identity, to find a repository this process holds already.
struct HeldLock {
  dev_t device;
  ino_t inode;
  int fd;
  int count;  // contexts of this process holding it
};
std::vector<HeldLock> g_held;  // guarded by g_lockMutex

// Opens (creating when needed) the repository's lock file. The file must be
// a regular file of the caller's own: one planted by another user could be
// held by them for ever.
ZOURELAY_Status openLockFile(const std::string &repository, int &fd) {
  fd = -1;
  std::string state = repository + "/" + kStateFolder;
  if (mkdir(state.c_str(), 0755) != 0 && errno != EEXIST) return ZOURELAY_E_WRITE;
  int stateFd = open(state.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (stateFd < 0) return ZOURELAY_E_WRITE;
  struct stat st;
  bool ours = fstat(stateFd, &st) == 0 && st.st_uid == geteuid() && !(st.st_mode & (S_IWGRP | S_IWOTH));
  if (ours) {
    fd = openat(stateFd, "lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    ours = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
  }
  close(stateFd);
  if (!ours) {
    if (fd >= 0) close(fd);
    fd = -1;
    return ZOURELAY_E_BUSY;
  }
  return ZOURELAY_OK;
}

// Takes the repository's lock: flock() on its lock file, which the kernel
// lets go of when the holder ends, however it ends. Contexts of one process
// share the hold.
ZOURELAY_Status acquireLock(const std::string &repository, dev_t &device, ino_t &inode) {
  int fd = -1;
  ZOURELAY_Status status = openLockFile(repository, fd);
  if (status <= 0) return status;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return ZOURELAY_E_BUSY;
  }
  device = st.st_dev;
  inode = st.st_ino;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kLockWaitSeconds);
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(g_lockMutex);
      for (HeldLock &h : g_held)
        if (h.device == device && h.inode == inode) {
          ++h.count;
          close(fd);
          return ZOURELAY_OK;
        }
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        g_held.push_back({device, inode, fd, 1});
        return ZOURELAY_OK;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kLockPollInterval);
  }
  close(fd);
  return ZOURELAY_E_BUSY;
}

void releaseLock(dev_t device, ino_t inode) {
  std::lock_guard<std::mutex> guard(g_lockMutex);
  for (size_t i = 0; i < g_held.size(); ++i) {
    HeldLock &h = g_held[i];
    if (h.device != device || h.inode != inode) continue;
    if (--h.count == 0) {
      close(h.fd);
      g_held.erase(g_held.begin() + long(i));
    }
    return;
  }
}

// Closes a descriptor when it goes out of scope.
struct Descriptor {
  int fd;
  explicit Descriptor(int f) : fd(f) {}
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
};

// What is on offer: the selected products, each component tagged with the
// folder it comes from.
struct Offer {
  ZOURELAY_EntityItem item;
  std::vector<Component> components;
  std::vector<size_t> origins;  // index into the folder list, per component
  std::set<std::array<uint64_t, 10>> seen;  // the items of components, for de-duplication
};

std::array<uint64_t, 10> itemKey(const ZOURELAY_EntityItem &i) {
  return {uint64_t(uint32_t(i.klass)), uint64_t(uint32_t(i.type)), uint64_t(uint32_t(i.language)),
          uint64_t(uint32_t(i.platform)), uint64_t(uint32_t(i.region)), uint64_t(uint32_t(i.oem)),
          i.version.major, i.version.minor, i.version.build, i.version.revision};
}

bool fieldMatches(int32_t wanted, int32_t offered) {
  return wanted == -1 || offered == -1 || wanted == offered;
}

bool itemMatches(const ZOURELAY_EntityItem &wanted, const ZOURELAY_EntityItem &offered,
                 bool compareVersion) {
  if (wanted.klass != offered.klass || wanted.type != offered.type) return false;
  if (!fieldMatches(wanted.language, offered.language) ||
      !fieldMatches(wanted.platform, offered.platform) ||
      !fieldMatches(wanted.region, offered.region) || !fieldMatches(wanted.oem, offered.oem))
    return false;
  const ZOU_Version &w = wanted.version;
  if (!compareVersion || (w.major == 0 && w.minor == 0 && w.build == 0)) return true;
  return w.major == offered.version.major && w.minor == offered.version.minor &&
         w.build == offered.version.build;
}

void addComponent(Offer &offer, const Component &c, size_t origin) {
  if (!offer.seen.insert(itemKey(c.item)).second) return;
  offer.components.push_back(c);
  offer.origins.push_back(origin);
}

ZOURELAY_Status resolve(const ZOURELAY_Context *ctx, const ZOURELAY_Product *products,
                        uint64_t productCount, const ZOURELAY_Source *sources,
                        uint64_t sourceCount, std::vector<std::string> &folders,
                        std::vector<Offer> &offers) {
  if ((productCount && !products) || (sourceCount && !sources)) return ZOURELAY_E_ARGUMENT;
  std::vector<Description> descriptions;
  for (uint64_t i = 0; i < sourceCount; ++i) {
    if (!sources[i].url) continue;  // an empty source offers nothing
    std::string folder;
    ZOURELAY_Status st = sourceFolder(narrow(sources[i].url), folder);
    if (st <= 0) return st;
    if (!isDirectory(folder)) return ZOURELAY_E_SOURCE_NOT_FOUND;
    descriptions.emplace_back();
    st = loadDescription(folder, false, descriptions.back());
    if (st <= 0) return st;
    folders.push_back(folder);
  }
  if (folders.empty() && sourceCount > 0) return ZOURELAY_E_NO_USABLE_SOURCE;
  if (folders.empty()) {
    // Asked without sources, the repository answers for itself.
    descriptions.emplace_back();
    ZOURELAY_Status st = loadDescription(ctx->repository, true, descriptions.back());
    if (st <= 0) return st;
    folders.push_back(ctx->repository);
  }
  for (size_t s = 0; s < descriptions.size(); ++s) {
    for (const Product &offered : descriptions[s].products) {
      for (uint64_t r = 0; r < (productCount ? productCount : 1); ++r) {
        const ZOURELAY_Product *wanted = productCount ? &products[r] : nullptr;
        if (wanted && !itemMatches(wanted->item, offered.item, false)) continue;
        Offer *offer = nullptr;
        for (Offer &o : offers)
          if (sameItem(o.item, offered.item)) offer = &o;
        bool all = !wanted || wanted->count == 0 || !wanted->components;
        for (const Component &c : offered.components) {
          bool take = all;
          for (uint64_t k = 0; !take && k < wanted->count; ++k)
            take = itemMatches(wanted->components[k], c.item, true);
          if (!take) continue;
          if (!offer) {
            offers.push_back(Offer{offered.item, {}, {}, {}});
            offer = &offers.back();
          }
          addComponent(*offer, c, s);
        }
        if (!offer && all) offers.push_back(Offer{offered.item, {}, {}, {}});
      }
    }
  }
  return ZOURELAY_OK;
}

// The caller's copy of the offers, in plain allocations that DestroyData frees.
ZOURELAY_Information *toInformation(const std::vector<Offer> &offers) {
  auto *info = static_cast<ZOURELAY_Information *>(calloc(1, sizeof(ZOURELAY_Information)));
  if (!info) return nullptr;
  if (offers.empty()) return info;
  info->products = static_cast<ZOURELAY_Product *>(calloc(offers.size(), sizeof(ZOURELAY_Product)));
  if (!info->products) {
    free(info);
    return nullptr;
  }
  info->count = offers.size();
  for (size_t i = 0; i < offers.size(); ++i) {
    ZOURELAY_Product &p = info->products[i];
    p.item = offers[i].item;
    size_t n = offers[i].components.size();
    if (n == 0) continue;
    p.components = static_cast<ZOURELAY_EntityItem *>(malloc(n * sizeof(ZOURELAY_EntityItem)));
    if (!p.components) {
      ZOURELAY_DestroyData(info);
      return nullptr;
    }
    p.count = n;
    for (size_t k = 0; k < n; ++k) p.components[k] = offers[i].components[k].item;
  }
  return info;
}

class Events {
 public:
  explicit Events(const ZOURELAY_Context *ctx) : ctx_(ctx) {}
  // Answers true to go on.
  bool send(ZOURELAY_EventType type, const std::wstring *information, uint64_t total,
            uint64_t finished) const {
    ZOURELAY_EventCallback cb = ctx_->callbacks[type];
    if (!cb) return true;
    ZOURELAY_EventMessage m{information ? information->c_str() : nullptr, total, finished};
    return cb(type, &m, ctx_->users[type]) != 0;
  }

 private:
  const ZOURELAY_Context *ctx_;
};

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256 &) = delete;
  Sha256 &operator=(const Sha256 &) = delete;
  void update(const void *data, size_t n) { ok_ = ok_ && EVP_DigestUpdate(ctx_, data, n); }
  // Lower-case hex, or empty when the digest failed.
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (!ok_ || !EVP_DigestFinal_ex(ctx_, md, &len)) return {};
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      out.push_back(digits[md[i] >> 4]);
      out.push_back(digits[md[i] & 15]);
    }
    return out;
  }

 private:
  EVP_MD_CTX *ctx_;
  bool ok_;
};

// Byte counts and pacing of one download operation.
struct Transfer {
  const Events *events;
  uint64_t total = 0;
  uint64_t finished = 0;
  uint64_t bandwidth = 0;  // bytes per second, 0: no limit
  std::chrono::steady_clock::time_point start, lastReport;
  std::vector<unsigned char> buffer;
};

// A new file for a package being written: unnamed (O_TMPFILE) where the file
// system allows, so that an interrupted download leaves nothing behind;
// otherwise under a hidden temporary name, returned in temp.
int openUnnamed(int folderFd, const std::string &folder, const std::string &name, std::string &temp) {
  // An unnamed file can always be named through /proc; without it, only
  // with a capability, so then the temporary name is used.
  static const bool canName = access("/proc/self/fd", X_OK) == 0;
  temp.clear();
  int fd = canName ? openat(folderFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644) : -1;
  if (fd >= 0) return fd;
  temp = tempName(folder, name);
  return open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

// Gives the finished file its name, replacing an older file of that name.
bool publish(int fd, int folderFd, const std::string &folder, const std::string &name, std::string &temp) {
  std::string to = folder + "/" + name;
  if (temp.empty()) {
    // Linking the descriptor itself needs CAP_DAC_READ_SEARCH; /proc does not.
    if (linkat(fd, "", folderFd, name.c_str(), AT_EMPTY_PATH) == 0) return true;
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    if (errno != EEXIST && linkat(AT_FDCWD, proc, folderFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != EEXIST) return false;
    temp = tempName(folder, name);
    if (linkat(AT_FDCWD, proc, AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      temp.clear();
      return false;
    }
  }
  return rename(temp.c_str(), to.c_str()) == 0;
}

// Copies one package into the repository's packages folder under a temporary
// name, checks its size and the digest of the bytes written, and renames the
// file into place. *complete tells whether the package is in place, also when
// the caller's answer to its last progress event cancels the rest.
ZOURELAY_Status copyPackage(Transfer &t, int fromFd, int packagesFd, const std::string &packages,
                            const Component &c, bool *complete) {
  *complete = false;
  std::string to = packages + "/" + c.file;
  int in = -1;
  if (fromFd < 0 || openRegular(fromFd, c.file, in) != Opened::kOk) return ZOURELAY_E_PACKAGE_MISSING;
  struct stat st;
  if (fstat(in, &st) != 0) {
    close(in);
    return ZOURELAY_E_PACKAGE_MISSING;
  }
  if (uint64_t(st.st_size) != c.size) {
    close(in);
    return ZOURELAY_E_SIZE_MISMATCH;
  }
  std::string temp;
  int out = openUnnamed(packagesFd, packages, c.file, temp);
  if (out < 0) {
    close(in);
    return ZOURELAY_E_WRITE;
  }
  std::wstring name = widen(c.file);
  Sha256 sha;
  uint64_t copied = 0;
  ZOURELAY_Status status = ZOURELAY_OK;
  while (copied < c.size) {
    ssize_t n = read(in, t.buffer.data(), size_t(std::min<uint64_t>(t.buffer.size(), c.size - copied)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      status = ZOURELAY_E_PACKAGE_MISSING;
      break;
    }
    if (n == 0) {  // the file shrank while being read
      status = ZOURELAY_E_SIZE_MISMATCH;
      break;
    }
    // The digest is taken over the bytes written, so a source that changes
    // while it is copied can't slip other bytes in.
    sha.update(t.buffer.data(), size_t(n));
    if (!writeAll(out, t.buffer.data(), size_t(n))) {
      status = ZOURELAY_E_WRITE;
      break;
    }
    copied += uint64_t(n);
    t.finished += uint64_t(n);
    auto now = std::chrono::steady_clock::now();
    if (t.bandwidth) {
      auto due = t.start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(double(t.finished) / double(t.bandwidth)));
      if (due > now) {
        std::this_thread::sleep_until(due);
        now = std::chrono::steady_clock::now();
      }
    }
    if (now - t.lastReport >= kProgressInterval) {
      t.lastReport = now;
      if (!t.events->send(ZOURELAY_EVENT_PROGRESS, &name, t.total, t.finished)) {
        status = ZOURELAY_E_CANCELLED;
        break;
      }
    }
  }
  close(in);
  if (status > 0 && sha.hex() != c.sha256) status = ZOURELAY_E_DIGEST_MISMATCH;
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
  if (!t.events->send(ZOURELAY_EVENT_PROGRESS, &name, t.total, t.finished))
    return ZOURELAY_E_CANCELLED;  // the package itself is complete and kept
  return ZOURELAY_OK;
}

// Checks a package file against its recorded size and digest.
ZOURELAY_Status verifyPackage(const std::string &path, const Component &c) {
  int fd = -1;
  if (openRegular(AT_FDCWD, path, fd) != Opened::kOk) return ZOURELAY_E_PACKAGE_MISSING;
  Sha256 sha;
  uint64_t size = 0;
  std::vector<unsigned char> buffer(1 << 16);
  ZOURELAY_Status status = ZOURELAY_OK;
  for (;;) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) status = ZOURELAY_E_PACKAGE_MISSING;
    if (n <= 0) break;
    size += uint64_t(n);
    sha.update(buffer.data(), size_t(n));
  }
  close(fd);
  if (status > 0 && size != c.size) status = ZOURELAY_E_SIZE_MISMATCH;
  if (status > 0 && sha.hex() != c.sha256) status = ZOURELAY_E_DIGEST_MISMATCH;
  return status;
}

// Whether the repository already holds this exact package: recorded, and
// the file's size and digest still those recorded (a package damaged in place
// is fetched again).
bool alreadyPresent(const Description &repo, const std::string &packages, const Component &c) {
  for (const Product &p : repo.products)
    for (const Component &have : p.components)
      if (sameItem(have.item, c.item) && have.file == c.file && have.sha256 == c.sha256)
        return verifyPackage(packages + "/" + c.file, c) > 0;
  return false;
}

struct Recorded {
  ZOURELAY_EntityItem product;
  Component component;
};

// Adds the completed packages to the repository's description, under flock()
// and through a temporary file, and lists the package files the new records
// replaced and nothing else still uses.
ZOURELAY_Status recordPackages(const std::string &repository, const std::vector<Recorded> &done,
                               std::vector<std::string> &unused) {
  int dirFd = open(repository.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return ZOURELAY_E_NO_REPOSITORY;
  while (flock(dirFd, LOCK_EX) != 0 && errno == EINTR) {
  }
  Description repo;
  ZOURELAY_Status status = loadDescription(repository, true, repo);
  std::vector<std::string> replaced;
  if (status > 0) {
    for (const Recorded &r : done) {
      Product *product = nullptr;
      for (Product &p : repo.products)
        if (sameIdentity(p.item, r.product)) product = &p;
      if (!product) {
        repo.products.push_back(Product{r.product, {}});
        product = &repo.products.back();
      }
      product->item = r.product;
      bool placed = false;
      for (Component &c : product->components) {
        if (!sameIdentity(c.item, r.component.item)) continue;
        if (c.file != r.component.file) replaced.push_back(c.file);
        c = r.component;
        placed = true;
      }
      if (!placed) product->components.push_back(r.component);
    }
    std::string text = formatDescription(repo);
    std::string temp = tempName(repository, "server.ini");
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && writeAll(fd, reinterpret_cast<const unsigned char *>(text.data()), text.size()) &&
              fsync(fd) == 0;
    if (fd >= 0 && close(fd) != 0) ok = false;
    if (ok) ok = rename(temp.c_str(), (repository + "/server.ini").c_str()) == 0;
    if (!ok) {
      unlink(temp.c_str());
      status = ZOURELAY_E_WRITE;
    }
  }
  if (status > 0) {
    for (const std::string &file : replaced) {
      bool used = false;
      for (const Product &p : repo.products)
        for (const Component &c : p.components) used = used || c.file == file;
      if (!used) unused.push_back(file);
    }
  }
  flock(dirFd, LOCK_UN);
  close(dirFd);
  return status;
}

bool validEventType(ZOURELAY_EventType type) {
  return int(type) >= 0 && int(type) < 6;
}

// --- extraction ---------------------------------------------------------

// Splits an entry name into folder names and a last part; refuses names that
// are absolute, climb with "..", or hold empty or "." parts.
bool splitEntry(const std::string &name, std::vector<std::string> &parts, bool &isFolder) {
  if (name.empty() || name[0] == '/' || name.find('\\') != std::string::npos) return false;
  isFolder = name.back() == '/';
  std::string body = isFolder ? name.substr(0, name.size() - 1) : name;
  parts.clear();
  size_t start = 0;
  for (;;) {
    size_t slash = body.find('/', start);
    std::string part = body.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    parts.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

// Opens (creating when needed) folder parts[0..n) below dirFd without
// following symbolic links; answers a new descriptor or -1.
int openFolders(int dirFd, const std::vector<std::string> &parts, size_t n) {
  int fd = dup(dirFd);
  for (size_t i = 0; fd >= 0 && i < n; ++i) {
    if (mkdirat(fd, parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
      close(fd);
      return -1;
    }
    int next = openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  return fd;
}

ZOURELAY_Status extractEntry(zip_t *archive, zip_uint64_t index, int destFd,
                             const std::vector<std::string> &parts, bool isFolder,
                             std::vector<unsigned char> &buffer) {
  int folder = openFolders(destFd, parts, isFolder ? parts.size() : parts.size() - 1);
  if (folder < 0) return ZOURELAY_E_EXTRACT;
  if (isFolder) {
    close(folder);
    return ZOURELAY_OK;
  }
  zip_stat_t st;
  zip_file_t *file = nullptr;
  if (zip_stat_index(archive, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
      !(file = zip_fopen_index(archive, index, 0))) {
    close(folder);
    return ZOURELAY_E_BAD_PACKAGE;
  }
  const std::string &leaf = parts.back();
  std::string temp = "." + leaf + "." + std::to_string(getpid()) + "." +
                     std::to_string(g_tempCounter++) + ".part";
  int out = openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  ZOURELAY_Status status = out >= 0 ? ZOURELAY_OK : ZOURELAY_E_EXTRACT;
  zip_uint64_t written = 0;
  while (status > 0) {
    zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
    if (n < 0) status = ZOURELAY_E_BAD_PACKAGE;
    if (n <= 0) break;
    written += zip_uint64_t(n);
    if (written > st.size) status = ZOURELAY_E_BAD_PACKAGE;
    else if (!writeAll(out, buffer.data(), size_t(n))) status = ZOURELAY_E_EXTRACT;
  }
  zip_fclose(file);
  if (status > 0 && written != st.size) status = ZOURELAY_E_BAD_PACKAGE;
  if (out >= 0 && close(out) != 0 && status > 0) status = ZOURELAY_E_EXTRACT;
  if (status > 0 && renameat(folder, temp.c_str(), folder, leaf.c_str()) != 0)
    status = ZOURELAY_E_EXTRACT;
  if (status <= 0 && out >= 0) unlinkat(folder, temp.c_str(), 0);
  close(folder);
  return status;
}

ZOURELAY_Status duplicate(ZOURELAY_Context *ctx, const ZOURELAY_Product *products,
                          uint64_t productCount, const ZOURELAY_Source *sources,
                          uint64_t sourceCount, ZOURELAY_Information **information) {
  if (productCount == 0) {
    *information = toInformation({});
    return *information ? ZOURELAY_OK_NOTHING_TO_DO : ZOURELAY_E_MEMORY;
  }
  std::vector<std::string> folders;
  std::vector<Offer> offers;
  ZOURELAY_Status status = resolve(ctx, products, productCount, sources, sourceCount, folders, offers);
  if (status <= 0) return status;

  // A repository whose description can't be read is not written to: its
  // records would be lost.
  Description repo;
  status = loadDescription(ctx->repository, true, repo);
  if (status <= 0) return status;
  std::string packages = ctx->repository + "/packages";
  if (mkdir(packages.c_str(), 0755) != 0 && errno != EEXIST) return ZOURELAY_E_WRITE;
  // Packages are opened relative to their folders: one path walk per folder.
  Descriptor packagesFd(open(packages.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (packagesFd.fd < 0) return ZOURELAY_E_WRITE;
  std::vector<int> folderFds(folders.size(), -2);  // -2: not opened yet
  struct CloseAll {
    std::vector<int> &fds;
    ~CloseAll() {
      for (int fd : fds)
        if (fd >= 0) close(fd);
    }
  } closeAll{folderFds};

  Events events(ctx);
  Transfer t;
  t.events = &events;
  auto bw = ctx->options.find(ZOURELAY_OPTION_MAXBANDWIDTH);
  t.bandwidth = bw != ctx->options.end() && bw->second > 0 ? uint64_t(bw->second) : 0;
  size_t chunk = 256 * 1024;
  if (t.bandwidth) chunk = size_t(std::min<uint64_t>(std::max<uint64_t>(t.bandwidth / 8, 4096), chunk));
  t.buffer.resize(chunk);

  struct Job {
    const Offer *offer;
    size_t index;
  };
  std::vector<Job> jobs, present;
  for (const Offer &o : offers)
    for (size_t k = 0; k < o.components.size(); ++k) {
      if (alreadyPresent(repo, packages, o.components[k])) {
        present.push_back({&o, k});
        continue;
      }
      jobs.push_back({&o, k});
      t.total += o.components[k].size;
    }

  t.start = t.lastReport = std::chrono::steady_clock::now();
  std::vector<Recorded> done;
  if (!events.send(ZOURELAY_EVENT_DOWNLOADBEGIN, nullptr, t.total, 0)) status = ZOURELAY_E_CANCELLED;
  for (size_t j = 0; status > 0 && j < jobs.size(); ++j) {
    const Component &c = jobs[j].offer->components[jobs[j].index];
    bool complete = false;
    size_t origin = jobs[j].offer->origins[jobs[j].index];
    if (folderFds[origin] == -2)
      folderFds[origin] = open((folders[origin] + "/packages").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    status = copyPackage(t, folderFds[origin], packagesFd.fd, packages, c, &complete);
    if (complete) done.push_back({jobs[j].offer->item, c});
    if (status > 0) {
      std::wstring name = widen(c.file);
      if (!events.send(ZOURELAY_EVENT_DOWNLOAD, &name, c.size, c.size)) status = ZOURELAY_E_CANCELLED;
    }
  }
  // Present packages are recorded too, so that the description matches them.
  if (status > 0)
    for (const Job &p : present) done.push_back({p.offer->item, p.offer->components[p.index]});

  std::vector<std::string> unused;
  if (!done.empty()) {
    ZOURELAY_Status recorded = recordPackages(ctx->repository, done, unused);
    if (recorded <= 0 && status > 0) status = recorded;
  }
  for (const std::string &file : unused) {
    std::wstring name = widen(file);
    if (!events.send(ZOURELAY_EVENT_REMOVEBEGIN, &name, 0, 0)) continue;
    if (unlink((packages + "/" + file).c_str()) != 0 && errno != ENOENT)
      events.send(ZOURELAY_EVENT_REMOVEFAILED, &name, 0, 0);
  }
  events.send(ZOURELAY_EVENT_DOWNLOADEND, nullptr, t.total, t.finished);
  if (status <= 0) return status;
  *information = toInformation(offers);
  return *information ? ZOURELAY_OK : ZOURELAY_E_MEMORY;
}

ZOURELAY_Status exportComponent(ZOURELAY_Context *ctx, const ZOURELAY_EntityItem *item,
                                const std::string &destination) {
  Description repo;
  ZOURELAY_Status status = loadDescription(ctx->repository, true, repo);
  if (status <= 0) return status;
  const Component *best = nullptr;
  for (const Product &p : repo.products)
    for (const Component &c : p.components) {
      if (!itemMatches(*item, c.item, true)) continue;
      const ZOU_Version &a = c.item.version;
      if (best) {
        const ZOU_Version &b = best->item.version;
        if (std::tie(a.major, a.minor, a.build, a.revision) <= std::tie(b.major, b.minor, b.build, b.revision))
          continue;
      }
      best = &c;
    }
  if (!best) return ZOURELAY_E_NO_COMPONENT;
  std::string path = ctx->repository + "/packages/" + best->file;
  status = verifyPackage(path, *best);
  if (status <= 0) return status;

  int error = 0;
  zip_t *archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!archive) return ZOURELAY_E_BAD_PACKAGE;
  zip_int64_t entries = zip_get_num_entries(archive, 0);
  std::vector<std::vector<std::string>> names(entries > 0 ? size_t(entries) : 0);
  std::vector<char> folderFlags(names.size());
  // Every entry is checked before anything is written.
  for (zip_int64_t i = 0; status > 0 && i < entries; ++i) {
    const char *name = zip_get_name(archive, zip_uint64_t(i), ZIP_FL_ENC_RAW);
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    bool isFolder = false;
    if (!name || !splitEntry(name, names[size_t(i)], isFolder)) {
      status = ZOURELAY_E_UNSAFE_ENTRY;
      break;
    }
    folderFlags[size_t(i)] = isFolder;
    if (zip_file_get_external_attributes(archive, zip_uint64_t(i), 0, &system, &attributes) == 0 &&
        system == ZIP_OPSYS_UNIX) {
      mode_t mode = mode_t(attributes >> 16) & S_IFMT;
      if (mode != 0 && mode != S_IFREG && mode != S_IFDIR) status = ZOURELAY_E_UNSAFE_ENTRY;
    }
  }
  if (status > 0) {
    if (mkdir(destination.c_str(), 0755) != 0 && errno != EEXIST) status = ZOURELAY_E_EXTRACT;
  }
  int destFd = status > 0 ? open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  if (status > 0 && destFd < 0) status = ZOURELAY_E_EXTRACT;
  std::vector<unsigned char> buffer(1 << 16);
  for (zip_int64_t i = 0; status > 0 && i < entries; ++i)
    status = extractEntry(archive, zip_uint64_t(i), destFd, names[size_t(i)], folderFlags[size_t(i)], buffer);
  if (destFd >= 0) close(destFd);
  zip_discard(archive);
  return status;
}

template <typename F>
ZOURELAY_Status guarded(F &&f) {
  try {
    return f();
  } catch (const std::bad_alloc &) {
    return ZOURELAY_E_MEMORY;
  } catch (...) {
    return ZOURELAY_E_ARGUMENT;
  }
}

}  // namespace

extern "C" {

ZOURELAY_Status ZOURELAY_Startup(int32_t) {
  g_started = true;
  return ZOURELAY_OK;
}

ZOURELAY_Status ZOURELAY_Shutdown(void) {
  g_started = false;
  return ZOURELAY_OK;
}

ZOURELAY_Status ZOURELAY_GetVersion(ZOU_Version *version) {
  if (!version) return ZOURELAY_E_ARGUMENT;
  *version = ZOU_Version{1, 2, 0, 0};
  return ZOURELAY_OK;
}

ZOURELAY_Status ZOURELAY_GetStatusMessage(wchar_t *buffer, ZOURELAY_Status status) {
  if (!buffer) return ZOURELAY_E_ARGUMENT;
  const wchar_t *text = nullptr;
  for (const Message &m : kMessages)
    if (m.status == status) text = m.text;
  if (text) {
    wcsncpy(buffer, text, ZOURELAY_MESSAGE_LENGTH - 1);
    buffer[ZOURELAY_MESSAGE_LENGTH - 1] = 0;
  } else {
    swprintf(buffer, ZOURELAY_MESSAGE_LENGTH, L"unknown status %d", int(status));
  }
  return ZOURELAY_OK;
}

ZOURELAY_Status ZOURELAY_CreateContext(ZOURELAY_Context **context, const wchar_t *repository) {
  if (!context || !repository) return ZOURELAY_E_ARGUMENT;
  *context = nullptr;
  if (!g_started) return ZOURELAY_E_NOT_STARTED;
  return guarded([&]() -> ZOURELAY_Status {
    std::string folder = narrow(repository);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder.empty() || !isDirectory(folder)) return ZOURELAY_E_NO_REPOSITORY;
    std::unique_ptr<ZOURELAY_Context> ctx(new ZOURELAY_Context);
    ctx->repository = folder;
    ZOURELAY_Status status = acquireLock(folder, ctx->lockDevice, ctx->lockInode);
    if (status <= 0) return status;
    *context = ctx.release();
    return ZOURELAY_OK;
  });
}

void ZOURELAY_DestroyContext(ZOURELAY_Context *context) {
  if (!context) return;
  releaseLock(context->lockDevice, context->lockInode);
  delete context;
}

ZOURELAY_Status ZOURELAY_SetOption(ZOURELAY_Context *context, int32_t id, int64_t value) {
  if (!context) return ZOURELAY_E_ARGUMENT;
  return guarded([&] {
    context->options[id] = value;
    return ZOURELAY_Status(ZOURELAY_OK);
  });
}

ZOURELAY_Status ZOURELAY_SetStringOption(ZOURELAY_Context *context, int32_t id, const wchar_t *value) {
  if (!context || !value) return ZOURELAY_E_ARGUMENT;
  return guarded([&] {
    context->stringOptions[id] = value;
    return ZOURELAY_Status(ZOURELAY_OK);
  });
}

ZOURELAY_Status ZOURELAY_SubscribeEvent(ZOURELAY_Context *context, ZOURELAY_EventType type,
                                        ZOURELAY_EventCallback callback, void *user) {
  if (!context || !validEventType(type)) return ZOURELAY_E_ARGUMENT;
  context->callbacks[type] = callback;
  context->users[type] = user;
  return ZOURELAY_OK;
}

ZOURELAY_Status ZOURELAY_GetInformation(ZOURELAY_Context *context, const ZOURELAY_Product *products,
                                        uint64_t productCount, const ZOURELAY_Source *sources,
                                        uint64_t sourceCount, ZOURELAY_Information **information) {
  if (!context || !information) return ZOURELAY_E_ARGUMENT;
  *information = nullptr;
  return guarded([&]() -> ZOURELAY_Status {
    std::vector<std::string> folders;
    std::vector<Offer> offers;
    ZOURELAY_Status status = resolve(context, products, productCount, sources, sourceCount, folders, offers);
    if (status <= 0) return status;
    *information = toInformation(offers);
    return *information ? ZOURELAY_OK : ZOURELAY_E_MEMORY;
  });
}

ZOURELAY_Status ZOURELAY_Duplicate(ZOURELAY_Context *context, const ZOURELAY_Product *products,
                                   uint64_t productCount, const ZOURELAY_Source *sources,
                                   uint64_t sourceCount, ZOURELAY_Information **information) {
  if (!context || !information) return ZOURELAY_E_ARGUMENT;
  *information = nullptr;
  return guarded([&] { return duplicate(context, products, productCount, sources, sourceCount, information); });
}

void ZOURELAY_DestroyData(ZOURELAY_Information *information) {
  if (!information) return;
  for (uint64_t i = 0; information->products && i < information->count; ++i)
    free(information->products[i].components);
  free(information->products);
  free(information);
}

ZOURELAY_Status ZOURELAY_ExportComponent(ZOURELAY_Context *context, const ZOURELAY_EntityItem *component,
                                         const wchar_t *destination) {
  if (!context || !component || !destination || !*destination) return ZOURELAY_E_ARGUMENT;
  return guarded([&] { return exportComponent(context, component, narrow(destination)); });
}

}  // extern "C"
