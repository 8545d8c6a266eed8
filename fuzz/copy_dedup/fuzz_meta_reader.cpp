// Feeds arbitrary bytes to the meta-file reader as the content of a meta
// file, with a window taken from the input. Whatever the bytes, the reader
// must answer recent or renew the file to one whole, valid record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "copy_dedup.h"
#include "meta_record.h"
#include "nq_test_temp.h"
#include "qtnthrottle.h"

namespace {
std::string metaPath() {
  static const std::string path = [] {
    const std::string dir = nq_test::MakeTempDir("fuzz_meta");
    if (dir.empty()) abort();
    return dir + "/copy.meta";
  }();
  return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  unsigned long window = 0;
  if (size >= 4) {
    window = static_cast<unsigned long>(data[0]) << 24 | data[1] << 16 | data[2] << 8 | data[3];
    data += 4;
    size -= 4;
  }
  const std::string path = metaPath();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) std::abort();
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fd);

  std::int64_t ts = 0;
  if (size >= copy_dedup::kMetaSize) copy_dedup::unpackMeta(data, ts);

  const int status = copy_dedup::check_meta_file(path.c_str(), window);
  if (status == QCF_S_RENEWED) {
    unsigned char rec[copy_dedup::kMetaSize + 1];
    const int rfd = ::open(path.c_str(), O_RDONLY);
    const ssize_t got = ::read(rfd, rec, sizeof rec);
    ::close(rfd);
    if (got != static_cast<ssize_t>(copy_dedup::kMetaSize) || !copy_dedup::unpackMeta(rec, ts)) std::abort();
  } else if (status != QCF_S_RECENT) {
    std::abort();
  }
  return 0;
}
