// query_copy_file: names a quarantine copy by SHA-1 and keeps its meta file.
//
// No state and no locks. Meta files are rewritten in place at offset 0 and
// then cut to 16 bytes: a concurrent reader sees either a whole record or one
// whose check value fails, and renews it. (Truncating first would make ext4
// flush on close, and a temporary file with a rename costs far more, for the
// same 16 bytes left behind.)
//
// Both files are opened without blocking and must be regular files: a FIFO
// planted in the folder would otherwise hang the caller in open() or read().
// A meta path is never followed through a symlink and never written when the
// file has another name (a hard link), so the record cannot be written into
// another file; new meta files are made 0644 less the umask, so nobody but
// their owner can plant a record in them.
//
// No fsync: the meta file is written on the hot path (every query for a
// missing copy, every renewal), where an fsync would cost far more than the
// whole query. A record that power loss leaves lost, empty or torn fails its
// check value and is renewed by the next query, which costs one early
// renewal of the copy and nothing else. Against a killed caller the 16 bytes
// go in one pwrite at offset 0, so a reader finds the old record or the new
// one (a file killed between its creation and that write is empty, read as no
// record at all).
#include "copy_dedup.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/sha.h>

#include "meta_record.h"
#include "nq_sysio.h"
#include "qtnthrottle.h"

#define QCF_EXPORT extern "C" __attribute__((visibility("default")))

namespace copy_dedup {
namespace {

constexpr std::size_t kDigestLen = 20;
constexpr std::size_t kNameLen = 2 * kDigestLen;
constexpr std::size_t kMaxLabel = 64;
constexpr unsigned long kMaxKind = 4;

// Opens path without blocking (O_NONBLOCK does not change how a regular file
// is read or written) and keeps the descriptor only for a regular file (with
// `oneLink`, one with no other name).
nq::UniqueFd openRegular(const char *path, int flags, mode_t mode = 0, bool oneLink = false) {
  nq::UniqueFd fd(nq::OpenRetry(path, flags | O_NONBLOCK | O_CLOEXEC, mode));
  struct stat st;
  if (fd.valid() && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (oneLink && st.st_nlink != 1)))
    fd.reset();
  return fd;
}

bool canOpenForReading(const char *path) { return openRegular(path, O_RDONLY).valid(); }

std::int64_t nowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

void get_sha1_string(const unsigned char digest[20], char out[41]) {
  static const char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < kDigestLen; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  out[kNameLen] = '\0';
}

std::uint32_t get_elapsed_time_in_minute(std::int64_t timestamp, std::int64_t now) {
  const double minutes =
      std::trunc(std::difftime(static_cast<std::time_t>(now), static_cast<std::time_t>(timestamp)) / 60.0);
  // Reduce modulo 2^32 in floating point: converting a negative or huge
  // double straight to an unsigned integer is undefined.
  constexpr double kTwo32 = 4294967296.0;
  double wrapped = std::fmod(minutes, kTwo32);
  if (wrapped < 0) wrapped += kTwo32;
  return static_cast<std::uint32_t>(wrapped);
}

int write_meta_file(const char *meta_path, std::int64_t timestamp) {
  unsigned char record[kMetaSize];
  packMeta(timestamp, record);
  nq::UniqueFd fd = openRegular(meta_path, O_WRONLY | O_CREAT | O_NOFOLLOW, 0644, true);
  if (!fd.valid()) return QCF_E_META_WRITE_FAILED;
  int status = QCF_E_META_WRITE_FAILED;
  if (nq::PWriteAll(fd.get(), record, kMetaSize, 0) && ::ftruncate(fd.get(), kMetaSize) == 0) {
    status = QCF_S_META_WRITTEN;
  }
  if (!fd.close()) status = QCF_E_META_WRITE_FAILED;
  return status;
}

int create_meta_file(const char *meta_path) { return write_meta_file(meta_path, nowSeconds()); }

int check_meta_file(const char *meta_path, unsigned long expire_minutes) {
  nq::UniqueFd fd = openRegular(meta_path, O_RDONLY | O_NOFOLLOW);
  if (fd.valid()) {
    unsigned char record[kMetaSize];
    const ssize_t got = nq::ReadFull(fd.get(), record, kMetaSize);
    fd.reset();
    std::int64_t timestamp = 0;
    if (got == static_cast<ssize_t>(kMetaSize) && unpackMeta(record, timestamp) &&
        get_elapsed_time_in_minute(timestamp, nowSeconds()) <= expire_minutes) {
      return QCF_S_RECENT;
    }
  }
  const int written = create_meta_file(meta_path);
  return QCF_IS_ERROR(written) ? written : QCF_S_RENEWED;
}

int _query_copy_file(const char *qtn_path, const char *meta_path, unsigned long expire_minutes) {
  if (canOpenForReading(qtn_path)) return check_meta_file(meta_path, expire_minutes);
  const int written = create_meta_file(meta_path);
  return QCF_IS_ERROR(written) ? written : QCF_E_QTN_MISSING;
}

}  // namespace copy_dedup

QCF_EXPORT int query_copy_file(const char *qtn_dir, const unsigned char *digest1, const unsigned char *digest2,
                               unsigned long kind, const char *label, unsigned long expire_minutes,
                               unsigned long *name_buf_size, char *name_buf) {
  using namespace copy_dedup;
  if (!qtn_dir || !digest1 || !digest2 || !label || !name_buf_size) return QCF_E_INVALID_PARAMETER;
  if (kind > kMaxKind) return QCF_E_INVALID_PARAMETER;
  if (!name_buf || *name_buf_size < totalCopyNameByteLen) {
    *name_buf_size = totalCopyNameByteLen;
    return QCF_E_BUFFER_TOO_SMALL;
  }
  const std::size_t label_len = ::strnlen(label, kMaxLabel + 1);
  if (label_len > kMaxLabel) return QCF_E_INVALID_PARAMETER;

  // The kind is hashed as a 64-bit big-endian integer so that the copy name
  // is the same on every CPU.
  unsigned char kind_be[8];
  const auto kind64 = static_cast<std::uint64_t>(kind);
  for (int i = 0; i < 8; ++i) kind_be[i] = static_cast<unsigned char>(kind64 >> (56 - 8 * i));

  SHA_CTX ctx;
  unsigned char digest[SHA_DIGEST_LENGTH];
  if (SHA1_Init(&ctx) != 1 || SHA1_Update(&ctx, digest1, kDigestLen) != 1 ||
      SHA1_Update(&ctx, digest2, kDigestLen) != 1 || SHA1_Update(&ctx, kind_be, sizeof kind_be) != 1 ||
      SHA1_Update(&ctx, label, label_len) != 1 || SHA1_Final(digest, &ctx) != 1) {
    return QCF_E_DIGEST_FAILED;
  }

  char name[kNameLen + 1];
  get_sha1_string(digest, name);

  int status;
  try {
    std::string path(qtn_dir);
    path.append(name, kNameLen);
    const std::size_t stem = path.size();
    path.append(".meta");
    std::string qtn_path(path, 0, stem);
    qtn_path.append(".qtn");
    status = _query_copy_file(qtn_path.c_str(), path.c_str(), expire_minutes);
  } catch (...) {
    // Out of memory for the paths: no meta file could be written.
    status = QCF_E_META_WRITE_FAILED;
  }

  std::memcpy(name_buf, name, kNameLen + 1);
  return status;
}
