// repository.h: the repository's side: its description, read and updated,
// and the publishing of verified packages into its "packages" folder. A
// package gets its name only when it is complete and checked, so a reader
// never finds a partial one.
#pragma once

#include "description.h"
#include "digest_cache.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zourelay {

// Only a missing description reads as empty (a new repository); any other
// failure to read it is an error, so that records that can't be read are
// never written over.
// With keep (a caller who may write the repository's ".relay"), the parsed
// form is kept there for the next reader, which then needs no parse while
// the file is unchanged.
ZOURELAY_Status loadRepositoryDescription(const std::string &repository, Description &out, bool keep = false);

// A new file for a package being written: unnamed (O_TMPFILE) where the file
// system allows, so that an interrupted download leaves nothing behind;
// otherwise under a hidden temporary name, returned in temp.
// readable: opened for reading too (a patch or an intermediate package that
// is read back).
int openUnnamed(int folderFd, const std::string &folder, const std::string &name, std::string &temp,
                bool readable = false);

// Gives the finished file its name, replacing an older file of that name.
bool publish(int fd, int folderFd, const std::string &folder, const std::string &name, std::string &temp);

// Checks a file against a size and digest (a package's or a patch's). With
// st, the file's stat data taken before it was read are put there.
ZOURELAY_Status verifyFile(int dirFd, const std::string &name, uint64_t size, const std::string &sha256,
                           struct stat *st = nullptr);
// Checks a package file against its recorded size and digest.
ZOURELAY_Status verifyPackage(const std::string &path, const Component &c);

// Which packages the repository already holds exactly: recorded, and the
// file's size and digest still those recorded (a package damaged in place is
// fetched again). A file the digest cache knows with its present stat data
// is trusted without being read; any other is hashed, and remembered when it
// matches.
class PresentIndex {
 public:
  // repo and cache must outlive the index.
  PresentIndex(const Description &repo, int packagesFd, DigestCache &cache);
  bool present(const Component &c) const;

 private:
  std::multimap<std::string, const Component *> byFile_;
  int packagesFd_;
  DigestCache &cache_;
};

struct Recorded {
  ZOURELAY_EntityItem product;
  Component component;
};

// The secret key (signify, without passphrase) with which a repository signs
// the description it serves; inside ".relay", which is never served.
constexpr const char *kSigningKey = ".relay/sign.sec";
// How long a description the repository writes holds, and how much of that
// must be left for a poll that changes nothing not to write a new edition.
constexpr uint64_t kServedValidity = 7 * 24 * 3600;
constexpr uint64_t kServedRenewal = kServedValidity / 2;

// Whether the repository's description is due for a new edition although
// nothing in it changed: no expiry yet, or less than kServedRenewal left.
bool needsRenewal(const Description &repo);

// Adds the completed packages to the repository's description, under flock()
// on the repository folder and through a temporary file, and lists the
// files (packages and patches) of the records that were replaced or dropped
// and that nothing else still uses. For each component the repository keeps
// the version recorded and up to keepCount other versions, the newest first;
// the records of a version already there keep their patches. Each edition
// gets a serial above the last and an expiry, and is signed when the
// repository holds kSigningKey.
// mayDrop is asked about each version about to go (beyond keepCount); one it
// refuses stays, with its record and patches, so that no package is left
// without a record.
ZOURELAY_Status recordPackages(const std::string &repository, const std::vector<Recorded> &done,
                               uint64_t keepCount, const std::function<bool(const Component &)> &mayDrop,
                               std::vector<std::string> &unused);

}  // namespace zourelay
