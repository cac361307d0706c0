/*
 * Registers a gtest environment during static initialisation, so that linking this code is enough
 * to create the log directory before the first test and delete it after the last; a second part
 * builds Base64 password texts with OpenSSL.
 */
#include "hana_backint_legacy/tests/legacy_test_env.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>

#include "hana_backint_legacy/backint_log.h"
#include "testing/temp_dir.h"

namespace legacy_test {
namespace {

// A function-local static exists on first use, whatever the order of static initialisation; it
// holds null before SetUp and after TearDown.
std::unique_ptr<testing_kit::TempDir>& Dir() {
  static std::unique_ptr<testing_kit::TempDir> dir;
  return dir;
}

class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    Dir() = std::make_unique<testing_kit::TempDir>();
    backint::g_logger.InitInDirectory(Dir()->path(), "test", "test");
  }
  void TearDown() override { Dir().reset(); }
};

// gtest takes ownership of the environment and deletes it.
const bool kRegistered = [] {
  ::testing::AddGlobalTestEnvironment(new LogEnvironment);
  return true;
}();

}  // namespace

const std::string& LegacyLogDirectory() { return Dir()->path(); }

std::string EncipherPassword(const std::string& clear, const std::string& key,
                             const std::string& iv) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // CBC padding adds 1 to 16 bytes, so 32 spare bytes are enough.
  std::string out(clear.size() + 32, '\0');
  int n = 0, f = 0;
  EXPECT_EQ(1, EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr,
                                  reinterpret_cast<const unsigned char*>(key.data()),
                                  reinterpret_cast<const unsigned char*>(iv.data())));
  EXPECT_EQ(1, EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n,
                                 reinterpret_cast<const unsigned char*>(clear.data()),
                                 static_cast<int>(clear.size())));
  EXPECT_EQ(1, EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(&out[n]), &f));
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + f));
  const std::string bytes = iv + out;
  // Base64 takes 4 characters per started 3 bytes, plus the NUL that EVP_EncodeBlock writes: 32
  // bytes give 4 * 11 + 1 = 45, cut to the returned 44.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  text.resize(static_cast<size_t>(EVP_EncodeBlock(
      reinterpret_cast<unsigned char*>(&text[0]),
      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()))));
  return text;
}

}  // namespace legacy_test
