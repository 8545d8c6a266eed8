/*
 * throttle_host.c: a minimal caller of libqtnthrottle.
 *
 * Build:  cc -o throttle_host throttle_host.c $(pkg-config --cflags --libs qtnthrottle)
 * Run:    ./throttle_host DIR/     (an existing folder, with its trailing "/")
 *
 * Before storing a quarantine copy of a file, ask query_copy_file() about it:
 * the answer says whether the copy is missing (store it), present and recent
 * (skip it) or present and due for renewal (store it again), and hands back
 * the copy's name. The caller stores the copy itself as DIR/<name>.qtn; the
 * library keeps only the 16-byte meta file DIR/<name>.meta. The library takes
 * SHA-1 from libcrypto, which pkg-config links into this program.
 * Exits 0 when the copy is first missing, then recent.
 */
#include <qtnthrottle.h>
#include <stdio.h>
#include <string.h>

static int query(const char *dir, char name[totalCopyNameByteLen]) {
  /* The file's description: two SHA-1 digests of its contents, a kind (0 to
   * 4) and a label of at most 64 bytes. All four make the copy name. */
  unsigned char digest1[20], digest2[20];
  unsigned long size = totalCopyNameByteLen; /* in: the buffer's size */
  memset(digest1, 0x11, sizeof digest1);
  memset(digest2, 0x22, sizeof digest2);
  /* A meta file at most 60 whole minutes old counts as recent. */
  return query_copy_file(dir, digest1, digest2, 1, "example.exe", 60, &size, name);
}

int main(int argc, char **argv) {
  char name[totalCopyNameByteLen];
  char path[4096];
  FILE *copy;
  int status;

  if (argc != 2) {
    fprintf(stderr, "usage: throttle_host DIR/\n");
    return 2;
  }
  /* No copy yet: QCF_E_QTN_MISSING (an error-class status, see QCF_IS_ERROR),
   * and the meta file now holds the current time. */
  status = query(argv[1], name);
  if (status != QCF_E_QTN_MISSING) {
    fprintf(stderr, "first query: status 0x%08X, expected QCF_E_QTN_MISSING\n", (unsigned)status);
    return 1;
  }
  /* Store the copy under the name the library gave (here an empty file). */
  snprintf(path, sizeof path, "%s%s.qtn", argv[1], name);
  copy = fopen(path, "w");
  if (copy == NULL || fclose(copy) != 0) {
    perror(path);
    return 1;
  }
  /* Within the window: QCF_S_RECENT, nothing to store. After it the answer
   * would be QCF_S_RENEWED and the window would start again. */
  status = query(argv[1], name);
  if (status != QCF_S_RECENT) {
    fprintf(stderr, "second query: status 0x%08X, expected QCF_S_RECENT\n", (unsigned)status);
    return 1;
  }
  printf("throttle_host: copy %s missing, then recent\n", name);
  return 0;
}
