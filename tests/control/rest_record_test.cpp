// The REST request record and the bounded wait of the Qt-network requests.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "control/event_timer.h"
#include "control/restful_client.h"

namespace {

TEST(RestRecord, FreshRecordIsNeitherSuccessfulNorTimedOut) {
  REST_IF record;
  EXPECT_FALSE(record.isResSuccess());
  EXPECT_FALSE(record.isSocketTimeout());
  EXPECT_EQ(record.getTimeout(), 15000);
  EXPECT_EQ(record.getRetry(), 1);
  EXPECT_EQ(record.getResCode(), 0);
  EXPECT_EQ(record.getExitFlag(), 0);
  EXPECT_TRUE(record.genHeaders().empty());
  EXPECT_TRUE(record.genReqBody().empty());
}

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
