// The program's application object: one instance per program directory, and the road by which the
// engine's threads notify the main window.
#pragma once

#include <QApplication>
#include <QString>

class QLocalServer;
class QLockFile;

class SingleApplication : public QApplication {
  Q_OBJECT

 public:
  SingleApplication(int& argc, char** argv, const QString& uniqueKey);
  ~SingleApplication() override;

  // True when another instance holds the lock: this process is a second instance.
  bool isRunning();
  // Second instance only: hands `message` to the running instance.
  bool sendMessage(const QString& message);
  // Emits messageAvailable on the running instance; callable from any thread.
  static void emitMessage(int msg_type, int msg_len, void* msg_param);

 signals:
  void messageAvailable(int msg_type, int msg_len, void* msg_param);

 private slots:
  void receiveMessage();

 private:
  void checkProcessState();
  void listenForOtherInstances();

  bool _isRunning = false;
  QString _uniqueKey;
  QLocalServer* localServer = nullptr;
  static const int timeout = 1000;
  QLockFile* m_lockFile = nullptr;
};
