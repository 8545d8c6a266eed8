// signify.h: Ed25519 keys and detached signatures in the signify format.
//
// A signify file is two lines: "untrusted comment: ..." and the base64 of a
// binary record that starts with the algorithm "Ed" and an 8-byte key number.
// A public key record then holds the 32-byte key, a signature record the
// 64-byte signature. A list of trusted keys is one or more public key files
// put one after the other. The key number only chooses the key; the
// signature is checked with OpenSSL's Ed25519 over the whole message.
//
// All of this text is outside input: sizes are bounded and every malformed
// text is refused, never half taken.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zourelay {
namespace signify {

constexpr size_t kMaxKeysText = 64 * 1024;      // a trusted key list
constexpr size_t kMaxSignatureText = 4 * 1024;  // a signature file
constexpr size_t kMaxCommentLine = 1024;        // "untrusted comment: ..." with its text

using KeyNumber = std::array<uint8_t, 8>;

struct PublicKey {
  KeyNumber number{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  KeyNumber number{};
  std::array<uint8_t, 64> bytes{};
};

enum class Verdict {
  Ok,          // made by one of the keys over exactly this message
  Malformed,   // the signature text is not a signify signature
  UnknownKey,  // made by a key that is not in the list
  Bad,         // the key is listed but the signature does not match the message
};

// Reads one or more public keys. False with *error set when the text is not
// a list of public keys (or holds none, or gives one key number two keys).
bool parsePublicKeys(std::string_view text, std::vector<PublicKey> &out, std::string *error);

// Reads a detached signature. False with *error set when malformed.
bool parseSignature(std::string_view text, Signature &out, std::string *error);

// Checks that sigText is a signature over message by one of the keys.
Verdict verify(const std::vector<PublicKey> &keys, std::string_view sigText, std::string_view message);

// Why a signature text that verify() calls Malformed is not one: the
// embedded form, a minisign signature, or anything else. Empty when it is a
// well-formed signify signature.
std::string explain(std::string_view sigText);

// Signs the file with a signify secret key made without passphrase
// (signify-openbsd -G -n), writing signify's detached signature to
// path + ".sig". False with *error set when the key can't be used.
bool signFile(const std::string &keyFile, const std::string &path, std::string *error);

// The key could sign: it reads, is a signify secret key without passphrase,
// and is whole. False with *error set otherwise.
bool checkSecretKey(const std::string &keyFile, std::string *error);

// A secret key others may read or write is not used (as ssh refuses such
// keys): false with *error set unless keyFile is a regular file of the
// caller's own with no group or other permissions.
bool checkPrivateKeyFile(const std::string &keyFile, std::string *error);

// The record layer, shared with the signing side of the sample tools: one
// comment line and one base64 line that must decode to exactly `size` bytes.
// *rest is set to the text after that line. False with *error set otherwise.
bool readBlock(std::string_view text, size_t size, std::string &bytes, std::string_view *rest, std::string *error);
// "untrusted comment: <comment>\n<base64 of bytes>\n".
std::string formatBlock(const std::string &comment, std::string_view bytes);

}  // namespace signify
}  // namespace zourelay
