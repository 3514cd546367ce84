// The REST request record and the bounded wait of the Qt-network requests.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "access/event_timer.h"
#include "control/restful_client.h"

namespace {

TEST(EventTimer, ZeroTimeoutEndsTheLoopAtItsFirstTurn) {
  EventTimer timer(0);
  timer.loop();
  EXPECT_TRUE(timer.isTimeout());
  EXPECT_FALSE(timer.isActive());
}

TEST(EventTimer, QuitBeforeTheTimeoutLeavesTheFlagClear) {
  EventTimer timer(10000);
  QMetaObject::invokeMethod(&timer.eventloop(), "quit", Qt::QueuedConnection);
  timer.loop();
  EXPECT_FALSE(timer.isTimeout());
}

}  // namespace
