// Two DTLS 1.3 sessions of the library the client is built with, joined in memory: an access
// point's side and a client's, set up and with what the handshake's end left read. Each way holds
// the datagrams written and not yet read, unless it drops them.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>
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
  std::memcpy(buf, d.data(), static_cast<size_t>(n));
  return n;
}

inline int send(WOLFSSL*, char* buf, int sz, void* ctx) {
  Way* out = static_cast<Ends*>(ctx)->out;
  if (!out->dropping) out->datagrams.emplace_back(buf, buf + sz);
  return sz;
}

class DtlsSessionPair : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(wolfSSL_Init(), WOLFSSL_SUCCESS);
    const std::string pki = deployment::kPkiDir;
    serverCtx_ = wolfSSL_CTX_new(wolfDTLSv1_3_server_method());
    clientCtx_ = wolfSSL_CTX_new(wolfDTLSv1_3_client_method());
    ASSERT_NE(serverCtx_, nullptr);
    ASSERT_NE(clientCtx_, nullptr);
    ASSERT_EQ(wolfSSL_CTX_use_certificate_file(serverCtx_, (pki + "/server.crt").c_str(), WOLFSSL_FILETYPE_PEM), WOLFSSL_SUCCESS);
    ASSERT_EQ(wolfSSL_CTX_use_PrivateKey_file(serverCtx_, (pki + "/server.key").c_str(), WOLFSSL_FILETYPE_PEM), WOLFSSL_SUCCESS);
    wolfSSL_CTX_set_verify(clientCtx_, WOLFSSL_VERIFY_NONE, nullptr);
    for (WOLFSSL_CTX* ctx : {serverCtx_, clientCtx_}) {
      wolfSSL_CTX_SetIORecv(ctx, receive);
      wolfSSL_CTX_SetIOSend(ctx, send);
    }
    server_ = wolfSSL_new(serverCtx_);
    client_ = wolfSSL_new(clientCtx_);
    ASSERT_NE(server_, nullptr);
    ASSERT_NE(client_, nullptr);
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
    ASSERT_TRUE(serverDone && clientDone);
    // What the handshake's end left on the way (acknowledgements, tickets) is read.
    char none[64];
    for (int turn = 0; turn < 4; ++turn) {
      (void)wolfSSL_read(client_, none, sizeof none);
      (void)wolfSSL_read(server_, none, sizeof none);
    }
    ASSERT_TRUE(down_.datagrams.empty());
  }

  void TearDown() override {
    if (server_ != nullptr) wolfSSL_free(server_);
    if (client_ != nullptr) wolfSSL_free(client_);
    if (serverCtx_ != nullptr) wolfSSL_CTX_free(serverCtx_);
    if (clientCtx_ != nullptr) wolfSSL_CTX_free(clientCtx_);
    wolfSSL_Cleanup();
  }

  // Hands the session whatever reached it; returns how many records of data it read.
  static int readAll(WOLFSSL* ssl, Way& in) {
    int records = 0;
    char record[2048];
    while (!in.datagrams.empty()) {
      if (wolfSSL_read(ssl, record, sizeof record) > 0) ++records;
    }
    return records;
  }

  // Both sessions read what reached them, a few turns: every update and acknowledgement arrives.
  void settle() {
    for (int turn = 0; turn < 8; ++turn) {
      readAll(client_, down_);
      readAll(server_, up_);
    }
  }

  // Records go on both ways: three each way, each read once.
  void expectRecordsBothWays() {
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(wolfSSL_write(client_, "up", 2), 2);
      ASSERT_EQ(wolfSSL_write(server_, "down", 4), 4);
    }
    EXPECT_EQ(readAll(server_, up_), 3);
    EXPECT_EQ(readAll(client_, down_), 3);
  }

  Way up_, down_;
  Ends serverEnds_{&up_, &down_};
  Ends clientEnds_{&down_, &up_};
  WOLFSSL_CTX* serverCtx_ = nullptr;
  WOLFSSL_CTX* clientCtx_ = nullptr;
  WOLFSSL* server_ = nullptr;
  WOLFSSL* client_ = nullptr;
};

}  // namespace dtls_pair
