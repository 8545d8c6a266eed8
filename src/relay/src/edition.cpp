#include "edition.h"

#include "files.h"
#include "repository.h"
#include "signify.h"
#include "sha256.h"
#include "source.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace zourelay {
namespace {

// What the last complete publish left (publishedRecord below); a
// description or signature that does not match it is checked in full.
constexpr const char *kPublishedRecord = ".relay/published";

std::string digestOf(const std::string &text) {
  Sha256 sha;
  sha.update(text.data(), text.size());
  return sha.hex();
}

// Web servers derive their validators (ETag, Last-Modified) from size and
// modification time in whole seconds: an edition of the same size written
// within the second of the last would look unchanged to a conditional
// request. So a file that replaces another is dated at least a second after
// the one it replaces.
void dateAfter(int fd, const std::string &replaced) {
  struct stat st;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  if (stat(replaced.c_str(), &st) != 0 || now.tv_sec >= st.st_mtim.tv_sec + 1) return;
  now.tv_sec = st.st_mtim.tv_sec + 1;
  now.tv_nsec = 0;
  const struct timespec times[2] = {now, now};
  futimens(fd, times);
}

// Writes text to a new file in the staging folder, fsynced, and renames it
// to path (dated after the file it replaces); the caller syncs path's folder.
bool placeDurably(const std::string &repository, const std::string &path, const std::string &text) {
  std::string temp = stagingName(repository, path.substr(path.rfind('/') + 1));
  if (temp.empty()) return false;
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = nq::WriteAll(fd, text.data(), text.size());
  if (ok) dateAfter(fd, path);
  ok = ok && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (ok) ok = rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  return ok;
}

// The signature of text by the repository's key, or false when the key
// can't be used. Ed25519 signatures are deterministic, so the same
// description always gets the same signature: that is how recovery tells a
// signature that belongs from one that does not.
bool signText(const std::string &repository, const std::string &text, std::string &signature) {
  std::string temp = stagingName(repository, "server.ini");
  if (temp.empty()) return false;
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && nq::WriteAll(fd, text.data(), text.size());
  if (fd >= 0 && close(fd) != 0) ok = false;
  std::string error;
  ok = ok && signify::checkPrivateKeyFile(repository + "/" + kSigningKey, &error) &&
       signify::signFile(repository + "/" + kSigningKey, temp, &error) &&
       readFile(AT_FDCWD, temp + ".sig", kMaxSignatureBytes, signature) == ReadResult::kOk;
  unlink(temp.c_str());
  unlink((temp + ".sig").c_str());
  return ok;
}

std::string statRecord(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return {};
  char line[160];
  snprintf(line, sizeof line, "%llu %llu %lld %lld.%09ld %lld.%09ld\n", (unsigned long long)st.st_dev,
           (unsigned long long)st.st_ino, (long long)st.st_size, (long long)st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
           (long long)st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  return line;
}

// What the last complete publish leaves: the stat data of the description,
// of "server.ini.sig" and of the digest-named signature (whose name comes
// second), so that a description or signature changed or removed since is
// noticed with three stats.
std::string publishedRecord(const std::string &repository, const std::string &named) {
  std::string ini = statRecord(repository + "/server.ini");
  if (ini.empty()) return {};
  return ini + named + "\n" + statRecord(repository + "/server.ini.sig") + statRecord(repository + "/" + named);
}

// Records the description just published in full. Not synced: losing it
// only costs the next call a full check.
void recordPublished(const std::string &repository, const std::string &named) {
  std::string record = publishedRecord(repository, named);
  std::string path = repository + "/" + kPublishedRecord;
  std::string temp = stagingName(repository, "published");
  if (record.empty() || temp.empty()) return;
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  bool ok = nq::WriteAll(fd, record.data(), record.size());
  if (close(fd) != 0 || !ok || rename(temp.c_str(), path.c_str()) != 0) unlink(temp.c_str());
}

// Keeps the newest kKeptSignatures digest-named signatures and the one of
// the current description.
void pruneSignatures(const std::string &repository, const std::string &current) {
  std::string folder = repository + "/" + kSignatureFolder;
  DIR *dir = opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::pair<struct timespec, std::string>> found;
  while (struct dirent *e = readdir(dir)) {
    std::string name = e->d_name;
    if (name.size() != 68 || name.compare(64, 4, ".sig") != 0) continue;
    struct stat st;
    if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) found.push_back({st.st_mtim, name});
  }
  closedir(dir);
  if (found.size() <= kKeptSignatures) return;
  std::sort(found.begin(), found.end(), [](const auto &a, const auto &b) {
    return a.first.tv_sec != b.first.tv_sec ? a.first.tv_sec > b.first.tv_sec : a.first.tv_nsec > b.first.tv_nsec;
  });
  for (size_t i = kKeptSignatures; i < found.size(); ++i)
    if (kSignatureFolder + std::string("/") + found[i].second != current)
      unlink((folder + "/" + found[i].second).c_str());
}

// Puts signature in place for the description text: under its digest name
// first, then as "server.ini.sig". Each only when it differs from what is
// there; changed tells whether anything was written.
bool placeSignature(const std::string &repository, const std::string &text, const std::string &signature,
                    bool *changed) {
  std::string folder = repository + "/" + kSignatureFolder;
  if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
  std::string named = repository + "/" + signatureNameFor(text);
  std::string have;
  if (readFile(AT_FDCWD, named, kMaxSignatureBytes, have) != ReadResult::kOk || have != signature) {
    if (!placeDurably(repository, named, signature) || !syncFolder(folder)) return false;
    *changed = true;
  }
  return true;
}

bool placePlainSignature(const std::string &repository, const std::string &signature, bool *changed) {
  std::string plain = repository + "/server.ini.sig", have;
  if (readFile(AT_FDCWD, plain, kMaxSignatureBytes, have) == ReadResult::kOk && have == signature) return true;
  if (!placeDurably(repository, plain, signature) || !syncFolder(repository)) return false;
  *changed = true;
  return true;
}

bool hasSigningKey(const std::string &repository) {
  return access((repository + "/" + kSigningKey).c_str(), F_OK) == 0;
}

// Removes the entries of a folder that drop() names.
template <typename Drop>
size_t removeEntries(const std::string &folder, Drop drop) {
  DIR *dir = opendir(folder.c_str());
  if (!dir) return 0;
  std::vector<std::string> names;
  while (struct dirent *e = readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != ".." && drop(name)) names.push_back(name);
  }
  size_t removed = 0;
  for (const std::string &name : names)
    if (unlinkat(dirfd(dir), name.c_str(), 0) == 0) ++removed;
  closedir(dir);
  return removed;
}

bool endsWith(const std::string &s, const char *tail) {
  std::string t(tail);
  return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// A hidden temporary file as earlier versions named them beside the
// packages and the description: ".<name>.<pid>.<n>.part", and what signing
// such a file left (".part.sig", ".part.sig.tmp"). Package names never start
// with a dot, so nothing else matches.
bool legacyTemporary(const std::string &name) {
  return name.size() > 1 && name[0] == '.' &&
         (endsWith(name, ".part") || endsWith(name, ".part.sig") || endsWith(name, ".part.sig.tmp"));
}

}  // namespace

std::string signatureNameFor(const std::string &description) {
  return std::string(kSignatureFolder) + "/" + digestOf(description) + ".sig";
}

ZOURELAY_Status publishEdition(const std::string &repository, const std::string &text, bool *visible) {
  *visible = false;
  std::string ini = repository + "/server.ini";
  std::string signature;
  bool signing = hasSigningKey(repository), changed = false;
  bool signedOk = signing && signText(repository, text, signature) &&
                  placeSignature(repository, text, signature, &changed);
  // The one step that makes the edition visible: its signature is in place.
  if (!placeDurably(repository, ini, text)) return ZOURELAY_E_WRITE;
  *visible = true;
  if (!syncFolder(repository)) return ZOURELAY_E_WRITE;
  if (signedOk) {
    if (!placePlainSignature(repository, signature, &changed)) return ZOURELAY_E_WRITE;
    pruneSignatures(repository, signatureNameFor(text));
    recordPublished(repository, signatureNameFor(text));
    return ZOURELAY_OK;
  }
  // A signature that can't be made leaves none: a stale one would only be
  // refused below as a forgery.
  ZOURELAY_Status status = signing ? ZOURELAY_E_WRITE : ZOURELAY_OK;
  if (unlink((repository + "/server.ini.sig").c_str()) != 0 && errno != ENOENT) status = ZOURELAY_E_WRITE;
  if (status > 0) recordPublished(repository, "");
  return status;
}

Recovery recoverRepository(const std::string &repository) {
  Recovery r;
  std::string staging = repository + "/" + kStagingFolder;
  if (!isDirectory(staging)) {
    // The first call of this version: earlier ones left their temporary
    // files beside the packages and the description, where they were served.
    auto legacy = [](const std::string &name) { return legacyTemporary(name); };
    r.removed += removeEntries(repository, legacy);
    r.removed += removeEntries(repository + "/packages", legacy);
    mkdir(staging.c_str(), 0700);
  } else {
    r.removed += removeEntries(staging, [](const std::string &) { return true; });
  }

  std::string ini = repository + "/server.ini";
  if (hasSigningKey(repository) && access(ini.c_str(), F_OK) == 0) {
    std::string published;
    readFile(AT_FDCWD, repository + "/" + kPublishedRecord, 4096, published);
    size_t nl = published.find('\n'), nl2 = nl == std::string::npos ? nl : published.find('\n', nl + 1);
    std::string named = nl2 == std::string::npos ? std::string() : published.substr(nl + 1, nl2 - nl - 1);
    if (named.empty() || published != publishedRecord(repository, named)) {
      std::string text, signature;
      bool changed = false;
      bool ok = readFile(AT_FDCWD, ini, kMaxDescriptionBytes, text) == ReadResult::kOk &&
                signText(repository, text, signature) && placeSignature(repository, text, signature, &changed) &&
                placePlainSignature(repository, signature, &changed);
      if (ok) recordPublished(repository, signatureNameFor(text));
      r.resigned = ok && changed;
      r.signFailed = !ok;
    }
  }
  if (r.removed || r.resigned || r.signFailed) {
    std::string what;
    if (r.removed) what += "removed " + std::to_string(r.removed) + " temporary file(s) of an interrupted call";
    if (r.resigned) what += std::string(what.empty() ? "" : "; ") + "signed server.ini again";
    if (r.signFailed)
      what += std::string(what.empty() ? "" : "; ") + "server.ini needs a signature that could not be made";
    syslog(LOG_NOTICE, "zourelay: repository %s: %s", repository.c_str(), what.c_str());
  }
  return r;
}

}  // namespace zourelay
