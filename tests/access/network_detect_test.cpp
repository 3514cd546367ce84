// The reachability probe, aimed at the local controller instead of the deployment's probe address.
#include <gtest/gtest.h>

#include <QEventLoop>

#include "access/network_detect.h"
#include "access_test_support.h"

namespace {

using access_test::json;

// One detection the way the GUI's HTTP client asks for it.
bool detect() {
  QEventLoop loop;
  QThreadTool<QThread, NetworkDetect> tool(nullptr, nullptr);
  tool.Object()->moveTimerToThread(tool.Thread());
  QObject::connect(tool.Object(), &NetworkDetect::checkOver, &loop, &QEventLoop::quit);
  QMetaObject::invokeMethod(tool.Object(), "detectNetwork", Qt::QueuedConnection);
  loop.exec();
  return tool.Object()->isOnline();
}

class NetworkDetectTest : public testing::Test {
 protected:
  void SetUp() override {
    service = std::make_unique<edge_test::ServiceProcess>(access_test::role("controller", {"--client-cert", "none"}));
    ASSERT_TRUE(service->waitReady()) << service->output();
    NetworkDetect::setProbeUrl(QString::fromStdString("https://127.0.0.1:" + std::to_string(service->port()) +
                                                      "/client/access_policies"));
  }
  void TearDown() override { NetworkDetect::setProbeUrl(QString()); }
  size_t probes(size_t atLeast) { return access_test::recordsOf(*service, "controller", atLeast).size(); }

  std::unique_ptr<edge_test::ServiceProcess> service;
};

TEST_F(NetworkDetectTest, AnsweredProbeMeansOnline) {
  EXPECT_TRUE(detect());
  EXPECT_EQ(probes(1), 1u);
}

TEST_F(NetworkDetectTest, ErrorStatusTwiceMeansOffline) {
  ASSERT_TRUE(service->command(json(R"({"cmd":"respond","path":"/client/access_policies","status":404})")));
  EXPECT_FALSE(detect());
  EXPECT_EQ(probes(2), 2u);
}

TEST_F(NetworkDetectTest, TwoSlowAnswersStillMeanOnline) {
  ASSERT_TRUE(service->command(json(R"({"cmd":"respond","path":"/client/access_policies","silence":true})")));
  EXPECT_TRUE(detect());
}

TEST_F(NetworkDetectTest, SlowThenSuccessfulMeansOnline) {
  ASSERT_TRUE(service->command(json(R"({"cmd":"respond","path":"/client/access_policies","silence":true,"times":1})")));
  EXPECT_TRUE(detect());
}

TEST(NetworkDetectRefused, ClosedPortMeansOffline) {
  NetworkDetect::setProbeUrl("https://127.0.0.1:1/");
  EXPECT_FALSE(detect());
  NetworkDetect::setProbeUrl(QString());
}

TEST(NetworkDetectDefault, ProbesTheDeploymentsAddress) {
  EXPECT_EQ(NetworkDetect::probeUrl().toStdString(), std::string("https://") + deployment::kProbeAddress + "/");
}

}  // namespace
