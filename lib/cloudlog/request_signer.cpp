/*
 * Computes the Authorization value. Parameters and headers are each turned into a sorted,
 * lower-case, percent-encoded text plus a ";"-joined key list. The method, path and both texts are
 * hashed with SHA-1, and that hash is signed with HMAC-SHA1 under a key that is itself an HMAC of
 * the validity window.
 */
#include "request_signer.h"

#include <cctype>
#include <cstdio>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace cloudlog {
namespace {

// Lower-case hex, high nibble first, two digits per byte: byte 0x3A gives "3a".
std::string hex(const unsigned char* data, size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0xf]);
  }
  return out;
}

// HMAC sets len to the digest size, 20 bytes for SHA-1, so the result is always 40 hex digits.
std::string hmacSha1Hex(const std::string& key, const std::string& text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &len);
  return hex(mac, len);
}

std::string sha1Hex(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha1(), nullptr);
  return hex(md, len);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "k1=v1&k2=v2" with lower-case keys in order and encoded values, and the ";"-joined key list.
void canonical(const std::map<std::string, std::string>& m, std::string& text, std::string& list) {
  // Keys are lowered before sorting, so two keys differing only in case collapse into one, the
  // later in the input map's order winning.
  std::map<std::string, std::string> sorted;
  for (const auto& [k, v] : m) sorted[lower(k)] = v;
  for (const auto& [k, v] : sorted) {
    // The separators go before every pair but the first, which relies on text starting empty, as
    // the callers pass it.
    if (!text.empty()) {
      text += "&";
      list += ";";
    }
    text += k + "=" + percentEncode(v);
    list += k;
  }
}

}  // namespace

std::string percentEncode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    // Unreserved characters stay as they are; every other byte becomes %XX in upper-case hex, so a
    // space gives %20 and '/' gives %2F.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // Room for '%', two hex digits and the terminator.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

std::string authorization(const std::string& keyId, const std::string& secret, const SignedRequest& request,
                          int64_t now, int64_t lifetimeSeconds) {
  // now 1000 and lifetime 300 give "1000;1300", used both as the sign time and as the key time.
  const std::string signTime = std::to_string(now) + ";" + std::to_string(now + lifetimeSeconds);
  std::string paramText, paramList, headerText, headerList;
  canonical(request.params, paramText, paramList);
  canonical(request.headers, headerText, headerList);
  // Only the method is lowered; the path goes in as given and unencoded, each part ending in a
  // newline.
  const std::string httpString = lower(request.method) + "\n" + request.path + "\n" + paramText + "\n" + headerText + "\n";
  const std::string stringToSign = "sha1\n" + signTime + "\n" + sha1Hex(httpString) + "\n";
  const std::string signKey = hmacSha1Hex(secret, signTime);
  // The derived key's hex text, not its raw bytes, is the key for the second HMAC.
  const std::string signature = hmacSha1Hex(signKey, stringToSign);
  return "q-sign-algorithm=sha1&q-ak=" + keyId + "&q-sign-time=" + signTime + "&q-key-time=" + signTime +
         "&q-header-list=" + headerList + "&q-url-param-list=" + paramList + "&q-signature=" + signature;
}

}  // namespace cloudlog
