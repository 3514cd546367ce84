/*
 * A local event loop is bounded by a timer, which the constructor starts and which stops itself at
 * its first time-out. The caller blocks in that loop until the time-out, a raise of the thread's
 * cancel token, or, in the reply subclass, the reply's finish. A 20 ms side timer polls the token
 * during the loop. wait then sorts the ending into Finished, Cancelled or TimedOut.
 */
#include "access/event_timer.h"

#include <QNetworkReply>

#include "access/cancel_token.h"

namespace {
// How often a running wait looks at its thread's cancel token.
constexpr int kCancelLookMs = 20;
}  // namespace

EventTimer::EventTimer(int timeoutMs) {
  connect(this, &QTimer::timeout, this, &EventTimer::onTimeout);
  // A negative time is clamped to 0. If the time-out fires before loop runs, m_isTimeout makes
  // loop return at once.
  start(timeoutMs < 0 ? 0 : timeoutMs);
}

EventTimer::~EventTimer() = default;

void EventTimer::loop() {
  if (m_isTimeout) return;  // already expired before the loop ran
  if (cancelRequested()) {
    m_isCancelled = true;
    return;
  }
  // The token is polled rather than watched, so a raise ends the loop within about kCancelLookMs.
  QTimer cancelWatch;
  connect(&cancelWatch, &QTimer::timeout, &cancelWatch, [this] {
    if (!cancelRequested()) return;
    m_isCancelled = true;
    m_eventloop.quit();
  });
  cancelWatch.start(kCancelLookMs);
  m_eventloop.exec();
}

void EventTimer::onTimeout() {
  if (isActive()) stop();
  if (m_eventloop.isRunning()) m_eventloop.quit();
  m_isTimeout = true;
}

NetworkReplyEventTimer::NetworkReplyEventTimer(int timeoutMs, QNetworkReply* reply)
    : EventTimer(timeoutMs), m_reply(reply) {
  if (m_reply != nullptr) {
    m_sslConnection = connect(m_reply, &QNetworkReply::sslErrors, this, &NetworkReplyEventTimer::onSslError);
  }
}

NetworkReplyEventTimer::~NetworkReplyEventTimer() { disconnect(m_sslConnection); }

NetworkReplyEventTimer::Outcome NetworkReplyEventTimer::wait() {
  if (m_reply == nullptr) {
    loop();
  } else {
    const QMetaObject::Connection quit =
        connect(m_reply, &QNetworkReply::finished, &eventloop(), &QEventLoop::quit);
    // Connecting before the isFinished check means a finish that lands in between still quits the
    // loop. A reply that has already finished skips the loop.
    if (!m_reply->isFinished()) loop();
    disconnect(quit);
    // A finished reply counts as Finished even when a cancel or time-out also happened. Otherwise
    // a cancel aborts the reply before Cancelled is returned.
    if (m_reply->isFinished()) return Outcome::Finished;
  }
  if (isCancelled()) {
    if (m_reply != nullptr) m_reply->abort();
    return Outcome::Cancelled;
  }
  return isTimeout() ? Outcome::TimedOut : Outcome::Finished;
}

void NetworkReplyEventTimer::onSslError(const QList<QSslError>& errors) {
  for (const QSslError& error : errors) {
    (void)error.error();
  }
}
