// OpenSSL 1.0 → 3 mapping of the agent's library start-up and clean-up.
//
//   1.0 call                              3.x form
//   OPENSSL_add_all_algorithms_noconf()   OPENSSL_init_crypto(ADD_ALL_CIPHERS|ADD_ALL_DIGESTS)
//   SSL_library_init()                    OPENSSL_init_ssl(NO_LOAD_CONFIG)
//   SSL_load_error_strings()              OPENSSL_init_ssl(NO_LOAD_CONFIG|LOAD_SSL_STRINGS|LOAD_CRYPTO_STRINGS)
//   RAND_poll(), RAND_status()            unchanged
//   ERR_remove_state(0)                   OPENSSL_thread_stop() (this thread's state)
//   CONF_modules_unload(1)                unchanged
//   ERR_free_strings(), EVP_cleanup(),
//   CRYPTO_cleanup_all_ex_data()          nothing: the library frees these at process exit
//   sk_pop_free(SSL_COMP_get_compression_methods())
//                                         nothing: 3.x owns that stack, freeing it is a double free
//   FIPS_mode_set(1)                      OSSL_PROVIDER_try_load(NULL, "fips", 1), then
//                                         EVP_default_properties_enable_fips(NULL, 1)
//
// OPENSSL_init_ssl would also load the system's openssl.cnf; the 1.0 start-up
// was the "noconf" one, so these calls ask for no configuration either.
//
// The provider is loaded with try_load and "retain fallbacks": a plain
// OSSL_PROVIDER_load that fails would also leave the default provider
// unloaded. Only a provider module that is not there at all (Debian ships
// none) plays the part of 1.0's FIPS_MODE_NOT_SUPPORTED; a module file that
// is there but does not load (damaged, wrong architecture) or will not start
// (self-test, missing configuration) is a real failure: the agent must not
// then run without FIPS.
#include "openssl_compat.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

namespace nqa::ssl {

namespace {

std::string ErrorText(unsigned long code) {
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

void LibraryStartup() {
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_LOAD_CONFIG,
                      nullptr);
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                   nullptr);
}

bool SeedRandomOnce() {
  RAND_poll();
  return RAND_status() != 0;
}

void LibraryCleanup() {
  OPENSSL_thread_stop();
  CONF_modules_unload(1);
}

namespace {

// Whether the FIPS provider's module file exists where OpenSSL looks for it:
// the folder OPENSSL_MODULES names, else the built-in modules folder.
bool FipsModulePresent() {
  const char* dir = secure_getenv("OPENSSL_MODULES");
  if (dir == nullptr) dir = OPENSSL_info(OPENSSL_INFO_MODULES_DIR);
  if (dir == nullptr) return false;
  const char* extension = OPENSSL_info(OPENSSL_INFO_DSO_EXTENSION);
  const std::string path = std::string(dir) + "/fips" + (extension ? extension : ".so");
  struct stat st;
  return stat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

}  // namespace

FipsResult EnterFipsMode(std::string& errorText) {
  ERR_clear_error();
  OSSL_PROVIDER* fips = OSSL_PROVIDER_try_load(nullptr, "fips", 1);
  if (fips == nullptr) {
    const unsigned long code = ERR_get_error();  // the first, most specific one
    ERR_clear_error();
    errorText = ErrorText(code);
    return FipsModulePresent() ? FipsResult::kFailed : FipsResult::kNotSupported;
  }
  if (EVP_default_properties_enable_fips(nullptr, 1) != 1) {
    errorText = ErrorText(ERR_get_error());
    ERR_clear_error();
    return FipsResult::kFailed;
  }
  return FipsResult::kOn;
}

}  // namespace nqa::ssl
