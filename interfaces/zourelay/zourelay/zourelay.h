/*
 * zourelay.h: interface of the update relay library.
 *
 * The library keeps an update repository (a folder) and fills it from download
 * sources. Every call works on a context opened for one repository; a context
 * belongs to one thread at a time. Event callbacks run on the thread that made
 * the call, before the call returns.
 *
 * Ownership: what the caller passes stays the caller's; the information a call
 * hands back is the library's and is released with ZOURELAY_DestroyData.
 *
 * Wide strings are NUL-terminated wchar_t (4 bytes). Paths are passed one wide
 * character per byte of the file-system name; a character's low 8 bits are the
 * byte.
 */
#ifndef ZOURELAY_ZOURELAY_H
#define ZOURELAY_ZOURELAY_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ZOURELAY_API __attribute__((visibility("default")))
#else
#define ZOURELAY_API
#endif

/* Above 0: success. 0 and below: failure. */
typedef int32_t ZOURELAY_Status;

enum {
  ZOURELAY_OK = 1,
  ZOURELAY_OK_NOTHING_TO_DO = 2,
  ZOURELAY_E_ARGUMENT = -1,
  ZOURELAY_E_NOT_STARTED = -2,
  ZOURELAY_E_NO_REPOSITORY = -3,
  ZOURELAY_E_MEMORY = -4,
  ZOURELAY_E_SOURCE_NOT_FOUND = -5,
  ZOURELAY_E_BAD_DESCRIPTION = -6,
  ZOURELAY_E_PACKAGE_MISSING = -7,
  ZOURELAY_E_SIZE_MISMATCH = -8,
  ZOURELAY_E_DIGEST_MISMATCH = -9,
  ZOURELAY_E_BUSY = -10,
  ZOURELAY_E_WRITE = -11,
  ZOURELAY_E_CANCELLED = -12,
  ZOURELAY_E_NO_COMPONENT = -13,
  ZOURELAY_E_BAD_PACKAGE = -14,
  ZOURELAY_E_UNSAFE_ENTRY = -15,
  ZOURELAY_E_EXTRACT = -16,
  ZOURELAY_E_UNSUPPORTED_SOURCE = -17,
  ZOURELAY_E_NO_USABLE_SOURCE = -18,
  /* Sources on web servers. */
  ZOURELAY_E_TLS = -19,              /* certificate or host name not verified */
  ZOURELAY_E_PROXY = -20,            /* proxy refused, unreachable or wants credentials */
  ZOURELAY_E_TIMEOUT = -21,          /* no connection or no data in time */
  ZOURELAY_E_HTTPS_REQUIRED = -22,   /* plain HTTP where httpslevel allows only HTTPS */
  ZOURELAY_E_SIGNATURE = -23,        /* server.ini.sig missing or not by a trusted key */
  ZOURELAY_E_STALE_DESCRIPTION = -24 /* signed description expired or older than accepted */
};

/* Messages fit this many wide characters, terminator included. */
#define ZOURELAY_MESSAGE_LENGTH 64

typedef struct ZOU_Version {
  uint64_t major;
  uint64_t minor; /* ten-thousandths: 1.5 is minor 5000 */
  uint64_t build;
  uint64_t revision;
} ZOU_Version;

/* A product or a component. -1 in language, platform, region, oem: not given. */
typedef struct ZOURELAY_EntityItem {
  int32_t klass;
  int32_t type;
  int32_t language;
  int32_t platform;
  int32_t region;
  int32_t oem;
  ZOU_Version version;
} ZOURELAY_EntityItem;

/* A product and the components asked for; null and 0 ask for all of them. */
typedef struct ZOURELAY_Product {
  ZOURELAY_EntityItem item;
  ZOURELAY_EntityItem *components;
  uint64_t count;
} ZOURELAY_Product;

typedef struct ZOURELAY_Information {
  ZOURELAY_Product *products;
  uint64_t count;
} ZOURELAY_Information;

typedef struct ZOURELAY_Proxy {
  int32_t type; /* 0 or 1 */
  wchar_t *host;
  uint16_t port;
  wchar_t *user;
  wchar_t *password;
} ZOURELAY_Proxy;

/* url: a folder path, a file:// URL, or an http:// or https:// URL of the
 * folder holding server.ini and packages/; null: an empty source, skipped.
 * proxy: null to go direct (or through the proxy environment variables);
 * type 0 an HTTP proxy, type 1 SOCKS5 (names resolved by the proxy); user
 * and password may be null. */
typedef struct ZOURELAY_Source {
  wchar_t *url;
  uint64_t reserved1; /* 0 */
  uint64_t reserved2; /* 0 */
  ZOURELAY_Proxy *proxy;
} ZOURELAY_Source;

typedef enum ZOURELAY_EventType {
  ZOURELAY_EVENT_DOWNLOAD = 0,
  ZOURELAY_EVENT_PROGRESS = 1,
  ZOURELAY_EVENT_REMOVEBEGIN = 2,
  ZOURELAY_EVENT_REMOVEFAILED = 3,
  ZOURELAY_EVENT_DOWNLOADBEGIN = 4,
  ZOURELAY_EVENT_DOWNLOADEND = 5,
  /* Keeps the type 32 bits wide, so that later event numbers fit. */
  ZOURELAY_EVENT_FORCE_INT32 = 0x7FFFFFFF
} ZOURELAY_EventType;

typedef struct ZOURELAY_EventMessage {
  const wchar_t *information; /* may be null */
  uint64_t total;
  uint64_t finished;
} ZOURELAY_EventMessage;

/*
 * Answers: 1 goes on; 0 stops. For downloadbegin, progress and download, 0
 * cancels the download (the call then fails with ZOURELAY_E_CANCELLED, keeping
 * the packages completed before); for removebegin, 0 keeps the old package.
 * The answers to removefailed and downloadend are not read.
 */
typedef int (*ZOURELAY_EventCallback)(ZOURELAY_EventType type,
                                      const ZOURELAY_EventMessage *message,
                                      void *user);

typedef struct ZOURELAY_Context ZOURELAY_Context;

/* Option ids. Values are stored per context. */
enum {
  ZOURELAY_OPTION_MAXBANDWIDTH = 0, /* bytes per second, 0: no limit */
  ZOURELAY_OPTION_BUILDPATCH = 9,
  ZOURELAY_OPTION_MAXMERGE = 10,
  ZOURELAY_OPTION_DIFFCOUNT = 11,
  ZOURELAY_OPTION_KEEPCOUNT = 12,
  ZOURELAY_OPTION_HTTPSLEVEL = 15,
  ZOURELAY_OPTION_FILE_TYPE_BLACKLIST = 22,
  ZOURELAY_OPTION_CHECK_FILE_TYPE_BLACKLIST = 23,
  /* Web sources: seconds to wait for a connection (default 15), and seconds
   * without a byte received before a transfer is given up (default 30). */
  ZOURELAY_OPTION_CONNECT_TIMEOUT = 30,
  ZOURELAY_OPTION_STALL_TIMEOUT = 31,
  /* Web sources: seconds the description and its signature may take
   * together, retries included (default 120); and the lowest average rate,
   * in bytes per second, a package transfer may keep over the stall window
   * (default 1024; 0: only the stall rule), lowered to half of
   * ZOURELAY_OPTION_MAXBANDWIDTH when that is set. Either ends with
   * ZOURELAY_E_TIMEOUT. */
  ZOURELAY_OPTION_DESCRIPTION_TIMEOUT = 32,
  ZOURELAY_OPTION_MIN_RATE = 33,
  /* Signed sources: how far above the last serial accepted a new one may
   * be (default 2^40); one further is refused with
   * ZOURELAY_E_STALE_DESCRIPTION. */
  ZOURELAY_OPTION_SERIAL_DISTANCE = 34,
  /* The most memory, in bytes, a patch may ask for as its window (default
   * 128 MiB); a patch asking for more gives way to the whole package. */
  ZOURELAY_OPTION_PATCH_WINDOW = 35,
  /* Web sources: 1 lets a source on a public address be redirected to a
   * loopback, link-local or private one (a site mirror); 0 (default)
   * refuses such a redirect with ZOURELAY_E_UNSUPPORTED_SOURCE. */
  ZOURELAY_OPTION_PRIVATE_REDIRECTS = 36
};

/* ZOURELAY_OPTION_HTTPSLEVEL: how much plain HTTP web sources may use.
 * 0 (default): HTTP and HTTPS; 1: server.ini and its signature over HTTPS
 * only, packages (which their digests protect) over either; 2: HTTPS only.
 * HTTPS certificates and host names are always verified, against the
 * system's CA store and the CA certificates in the repository folder's file
 * "trusted-ca.pem", when there is one.
 *
 * Signed descriptions: when the repository folder holds "trusted.pub"
 * (signify public keys), every source's server.ini must come with a
 * server.ini.sig by one of them (else ZOURELAY_E_SIGNATURE), and its serial
 * and expiry must be current (else ZOURELAY_E_STALE_DESCRIPTION). */

ZOURELAY_API ZOURELAY_Status ZOURELAY_Startup(int32_t flags);
ZOURELAY_API ZOURELAY_Status ZOURELAY_Shutdown(void);
ZOURELAY_API ZOURELAY_Status ZOURELAY_GetVersion(ZOU_Version *version);
/* buffer holds ZOURELAY_MESSAGE_LENGTH wide characters. */
ZOURELAY_API ZOURELAY_Status ZOURELAY_GetStatusMessage(wchar_t *buffer, ZOURELAY_Status status);

/* Waits up to 30 s for the repository's lock (flock on the file ".relay/lock"
 * in the repository folder, made by the caller), which the context holds
 * until it is destroyed or its process ends. */
ZOURELAY_API ZOURELAY_Status ZOURELAY_CreateContext(ZOURELAY_Context **context,
                                                     const wchar_t *repository);
ZOURELAY_API void ZOURELAY_DestroyContext(ZOURELAY_Context *context);
ZOURELAY_API ZOURELAY_Status ZOURELAY_SetOption(ZOURELAY_Context *context, int32_t id,
                                                 int64_t value);
ZOURELAY_API ZOURELAY_Status ZOURELAY_SetStringOption(ZOURELAY_Context *context, int32_t id,
                                                       const wchar_t *value);
ZOURELAY_API ZOURELAY_Status ZOURELAY_SubscribeEvent(ZOURELAY_Context *context,
                                                      ZOURELAY_EventType type,
                                                      ZOURELAY_EventCallback callback,
                                                      void *user);

/* What the sources offer for the products (no products: everything). Empty
 * sources are skipped; given no source at all, the repository itself answers;
 * given only empty ones, the call fails with ZOURELAY_E_NO_USABLE_SOURCE. */
ZOURELAY_API ZOURELAY_Status ZOURELAY_GetInformation(ZOURELAY_Context *context,
                                                      const ZOURELAY_Product *products,
                                                      uint64_t productCount,
                                                      const ZOURELAY_Source *sources,
                                                      uint64_t sourceCount,
                                                      ZOURELAY_Information **information);
/* Copies the selected packages into the repository (no products: everything
 * the sources offer, as for ZOURELAY_GetInformation) and answers what the
 * repository now holds of them. */
ZOURELAY_API ZOURELAY_Status ZOURELAY_Duplicate(ZOURELAY_Context *context,
                                                 const ZOURELAY_Product *products,
                                                 uint64_t productCount,
                                                 const ZOURELAY_Source *sources,
                                                 uint64_t sourceCount,
                                                 ZOURELAY_Information **information);
/* Why the context's last call failed, where the status alone does not say
 * (which signature fault, a signing key refused): buffer holds
 * ZOURELAY_DETAIL_LENGTH wide characters; empty when there is nothing to add. */
#define ZOURELAY_DETAIL_LENGTH 256
ZOURELAY_API ZOURELAY_Status ZOURELAY_GetContextMessage(const ZOURELAY_Context *context, wchar_t *buffer);

/* Drops what the repository keeps of one source (url spelt as for
 * ZOURELAY_Source): its validators, its kept description and the serials it
 * and its signing key reached, so that an operator who has checked the source
 * can let an edition through that the serial rules refuse. Needs a context
 * that holds the repository's lock (else ZOURELAY_E_WRITE). */
ZOURELAY_API ZOURELAY_Status ZOURELAY_ForgetSource(ZOURELAY_Context *context, const wchar_t *url);
ZOURELAY_API void ZOURELAY_DestroyData(ZOURELAY_Information *information);

/* Told about each file ZOURELAY_Verify checks: its name inside "packages/"
 * and ZOURELAY_OK, or ZOURELAY_E_PACKAGE_MISSING, ZOURELAY_E_SIZE_MISMATCH
 * or ZOURELAY_E_DIGEST_MISMATCH. */
typedef void (*ZOURELAY_VerifyCallback)(const wchar_t *file, ZOURELAY_Status status, void *user);

/* Reads every package and patch the repository records and checks its size
 * and SHA-256 against the record, whatever the repository remembers of
 * files that looked unchanged (downloads trust a package whose stat data
 * are those of the file they checked; this call trusts nothing). callback
 * may be null. Answers ZOURELAY_OK when every file matches, else the status
 * of the first that does not (ZOURELAY_E_BAD_DESCRIPTION when the records
 * can't be read). */
ZOURELAY_API ZOURELAY_Status ZOURELAY_Verify(ZOURELAY_Context *context, ZOURELAY_VerifyCallback callback,
                                              void *user);
ZOURELAY_API ZOURELAY_Status ZOURELAY_ExportComponent(ZOURELAY_Context *context,
                                                       const ZOURELAY_EntityItem *component,
                                                       const wchar_t *destination);

#ifdef __cplusplus
}
#endif

#endif /* ZOURELAY_ZOURELAY_H */
