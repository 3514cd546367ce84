// Reachability: can this host reach the internet right now? Two HTTPS probes, each raced against a
// 500 ms timer, on a thread of their own.
#pragma once

#include <memory>

#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QThread>
#include <QTimer>

class QNetworkReply;

enum CheckNetworkState { NetworkNormal = 0, NetworkConnectionTimeout = 1, NoNetwork = 2 };

class NetworkDetect : public QObject {
  Q_OBJECT

 public:
  explicit NetworkDetect(QObject* parent = nullptr);
  ~NetworkDetect() override;

  // One probe: CheckNetworkState as int.
  int getNetworkStatus();
  bool& isOnline() { return m_isOnline; }
  void moveTimerToThread(QThread* thread);

  // The page probed; the deployment's probe address unless a test aims it elsewhere.
  static QString probeUrl();
  static void setProbeUrl(const QString& url);
  // How long a probe waits for its answer before it counts as timed out: kProbeTimeoutMs unless a
  // test sets another (its answers must beat the timer on a loaded machine); 0 restores it.
  static constexpr int kProbeTimeoutMs = 500;
  static int probeTimeoutMs();
  static void setProbeTimeoutMs(int ms);

 signals:
  void checkOver();

 public slots:
  void quitEventLoop() {}
  void detectNetwork();

 private:
  bool m_isEnter = false;
  bool m_isOnline = false;
  // Made on the probe thread at the first probe: Qt network objects belong to the thread using them.
  std::unique_ptr<QNetworkAccessManager> m_networkManager;
  QNetworkReply* m_reply = nullptr;
  QTimer* checkNetwork = nullptr;
};

template <typename ThreadType, typename WorkerType>
class QThreadTool {
 public:
  QThreadTool(ThreadType* thread, WorkerType* obj)
      : m_thread(thread != nullptr ? thread : new ThreadType()), m_obj(obj != nullptr ? obj : new WorkerType()) {
    m_obj->moveToThread(m_thread);
    m_thread->start(QThread::InheritPriority);
  }
  ~QThreadTool() {
    m_thread->exit(0);
    m_thread->quit();
    m_thread->wait();
    delete m_obj;
    delete m_thread;
    m_obj = nullptr;
    m_thread = nullptr;
  }
  QThreadTool(const QThreadTool&) = delete;
  QThreadTool& operator=(const QThreadTool&) = delete;

  WorkerType* Object() { return m_obj; }
  ThreadType* Thread() { return m_thread; }

 private:
  ThreadType* m_thread;
  WorkerType* m_obj;
};
