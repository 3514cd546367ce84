#include "widgets/sms_worker_thread.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPointer>

#include <log4cpp/Category.hh>

#include "base/log.h"

namespace {
// Longer than one request; a worker still inside one after that is left to finish alone.
constexpr int kStopWaitMs = 10000;
}

SmsWorkerThread::SmsWorkerThread(QObject* parent)
    : QObject(parent), m_thread(new QThread()), m_worker(new CBtnProgress()) {
  m_worker->moveToThread(m_thread);
  m_thread->start(QThread::InheritPriority);
}

SmsWorkerThread::~SmsWorkerThread() {
  m_worker->stop();
  m_thread->quit();
  if (m_thread->wait(QDeadlineTimer(kStopWaitMs))) {
    delete m_worker;
    delete m_thread;
    return;
  }
  // Still inside a request: both go once it is over.
  logger->warn("SMS worker still busy at shutdown; it is released when its request ends");
  QObject::connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
  QObject::connect(m_thread, &QThread::finished, m_thread, &QObject::deleteLater);
}

CBtnProgress* SmsWorkerThread::shared() {
  static QPointer<SmsWorkerThread> holder;
  if (!holder) holder = new SmsWorkerThread(QCoreApplication::instance());
  return holder->worker();
}
