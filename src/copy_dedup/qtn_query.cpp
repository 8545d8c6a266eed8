// qtn_query: asks the quarantine copy throttle about one copy from the shell.
//
//   qtn_query DIR DIGEST1 DIGEST2 KIND LABEL MINUTES
//
// Prints the status name and the copy name; exits 0 for a success status, 1
// for an error status, 2 for malformed arguments.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qtnthrottle.h"

namespace {

// Only the digit strings are checked in this program. The KIND and LABEL limits are enforced by
// query_copy_file, so KIND 5 parses as a number, comes back as QCF_E_INVALID_PARAMETER and exits
// 1, not 2.
const char kUsage[] =
    "usage: qtn_query DIR DIGEST1 DIGEST2 KIND LABEL MINUTES\n"
    "\n"
    "Asks whether the quarantine copy described by two SHA-1 digests, a kind and\n"
    "a label is missing, recent or due for renewal, and prints its copy name.\n"
    "\n"
    "  DIR      folder prefix of the copy and meta files (end it with '/')\n"
    "  DIGEST1  20 bytes as 40 hexadecimal digits\n"
    "  DIGEST2  20 bytes as 40 hexadecimal digits\n"
    "  KIND     0 to 4\n"
    "  LABEL    at most 64 bytes\n"
    "  MINUTES  a meta file at most this many minutes old counts as recent\n"
    "\n"
    "Output: STATUS COPYNAME. Exit status 0 for success, 1 for an error status,\n"
    "2 for malformed arguments.\n";

struct StatusName {
  int status;
  const char *name;
};

// Holds the statuses query_copy_file can return. QCF_S_META_WRITTEN is left out because the query
// turns it into QCF_S_RENEWED or QCF_E_QTN_MISSING before returning.
const StatusName kStatusNames[] = {
    {QCF_S_RECENT, "QCF_S_RECENT"},
    {QCF_S_RENEWED, "QCF_S_RENEWED"},
    {QCF_E_QTN_MISSING, "QCF_E_QTN_MISSING"},
    {QCF_E_INVALID_PARAMETER, "QCF_E_INVALID_PARAMETER"},
    {QCF_E_DIGEST_FAILED, "QCF_E_DIGEST_FAILED"},
    {QCF_E_BUFFER_TOO_SMALL, "QCF_E_BUFFER_TOO_SMALL"},
    {QCF_E_META_WRITE_FAILED, "QCF_E_META_WRITE_FAILED"},
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length test comes first and keeps index 2 * i + 1 at 39 or below. "7F" gives 7 << 4 | 15 =
// 127. On false, out may be partly filled.
bool parseDigest(const char *text, unsigned char out[20]) {
  if (std::strlen(text) != 40) return false;
  for (int i = 0; i < 20; ++i) {
    const int hi = hexValue(text[2 * i]);
    const int lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

bool parseUnsigned(const char *text, unsigned long &out) {
  // strtoul itself would skip leading spaces and accept a sign, turning "-1" into a huge value, so
  // the first character must be a digit. This also rejects an empty argument.
  if (*text < '0' || *text > '9') return false;
  // strtoul reports overflow through errno but never clears it, so an older error would otherwise
  // look like one.
  errno = 0;
  char *end = nullptr;
  out = std::strtoul(text, &end, 10);
  // "12x" stops at the x and is refused.
  return errno == 0 && *end == '\0';
}

int usageError(const char *what, const char *value) {
  std::fprintf(stderr, "qtn_query: %s: '%s'\n", what, value);
  std::fprintf(stderr, "Try 'qtn_query --help'.\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 7) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  unsigned char digest1[20], digest2[20];
  unsigned long kind = 0, minutes = 0;
  if (!parseDigest(argv[2], digest1)) return usageError("DIGEST1 must be 40 hexadecimal digits", argv[2]);
  if (!parseDigest(argv[3], digest2)) return usageError("DIGEST2 must be 40 hexadecimal digits", argv[3]);
  if (!parseUnsigned(argv[4], kind)) return usageError("KIND must be a number", argv[4]);
  if (!parseUnsigned(argv[6], minutes)) return usageError("MINUTES must be a number", argv[6]);

  char name[totalCopyNameByteLen];
  unsigned long size = sizeof name;
  const int status = query_copy_file(argv[1], digest1, digest2, kind, argv[5], minutes, &size, name);

  const char *status_name = "unknown status";
  for (const StatusName &s : kStatusNames) {
    if (s.status == status) status_name = s.name;
  }
  // These statuses are returned before query_copy_file fills the name buffer, so name is still
  // uninitialised here. With the other statuses, a failed meta write included, the name has been
  // copied and can be printed.
  if (status == QCF_E_INVALID_PARAMETER || status == QCF_E_BUFFER_TOO_SMALL || status == QCF_E_DIGEST_FAILED) {
    std::printf("%s\n", status_name);
  } else {
    std::printf("%s %s\n", status_name, name);
  }
  return QCF_IS_ERROR(status) ? 1 : 0;
}
