// The REST request record and the bounded wait of the Qt-network requests.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

#include "access/cancel_token.h"
#include "access/event_timer.h"
#include "control/restful_client.h"

namespace {

TEST(EventTimer, ZeroTimeoutEndsTheLoopAtItsFirstTurn) {
  EventTimer timer(0);
  timer.loop();
  EXPECT_TRUE(timer.isTimeout());
  EXPECT_FALSE(timer.isActive());
}

// The time ran out before anyone waited (its expiry was handled by other event processing): the
// wait returns at once instead of waiting for a quit that never comes.
TEST(EventTimer, WaitAfterTheTimeHasRunOutReturnsAtOnce) {
  EventTimer timer(0);
  const QDeadlineTimer expiry(2000);
  while (!timer.isTimeout() && !expiry.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  ASSERT_TRUE(timer.isTimeout());
  // A guard that ends a wait which did not return by itself, and says so.
  bool guardFired = false;
  QTimer::singleShot(2000, &timer.eventloop(), [&] {
    guardFired = true;
    timer.eventloop().quit();
  });
  timer.loop();
  EXPECT_FALSE(guardFired);
}

// A stop of the thread's work ends a wait at once, whether it came before or during the wait.
TEST(EventTimer, RaisedCancelTokenEndsTheWait) {
  CancelToken token;
  CancelScope scope(&token);
  {
    token.raise();
    EventTimer timer(10000);
    timer.loop();
    EXPECT_TRUE(timer.isCancelled());
    EXPECT_FALSE(timer.isTimeout());
    token.lower();
  }
  EventTimer timer(10000);
  QTimer::singleShot(50, [&] { token.raise(); });
  timer.loop();
  EXPECT_TRUE(timer.isCancelled());
  EXPECT_FALSE(timer.isTimeout());
}

TEST(EventTimer, QuitBeforeTheTimeoutLeavesTheFlagClear) {
  EventTimer timer(10000);
  QMetaObject::invokeMethod(&timer.eventloop(), "quit", Qt::QueuedConnection);
  timer.loop();
  EXPECT_FALSE(timer.isTimeout());
}

}  // namespace
