// zourelay: the operator's command for relay repositories: fill or update one
// from its sources (sync), show what it or its sources offer (list), check
// every package against its record (verify), unpack a component (extract),
// tidy it (clean), drop what it keeps of one source (forget), and write
// sample sources (mksource).
//
// Everything but verify, clean and forget goes through the relay library's C
// interface, as any caller would. Exit status: 0 success, 1 the relay or a
// check failed, 2 a wrong command line.
#include "description.h"
#include "files.h"
#include "identifier.h"
#include "mksource.h"
#include "sha256.h"
#include "source.h"

#include <zourelay/zourelay.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using zourelay::narrow;
using zourelay::widen;

// The two failing exit statuses: a command returns kUsage for a command line it can't accept and
// kFailed once the command line was fine but the work failed. Scripts may tell them apart, so a
// bad argument must not end in kFailed.
constexpr int kUsage = 2;
constexpr int kFailed = 1;

const char kHelp[] =
    "usage: zourelay COMMAND [OPTIONS] ...\n"
    "Keeps an update relay repository: a folder with server.ini and packages/ that\n"
    "a web server can serve to the agents or relays below it.\n"
    "\n"
    "  zourelay sync REPO SOURCE... [OPTIONS]   fill or update REPO from the sources\n"
    "  zourelay list REPO [SOURCE...]           what the sources (or REPO) offer\n"
    "  zourelay verify REPO                     check every package and patch against\n"
    "                                           its record (size and SHA-256)\n"
    "  zourelay extract REPO COMPONENT DEST     unpack a component (its id as list\n"
    "                                           prints it, e.g. c3t4v1.5000.0l1p-1r-1o-1)\n"
    "  zourelay clean REPO                      remove temporary files and packages no\n"
    "                                           record names\n"
    "  zourelay forget REPO SOURCE              drop what REPO keeps of SOURCE (its\n"
    "                                           validators and the last serial accepted)\n"
    "  zourelay mksource [OPTIONS] FOLDER       write a sample source (--help for more)\n"
    "\n"
    "A SOURCE is a folder, a file:// URL or an http:// or https:// URL.\n"
    "Options of sync and list (the relay's option names; short forms in brackets):\n"
    "  --products ID[,ID...]  products to fetch, e.g. c1t1 (default: every product)\n"
    "  --keepcount N [--keep] earlier versions of each component kept (default 0)\n"
    "  --buildpatch [--patches] build patches to each new version from kept ones\n"
    "  --diffcount N          how many earlier versions to patch from (default 1)\n"
    "  --maxmerge N           longest chain of patches used (default 3; 0: never)\n"
    "  --maxbandwidth BYTES   bytes per second (default 0: no limit)\n"
    "  --httpslevel N         0 HTTP and HTTPS, 1 descriptions over HTTPS only,\n"
    "                         2 HTTPS only (environment ZOURELAY_HTTPSLEVEL)\n"
    "  --proxy URL            http://HOST:PORT or socks5://HOST:PORT, with USER@ when\n"
    "                         it needs one; the password comes from the environment\n"
    "                         variable ZOURELAY_PROXY_PASSWORD (environment\n"
    "                         ZOURELAY_PROXY; without either, http_proxy and the like)\n"
    "  --connect-timeout S, --stall-timeout S   for web sources (default 15 and 30)\n"
    "  --sign-key FILE        sign what REPO serves with this signify secret key (made\n"
    "                         without passphrase); it is copied to REPO/.relay/sign.sec\n"
    "  --quiet                no progress and no summary\n"
    "Exit status: 0 success, 1 failure (a message says which), 2 wrong usage.\n";

// fmt is a printf format with at most one %s, which arg fills; when fmt has none, printf ignores
// the extra argument, so callers may leave arg out. Returns the exit status, so that a command can
// report and leave in one statement.
int usageError(const char *fmt, const char *arg = "") {
  fprintf(stderr, "zourelay: ");
  fprintf(stderr, fmt, arg);
  fprintf(stderr, "\nTry 'zourelay --help'.\n");
  return kUsage;
}

// The library writes the message into a caller's wide buffer of the fixed length
// ZOURELAY_MESSAGE_LENGTH; it is turned into a narrow string for stderr here.
std::string statusText(ZOURELAY_Status status) {
  wchar_t buffer[ZOURELAY_MESSAGE_LENGTH];
  ZOURELAY_GetStatusMessage(buffer, status);
  return narrow(buffer);
}

// Used for every status that is zero or less, which this program treats as failure throughout. The
// number is printed beside the text so that the exact status can be looked up.
int relayFailure(const char *what, ZOURELAY_Status status) {
  fprintf(stderr, "zourelay: %s: %s (%d)\n", what, statusText(status).c_str(), int(status));
  return kFailed;
}

// Takes a whole decimal number that is not negative, and leaves out untouched on failure. errno is
// cleared first because strtoll sets it only on overflow. The check of *end refuses trailing text:
// "12" gives 12, while "12x", "", "-1" and a number beyond 64 bits are refused.
bool number(const char *text, int64_t &out) {
  char *end = nullptr;
  errno = 0;
  long long v = strtoll(text, &end, 10);
  if (errno || !*text || *end || v < 0) return false;
  out = v;
  return true;
}

// Writes the id in the form that extract takes on its command line, so what list prints can be
// pasted back. For instance klass 3, type 4, version 1.5000.0, language 1 and -1 for platform,
// region and oem give c3t4v1.5000.0l1p-1r-1o-1.
std::string itemText(const ZOURELAY_EntityItem &i) {
  char minor[update::kMinorTextSize];
  update::FormatMinorVersion(i.version.minor, 0, minor);
  char out[200];
  snprintf(out, sizeof out, "c%dt%dv%" PRIu64 ".%s.%" PRIu64 "l%dp%dr%do%d", i.klass, i.type, i.version.major,
           minor, i.version.build, i.language, i.platform, i.region, i.oem);
  return out;
}

// Steps by 1024 and keeps whole bytes below that: 1023 gives "1023 B", 1536 gives "1.5 KiB", and
// 1048576 is the first value shown in MiB.
std::string humanBytes(uint64_t n) {
  char out[32];
  if (n < 1024)
    snprintf(out, sizeof out, "%" PRIu64 " B", n);
  else if (n < (1u << 20))
    snprintf(out, sizeof out, "%.1f KiB", double(n) / 1024);
  else if (n < (1u << 30))
    snprintf(out, sizeof out, "%.1f MiB", double(n) / (1 << 20));
  else
    snprintf(out, sizeof out, "%.2f GiB", double(n) / (1 << 30));
  return out;
}

// One context for the length of a command; the relay library is started
// and the context destroyed (which lets go of the repository's lock) on
// every way out.
struct Context {
  // Owned by this object and null until open succeeds, so the destructor has nothing to destroy
  // after a failed start. A copy would destroy the same context twice; keep one object per command
  // and call open on it once.
  ZOURELAY_Context *ctx = nullptr;
  ~Context() {
    if (ctx) ZOURELAY_DestroyContext(ctx);
  }
  // The library must be started before a context can be created. Either step's failure comes back
  // as a status of zero or less, and callers must not use ctx then.
  ZOURELAY_Status open(const std::string &repository) {
    ZOURELAY_Status status = ZOURELAY_Startup(0);
    if (status <= 0) return status;
    return ZOURELAY_CreateContext(&ctx, widen(repository).c_str());
  }
};

// What sync and list take from the command line and the environment.
struct Settings {
  // The arguments that are not options, in their order: the repository first, then the sources.
  std::vector<std::string> positional;
  std::vector<ZOURELAY_Product> products;
  // Keyed by option id, so each option has one value and the last one written wins. Options nobody
  // named are absent and keep the library's defaults.
  std::map<int32_t, int64_t> options;
  std::string proxy, signKey;
  bool quiet = false;
};

// proxy holds raw pointers into the three strings beside it. The object must therefore stay where
// it is, with its strings unchanged, for as long as the library may use proxy; copying it would
// leave the copy pointing into the original.
struct ProxySpec {
  std::wstring host, user, password;
  ZOURELAY_Proxy proxy{};
};

// "http://[USER@]HOST:PORT" or "socks5://[USER@]HOST:PORT".
bool parseProxy(const std::string &url, ProxySpec &out) {
  std::string rest;
  if (url.compare(0, 7, "http://") == 0) {
    out.proxy.type = 0;
    rest = url.substr(7);
  } else if (url.compare(0, 9, "socks5://") == 0 || url.compare(0, 10, "socks5h://") == 0) {
    out.proxy.type = 1;
    // The two SOCKS prefixes differ in length, so the host part is found by the "//" instead of by
    // a fixed offset.
    rest = url.substr(url.find("//") + 2);
  } else {
    return false;
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  // Split at the last "@", so a user name may itself contain one.
  size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    out.user = widen(rest.substr(0, at));
    rest = rest.substr(at + 1);
    if (out.user.find(L':') != std::wstring::npos) return false;  // no password on a command line
  }
  // The last colon separates the port, which is required: there is no default. An empty host
  // (colon at 0), port 0 and anything above 65535 are refused, so the cast to uint16_t below can't
  // lose bits.
  size_t colon = rest.rfind(':');
  int64_t port = 0;
  if (colon == std::string::npos || colon == 0 || !number(rest.c_str() + colon + 1, port) || port == 0 ||
      port > 65535)
    return false;
  out.host = widen(rest.substr(0, colon));
  out.proxy.port = uint16_t(port);
  if (const char *pw = getenv("ZOURELAY_PROXY_PASSWORD")) out.password = widen(pw);
  // The pointers are taken only now that all three strings have their final contents, since a
  // later assignment could move their storage. An absent user or password is passed as null, not
  // as an empty string.
  out.proxy.host = &out.host[0];
  out.proxy.user = out.user.empty() ? nullptr : &out.user[0];
  out.proxy.password = out.password.empty() ? nullptr : &out.password[0];
  return true;
}

// Reads the options of sync and list; answers 0 or the exit status of a
// usage error.
int parseSettings(int argc, char **argv, int from, Settings &s, bool forSync) {
  // The environment is read before the arguments, so an option on the command line overwrites what
  // it set. A bad value here is still a usage error, even when --httpslevel would have replaced
  // it.
  if (const char *level = getenv("ZOURELAY_HTTPSLEVEL")) {
    int64_t v = 0;
    if (!number(level, v) || v > 2) return usageError("ZOURELAY_HTTPSLEVEL must be 0, 1 or 2");
    s.options[ZOURELAY_OPTION_HTTPSLEVEL] = v;
  }
  if (const char *proxy = getenv("ZOURELAY_PROXY")) s.proxy = proxy;
  // The options that take one number. alias is a second spelling or null; sync marks those that
  // make sense only when fetching, which list refuses by name instead of calling them unknown.
  struct Numeric {
    const char *name, *alias;
    int32_t id;
    bool sync;
  } numeric[] = {
      {"--keepcount", "--keep", ZOURELAY_OPTION_KEEPCOUNT, true},
      {"--diffcount", nullptr, ZOURELAY_OPTION_DIFFCOUNT, true},
      {"--maxmerge", nullptr, ZOURELAY_OPTION_MAXMERGE, true},
      {"--maxbandwidth", nullptr, ZOURELAY_OPTION_MAXBANDWIDTH, true},
      {"--httpslevel", nullptr, ZOURELAY_OPTION_HTTPSLEVEL, false},
      {"--connect-timeout", nullptr, ZOURELAY_OPTION_CONNECT_TIMEOUT, false},
      {"--stall-timeout", nullptr, ZOURELAY_OPTION_STALL_TIMEOUT, false},
  };
  for (int i = from; i < argc; ++i) {
    std::string a = argv[i];
    const Numeric *n = nullptr;
    for (const Numeric &k : numeric)
      if (a == k.name || (k.alias && a == k.alias)) n = &k;
    // The value is the next argument, and the extra ++i steps over it so that it isn't read as a
    // repository or source. An option standing last has no value and is refused before argv is
    // read past its end.
    if (n) {
      if (n->sync && !forSync) return usageError("%s is an option of sync", argv[i]);
      int64_t v = 0;
      if (i + 1 >= argc || !number(argv[i + 1], v)) return usageError("%s needs a number", argv[i]);
      if (n->id == ZOURELAY_OPTION_HTTPSLEVEL && v > 2) return usageError("--httpslevel must be 0, 1 or 2");
      s.options[n->id] = v;
      ++i;
    } else if (forSync && (a == "--buildpatch" || a == "--patches")) {
      s.options[ZOURELAY_OPTION_BUILDPATCH] = 1;
    } else if (a == "--products" && i + 1 < argc) {
      std::string list = argv[++i];
      size_t start = 0;
      // Walks the list comma by comma. For "c1t1,c2t1" (9 characters) start goes 0, 5, 10, and 10
      // ends the loop. Empty entries are skipped, so a stray comma does no harm. Repeated
      // --products add to the same list.
      while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string id = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        start = comma == std::string::npos ? list.size() + 1 : comma + 1;
        if (id.empty()) continue;
        ZOURELAY_Product p{};
        if (const char *error = update::parseIdentifier(id.data(), id.size(), &p.item))
          return usageError(("--products: " + id + ": %s").c_str(), error);
        s.products.push_back(p);
      }
    } else if (a == "--proxy" && i + 1 < argc) {
      s.proxy = argv[++i];
    } else if (forSync && a == "--sign-key" && i + 1 < argc) {
      s.signKey = argv[++i];
    } else if (a == "--quiet" || a == "-q") {
      s.quiet = true;
    } else if (a.size() > 1 && a[0] == '-') {
      return usageError("unknown option %s", argv[i]);
    } else {
      s.positional.push_back(a);
    }
  }
  return 0;
}

// Progress and counts of one sync, from the relay's events.
struct Progress {
  // Set by the command when stderr is a terminal and --quiet was not given. The counters are kept
  // either way, as the summary needs them; only the drawing depends on it.
  bool terminal = false;
  uint64_t total = 0, moved = 0, fetched = 0, fetchedBytes = 0, removed = 0, removeFailed = 0;
  // Length of the text now on the progress line, 0 when nothing is there. It is what line and done
  // must cover with blanks.
  size_t lastWidth = 0;
  // Redraws one line in place: \r goes back to its start and spaces cover what a longer text left
  // behind. After 40 characters, a text of 30 is followed by 10 spaces. Text is cut at 78 bytes
  // because a line that wraps can't be overwritten with \r.
  void line(const std::string &text) {
    if (!terminal) return;
    std::string shown = text.size() > 78 ? text.substr(0, 78) : text;
    fprintf(stderr, "\r%s%*s", shown.c_str(), int(lastWidth > shown.size() ? lastWidth - shown.size() : 0), "");
    lastWidth = shown.size();
  }
  // Blanks the progress line and returns to its start, so that the next message begins on a clean
  // line. Call it before printing anything else; a second call draws nothing.
  void done() {
    if (terminal && lastWidth) fprintf(stderr, "\r%*s\r", int(lastWidth), "");
    lastWidth = 0;
  }
};

// Called by the library during GetInformation and Duplicate; user is the Progress given when
// subscribing. The message may be null for any type, so the counts that need no message are raised
// before m is looked at. The answer is the same for every event: this command doesn't cancel an
// operation from here.
int onEvent(ZOURELAY_EventType type, const ZOURELAY_EventMessage *m, void *user) {
  auto *p = static_cast<Progress *>(user);
  switch (type) {
    case ZOURELAY_EVENT_DOWNLOADBEGIN:
      if (m) p->total = m->total;
      break;
    case ZOURELAY_EVENT_PROGRESS:
      if (m) {
        // An operation with nothing to move has total 0 and is shown as 100%, which also avoids a
        // division by zero. 512 of 2048 bytes gives 25.
        unsigned percent = m->total ? unsigned(m->finished * 100 / m->total) : 100;
        p->line(std::to_string(percent) + "% " + humanBytes(m->finished) + " of " + humanBytes(m->total) + "  " +
                narrow(m->information));
      }
      break;
    case ZOURELAY_EVENT_DOWNLOAD:
      ++p->fetched;
      // Adds the size of each package obtained, while moved takes the bytes counted for the whole
      // operation. The summary compares the two.
      if (m) p->fetchedBytes += m->total;
      break;
    case ZOURELAY_EVENT_DOWNLOADEND:
      if (m) p->moved = m->finished;
      break;
    case ZOURELAY_EVENT_REMOVEBEGIN: ++p->removed; break;
    case ZOURELAY_EVENT_REMOVEFAILED: ++p->removeFailed; break;
    default: break;
  }
  return 1;
}

// The sources of a command line, and the proxy they all use.
struct Sources {
  std::vector<std::wstring> urls;
  std::vector<ZOURELAY_Source> list;
  ProxySpec proxy;
  // Handles names from index from on, which lets callers skip the repository at index 0. Answers
  // false only for a proxy address that parseProxy refuses; an empty proxyUrl means that none is
  // set on the sources.
  bool build(const std::vector<std::string> &names, size_t from, const std::string &proxyUrl) {
    bool useProxy = !proxyUrl.empty();
    if (useProxy && !parseProxy(proxyUrl, proxy)) return false;
    for (size_t i = from; i < names.size(); ++i) urls.push_back(widen(names[i]));
    // A second loop on purpose: urls must have reached its final size before addresses into it are
    // taken, because a push_back that reallocates moves the strings and leaves earlier pointers
    // dangling.
    for (std::wstring &u : urls) list.push_back(ZOURELAY_Source{&u[0], 0, 0, useProxy ? &proxy.proxy : nullptr});
    return true;
  }
};

// Must run after the context is open and before the calls the options are meant to shape.
void applyOptions(ZOURELAY_Context *ctx, const Settings &s) {
  for (const auto &o : s.options) ZOURELAY_SetOption(ctx, o.first, o.second);
}

// Copies the signing key into the repository's own folder, owner-only, when
// it is not there already.
bool installSigningKey(const std::string &repository, const std::string &keyFile) {
  std::string key, have;
  if (zourelay::readFile(AT_FDCWD, keyFile, 4096, key) != zourelay::ReadResult::kOk) {
    fprintf(stderr, "zourelay: can't read the signing key %s\n", keyFile.c_str());
    return false;
  }
  std::string relay = repository + "/.relay", target = relay + "/sign.sec";
  // A target with the same contents is left alone, so repeating a sync with the same --sign-key
  // writes nothing.
  if (zourelay::readFile(AT_FDCWD, target, 4096, have) == zourelay::ReadResult::kOk && have == key) return true;
  // The result is not needed: the folder usually exists already, and if it could not be made, the
  // open below fails and is reported.
  mkdir(relay.c_str(), 0755);
  std::string temp = target + ".new";
  // Removes what an interrupted run left under the temporary name; O_EXCL would otherwise refuse
  // to create the file. O_EXCL also makes sure the 0600 mode is applied to a new file, never to an
  // existing one with wider rights.
  unlink(temp.c_str());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // The key is flushed to disk before the rename, and a failing close counts as a failure too. The
  // rename then replaces the old key in one step, so a reader sees either the whole old key or the
  // whole new one.
  bool ok = fd >= 0 && nq::WriteAll(fd, key.data(), key.size()) && fsync(fd) == 0;
  if (fd >= 0 && close(fd) != 0) ok = false;
  ok = ok && rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    unlink(temp.c_str());
    fprintf(stderr, "zourelay: can't put the signing key into %s\n", target.c_str());
  }
  return ok;
}

// Order matters here: the folder must exist before the key can go into it, and the sources are
// checked before the context is opened, so a mistyped proxy ends as a usage error without touching
// the lock.
int cmdSync(int argc, char **argv) {
  Settings s;
  if (int rc = parseSettings(argc, argv, 2, s, true)) return rc;
  if (s.positional.size() < 2) return usageError("sync needs a repository and at least one source");
  const std::string &repo = s.positional[0];
  // An existing folder is fine. Only the last part of the path is made; its parent must exist.
  if (mkdir(repo.c_str(), 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "zourelay: can't make the repository folder %s: %s\n", repo.c_str(), strerror(errno));
    return kFailed;
  }
  if (!s.signKey.empty() && !installSigningKey(repo, s.signKey)) return kFailed;
  Sources sources;
  if (!sources.build(s.positional, 1, s.proxy))
    return usageError("--proxy: %s is not http://HOST:PORT or socks5://HOST:PORT", s.proxy.c_str());
  Context c;
  ZOURELAY_Status status = c.open(repo);
  if (status <= 0) return relayFailure(repo.c_str(), status);
  applyOptions(c.ctx, s);
  Progress progress;
  progress.terminal = !s.quiet && isatty(STDERR_FILENO);
  // Subscribes onEvent to the types 0 to 5, all with the same Progress.
  for (int type = 0; type < 6; ++type)
    ZOURELAY_SubscribeEvent(c.ctx, ZOURELAY_EventType(type), onEvent, &progress);

  // No products named: every product the sources offer.
  std::vector<ZOURELAY_Product> products = s.products;
  ZOURELAY_Information *offered = nullptr;
  if (products.empty()) {
    // A null product list asks for everything the sources offer. Only each product's item is
    // copied into products, the form in which Duplicate takes its request.
    status = ZOURELAY_GetInformation(c.ctx, nullptr, 0, sources.list.data(), sources.list.size(), &offered);
    if (status <= 0) return relayFailure("sync", status);
    for (uint64_t i = 0; i < offered->count; ++i) {
      ZOURELAY_Product p{};
      p.item = offered->products[i].item;
      products.push_back(p);
    }
  }
  ZOURELAY_Information *info = nullptr;
  // When the sources offer no product, Duplicate is not called and info stays null, which the loop
  // below allows for.
  status = products.empty() ? ZOURELAY_OK_NOTHING_TO_DO
                            : ZOURELAY_Duplicate(c.ctx, products.data(), products.size(), sources.list.data(),
                                                 sources.list.size(), &info);
  // Clears the progress line before either the failure message or the summary is printed.
  progress.done();
  uint64_t components = 0;
  for (uint64_t i = 0; info && i < info->count; ++i) components += info->products[i].count;
  ZOURELAY_DestroyData(info);
  ZOURELAY_DestroyData(offered);
  if (status <= 0) {
    if (!s.quiet && progress.fetched)
      fprintf(stderr, "zourelay: sync: %" PRIu64 " package(s) fetched before the failure\n", progress.fetched);
    return relayFailure("sync", status);
  }
  if (!s.quiet) {
    // Components in the result less those fetched now: 5 components with 2 fetched leave 3 already
    // there. The test keeps the unsigned subtraction from wrapping to a huge number when more was
    // fetched than the result lists.
    uint64_t kept = components >= progress.fetched ? components - progress.fetched : 0;
    // "by patch" appears when fewer bytes were moved than the packages' sizes add up to: 2.0 MiB
    // moved for a package of 10.0 MiB, for example.
    printf("sync %s: %" PRIu64 " fetched (%s moved for %s%s), %" PRIu64 " already there, %" PRIu64 " removed%s\n",
           repo.c_str(), progress.fetched, humanBytes(progress.moved).c_str(),
           humanBytes(progress.fetchedBytes).c_str(), progress.moved < progress.fetchedBytes ? ", by patch" : "",
           kept, progress.removed, progress.removeFailed ? " (some could not be removed)" : "");
  }
  return 0;
}

// Same start as sync, but without making the folder, installing a key or subscribing to events.
// Without sources the list passed on is empty and the repository itself answers; without
// --products every product is listed.
int cmdList(int argc, char **argv) {
  Settings s;
  if (int rc = parseSettings(argc, argv, 2, s, false)) return rc;
  if (s.positional.empty()) return usageError("list needs a repository");
  Sources sources;
  if (!sources.build(s.positional, 1, s.proxy))
    return usageError("--proxy: %s is not http://HOST:PORT or socks5://HOST:PORT", s.proxy.c_str());
  Context c;
  ZOURELAY_Status status = c.open(s.positional[0]);
  if (status <= 0) return relayFailure(s.positional[0].c_str(), status);
  applyOptions(c.ctx, s);
  ZOURELAY_Information *info = nullptr;
  status = ZOURELAY_GetInformation(c.ctx, s.products.data(), s.products.size(), sources.list.data(),
                                   sources.list.size(), &info);
  if (status <= 0) return relayFailure("list", status);
  for (uint64_t i = 0; i < info->count; ++i) {
    printf("product %s\n", itemText(info->products[i].item).c_str());
    for (uint64_t k = 0; k < info->products[i].count; ++k) {
      const ZOURELAY_EntityItem &item = info->products[i].components[k];
      // Null when no name is known for the item; then the id stands alone on its line.
      const char *friendly = update::EntityFriendlyName(item);
      printf("  %s%s%s\n", itemText(item).c_str(), friendly ? "  " : "", friendly ? friendly : "");
    }
  }
  ZOURELAY_DestroyData(info);
  return 0;
}

// Reads and parses REPO/server.ini, printing the reason itself on failure, so callers only return.
// d may be used only after true. Call it with the context open, so the lock keeps a sync from
// changing the description meanwhile.
bool loadDescription(const std::string &repo, zourelay::Description &d) {
  std::string text, error;
  zourelay::ReadResult r =
      zourelay::readFile(AT_FDCWD, repo + "/server.ini", zourelay::kMaxDescriptionBytes, text);
  if (r == zourelay::ReadResult::kMissing) {
    fprintf(stderr, "zourelay: %s holds no server.ini\n", repo.c_str());
    return false;
  }
  if (r != zourelay::ReadResult::kOk || !zourelay::parseDescription(text, d, &error)) {
    fprintf(stderr, "zourelay: %s/server.ini can't be read: %s\n", repo.c_str(), error.c_str());
    return false;
  }
  return true;
}

// Every package and patch against its record, each read in full: a package
// changed in place (even with its size and time put back) is found.
int cmdVerify(int argc, char **argv) {
  if (argc != 3) return usageError("verify needs a repository, and only that");
  std::string repo = argv[2];
  // The lock, so that no sync replaces a package while it is read.
  Context c;
  ZOURELAY_Status status = c.open(repo);
  if (status <= 0) return relayFailure(repo.c_str(), status);
  // A repository without a description has nothing to vouch for.
  zourelay::Description d;
  if (!loadDescription(repo, d)) return kFailed;
  struct Count {
    size_t checked = 0, bad = 0;
  } count;
  // Every byte of every package and patch is read again, whatever the
  // digest cache says (and the cache learns what was found).
  status = ZOURELAY_Verify(
      c.ctx,
      [](const wchar_t *file, ZOURELAY_Status result, void *user) {
        auto *n = static_cast<Count *>(user);
        ++n->checked;
        if (result > 0) return;
        ++n->bad;
        const char *problem = result == ZOURELAY_E_SIZE_MISMATCH     ? "size does not match"
                              : result == ZOURELAY_E_DIGEST_MISMATCH ? "SHA-256 does not match"
                                                                     : "missing or unreadable";
        printf("%s: %s\n", zourelay::narrow(file).c_str(), problem);
      },
      &count);
  // A failing status with bad files counted is explained by the lines already printed, so the
  // summary follows. With none counted, the check itself failed and its status is the only
  // explanation.
  if (status <= 0 && count.bad == 0) return relayFailure(repo.c_str(), status);
  printf("verify %s: %zu file(s) checked, %zu bad\n", repo.c_str(), count.checked, count.bad);
  return count.bad ? kFailed : 0;
}

int cmdExtract(int argc, char **argv) {
  if (argc != 5) return usageError("extract needs a repository, a component and a destination folder");
  ZOURELAY_EntityItem item{};
  // The id is parsed before the repository is opened, so a malformed one is a usage error (exit
  // 2), while a well-formed id the repository can't export is a failure (exit 1).
  if (const char *error = update::parseIdentifier(argv[3], strlen(argv[3]), &item))
    return usageError((std::string(argv[3]) + ": %s").c_str(), error);
  Context c;
  ZOURELAY_Status status = c.open(argv[2]);
  if (status <= 0) return relayFailure(argv[2], status);
  status = ZOURELAY_ExportComponent(c.ctx, &item, widen(argv[4]).c_str());
  if (status <= 0) return relayFailure("extract", status);
  return 0;
}

// Temporary files go with the context's own start; then the files in
// packages/ that no record names (what an interrupted sync completed but did
// not record, or what was dropped by hand), and signatures of earlier
// editions.
int cmdClean(int argc, char **argv) {
  if (argc != 3) return usageError("clean needs a repository, and only that");
  std::string repo = argv[2];
  Context c;
  ZOURELAY_Status status = c.open(repo);
  if (status <= 0) return relayFailure(repo.c_str(), status);
  zourelay::Description d;
  // Leaving here is what protects the packages: with an unread description the set of names would
  // be empty, and every file in the folder would look unnamed.
  if (!loadDescription(repo, d)) return kFailed;
  std::set<std::string> named;
  for (const zourelay::Product &p : d.products)
    for (const zourelay::Component &comp : p.components) {
      // Patches lie in the same folder as packages, so their files must be in the set as well or
      // they would be removed.
      named.insert(comp.file);
      for (const zourelay::Patch &q : comp.patches) named.insert(q.file);
    }
  size_t removed = 0, failed = 0;
  std::string packages = repo + "/packages";
  if (DIR *dir = opendir(packages.c_str())) {
    // Names are collected first and removed after, because deleting entries while readdir walks
    // the folder leaves it unspecified what the walk still returns.
    std::vector<std::string> drop;
    while (struct dirent *e = readdir(dir)) {
      std::string name = e->d_name;
      if (name != "." && name != ".." && !named.count(name)) drop.push_back(name);
    }
    for (const std::string &name : drop) {
      struct stat st;
      // Works relative to the open folder. A symbolic link is judged as itself and removed without
      // touching its target; subfolders, and entries that have vanished since, are skipped and
      // counted neither way.
      if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
      if (unlinkat(dirfd(dir), name.c_str(), 0) == 0) {
        ++removed;
      } else {
        ++failed;
        fprintf(stderr, "zourelay: can't remove %s/%s: %s\n", packages.c_str(), name.c_str(), strerror(errno));
      }
    }
    closedir(dir);
  }
  printf("clean %s: %zu file(s) no record names removed\n", repo.c_str(), removed);
  // A file that could not be removed doesn't stop the others, but it makes the exit status 1.
  return failed ? kFailed : 0;
}

// Takes exactly one source, spelled as for sync. It needs the repository's context but not the
// source itself to be named in server.ini.
int cmdForget(int argc, char **argv) {
  if (argc != 4) return usageError("forget needs a repository and one source");
  std::string repo = argv[2];
  Context c;
  ZOURELAY_Status status = c.open(repo);
  if (status <= 0) return relayFailure(repo.c_str(), status);
  // The relay names a source's state by its canonical URL (and a signed
  // source's serial by its key as well): it alone knows what to drop.
  status = ZOURELAY_ForgetSource(c.ctx, widen(argv[3]).c_str());
  if (status <= 0) return relayFailure(repo.c_str(), status);
  printf("forget %s: dropped what was kept of %s\n", repo.c_str(), argv[3]);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    // Help goes to stderr with status 2 when no command was given, but to stdout with status 0
    // when it was asked for.
    fputs(kHelp, stderr);
    return kUsage;
  }
  std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    fputs(kHelp, stdout);
    return 0;
  }
  if (command == "--version") {
    ZOU_Version v{};
    ZOURELAY_GetVersion(&v);
    printf("zourelay %" PRIu64 ".%" PRIu64 ".%" PRIu64 "\n", v.major, v.minor, v.build);
    return 0;
  }
  // --help or -h anywhere after the command wins before the command does anything. mksource is
  // left out because it has options and a help text of its own.
  for (int i = 2; i < argc && command != "mksource"; ++i)
    if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
      fputs(kHelp, stdout);
      return 0;
    }
  if (command == "sync") return cmdSync(argc, argv);
  if (command == "list") return cmdList(argc, argv);
  if (command == "verify") return cmdVerify(argc, argv);
  if (command == "extract") return cmdExtract(argc, argv);
  if (command == "clean") return cmdClean(argc, argv);
  if (command == "forget") return cmdForget(argc, argv);
  // Shifted by one, so that mksourceMain finds "mksource" where a main finds its program name and
  // its own arguments from index 1.
  if (command == "mksource") return mksourceMain(argc - 1, argv + 1);
  return usageError("unknown command %s", argv[1]);
}
