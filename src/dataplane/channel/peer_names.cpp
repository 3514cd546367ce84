// Kept apart from the channels: OpenSSL's headers clash with wolfSSL's compatibility layer, and
// the wolfSSL build does not match IP address entries.
#include "dataplane/channel/peer_names.h"

#include <arpa/inet.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

bool certificateNamesAny(const unsigned char* der, int len, const std::vector<std::string>& names) {
  const unsigned char* p = der;
  X509* cert = d2i_X509(nullptr, &p, len);
  if (cert == nullptr) return false;
  bool named = false;
  for (const std::string& name : names) {
    if (name.empty()) continue;
    in_addr probe{};
    if (inet_pton(AF_INET, name.c_str(), &probe) == 1) {
      named = X509_check_ip_asc(cert, name.c_str(), 0) == 1;
    } else {
      named = X509_check_host(cert, name.c_str(), name.size(), 0, nullptr) == 1;
    }
    if (named) break;
  }
  X509_free(cert);
  return named;
}
