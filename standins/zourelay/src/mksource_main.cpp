// zourelay_mksource: writes a sample update source into a folder, or a series
// of versions of one pattern package as one source per version.
#include "samples.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// The text starts with "or:" because it continues the output of usage(), which is printed first.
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
          "usage: zourelay_mksource [--no-patterns] [--components N [--size BYTES]] FOLDER\n"
          "Writes a sample update source: FOLDER/server.ini and FOLDER/packages/*.zip.\n"
          "  --no-patterns    leave out the pattern components (klass 3, klass 22 type 2213)\n"
          "  --components N   one product with N pattern components instead of the samples\n"
          "  --size BYTES     payload bytes in each of those N packages\n");
}

// Accepts text only if strtoull consumes it completely: "12k" fails because end stops at the k,
// and an empty string fails too. On failure out keeps its previous value.
static bool number(const char *text, size_t &out) {
  char *end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so a stale value would
  // reject a good number.
  errno = 0;
  unsigned long long v = strtoull(text, &end, 10);
  // strtoull accepts a leading minus and wraps the result to a huge unsigned value, hence the
  // separate test for it.
  if (errno || !*text || *end || text[0] == '-') return false;
  out = size_t(v);
  return true;
}

// Exit status is 0 on success or help, 1 when writing the source fails and 2 for a bad command
// line.
int main(int argc, char **argv) {
  zourelay::samples::SampleOptions options;
  zourelay::samples::SeriesOptions series;
  const char *folder = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
      usage(stdout);
      seriesUsage(stdout);
      return 0;
    } else if (!strcmp(argv[i], "--series") && i + 1 < argc) {
      // ++i consumes the value, so the loop does not take it for the folder. When the value is
      // missing, the i + 1 < argc test fails and the option ends in the usage branch below. Zero
      // is refused because a nonzero count is what selects series mode after the loop.
      if (!number(argv[++i], series.versions) || series.versions == 0) {
        fprintf(stderr, "zourelay_mksource: --series needs a positive number\n");
        return 2;
      }
    } else if (!strcmp(argv[i], "--change") && i + 1 < argc) {
      char *end = nullptr;
      double percent = strtod(argv[++i], &end);
      // The range test is written as a negation so that "nan", which strtod parses, is refused as
      // well: every comparison with it is false.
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
      // Zero is allowed here, unlike for the counts; in series mode it means the default size.
      if (!number(argv[++i], options.packageBytes)) {
        fprintf(stderr, "zourelay_mksource: --size needs a number\n");
        return 2;
      }
    } else if (argv[i][0] == '-' || folder) {
      // Reached by an unknown option, an option lacking its value, or a second folder.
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
  std::string error;
  if (series.versions) {
    // Checked after the loop so that the order of the options does not matter: a series cannot be
    // combined with --components or --no-patterns.
    if (options.bulkCount || !options.patterns) {
      usage(stderr);
      seriesUsage(stderr);
      return 2;
    }
    // --size is parsed before the mode is known and lands in options, so a series has to copy it
    // over. Zero or no --size leaves the default of the series in place.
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
