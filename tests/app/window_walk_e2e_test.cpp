// A walk through the real program on a real display: edge-client in the client's network
// namespace (drawing on the host's Xvfb through the X server's socket, with a private /etc), the
// local access service in the other (access point with HTTP DNS, load balancer, knock, certificate
// download and controller; the transport server). xdotool types the login and clicks Connect; the
// connected page, the policy route, Disconnect and the tray's "&Exit" follow.
#include <sys/wait.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <QDir>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include "base/log.h"
#include "edge_deployment.h"
#include "local_access_service.h"
#include "real_display.h"
#include "support/netns.h"
#include "support/service_process.h"

namespace {

using edge_test::NetNs;
using edge_test::ServiceProcess;

// The colour under a point of the screen.
QRgb pixel(const display_test::RealDisplay& x, const QString& file, int px, int py) {
  x.screenshot(file);
  return QImage(file).pixel(px, py);
}

bool reddish(QRgb c) { return qRed(c) > 170 && qGreen(c) < 120 && qBlue(c) < 120; }
bool purplish(QRgb c) { return qBlue(c) > 140 && qRed(c) > 90 && qGreen(c) < 110; }

TEST(WindowWalk, SignInSeeTheRouteDisconnectAndExit) {
  EDGE_REQUIRE_NAMESPACES();
  if (!display_test::toolsPresent()) GTEST_SKIP() << "needs Xvfb, trayer, xdotool and imagemagick";
  display_test::LocalAccessService local;
  std::string why;
  ASSERT_TRUE(local.start(&why)) << why;
  NetNs* client = local.client.get();
  ServiceProcess& service = *local.service;

  display_test::RealDisplay x;
  ASSERT_TRUE(x.open());
  edge_test::TempDir programDir("edge-walk-program");
  // The screens of each step stay in the build folder for a look.
  const QString shots = QStringLiteral(EDGE_BINARY_DIR "/walk");
  QDir().mkpath(shots);
  const QString shot = shots + "/screen.png";
  const QString program = display_test::installProgram(programDir);
  display_test::ProgramSettings settings;
  settings.popIp = true;
  display_test::writeProgramSettings(programDir.path(), settings);

  edge_test::PrivateEtcChild etc;
  const std::string resolvBefore = edge_test::readFile(etc.etcFile("resolv.conf"));
  display_test::startOnDisplay(x, etc, {"ip", "netns", "exec", client->name(), program.toStdString()},
                               programDir.file("output.txt"));

  ASSERT_TRUE(QTest::qWaitFor([&] { return !x.visibleWindow().isEmpty(); }, 30000))
      << edge_test::readFile(programDir.file("output.txt"));
  const QString window = x.visibleWindow();
  const QString geometry = x.xdotool({"getwindowgeometry", window});
  const QString position = geometry.section("Position: ", 1).section(' ', 0, 0);
  const int left = position.section(',', 0, 0).toInt();
  const int top = position.section(',', 1, 1).toInt();
  auto buttonColour = [&] { return pixel(x, shot, left + 60, top + 669); };
  // The login page after the splash: its Connect button is purple.
  ASSERT_TRUE(QTest::qWaitFor([&] { return purplish(buttonColour()); }, 10000))
      << geometry.toStdString() << " " << std::hex << buttonColour();
  x.screenshot(shots + "/1-login.png");

  auto typeInto = [&](int px, int py, const QString& text) {
    x.xdotool({"mousemove", "--window", window, QString::number(px), QString::number(py), "click", "1"});
    x.xdotool({"type", "--delay", "20", text});
  };
  typeInto(209, 373, "acme");
  typeInto(209, 449, "alice");
  typeInto(209, 526, "pw&=+Zq9x");

  // A wrong password first: the controller refuses the grant once with E002; the window shows the
  // tip and writes exactly one exception record.
  Json::Value refuse;
  refuse["cmd"] = "respond";
  refuse["role"] = "controller";
  refuse["path"] = "/oauth/token";
  refuse["status"] = 401;
  refuse["times"] = 1;
  refuse["json"]["error"] = "invalid_grant";
  refuse["json"]["error_description"] = "E002";
  ASSERT_TRUE(service.command(refuse));
  x.xdotool({"mousemove", "--window", window, "205", "669", "click", "1"});
  const std::string exceptions = programDir.file("all_exception_error.json");
  ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(QString::fromStdString(exceptions)); }, 60000))
      << edge_test::readFile(programDir.file("JqYbex.log"));
  x.screenshot(shots + "/2-wrong-password.png");
  const QJsonArray records = QJsonDocument::fromJson(QByteArray::fromStdString(edge_test::readFile(exceptions))).array();
  ASSERT_EQ(records.size(), 1);
  EXPECT_EQ(records[0].toObject()["errorCode"].toString(), "E002");
  EXPECT_EQ(records[0].toObject()["userName"].toString(), "acme");
  ASSERT_TRUE(QTest::qWaitFor([&] { return purplish(buttonColour()); }, 10000)) << "the button is usable again";

  // Then a second factor: the controller asks for a code (403) once; the code dialog opens, six
  // typed digits go to the controller as the code grant, and the login goes on.
  Json::Value askCode = refuse;
  askCode["status"] = 403;
  askCode["json"]["error"] = "mfa_required";
  askCode["json"]["error_description"] = "E000";
  ASSERT_TRUE(service.command(askCode));
  x.xdotool({"mousemove", "--window", window, "205", "669", "click", "1"});
  auto codeGrants = [&] {
    int grants = 0;
    for (const Json::Value& record : service.records()) {
      if (record["role"].asString() != "controller" || record["path"].asString() != "/oauth/token") continue;
      for (const Json::Value& pair : record["form_decoded"])
        if (pair[0].asString() == "password" && pair[1].asString().find("-e10adc3949ba59abbe56e057f20f883e") !=
                                                    std::string::npos)
          ++grants;
    }
    return grants;
  };
  // The engine logs the controller's demand for a code; the window opens the dialog on the
  // notification that follows, and the dialog takes the keyboard focus.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return edge_test::readFile(programDir.file("JqYbex.log")).find("AUTH require twice") != std::string::npos; },
      60000));
  QTest::qWait(500);
  x.xdotool({"type", "--window", window, "--delay", "30", "123456"});
  const bool sent = QTest::qWaitFor([&] { return codeGrants() > 0; }, 30000);
  x.screenshot(shots + "/3-code-dialog.png");
  ASSERT_TRUE(sent) << edge_test::readFile(programDir.file("JqYbex.log"));

  // Connected: the connected page's Disconnect button is red, and the policy's route is in place.
  ASSERT_TRUE(QTest::qWaitFor([&] { return reddish(buttonColour()); }, 60000))
      << edge_test::readFile(programDir.file("JqYbex.log"));
  x.screenshot(shots + "/4-connected.png");
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return client->exec({"ip", "route"}).output.find("10.201.0.0/16") != std::string::npos; }, 20000));

  // Disconnect: back to the login page.
  x.xdotool({"mousemove", "--window", window, "205", "669", "click", "1"});
  ASSERT_TRUE(QTest::qWaitFor([&] { return purplish(buttonColour()); }, 20000));

  // The tray's "&Exit" ends the program with 0; the resolver file is as it was.
  ASSERT_TRUE(x.exitFromTray());
  const int status = etc.wait(30000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n"
                                                              << edge_test::readFile(programDir.file("output.txt"));
  EXPECT_EQ(edge_test::readFile(etc.etcFile("resolv.conf")), resolvBefore);
}

}  // namespace
