// Two DTLS 1.3 sessions of the library the client is built with, joined in memory: an access
// point's side and a client's. Each way holds the datagrams written and not yet read, unless it
// drops them. Used by the tests' session pair and by benchmarks (no test framework here).
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <wolfssl/options.h>
#include <wolfssl/ssl.h>

namespace dtls_pair {

// One way between the two sessions: the datagrams written and not yet read, unless it drops them.
struct Way {
  std::deque<std::vector<char>> datagrams;
  bool dropping = false;
};

struct Ends {
  Way* in;
  Way* out;
};

inline int receive(WOLFSSL*, char* buf, int sz, void* ctx) {
  Way* in = static_cast<Ends*>(ctx)->in;
  if (in->datagrams.empty()) return WOLFSSL_CBIO_ERR_WANT_READ;
  const std::vector<char> d = std::move(in->datagrams.front());
  in->datagrams.pop_front();
  const int n = std::min<int>(sz, static_cast<int>(d.size()));
  std::memcpy(buf, d.data(), static_cast<size_t>(n));
  return n;
}

inline int send(WOLFSSL*, char* buf, int sz, void* ctx) {
  Way* out = static_cast<Ends*>(ctx)->out;
  if (!out->dropping) out->datagrams.emplace_back(buf, buf + sz);
  return sz;
}

class MemorySessions {
 public:
  MemorySessions() = default;
  MemorySessions(const MemorySessions&) = delete;
  MemorySessions& operator=(const MemorySessions&) = delete;
  ~MemorySessions() { close(); }

  // Sets both sessions up with the server identity in pkiDir and runs the handshake, then reads
  // what its end left on the way (acknowledgements, tickets). Returns what failed, empty if none.
  std::string open(const std::string& pkiDir) {
    if (wolfSSL_Init() != WOLFSSL_SUCCESS) return "wolfSSL_Init";
    serverCtx = wolfSSL_CTX_new(wolfDTLSv1_3_server_method());
    clientCtx = wolfSSL_CTX_new(wolfDTLSv1_3_client_method());
    if (serverCtx == nullptr || clientCtx == nullptr) return "contexts";
    if (wolfSSL_CTX_use_certificate_file(serverCtx, (pkiDir + "/server.crt").c_str(), WOLFSSL_FILETYPE_PEM) !=
            WOLFSSL_SUCCESS ||
        wolfSSL_CTX_use_PrivateKey_file(serverCtx, (pkiDir + "/server.key").c_str(), WOLFSSL_FILETYPE_PEM) !=
            WOLFSSL_SUCCESS) {
      return "server identity";
    }
    wolfSSL_CTX_set_verify(clientCtx, WOLFSSL_VERIFY_NONE, nullptr);
    for (WOLFSSL_CTX* ctx : {serverCtx, clientCtx}) {
      wolfSSL_CTX_SetIORecv(ctx, receive);
      wolfSSL_CTX_SetIOSend(ctx, send);
    }
    server = wolfSSL_new(serverCtx);
    client = wolfSSL_new(clientCtx);
    if (server == nullptr || client == nullptr) return "sessions";
    wolfSSL_SetIOReadCtx(server, &serverEnds);
    wolfSSL_SetIOWriteCtx(server, &serverEnds);
    wolfSSL_SetIOReadCtx(client, &clientEnds);
    wolfSSL_SetIOWriteCtx(client, &clientEnds);
    for (WOLFSSL* ssl : {server, client}) wolfSSL_dtls_set_using_nonblock(ssl, 1);
    bool serverDone = false, clientDone = false;
    for (int turn = 0; turn < 200 && !(serverDone && clientDone); ++turn) {
      if (!clientDone) clientDone = wolfSSL_connect(client) == WOLFSSL_SUCCESS;
      if (!serverDone) serverDone = wolfSSL_accept(server) == WOLFSSL_SUCCESS;
    }
    if (!(serverDone && clientDone)) return "handshake";
    char none[64];
    for (int turn = 0; turn < 4; ++turn) {
      (void)wolfSSL_read(client, none, sizeof none);
      (void)wolfSSL_read(server, none, sizeof none);
    }
    return down.datagrams.empty() ? "" : "datagrams left after the handshake";
  }

  void close() {
    if (server != nullptr) wolfSSL_free(server);
    if (client != nullptr) wolfSSL_free(client);
    if (serverCtx != nullptr) wolfSSL_CTX_free(serverCtx);
    if (clientCtx != nullptr) wolfSSL_CTX_free(clientCtx);
    server = client = nullptr;
    serverCtx = clientCtx = nullptr;
    wolfSSL_Cleanup();
  }

  Way up, down;
  Ends serverEnds{&up, &down};
  Ends clientEnds{&down, &up};
  WOLFSSL_CTX* serverCtx = nullptr;
  WOLFSSL_CTX* clientCtx = nullptr;
  WOLFSSL* server = nullptr;
  WOLFSSL* client = nullptr;
};

}  // namespace dtls_pair
