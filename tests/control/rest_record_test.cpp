// The REST request record and the bounded wait of the Qt-network requests.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpServer>
#include <QTimer>
#include <QUrl>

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

// A stop during a request's wait: the wait says so, and the reply is aborted, not left waiting on a
// server that never answers (its connection stays open until the reply ends).
TEST(EventTimer, ACancelledWaitAbortsItsUnfinishedReply) {
  QTcpServer silent;  // takes the connection and never answers
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  QNetworkAccessManager manager;
  QNetworkReply* reply = manager.get(QNetworkRequest(QUrl(QString("http://127.0.0.1:%1/never").arg(silent.serverPort()))));
  CancelToken token;
  CancelScope scope(&token);
  QTimer::singleShot(200, [&] { token.raise(); });
  NetworkReplyEventTimer timer(30000, reply);
  EXPECT_EQ(timer.wait(), NetworkReplyEventTimer::Outcome::Cancelled);
  EXPECT_TRUE(reply->isFinished());
  EXPECT_EQ(reply->error(), QNetworkReply::OperationCanceledError);
  delete reply;
}

TEST(EventTimer, QuitBeforeTheTimeoutLeavesTheFlagClear) {
  EventTimer timer(10000);
  QMetaObject::invokeMethod(&timer.eventloop(), "quit", Qt::QueuedConnection);
  timer.loop();
  EXPECT_FALSE(timer.isTimeout());
}

}  // namespace
