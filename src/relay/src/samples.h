// samples.h: writes sample sources (a folder with "server.ini" and
// "packages/") for tests, benchmarks and the demonstration.
#pragma once

#include <zourelay/zourelay.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zourelay {
namespace samples {

struct SampleOptions {
  bool patterns = true;       // include pattern components (klass 3, klass 22 type 2213)
  size_t bulkCount = 0;       // instead of the sample products: one product with this many patterns
  size_t packageBytes = 0;    // payload bytes per bulk package (0: a small text)
  bool writePackages = true;  // false: describe bulk packages without writing them (listing only)
  // A [description] section with serial and expires (seconds since 1970 UTC)
  // is written when signing or when describe is set.
  bool describe = false;
  uint64_t serial = 0;
  uint64_t expires = 0;
  std::string signKey;  // signify secret key file without passphrase; empty: no server.ini.sig
};

// Writes the source into folder (created when missing). False with *error set
// when something could not be written.
bool writeSampleSource(const std::string &folder, const SampleOptions &options, std::string *error);

// Signs the file with a signify secret key made without passphrase
// (signify-openbsd -G -n) and writes signify's detached signature to
// path + ".sig". False with *error set when the key can't be used.
bool signFile(const std::string &keyFile, const std::string &path, std::string *error);

// Writes a ZIP archive with the given entries (name, content), stored
// uncompressed. Entry names are written as given, so tests can build hostile
// archives too.
// With fixedTime the entries carry one fixed date, so that the same entries
// make the same bytes on every run.
bool writeZip(const std::string &path, const std::string *names, const std::string *contents, size_t count,
              std::string *error, bool fixedTime = false);

// SHA-256 of a file in lower-case hex, empty when it can't be read.
std::string sha256OfFile(const std::string &path);

// A series of versions of one pattern package, each changed a little from the
// one before, as successive pattern releases are.
struct SeriesOptions {
  size_t versions = 0;                     // how many: folders v1 to vN
  size_t packageBytes = 10 * 1024 * 1024;  // payload bytes of the package
  double changeRate = 0.02;                // share of the payload each version overwrites
};

// The one component every version of a series offers (the version aside).
ZOURELAY_EntityItem seriesItem(size_t version);

// Writes folder/v1 ... folder/vN, each a complete source (server.ini and
// packages/) offering the agent product with one pattern component
// (seriesItem) in version 1000000 + k. Version 1's payload is pseudo-random;
// each later version overwrites changeRate of the one before, in runs spread
// over the whole payload. Content and package bytes are the same on every
// run. False with *error set when something could not be written.
bool writeVersionSeries(const std::string &folder, const SeriesOptions &options, std::string *error);

}  // namespace samples
}  // namespace zourelay
