// An X server of the test's own (Xvfb) with a tray host (trayer), and xdotool on it, for the tests
// that run the real program on a real display.
#pragma once

#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include "support/netns.h"
#include "support/temp_dir.h"

namespace display_test {

inline bool toolsPresent() {
  for (const char* tool : {"Xvfb", "trayer", "xdotool", "import"})
    if (QStandardPaths::findExecutable(tool).isEmpty()) return false;
  return true;
}

inline std::unique_ptr<QProcess> start(const QString& program, const QStringList& args, const QProcessEnvironment& env) {
  auto process = std::make_unique<QProcess>();
  QProcessEnvironment programEnv = env;
  // No update service on this side: the client does not look for one.
  programEnv.insert(QStringLiteral("EDGE_UPDATE_CHECKS"), QStringLiteral("0"));
  process->setProcessEnvironment(programEnv);
  process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process->start(program, args);
  process->waitForStarted(5000);
  return process;
}

inline void stop(std::unique_ptr<QProcess>& process) {
  if (!process || process->state() == QProcess::NotRunning) return;
  process->terminate();
  if (!process->waitForFinished(5000)) {
    process->kill();
    process->waitForFinished(5000);
  }
}

class RealDisplay {
 public:
  // False when the server or the tray host did not come up (after a few tries: another server may
  // take the display Xvfb chose at the same moment).
  bool open() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (openOnce()) return true;
      stop(tray);
      stop(xvfb);
    }
    return false;
  }

  bool openOnce() {
    env = QProcessEnvironment::systemEnvironment();
    // Xvfb picks a free display itself and writes its number once it accepts clients.
    xvfb = std::make_unique<QProcess>();
    xvfb->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    xvfb->start("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
    if (!QTest::qWaitFor([&] { return xvfb->canReadLine(); }, 15000)) return false;
    display = QStringLiteral(":%1").arg(QString::fromLatin1(xvfb->readLine()).trimmed());
    env.insert("DISPLAY", display);
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    // The single-instance channel is a socket in the temporary folder, named the same for every
    // copy of the program: a folder of its own keeps other runs (tests in parallel) apart.
    env.insert("TMPDIR", QString::fromStdString(socketDir.path()));
    tray = start("trayer", {"--edge", "bottom", "--align", "right", "--widthtype", "pixel", "--width", "200",
                            "--height", "32"},
                 env);
    return QTest::qWaitFor([&] { return !xdotool({"search", "--class", "trayer"}).isEmpty(); }, 10000);
  }

  ~RealDisplay() {
    stop(tray);
    stop(xvfb);
  }

  QString xdotool(const QStringList& args) const {
    QProcess tool;
    tool.setProcessEnvironment(env);
    tool.start("xdotool", args);
    tool.waitForFinished(10000);
    return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
  }

  QString visibleWindow() const { return xdotool({"search", "--onlyvisible", "--name", "^LoginWin$"}).section('\n', 0, 0); }

  // Opens the tray icon's menu (bottom right) and picks its last entry, "&Exit".
  bool exitFromTray() const {
    auto clientWindows = [&] { return xdotool({"search", "--onlyvisible", "--class", "edge-client"}).count('\n'); };
    // A desktop tip sits over the tray's corner for its five seconds: wait until only the window is up.
    (void)QTest::qWaitFor([&] { return clientWindows() == 0; }, 15000);
    const qsizetype before = clientWindows();
    xdotool({"mousemove", "1268", "1008", "click", "3"});
    if (!QTest::qWaitFor([&] { return clientWindows() > before; }, 10000)) return false;
    xdotool({"key", "Up", "Return"});
    return true;
  }

  // The window's place on the screen; empty when xdotool does not know the window.
  QRect geometry(const QString& window) const {
    QRect place;
    for (const QString& line : xdotool({"getwindowgeometry", "--shell", window}).split('\n')) {
      const QString key = line.section('=', 0, 0), value = line.section('=', 1);
      if (key == "X") place.moveLeft(value.toInt());
      if (key == "Y") place.moveTop(value.toInt());
      if (key == "WIDTH") place.setWidth(value.toInt());
      if (key == "HEIGHT") place.setHeight(value.toInt());
    }
    return place;
  }

  // What the X server shows in `area` of the screen (a null image when the grab failed). PPM keeps
  // the grab quick enough to catch a page that shows for a second.
  QImage grab(const QRect& area) const {
    QProcess grab;
    grab.setProcessEnvironment(env);
    grab.start("import", {"-window", "root", "-crop",
                          QStringLiteral("%1x%2+%3+%4").arg(area.width()).arg(area.height()).arg(area.x()).arg(area.y()),
                          "-depth", "8", "ppm:-"});
    grab.waitForFinished(20000);
    return QImage::fromData(grab.readAllStandardOutput(), "PPM").convertToFormat(QImage::Format_RGB32);
  }

  // Where trayer (bottom right, 200 x 32) shows the tray icons.
  static QRect trayArea() { return {1080, 992, 200, 32}; }

  // Saves the screen to a file.
  void screenshot(const QString& file) const {
    QProcess grab;
    grab.setProcessEnvironment(env);
    grab.start("import", {"-window", "root", file});
    grab.waitForFinished(20000);
  }

  QString display;
  QProcessEnvironment env;

 private:
  edge_test::TempDir socketDir{"edge-display-sockets"};
  std::unique_ptr<QProcess> xvfb, tray;
};

// The program copied into a folder, which becomes its program directory.
// Starts `argv` under `etc` (a private /etc) on the display as the client's program runs there:
// Qt's X11 platform, no session bus, the display's own folder for the single-instance socket. This
// process's environment is as it was afterwards. Returns the child's pid.
inline pid_t startOnDisplay(const RealDisplay& x, edge_test::PrivateEtcChild& etc, const std::vector<std::string>& argv,
                            const std::string& outputFile, const std::vector<std::string>& extraEnv = {}) {
  const char* names[] = {"DISPLAY", "QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS", "TMPDIR"};
  std::vector<std::pair<std::string, const char*>> saved;
  std::vector<std::string> values;
  values.reserve(std::size(names));
  for (const char* name : names) {
    const char* value = std::getenv(name);
    values.push_back(value != nullptr ? value : "");
    saved.emplace_back(name, value != nullptr ? values.back().c_str() : nullptr);
  }
  ::setenv("DISPLAY", x.display.toLocal8Bit().constData(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("TMPDIR", x.env.value("TMPDIR").toLocal8Bit().constData(), 1);
  const pid_t child = etc.startProgram(argv, outputFile, extraEnv);
  for (const auto& [name, value] : saved) {
    if (value != nullptr)
      ::setenv(name.c_str(), value, 1);
    else
      ::unsetenv(name.c_str());
  }
  return child;
}

inline QString installProgram(const edge_test::TempDir& dir) {
  const QString path = QString::fromStdString(dir.path());
  QFile::copy(EDGE_BINARY_DIR "/src/app/edge-client", path + "/edge-client");
  QFile::copy(EDGE_BINARY_DIR "/src/app/prefixSorted.json", path + "/prefixSorted.json");
  return path + "/edge-client";
}

}  // namespace display_test
