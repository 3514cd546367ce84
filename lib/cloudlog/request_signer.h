// The service's request signature: HMAC-SHA1 over the method, path, parameters and signed headers,
// with a key derived from the secret and the validity window.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace cloudlog {

struct SignedRequest {
  std::string method;                         // "POST"
  std::string path;                           // "/structuredlog"
  std::map<std::string, std::string> params;  // query parameters
  std::map<std::string, std::string> headers; // headers covered by the signature (lower-case names)
};

// The Authorization header value, valid from `now` for `lifetimeSeconds`.
std::string authorization(const std::string& keyId, const std::string& secret, const SignedRequest& request,
                          int64_t now, int64_t lifetimeSeconds);

std::string percentEncode(const std::string& text);

}  // namespace cloudlog
