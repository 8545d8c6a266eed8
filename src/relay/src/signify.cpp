/*
 * Reads, checks and writes Ed25519 signatures in signify's two-line text form. readBlock is the
 * common gate: it splits off a comment line and a base64 line, and the code for public keys,
 * signatures and secret keys takes fields at fixed offsets only after it has confirmed the
 * record's length. Verifying runs from parseSignature to the key with the same number and on to
 * OpenSSL. Signing runs the other way: signFileUnchecked validates the secret key file, signs the
 * message in memory and writes the formatted block beside the signed file. No state is kept
 * between calls.
 */
#include "signify.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

namespace zourelay {
namespace signify {
namespace {

constexpr std::string_view kCommentPrefix = "untrusted comment: ";
constexpr std::string_view kAlgorithm = "Ed";
// Algorithm, key number, then the key or the signature: 42 and 74 bytes, which take 56 and 100
// base64 characters.
constexpr size_t kPublicKeyRecord = 2 + 8 + 32;
constexpr size_t kSignatureRecord = 2 + 8 + 64;

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for '=' too, so padding that decodeBase64 has not counted off at the end of the last
// group is refused like a foreign character.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict base64: whole groups of four, padding only at the end, and no
// bits left over in the last group (so each record has one spelling).
bool decodeBase64(std::string_view in, std::string &out) {
  // Cleared first, but a refusal further on can leave the groups decoded so far in out, so callers
  // use it only after true. Empty input decodes to nothing and succeeds.
  out.clear();
  if (in.size() % 4 != 0) return false;
  for (size_t i = 0; i < in.size(); i += 4) {
    bool last = i + 4 == in.size();
    size_t pad = 0;
    if (last) pad = in[i + 3] == '=' ? (in[i + 2] == '=' ? 2 : 1) : 0;
    int v[4] = {0, 0, 0, 0};
    // Padded places keep the value 0. "TQ==" gives 19 and 16, so n is 0x4D0000: one byte 0x4D and
    // zeros below it. "TR==" gives 0x4D1000, whose leftover bits make the checks below refuse it.
    for (size_t k = 0; k < 4 - pad; ++k)
      if ((v[k] = base64Value(in[i + k])) < 0) return false;
    uint32_t n = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    out.push_back(char(n >> 16));
    if (pad < 2)
      out.push_back(char(n >> 8 & 0xFF));
    else if (n & 0xFFFF)
      return false;
    if (pad < 1)
      out.push_back(char(n & 0xFF));
    else if (n & 0xFF)
      return false;
  }
  return true;
}

std::string encodeBase64(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    // A short last group leaves its absent bytes as zero bits in n and puts '=' in their places,
    // which is the one spelling decodeBase64 accepts.
    size_t left = std::min<size_t>(3, in.size() - i);
    uint32_t n = uint32_t(uint8_t(in[i])) << 16;
    if (left > 1) n |= uint32_t(uint8_t(in[i + 1])) << 8;
    if (left > 2) n |= uint32_t(uint8_t(in[i + 2]));
    out.push_back(kBase64[n >> 18 & 63]);
    out.push_back(kBase64[n >> 12 & 63]);
    out.push_back(left > 1 ? kBase64[n >> 6 & 63] : '=');
    out.push_back(left > 2 ? kBase64[n & 63] : '=');
  }
  return out;
}

// One line without its end ("\n", or "\r\n" from an editor); false when the
// text ends without a line.
bool takeLine(std::string_view &text, std::string_view &line) {
  if (text.empty()) return false;
  size_t nl = text.find('\n');
  // Without a newline nl is npos and the whole remainder becomes the line, so a last line needs no
  // line end. The line is cut before text moves on, as both view the same characters.
  line = text.substr(0, nl);
  text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return true;
}

bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t'; });
}

// Does no bounds check: from must hold at least offset + N bytes. The callers meet this because
// readBlock has fixed the record's length, as with 10 + 32 = 42 for a public key.
template <size_t N>
void copyBytes(std::array<uint8_t, N> &to, const std::string &from, size_t offset) {
  memcpy(to.data(), from.data() + offset, N);
}

struct PkeyFree {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

// Failures inside OpenSSL also give false, so verify reports them as Bad and never as Ok.
bool ed25519Verify(const PublicKey &key, const Signature &sig, std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // The digest argument is null because Ed25519 does its own hashing, and OpenSSL offers it only
  // as a one-shot call over the whole message.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Compared with 1 because OpenSSL may also return negative values on errors, which would count
  // as true in a plain test.
  return EVP_DigestVerify(ctx.get(), sig.bytes.data(), sig.bytes.size(),
                          reinterpret_cast<const unsigned char *>(message.data()), message.size()) == 1;
}

}  // namespace

// text is passed by value and *rest is written only on success, so parsePublicKeys can hand in its
// own text as rest and move through the list block by block.
bool readBlock(std::string_view text, size_t size, std::string &bytes, std::string_view *rest,
               std::string *error) {
  std::string_view comment, data;
  if (!takeLine(text, comment) || comment.substr(0, kCommentPrefix.size()) != kCommentPrefix) {
    *error = "no \"untrusted comment:\" line";
    return false;
  }
  if (comment.size() > kMaxCommentLine) {
    *error = "comment line too long";
    return false;
  }
  // The length limit is that of a padded encoding of size bytes, so an overlong line is refused
  // before it is decoded. For 74 bytes it is 4 * 25 = 100 characters.
  if (!takeLine(text, data) || data.size() > 4 * ((size + 2) / 3) || !decodeBase64(data, bytes)) {
    *error = "bad base64 line";
    return false;
  }
  // The limit above works in groups of three bytes, so a record of 73 or 75 bytes also fits in 100
  // characters; the exact length is settled here.
  if (bytes.size() != size) {
    *error = "record of the wrong size";
    return false;
  }
  if (std::string_view(bytes).substr(0, kAlgorithm.size()) != kAlgorithm) {
    *error = "not an Ed25519 record";
    return false;
  }
  *rest = text;
  return true;
}

std::string formatBlock(const std::string &comment, std::string_view bytes) {
  return std::string(kCommentPrefix) + comment + "\n" + encodeBase64(bytes) + "\n";
}

bool parsePublicKeys(std::string_view text, std::vector<PublicKey> &out, std::string *error) {
  out.clear();
  if (text.size() > kMaxKeysText) {
    *error = "key list too large";
    return false;
  }
  // Keys gather in a local list and reach out only when the whole text has parsed; after a failure
  // out is empty.
  std::vector<PublicKey> keys;
  while (!blank(text)) {
    // Files put one after the other may be separated by empty lines.
    while (!text.empty() && (text[0] == '\n' || text[0] == '\r')) text.remove_prefix(1);
    std::string record;
    if (!readBlock(text, kPublicKeyRecord, record, &text, error)) {
      *error = "key " + std::to_string(keys.size() + 1) + ": " + *error;
      return false;
    }
    PublicKey key;
    // The key number follows the two algorithm bytes, and the key follows the eight bytes of the
    // number, hence offsets 2 and 10.
    copyBytes(key.number, record, 2);
    copyBytes(key.key, record, 10);
    // The same key listed twice is accepted and kept twice. Two different keys under one number
    // are refused, because verify stops at the first key whose number matches.
    for (const PublicKey &k : keys)
      if (k.number == key.number && k.key != key.key) {
        *error = "two keys with one key number";
        return false;
      }
    keys.push_back(key);
  }
  if (keys.empty()) {
    *error = "no key";
    return false;
  }
  out = std::move(keys);
  return true;
}

bool parseSignature(std::string_view text, Signature &out, std::string *error) {
  if (text.size() > kMaxSignatureText) {
    *error = "signature too large";
    return false;
  }
  std::string record;
  std::string_view rest;
  if (!readBlock(text, kSignatureRecord, record, &rest, error)) return false;
  // Blank space after the base64 line is tolerated; other text means the input is more than a
  // detached signature.
  if (!blank(rest)) {
    *error = "text after the signature";
    return false;
  }
  copyBytes(out.number, record, 2);
  copyBytes(out.bytes, record, 10);
  return true;
}

Verdict verify(const std::vector<PublicKey> &keys, std::string_view sigText, std::string_view message) {
  Signature sig;
  std::string error;
  if (!parseSignature(sigText, sig, &error)) return Verdict::Malformed;
  // The first key with the signature's number decides the verdict, and later entries are not
  // tried. UnknownKey therefore means that no number matched, whatever the signature bytes are.
  for (const PublicKey &key : keys)
    if (key.number == sig.number) return ed25519Verify(key, sig, message) ? Verdict::Ok : Verdict::Bad;
  return Verdict::UnknownKey;
}

namespace {

// signify's secret key record: "Ed", the key derivation "BK", its rounds
// (big-endian), salt, checksum, key number, and the 64-byte Ed25519 secret
// key (seed, then public key). With 0 rounds the key is stored as it is.
constexpr size_t kSecretKeyRecord = 2 + 2 + 4 + 16 + 8 + 8 + 64;
// Sums of the field lengths before each one: 2 + 2 = 4, then 4 + 4 + 16 = 24, 32 and 40. The 64
// secret bytes end at 104, the record's full length.
constexpr size_t kRoundsAt = 4, kChecksumAt = 24, kKeyNumberAt = 32, kSecretAt = 40;

// Wipes the secret key's bytes however the signing ends.
struct Wiped {
  std::string bytes;
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to
  // be freed.
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

bool readWhole(const std::string &path, size_t limit, std::string &out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.clear();
  char buffer[1 << 14];
  // Stops once out has passed the limit, so a huge file is not read to its end; at most one buffer
  // beyond the limit is held. A file of exactly limit bytes is accepted.
  while (in && out.size() <= limit) {
    in.read(buffer, sizeof buffer);
    out.append(buffer, size_t(in.gcount()));
  }
  OPENSSL_cleanse(buffer, sizeof buffer);
  // Reaching the end of the file sets failbit as well as eofbit, so only badbit counts as a read
  // error here.
  return !in.bad() && out.size() <= limit;
}

bool writeFileAtomically(const std::string &path, const std::string &text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // Closed before the stream is tested, so that a failed final flush is noticed and the old file
    // is not replaced by a short one.
    out.close();
    if (!out) return false;
  }
  return rename(tmp.c_str(), path.c_str()) == 0;
}

// "verify with NAME.pub", as signify names the public key beside KEY.sec.
std::string signatureComment(const std::string &keyFile) {
  // Without a slash rfind gives npos, and adding 1 wraps it to 0, which keeps the whole name.
  // "keys/relay.sec" becomes "verify with relay.pub".
  std::string name = keyFile.substr(keyFile.rfind('/') + 1);
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".sec") == 0) name.resize(name.size() - 4);
  return "verify with " + name + ".pub";
}

// Does the work for both signFile and checkSecretKey; an empty path means the key alone is tested.
// Ownership and mode of the key file are not looked at here, checkPrivateKeyFile does that.
bool signFileUnchecked(const std::string &keyFile, const std::string &path, std::string *error) {
  Wiped keyText, record;
  std::string_view rest;
  if (!readWhole(keyFile, kMaxSignatureText, keyText.bytes)) {
    *error = "can't read the secret key " + keyFile;
    return false;
  }
  if (!readBlock(keyText.bytes, kSecretKeyRecord, record.bytes, &rest, error) ||
      record.bytes.compare(2, 2, "BK") != 0) {
    *error = keyFile + " is not a signify secret key";
    return false;
  }
  const unsigned char *r = reinterpret_cast<const unsigned char *>(record.bytes.data());
  // The four bytes OR to zero only when the round count is zero, so their byte order needs no
  // decoding.
  if (r[kRoundsAt] | r[kRoundsAt + 1] | r[kRoundsAt + 2] | r[kRoundsAt + 3]) {
    *error = keyFile + " has a passphrase (make it with signify-openbsd -G -n)";
    return false;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned digestLength = 0;
  // The stored checksum is the first 8 bytes of the SHA-512 over the 64 secret key bytes.
  if (EVP_Digest(r + kSecretAt, 64, digest, &digestLength, EVP_sha512(), nullptr) != 1 ||
      memcmp(digest, r + kChecksumAt, 8) != 0) {
    *error = keyFile + " is damaged (checksum)";
    return false;
  }
  // OpenSSL's raw private key is the 32-byte seed, the first half of the stored secret. The public
  // key derived from it must equal the second half, or signatures would not match the public key
  // stored with it.
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, r + kSecretAt, 32));
  unsigned char publicKey[32];
  size_t publicLength = sizeof publicKey;
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), publicKey, &publicLength) != 1 ||
      memcmp(publicKey, r + kSecretAt + 32, 32) != 0) {
    *error = keyFile + " is damaged (key pair)";
    return false;
  }
  if (path.empty()) return true;  // the key alone was to be checked
  std::string message;
  // One-shot signing needs the whole message in memory, so files above 1 GiB are refused.
  if (!readWhole(path, size_t(1) << 30, message)) {
    *error = "can't read " + path;
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned char sig[64];
  size_t sigLength = sizeof sig;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &sigLength, reinterpret_cast<const unsigned char *>(message.data()),
                     message.size()) != 1 ||
      sigLength != sizeof sig) {
    *error = "signing " + path + " failed";
    return false;
  }
  // Carries over the secret key's number, by which verify later finds the public key: 2 + 8 + 64
  // bytes, the length parseSignature demands.
  std::string sigRecord = "Ed" + record.bytes.substr(kKeyNumberAt, 8);
  sigRecord.append(reinterpret_cast<const char *>(sig), sizeof sig);
  if (!writeFileAtomically(path + ".sig", formatBlock(signatureComment(keyFile), sigRecord))) {
    *error = "can't write " + path + ".sig";
    return false;
  }
  return true;
}

}  // namespace

bool checkPrivateKeyFile(const std::string &keyFile, std::string *error) {
  struct stat st;
  // lstat does not follow links, so a symbolic link is refused even when it points to a regular
  // file.
  if (lstat(keyFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = keyFile + " is not a regular file";
    return false;
  }
  // The mask keeps the group and other bits: 0640 leaves 040 and is refused, while 0600 and 0400
  // leave 0.
  if (st.st_uid != geteuid() || (st.st_mode & 077)) {
    *error = keyFile + " may be read or written by others: refused (chmod 600, owned by the relay's user)";
    return false;
  }
  return true;
}

bool signFile(const std::string &keyFile, const std::string &path, std::string *error) {
  // An empty path is refused here because signFileUnchecked would take it as a request to check
  // the key and report success without signing.
  return !path.empty() && signFileUnchecked(keyFile, path, error);
}

bool checkSecretKey(const std::string &keyFile, std::string *error) {
  return signFileUnchecked(keyFile, "", error);
}

std::string explain(std::string_view sigText) {
  Signature sig;
  std::string error, record;
  std::string_view rest;
  if (parseSignature(sigText, sig, &error)) return {};
  if (sigText.find("trusted comment:") != std::string_view::npos)
    return "server.ini.sig is a minisign signature, not a signify one";
  if (readBlock(sigText, kSignatureRecord, record, &rest, &error)) {
    if (record.compare(0, 2, "ED") == 0) return "server.ini.sig is a minisign signature, not a signify one";
    if (!blank(rest)) return "server.ini.sig is signify's embedded form; a detached signature is needed";
  }
  return "server.ini.sig is not a signify signature";
}

}  // namespace signify
}  // namespace zourelay
