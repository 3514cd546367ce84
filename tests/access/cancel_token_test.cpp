// The token by which a stop reaches the waits of the work it ends.
#include <poll.h>

#include <thread>

#include <gtest/gtest.h>

#include "access/cancel_token.h"

namespace {

bool readable(const CancelToken& token) {
  pollfd pfd{token.fd(), POLLIN, 0};
  return ::poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLIN) != 0;
}

// Two stops posted, one taken: the work is still to end; the token is down once both are taken,
// and its descriptor says so to poll() throughout.
TEST(CancelToken, RaisedUntilEveryRaiseIsTakenBack) {
  CancelToken token;
  EXPECT_FALSE(token.raised());
  EXPECT_FALSE(readable(token));
  token.raise();
  token.raise();
  EXPECT_TRUE(token.raised());
  EXPECT_TRUE(readable(token));
  token.lower();
  EXPECT_TRUE(token.raised());
  EXPECT_TRUE(readable(token));
  token.lower();
  EXPECT_FALSE(token.raised());
  EXPECT_FALSE(readable(token));
  token.lower();  // nothing left to take back
  token.raise();
  EXPECT_TRUE(token.raised());
  token.clear();
  EXPECT_FALSE(token.raised());
  EXPECT_FALSE(readable(token));
}

// Each thread honours the token of its own scope; scopes nest and restore the one before.
TEST(CancelToken, EachThreadHasTheTokenOfItsScope) {
  CancelToken outer, inner;
  outer.raise();
  EXPECT_EQ(threadCancelToken(), nullptr);
  EXPECT_FALSE(cancelRequested());
  {
    CancelScope a(&outer);
    EXPECT_TRUE(cancelRequested());
    {
      CancelScope b(&inner);
      EXPECT_EQ(threadCancelToken(), &inner);
      EXPECT_FALSE(cancelRequested());
    }
    EXPECT_EQ(threadCancelToken(), &outer);
    bool elsewhere = true;
    std::thread([&] { elsewhere = cancelRequested(); }).join();
    EXPECT_FALSE(elsewhere) << "another thread has no token until it takes one";
  }
  EXPECT_EQ(threadCancelToken(), nullptr);
}

}  // namespace
