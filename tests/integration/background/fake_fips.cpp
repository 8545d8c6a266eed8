// A FIPS provider module that loads but fails its initialisation, as a real
// one does when its self-test or configuration fails.
#include <openssl/core.h>

extern "C" __attribute__((visibility("default"))) int OSSL_provider_init(const OSSL_CORE_HANDLE*,
                                                                         const OSSL_DISPATCH*,
                                                                         const OSSL_DISPATCH**, void**) {
  return 0;
}
