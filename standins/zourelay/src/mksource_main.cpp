// zourelay_mksource: writes a sample update source into a folder.
#include "samples.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static void usage(FILE *to) {
  fprintf(to,
          "usage: zourelay_mksource [--no-patterns] [--components N [--size BYTES]] FOLDER\n"
          "Writes a sample update source: FOLDER/server.ini and FOLDER/packages/*.zip.\n"
          "  --no-patterns    leave out the pattern components (klass 3, klass 22 type 2213)\n"
          "  --components N   one product with N pattern components instead of the samples\n"
          "  --size BYTES     payload bytes in each of those N packages\n");
}

static bool number(const char *text, size_t &out) {
  char *end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(text, &end, 10);
  if (errno || !*text || *end || text[0] == '-') return false;
  out = size_t(v);
  return true;
}

int main(int argc, char **argv) {
  zourelay::samples::SampleOptions options;
  const char *folder = nullptr;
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
  std::string error;
  if (!zourelay::samples::writeSampleSource(folder, options, &error)) {
    fprintf(stderr, "zourelay_mksource: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
