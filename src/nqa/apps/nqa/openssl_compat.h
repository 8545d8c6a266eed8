// The agent's process-wide OpenSSL steps, in one place. The agent was written
// against the 1.0 interface (explicit library start-up and clean-up calls, and
// FIPS_mode_set); this file maps each of those steps onto OpenSSL 3.
#pragma once

#include <string>

namespace nqa::ssl {

// OPENSSL_add_all_algorithms_noconf, SSL_library_init, SSL_load_error_strings.
void LibraryStartup();

// One RAND_poll/RAND_status round; true once the generator is seeded.
bool SeedRandomOnce();

// What the 1.0 clean-up list still means in 3.0, called where the agent used
// to call ERR_remove_state, CONF_modules_unload, ERR_free_strings, EVP_cleanup,
// the compression-method stack free and CRYPTO_cleanup_all_ex_data.
void LibraryCleanup();

enum class FipsResult {
  kOn,            // the FIPS provider is loaded and FIPS properties are the default
  kNotSupported,  // this OpenSSL has no FIPS provider; the agent goes on without FIPS
  kFailed,        // the provider exists but FIPS mode could not be entered
};

// FIPS_mode_set(1). errorText receives the OpenSSL error string of a failure.
FipsResult EnterFipsMode(std::string& errorText);

}  // namespace nqa::ssl
