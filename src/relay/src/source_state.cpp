/*
 * Keeps a small folder of files for each source, named by a hash of the source's canonical
 * spelling. The constructor only works out that folder's path; save and writeCopy create it on
 * demand through write, which replaces files by way of a temporary name. load reads the state back
 * line by line and passes over what it can't use, so a damaged line costs one field and not the
 * rest. No file contents are cached in the object, so each load or readCopy reads the disk again.
 */
#include "source_state.h"

#include "files.h"
#include "lock.h"
#include "sha256.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zourelay {
namespace {

// Ample for what save writes: two validators of at most 1024 bytes, a serial of up to 20 digits
// and a key of up to 64.
constexpr size_t kMaxStateBytes = 16 * 1024;

// A validator from a server answer is kept only when it is a plain line.
bool plainLine(const std::string &s) {
  if (s.size() > 1024) return false;
  // Read as unsigned so that bytes from 0x80 up pass; as signed chars they would be negative and
  // fall below 0x20. A line break is refused because load would take what follows it as a further
  // setting.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

bool isHex(const std::string &s) {
  // Upper-case digits are refused as well, so one key number has one spelling in the state.
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A path without empty and "." segments (a folder's trailing slash kept
// where asked: on a web server it can matter); ".." stays (on a server it may
// name another folder than its text suggests, and here it is only a key).
std::string normalisePath(const std::string &path, bool keepTrailingSlash) {
  std::string out;
  size_t pos = 0;
  // A path that ends in a slash gives one last empty segment at pos == size, which is skipped;
  // size + 1 marks the end. "/a//./b/" becomes "/a/b", or "/a/b/" when the slash is kept.
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    std::string seg = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    pos = slash == std::string::npos ? path.size() + 1 : slash + 1;
    if (seg.empty() || seg == ".") continue;
    out += "/" + seg;
  }
  if (keepTrailingSlash && !path.empty() && path.back() == '/') out += "/";
  return out.empty() ? "/" : out;
}

}  // namespace

std::string canonicalSource(const std::string &url) {
  size_t colon = url.find("://");
  // Relative paths come back unchanged, and so do the names signingKeySource makes: they have
  // neither "://" nor a leading slash, so they can't coincide with an absolute path or a URL.
  if (colon == std::string::npos) return url.empty() || url[0] != '/' ? url : normalisePath(url, false);
  std::string scheme = url.substr(0, colon);
  for (char &c : scheme)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (scheme != "http" && scheme != "https") return url;
  size_t hostStart = colon + 3;
  size_t pathStart = url.find('/', hostStart);
  std::string host =
      url.substr(hostStart, pathStart == std::string::npos ? std::string::npos : pathStart - hostStart);
  std::string path = pathStart == std::string::npos ? "/" : url.substr(pathStart);
  for (char &c : host)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  // The default port says nothing; an empty one neither.
  size_t portColon = host.rfind(':');
  // A ']' after the last colon means the colon lies inside a bracketed IPv6 address and starts no
  // port. Under http, "Host:80" and "host:" both end as "host", while "host:8080" keeps its port.
  if (portColon != std::string::npos && host.find(']', portColon) == std::string::npos) {
    std::string port = host.substr(portColon + 1);
    if (port.empty() || (scheme == "http" && port == "80") || (scheme == "https" && port == "443"))
      host.erase(portColon);
  }
  return scheme + "://" + host + normalisePath(path, true);
}

std::string signingKeySource(const std::string &keyNumberHex) { return "signify-key:" + keyNumberHex; }

SourceStore::SourceStore(const std::string &repository, const std::string &url) {
  std::string key = canonicalSource(url);
  Sha256 sha;
  sha.update(key.data(), key.size());
  // The first 32 of the digest's 64 hex digits make a folder name of fixed length, free of slashes
  // whatever the URL contains.
  folder_ = repository + "/" + kStateFolder + "/sources/" + sha.hex().substr(0, 32);
}

SourceState SourceStore::load() const {
  SourceState state;
  std::string text;
  if (readFile(AT_FDCWD, folder_ + "/state", kMaxStateBytes, text) != ReadResult::kOk) return state;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    // Splits at the first " = ", so a value may contain the same characters again. Lines without
    // it, such as the leading ';' line, are skipped, and of a repeated key the last usable value
    // wins.
    size_t eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 3);
    if (key == "etag") state.etag = value;
    if (key == "last-modified") state.lastModified = value;
    if (key == "signing-key" && isHex(value)) state.signingKey = value;
    // Digits only, since strtoull would also accept blanks and a sign. The largest 64-bit value
    // has 20 digits, but so do some that overflow, which errno catches; hasSerial then stays
    // false, so a bad serial is not mistaken for 0.
    if (key == "serial" && !value.empty() && value.find_first_not_of("0123456789") == std::string::npos &&
        value.size() <= 20) {
      errno = 0;
      unsigned long long v = strtoull(value.c_str(), nullptr, 10);
      if (errno == 0) {
        state.hasSerial = true;
        state.serial = v;
      }
    }
  }
  return state;
}

// Writes the state as a whole: a field left empty is gone from the file afterwards. To change one
// field and keep the serial, start from what load returns.
bool SourceStore::save(const SourceState &state) const {
  std::string text = "; what the relay keeps of this source\n";
  // A validator that is not a plain line is left out without failing the save, so the serial and
  // the key are still recorded.
  if (!state.etag.empty() && plainLine(state.etag)) text += "etag = " + state.etag + "\n";
  if (!state.lastModified.empty() && plainLine(state.lastModified))
    text += "last-modified = " + state.lastModified + "\n";
  if (state.hasSerial) text += "serial = " + std::to_string(state.serial) + "\n";
  if (isHex(state.signingKey)) text += "signing-key = " + state.signingKey + "\n";
  return write("state", text);
}

bool SourceStore::readCopy(const char *name, size_t limit, std::string &text) const {
  return readFile(AT_FDCWD, folder_ + "/" + name, limit, text) == ReadResult::kOk;
}

bool SourceStore::hasCopy(const char *name) const {
  struct stat st;
  return stat((folder_ + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool SourceStore::writeCopy(const char *name, const std::string &text) const { return write(name, text); }

bool SourceStore::forget() const {
  // Goes on after a failure so that as much as possible is removed. Files already missing count as
  // success, which lets forget be called again.
  bool ok = true;
  for (const char *name : {"state", "server.ini", "server.ini.sig", "server.ini.parsed"})
    if (unlink((folder_ + "/" + name).c_str()) != 0 && errno != ENOENT) ok = false;
  // Comes last because rmdir needs an empty folder. Other files found in it keep the folder in
  // place without making the call fail.
  if (rmdir(folder_.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST) ok = false;
  return ok;
}

void SourceStore::removeCopy(const char *name) const { unlink((folder_ + "/" + name).c_str()); }

bool SourceStore::write(const char *name, const std::string &text) const {
  std::string sources = folder_.substr(0, folder_.rfind('/'));
  // Only the last two levels are created; the state folder above them must exist already, or mkdir
  // fails and nothing is written.
  if (mkdir(sources.c_str(), 0755) != 0 && errno != EEXIST) return false;
  if (mkdir(folder_.c_str(), 0755) != 0 && errno != EEXIST) return false;
  // The temporary file lies in the same folder, so the rename stays within one file system and a
  // reader finds either the old file or the new one.
  std::string temp = tempName(folder_, name);
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // Durable before it is named: a serial lost to a power cut would let the
  // source's older description back in.
  bool ok = nq::WriteAll(fd, text.data(), text.size()) && fsync(fd) == 0;
  // A failed close counts as a failed write, so the rename is skipped and the earlier file stays
  // in use.
  if (close(fd) != 0) ok = false;
  if (ok) ok = rename(temp.c_str(), (folder_ + "/" + name).c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  // The rename has already happened when syncFolder runs, so false from that step means the new
  // text is in place but not confirmed as durable.
  return ok && syncFolder(folder_);
}

}  // namespace zourelay
