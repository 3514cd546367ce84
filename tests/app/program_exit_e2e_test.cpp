// The real program's own way out while a connection is up: edge-client in the client's network
// namespace on a real display (Xvfb, trayer), the local access service in the other. The program
// signs in by itself (remembered login); the controller holds its answer to the first policy
// request back, and while that request is in flight the tray's "&Exit" ends the program: it ends
// with 0, its log has the connection's whole end, and nothing of the connection is left.
#include <sys/wait.h>

#include <string>

#include <QTest>
#include <gtest/gtest.h>

#include "edge_deployment.h"
#include "local_access_service.h"
#include "real_display.h"
#include "support/netns.h"
#include "support/service_process.h"

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ProgramExit, ExitFromTheTrayWithAPolicyRequestInFlightEndsWithZero) {
  EDGE_REQUIRE_NAMESPACES();
  if (!display_test::toolsPresent()) GTEST_SKIP() << "needs Xvfb, trayer, xdotool and imagemagick";
  display_test::LocalAccessService local;
  std::string why;
  ASSERT_TRUE(local.start(&why)) << why;
  edge_test::NetNs* client = local.client.get();
  edge_test::ServiceProcess& service = *local.service;
  Json::Value silence;
  silence["cmd"] = "respond";
  silence["role"] = "controller";
  silence["path"] = "/client/access_policies";
  silence["silence"] = true;
  ASSERT_TRUE(service.command(silence));

  display_test::RealDisplay x;
  ASSERT_TRUE(x.open());
  edge_test::TempDir programDir("edge-exit-program");
  const QString program = display_test::installProgram(programDir);
  // A remembered login the program starts by itself.
  display_test::writeProgramSettings(programDir.path(), {true, "acme", "alice", "pw-exit"});
  const std::string log = programDir.file("JqYbex.log");

  edge_test::PrivateEtcChild etc;
  display_test::startOnDisplay(x, etc, {"ip", "netns", "exec", client->name(), program.toStdString()},
                               programDir.file("output.txt"), {"EDGE_UPDATE_CHECKS=0"});

  // Connected, and the first policy request has reached the controller, which does not answer.
  auto policyRequests = [&] {
    int n = 0;
    for (const Json::Value& r : service.records())
      n += r["role"].asString() == "controller" && r["path"].asString() == "/client/access_policies";
    return n;
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return policyRequests() > 0; }, 90000)) << edge_test::readFile(log);
  ASSERT_TRUE(client->exec({"ip", "link", "show", "tun_ybex"}).ok());

  ASSERT_TRUE(x.exitFromTray());
  const int status = etc.wait(30000);
  const std::string output = edge_test::readFile(programDir.file("output.txt"));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << output;
  EXPECT_FALSE(contains(output, "terminate called")) << output;
  // The log has the connection's end to its last line: the request given up, the loop's end.
  const std::string text = edge_test::readFile(log);
  EXPECT_TRUE(contains(text, "TolvarIF Interface request cancelled")) << text;
  EXPECT_TRUE(contains(text, "send to work out!")) << text;
  EXPECT_FALSE(contains(text, "the engine did not end")) << text;
  // Nothing of the connection is left in the client's namespace.
  EXPECT_FALSE(client->exec({"ip", "link", "show", "tun_ybex"}).ok());
  const std::string routes = client->execOk({"ip", "route"});
  EXPECT_FALSE(contains(routes, "tun_ybex")) << routes;
  EXPECT_FALSE(contains(routes, std::string(deployment::kServiceAddress) + " via")) << routes;
}

}  // namespace
