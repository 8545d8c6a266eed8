#include "openssl_compat.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <gtest/gtest.h>

namespace nqa::ssl {
namespace {

TEST(OpenSsl, StartsAndSeeds) {
  LibraryStartup();
  bool seeded = false;
  for (int round = 0; round < 100 && !seeded; ++round) seeded = SeedRandomOnce();
  EXPECT_TRUE(seeded);
}

TEST(OpenSsl, MissingFipsProviderLeavesDefaultAlgorithmsUsable) {
  LibraryStartup();
  std::string error;
  const FipsResult result = EnterFipsMode(error);
  if (OSSL_PROVIDER_available(nullptr, "fips")) {
    EXPECT_EQ(result, FipsResult::kOn);
    return;
  }
  EXPECT_EQ(result, FipsResult::kNotSupported);
  EXPECT_FALSE(error.empty());
  // A failed provider load must not take the default provider with it.
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EXPECT_NE(sha256, nullptr);
  EVP_MD_free(sha256);
}

}  // namespace
}  // namespace nqa::ssl
