// Helpers of the widget tests: waiting on conditions, flushing deferred deletes, and a tip reader.
#pragma once

#include <functional>

#include <QCoreApplication>
#include <QEvent>
#include <QTest>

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
#include "dataplane/config.h"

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
