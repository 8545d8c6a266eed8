// source_state.h: what a repository keeps per source, all in one place:
// ".relay/sources/<id>/" in the repository folder, where <id> is taken from
// the SHA-256 of the source's canonical URL (canonicalSource), so that one
// source spelt two ways is held to one serial. It holds "state" (the validators of the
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
  // Of a signed source: the key (its number, in hex) of the last description
  // accepted, whose own state (signingKeySource) holds the serial it reached.
  std::string signingKey;
};

// The name a source's state is kept under: of an http:// or https:// URL,
// scheme and host in lower case, the default port dropped, empty and "."
// path segments removed; of a path, the same segments removed.
std::string canonicalSource(const std::string &url);
// The name the state of a signing key is kept under: every source signed by
// that key is held to the highest serial it accepted from any of them.
std::string signingKeySource(const std::string &keyNumberHex);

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
  bool hasCopy(const char *name) const;
  bool writeCopy(const char *name, const std::string &text) const;
  void removeCopy(const char *name) const;
  // Drops all that is kept of the source.
  bool forget() const;

 private:
  bool write(const char *name, const std::string &text) const;
  std::string folder_;
};

}  // namespace zourelay
