/*
 * Builds package sources on disk: ZIP archives under packages/ and a server.ini that lists them by
 * size and SHA-256. Except for bulk records described without a file, a package is written and
 * closed first, then measured, and the description is formatted last from those measurements.
 * writeSampleSource fills one folder and can sign it; writeVersionSeries makes one folder per
 * version and carries a single payload from each to the next. Filler bytes depend on seeds alone.
 * The bool functions report failure through *error, which must not be null, and files already
 * written stay where they are.
 */
#include "samples.h"

#include "description.h"
#include "signify.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

namespace zourelay {
namespace samples {
namespace {

// Fields not passed here, such as platform, region and oem, keep what blankItem() gives them, and
// packageName() prints those three too.
ZOURELAY_EntityItem item(int32_t klass, int32_t type, int32_t language, uint64_t major, uint64_t minor = 0,
                         uint64_t build = 0) {
  ZOURELAY_EntityItem i = blankItem();
  i.klass = klass;
  i.type = type;
  i.language = language;
  i.version.major = major;
  i.version.minor = minor;
  i.version.build = build;
  return i;
}

std::string packageName(const ZOURELAY_EntityItem &i) {
  // Room for the longest name: six ints of up to 11 characters, three 64-bit numbers of up to 20,
  // 14 fixed characters and the final NUL make 141 bytes.
  char name[160];
  snprintf(name, sizeof name, "c%dt%dl%dp%dr%do%d-v%llu.%llu.%llu.zip", int(i.klass), int(i.type), int(i.language),
           int(i.platform), int(i.region), int(i.oem), (unsigned long long)i.version.major,
           (unsigned long long)i.version.minor, (unsigned long long)i.version.build);
  return name;
}

// Deterministic filler, different per package, that does not compress.
std::string payload(size_t bytes, uint64_t seed) {
  std::string out(bytes, '\0');
  // An xorshift state of zero would stay zero for ever; the + 1 keeps seed 0 from starting there.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < bytes; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = char(x & 0xFF);
  }
  return out;
}

// The product gains its component only after the archive is written and measured, so a failure
// leaves the product as it was. The payload seed is the component's position in the product,
// counted from 1, so the order of calls decides the bytes.
bool addPackage(const std::string &folder, Product &product, const ZOURELAY_EntityItem &i, size_t payloadBytes,
                std::string *error) {
  Component c;
  c.item = i;
  c.file = packageName(i);
  // Cuts the four characters of ".zip", which packageName() puts at the end.
  std::string stem = c.file.substr(0, c.file.size() - 4);
  std::string names[2] = {"README.txt", stem + "/content.dat"};
  std::string contents[2] = {"sample component " + stem + "\n",
                             payloadBytes ? payload(payloadBytes, product.components.size() + 1)
                                          : "content of " + stem + "\n"};
  std::string path = folder + "/packages/" + c.file;
  if (!writeZip(path, names, contents, 2, error)) return false;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *error = "can't stat " + path;
    return false;
  }
  // Size and digest are those of the whole archive, ZIP headers included, not of the payload.
  c.size = uint64_t(st.st_size);
  c.sha256 = sha256OfFile(path);
  product.components.push_back(c);
  return true;
}

}  // namespace

bool signFile(const std::string &keyFile, const std::string &path, std::string *error) {
  return signify::signFile(keyFile, path, error);
}

bool writeZip(const std::string &path, const std::string *names, const std::string *contents, size_t count,
              std::string *error, bool fixedTime) {
  int code = 0;
  zip_t *archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!archive) {
    *error = "can't create " + path;
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    // The final 0 leaves the buffer with the caller: libzip keeps only the pointer and reads the
    // bytes in zip_close(), so contents must stay unchanged until then.
    zip_source_t *source = zip_source_buffer(archive, contents[i].data(), contents[i].size(), 0);
    zip_int64_t index = source ? zip_file_add(archive, names[i].c_str(), source, ZIP_FL_ENC_RAW) : -1;
    if (index < 0) {
      // A successful zip_file_add() hands the source to the archive; after a failed one it still
      // belongs to this function and must be freed here.
      if (source) zip_source_free(source);
      zip_discard(archive);
      *error = "can't add " + names[i] + " to " + path;
      return false;
    }
    zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_STORE, 0);
    // 1 January 2024, 00:00, as MS-DOS writes it: no time zone in the bytes.
    if (fixedTime) zip_file_set_dostime(archive, zip_uint64_t(index), 0, (44 << 9) | (1 << 5) | 1, 0);
  }
  if (zip_close(archive) != 0) {
    *error = "can't write " + path;
    // A failed zip_close() leaves the archive open, so it has to be discarded to free it.
    zip_discard(archive);
    return false;
  }
  return true;
}

std::string sha256OfFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), std::streamsize(buffer.size()));
    // The last read usually comes up short and sets the stream's fail state, yet gcount() still
    // holds its bytes: a file of 70,000 bytes is hashed as 65,536 and then 4,464. An empty file
    // gives the digest of no input, not an empty string.
    EVP_DigestUpdate(ctx, buffer.data(), size_t(in.gcount()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    // High half first, so byte 0xA7 becomes "a7".
    hex.push_back(digits[md[i] >> 4]);
    hex.push_back(digits[md[i] & 15]);
  }
  return hex;
}

bool writeSampleSource(const std::string &folder, const SampleOptions &options, std::string *error) {
  // A key that can't sign leaves nothing behind, not an unsigned source.
  if (!options.signKey.empty() && !signify::checkSecretKey(options.signKey, error)) return false;
  // The parent comes before its subfolder, as mkdir() makes one level only; the folder that holds
  // the source must already exist.
  for (const std::string &dir : {folder, folder + "/packages"})
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      *error = "can't create " + dir;
      return false;
    }
  Description d;
  // A bulk source ignores options.patterns. Type and version both grow with k, so names don't
  // collide: k = 2 gives type 65538 and version 100002.
  if (options.bulkCount) {
    d.products.push_back(Product{item(1, 1, -1, 7, 3000, 0), {}});
    for (size_t k = 0; k < options.bulkCount; ++k)
      if (options.writePackages) {
        if (!addPackage(folder, d.products[0], item(3, int32_t(0x10000 + k), -1, 100000 + k), options.packageBytes,
                        error))
          return false;
      } else {
        Component c;
        c.item = item(3, int32_t(0x10000 + k), -1, 100000 + k);
        c.file = packageName(c.item);
        c.size = 1;
        c.sha256 = std::string(64, '0');
        d.products[0].components.push_back(c);
      }
  } else {
    // The agent product: patterns of every friendly-name and version-format
    // type, the engines, the klass-22 component and one other component.
    Product agent{item(1, 1, -1, 7, 3000, 0), {}};
    std::vector<ZOURELAY_EntityItem> items;
    if (options.patterns) {
      for (int32_t language : {1, 2, 4, 9}) items.push_back(item(3, 4, language, 1234567 + language));
      // The modulo shortens the version for one type only: 0x40000010 gets 6789, the others keep
      // 123456789.
      for (int32_t type :
           {0x800, 0x20000001, 0x20000020, 0x20000040, 0x20000400, 0x40000010, 0x40800000, 0x48040066, 0x41000000,
            0x48020000, 0x48040024, 0x48040025, 0x48040193, 0x4000000, 0x4000001, 0x48000100, 0x48040181})
        items.push_back(item(3, type, -1, 123456789 % (type == 0x40000010 ? 10000 : 1000000000)));
      for (int32_t language : {1, 2, 4, 9}) items.push_back(item(3, 0x48008000, language, 4321 + language));
      items.push_back(item(22, 2213, -1, 1, 2300, 5));
    }
    for (int32_t type : {0x48000202, 0x48000203, 0x48000225, 0x48000226, 0x48000227, 0x48000228})
      items.push_back(item(2, type, -1, 9, 850, 1234));
    items.push_back(item(5, 1, -1, 1, 5000, 0));
    for (const ZOURELAY_EntityItem &i : items)
      if (!addPackage(folder, agent, i, 0, error)) return false;
    d.products.push_back(agent);

    // A second product that carries an English zelk pattern of its own, so a
    // result holds two items with one friendly name.
    Product server{item(1, 2, -1, 7, 3000, 0), {}};
    // Both products share packages/, and this item differs from the agent's language 1 pattern in
    // its version alone (1234999 against 1234568), which keeps the two file names apart.
    if (options.patterns && !addPackage(folder, server, item(3, 4, 1, 1234999), 0, error)) return false;
    if (!addPackage(folder, server, item(5, 2, -1, 2, 0, 7), 0, error)) return false;
    d.products.push_back(server);
  }
  // A new description makes an old signature beside it wrong.
  std::string ini = folder + "/server.ini";
  // Removed before server.ini is rewritten, so a failure in between leaves no signature rather
  // than one for other bytes. Having none to remove is fine.
  if (unlink((ini + ".sig").c_str()) != 0 && errno != ENOENT) {
    *error = "can't remove " + ini + ".sig";
    return false;
  }
  std::string text = formatDescription(d);
  // Signing brings the section in even without describe. It has to be in the text before the file
  // is written, since the signature covers the file's bytes.
  if (options.describe || !options.signKey.empty()) {
    // After the opening comment line, before the products.
    text.insert(text.find('\n') + 1, "\n[description]\nserial = " + std::to_string(options.serial) +
                                         "\nexpires = " + std::to_string(options.expires) + "\n");
  }
  std::ofstream out(ini, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so the check comes after it to catch a write that fails only then.
  out.close();
  if (!out) {
    *error = "can't write " + ini;
    return false;
  }
  return options.signKey.empty() || signFile(options.signKey, ini, error);
}

namespace {

// Moves the caller's state on, so the sequence of calls fixes each result; the state must not be
// zero.
uint64_t nextRandom(uint64_t &x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

// Overwrites about rate of the bytes with fresh ones, in runs of varied length
// around 512 bytes, one in each of as many equal stretches of the content.
void changeContent(std::string &content, double rate, uint64_t seed) {
  double target = double(content.size()) * rate;
  // Less than one byte to change means no change; this also keeps empty content away from the
  // divisions below.
  if (target < 1) return;
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 7;
  // For 10 MiB at rate 0.02 the target is 209,715 bytes: 410 runs, stretches of 25,575 bytes and
  // an average of 511, so lengths range from 255 to 766. The 10 bytes left over after the last
  // stretch are never touched.
  size_t runs = std::max<size_t>(1, size_t(target / 512 + 0.5));
  size_t stretch = content.size() / runs;
  size_t average = size_t(target / double(runs));
  for (size_t r = 0; r < runs; ++r) {
    size_t length = average / 2 + size_t(nextRandom(x) % (average + 1));
    // A run longer than its stretch would make the unsigned subtraction below wrap and could write
    // past the end; with the cap, runs stay inside their own stretch and never overlap.
    length = std::min(length, stretch);
    size_t at = r * stretch + size_t(nextRandom(x) % (stretch - length + 1));
    for (size_t i = 0; i < length; ++i) content[at + i] = char(nextRandom(x) & 0xFF);
  }
}

bool makeFolder(const std::string &dir, std::string *error) {
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    *error = "can't create " + dir;
    return false;
  }
  return true;
}

}  // namespace

ZOURELAY_EntityItem seriesItem(size_t version) { return item(3, 0x20000001, -1, 1000000 + version); }

bool writeVersionSeries(const std::string &folder, const SeriesOptions &options, std::string *error) {
  // Written as a negated range so that a NaN rate, which fails both comparisons, is refused too.
  if (options.versions == 0 || !(options.changeRate >= 0 && options.changeRate <= 1)) {
    *error = "a series needs at least one version and a change rate from 0 to 1";
    return false;
  }
  if (!makeFolder(folder, error)) return false;
  // Lives outside the loop because changes add up: version 3 holds the runs of version 2 except
  // where its own overwrite them.
  std::string content = payload(options.packageBytes, 0x5E71E5);
  for (size_t k = 1; k <= options.versions; ++k) {
    // Seeding with k moves the runs in each version, and makes a longer series begin with the same
    // versions as a shorter one.
    if (k > 1) changeContent(content, options.changeRate, k);
    std::string source = folder + "/v" + std::to_string(k);
    if (!makeFolder(source, error) || !makeFolder(source + "/packages", error)) return false;
    Product product{item(1, 1, -1, 7, 3000, 0), {}};
    Component c;
    c.item = seriesItem(k);
    c.file = packageName(c.item);
    std::string stem = c.file.substr(0, c.file.size() - 4);
    std::string names[2] = {"README.txt", stem + "/content.dat"};
    std::string contents[2] = {"sample pattern " + stem + "\n", content};
    std::string path = source + "/packages/" + c.file;
    // The fixed entry date keeps the archive's digest, and so server.ini, the same from run to
    // run.
    if (!writeZip(path, names, contents, 2, error, true)) return false;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      *error = "can't stat " + path;
      return false;
    }
    c.size = uint64_t(st.st_size);
    c.sha256 = sha256OfFile(path);
    product.components.push_back(c);
    // A fresh description per version, so each folder offers its own package and none of the
    // earlier ones.
    Description d;
    d.products.push_back(product);
    std::ofstream out(source + "/server.ini", std::ios::binary | std::ios::trunc);
    out << formatDescription(d);
    out.close();
    if (!out) {
      *error = "can't write " + source + "/server.ini";
      return false;
    }
  }
  return true;
}

}  // namespace samples
}  // namespace zourelay
