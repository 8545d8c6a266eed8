// Sources in folders: a path, or a file:// URL.
#include "edition.h"
#include "files.h"
#include "source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zourelay {
namespace {

// Returns 0 to 15, or -1 for a character that is no hex digit, which fileUrlFolder() relies on to
// refuse a bad escape.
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

class FolderSource : public Source {
 public:
  explicit FolderSource(std::string folder) : folder_(std::move(folder)) {}

  std::string id() const override { return folder_; }

  ZOURELAY_Status readDescription(std::string &text) override {
    ZOURELAY_Status status = readSmall("server.ini", kMaxDescriptionBytes, text);
    // Kept only on success, so after a failed read readSignature() doesn't look for a signature by
    // the digest of an older text.
    description_ = status > 0 ? text : std::string();
    return status;
  }

  // The signature named by the description's digest, where the source
  // publishes one (a relay repository does): it matches the description
  // read even while a new edition replaces it. Otherwise "server.ini.sig".
  ZOURELAY_Status readSignature(std::string &text) override {
    // Needs an earlier readDescription() on this object. Any failure here, not just a missing
    // file, falls through to the fixed name.
    if (!description_.empty() &&
        readSmall(signatureNameFor(description_).c_str(), kMaxSignatureBytes, text) == ZOURELAY_OK)
      return ZOURELAY_OK;
    return readSmall("server.ini.sig", kMaxSignatureBytes, text);
  }

  ZOURELAY_Status readSmall(const char *name, size_t limit, std::string &text) {
    if (!isDirectory(folder_)) return ZOURELAY_E_SOURCE_NOT_FOUND;
    switch (readFile(AT_FDCWD, folder_ + "/" + name, limit, text)) {
      // A file that is absent or can't be opened counts as no source; one that is there but is too
      // big, not regular or fails while read is a bad description, even when it is the signature.
      case ReadResult::kOk: return ZOURELAY_OK;
      case ReadResult::kMissing:
      case ReadResult::kUnreadable: return ZOURELAY_E_SOURCE_NOT_FOUND;
      case ReadResult::kNotRegular:
      case ReadResult::kTooBig:
      case ReadResult::kError: break;
    }
    return ZOURELAY_E_BAD_DESCRIPTION;
  }

  ZOURELAY_Status fetchPackage(const std::string &file, uint64_t size, Sink &sink) override {
    // Packages are opened relative to their folder: one path walk per source.
    if (!packages_.valid())
      packages_.reset(open((folder_ + "/packages").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int fd = -1;
    if (!packages_.valid() || openRegular(packages_.get(), file, fd) != Opened::kOk)
      return ZOURELAY_E_PACKAGE_MISSING;
    // Owns the descriptor from here on, so each return below closes it.
    nq::UniqueFd in(fd);
    struct stat st;
    if (fstat(fd, &st) != 0) return ZOURELAY_E_PACKAGE_MISSING;
    if (uint64_t(st.st_size) != size) return ZOURELAY_E_SIZE_MISMATCH;
    buffer_.resize(256 * 1024);
    uint64_t copied = 0;
    while (copied < size) {
      // Capped at what is left, so bytes appended after the fstat() never reach the sink: with
      // full reads, a size of 614400 arrives as 262144, 262144 and 90112.
      ssize_t n = nq::ReadSome(fd, buffer_.data(), size_t(std::min<uint64_t>(buffer_.size(), size - copied)));
      if (n < 0) return ZOURELAY_E_PACKAGE_MISSING;
      if (n == 0) return ZOURELAY_E_SIZE_MISMATCH;  // the file shrank while being read
      copied += uint64_t(n);
      if (!sink.take(buffer_.data(), size_t(n))) return ZOURELAY_E_CANCELLED;
    }
    return ZOURELAY_OK;
  }

 private:
  std::string folder_;
  std::string description_;
  // Opened by the first fetchPackage() and reused; if the folder is renamed away meanwhile, later
  // packages still come from the old one.
  nq::UniqueFd packages_;
  // Shared by successive fetchPackage() calls, so two must not run at once on one object.
  std::vector<unsigned char> buffer_;
};

// Folder of a file:// URL (host empty or "localhost"; scheme and host in any
// case, as URLs allow), with %XX escapes decoded.
ZOURELAY_Status fileUrlFolder(const std::string &url, std::string &folder) {
  std::string rest = url.substr(strlen("file://"));
  if (startsWithNoCase(rest, "localhost")) rest = rest.substr(9);
  if (rest.empty() || rest[0] != '/') return ZOURELAY_E_UNSUPPORTED_SOURCE;
  folder.clear();
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%') {
      int hi = i + 2 < rest.size() ? hexValue(rest[i + 1]) : -1;
      int lo = i + 2 < rest.size() ? hexValue(rest[i + 2]) : -1;
      // %00 is refused because a zero byte would cut the path short once it is passed on as a C
      // string.
      if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return ZOURELAY_E_UNSUPPORTED_SOURCE;
      // For "%2F", 2 * 16 + 15 = 47, a slash. Decoding is done once: "%2541" gives "%41".
      folder.push_back(char(hi * 16 + lo));
      i += 2;
    } else {
      folder.push_back(rest[i]);
    }
  }
  return ZOURELAY_OK;
}

}  // namespace

std::unique_ptr<Source> folderSource(const std::string &folder) {
  return std::unique_ptr<Source>(new FolderSource(folder));
}

ZOURELAY_Status openSource(const std::string &url, const ZOURELAY_Proxy *proxy, const ZOURELAY_Context &ctx,
                           std::unique_ptr<Source> &out) {
  std::string folder = url;
  if (startsWithNoCase(url, "file://")) {
    ZOURELAY_Status status = fileUrlFolder(url, folder);
    if (status <= 0) return status;
  } else if (startsWithNoCase(url, "http://") || startsWithNoCase(url, "https://")) {
    std::string base = url;
    // HttpSource appends names such as "server.ini" directly to the base, so it must end in a
    // slash.
    if (base.back() != '/') base += '/';
    return httpSource(base, proxy, ctx, out);
  } else if (url.find("://") != std::string::npos) {
    return ZOURELAY_E_UNSUPPORTED_SOURCE;
  }
  // Nothing is checked on disk yet: a folder that doesn't exist shows up at the first read.
  out = folderSource(folder);
  return ZOURELAY_OK;
}

}  // namespace zourelay
