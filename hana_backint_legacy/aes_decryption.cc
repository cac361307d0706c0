/*
 * Turns the stored password text into clear text: Base64 decoding first, then a split into IV and
 * cipher text, then deciphering through OpenSSL's EVP interface. Failures in DecryptPassword end
 * in one shared log line and an empty string, and its work buffer is overwritten before it is
 * released. Nothing is kept between calls.
 */
#include "hana_backint_legacy/aes_decryption.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <vector>

#include "hana_backint_legacy/backint_log.h"

namespace backint {
namespace {

// Answers -1 for "=" too, so DecodeBase64 has to replace the padding before it looks characters
// up.
int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// Overwrites a buffer that held clear text before it is released.
void Wipe(std::vector<unsigned char>* buffer) {
  OPENSSL_cleanse(buffer->data(), buffer->size());
}

}  // namespace

bool IsValidPasswordKey(const std::string& key) {
  if (key.size() != kPasswordKeyLength) return false;
  return std::all_of(key.begin(), key.end(),
                     [](char c) { return Base64Value(static_cast<unsigned char>(c)) >= 0; });
}

std::string DecodeBase64(std::string text) {
  // White space is dropped first, so that it neither counts towards the
  // padding nor shifts the groups of four.
  text.erase(std::remove_if(text.begin(), text.end(),
                            [](char c) { return std::isspace(static_cast<unsigned char>(c)); }),
             text.end());
  while (text.size() % 4 != 0) text += '=';
  const size_t padding = static_cast<size_t>(std::count(text.begin(), text.end(), '='));
  // "A" stands for six zero bits, so padded groups decode like full ones and the surplus bytes are
  // cut off at the end. "TWE=" becomes "TWEA", gives the bytes 4D 61 00, and loses one to leave
  // "Ma".
  std::replace(text.begin(), text.end(), '=', 'A');
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t bits = 0;
  int bit_count = 0;
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    const int value = Base64Value(c);
    if (value < 0) return "";
    // Bits already written out are not cleared; the mask below hides them and later shifts push
    // them out. The count of pending bits runs 6, 4, 2, 0 over a group of four.
    bits = (bits << 6) | static_cast<uint32_t>(value);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out += static_cast<char>((bits >> bit_count) & 0xFF);
    }
  }
  // More padding than bytes: nothing sensible is left.
  if (padding > out.size()) return "";
  out.resize(out.size() - padding);
  return out;
}

void ReportDecryptionError() {
  BACKINT_LOG(ERROR) << "Error in decrypting password in the param file";
}

std::string DecryptPassword(const std::string& stored, const std::string& key) {
  if (stored.empty()) return "";
  const std::string decoded = DecodeBase64(stored);
  // An IV and at least one whole block of cipher text.
  if (key.size() != kPasswordKeyLength || decoded.size() < 2 * kAesBlockSize ||
      (decoded.size() - kAesBlockSize) % kAesBlockSize != 0) {
    ReportDecryptionError();
    return "";
  }
  const auto* iv = reinterpret_cast<const unsigned char*>(decoded.data());
  const auto* cipher = iv + kAesBlockSize;
  const int cipher_len = static_cast<int>(decoded.size() - kAesBlockSize);
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    ReportDecryptionError();
    return "";
  }
  // EVP_DecryptUpdate may need up to one block beyond the input length; the last byte is room for
  // the terminator.
  std::vector<unsigned char> clear(static_cast<size_t>(cipher_len) + kAesBlockSize + 1, 0);
  int update_len = 0;
  int final_len = 0;
  const bool ok =
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), iv) == 1 &&
      EVP_DecryptUpdate(ctx.get(), clear.data(), &update_len, cipher, cipher_len) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), clear.data() + update_len, &final_len) == 1;
  if (!ok) {
    // The update step may already have written clear text when the final padding check fails.
    Wipe(&clear);
    ReportDecryptionError();
    return "";
  }
  clear[static_cast<size_t>(update_len + final_len)] = 0;
  std::string password(reinterpret_cast<const char*>(clear.data()));
  Wipe(&clear);
  return password;
}

}  // namespace backint
