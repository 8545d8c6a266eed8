/*
 * qtnthrottle.h: the quarantine copy throttle, libqtnthrottle.
 *
 * Before storing a quarantine copy of a file, a caller asks query_copy_file
 * whether a copy of it is missing, present and recent, or present and due for
 * renewal. The copy is named by a SHA-1 digest of the file's description; the
 * library keeps a 16-byte meta file beside each copy holding the time of its
 * last renewal, and hands the copy name back so the caller can store the copy
 * itself under <qtn_dir><name>.qtn. The library never creates, reads or
 * deletes ".qtn" files; it writes only ".meta" files.
 *
 * SHA-1 (SHA1_Init, SHA1_Update, SHA1_Final) comes from the loading process:
 * link libcrypto into the program that loads this library.
 *
 * Thread-safety: no state and no locks; call from any thread. Concurrent
 * callers on one copy name may each rewrite its meta file; a reader only ever
 * accepts a whole record (a torn one fails its check value and is renewed).
 */
#ifndef QTNTHROTTLE_H
#define QTNTHROTTLE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes: bits 31-30 are the severity (00 success, 11 error). */
#define QCF_S_META_WRITTEN ((int)0x20000000)
#define QCF_S_QTN_PRESENT ((int)0x20000001)
#define QCF_S_RECENT ((int)0x20000002)      /* copy present, meta within the window */
#define QCF_S_RENEWED ((int)0x20000003)     /* copy present, meta rewritten with the current time */
#define QCF_E_QTN_MISSING ((int)0xE0000001) /* no copy; meta written with the current time */
#define QCF_E_INVALID_PARAMETER ((int)0xE0000003)
#define QCF_E_DIGEST_FAILED ((int)0xE0000005)
#define QCF_E_BUFFER_TOO_SMALL ((int)0xE0000006) /* *name_buf_size now holds the size needed */
#define QCF_E_META_WRITE_FAILED ((int)0xE0000007)

/* A status is an error exactly when its top two bits are both set. */
#define QCF_IS_ERROR(status) ((((unsigned int)(status)) >> 30) == 3u)

/* The smallest name_buf accepted. Only the 40 characters and a zero are written. */
#define totalCopyNameByteLen 46UL

/*
 * qtn_dir         directory prefix, joined as it stands (end it with "/")
 * digest1/2       20 bytes each
 * kind            0 to 4
 * label           zero-terminated, at most 64 bytes before the zero
 * expire_minutes  a meta file at most this many whole minutes old is recent
 * name_buf_size   in: size of name_buf; set to 46 when name_buf is null or smaller
 * name_buf        receives the 40 upper-case hex characters and a zero
 */
int query_copy_file(const char *qtn_dir, const unsigned char *digest1, const unsigned char *digest2,
                    unsigned long kind, const char *label, unsigned long expire_minutes,
                    unsigned long *name_buf_size, char *name_buf);

#ifdef __cplusplus
}
#endif

#endif
