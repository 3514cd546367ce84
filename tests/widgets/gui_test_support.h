// Helpers of the widget tests: waiting on conditions, flushing deferred deletes, a tip reader, and
// a spy for signals of objects on other threads.
#pragma once

#include <functional>
#include <type_traits>

#include <QCoreApplication>
#include <QEvent>
#include <QDropEvent>
#include <QList>
#include <QMimeData>
#include <QWidget>
#include <QTest>
#include <QVariant>

#include "widgets/desktop_tip.h"

namespace gui_test {

// Runs deferred deletes (widgets closed with WA_DeleteOnClose).
inline void flushDeletes() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
}

// The text of the tip on screen, or an empty text.
inline QString tipText() {
  CRDesktopTip* tip = CRDesktopTip::current();
  return tip ? tip->contentText() : QString();
}

// The frame the tip puts around one line.
inline QString tipFrame(const QString& line) {
  return QStringLiteral("<p style='line-height:120%'>") + line + QStringLiteral("<br></p>");
}

// Records each emission of a signal, like QSignalSpy, but on the test's own thread: QSignalSpy
// records on the emitting thread, so the test cannot read its list while an object on a worker
// thread may still emit. The arguments arrive by a queued call, in the order they were emitted.
class ThreadSpy : public QObject {
 public:
  template <typename Sender, typename... Args>
  ThreadSpy(const Sender* sender, void (Sender::*signal)(Args...)) {
    connect(
        sender, signal, this,
        [this](std::decay_t<Args>... args) { m_emissions.append(QVariantList{QVariant::fromValue(args)...}); },
        Qt::QueuedConnection);
  }
  qsizetype count() const { return m_emissions.size(); }
  const QVariantList& at(qsizetype i) const { return m_emissions.at(i); }
  // Waits until `n` emissions have arrived (bounded by `ms`).
  bool waitFor(qsizetype n, int ms = 5000) {
    return QTest::qWaitFor([&] { return count() >= n; }, ms);
  }

 private:
  QList<QVariantList> m_emissions;
};

// Text dragged onto the middle of `target` and dropped there, as a drag from another program
// arrives: the drag enters (the widget says whether it takes it), then the drop.
inline bool dropText(QWidget* target, const QString& text) {
  QMimeData data;
  data.setText(text);
  const QPointF at(target->rect().center());
  QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &enter);
  if (!enter.isAccepted()) return false;
  QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &drop);
  return drop.isAccepted();
}

// Removes any tip at once (tests run without animations unless they ask for them).
inline void dropTip() {
  CRDesktopTip::setMode(CRDesktopTip::NoAnimation);
  if (CRDesktopTip::current()) CRDesktopTip::hideTip();
  (void)QTest::qWaitFor([] { return CRDesktopTip::current() == nullptr; }, 5000);
  flushDeletes();
}

}  // namespace gui_test

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "control/mainmsg.h"
#include "dataplane/base/config.h"

namespace gui_test {

// Takes every message queued for the engine (its thread is not running in these tests).
inline std::vector<std::pair<int, std::string>> takeEngineMessages() {
  std::vector<std::pair<int, std::string>> out;
  while (Message_s* message = mainmsgTryTakeNext()) {
    out.emplace_back(static_cast<int>(message->type),
                     message->cmd ? std::string(message->cmd, message->len) : std::string());
    std::free(message->cmd);
    std::free(message);
  }
  return out;
}

// A text setting, or "<absent>".
inline std::string setting(const char* key) {
  std::string value = "<absent>";
  kestanCfg.getRoot().lookupValue(key, value);
  return value;
}

inline void forget(const char* key) {
  if (kestanCfg.getRoot().exists(key)) kestanCfg.getRoot().remove(key);
}

}  // namespace gui_test
