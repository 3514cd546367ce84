#include "app/single_application.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>

#include <cstdlib>
#include <mutex>

#include "base/console_line.h"

namespace {
// The running instance; engine threads emit through it while the window thread may be destroying
// it, so both sides hold the lock.
std::recursive_mutex appMutex;
SingleApplication* pcurApp = nullptr;
}

SingleApplication::SingleApplication(int& argc, char** argv, const QString& uniqueKey)
    : QApplication(argc, argv), _uniqueKey(uniqueKey) {
  checkProcessState();
}

SingleApplication::~SingleApplication() {
  {
    std::lock_guard lock(appMutex);
    if (pcurApp == this) pcurApp = nullptr;
  }
  if (!_isRunning) delete m_lockFile;  // releases the lock and removes the file
}

bool SingleApplication::isRunning() { return _isRunning; }

void SingleApplication::checkProcessState() {
  m_lockFile = new QLockFile(applicationDirPath() + "/lockfile.lock");
  // A lock left by an instance that no longer runs is taken over at once.
  m_lockFile->setStaleLockTime(2);
  if (m_lockFile->tryLock(0)) {
    localServer = new QLocalServer(this);
    connect(localServer, SIGNAL(newConnection()), this, SLOT(receiveMessage()));
    listenForOtherInstances();
    {
      std::lock_guard lock(appMutex);
      pcurApp = this;
    }
    _isRunning = false;
  } else {
    _isRunning = true;
  }
}

void SingleApplication::listenForOtherInstances() {
  if (localServer->listen(_uniqueKey)) return;
  if (localServer->serverError() != QAbstractSocket::AddressInUseError) return;
  // The name is taken. When nobody answers on it, it is the socket of an instance that was killed
  // and never removed it: take it over, so later starts can still reach this one. A live instance
  // from another program directory keeps it.
  QLocalSocket probe;
  probe.connectToServer(_uniqueKey);
  if (probe.waitForConnected(timeout)) return;
  QLocalServer::removeServer(_uniqueKey);
  localServer->listen(_uniqueKey);
}

bool SingleApplication::sendMessage(const QString& message) {
  if (!_isRunning) return false;
  QLocalSocket socket(this);
  socket.connectToServer(_uniqueKey, QIODevice::WriteOnly);
  if (!socket.waitForConnected(timeout)) {
    debugStreamLine(log4cpp::Priority::WARN, socket.errorString().toLatin1().toStdString());
    return false;
  }
  socket.write(message.toUtf8());
  if (!socket.waitForBytesWritten(timeout)) {
    debugStreamLine(log4cpp::Priority::WARN, socket.errorString().toLatin1().toStdString());
    return false;
  }
  socket.disconnectFromServer();
  return true;
}

void SingleApplication::emitMessage(int msg_type, int msg_len, void* msg_param) {
  std::lock_guard lock(appMutex);
  if (pcurApp) {
    emit pcurApp->messageAvailable(msg_type, msg_len, msg_param);
  } else if (msg_len == sizeof(int) && msg_param) {
    std::free(msg_param);  // an int payload (1013, 1023) nobody will read
  }
}

void SingleApplication::receiveMessage() {
  QLocalSocket* socket = localServer->nextPendingConnection();
  if (!socket) return;
  if (!socket->waitForReadyRead(timeout)) return;
  QByteArray bytes = socket->readAll();
  QString text = QString::fromUtf8(bytes);
  QByteArray utf8 = text.toUtf8();
  emit messageAvailable(0, static_cast<int>(text.size()), utf8.data());
  socket->disconnectFromServer();
}
