// relay.cpp: the relay library's C interface, and the download operation
// that ties the parts together: offer.h reads what the sources offer,
// transfer.h fetches and checks each package through its source (source.h),
// repository.h records the result, lock.h keeps processes taking turns on a
// repository, extract.h unpacks a component.
#include "context.h"
#include "description.h"
#include "edition.h"
#include "extract.h"
#include "files.h"
#include "lock.h"
#include "offer.h"
#include "patch.h"
#include "poll_stamp.h"
#include "repository.h"
#include "source.h"
#include "signify.h"
#include "source_state.h"
#include "transfer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace zourelay;

namespace zourelay {

int64_t option(const ZOURELAY_Context &ctx, int32_t id, int64_t fallback) {
  auto it = ctx.options.find(id);
  return it == ctx.options.end() ? fallback : it->second;
}

}  // namespace zourelay

namespace {

std::atomic<bool> g_started{false};

struct Message {
  ZOURELAY_Status status;
  const wchar_t *text;
};
const Message kMessages[] = {
    {ZOURELAY_OK, L"success"},
    {ZOURELAY_OK_NOTHING_TO_DO, L"success, nothing to do"},
    {ZOURELAY_E_ARGUMENT, L"invalid argument"},
    {ZOURELAY_E_NOT_STARTED, L"relay library not started"},
    {ZOURELAY_E_NO_REPOSITORY, L"repository folder not found"},
    {ZOURELAY_E_MEMORY, L"out of memory"},
    {ZOURELAY_E_SOURCE_NOT_FOUND, L"source not found"},
    {ZOURELAY_E_BAD_DESCRIPTION, L"invalid server.ini"},
    {ZOURELAY_E_PACKAGE_MISSING, L"package missing at the source"},
    {ZOURELAY_E_SIZE_MISMATCH, L"package size does not match"},
    {ZOURELAY_E_DIGEST_MISMATCH, L"package SHA-256 does not match"},
    {ZOURELAY_E_BUSY, L"repository busy: lock not obtained"},
    {ZOURELAY_E_WRITE, L"writing to the repository failed"},
    {ZOURELAY_E_CANCELLED, L"download cancelled"},
    {ZOURELAY_E_NO_COMPONENT, L"component not in the repository"},
    {ZOURELAY_E_BAD_PACKAGE, L"package is not a valid ZIP archive"},
    {ZOURELAY_E_UNSAFE_ENTRY, L"package entry would leave the destination"},
    {ZOURELAY_E_EXTRACT, L"extraction failed"},
    {ZOURELAY_E_UNSUPPORTED_SOURCE, L"unsupported source URL"},
    {ZOURELAY_E_NO_USABLE_SOURCE, L"no usable source: every source given is empty"},
    {ZOURELAY_E_TLS, L"TLS verification failed (certificate or host name)"},
    {ZOURELAY_E_PROXY, L"proxy refused the connection or needs credentials"},
    {ZOURELAY_E_TIMEOUT, L"source timed out"},
    {ZOURELAY_E_HTTPS_REQUIRED, L"HTTPS required by httpslevel"},
    {ZOURELAY_E_SIGNATURE, L"server.ini signature missing or not trusted"},
    {ZOURELAY_E_STALE_DESCRIPTION, L"server.ini expired or older than one accepted"},
};

// The versions a description records of each component, so that looking
// for earlier versions costs log n, not n, per component.
class VersionIndex {
 public:
  explicit VersionIndex(const Description &d) {
    for (const Product &p : d.products)
      for (const Component &c : p.components) byIdentity_.emplace(identityKey(c.item), &c);
  }
  std::vector<const Component *> of(const ZOURELAY_EntityItem &item) const {
    std::vector<const Component *> out;
    auto range = byIdentity_.equal_range(identityKey(item));
    for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
    return out;
  }

 private:
  std::multimap<IdentityKey, const Component *> byIdentity_;
};

// The shortest chain of patches, at most maxMerge long, that the source
// describes from a version of c the repository holds to c itself. Every
// step's result must be a version the source describes (its size and digest
// check the step). Empty when there is none.
std::vector<PatchStep> findChain(const VersionIndex &source, const VersionIndex &repo, const std::string &packages,
                                 const Component &c, size_t maxMerge, std::string &oldPath) {
  std::vector<const Component *> held;
  for (const Component *h : repo.of(c.item))
    if (compareVersions(h->item.version, c.item.version) != 0) held.push_back(h);
  if (held.empty()) return {};
  std::vector<const Component *> versions = source.of(c.item);
  // Breadth first, back from c: each entry is a step and the entry it leads to.
  struct Entry {
    PatchStep step;
    size_t next;  // index of the entry for step.result's own step, SIZE_MAX for c
    size_t depth;
  };
  std::vector<Entry> queue;
  std::vector<const Component *> reached{&c};
  auto enqueue = [&](const Component *result, size_t next, size_t depth) {
    for (const Patch &p : result->patches) queue.push_back({{&p, result}, next, depth});
  };
  enqueue(&c, SIZE_MAX, 1);
  for (size_t i = 0; i < queue.size(); ++i) {
    const Entry e = queue[i];
    for (const Component *h : held) {
      if (compareVersions(h->item.version, e.step.patch->from) != 0) continue;
      std::vector<PatchStep> chain;
      for (size_t k = i; k != SIZE_MAX; k = queue[k].next) chain.push_back(queue[k].step);
      oldPath = packages + "/" + h->file;
      return chain;
    }
    if (e.depth >= maxMerge) continue;
    for (const Component *v : versions) {
      if (compareVersions(v->item.version, e.step.patch->from) != 0) continue;
      if (std::find(reached.begin(), reached.end(), v) != reached.end()) continue;
      reached.push_back(v);
      enqueue(v, i, e.depth + 1);
    }
  }
  return {};
}

// Patches to the new package c from up to count of the earlier versions the
// repository holds, the newest first, beside the packages; each is listed in
// c's record. A patch that can't be made is left out.
void makePatches(const VersionIndex &repo, const std::string &packages, int packagesFd, uint64_t count,
                 Component &c) {
  std::vector<const Component *> earlier;
  for (const Component *h : repo.of(c.item))
    if (compareVersions(h->item.version, c.item.version) < 0) earlier.push_back(h);
  std::sort(earlier.begin(), earlier.end(), [](const Component *a, const Component *b) {
    return compareVersions(a->item.version, b->item.version) > 0;
  });
  for (const Component *h : earlier) {
    if (c.patches.size() >= count) break;
    std::string from = packages + "/" + h->file;
    if (verifyPackage(from, *h) <= 0) continue;
    Patch p;
    p.from = h->item.version;
    p.file = c.file + ".from-" + versionText(h->item.version) + ".patch";
    if (!isPlainFileName(p.file)) continue;
    // Built in the staging folder (never served), named once complete. Not
    // synced here: it is checked by its digest like a package (see
    // recordPackages).
    std::string temp = stagingName(packages.substr(0, packages.rfind('/')), p.file);
    if (temp.empty()) continue;
    PatchResult built = buildPatch(from, packages + "/" + c.file, temp);
    if (!built.ok()) {
      unlink(temp.c_str());
      continue;
    }
    if (renameat(AT_FDCWD, temp.c_str(), packagesFd, p.file.c_str()) != 0) {
      unlink(temp.c_str());
      continue;
    }
    p.size = built.size;
    p.sha256 = built.sha256;
    p.yields = c.sha256;
    c.patches.push_back(p);
  }
}

void removePartials(int dirFd) {
  int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
  if (!d) {
    if (fd >= 0) close(fd);
    return;
  }
  std::vector<std::string> names;
  while (dirent *e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  closedir(d);
  for (const std::string &name : names) unlinkat(dirFd, name.c_str(), 0);
}

ZOURELAY_Status duplicate(ZOURELAY_Context *ctx, const ZOURELAY_Product *products, uint64_t productCount,
                          const ZOURELAY_Source *sources, uint64_t sourceCount,
                          ZOURELAY_Information **information) {
  ctx->detail.clear();
  // A signing key others may read is refused before anything is fetched.
  std::string keyFile = ctx->repository + "/" + kSigningKey, error;
  if (access(keyFile.c_str(), F_OK) == 0 && !signify::checkPrivateKeyFile(keyFile, &error)) {
    ctx->detail = error;
    return ZOURELAY_E_WRITE;
  }
  std::vector<std::unique_ptr<Source>> opened;
  std::vector<Offer> offers;
  std::vector<Description> described;
  ZOURELAY_Status status =
      resolve(ctx, products, productCount, sources, sourceCount, opened, offers, &described, false, false);
  if (status <= 0) return status;
  std::string packages = ctx->repository + "/packages";

  // A source that answered "unchanged" to the same request as a call that
  // left everything in place: one stat per package tells whether it still is.
  const std::string pollKey = pollRequestKey(products, productCount, opened);
  const PollStamp stamp(ctx->repository);
  bool unchanged = !pollKey.empty();
  for (const std::unique_ptr<Source> &s : opened) unchanged = unchanged && s->answeredUnchanged();
  if (unchanged) {
    const nq::UniqueFd fd(open(packages.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid() && stamp.holds(pollKey, fd.get(), offers)) {
      Events events(ctx);
      if (!events.send(ZOURELAY_EVENT_DOWNLOADBEGIN, nullptr, 0, 0)) return ZOURELAY_E_CANCELLED;
      events.send(ZOURELAY_EVENT_DOWNLOADEND, nullptr, 0, 0);
      *information = toInformation(offers);
      return *information ? ZOURELAY_OK : ZOURELAY_E_MEMORY;
    }
  }
  // The rest needs every digest.
  for (size_t s = 0; s < described.size(); ++s)
    if ((status = completeDigests(*opened[s], described[s], &offers, s)) <= 0) return status;

  // A repository whose description can't be read is not written to: its
  // records would be lost.
  Description repo;
  status = loadRepositoryDescription(ctx->repository, repo, ctx->lock.held);
  if (status <= 0) return status;
  // A version older than the one kept replaces it only when asked for by name.
  holdBackOlder(offers, repo, products, productCount);
  if (mkdir(packages.c_str(), 0755) != 0 && errno != EEXIST) return ZOURELAY_E_WRITE;
  nq::UniqueFd packagesFd(open(packages.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!packagesFd.valid()) return ZOURELAY_E_WRITE;

  Events events(ctx);
  Transfer t;
  t.events = &events;
  t.bandwidth = uint64_t(std::max<int64_t>(option(*ctx, ZOURELAY_OPTION_MAXBANDWIDTH, 0), 0));
  t.patchWindow =
      uint64_t(std::max<int64_t>(option(*ctx, ZOURELAY_OPTION_PATCH_WINDOW, int64_t(kMaxPatchWindow)), 0));
  // Cut transfers are kept for the next call only by a caller who may write
  // the repository's own folder.
  std::string partial = ctx->repository + "/" + kPartialFolder;
  nq::UniqueFd partialFd;
  if (ctx->lock.held && (mkdir(partial.c_str(), 0755) == 0 || errno == EEXIST))
    partialFd.reset(open(partial.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  t.partialFd = partialFd.get();

  const uint64_t keepCount = uint64_t(std::max<int64_t>(option(*ctx, ZOURELAY_OPTION_KEEPCOUNT, 0), 0));
  const bool buildPatches = option(*ctx, ZOURELAY_OPTION_BUILDPATCH, 0) != 0;
  const uint64_t diffCount = uint64_t(std::max<int64_t>(option(*ctx, ZOURELAY_OPTION_DIFFCOUNT, 1), 0));
  const size_t maxMerge =
      size_t(std::min<int64_t>(std::max<int64_t>(option(*ctx, ZOURELAY_OPTION_MAXMERGE, 3), 0), 64));

  struct Job {
    const Offer *offer;
    size_t index;
    std::string oldPath;           // a package held in an earlier version, for the chain
    std::vector<PatchStep> chain;  // empty: the whole package
  };
  std::vector<Job> jobs, present;
  DigestCache digests(ctx->repository);
  digests.load();
  const PresentIndex inRepository(repo, packagesFd.get(), digests);
  const VersionIndex held(repo);
  std::vector<std::unique_ptr<VersionIndex>> offered(described.size());
  for (const Offer &o : offers)
    for (size_t k = 0; k < o.components.size(); ++k) {
      if (o.origins[k] == kHeldBack || inRepository.present(o.components[k])) {
        present.push_back({&o, k, {}, {}});
        continue;
      }
      Job job{&o, k, {}, {}};
      if (maxMerge > 0 && o.origins[k] < described.size()) {
        std::unique_ptr<VersionIndex> &index = offered[o.origins[k]];
        if (!index) index.reset(new VersionIndex(described[o.origins[k]]));
        job.chain = findChain(*index, held, packages, o.components[k], maxMerge, job.oldPath);
      }
      for (const PatchStep &step : job.chain) t.total += step.patch->size;
      if (job.chain.empty()) t.total += o.components[k].size;
      jobs.push_back(std::move(job));
    }

  t.start = t.lastReport = std::chrono::steady_clock::now();
  std::vector<Recorded> done;
  if (!events.send(ZOURELAY_EVENT_DOWNLOADBEGIN, nullptr, t.total, 0)) status = ZOURELAY_E_CANCELLED;
  for (size_t j = 0; status > 0 && j < jobs.size(); ++j) {
    const Component &c = jobs[j].offer->components[jobs[j].index];
    bool complete = false;
    Source &from = *opened[jobs[j].offer->origins[jobs[j].index]];
    status = ZOURELAY_E_PACKAGE_MISSING;
    if (!jobs[j].chain.empty()) {
      status = patchPackage(t, from, packagesFd.get(), packages, jobs[j].oldPath, jobs[j].chain, c, &complete);
      // Whatever went wrong with the patches, the whole package is fetched.
      if (status <= 0 && status != ZOURELAY_E_CANCELLED) t.total += c.size;
    }
    if (!complete && status != ZOURELAY_E_CANCELLED)
      status = downloadPackage(t, from, packagesFd.get(), packages, c, &complete);
    if (complete) {
      // Its digest was checked as it was written: the next poll trusts its stat data.
      struct stat st;
      if (fstatat(packagesFd.get(), c.file.c_str(), &st, 0) == 0) digests.remember(c.file, st, c.sha256);
      Recorded r{jobs[j].offer->item, c};
      r.component.patches.clear();  // the source's patches, not ours
      if (buildPatches && diffCount > 0 && keepCount > 0)
        makePatches(held, packages, packagesFd.get(), std::min(keepCount, diffCount), r.component);
      done.push_back(std::move(r));
    }
    if (status > 0) {
      std::wstring name = widen(c.file);
      if (!events.send(ZOURELAY_EVENT_DOWNLOAD, &name, c.size, c.size)) status = ZOURELAY_E_CANCELLED;
    }
  }
  // Present packages are recorded with the fetched ones, so that the
  // description matches them; they are in it already, so it is rewritten only
  // when something was fetched or a product's own item changed (a poll that
  // finds everything in place writes nothing).
  bool changed = !done.empty() || needsRenewal(repo);
  for (size_t i = 0; !changed && i < present.size(); ++i) {
    bool same = false;
    for (const Product &have : repo.products) same = same || sameItem(have.item, present[i].offer->item);
    changed = !same;
  }
  if (status > 0 && changed)
    for (const Job &p : present) {
      done.push_back({p.offer->item, p.offer->components[p.index]});
      done.back().component.patches.clear();  // the repository keeps its own
    }
  // A version about to go is announced first; one the caller keeps stays
  // recorded. Files go only once the records no longer name them.
  auto mayDrop = [&](const Component &c) {
    std::wstring name = widen(c.file);
    return events.send(ZOURELAY_EVENT_REMOVEBEGIN, &name, 0, 0);
  };
  std::vector<std::string> unused;
  if (!done.empty() && changed) {
    ZOURELAY_Status recorded = recordPackages(ctx->repository, done, keepCount, mayDrop, unused);
    if (recorded <= 0 && status > 0) status = recorded;
  }
  for (const std::string &file : unused) {
    std::wstring name = widen(file);
    digests.forget(file);
    if (unlink((packages + "/" + file).c_str()) != 0 && errno != ENOENT)
      events.send(ZOURELAY_EVENT_REMOVEFAILED, &name, 0, 0);
  }
  // Only a caller who may write the repository keeps what it learnt.
  if (ctx->lock.held) digests.save();
  // Every package offered is in place and checked: the next poll may rely on
  // their stat data. Not where one was held back (the repository's own
  // version stands in for the one offered).
  if (ctx->lock.held) {
    bool heldBack = false;
    for (const Offer &o : offers)
      for (size_t origin : o.origins) heldBack = heldBack || origin == kHeldBack;
    Description now;
    const Description *edition = &repo;
    if (status > 0 && changed && loadRepositoryDescription(ctx->repository, now) > 0) edition = &now;
    uint64_t expires = edition->hasSerial && edition->hasExpires ? edition->expires : 0;
    if (status > 0 && !heldBack && !pollKey.empty() && (edition == &now || !changed) && expires > 0)
      stamp.write(pollKey, packagesFd.get(), offers, expires);
    else
      stamp.remove();
  }
  // Every package is in place: what is left of cut transfers belongs to
  // packages no longer offered.
  if (status > 0 && !jobs.empty() && partialFd.valid()) removePartials(partialFd.get());
  events.send(ZOURELAY_EVENT_DOWNLOADEND, nullptr, t.total, t.finished);
  if (status <= 0) return status;
  *information = toInformation(offers);
  return *information ? ZOURELAY_OK : ZOURELAY_E_MEMORY;
}

// A source that is publishing may show a reader a description beside the
// signature of the one before (a source that does not sign by digest), or a
// package that its new description has just replaced. Such a call is tried
// once more from the start, with the description and signature fetched
// again; a second failure is the answer.
bool mayBePublishing(ZOURELAY_Status status, const ZOURELAY_Source *sources, uint64_t sourceCount) {
  if (status != ZOURELAY_E_SIGNATURE && status != ZOURELAY_E_PACKAGE_MISSING &&
      status != ZOURELAY_E_SIZE_MISMATCH && status != ZOURELAY_E_DIGEST_MISMATCH)
    return false;
  for (uint64_t i = 0; sources && i < sourceCount; ++i)
    if (sources[i].url) return true;
  return false;
}

ZOURELAY_Status verify(ZOURELAY_Context *ctx, ZOURELAY_VerifyCallback callback, void *user) {
  Description repo;
  ZOURELAY_Status status = loadRepositoryDescription(ctx->repository, repo);
  if (status <= 0) return status;
  std::string packages = ctx->repository + "/packages";
  nq::UniqueFd packagesFd(open(packages.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DigestCache digests(ctx->repository);
  digests.load();
  status = ZOURELAY_OK;
  auto check = [&](const std::string &file, uint64_t size, const std::string &sha256) {
    struct stat st;
    ZOURELAY_Status s = !packagesFd.valid() ? ZOURELAY_E_PACKAGE_MISSING
                                            : verifyFile(packagesFd.get(), file, size, sha256, &st);
    if (s > 0)
      digests.remember(file, st, sha256);
    else
      digests.forget(file);
    if (callback) callback(widen(file).c_str(), s, user);
    if (s <= 0 && status > 0) status = s;
  };
  for (const Product &p : repo.products)
    for (const Component &c : p.components) {
      check(c.file, c.size, c.sha256);
      for (const Patch &q : c.patches) check(q.file, q.size, q.sha256);
    }
  if (ctx->lock.held) digests.save();
  return status;
}

template <typename F>
ZOURELAY_Status guarded(F &&f) {
  try {
    return f();
  } catch (const std::bad_alloc &) {
    return ZOURELAY_E_MEMORY;
  } catch (...) {
    return ZOURELAY_E_ARGUMENT;
  }
}

}  // namespace

extern "C" {

ZOURELAY_Status ZOURELAY_Startup(int32_t) {
  g_started = true;
  return ZOURELAY_OK;
}

ZOURELAY_Status ZOURELAY_Shutdown(void) {
  g_started = false;
  return ZOURELAY_OK;
}

ZOURELAY_Status ZOURELAY_GetVersion(ZOU_Version *version) {
  if (!version) return ZOURELAY_E_ARGUMENT;
  *version = ZOU_Version{1, 2, 0, 0};
  return ZOURELAY_OK;
}

ZOURELAY_Status ZOURELAY_GetStatusMessage(wchar_t *buffer, ZOURELAY_Status status) {
  if (!buffer) return ZOURELAY_E_ARGUMENT;
  const wchar_t *text = nullptr;
  for (const Message &m : kMessages)
    if (m.status == status) text = m.text;
  if (text) {
    wcsncpy(buffer, text, ZOURELAY_MESSAGE_LENGTH - 1);
    buffer[ZOURELAY_MESSAGE_LENGTH - 1] = 0;
  } else {
    swprintf(buffer, ZOURELAY_MESSAGE_LENGTH, L"unknown status %d", int(status));
  }
  return ZOURELAY_OK;
}

ZOURELAY_Status ZOURELAY_CreateContext(ZOURELAY_Context **context, const wchar_t *repository) {
  if (!context || !repository) return ZOURELAY_E_ARGUMENT;
  *context = nullptr;
  if (!g_started) return ZOURELAY_E_NOT_STARTED;
  return guarded([&]() -> ZOURELAY_Status {
    std::string folder = narrow(repository);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder.empty() || !isDirectory(folder)) return ZOURELAY_E_NO_REPOSITORY;
    std::unique_ptr<ZOURELAY_Context> ctx(new ZOURELAY_Context);
    ctx->repository = folder;
    ZOURELAY_Status status = acquireLock(folder, ctx->lock);
    if (status <= 0) return status;
    // Only the lock's holder may change the repository.
    if (ctx->lock.held) ctx->recovery = recoverRepository(folder);
    *context = ctx.release();
    return ZOURELAY_OK;
  });
}

void ZOURELAY_DestroyContext(ZOURELAY_Context *context) {
  if (!context) return;
  releaseLock(context->lock);
  delete context;
}

ZOURELAY_Status ZOURELAY_SetOption(ZOURELAY_Context *context, int32_t id, int64_t value) {
  if (!context) return ZOURELAY_E_ARGUMENT;
  return guarded([&] {
    context->options[id] = value;
    return ZOURELAY_Status(ZOURELAY_OK);
  });
}

ZOURELAY_Status ZOURELAY_SetStringOption(ZOURELAY_Context *context, int32_t id, const wchar_t *value) {
  if (!context || !value) return ZOURELAY_E_ARGUMENT;
  return guarded([&] {
    context->stringOptions[id] = value;
    return ZOURELAY_Status(ZOURELAY_OK);
  });
}

ZOURELAY_Status ZOURELAY_SubscribeEvent(ZOURELAY_Context *context, ZOURELAY_EventType type,
                                        ZOURELAY_EventCallback callback, void *user) {
  if (!context || !validEventType(type)) return ZOURELAY_E_ARGUMENT;
  context->callbacks[type] = callback;
  context->users[type] = user;
  return ZOURELAY_OK;
}

ZOURELAY_Status ZOURELAY_GetInformation(ZOURELAY_Context *context, const ZOURELAY_Product *products,
                                        uint64_t productCount, const ZOURELAY_Source *sources,
                                        uint64_t sourceCount, ZOURELAY_Information **information) {
  if (!context || !information) return ZOURELAY_E_ARGUMENT;
  *information = nullptr;
  auto once = [&]() -> ZOURELAY_Status {
    context->detail.clear();
    std::vector<std::unique_ptr<Source>> opened;
    std::vector<Offer> offers;
    ZOURELAY_Status status =
        resolve(context, products, productCount, sources, sourceCount, opened, offers, nullptr, true, false);
    if (status <= 0) return status;
    *information = toInformation(offers);
    return *information ? ZOURELAY_OK : ZOURELAY_E_MEMORY;
  };
  ZOURELAY_Status status = guarded(once);
  if (mayBePublishing(status, sources, sourceCount)) status = guarded(once);
  return status;
}

ZOURELAY_Status ZOURELAY_Duplicate(ZOURELAY_Context *context, const ZOURELAY_Product *products,
                                   uint64_t productCount, const ZOURELAY_Source *sources, uint64_t sourceCount,
                                   ZOURELAY_Information **information) {
  if (!context || !information) return ZOURELAY_E_ARGUMENT;
  *information = nullptr;
  auto once = [&] { return duplicate(context, products, productCount, sources, sourceCount, information); };
  ZOURELAY_Status status = guarded(once);
  if (mayBePublishing(status, sources, sourceCount)) status = guarded(once);
  // A description that needed its signature again at the start and did not
  // get it (by recovery or by a new edition since) fails the call, every
  // call, until it has one.
  if (status > 0 && context->recovery.signFailed) {
    context->recovery = recoverRepository(context->repository);
    if (context->recovery.signFailed) status = ZOURELAY_E_WRITE;
  }
  return status;
}

ZOURELAY_Status ZOURELAY_GetContextMessage(const ZOURELAY_Context *context, wchar_t *buffer) {
  if (!context || !buffer) return ZOURELAY_E_ARGUMENT;
  size_t n = std::min(context->detail.size(), size_t(ZOURELAY_DETAIL_LENGTH - 1));
  for (size_t i = 0; i < n; ++i) buffer[i] = wchar_t(static_cast<unsigned char>(context->detail[i]));
  buffer[n] = 0;
  return ZOURELAY_OK;
}

ZOURELAY_Status ZOURELAY_ForgetSource(ZOURELAY_Context *context, const wchar_t *url) {
  if (!context || !url || !*url) return ZOURELAY_E_ARGUMENT;
  return guarded([&]() -> ZOURELAY_Status {
    if (!context->lock.held) return ZOURELAY_E_WRITE;
    std::unique_ptr<Source> source;
    ZOURELAY_Status status = openSource(narrow(url), nullptr, *context, source);
    if (status <= 0) return status;
    SourceStore store(context->repository, source->id());
    SourceState state = store.load();
    // The key's serial goes too: it is what held the source back.
    bool ok = state.signingKey.empty() ||
              SourceStore(context->repository, signingKeySource(state.signingKey)).forget();
    ok = store.forget() && ok;
    return ok ? ZOURELAY_OK : ZOURELAY_E_WRITE;
  });
}

void ZOURELAY_DestroyData(ZOURELAY_Information *information) {
  if (!information) return;
  for (uint64_t i = 0; information->products && i < information->count; ++i)
    free(information->products[i].components);
  free(information->products);
  free(information);
}

ZOURELAY_Status ZOURELAY_Verify(ZOURELAY_Context *context, ZOURELAY_VerifyCallback callback, void *user) {
  if (!context) return ZOURELAY_E_ARGUMENT;
  return guarded([&] { return verify(context, callback, user); });
}

ZOURELAY_Status ZOURELAY_ExportComponent(ZOURELAY_Context *context, const ZOURELAY_EntityItem *component,
                                         const wchar_t *destination) {
  if (!context || !component || !destination || !*destination) return ZOURELAY_E_ARGUMENT;
  return guarded([&] {
    context->detail.clear();
    return exportComponent(context->repository, *component, narrow(destination), &context->detail);
  });
}

}  // extern "C"
