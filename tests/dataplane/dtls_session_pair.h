// The joined sessions (dtls_joined_sessions.h) as a test fixture: set up before each test, released
// after it.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "dtls_joined_sessions.h"

namespace dtls_pair {

class DtlsSessionPair : public testing::Test, protected JoinedSessions {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(join(&why)) << why;
  }
  void TearDown() override { release(); }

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
};

}  // namespace dtls_pair
