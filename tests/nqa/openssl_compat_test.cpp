#include "openssl_compat.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "nq_test_temp.h"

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

// Only a missing provider module means "no FIPS in this OpenSSL"; one that is
// there and does not load is a failure.
TEST(OpenSsl, DamagedFipsProviderIsAFailure) {
  LibraryStartup();
  const nq_test::TempDir tmp("nqa_fips");
  const std::string& dir = tmp.path();
  const char* saved = getenv("OPENSSL_MODULES");
  const std::string restore = saved ? saved : "";
  struct Case {
    const char* name;
    const char* content;  // of fips.so; null: no such file
    FipsResult result;
  } const cases[] = {
      {"missing", nullptr, FipsResult::kNotSupported},
      {"damaged", "not a shared object", FipsResult::kFailed},
      {"empty", "", FipsResult::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink((dir + "/fips.so").c_str());
    if (c.content) std::ofstream(dir + "/fips.so") << c.content;
    setenv("OPENSSL_MODULES", dir.c_str(), 1);
    std::string error;
    EXPECT_EQ(EnterFipsMode(error), c.result);
    EXPECT_FALSE(error.empty());
  }
  if (saved)
    setenv("OPENSSL_MODULES", restore.c_str(), 1);
  else
    unsetenv("OPENSSL_MODULES");
  unlink((dir + "/fips.so").c_str());
}

}  // namespace
}  // namespace nqa::ssl
