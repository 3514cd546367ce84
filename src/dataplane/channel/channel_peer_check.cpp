/*
 * Builds the list of names the access point's certificate must carry and checks the leaf
 * certificate against it during chain verification. channelExpectPeerNames keeps the list per
 * thread, so it must be called on the thread that runs the handshake before verification reaches
 * channelVerifyPeer.
 */
#include "dataplane/channel/channel_peer_check.h"

#include <log4cpp/Category.hh>

#include "base/log.h"
#include "dataplane/base/pop.h"
#include "dataplane/channel/peer_names.h"

namespace {

// One list per thread: a handshake on another thread neither sees nor replaces it.
thread_local std::vector<std::string> expectedPeerNames;

}  // namespace

std::vector<std::string> channelPeerNames(const std::string& ip) {
  std::vector<std::string> names{ip};
  if (!pop.auth_domain.empty()) names.push_back(pop.auth_domain);
  if (!pop.mtlsDomain.empty()) names.push_back(pop.mtlsDomain);
  return names;
}

void channelExpectPeerNames(const std::vector<std::string>& names) { expectedPeerNames = names; }

int channelVerifyPeer(int preverify, WOLFSSL_X509_STORE_CTX* store) {
  if (!preverify) return 0;
  // Only the leaf (depth 0) is matched against the names; issuers keep the library's verdict.
  if (wolfSSL_X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  WOLFSSL_X509* cert = wolfSSL_X509_STORE_CTX_get_current_cert(store);
  if (cert == nullptr) return 0;
  int derLength = 0;
  const unsigned char* der = wolfSSL_X509_get_der(cert, &derLength);
  if (der != nullptr && certificateNamesAny(der, derLength, expectedPeerNames)) return 1;
  if (logger) logger->warn("access point certificate does not name the access point");
  return 0;
}
