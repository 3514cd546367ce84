#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "access/error_log.h"
#include "app/login_win.h"
#include "app/program_start.h"
#include "app/single_application.h"
#include "base/signal_manager.h"
#include "control/mainmsg.h"
#include "widgets/gui_resources.h"

namespace {

// Whichever way main returns, the threads started before the window end first: the host description
// (its commands are bounded) and the signal watcher.
struct StartThreadsEnd {
  ~StartThreadsEnd() {
    ErrorLogNs::UploadErrorLog::Instance()->waitForHostDescription();
    CLinuxSignalManager::stopWatching();
  }
};

}  // namespace

int main(int argc, char** argv) {
  StartThreadsEnd startThreadsEnd;
  // libuv sizes its pool at first use; the data plane's long-running work needs more than its default.
  ::setenv("UV_THREADPOOL_SIZE", "16", 1);

  registerGuiResources();
  installFontSubstitutes();
  SingleApplication app(argc, argv, "win_ybex");
  if (app.isRunning()) {
    app.sendMessage("message from other instance.");
    return 0;
  }
  app.setQuitOnLastWindowClosed(false);
  if (!startEngine(QCoreApplication::applicationDirPath())) return 1;

  // The window lives until the process ends. Its notifications are wired before it can start
  // anything, so none is lost.
  auto* window = new LoginWin;
  QObject::connect(&app, SIGNAL(messageAvailable(int, int, void*)), window, SLOT(receiveMessage(int, int, void*)));
  window->setKestan(QCoreApplication::applicationDirPath());
  window->show();
  const int code = app.exec();
  // From here on the engine frees the payloads of its notifications itself; the ones already
  // queued still reach the window, which frees theirs.
  setWindowMessageSink(nullptr);
  QCoreApplication::sendPostedEvents();
  // No thread of the engine outlives the program. When some did not end within the bound, static
  // destructors must not run under them: the process ends here, as on a signal.
  if (!mainmsgShutdown(kEngineShutdownMs)) {
    std::fflush(nullptr);
    ::_exit(code);
  }
  return code;
}
