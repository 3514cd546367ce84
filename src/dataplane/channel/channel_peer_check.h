// The check that the access point's certificate names the access point.
#pragma once

#include <string>
#include <vector>

#include <wolfssl/options.h>
#include <wolfssl/ssl.h>

// Names the access point's certificate must carry: its address and, when known, its domains.
std::vector<std::string> channelPeerNames(const std::string& ip);

// Names the peer must carry, checked at depth 0 of the chain by channelVerifyPeer. Set on the
// thread that runs the handshake.
void channelExpectPeerNames(const std::vector<std::string>& names);
int channelVerifyPeer(int preverify, WOLFSSL_X509_STORE_CTX* store);
