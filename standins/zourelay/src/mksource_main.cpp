// zourelay_mksource: writes a sample update source into a folder.
#include "samples.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

static void usage(FILE *to) {
  fprintf(to,
          "usage: zourelay_mksource [--no-patterns] [--components N [--size BYTES]]\n"
          "                         [--sign KEYFILE] [--serial N] [--expires-in SECONDS] FOLDER\n"
          "Writes a sample update source: FOLDER/server.ini and FOLDER/packages/*.zip.\n"
          "  --no-patterns    leave out the pattern components (klass 3, klass 22 type 2213)\n"
          "  --components N   one product with N pattern components instead of the samples\n"
          "  --size BYTES     payload bytes in each of those N packages\n"
          "  --sign KEYFILE   sign server.ini into server.ini.sig with a signify secret key\n"
          "                   made without passphrase (signify-openbsd -G -n -s KEYFILE ...)\n"
          "  --serial N       serial number in the [description] section (default: the\n"
          "                   time now, in seconds since 1970); it may never go down\n"
          "  --expires-in S   the description expires S seconds from now (default 604800,\n"
          "                   7 days; negative: already expired, for tests)\n"
          "--serial and --expires-in without --sign write the section unsigned.\n");
}

static bool number(const char *text, unsigned long long &out) {
  char *end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(text, &end, 10);
  if (errno || !*text || *end || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  out = v;
  return true;
}

static bool number(const char *text, size_t &out) {
  unsigned long long v = 0;
  if (!number(text, v) || v > SIZE_MAX) return false;
  out = size_t(v);
  return true;
}

static bool signedNumber(const char *text, long long &out) {
  char *end = nullptr;
  errno = 0;
  long long v = strtoll(text, &end, 10);
  if (errno || !*text || *end || text[0] == ' ') return false;
  out = v;
  return true;
}

int main(int argc, char **argv) {
  zourelay::samples::SampleOptions options;
  const char *folder = nullptr;
  const long long now = (long long)time(nullptr);
  long long expiresIn = 7 * 24 * 3600;
  bool serialGiven = false;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
      usage(stdout);
      return 0;
    } else if (!strcmp(argv[i], "--no-patterns")) {
      options.patterns = false;
    } else if (!strcmp(argv[i], "--components") && i + 1 < argc) {
      if (!number(argv[++i], options.bulkCount) || options.bulkCount == 0) {
        fprintf(stderr, "zourelay_mksource: --components needs a positive number\n");
        return 2;
      }
    } else if (!strcmp(argv[i], "--size") && i + 1 < argc) {
      if (!number(argv[++i], options.packageBytes)) {
        fprintf(stderr, "zourelay_mksource: --size needs a number\n");
        return 2;
      }
    } else if (!strcmp(argv[i], "--sign") && i + 1 < argc) {
      options.signKey = argv[++i];
    } else if (!strcmp(argv[i], "--serial") && i + 1 < argc) {
      unsigned long long serial = 0;
      if (!number(argv[++i], serial)) {
        fprintf(stderr, "zourelay_mksource: --serial needs a number\n");
        return 2;
      }
      options.serial = serial;
      serialGiven = options.describe = true;
    } else if (!strcmp(argv[i], "--expires-in") && i + 1 < argc) {
      if (!signedNumber(argv[++i], expiresIn) || expiresIn > (1LL << 40) || expiresIn < -now) {
        fprintf(stderr, "zourelay_mksource: --expires-in needs a number of seconds\n");
        return 2;
      }
      options.describe = true;
    } else if (argv[i][0] == '-' || folder) {
      usage(stderr);
      return 2;
    } else {
      folder = argv[i];
    }
  }
  if (!folder) {
    usage(stderr);
    return 2;
  }
  if (!serialGiven) options.serial = (unsigned long long)now;
  options.expires = (unsigned long long)(now + expiresIn);
  std::string error;
  if (!zourelay::samples::writeSampleSource(folder, options, &error)) {
    fprintf(stderr, "zourelay_mksource: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
