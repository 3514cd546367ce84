// edge-emit-probe: the engine keeps emitting window messages while the application object is
// destroyed, as at the program's exit. Ends with 0; a sanitizer report or a crash is the failure.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/single_application.h"

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  auto* app = new SingleApplication(argc, argv, QString("edge-emit-probe-%1").arg(::getpid()));
  if (app->isRunning()) return 3;
  // The window's side frees the int payloads it receives.
  QObject::connect(
      app, &SingleApplication::messageAvailable, app,
      [](int, int len, void* data) {
        if (len == sizeof(int)) std::free(data);
      },
      Qt::DirectConnection);

  std::atomic<bool> running{true};
  std::atomic<long> emitted{0};
  std::thread engine([&] {
    while (running) {
      int* payload = static_cast<int*>(std::malloc(sizeof(int)));
      *payload = 2;
      SingleApplication::emitMessage(1023, sizeof(int), payload);
      ++emitted;
    }
  });
  while (emitted < 1000) std::this_thread::yield();
  delete app;
  const long atDelete = emitted;
  while (emitted < atDelete + 1000) std::this_thread::yield();
  running = false;
  engine.join();
  return 0;
}
