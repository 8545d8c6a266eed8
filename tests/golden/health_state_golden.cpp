// Prints the "health_state" files the engine writes for a fixed set of states
// and fail-open masks, their bytes in hex, and what it reads back from a set
// of files of other lengths and counts. A golden test compares the output
// with health_state.txt beside it, made by a native run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

#include "golden_io.h"

#include "hc_state_file.h"
#include "nq_test_temp.h"

namespace {

using golden::hex;
using golden::readFile;

std::string unhex(const std::string &text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  }
  return out;
}

// What readStateFile answers, with the state bytes it filled in.
std::string readBack() {
  uint8_t states[2] = {0xEE, 0xEE};
  const int n = readStateFile(states);
  char out[32];
  std::snprintf(out, sizeof out, "%d %02x %02x", n, states[0], states[1]);
  return out;
}

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "health_state_golden: %s\n", what);
  std::exit(1);
}

}  // namespace

int main() {
  const std::string dir = nq_test::MakeTempDir("hc_golden");
  if (dir.empty() || ::chdir(dir.c_str()) != 0) fail("cannot make a temporary folder");

  std::printf("# \"health_state\": files written (states, fail-open mask), and files read back.\n");
  const struct {
    uint8_t states[2];
    uint32_t mask;
  } writes[] = {
      {{0, 0}, 0},
      {{1, 0}, 1},
      {{0, 1}, 0x80000000u},
      {{1, 1}, 0xDEADBEEFu},
      {{0xFF, 0x80}, 0xFFFFFFFFu},
      {{2, 7}, 0x00010203u},
  };
  for (const auto &w : writes) {
    if (writeStateFile(w.states, w.mask) != 0) fail("writeStateFile failed");
    std::printf("write %02x %02x %08x -> %s read %s\n", w.states[0], w.states[1], static_cast<unsigned>(w.mask),
                hex(readFile(kStateFileName)).c_str(), readBack().c_str());
  }

  // Files as another writer, or a cut or damaged one, may leave them.
  const char *files[] = {
      "00000002010100000000", "000000020001", "0000000101", "00000000",     "000000030102030000000000",
      "0000000201",           "000000",       "",           "ffffffff0101", "0000000100000000",
  };
  for (const char *file : files) {
    std::ofstream(kStateFileName, std::ios::binary | std::ios::trunc) << unhex(file);
    std::printf("read %s -> %s\n", *file ? file : "-", readBack().c_str());
  }
  ::unlink(kStateFileName);
  if (::chdir("/") != 0 || ::rmdir(dir.c_str()) != 0) fail("cannot remove the temporary folder");
  return 0;
}
