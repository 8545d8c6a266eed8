// samples.h: writes sample sources (a folder with "server.ini" and
// "packages/") for tests, benchmarks and the demonstration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zourelay {
namespace samples {

struct SampleOptions {
  bool patterns = true;   // include pattern components (klass 3, klass 22 type 2213)
  size_t bulkCount = 0;   // instead of the sample products: one product with this many patterns
  size_t packageBytes = 0;  // payload bytes per bulk package (0: a small text)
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
bool writeZip(const std::string &path, const std::string *names, const std::string *contents,
              size_t count, std::string *error);

// SHA-256 of a file in lower-case hex, empty when it can't be read.
std::string sha256OfFile(const std::string &path);

}  // namespace samples
}  // namespace zourelay
