// The whole system on one machine, for a first look (scripts/run.sh): the local access service in
// a network namespace of its own (HTTP DNS, load balancer, knock, certificate download, controller,
// transport server) and edge-client in a second namespace joined to it, with a private /etc, drawing
// on the user's display. The host's routes and resolver file are never touched; everything started
// here ends with the client (or on Ctrl-C). The client does not look for updates here.
// Usage: edge-local-demo [--headless] [--shot FILE]
//   --headless: on an Xvfb display of its own, with automatic login; prints the engine's progress
//   from the log and saves a picture of the connected page.
#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <QApplication>
#include <QImage>

#include "app/local_access_service.h"
#include "app/real_display.h"
#include "dataplane/base/config.h"
#include "edge_deployment.h"
#include "support/netns.h"
#include "support/service_process.h"

namespace {

using edge_test::NetNs;
using edge_test::ServiceProcess;

using display_test::demo::kEnterprise;
using display_test::demo::kPassword;
using display_test::demo::kUser;

std::atomic<bool> interrupted{false};
void onSignal(int) { interrupted = true; }

// Prints the log lines written since the last call.
void printNewLogLines(const std::string& file, std::streampos& seen) {
  std::ifstream log(file);
  if (!log) return;
  log.seekg(seen);
  std::string line;
  while (std::getline(log, line)) std::printf("  %s\n", line.c_str());
  log.clear();
  seen = log.tellg();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress lines show as they come, also through a pipe
  bool headless = false;
  std::string shot = std::string(EDGE_BINARY_DIR) + "/connected.png";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--headless") headless = true;
    else if (arg == "--shot" && i + 1 < argc) shot = argv[++i];
  }
  const char* userDisplay = std::getenv("DISPLAY");
  if (!headless && (!userDisplay || !*userDisplay)) {
    std::fprintf(stderr, "no display: set DISPLAY, or run with --headless\n");
    return 1;
  }
  if (!edge_test::canMakeNamespaces()) {
    std::fprintf(stderr, "needs root and network namespaces: %s\n", edge_test::namespaceSkipReason().c_str());
    return 1;
  }
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);  // this program draws nothing itself
  QApplication app(argc, argv);
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);

  // Only the demo's password signs in, as with a real service.
  display_test::LocalAccessService local("udp", kPassword);
  std::string why;
  if (!local.start(&why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  NetNs* client = local.client.get();
  NetNs* server = local.server.get();
  std::printf("local access service up in namespace %s (enterprise \"%s\", user \"%s\", password \"%s\")\n",
              server->name().c_str(), kEnterprise, kUser, kPassword);

  std::unique_ptr<display_test::RealDisplay> x;
  if (headless) {
    x = std::make_unique<display_test::RealDisplay>();
    if (!x->open()) {
      std::fprintf(stderr, "Xvfb or trayer did not start\n");
      return 1;
    }
    ::setenv("DISPLAY", x->display.toLocal8Bit().constData(), 1);
  }
  edge_test::TempDir programDir("edge-demo-program");
  // This program's own log (of the settings it writes) stays out of the client's folder.
  edge_test::TempDir ownDir("edge-demo-own");
  config_path_init(ownDir.path().c_str());
  initLog4cpp();
  const QString program = display_test::installProgram(programDir);
  display_test::ProgramSettings settings;
  if (headless) settings = {false, kEnterprise, kUser, kPassword};  // signs in by itself
  display_test::writeProgramSettings(programDir.path(), settings);

  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  edge_test::PrivateEtcChild etc;
  // The local deployment's update address is the service address, where no update service runs:
  // the client does not look for one.
  const pid_t child = etc.startProgram({"ip", "netns", "exec", client->name(), program.toStdString()},
                                       programDir.file("output.txt"), {"EDGE_UPDATE_CHECKS=0"});
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  std::printf("edge-client started in namespace %s (program folder %s)\n", client->name().c_str(),
              programDir.path().c_str());

  const std::string log = programDir.file("JqYbex.log");
  std::streampos seen = 0;
  int status = -1;
  bool connectedShot = false;
  const auto started = std::chrono::steady_clock::now();
  while (!interrupted) {
    if (headless) printNewLogLines(log, seen);
    if (headless && !connectedShot) {
      // The connected page's Disconnect button is red.
      const QString window = x->visibleWindow();
      if (!window.isEmpty()) {
        x->screenshot(QString::fromStdString(shot));
        const QImage screen(QString::fromStdString(shot));
        const QRgb c = screen.isNull() ? 0 : screen.pixel(60, 669);
        if (qRed(c) > 170 && qGreen(c) < 120 && qBlue(c) < 120) {
          connectedShot = true;
          // The access policy's routes come with the first policy fetch, a second after connecting.
          (void)QTest::qWaitFor(
              [&] { return client->exec({"ip", "route"}).output.find("10.201.0.0/16") != std::string::npos; }, 10000);
          std::printf("connected; routes in the client's namespace:\n%s", client->exec({"ip", "route"}).output.c_str());
          std::printf("screenshot of the connected page: %s\n", shot.c_str());
          x->exitFromTray();
        }
      }
      if (std::chrono::steady_clock::now() - started > std::chrono::seconds(90)) {
        std::fprintf(stderr, "no connection within 90 s\n");
        etc.signal(SIGTERM);
      }
    }
    if (::waitpid(child, &status, WNOHANG) == child) break;
    QTest::qWait(500);
  }
  if (interrupted) {
    etc.signal(SIGTERM);
    status = etc.wait(10000);
  }
  if (headless) printNewLogLines(log, seen);
  std::printf("edge-client ended (%s %d); removing the namespaces\n", WIFEXITED(status) ? "exit" : "status",
              WIFEXITED(status) ? WEXITSTATUS(status) : status);
  return headless && !connectedShot ? 1 : 0;
}
