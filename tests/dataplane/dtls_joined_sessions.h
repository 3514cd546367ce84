// Two DTLS 1.3 sessions of the library the client is built with, joined in memory: an access
// point's side and a client's, set up and with what the handshake's end left read. Each way holds
// the datagrams written and not yet read, unless it drops them. No test framework: the tests'
// fixture, the record-layer fuzzer and the junk benchmark all stand on it.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <wolfssl/options.h>
#include <wolfssl/ssl.h>

#include "edge_deployment.h"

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
  if (n > 0) std::memcpy(buf, d.data(), static_cast<size_t>(n));
  return n;
}

inline int send(WOLFSSL*, char* buf, int sz, void* ctx) {
  Way* out = static_cast<Ends*>(ctx)->out;
  if (!out->dropping) out->datagrams.emplace_back(buf, buf + sz);
  return sz;
}

class JoinedSessions {
 public:
  JoinedSessions() = default;
  JoinedSessions(const JoinedSessions&) = delete;
  JoinedSessions& operator=(const JoinedSessions&) = delete;
  ~JoinedSessions() { release(); }

  // Makes both sessions and runs their handshake to its end; false (with `why` set) when that fails.
  // The library is initialised here and released with the sessions.
  bool join(std::string* why) {
    release();
    if (wolfSSL_Init() != WOLFSSL_SUCCESS) return fail(why, "wolfSSL_Init");
    initialised_ = true;
    const std::string pki = deployment::kPkiDir;
    serverCtx_ = wolfSSL_CTX_new(wolfDTLSv1_3_server_method());
    clientCtx_ = wolfSSL_CTX_new(wolfDTLSv1_3_client_method());
    if (serverCtx_ == nullptr || clientCtx_ == nullptr) return fail(why, "wolfSSL_CTX_new");
    if (wolfSSL_CTX_use_certificate_file(serverCtx_, (pki + "/server.crt").c_str(), WOLFSSL_FILETYPE_PEM) != WOLFSSL_SUCCESS ||
        wolfSSL_CTX_use_PrivateKey_file(serverCtx_, (pki + "/server.key").c_str(), WOLFSSL_FILETYPE_PEM) != WOLFSSL_SUCCESS) {
      return fail(why, "the access point's certificate or key under " + pki);
    }
    wolfSSL_CTX_set_verify(clientCtx_, WOLFSSL_VERIFY_NONE, nullptr);
    for (WOLFSSL_CTX* ctx : {serverCtx_, clientCtx_}) {
      wolfSSL_CTX_SetIORecv(ctx, receive);
      wolfSSL_CTX_SetIOSend(ctx, send);
    }
    server_ = wolfSSL_new(serverCtx_);
    client_ = wolfSSL_new(clientCtx_);
    if (server_ == nullptr || client_ == nullptr) return fail(why, "wolfSSL_new");
    wolfSSL_SetIOReadCtx(server_, &serverEnds_);
    wolfSSL_SetIOWriteCtx(server_, &serverEnds_);
    wolfSSL_SetIOReadCtx(client_, &clientEnds_);
    wolfSSL_SetIOWriteCtx(client_, &clientEnds_);
    for (WOLFSSL* ssl : {server_, client_}) wolfSSL_dtls_set_using_nonblock(ssl, 1);
    bool serverDone = false, clientDone = false;
    for (int turn = 0; turn < 200 && !(serverDone && clientDone); ++turn) {
      if (!clientDone) clientDone = wolfSSL_connect(client_) == WOLFSSL_SUCCESS;
      if (!serverDone) serverDone = wolfSSL_accept(server_) == WOLFSSL_SUCCESS;
    }
    if (!(serverDone && clientDone)) return fail(why, "the handshake did not end");
    // What the handshake's end left on the way (acknowledgements, tickets) is read.
    char none[64];
    for (int turn = 0; turn < 4; ++turn) {
      (void)wolfSSL_read(client_, none, sizeof none);
      (void)wolfSSL_read(server_, none, sizeof none);
    }
    if (!down_.datagrams.empty()) return fail(why, "the access point's side left datagrams unread");
    return true;
  }

  // The two ends and the ways between them, for code that holds the pair rather than deriving from it
  // (the junk benchmark).
  WOLFSSL* server() const { return server_; }
  WOLFSSL* client() const { return client_; }
  Way& up() { return up_; }
  Way& down() { return down_; }

  // Hands the session whatever reached it; returns how many records of data it read.
  static int readAll(WOLFSSL* ssl, Way& in) {
    int records = 0;
    char record[2048];
    while (!in.datagrams.empty()) {
      if (wolfSSL_read(ssl, record, sizeof record) > 0) ++records;
    }
    return records;
  }

 protected:
  void release() {
    if (server_ != nullptr) wolfSSL_free(server_);
    if (client_ != nullptr) wolfSSL_free(client_);
    if (serverCtx_ != nullptr) wolfSSL_CTX_free(serverCtx_);
    if (clientCtx_ != nullptr) wolfSSL_CTX_free(clientCtx_);
    server_ = client_ = nullptr;
    serverCtx_ = clientCtx_ = nullptr;
    up_.datagrams.clear();
    down_.datagrams.clear();
    up_.dropping = down_.dropping = false;
    if (initialised_) wolfSSL_Cleanup();
    initialised_ = false;
  }
  static bool fail(std::string* why, const std::string& what) {
    if (why != nullptr) *why = what;
    return false;
  }

  Way up_, down_;
  Ends serverEnds_{&up_, &down_};
  Ends clientEnds_{&down_, &up_};
  WOLFSSL_CTX* serverCtx_ = nullptr;
  WOLFSSL_CTX* clientCtx_ = nullptr;
  WOLFSSL* server_ = nullptr;
  WOLFSSL* client_ = nullptr;
  bool initialised_ = false;
};

}  // namespace dtls_pair
