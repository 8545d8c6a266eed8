// sha256.h: SHA-256 over OpenSSL's EVP interface, in lower-case hex.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <string>

namespace zourelay {

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256 &) = delete;
  Sha256 &operator=(const Sha256 &) = delete;
  // Starts over, as if new.
  void reset() { ok_ = ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  void update(const void *data, size_t n) { ok_ = ok_ && EVP_DigestUpdate(ctx_, data, n); }
  // Lower-case hex, or empty when the digest failed.
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (!ok_ || !EVP_DigestFinal_ex(ctx_, md, &len)) return {};
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      out.push_back(digits[md[i] >> 4]);
      out.push_back(digits[md[i] & 15]);
    }
    return out;
  }

 private:
  EVP_MD_CTX *ctx_;
  bool ok_;
};

}  // namespace zourelay
