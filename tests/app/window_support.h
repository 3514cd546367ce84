// Helpers of the main-window tests: a program directory with chosen settings, the engine's
// notifications delivered from a thread of their own, and the messages the window posted.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <QObject>
#include <QPointer>
#include <QTest>

#include "app/login_win.h"
#include "control/mainmsg.h"
#include "control/tolvar_interface.h"
#include "dataplane/base/config.h"
#include "update/update_client.h"
#include "widgets/gui_test_support.h"

namespace window_test {

// The window the engine's notifications go to. The sink stands in for the application object's
// signal: called on the engine's side, it queues the call to the window's slot like the program's
// own cross-thread connection, then a marker that counts the delivery.
inline QPointer<LoginWin> receiver;
inline std::atomic<int> delivered{0};

inline void sink(int type, int len, void* data) {
  QMetaObject::invokeMethod(receiver.data(), "receiveMessage", Qt::QueuedConnection, Q_ARG(int, type),
                            Q_ARG(int, len), Q_ARG(void*, data));
  QMetaObject::invokeMethod(receiver.data(), [] { ++delivered; }, Qt::QueuedConnection);
}

using Setting = std::variant<int, std::string>;

// Fresh defaults in the program directory, then the given settings; no exception file.
inline void prepareSettings(const std::map<std::string, Setting>& settings = {}) {
  // No update service here: the window's version checks stay on this side.
  Http::getInstance()->suspendChecks(true);
  clearConfig();
  resetConfig();
  for (const auto& [key, value] : settings) {
    if (const int* number = std::get_if<int>(&value)) {
      int copy = *number;
      setConfigItem(key.c_str(), &copy, 1, 1);
    } else {
      std::string text = std::get<std::string>(value);
      setConfigItem(key.c_str(), text.data(), 0, 1);
    }
  }
  std::remove(configFilePath("/all_exception_error.json").c_str());
}

// Wires the engine's notifications to the window.
inline void wire(LoginWin& window) {
  receiver = &window;
  setWindowMessageSink(&sink);
}

// Posts one notification from a thread of its own (payloads are malloc'ed ints, freed by the
// window) and waits until the window has handled it.
inline bool notify(int type, std::optional<int> value = std::nullopt) {
  const int before = delivered.load();
  std::thread engine([type, value] {
    if (value) {
      int* payload = static_cast<int*>(std::malloc(sizeof(int)));
      *payload = *value;
      emitWindowMessage(type, sizeof(int), payload);
    } else {
      emitWindowMessage(type, 0, nullptr);
    }
  });
  engine.join();
  return QTest::qWaitFor([&] { return delivered.load() > before; }, 5000);
}

// The message types the window posted, in order.
inline std::vector<int> posted() {
  std::vector<int> types;
  for (const auto& [type, payload] : gui_test::takeEngineMessages()) types.push_back(type);
  return types;
}

inline void resetPop() { pop = Pop(); }

}  // namespace window_test
