/*
 * Tests password decryption, Base64 decoding and the check of password keys. A helper from the
 * test environment enciphers a password, DecryptPassword must give back the clear text, and
 * damaged input must give an empty string. LogOf captures what a call adds to the process-wide
 * log, so a test can check both the result and the ERROR line that goes with it.
 */
#include "hana_backint_legacy/aes_decryption.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <string>

#include "hana_backint_legacy/backint_log.h"

#include "hana_backint_legacy/tests/legacy_test_env.h"

namespace backint {
namespace {

// 16 bytes, the size of one AES block, so input that encodes only this has an IV and no ciphertext
// behind it.
const std::string kIv = "0123456789abcdef";

std::string Base64(const std::string& bytes) {
  // EVP_EncodeBlock writes 4 characters for every 3 input bytes, rounded up, and then a zero byte,
  // hence the extra 1. For the 16 bytes of kIv the buffer is 4 * 6 + 1 = 25, and the returned
  // length of 24 cuts the zero byte off.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(len));
  return text;
}

// The lines logged while body runs.
template <typename F>
std::string LogOf(F body) {
  // The log only grows between the two reads, so its size before the call marks where the new
  // lines begin.
  const size_t before = g_logger.AllLogs().size();
  body();
  return g_logger.AllLogs().substr(before);
}

constexpr char kDecryptError[] = "Error in decrypting password in the param file";

TEST(AesDecryptionTest, DeciphersUnderTheDefaultKeyWithoutAnErrorLine) {
  const std::string stored = legacy_test::EncipherPassword("s3cret-Pass", kDefaultPasswordKey);
  std::string clear;
  const std::string log = LogOf([&] { clear = DecryptPassword(stored); });
  EXPECT_EQ("s3cret-Pass", clear);
  EXPECT_EQ(std::string::npos, log.find("\tERROR\t")) << log;
  EXPECT_EQ(std::string::npos, log.find(kDefaultPasswordKey));

  // Padding left out, and blanks and line breaks inside, decode the same.
  std::string unpadded = stored;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  EXPECT_EQ("s3cret-Pass", DecryptPassword(unpadded));
  EXPECT_EQ("s3cret-Pass", DecryptPassword(stored.substr(0, 10) + "\n " + stored.substr(10)));
  // A zero byte ends the password.
  EXPECT_EQ("ab", DecryptPassword(legacy_test::EncipherPassword(std::string("ab\0cd", 5),
                                                                kDefaultPasswordKey)));
  // A block-long password keeps every byte.
  EXPECT_EQ("0123456789ABCDEF", DecryptPassword(legacy_test::EncipherPassword(
                                    "0123456789ABCDEF", kDefaultPasswordKey)));
}

TEST(AesDecryptionTest, EveryFailureGivesAnEmptyPasswordAndOneErrorLine) {
  const std::string other_key = "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ";
  const std::string good = legacy_test::EncipherPassword("s3cret-Pass", kDefaultPasswordKey);
  const struct {
    const char* name;
    std::string stored;
    std::string key;
  } cases[] = {
      {"wrong key", legacy_test::EncipherPassword("s3cret-Pass", other_key), kDefaultPasswordKey},
      {"IV only", Base64(kIv), kDefaultPasswordKey},
      {"shorter than an IV", Base64("short"), kDefaultPasswordKey},
      {"part of a block", Base64(kIv + "12345"), kDefaultPasswordKey},
      {"outside the alphabet", "abc*def", kDefaultPasswordKey},
      {"surplus padding", "====", kDefaultPasswordKey},
      {"key too short", good, "short"},
  };
  for (const auto& c : cases) {
    // Starting from a value that is not empty shows that the empty result came from the call.
    std::string clear = "unset";
    const std::string log = LogOf([&] { clear = DecryptPassword(c.stored, c.key); });
    EXPECT_EQ("", clear) << c.name;
    EXPECT_NE(std::string::npos, log.find(kDecryptError)) << c.name;
  }
  std::string clear = "unset";
  // An empty stored password is not a failure: the result is empty too, but nothing at all is
  // logged.
  const std::string log = LogOf([&] { clear = DecryptPassword(""); });
  EXPECT_EQ("", clear);
  EXPECT_EQ("", log);
}

TEST(AesDecryptionTest, DecodeBase64) {
  EXPECT_EQ("hello", DecodeBase64("aGVsbG8="));
  EXPECT_EQ("hello", DecodeBase64("aGVsbG8"));
  EXPECT_EQ("hello", DecodeBase64("aGVs\n bG8="));
  // The minus sign belongs to the URL variant of Base64 and is refused here; a refusal gives an
  // empty string, not the part decoded so far.
  EXPECT_EQ("", DecodeBase64("aGVs-bG8"));
  EXPECT_EQ("", DecodeBase64("===="));
  EXPECT_TRUE(IsValidPasswordKey(kDefaultPasswordKey));
  // This key has 31 characters; the next one adds an exclamation mark to the same text and is
  // refused as well.
  EXPECT_FALSE(IsValidPasswordKey("Qm7tWv2Lr8KpZx4Nc0Ja6Ey1Ub3Fo9G"));
  EXPECT_FALSE(IsValidPasswordKey("Qm7tWv2Lr8KpZx4Nc0Ja6Ey1Ub3Fo9G!"));
}

}  // namespace
}  // namespace backint
