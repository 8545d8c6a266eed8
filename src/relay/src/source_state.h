// source_state.h: what a repository keeps per source, all in one place:
// ".relay/sources/<id>/" in the repository folder, where <id> is taken from
// the SHA-256 of the source's URL. It holds "state" (the validators of the
// last description received, ETag and Last-Modified, and the serial of the
// last signed description accepted) and copies of that "server.ini" and
// "server.ini.sig", against which a web source is polled with a conditional
// request. Each file is replaced whole through a temporary name.
#pragma once

#include <cstdint>
#include <string>

namespace zourelay {

struct SourceState {
  std::string etag;
  std::string lastModified;
  bool hasSerial = false;
  uint64_t serial = 0;
};

class SourceStore {
 public:
  SourceStore(const std::string &repository, const std::string &url);
  // A missing or unreadable state reads as empty: the next request is then
  // unconditional, and the serial check starts afresh only if the state was
  // removed by hand.
  SourceState load() const;
  bool save(const SourceState &state) const;
  // The copies kept of "server.ini" and "server.ini.sig" (name is one of them).
  bool readCopy(const char *name, size_t limit, std::string &text) const;
  bool writeCopy(const char *name, const std::string &text) const;
  void removeCopy(const char *name) const;

 private:
  bool write(const char *name, const std::string &text) const;
  std::string folder_;
};

}  // namespace zourelay
