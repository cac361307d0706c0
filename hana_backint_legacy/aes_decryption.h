// Deciphering of the cluster password stored in the parameter file.
//
// The stored text is Base64 (RFC 4648 alphabet, "=" padding optional, white
// space skipped) of a 16-byte IV followed by the AES-256-CBC cipher text
// (PKCS #7 padding) of the password. The AES key is the 32 bytes of the
// password key text as they stand (not decoded); kDefaultPasswordKey is the
// key existing parameter files are enciphered under.
//
// Contract:
//  - DecodeBase64: the decoded bytes, or "" when a character lies outside
//    the alphabet or the text carries more "=" padding than it has bytes.
//  - DecryptPassword: the clear text up to its first zero byte. Every
//    failure (a text that decodes to no IV or to a cipher text that is not a
//    whole, non-empty number of blocks, a key that is not 32 bytes, a context
//    that cannot be made, a failing cipher step such as bad padding under a
//    wrong key) logs ERROR "Error in decrypting password in the param file"
//    once and answers "", so a wrong password never reaches the cluster.
//    An empty stored text answers "" without a log line.
//  - Neither the key nor any clear text is ever logged.
// Log source "aes_decryption". No state; safe to call from any thread.
#pragma once

#include <string>

namespace backint {

constexpr char kDefaultPasswordKey[] = "Qm7tWv2Lr8KpZx4Nc0Ja6Ey1Ub3Fo9Gs";
constexpr size_t kPasswordKeyLength = 32;
constexpr size_t kAesBlockSize = 16;

std::string DecodeBase64(std::string text);
std::string DecryptPassword(const std::string& stored, const std::string& key = kDefaultPasswordKey);
void ReportDecryptionError();
// True when key is 32 characters of the Base64 alphabet.
bool IsValidPasswordKey(const std::string& key);

}  // namespace backint
