// An SMS worker on a thread of its own. Going away, it stops the worker (a wait for the access-point
// selection ends at once), ends the thread and waits for it (bounded: a worker in the middle of a
// request finishes on its own and is then deleted).
#pragma once

#include <QObject>
#include <QThread>

#include "widgets/sms_worker.h"

class SmsWorkerThread : public QObject {
  Q_OBJECT

 public:
  explicit SmsWorkerThread(QObject* parent = nullptr);
  ~SmsWorkerThread() override;

  CBtnProgress* worker() const { return m_worker; }
  QThread* thread() const { return m_thread; }

  // The worker shared by the SMS-code button and the code dialog, made on first use as a child
  // of the application object (so it ends with it).
  static CBtnProgress* shared();

 private:
  QThread* m_thread;
  CBtnProgress* m_worker;
};
