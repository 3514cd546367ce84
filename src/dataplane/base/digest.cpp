/*
 * Hashes the whole string with OpenSSL's one-shot EVP_Digest using MD5, then writes the digest as
 * lower-case hexadecimal.
 */
#include "dataplane/base/digest.h"

#include <openssl/evp.h>

std::string md5(std::string plaintext) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(plaintext.data(), plaintext.size(), digest, &len, EVP_md5(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first, so the byte 0xa7 becomes "a7".
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0x0f]);
  }
  return out;
}
