// Two DTLS 1.3 sessions of the library the client is built with, joined in memory (an access
// point's side and a client's), set up and with what the handshake's end left read, as a test
// fixture. Each way holds the datagrams written and not yet read, unless it drops them.
#pragma once

#include <gtest/gtest.h>

#include "dtls_memory_sessions.h"
#include "edge_deployment.h"

namespace dtls_pair {

class DtlsSessionPair : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sessions_.open(deployment::kPkiDir), "");
    server_ = sessions_.server;
    client_ = sessions_.client;
  }

  void TearDown() override { sessions_.close(); }

  // Hands the session whatever reached it; returns how many records of data it read.
  static int readAll(WOLFSSL* ssl, Way& in) {
    int records = 0;
    char record[2048];
    while (!in.datagrams.empty()) {
      if (wolfSSL_read(ssl, record, sizeof record) > 0) ++records;
    }
    return records;
  }

  MemorySessions sessions_;
  Way& up_ = sessions_.up;
  Way& down_ = sessions_.down;
  WOLFSSL* server_ = nullptr;
  WOLFSSL* client_ = nullptr;
};

}  // namespace dtls_pair
