/*
 * throttle_host: a C program built against the installed libqtnthrottle-dev.
 * In the folder DIR/ it asks twice for the same copy: first the copy is
 * missing (the meta file is written), then, with the copy stored as a caller
 * would, it is recent. Exit 0 when both answers and the copy name are right.
 */
#include <ctype.h>
#include <qtnthrottle.h>
#include <stdio.h>
#include <string.h>

static int query(const char *dir, char *name) {
  unsigned char digest1[20], digest2[20];
  unsigned long size = totalCopyNameByteLen;
  memset(digest1, 0x11, sizeof digest1);
  memset(digest2, 0x22, sizeof digest2);
  return query_copy_file(dir, digest1, digest2, 1, "package-test", 60, &size, name);
}

int main(int argc, char **argv) {
  char name[totalCopyNameByteLen];
  char path[4096];
  FILE *copy;
  size_t i;
  int status;

  if (argc != 2) {
    fprintf(stderr, "usage: throttle_host DIR/\n");
    return 2;
  }
  status = query(argv[1], name);
  if (status != QCF_E_QTN_MISSING) {
    fprintf(stderr, "first query: status 0x%08X, expected QCF_E_QTN_MISSING\n", (unsigned)status);
    return 1;
  }
  for (i = 0; i < 40; ++i) {
    if (!isxdigit((unsigned char)name[i]) || islower((unsigned char)name[i])) break;
  }
  if (i != 40 || name[40] != '\0') {
    fprintf(stderr, "copy name \"%s\" is not 40 upper-case hex digits\n", name);
    return 1;
  }
  snprintf(path, sizeof path, "%s%s.qtn", argv[1], name);
  copy = fopen(path, "w");
  if (copy == NULL || fclose(copy) != 0) {
    perror(path);
    return 1;
  }
  status = query(argv[1], name);
  if (status != QCF_S_RECENT) {
    fprintf(stderr, "second query: status 0x%08X, expected QCF_S_RECENT\n", (unsigned)status);
    return 1;
  }
  printf("throttle_host: copy %s missing, then recent\n", name);
  return 0;
}
