#include "app/single_application.h"

#include <QDebug>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>

namespace {
SingleApplication* pcurApp = nullptr;
}

SingleApplication::SingleApplication(int& argc, char** argv, const QString& uniqueKey)
    : QApplication(argc, argv), _uniqueKey(uniqueKey) {
  checkProcessState();
}

SingleApplication::~SingleApplication() {
  if (!_isRunning) {
    delete m_lockFile;  // releases the lock and removes the file
    if (pcurApp == this) pcurApp = nullptr;
  }
}

bool SingleApplication::isRunning() { return _isRunning; }

void SingleApplication::checkProcessState() {
  m_lockFile = new QLockFile(applicationDirPath() + "/lockfile.lock");
  // A lock left by an instance that no longer runs is taken over at once.
  m_lockFile->setStaleLockTime(2);
  if (m_lockFile->tryLock(0)) {
    localServer = new QLocalServer(this);
    connect(localServer, SIGNAL(newConnection()), this, SLOT(receiveMessage()));
    localServer->listen(_uniqueKey);
    pcurApp = this;
    _isRunning = false;
  } else {
    _isRunning = true;
  }
}

bool SingleApplication::sendMessage(const QString& message) {
  if (!_isRunning) return false;
  QLocalSocket socket(this);
  socket.connectToServer(_uniqueKey, QIODevice::WriteOnly);
  if (!socket.waitForConnected(timeout)) {
    qDebug() << socket.errorString().toLatin1();
    return false;
  }
  socket.write(message.toUtf8());
  if (!socket.waitForBytesWritten(timeout)) {
    qDebug() << socket.errorString().toLatin1();
    return false;
  }
  socket.disconnectFromServer();
  return true;
}

void SingleApplication::emitMessage(int msg_type, int msg_len, void* msg_param) {
  if (pcurApp) emit pcurApp->messageAvailable(msg_type, msg_len, msg_param);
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
