// Prints the copy names and meta files the throttle makes for a fixed set of
// inputs, the files' bytes in hex. A golden test compares the output with
// copy_dedup.txt beside it, made by a native run: the same text on every
// CPU shows that names and files are the same bytes everywhere.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include <unistd.h>

#include "golden_io.h"

#include "copy_dedup.h"
#include "meta_record.h"
#include "qtnthrottle.h"
#include "nq_test_temp.h"

namespace {

using golden::hex;
using golden::readFile;

std::string digest(unsigned char first, unsigned char step) {
  std::string d(20, '\0');
  for (int i = 0; i < 20; ++i) d[i] = static_cast<char>(first + step * i);
  return d;
}

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "copy_dedup_golden: %s\n", what);
  std::exit(1);
}

// One copy's name from the library, and its answers before and after the
// copy exists. The meta file written then holds the current time: only its
// size and validity are printed.
void printCopy(const std::string &dir, const std::string &d1, const std::string &d2, unsigned long kind,
               const std::string &label) {
  char name[totalCopyNameByteLen];
  unsigned long size = sizeof name;
  const auto *p1 = reinterpret_cast<const unsigned char *>(d1.data());
  const auto *p2 = reinterpret_cast<const unsigned char *>(d2.data());
  const int first = query_copy_file(dir.c_str(), p1, p2, kind, label.c_str(), 10, &size, name);
  if (first != QCF_E_QTN_MISSING) fail("a new copy was not reported missing");
  const std::string meta = readFile(dir + name + ".meta");
  std::int64_t ts = 0;
  const bool valid = meta.size() == copy_dedup::kMetaSize &&
                     copy_dedup::unpackMeta(reinterpret_cast<const unsigned char *>(meta.data()), ts) &&
                     std::llabs(ts - static_cast<std::int64_t>(std::time(nullptr))) < 120;
  std::ofstream(dir + name + ".qtn").put('x');
  const int second = query_copy_file(dir.c_str(), p1, p2, kind, label.c_str(), 10, &size, name);
  std::printf("copy %s %s %lu %s -> %s %08x %08x meta %zu bytes %s\n", hex(d1).c_str(), hex(d2).c_str(), kind,
              hex(label).c_str(), name, static_cast<unsigned>(first), static_cast<unsigned>(second), meta.size(),
              valid ? "current" : "WRONG");
}

void printMeta(const std::string &dir, std::int64_t timestamp) {
  const std::string path = dir + "fixed.meta";
  if (copy_dedup::write_meta_file(path.c_str(), timestamp) != QCF_S_META_WRITTEN) fail("write_meta_file failed");
  const std::string meta = readFile(path);
  std::int64_t back = 0;
  const bool valid = meta.size() == copy_dedup::kMetaSize &&
                     copy_dedup::unpackMeta(reinterpret_cast<const unsigned char *>(meta.data()), back);
  std::printf("meta %" PRId64 " -> %s read %s %" PRId64 "\n", timestamp, hex(meta).c_str(),
              valid ? "valid" : "invalid", back);
}

}  // namespace

int main() {
  const std::string made = nq_test::MakeTempDir("qtn_golden");
  if (made.empty()) fail("cannot make a temporary folder");
  const std::string dir = made + "/";

  std::printf("# libqtnthrottle: copy names, answers (missing, then recent) and meta files.\n");
  const std::string zero(20, '\0'), ones(20, '\xff');
  const std::string counting = digest(0x00, 1), upper = digest(0x14, 1), odd = digest(0x81, 0x35);
  printCopy(dir, counting, upper, 3, "sample.exe");
  for (unsigned long kind = 0; kind <= 4; ++kind) printCopy(dir, zero, zero, kind, "");
  printCopy(dir, ones, zero, 1, "a");
  printCopy(dir, zero, ones, 1, "a");
  printCopy(dir, odd, counting, 2,
            "\xc3\x9cnic\xc3\xb8"
            "de \xff\x80 label");
  printCopy(dir, odd, odd, 4, std::string(64, 'L'));

  const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  for (std::int64_t ts : {std::int64_t{0}, std::int64_t{1}, std::int64_t{-1}, std::int64_t{1700000000},
                          std::int64_t{0x7FFFFFFF}, std::int64_t{0x80000000}, std::int64_t{0x100000000},
                          std::int64_t{0x0123456789ABCDEF}, std::int64_t{-0x0123456789ABCDEF}, kMin, kMax}) {
    printMeta(dir, ts);
  }
  nq_test::RemoveTree(dir);
  return 0;
}
