// The race-detector run checks itself with this program (race_detector_test.cpp): the hand-overs
// Qt makes between threads must not be reported, and races planted in our own code must be, also
// when Qt runs that code in a slot.
//
//   edge-race-probe handovers | slots | thread | process
//
// handovers: a queued call with a copied argument into a worker thread, a signal carrying a list of
//            our own type back, and the worker's last writes read by its owner after
//            QThread::wait; prints "handovers <total> <count>" and ends with 0.
// slots:     a timer slot on a worker thread and a timer slot on the main thread use one counter
//            without a lock (planted race).
// thread:    a plain thread writes the counter while a timer slot on the main thread reads it
//            (planted race).
// process:   with a worker thread running, a QProcess starts and ends; then a plain thread writes
//            the counter while the main thread reads it (planted race: the process start must
//            leave the race detector watching, and new threads possible).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <QCoreApplication>
#include <QList>
#include <QProcess>
#include <QString>
#include <QThread>
#include <QTimer>

namespace {

struct Row {
  QString name;
  int value = 0;
};

// Builds rows on its own thread when asked, and hands them back in a signal.
class Builder : public QObject {
  Q_OBJECT

 public:
  int lastCount = 0;  // written by the worker thread, read by the owner after QThread::wait

  void build(const QString& prefix) {
    QList<Row> rows;
    for (int i = 0; i < 100; ++i) rows.append({prefix + QString::number(i), i});
    lastCount = static_cast<int>(rows.size());
    emit built(rows);
  }

 signals:
  void built(QList<Row> rows);
};

int handovers(QCoreApplication& app) {
  QThread thread;
  auto* builder = new Builder;
  builder->moveToThread(&thread);
  thread.start();
  int total = 0;
  QObject::connect(builder, &Builder::built, &app, [&total](const QList<Row>& rows) {
    for (const Row& row : rows) total += row.value + static_cast<int>(row.name.size());
    QCoreApplication::quit();
  });
  const QString prefix = QStringLiteral("row-");
  QMetaObject::invokeMethod(builder, [builder, prefix] { builder->build(prefix); });
  app.exec();
  thread.quit();
  thread.wait();
  const int count = builder->lastCount;
  delete builder;
  std::printf("handovers %d %d\n", total, count);
  return 0;
}

// The planted race: both sides use it without a lock. (noinline, so that the reports name them.)
int counter = 0;

[[gnu::noinline]] void plantedWriteInWorkerSlot() { counter = counter + 1; }
[[gnu::noinline]] void plantedWriteOnPlainThread() { counter = counter + 2; }
[[gnu::noinline]] void plantedReadInMainSlot(int& seen) { seen += counter; }

// Counts on a timer of its own thread.
class Counter : public QObject {
  Q_OBJECT

 public:
  void start() {
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [] { plantedWriteInWorkerSlot(); });
    timer->start(2);
  }
};

// Reads the counter in a timer slot on the main thread for a while.
int readInMainSlot(QCoreApplication& app) {
  int seen = 0;
  QTimer reader;
  QObject::connect(&reader, &QTimer::timeout, &app, [&seen] { plantedReadInMainSlot(seen); });
  reader.start(3);
  QTimer::singleShot(300, &app, &QCoreApplication::quit);
  app.exec();
  return seen;
}

int twoSlots(QCoreApplication& app) {
  QThread thread;
  auto* counting = new Counter;
  counting->moveToThread(&thread);
  QObject::connect(&thread, &QThread::started, counting, &Counter::start);
  QObject::connect(&thread, &QThread::finished, counting, &QObject::deleteLater);
  thread.start();
  const int seen = readInMainSlot(app);
  thread.quit();
  thread.wait();
  std::printf("slots %d\n", seen);
  return 0;
}

int plainThread(QCoreApplication& app) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  std::thread writer([until] {
    while (std::chrono::steady_clock::now() < until) {
      plantedWriteOnPlainThread();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const int seen = readInMainSlot(app);
  writer.join();
  std::printf("thread %d\n", seen);
  return 0;
}

[[gnu::noinline]] void plantedWriteAfterProcess() { counter = counter + 3; }
[[gnu::noinline]] int plantedReadAfterProcess() { return counter; }

int afterProcess() {
  QThread running;
  running.start();
  QProcess process;
  process.start(QStringLiteral("/bin/true"), {});
  const bool ended = process.waitForFinished(10000);
  std::thread writer([] { plantedWriteAfterProcess(); });
  const int seen = plantedReadAfterProcess();
  writer.join();
  running.quit();
  running.wait();
  std::printf("process %d %d\n", ended ? process.exitCode() : -1, seen);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const char* mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "handovers") == 0) return handovers(app);
  if (std::strcmp(mode, "slots") == 0) return twoSlots(app);
  if (std::strcmp(mode, "thread") == 0) return plainThread(app);
  if (std::strcmp(mode, "process") == 0) return afterProcess();
  std::fprintf(stderr, "usage: edge-race-probe handovers | slots | thread | process\n");
  return 2;
}

#include "race_probe.moc"
