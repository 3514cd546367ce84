#include <cstdlib>

#include <log4cpp/Category.hh>

#include "app/program_start.h"
#include "app/single_application.h"
#include "dataplane/config.h"

int main(int argc, char** argv) {
  // libuv sizes its pool at first use; the data plane's long-running work needs more than its default.
  ::setenv("UV_THREADPOOL_SIZE", "16", 1);

  SingleApplication app(argc, argv, "win_ybex");
  if (app.isRunning()) {
    app.sendMessage("message from other instance.");
    return 0;
  }
  app.setQuitOnLastWindowClosed(false);
  if (!startEngine(QCoreApplication::applicationDirPath())) return 1;

  // Until the main window exists, the engine's notifications only reach the log.
  QObject::connect(&app, &SingleApplication::messageAvailable, &app, [](int type, int len, void* data) {
    logger->info("window message %d", type);
    if (len == sizeof(int) && (type == 1013 || type == 1023)) std::free(data);
  });
  return app.exec();
}
