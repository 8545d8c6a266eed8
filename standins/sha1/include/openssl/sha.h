/* SHA-1 as a throttle host provides it where no OpenSSL exists for the CPU.
 *
 * The names, the signatures and the layout of SHA_CTX are those of OpenSSL's
 * low-level SHA-1 calls, so a library built against this header runs
 * unchanged in a process that has the real libcrypto, and the other way
 * round. Only the calls libqtnthrottle makes are here. No state is shared
 * between contexts; each context is used by one thread at a time. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SHA_DIGEST_LENGTH 20
#define SHA_LBLOCK 16
#define SHA_CBLOCK (SHA_LBLOCK * 4)

typedef unsigned int SHA_LONG;

typedef struct SHAstate_st {
  SHA_LONG h0, h1, h2, h3, h4;
  SHA_LONG Nl, Nh;           /* message length in bits, low and high words */
  SHA_LONG data[SHA_LBLOCK]; /* the pending partial block, as bytes */
  unsigned int num;          /* bytes pending in data */
} SHA_CTX;

/* Each returns 1. */
int SHA1_Init(SHA_CTX *c);
int SHA1_Update(SHA_CTX *c, const void *data, size_t len);
int SHA1_Final(unsigned char *md, SHA_CTX *c);

#ifdef __cplusplus
}
#endif
