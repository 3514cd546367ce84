/*
 * Scrambles by XOR with one key byte and escapes the key byte itself, so a scrambled text has no
 * zero byte and can be read back as a C string.
 */
#include "dataplane/base/password_scrambling.h"

#include <cstring>

std::string getXorEncryptDecrypt(const char* str, char key) {
  std::string out;
  for (const char* p = str; *p; ++p) {
    char c = static_cast<char>(*p ^ key);
    // An input byte equal to the key XORs to zero, so the output ends there.
    if (c == '\0') break;
    out.push_back(c);
  }
  return out;
}

std::string get_encrypt_string(std::string clear_string) {
  std::string out;
  out.reserve(clear_string.size());
  for (char c : clear_string) {
    if (c == '\0') break;
    if (c == kScrambleKey) {
      // A plain XOR would turn 0x5d into zero, so it is written as 0x5d 0x5d; 'a', for example,
      // becomes '<'.
      out.push_back(kScrambleKey);
      out.push_back(kScrambleKey);
    } else {
      out.push_back(static_cast<char>(c ^ kScrambleKey));
    }
  }
  return out;
}

std::string get_clear_string(std::string encrypt_string) {
  std::string out;
  out.reserve(encrypt_string.size());
  for (size_t i = 0; i < encrypt_string.size(); ++i) {
    char c = encrypt_string[i];
    if (c == '\0') break;
    if (c == kScrambleKey) {
      // A lone key byte cannot come from the scrambler; treat it as the escaped pair it began.
      out.push_back(kScrambleKey);
      // Skips the escape's second byte so the pair decodes to one key byte.
      if (i + 1 < encrypt_string.size() && encrypt_string[i + 1] == kScrambleKey) ++i;
    } else {
      out.push_back(static_cast<char>(c ^ kScrambleKey));
    }
  }
  return out;
}
