// poll_stamp.h: what lets a poll that changes nothing skip the repository's
// records and the digest cache. ".relay/poll" holds, for the last call that
// ended with every offered package in place and checked, one digest of the
// request (products and sources, each source with the validators of its
// description), the stat data of the repository's "server.ini" and of the
// digest cache, the expiry of the repository's edition, and one digest of
// the stat data (device, inode, size, mtime and ctime to the nanosecond) of
// every offered package file.
//
// A later call with the same request, whose sources all answered
// "unchanged", finds the stamp holding when those stat data are all the
// same (one fstatat per package) and no file was changed within the
// timestamp granularity of the stamp's own write: it then has nothing to
// fetch and nothing to record, exactly as the full check would find. Any
// difference sends the call the full way (records, digest cache, hashing
// what changed), which writes the stamp again. A full check (verify) does
// not use it.
//
// Fixed-size, big-endian, versioned by its magic: a stamp of another
// layout, or a short one, does not hold. Written whole through a temporary
// name by the lock's holder. Not shared between threads.
#pragma once

#include "description.h"
#include "offer.h"

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zourelay {

// The request's digest: products asked for and, for each source used, its
// name and descriptionTag(); empty when a source has no tag.
std::string pollRequestKey(const ZOURELAY_Product *products, uint64_t productCount,
                           const std::vector<std::unique_ptr<Source>> &sources);

class PollStamp {
 public:
  explicit PollStamp(const std::string &repository);
  // Whether the stamp holds for key and the offered packages (in
  // packagesFd), the offers' own records giving each file's size.
  bool holds(const std::string &key, int packagesFd, const std::vector<Offer> &offers) const;
  // Records the present state for key; repoExpires is the expiry of the
  // repository's edition now in place. False when it could not be written.
  bool write(const std::string &key, int packagesFd, const std::vector<Offer> &offers, uint64_t repoExpires) const;
  // Drops the stamp (the next call goes the full way).
  void remove() const;

 private:
  std::string repository_, path_;
};

}  // namespace zourelay
