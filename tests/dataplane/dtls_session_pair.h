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
};

}  // namespace dtls_pair
