// Reversible scrambling of the stored password, so the configuration file does not show it as
// plain text. An obfuscation with one fixed key byte, not encryption.
#pragma once

#include <string>

inline constexpr char kScrambleKey = 0x5d;

// XOR of every byte with `key`, read back as a C string: the result ends before the first input
// byte equal to the key.
std::string getXorEncryptDecrypt(const char* str, char key);

// A key byte in the text is written as two key bytes (a scrambled byte is never the key itself,
// so the pair cannot occur otherwise); texts without it scramble exactly as getXorEncryptDecrypt.
std::string get_encrypt_string(std::string clear_string);
std::string get_clear_string(std::string encrypt_string);
