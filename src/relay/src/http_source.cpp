// Sources on web servers (http:// and https://), on libcurl.
//
// One easy handle per source, reused for its description and every package,
// so the connection stays open. HTTPS is always verified against the system's
// CA store; the repository folder may add CA certificates in the file
// "trusted-ca.pem". Redirects: at most kMaxRedirects, to http or https only
// (https only where httpslevel asks for it). Transient failures (a connection
// reset, a body cut short, 5xx, 429) are tried again a few times with a
// growing pause, or the pause that Retry-After asks for, within bounds.
//
// Deadlines: the description and its signature together within one overall
// time; a package at no less than a minimum average rate over the stall
// window. Redirects from a source on a public address may not lead to a
// loopback, link-local or private one (unless an option allows it).
//
// Proxy credentials go to libcurl only (its proxy user and password
// options): they are never put in a URL, a message or a file, and our copies
// are wiped when the source is closed. libcurl's own copies, and the
// Proxy-Authorization header it builds, are wiped when libcurl frees them,
// where this library initialised libcurl (see wipingFree).
#include "address.h"
#include "context.h"
#include "edition.h"
#include "files.h"
#include "source.h"
#include "source_state.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <malloc.h>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <sys/stat.h>
#include <thread>

namespace zourelay {
namespace {

constexpr long kMaxRedirects = 5;
constexpr int kMaxAttempts = 4;                  // the first try and three more
constexpr long kMaxRetryAfterSeconds = 10;       // a longer Retry-After is not waited out
constexpr uint64_t kMaxIgnoredBody = 64 * 1024;  // of an error page
constexpr long kDefaultConnectTimeout = 15;
constexpr long kDefaultStallTimeout = 30;
constexpr const char *kExtraCaFile = "trusted-ca.pem";
constexpr int64_t kDefaultDescriptionTimeout = 120;
constexpr int64_t kDefaultMinRate = 1024;

// libcurl's memory, wiped as it is freed: it holds the proxy credentials and
// the header it builds from them, and would leave them in freed memory.
void wipingFree(void *p) {
  if (!p) return;
  OPENSSL_cleanse(p, malloc_usable_size(p));
  free(p);
}
void *wipingRealloc(void *p, size_t size) {
  if (!p) return malloc(size);
  if (size == 0) {
    wipingFree(p);
    return nullptr;
  }
  void *q = malloc(size);
  if (!q) return nullptr;
  memcpy(q, p, std::min(size, malloc_usable_size(p)));
  wipingFree(p);
  return q;
}
char *plainStrdup(const char *s) {
  size_t n = strlen(s) + 1;
  char *q = static_cast<char *>(malloc(n));
  if (q) memcpy(q, s, n);
  return q;
}

// What a description or signature request collects.
class TextSink : public Sink {
 public:
  TextSink(std::string &out, size_t limit) : out_(out), limit_(limit) { out_.clear(); }
  bool take(const unsigned char *data, size_t size) override {
    if (out_.size() + size > limit_) {
      tooBig_ = true;
      return false;
    }
    out_.append(reinterpret_cast<const char *>(data), size);
    return true;
  }
  bool restart() override {
    out_.clear();
    tooBig_ = false;
    return true;
  }
  bool tooBig() const { return tooBig_; }

 private:
  std::string &out_;
  size_t limit_;
  bool tooBig_ = false;
};

struct Receiver {
  CURL *easy;
  Sink *sink;
  bool stopped = false;
  uint64_t ignored = 0;
  // The redirect policy: whether the source answered from a public address,
  // and whether a redirect was refused.
  bool allowInternal = false;
  bool refusedRedirect = false;
  std::string location;   // of the last answer that gave one
  uint64_t resumeAt = 0;  // a ranged request: the sink holds this many bytes
  bool started = false;
  bool badRange = false;
};

// Keeps the Location of a redirect: libcurl, following redirects, reports
// none once it has refused to follow one.
size_t onHeader(char *data, size_t size, size_t count, void *user) {
  auto *r = static_cast<Receiver *>(user);
  size_t bytes = size * count;
  if (bytes > 9 && strncasecmp(data, "location:", 9) == 0 && bytes < 8192) {
    std::string value(data + 9, bytes - 9);
    size_t b = value.find_first_not_of(" \t"), e = value.find_last_not_of(" \t\r\n");
    r->location = b == std::string::npos ? std::string() : value.substr(b, e - b + 1);
  }
  return bytes;
}

// Before each request, redirects included, once connected (libcurl 7.80).
int beforeRequest(void *user, char *primaryIp, char *, int, int) {
  auto *r = static_cast<Receiver *>(user);
  long redirects = 0;
  curl_easy_getinfo(r->easy, CURLINFO_REDIRECT_COUNT, &redirects);
  if (redirects == 0) {
    r->allowInternal = r->allowInternal || isInternalAddress(primaryIp);
    return CURL_PREREQFUNC_OK;
  }
  if (!r->allowInternal && isInternalAddress(primaryIp)) {
    r->refusedRedirect = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// Whether a 206 answer continues exactly where the sink stopped.
bool continuesAt(CURL *easy, uint64_t offset) {
  struct curl_header *h = nullptr;
  if (curl_easy_header(easy, "Content-Range", 0, CURLH_HEADER, -1, &h) != CURLHE_OK || !h || !h->value)
    return false;
  unsigned long long first = 0;
  return sscanf(h->value, "bytes %llu-", &first) == 1 && first == offset;
}

// Only the body of a 200 answer (or of a 206 that continues a cut transfer)
// reaches the sink; an error page is read and dropped, up to a bound.
size_t onData(char *data, size_t size, size_t count, void *user) {
  auto *r = static_cast<Receiver *>(user);
  size_t bytes = size * count;
  long code = 0;
  curl_easy_getinfo(r->easy, CURLINFO_RESPONSE_CODE, &code);
  bool ranged = r->resumeAt > 0 && code == 206;
  if (code != 200 && !ranged) {
    r->ignored += bytes;
    return r->ignored > kMaxIgnoredBody ? 0 : bytes;
  }
  if (!r->started) {
    r->started = true;
    if (ranged && !continuesAt(r->easy, r->resumeAt)) {
      r->badRange = true;
      return 0;
    }
    // The server ignored the range, or the file changed: the whole file comes.
    if (r->resumeAt > 0 && code == 200 && !r->sink->restart()) {
      r->stopped = true;
      return 0;
    }
  }
  if (!r->sink->take(reinterpret_cast<const unsigned char *>(data), bytes)) {
    r->stopped = true;
    return 0;
  }
  return bytes;
}

// Adds the repository's own CA certificates to the system's store.
CURLcode addCaFile(CURL *, void *sslCtx, void *user) {
  const std::string *file = static_cast<const std::string *>(user);
  X509_STORE *store = SSL_CTX_get_cert_store(static_cast<SSL_CTX *>(sslCtx));
  return store && X509_STORE_load_file(store, file->c_str()) == 1 ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

// Percent-encodes a package file name for a URL path.
std::string escapePath(const std::string &name) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

bool isHttps(const std::string &url) { return url.size() >= 8 && strncasecmp(url.c_str(), "https://", 8) == 0; }

// The scheme is case-blind; libcurl and the repository's state get it in
// lower case.
std::string lowerScheme(std::string url) {
  return url.replace(0, url.find("://"), isHttps(url) ? "https" : "http");
}

void wipe(std::string &s) {
  if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
  s.clear();
}

enum class Kind { kDescription, kPackage };

class HttpSource : public Source {
 public:
  HttpSource(const std::string &base, const ZOURELAY_Context &ctx)
      : base_(lowerScheme(base)), store_(ctx.repository, base_) {
    httpsLevel_ = option(ctx, ZOURELAY_OPTION_HTTPSLEVEL, 0);
    connectTimeout_ = std::max<int64_t>(1, option(ctx, ZOURELAY_OPTION_CONNECT_TIMEOUT, kDefaultConnectTimeout));
    stallTimeout_ = std::max<int64_t>(1, option(ctx, ZOURELAY_OPTION_STALL_TIMEOUT, kDefaultStallTimeout));
    descriptionTimeout_ = std::chrono::seconds(
        std::max<int64_t>(1, option(ctx, ZOURELAY_OPTION_DESCRIPTION_TIMEOUT, kDefaultDescriptionTimeout)));
    // Paced transfers may run below the minimum rate: half the pace is the floor.
    int64_t bandwidth = option(ctx, ZOURELAY_OPTION_MAXBANDWIDTH, 0);
    minRate_ = std::max<int64_t>(0, option(ctx, ZOURELAY_OPTION_MIN_RATE, kDefaultMinRate));
    if (bandwidth > 0) minRate_ = std::min<int64_t>(minRate_, bandwidth / 2);
    privateRedirects_ = option(ctx, ZOURELAY_OPTION_PRIVATE_REDIRECTS, 0) != 0;
    struct stat st;
    std::string ca = ctx.repository + "/" + kExtraCaFile;
    if (stat(ca.c_str(), &st) == 0 && S_ISREG(st.st_mode)) caFile_ = ca;
  }

  ~HttpSource() override {
    if (easy_) curl_easy_cleanup(easy_);
    wipe(proxyUser_);
    wipe(proxyPassword_);
  }

  ZOURELAY_Status open(const ZOURELAY_Proxy *proxy) {
    if (proxy && proxy->host && *proxy->host) {
      if (proxy->type != 0 && proxy->type != 1) return ZOURELAY_E_ARGUMENT;
      proxyHost_ = narrow(proxy->host);
      // The type chooses the protocol; a scheme in the host text may not.
      if (proxyHost_.find("://") != std::string::npos) return ZOURELAY_E_ARGUMENT;
      proxyType_ = proxy->type == 0 ? CURLPROXY_HTTP : CURLPROXY_SOCKS5_HOSTNAME;
      proxyPort_ = proxy->port;
      if (proxy->user) proxyUser_ = narrow(proxy->user);
      if (proxy->password) proxyPassword_ = narrow(proxy->password);
    }
    easy_ = curl_easy_init();
    return easy_ ? ZOURELAY_OK : ZOURELAY_E_MEMORY;
  }

  std::string id() const override { return base_; }

  ZOURELAY_Status readDescription(std::string &text) override {
    if (httpsLevel_ >= 1 && !isHttps(base_)) return ZOURELAY_E_HTTPS_REQUIRED;
    descriptionDeadline_ = std::chrono::steady_clock::now() + descriptionTimeout_;
    SourceState state = store_.load();
    // The copy is read only when it is needed: an unchanged description is
    // usually taken from its parsed form.
    bool haveCopy = store_.hasCopy("server.ini") && (!state.etag.empty() || !state.lastModified.empty());
    TextSink sink(text, kMaxDescriptionBytes);
    long code = 0;
    ZOURELAY_Status status = request("server.ini", Kind::kDescription, sink, haveCopy ? &state : nullptr, code);
    if (status == ZOURELAY_E_CANCELLED && sink.tooBig()) return ZOURELAY_E_BAD_DESCRIPTION;
    if (status <= 0) return status;
    unchanged_ = code == 304;
    if (unchanged_) {
      text.clear();
      keptTag_ = parsedTag(state);
      return ZOURELAY_OK;
    }
    pending_ = state;
    pending_.etag = header("ETag");
    pending_.lastModified = header("Last-Modified");
    pendingText_ = text;
    return ZOURELAY_OK;
  }

  ZOURELAY_Status readSignature(std::string &text) override {
    if (httpsLevel_ >= 1 && !isHttps(base_)) return ZOURELAY_E_HTTPS_REQUIRED;
    // An unchanged description comes with the signature kept beside its copy.
    if (unchanged_ && store_.readCopy("server.ini.sig", kMaxSignatureBytes, text)) return ZOURELAY_OK;
    TextSink sink(text, kMaxSignatureBytes);
    long code = 0;
    // The signature named by the description's digest, where the source
    // publishes one (a relay repository does): it matches the description
    // just read even while a new edition replaces it.
    if (!pendingText_.empty() &&
        request(signatureNameFor(pendingText_), Kind::kDescription, sink, nullptr, code) > 0) {
      pendingSignature_ = text;
      return ZOURELAY_OK;
    }
    sink.restart();  // whatever the first request left
    ZOURELAY_Status status = request("server.ini.sig", Kind::kDescription, sink, nullptr, code);
    if (status == ZOURELAY_E_CANCELLED && sink.tooBig()) return ZOURELAY_E_SIGNATURE;
    if (status > 0) pendingSignature_ = text;
    return status;
  }

  bool answeredUnchanged() const override { return unchanged_; }

  bool keptText(std::string &text) override {
    return unchanged_ && store_.readCopy("server.ini", kMaxDescriptionBytes, text);
  }

  std::string descriptionTag() const override { return unchanged_ ? keptTag_ : acceptedTag_; }

  bool keptParsed(Description &out) override {
    std::string bytes;
    bool ok = unchanged_ && store_.readCopy(kParsedCopy, 2 * kMaxDescriptionBytes, bytes) &&
              readParsed(bytes, keptTag_, out);
    remakeParsed_ = unchanged_ && !ok;
    return ok;
  }

  void accepted(const Description &parsed) override {
    if (unchanged_) {
      // A parsed form that is missing or of an older layout is made again
      // from the text just parsed, or every poll would parse it.
      if (remakeParsed_ && !parsed.digestsOmitted)
        store_.writeCopy(kParsedCopy, writeParsed(parsed, keptTag_, false));
      remakeParsed_ = false;
      return;
    }
    // The copy first: validators without it would answer 304 to nothing.
    // The parsed form names the validators it belongs to, so a form left
    // from another copy is never used.
    if (!store_.writeCopy("server.ini", pendingText_)) return;
    // Without digests: an unchanged poll reads it whole, and the digests
    // are needed only when something is fetched (keptText then).
    if (!store_.writeCopy(kParsedCopy, writeParsed(parsed, parsedTag(pending_), false)))
      store_.removeCopy(kParsedCopy);
    if (!pendingSignature_.empty())
      store_.writeCopy("server.ini.sig", pendingSignature_);
    else
      store_.removeCopy("server.ini.sig");
    SourceState state = store_.load();
    state.etag = pending_.etag;
    state.lastModified = pending_.lastModified;
    if (store_.save(state) && (!state.etag.empty() || !state.lastModified.empty()))
      acceptedTag_ = parsedTag(state);
  }

  ZOURELAY_Status fetchPackage(const std::string &file, uint64_t size, Sink &sink) override {
    if (httpsLevel_ >= 2 && !isHttps(base_)) return ZOURELAY_E_HTTPS_REQUIRED;
    long code = 0;
    return request("packages/" + escapePath(file), Kind::kPackage, sink, nullptr, code, size);
  }

  bool resumable() const override { return true; }

  ZOURELAY_Status fetchResumable(const std::string &file, uint64_t size, Sink &sink, Resume &resume) override {
    if (httpsLevel_ >= 2 && !isHttps(base_)) return ZOURELAY_E_HTTPS_REQUIRED;
    long code = 0;
    Resume from = resume;
    if (from.validator.empty() && from.offset > 0) {
      if (!sink.restart()) return ZOURELAY_E_WRITE;
      from.offset = 0;
    }
    ZOURELAY_Status status =
        request("packages/" + escapePath(file), Kind::kPackage, sink, nullptr, code, size, &from);
    // Only a strong validator says the bytes are the same: a weak ETag
    // (W/...) does not, so then the date is used.
    std::string etag = header("ETag");
    resume.validator = !etag.empty() && etag.compare(0, 2, "W/") != 0 ? etag : header("Last-Modified");
    return status;
  }

 private:
  std::string header(const char *name) {
    struct curl_header *h = nullptr;
    if (curl_easy_header(easy_, name, 0, CURLH_HEADER, -1, &h) != CURLHE_OK || !h || !h->value) return {};
    return h->value;
  }

  // What is left of the description's time, in milliseconds (at least 1).
  long descriptionTimeLeft() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(descriptionDeadline_ -
                                                                      std::chrono::steady_clock::now());
    return long(std::max<int64_t>(1, left.count()));
  }

  // Sets a request up. The options that guard security (which protocols,
  // certificate and host checks, the extra CA file, size limits) are
  // checked: a libcurl that refuses one is not used for the request at all.
  ZOURELAY_Status setUp(const std::string &url, Kind kind, Receiver &receiver, curl_slist *headers,
                        uint64_t size) {
    curl_easy_reset(easy_);  // keeps the open connections and the TLS session cache
    bool httpsOnly = httpsLevel_ >= 2 || (httpsLevel_ >= 1 && kind == Kind::kDescription);
    const char *protocols = httpsOnly ? "https" : "http,https";
    if (curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, protocols) != CURLE_OK ||
        curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, protocols) != CURLE_OK ||
        curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, kMaxRedirects) != CURLE_OK ||
        curl_easy_setopt(easy_, CURLOPT_MAXFILESIZE_LARGE,
                         curl_off_t(kind == Kind::kDescription ? kMaxDescriptionBytes : size)) != CURLE_OK)
      return ZOURELAY_E_UNSUPPORTED_SOURCE;
    if (curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L) != CURLE_OK ||
        curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L) != CURLE_OK)
      return ZOURELAY_E_TLS;
    if (!caFile_.empty() && (curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, addCaFile) != CURLE_OK ||
                             curl_easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, &caFile_) != CURLE_OK))
      return ZOURELAY_E_TLS;
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_USERAGENT, "zourelay/1.2");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT, connectTimeout_);
    // Below this average rate over the window, the transfer ends.
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT,
                     kind == Kind::kPackage ? long(std::max<int64_t>(1, minRate_)) : 1L);
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, stallTimeout_);
    if (kind == Kind::kDescription) curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, descriptionTimeLeft());
    if (proxyHost_.empty() && !privateRedirects_ &&
        (curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, beforeRequest) != CURLE_OK ||
         curl_easy_setopt(easy_, CURLOPT_PREREQDATA, &receiver) != CURLE_OK))
      return ZOURELAY_E_UNSUPPORTED_SOURCE;
    // Larger reads: fewer calls into the sink and fewer writes to disk.
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &receiver);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &receiver);
    if (headers) curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers);
    if (!proxyHost_.empty()) {
      curl_easy_setopt(easy_, CURLOPT_PROXY, proxyHost_.c_str());
      curl_easy_setopt(easy_, CURLOPT_PROXYTYPE, long(proxyType_));
      curl_easy_setopt(easy_, CURLOPT_PROXYPORT, long(proxyPort_));
      if (!proxyUser_.empty()) curl_easy_setopt(easy_, CURLOPT_PROXYUSERNAME, proxyUser_.c_str());
      if (!proxyPassword_.empty()) curl_easy_setopt(easy_, CURLOPT_PROXYPASSWORD, proxyPassword_.c_str());
    }
    return ZOURELAY_OK;
  }

  // One GET, tried again while the failure is transient. code is the final
  // HTTP status (200 or, for a conditional request, 304).
  // resume: a ranged request (Range and If-Range) for the bytes from
  // resume->offset on; a retry asks for the whole file.
  ZOURELAY_Status request(const std::string &path, Kind kind, Sink &sink, const SourceState *conditional,
                          long &code, uint64_t size = 0, const Resume *resume = nullptr) {
    std::string url = base_ + path;
    // A compressed body is not what the digests and the parser expect.
    curl_slist *headers = curl_slist_append(nullptr, "Accept-Encoding: identity"), *ranged = nullptr;
    if (conditional && !conditional->etag.empty())
      headers = curl_slist_append(headers, ("If-None-Match: " + conditional->etag).c_str());
    if (conditional && !conditional->lastModified.empty())
      headers = curl_slist_append(headers, ("If-Modified-Since: " + conditional->lastModified).c_str());
    uint64_t offset = resume && !resume->validator.empty() ? resume->offset : 0;
    if (offset > 0) {
      ranged = curl_slist_append(nullptr, "Accept-Encoding: identity");
      ranged = curl_slist_append(ranged, ("If-Range: " + resume->validator).c_str());
    }
    ZOURELAY_Status status = ZOURELAY_E_SOURCE_NOT_FOUND;
    for (int attempt = 1;; ++attempt) {
      if (kind == Kind::kDescription && std::chrono::steady_clock::now() >= descriptionDeadline_) {
        status = ZOURELAY_E_TIMEOUT;
        break;
      }
      Receiver receiver{easy_, &sink, false, 0, false, false, {}};
      if (attempt > 1 && !sink.restart()) {
        status = ZOURELAY_E_WRITE;
        break;
      }
      if (attempt > 1) offset = 0;
      receiver.resumeAt = offset;
      if ((status = setUp(url, kind, receiver, offset > 0 ? ranged : headers, size)) <= 0) break;
      // Set by hand, not as a resume offset: libcurl would refuse the whole
      // file that If-Range asks for when the file changed.
      if (offset > 0) curl_easy_setopt(easy_, CURLOPT_RANGE, (std::to_string(offset) + "-").c_str());
      // A retry opens a new connection: the old one may hold what a server
      // sent past the end of its last answer.
      if (attempt > 1) curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
      CURLcode rc = curl_easy_perform(easy_);
      code = 0;
      long connectCode = 0;
      curl_off_t retryAfter = 0;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
      curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &connectCode);
      curl_easy_getinfo(easy_, CURLINFO_RETRY_AFTER, &retryAfter);
      bool transient = false;
      if (receiver.refusedRedirect) {
        status = ZOURELAY_E_UNSUPPORTED_SOURCE;
      } else if (receiver.badRange) {
        status = ZOURELAY_E_SIZE_MISMATCH;
        transient = true;  // asked again for the whole file
      } else if (receiver.stopped) {
        status = ZOURELAY_E_CANCELLED;  // the sink says why
      } else if (rc == CURLE_OK) {
        if (code == 200 || (code == 304 && conditional) || (code == 206 && receiver.resumeAt > 0))
          status = ZOURELAY_OK;
        else if (code == 407)
          status = ZOURELAY_E_PROXY;
        else if (code == 429 || code >= 500) {
          transient = true;
          status = ZOURELAY_E_SOURCE_NOT_FOUND;
        } else
          status = kind == Kind::kPackage ? ZOURELAY_E_PACKAGE_MISSING : ZOURELAY_E_SOURCE_NOT_FOUND;
      } else {
        status = failure(rc, kind, connectCode, code, receiver.location);
        // A garbled answer (a reused connection with stray bytes on it reads
        // as one) is transient too; a redirect to a scheme not allowed is not.
        bool redirect = code >= 300 && code < 400;
        bool garbled = rc == CURLE_WEIRD_SERVER_REPLY || (rc == CURLE_UNSUPPORTED_PROTOCOL && !redirect);
        transient = connectCode < 400 && (garbled || rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR ||
                                          rc == CURLE_GOT_NOTHING || rc == CURLE_PARTIAL_FILE);
      }
      if (!transient || attempt >= kMaxAttempts) break;
      // 250 ms, 500 ms, 1 s; or what Retry-After asks, when it is not long.
      auto pause = std::chrono::milliseconds(250 << (attempt - 1));
      if (code == 429 && retryAfter > 0) {
        if (retryAfter > kMaxRetryAfterSeconds) break;
        pause = std::chrono::seconds(retryAfter);
      }
      std::this_thread::sleep_for(pause);
    }
    curl_slist_free_all(headers);
    curl_slist_free_all(ranged);
    return status;
  }

  ZOURELAY_Status failure(CURLcode rc, Kind kind, long connectCode, long code, const std::string &target) {
    bool viaProxy = !proxyHost_.empty();
    if (connectCode >= 400) return ZOURELAY_E_PROXY;
    switch (rc) {
      case CURLE_UNSUPPORTED_PROTOCOL: {
        // A redirect to a scheme not allowed: plain HTTP where httpslevel
        // forbids it, or anything else (file:// and the like).
        if (code < 300 || code >= 400) return ZOURELAY_E_SOURCE_NOT_FOUND;  // a garbled answer
        bool toHttp = strncasecmp(target.c_str(), "http:", 5) == 0;
        return toHttp ? ZOURELAY_E_HTTPS_REQUIRED : ZOURELAY_E_UNSUPPORTED_SOURCE;
      }
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_PROXY: return ZOURELAY_E_PROXY;
      case CURLE_COULDNT_CONNECT: return viaProxy ? ZOURELAY_E_PROXY : ZOURELAY_E_SOURCE_NOT_FOUND;
      // A proxy that closes mid-answer.
      case CURLE_GOT_NOTHING:
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR: return viaProxy ? ZOURELAY_E_PROXY : ZOURELAY_E_SOURCE_NOT_FOUND;
      case CURLE_OPERATION_TIMEDOUT: return ZOURELAY_E_TIMEOUT;
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR: return ZOURELAY_E_TLS;
      case CURLE_FILESIZE_EXCEEDED:
        return kind == Kind::kPackage ? ZOURELAY_E_SIZE_MISMATCH : ZOURELAY_E_BAD_DESCRIPTION;
      case CURLE_PARTIAL_FILE:
        if (kind == Kind::kPackage) return ZOURELAY_E_SIZE_MISMATCH;
        return viaProxy ? ZOURELAY_E_PROXY : ZOURELAY_E_SOURCE_NOT_FOUND;
      case CURLE_OUT_OF_MEMORY: return ZOURELAY_E_MEMORY;
      default: return ZOURELAY_E_SOURCE_NOT_FOUND;
    }
  }

  std::string base_;
  SourceStore store_;
  int64_t httpsLevel_ = 0;
  long connectTimeout_ = kDefaultConnectTimeout;
  long stallTimeout_ = kDefaultStallTimeout;
  std::chrono::steady_clock::duration descriptionTimeout_ = std::chrono::seconds(kDefaultDescriptionTimeout);
  std::chrono::steady_clock::time_point descriptionDeadline_ = std::chrono::steady_clock::time_point::max();
  int64_t minRate_ = kDefaultMinRate;
  bool privateRedirects_ = false;
  std::string caFile_;
  std::string proxyHost_, proxyUser_, proxyPassword_;
  curl_proxytype proxyType_ = CURLPROXY_HTTP;
  uint16_t proxyPort_ = 0;
  CURL *easy_ = nullptr;
  // The description read, kept once it is accepted.
  static constexpr const char *kParsedCopy = "server.ini.parsed";
  static std::string parsedTag(const SourceState &s) { return s.etag + "\n" + s.lastModified; }
  std::string keptTag_, acceptedTag_;
  bool unchanged_ = false, remakeParsed_ = false;
  SourceState pending_;
  std::string pendingText_, pendingSignature_;
};

}  // namespace

ZOURELAY_Status httpSource(const std::string &base, const ZOURELAY_Proxy *proxy, const ZOURELAY_Context &ctx,
                           std::unique_ptr<Source> &out) {
  static std::once_flag once;
  // Where the host initialised libcurl first, its allocator stays in use.
  std::call_once(once, [] {
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, malloc, wipingFree, wipingRealloc, plainStrdup, calloc);
  });
  std::unique_ptr<HttpSource> source(new HttpSource(base, ctx));
  ZOURELAY_Status status = source->open(proxy);
  if (status <= 0) return status;
  out = std::move(source);
  return ZOURELAY_OK;
}

}  // namespace zourelay
