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
// Proxy credentials go to libcurl only: they are never put in a URL, a
// message or a file, and their copies are wiped when the source is closed.
#include "context.h"
#include "files.h"
#include "source.h"
#include "source_state.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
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
  uint64_t resumeAt = 0;  // a ranged request: the sink holds this many bytes
  bool started = false;
  bool badRange = false;
};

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
    SourceState state = store_.load();
    std::string copy;
    bool haveCopy = store_.readCopy("server.ini", kMaxDescriptionBytes, copy) &&
                    (!state.etag.empty() || !state.lastModified.empty());
    TextSink sink(text, kMaxDescriptionBytes);
    long code = 0;
    ZOURELAY_Status status = request("server.ini", Kind::kDescription, sink, haveCopy ? &state : nullptr, code);
    if (status == ZOURELAY_E_CANCELLED && sink.tooBig()) return ZOURELAY_E_BAD_DESCRIPTION;
    if (status <= 0) return status;
    unchanged_ = code == 304;
    if (unchanged_) {
      text = copy;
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
    ZOURELAY_Status status = request("server.ini.sig", Kind::kDescription, sink, nullptr, code);
    if (status == ZOURELAY_E_CANCELLED && sink.tooBig()) return ZOURELAY_E_SIGNATURE;
    if (status > 0) pendingSignature_ = text;
    return status;
  }

  bool keptParsed(Description &out) override {
    std::string bytes;
    return unchanged_ && store_.readCopy(kParsedCopy, 2 * kMaxDescriptionBytes, bytes) &&
           readParsed(bytes, keptTag_, out);
  }

  void accepted(const Description &parsed) override {
    if (unchanged_) return;
    // The copy first: validators without it would answer 304 to nothing.
    // The parsed form names the validators it belongs to, so a form left
    // from another copy is never used.
    if (!store_.writeCopy("server.ini", pendingText_)) return;
    if (!store_.writeCopy(kParsedCopy, writeParsed(parsed, parsedTag(pending_)))) store_.removeCopy(kParsedCopy);
    if (!pendingSignature_.empty()) store_.writeCopy("server.ini.sig", pendingSignature_);
    else store_.removeCopy("server.ini.sig");
    SourceState state = store_.load();
    state.etag = pending_.etag;
    state.lastModified = pending_.lastModified;
    store_.save(state);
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

  void setUp(const std::string &url, Kind kind, Receiver &receiver, curl_slist *headers, uint64_t size) {
    curl_easy_reset(easy_);  // keeps the open connections and the TLS session cache
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_USERAGENT, "zourelay/1.2");
    bool httpsOnly = httpsLevel_ >= 2 || (httpsLevel_ >= 1 && kind == Kind::kDescription);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, httpsOnly ? "https" : "http,https");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, httpsOnly ? "https" : "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile_.empty()) {
      curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, addCaFile);
      curl_easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, &caFile_);
    }
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT, connectTimeout_);
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, stallTimeout_);
    curl_easy_setopt(easy_, CURLOPT_MAXFILESIZE_LARGE,
                     curl_off_t(kind == Kind::kDescription ? kMaxDescriptionBytes : size));
    // Larger reads: fewer calls into the sink and fewer writes to disk.
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &receiver);
    if (headers) curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers);
    if (!proxyHost_.empty()) {
      curl_easy_setopt(easy_, CURLOPT_PROXY, proxyHost_.c_str());
      curl_easy_setopt(easy_, CURLOPT_PROXYTYPE, long(proxyType_));
      curl_easy_setopt(easy_, CURLOPT_PROXYPORT, long(proxyPort_));
      if (!proxyUser_.empty()) curl_easy_setopt(easy_, CURLOPT_PROXYUSERNAME, proxyUser_.c_str());
      if (!proxyPassword_.empty()) curl_easy_setopt(easy_, CURLOPT_PROXYPASSWORD, proxyPassword_.c_str());
    }
  }

  // One GET, tried again while the failure is transient. code is the final
  // HTTP status (200 or, for a conditional request, 304).
  // resume: a ranged request (Range and If-Range) for the bytes from
  // resume->offset on; a retry asks for the whole file.
  ZOURELAY_Status request(const std::string &path, Kind kind, Sink &sink, const SourceState *conditional,
                          long &code, uint64_t size = 0, const Resume *resume = nullptr) {
    std::string url = base_ + path;
    curl_slist *headers = nullptr, *ranged = nullptr;
    if (conditional && !conditional->etag.empty())
      headers = curl_slist_append(headers, ("If-None-Match: " + conditional->etag).c_str());
    if (conditional && !conditional->lastModified.empty())
      headers = curl_slist_append(headers, ("If-Modified-Since: " + conditional->lastModified).c_str());
    uint64_t offset = resume && !resume->validator.empty() ? resume->offset : 0;
    if (offset > 0) ranged = curl_slist_append(nullptr, ("If-Range: " + resume->validator).c_str());
    ZOURELAY_Status status = ZOURELAY_E_SOURCE_NOT_FOUND;
    for (int attempt = 1;; ++attempt) {
      Receiver receiver{easy_, &sink};
      if (attempt > 1 && !sink.restart()) {
        status = ZOURELAY_E_WRITE;
        break;
      }
      if (attempt > 1) offset = 0;
      receiver.resumeAt = offset;
      setUp(url, kind, receiver, offset > 0 ? ranged : headers, size);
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
      if (receiver.badRange) {
        status = ZOURELAY_E_SIZE_MISMATCH;
        transient = true;  // asked again for the whole file
      } else if (receiver.stopped) {
        status = ZOURELAY_E_CANCELLED;  // the sink says why
      } else if (rc == CURLE_OK) {
        if (code == 200 || (code == 304 && conditional) || (code == 206 && receiver.resumeAt > 0))
          status = ZOURELAY_OK;
        else if (code == 407) status = ZOURELAY_E_PROXY;
        else if (code == 429 || code >= 500) {
          transient = true;
          status = ZOURELAY_E_SOURCE_NOT_FOUND;
        } else status = kind == Kind::kPackage ? ZOURELAY_E_PACKAGE_MISSING : ZOURELAY_E_SOURCE_NOT_FOUND;
      } else {
        status = failure(rc, kind, connectCode, code);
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

  ZOURELAY_Status failure(CURLcode rc, Kind kind, long connectCode, long code) {
    bool viaProxy = !proxyHost_.empty();
    if (connectCode >= 400) return ZOURELAY_E_PROXY;
    switch (rc) {
      case CURLE_UNSUPPORTED_PROTOCOL: {
        // A redirect to a scheme not allowed: plain HTTP where httpslevel
        // forbids it, or anything else (file:// and the like).
        if (code < 300 || code >= 400) return ZOURELAY_E_SOURCE_NOT_FOUND;  // a garbled answer
        char *target = nullptr;
        curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &target);
        bool toHttp = target && strncasecmp(target, "http://", 7) == 0;
        return toHttp ? ZOURELAY_E_HTTPS_REQUIRED : ZOURELAY_E_UNSUPPORTED_SOURCE;
      }
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_PROXY:
        return ZOURELAY_E_PROXY;
      case CURLE_COULDNT_CONNECT:
        return viaProxy ? ZOURELAY_E_PROXY : ZOURELAY_E_SOURCE_NOT_FOUND;
      case CURLE_OPERATION_TIMEDOUT:
        return ZOURELAY_E_TIMEOUT;
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
        return ZOURELAY_E_TLS;
      case CURLE_FILESIZE_EXCEEDED:
        return kind == Kind::kPackage ? ZOURELAY_E_SIZE_MISMATCH : ZOURELAY_E_BAD_DESCRIPTION;
      case CURLE_PARTIAL_FILE:
        return kind == Kind::kPackage ? ZOURELAY_E_SIZE_MISMATCH : ZOURELAY_E_SOURCE_NOT_FOUND;
      case CURLE_OUT_OF_MEMORY:
        return ZOURELAY_E_MEMORY;
      default:
        return ZOURELAY_E_SOURCE_NOT_FOUND;
    }
  }

  std::string base_;
  SourceStore store_;
  int64_t httpsLevel_ = 0;
  long connectTimeout_ = kDefaultConnectTimeout;
  long stallTimeout_ = kDefaultStallTimeout;
  std::string caFile_;
  std::string proxyHost_, proxyUser_, proxyPassword_;
  curl_proxytype proxyType_ = CURLPROXY_HTTP;
  uint16_t proxyPort_ = 0;
  CURL *easy_ = nullptr;
  // The description read, kept once it is accepted.
  static constexpr const char *kParsedCopy = "server.ini.parsed";
  static std::string parsedTag(const SourceState &s) { return s.etag + "\n" + s.lastModified; }
  std::string keptTag_;
  bool unchanged_ = false;
  SourceState pending_;
  std::string pendingText_, pendingSignature_;
};

}  // namespace

ZOURELAY_Status httpSource(const std::string &base, const ZOURELAY_Proxy *proxy, const ZOURELAY_Context &ctx,
                           std::unique_ptr<Source> &out) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<HttpSource> source(new HttpSource(base, ctx));
  ZOURELAY_Status status = source->open(proxy);
  if (status <= 0) return status;
  out = std::move(source);
  return ZOURELAY_OK;
}

}  // namespace zourelay
