// Reads the downloaded update package once more, through a descriptor of the file (never its path),
// on a thread of its own, and tells whether its bytes are still those that were checked: the same
// size and SHA-256. A package may be 512 MiB, a CPU second and more to hash: the window's thread
// only hears the answer.
#pragma once

#include <atomic>
#include <thread>

#include <QByteArray>
#include <QObject>
#include <QString>

class PackageRecheck : public QObject {
  Q_OBJECT

 public:
  // `fd` stays the caller's and must stay open until finished() or the destructor.
  PackageRecheck(int fd, qint64 size, QByteArray sha256Hex, QObject* parent = nullptr);
  // A read still going stops at its next piece; the thread has ended when this returns.
  ~PackageRecheck() override;

  // Starts the read; finished() comes from the event loop, never from within start().
  void start();

 signals:
  // `why` is empty when the bytes are those that were checked, and says what differs otherwise.
  void finished(const QString& why);

 private:
  int m_fd;
  qint64 m_size;
  QByteArray m_sha256;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};
