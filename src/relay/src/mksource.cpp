// mksource: writes a sample update source into a folder, or a series of
// versions of one pattern package as one source per version. Run as the
// program zourelay_mksource, or as "zourelay mksource".
#include "mksource.h"
#include "samples.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

// Turns a command line into calls that write sample sources. The usage printers and strict number
// parsers serve mksourceMain, which reads the arguments left to right into two option sets, one
// for a single source and one for a version series. Values that depend on the clock or on several
// options are settled only after the loop, so option order does not matter. One writer then runs,
// chosen by whether a series was asked for. The exit status is 0 for success or help, 2 for a bad
// command line and 1 when writing fails.
static void seriesUsage(FILE *to) {
  fprintf(to,
          "   or: zourelay_mksource --series N [--size BYTES] [--change PERCENT] FOLDER\n"
          "Writes N versions of one pattern package, FOLDER/v1 to FOLDER/vN, each a\n"
          "complete source; every version changes PERCENT of the one before. The same\n"
          "options write the same bytes on every run.\n"
          "  --series N       how many versions\n"
          "  --size BYTES     payload bytes of the package (default or 0: 10485760, 10 MiB)\n"
          "  --change PERCENT share of the payload each version changes (default 2)\n");
}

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

// Accepts decimal text only if strtoull consumes it whole: "12x" stops at the x and fails, and
// empty text fails too. Overflow shows only in errno, which must therefore be cleared first. A
// minus sign is refused by hand because strtoull would wrap "-1" to the largest value. On failure
// out keeps its old value.
static bool number(const char *text, unsigned long long &out) {
  char *end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(text, &end, 10);
  if (errno || !*text || *end || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  out = v;
  return true;
}

// The local v has the exact type of the other overload's reference, so the call goes there and
// does not recurse. The range check matters where size_t is narrower than unsigned long long.
static bool number(const char *text, size_t &out) {
  unsigned long long v = 0;
  if (!number(text, v) || v > SIZE_MAX) return false;
  out = size_t(v);
  return true;
}

// Unlike number, this lets a sign through, since an expiry may lie in the past.
static bool signedNumber(const char *text, long long &out) {
  char *end = nullptr;
  errno = 0;
  long long v = strtoll(text, &end, 10);
  if (errno || !*text || *end || text[0] == ' ') return false;
  out = v;
  return true;
}

int mksourceMain(int argc, char **argv) {
  zourelay::samples::SampleOptions options;
  zourelay::samples::SeriesOptions series;
  const char *folder = nullptr;
  // Read once, so the default serial and the expiry count from the same instant.
  const long long now = (long long)time(nullptr);
  long long expiresIn = 7 * 24 * 3600;
  bool serialGiven = false;
  for (int i = 1; i < argc; ++i) {
    // Help takes effect when the loop reaches it; a bad value earlier on the line has already
    // returned 2.
    if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
      usage(stdout);
      seriesUsage(stdout);
      return 0;
    } else if (!strcmp(argv[i], "--series") && i + 1 < argc) {
      // The ++i consumes the value, so the loop does not take it for an option or the folder. An
      // option that stands last, without its value, fails the i + 1 < argc test and ends in the
      // usage branch below.
      if (!number(argv[++i], series.versions) || series.versions == 0) {
        fprintf(stderr, "zourelay_mksource: --series needs a positive number\n");
        return 2;
      }
    } else if (!strcmp(argv[i], "--change") && i + 1 < argc) {
      char *end = nullptr;
      double percent = strtod(argv[++i], &end);
      // Written as a negated range so that "nan", which strtod accepts, is refused: its
      // comparisons are all false.
      if (!*argv[i] || *end || !(percent >= 0 && percent <= 100)) {
        fprintf(stderr, "zourelay_mksource: --change needs a percentage from 0 to 100\n");
        return 2;
      }
      // Stored as a fraction: 2 percent becomes 0.02.
      series.changeRate = percent / 100;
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
      // A flag records the choice because 0 is itself an accepted serial.
      serialGiven = options.describe = true;
    } else if (!strcmp(argv[i], "--expires-in") && i + 1 < argc) {
      // The bounds keep now + expiresIn from overflowing or going below zero before it becomes
      // unsigned. With now at 1000, -1000 gives 0, while -1001 is refused.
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
  if (series.versions) {
    // A series is made of pattern packages, so --components and --no-patterns contradict it.
    if (options.bulkCount || !options.patterns) {
      usage(stderr);
      seriesUsage(stderr);
      return 2;
    }
    // --size is parsed into the other option set; 0 leaves the series' own default in place.
    if (options.packageBytes) series.packageBytes = options.packageBytes;
    if (!zourelay::samples::writeVersionSeries(folder, series, &error)) {
      fprintf(stderr, "zourelay_mksource: %s\n", error.c_str());
      return 1;
    }
    return 0;
  }
  if (!zourelay::samples::writeSampleSource(folder, options, &error)) {
    fprintf(stderr, "zourelay_mksource: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
