#include "offer.h"

#include "context.h"
#include "files.h"
#include "repository.h"
#include "sha256.h"
#include "signify.h"
#include "source_state.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <openssl/crypto.h>
#include <string_view>
#include <unordered_map>

namespace zourelay {
namespace {

bool fieldMatches(int32_t wanted, int32_t offered) { return wanted == -1 || offered == -1 || wanted == offered; }

}  // namespace

bool itemMatches(const ZOURELAY_EntityItem &wanted, const ZOURELAY_EntityItem &offered, bool compareVersion) {
  if (wanted.klass != offered.klass || wanted.type != offered.type) return false;
  if (!fieldMatches(wanted.language, offered.language) || !fieldMatches(wanted.platform, offered.platform) ||
      !fieldMatches(wanted.region, offered.region) || !fieldMatches(wanted.oem, offered.oem))
    return false;
  const ZOU_Version &w = wanted.version;
  if (!compareVersion || (w.major == 0 && w.minor == 0 && w.build == 0)) return true;
  return w.major == offered.version.major && w.minor == offered.version.minor && w.build == offered.version.build;
}

namespace {

// Wanted components indexed by identity, so that matching an offer of n
// components against a list of m costs n log m, not n times m. A wanted
// field of -1 matches any offered value, and an offered -1 any wanted one:
// those entries are found through the range of their klass and type.
// Sorted arrays, not trees: a product list of 100,000 components is one
// allocation each, and an offer that lists them in the same order looks
// them up in neighbouring memory.
class WantedIndex {
 public:
  void add(const ZOURELAY_EntityItem &w) {
    bool given = w.language != -1 && w.platform != -1 && w.region != -1 && w.oem != -1;
    if (given)
      exact_.push_back({identityKey(w), &w});
    else
      loose_.push_back({{w.klass, w.type}, &w});
  }
  // Once every entry is added, before the first matches.
  void seal() {
    // A list taken from an offer is mostly in order already.
    if (!std::is_sorted(exact_.begin(), exact_.end(), byKey<Exact>))
      std::sort(exact_.begin(), exact_.end(), byKey<Exact>);
    if (!std::is_sorted(loose_.begin(), loose_.end(), byKey<Loose>))
      std::sort(loose_.begin(), loose_.end(), byKey<Loose>);
  }
  bool empty() const { return exact_.empty() && loose_.empty(); }

  // Some wanted entry matches the offered item (the version too).
  bool matches(const ZOURELAY_EntityItem &offered) const {
    if (anyMatches(loose_, looseNext_, {offered.klass, offered.type}, {offered.klass, offered.type}, offered))
      return true;
    bool given = offered.language != -1 && offered.platform != -1 && offered.region != -1 && offered.oem != -1;
    return given ? anyMatches(exact_, exactNext_, identityKey(offered), identityKey(offered), offered)
                 : anyMatches(exact_, exactNext_,
                              {offered.klass, offered.type, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN},
                              {offered.klass, offered.type, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX}, offered);
  }

 private:
  using Exact = std::pair<IdentityKey, const ZOURELAY_EntityItem *>;
  using Loose = std::pair<std::array<int32_t, 2>, const ZOURELAY_EntityItem *>;
  template <typename Entry>
  static bool byKey(const Entry &a, const Entry &b) {
    return a.first < b.first;
  }
  // Whether an entry whose key lies within [low, high] matches offered. The
  // search starts where the one before ended (next) when the range starts
  // there: an offer that lists its components in the order of the list
  // asked for finds each right after the one before, without a search.
  template <typename Entry>
  static bool anyMatches(const std::vector<Entry> &v, size_t &next, const decltype(Entry::first) &low,
                         const decltype(Entry::first) &high, const ZOURELAY_EntityItem &offered) {
    size_t i = next;
    if (i >= v.size() || v[i].first < low || (i > 0 && !(v[i - 1].first < low)))
      i = size_t(
          std::lower_bound(v.begin(), v.end(), low, [](const Entry &e, const auto &k) { return e.first < k; }) -
          v.begin());
    for (; i < v.size() && !(high < v[i].first); ++i)
      if (itemMatches(*v[i].second, offered, true)) {
        next = i + 1;
        return true;
      }
    next = i;
    return false;
  }

  std::vector<Exact> exact_;
  std::vector<Loose> loose_;
  mutable size_t exactNext_ = 0, looseNext_ = 0;
};

}  // namespace

bool versionNamed(const ZOURELAY_Product *products, uint64_t productCount, const ZOURELAY_EntityItem &item) {
  for (uint64_t r = 0; r < productCount; ++r)
    for (uint64_t k = 0; products[r].components && k < products[r].count; ++k) {
      const ZOU_Version &v = products[r].components[k].version;
      if ((v.major || v.minor || v.build) && itemMatches(products[r].components[k], item, true)) return true;
    }
  return false;
}

namespace {

// Of the components an offer took, keeps the first of each item (a
// component may come from two sources, or from two products asked for) and,
// of the versions of each component, the newest, unless asked for by version.
// Works on the components in the order of their items, so that equal items
// and the versions of one component are neighbours: one pass, and no index
// whose entries land all over memory, for the usual offer, whose description
// lists them in that order already.
void selectComponents(Offer &o, const WantedIndex &versionNamed) {
  const std::vector<Component> &c = o.components;
  const size_t n = c.size();
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  // Equal items by position, so that the first taken is the one kept.
  auto before = [&](size_t a, size_t b) {
    std::array<uint64_t, 10> x = itemKey(c[a].item), y = itemKey(c[b].item);
    return x != y ? x < y : a < b;
  };
  if (!std::is_sorted(order.begin(), order.end(), before)) std::sort(order.begin(), order.end(), before);
  std::vector<bool> drop(n, false);
  bool any = false;
  for (size_t i = 0; i < n;) {
    const ZOURELAY_EntityItem &item = c[order[i]].item;
    size_t next = i + 1;
    for (; next < n && sameItem(item, c[order[next]].item); ++next) drop[order[next]] = any = true;
    // Versions ascend within a component: a later entry of the same one is newer.
    if (next < n && sameIdentity(item, c[order[next]].item) && !versionNamed.matches(item))
      drop[order[i]] = any = true;
    i = next;
  }
  if (!any) return;
  Offer kept{o.item, {}, {}};
  for (size_t i = 0; i < n; ++i) {
    if (drop[i]) continue;
    kept.components.push_back(std::move(o.components[i]));
    kept.origins.push_back(o.origins[i]);
  }
  o = std::move(kept);
}

// The keys a repository trusts for descriptions: its file "trusted.pub".
// Without one, descriptions need no signature.
struct Trust {
  bool required = false;
  std::vector<signify::PublicKey> keys;
};

// A "trusted.pub" that is there but can't be read or holds no valid key
// refuses every source: signatures were asked for.
ZOURELAY_Status loadTrust(const ZOURELAY_Context &ctx, Trust &trust) {
  std::string text, error;
  ReadResult r = readFile(AT_FDCWD, ctx.repository + "/trusted.pub", signify::kMaxKeysText, text);
  if (r == ReadResult::kMissing) return ZOURELAY_OK;
  trust.required = true;
  if (r != ReadResult::kOk) {
    ctx.detail = "trusted.pub can't be read";
    return ZOURELAY_E_SIGNATURE;
  }
  if (!signify::parsePublicKeys(text, trust.keys, &error)) {
    ctx.detail = "trusted.pub holds something that is not a signify public key: " + error;
    return ZOURELAY_E_SIGNATURE;
  }
  return ZOURELAY_OK;
}

// A signed description: "server.ini.sig" by a trusted key over exactly the
// text read, checked before anything in the text is read. keyHex receives
// the number of the key that made it.
ZOURELAY_Status checkSignature(const ZOURELAY_Context &ctx, const Trust &trust, Source &source,
                               const std::string &text, std::string &keyHex) {
  std::string signature;
  ZOURELAY_Status status = source.readSignature(signature);
  if (status == ZOURELAY_E_SOURCE_NOT_FOUND || status == ZOURELAY_E_BAD_DESCRIPTION) {
    ctx.detail = status == ZOURELAY_E_SOURCE_NOT_FOUND
                     ? "server.ini.sig missing"
                     : "server.ini.sig is too large or not a file: not a detached signature (the embedded form?)";
    return ZOURELAY_E_SIGNATURE;
  }
  if (status <= 0) return status;
  switch (signify::verify(trust.keys, signature, text)) {
    case signify::Verdict::Ok: break;
    case signify::Verdict::Malformed: ctx.detail = signify::explain(signature); return ZOURELAY_E_SIGNATURE;
    case signify::Verdict::UnknownKey:
      ctx.detail = "server.ini.sig is by a key that trusted.pub does not hold";
      return ZOURELAY_E_SIGNATURE;
    case signify::Verdict::Bad:
      ctx.detail = "server.ini.sig does not match server.ini";
      return ZOURELAY_E_SIGNATURE;
  }
  signify::Signature sig;
  std::string error;
  if (!signify::parseSignature(signature, sig, &error)) return ZOURELAY_E_SIGNATURE;
  static const char hex[] = "0123456789abcdef";
  keyHex.clear();
  for (uint8_t b : sig.number) {
    keyHex.push_back(hex[b >> 4]);
    keyHex.push_back(hex[b & 15]);
  }
  return ZOURELAY_OK;
}

constexpr uint64_t kDefaultSerialDistance = uint64_t(1) << 40;

// Then its serial may not be below the last one this repository accepted
// from the source, nor from any source signed by the same key (rollback,
// also through a second mirror), nor so far above it that no later edition
// could pass (a serial pushed to the end of its range); its expiry must be
// ahead (freeze). The serials are kept once accepted, by a caller who may
// write the repository.
ZOURELAY_Status checkFresh(const ZOURELAY_Context &ctx, const Source &source, const Description &d,
                           const std::string &keyHex) {
  if (!d.hasSerial || !d.hasExpires) return ZOURELAY_E_SIGNATURE;
  if (d.expires <= uint64_t(time(nullptr))) return ZOURELAY_E_STALE_DESCRIPTION;
  uint64_t distance = uint64_t(
      std::max<int64_t>(option(ctx, ZOURELAY_OPTION_SERIAL_DISTANCE, int64_t(kDefaultSerialDistance)), 0));
  SourceStore store(ctx.repository, source.id()), byKey(ctx.repository, signingKeySource(keyHex));
  SourceState state = store.load(), keyState = byKey.load();
  for (const SourceState *s : {&state, &keyState}) {
    if (!s->hasSerial) continue;
    if (d.serial < s->serial) return ZOURELAY_E_STALE_DESCRIPTION;
    if (d.serial - s->serial > distance) return ZOURELAY_E_STALE_DESCRIPTION;
  }
  if (!ctx.lock.held) return ZOURELAY_OK;
  if (!state.hasSerial || state.serial != d.serial || state.signingKey != keyHex) {
    state.hasSerial = true;
    state.serial = d.serial;
    state.signingKey = keyHex;
    if (!store.save(state)) return ZOURELAY_E_WRITE;
  }
  if (!keyState.hasSerial || keyState.serial != d.serial) {
    keyState.hasSerial = true;
    keyState.serial = d.serial;
    if (!byKey.save(keyState)) return ZOURELAY_E_WRITE;
  }
  return ZOURELAY_OK;
}

// Who a package or patch file belongs to: its component (identity and
// version), and for a patch the version it starts from (all ones for the
// package itself). The component is pointed to, not copied: a description
// of 100,000 components makes as many entries.
struct FileOwner {
  const ZOURELAY_EntityItem *component;
  ZOU_Version from;
  bool operator==(const FileOwner &o) const {
    return sameItem(*component, *o.component) && compareVersions(from, o.from) == 0;
  }
};

// Keyed by the names in the descriptions, which outlive the map.
using FileOwners = std::unordered_map<std::string_view, FileOwner>;

bool claimFiles(const Description &d, FileOwners &owners) {
  for (const Product &p : d.products)
    for (const Component &c : p.components) {
      const FileOwner owner{&c.item, {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX}};
      if (!(owners.emplace(c.file, owner).first->second == owner)) return false;
      for (const Patch &q : c.patches) {
        const FileOwner patch{&c.item, q.from};
        if (!(owners.emplace(q.file, patch).first->second == patch)) return false;
      }
    }
  return true;
}

// A kept description older than this is read again all the same.
constexpr auto kKeptFor = std::chrono::seconds(60);

// Names a source by its URL and proxy (the credentials only through their
// digest), so that a kept description is used only for the same source.
std::string sourceKey(const ZOURELAY_Source &s) {
  std::string key = narrow(s.url);
  Sha256 sha;
  if (s.proxy) {
    std::string fields = std::to_string(s.proxy->type) + "\n" + narrow(s.proxy->host) + "\n" +
                         std::to_string(s.proxy->port) + "\n" + narrow(s.proxy->user) + "\n" +
                         narrow(s.proxy->password);
    sha.update(fields.data(), fields.size());
    OPENSSL_cleanse(&fields[0], fields.size());
  }
  return key + '\0' + sha.hex();
}

}  // namespace

ZOURELAY_Status resolve(ZOURELAY_Context *ctx, const ZOURELAY_Product *products, uint64_t productCount,
                        const ZOURELAY_Source *sources, uint64_t sourceCount,
                        std::vector<std::unique_ptr<Source>> &opened, std::vector<Offer> &offers,
                        std::vector<Description> *described, bool keep, bool needDigests) {
  // What the call before kept serves this call only.
  std::vector<KeptSource> kept = std::move(ctx->kept);
  ctx->kept.clear();
  if ((productCount && !products) || (sourceCount && !sources)) return ZOURELAY_E_ARGUMENT;
  std::vector<Description> descriptions;
  std::vector<std::string> keys;
  std::vector<bool> read;
  Trust trust;
  bool anySource = false;
  for (uint64_t i = 0; i < sourceCount && !anySource; ++i) anySource = sources[i].url != nullptr;
  if (anySource) {
    ZOURELAY_Status st = loadTrust(*ctx, trust);
    if (st <= 0) return st;
  }
  auto now = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < sourceCount; ++i) {
    if (!sources[i].url) continue;  // an empty source offers nothing
    std::string key = sourceKey(sources[i]);
    auto reuse = std::find_if(kept.begin(), kept.end(), [&](const KeptSource &k) {
      return k.source && k.key == key && now - k.readAt < kKeptFor;
    });
    if (reuse != kept.end()) {
      // Read, checked and accepted by the call before.
      if (needDigests && reuse->description.digestsOmitted &&
          completeDigests(*reuse->source, reuse->description, nullptr) <= 0)
        return ZOURELAY_E_BAD_DESCRIPTION;
      descriptions.push_back(std::move(reuse->description));
      opened.push_back(std::move(reuse->source));
      keys.push_back(key);
      read.push_back(false);
      continue;
    }
    std::unique_ptr<Source> source;
    ZOURELAY_Status st = openSource(narrow(sources[i].url), sources[i].proxy, *ctx, source);
    if (st <= 0) return st;
    std::string text, error, keyHex;
    st = source->readDescription(text);
    if (st <= 0) return st;
    // An unchanged description's text is read only where it is needed.
    bool haveText = !source->answeredUnchanged();
    auto needText = [&] { return haveText || (haveText = source->keptText(text)); };
    if (trust.required && !needText()) return ZOURELAY_E_BAD_DESCRIPTION;
    if (trust.required && (st = checkSignature(*ctx, trust, *source, text, keyHex)) <= 0) return st;
    descriptions.emplace_back();
    bool parsed = source->keptParsed(descriptions.back()) && (!needDigests || !descriptions.back().digestsOmitted);
    if (!parsed && (!needText() || !parseDescription(text, descriptions.back(), &error)))
      return ZOURELAY_E_BAD_DESCRIPTION;
    // Nothing that is not a description is kept as one.
    if (!looksLikeDescription(descriptions.back())) return ZOURELAY_E_BAD_DESCRIPTION;
    if (trust.required && (st = checkFresh(*ctx, *source, descriptions.back(), keyHex)) <= 0) return st;
    source->accepted(descriptions.back());
    opened.push_back(std::move(source));
    keys.push_back(key);
    read.push_back(true);
  }
  if (opened.empty() && sourceCount > 0) return ZOURELAY_E_NO_USABLE_SOURCE;
  // What the call before kept was checked with all it read then: some of
  // that, and nothing new, needs no check again.
  if (std::find(read.begin(), read.end(), true) != read.end() && !filesBelongToOne(descriptions))
    return ZOURELAY_E_BAD_DESCRIPTION;
  if (opened.empty()) {
    // Asked without sources, the repository answers for itself.
    descriptions.emplace_back();
    ZOURELAY_Status st = loadRepositoryDescription(ctx->repository, descriptions.back());
    if (st <= 0) return st;
    opened.push_back(folderSource(ctx->repository));
  }
  // Each product's list of components, and the components asked for by
  // version (of which an earlier version than the newest is kept), indexed.
  std::vector<WantedIndex> wantedComponents(productCount);
  WantedIndex versionNamed;
  for (uint64_t r = 0; r < productCount; ++r)
    for (uint64_t k = 0; products[r].components && k < products[r].count; ++k) {
      const ZOURELAY_EntityItem &w = products[r].components[k];
      wantedComponents[r].add(w);
      if (w.version.major || w.version.minor || w.version.build) versionNamed.add(w);
    }
  for (WantedIndex &w : wantedComponents) w.seal();
  versionNamed.seal();
  for (size_t s = 0; s < descriptions.size(); ++s) {
    for (const Product &offered : descriptions[s].products) {
      for (uint64_t r = 0; r < (productCount ? productCount : 1); ++r) {
        const ZOURELAY_Product *wanted = productCount ? &products[r] : nullptr;
        if (wanted && !itemMatches(wanted->item, offered.item, false)) continue;
        Offer *offer = nullptr;
        for (Offer &o : offers)
          if (sameItem(o.item, offered.item)) offer = &o;
        bool all = !wanted || wanted->count == 0 || !wanted->components;
        if (offer && all) offer->components.reserve(offer->components.size() + offered.components.size());
        for (const Component &c : offered.components) {
          if (!all && !wantedComponents[r].matches(c.item)) continue;
          if (!offer) {
            offers.push_back(Offer{offered.item, {}, {}});
            offer = &offers.back();
            if (all) {
              offer->components.reserve(offered.components.size());
              offer->origins.reserve(offered.components.size());
            }
          }
          offer->components.push_back(c);
          offer->origins.push_back(s);
        }
        if (!offer && all) offers.push_back(Offer{offered.item, {}, {}});
      }
    }
  }
  for (Offer &o : offers) selectComponents(o, versionNamed);
  if (keep)
    for (size_t s = 0; s < keys.size(); ++s)
      if (read[s]) ctx->kept.push_back(KeptSource{keys[s], std::move(opened[s]), std::move(descriptions[s]), now});
  if (described) *described = std::move(descriptions);
  return ZOURELAY_OK;
}

ZOURELAY_Status completeDigests(Source &source, Description &description, std::vector<Offer> *offers,
                                size_t origin) {
  if (!description.digestsOmitted) return ZOURELAY_OK;
  std::string text, error;
  Description full;
  if (!source.keptText(text) || !parseDescription(text, full, &error)) return ZOURELAY_E_BAD_DESCRIPTION;
  if (offers) {
    // Each offered component takes its record from the full description by
    // its file, which names one component only (filesBelongToOne).
    std::unordered_map<std::string, const Component *> byFile;
    for (const Product &p : full.products)
      for (const Component &c : p.components) byFile.emplace(c.file, &c);
    for (Offer &o : *offers)
      for (size_t k = 0; k < o.components.size(); ++k) {
        if (o.origins[k] != origin) continue;
        auto it = byFile.find(o.components[k].file);
        if (it == byFile.end() || !sameItem(it->second->item, o.components[k].item))
          return ZOURELAY_E_BAD_DESCRIPTION;
        o.components[k] = *it->second;
      }
  }
  description = std::move(full);
  return ZOURELAY_OK;
}

bool filesBelongToOne(const std::vector<Description> &descriptions, const Description *repository) {
  FileOwners owners;
  size_t files = 0;
  for (const Description &d : descriptions)
    for (const Product &p : d.products) files += p.components.size();
  owners.reserve(files);
  for (const Description &d : descriptions)
    if (!claimFiles(d, owners)) return false;
  return !repository || claimFiles(*repository, owners);
}

void holdBackOlder(std::vector<Offer> &offers, const Description &repository, const ZOURELAY_Product *products,
                   uint64_t productCount) {
  // A component is held back within its own product: the same component
  // may stand in two products at two versions, each product's its own.
  using Identity = std::array<uint64_t, 12>;  // product's, then component's, versions left out
  auto identity = [](const ZOURELAY_EntityItem &product, const ZOURELAY_EntityItem &component) {
    std::array<uint64_t, 10> p = itemKey(product), c = itemKey(component);
    return Identity{p[0], p[1], p[2], p[3], p[4], p[5], c[0], c[1], c[2], c[3], c[4], c[5]};
  };
  std::map<Identity, const Component *> newest;
  for (const Product &p : repository.products)
    for (const Component &c : p.components) {
      auto at = newest.emplace(identity(p.item, c.item), &c);
      if (!at.second && compareVersions(at.first->second->item.version, c.item.version) < 0) at.first->second = &c;
    }
  for (Offer &o : offers)
    for (size_t i = 0; i < o.components.size(); ++i) {
      auto held = newest.find(identity(o.item, o.components[i].item));
      if (held == newest.end() || compareVersions(held->second->item.version, o.components[i].item.version) <= 0)
        continue;
      if (versionNamed(products, productCount, o.components[i].item)) continue;
      o.components[i] = *held->second;
      o.origins[i] = kHeldBack;
    }
}

// The caller's copy of the offers, in plain allocations that DestroyData frees.
ZOURELAY_Information *toInformation(const std::vector<Offer> &offers) {
  auto *info = static_cast<ZOURELAY_Information *>(calloc(1, sizeof(ZOURELAY_Information)));
  if (!info) return nullptr;
  if (offers.empty()) return info;
  info->products = static_cast<ZOURELAY_Product *>(calloc(offers.size(), sizeof(ZOURELAY_Product)));
  if (!info->products) {
    free(info);
    return nullptr;
  }
  info->count = offers.size();
  for (size_t i = 0; i < offers.size(); ++i) {
    ZOURELAY_Product &p = info->products[i];
    p.item = offers[i].item;
    size_t n = offers[i].components.size();
    if (n == 0) continue;
    p.components = static_cast<ZOURELAY_EntityItem *>(malloc(n * sizeof(ZOURELAY_EntityItem)));
    if (!p.components) {
      ZOURELAY_DestroyData(info);
      return nullptr;
    }
    p.count = n;
    for (size_t k = 0; k < n; ++k) p.components[k] = offers[i].components[k].item;
  }
  return info;
}

}  // namespace zourelay
