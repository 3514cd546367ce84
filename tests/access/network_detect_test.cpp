// The reachability probe, aimed at the local controller instead of the deployment's probe address.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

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

// Long enough for an answer on a loaded machine (under the race detector too) to beat the timer:
// the tests tell an answered probe from a silent one, and a silent one costs this much.
constexpr int kLoadedMachineProbeTimeoutMs = 5000;

class NetworkDetectTest : public testing::Test {
 protected:
  void SetUp() override {
    NetworkDetect::setProbeTimeoutMs(kLoadedMachineProbeTimeoutMs);
    service = std::make_unique<edge_test::ServiceProcess>(access_test::role("controller", {"--client-cert", "none"}));
    ASSERT_TRUE(service->waitReady()) << service->output();
    // The probe carries no access token: its answer is scripted, not the controller's own.
    ASSERT_TRUE(service->command(json(R"({"cmd":"respond","path":"/client/access_policies","status":200})")));
    NetworkDetect::setProbeUrl(QString::fromStdString("https://127.0.0.1:" + std::to_string(service->port()) +
                                                      "/client/access_policies"));
  }
  void TearDown() override {
    NetworkDetect::setProbeUrl(QString());
    NetworkDetect::setProbeTimeoutMs(0);
  }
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

// The second probe's own answer decides: an error answer after a silent first probe is offline,
// where a second silence would have been online.
TEST_F(NetworkDetectTest, AfterASlowProbeTheSecondProbesAnswerDecides) {
  ASSERT_TRUE(service->command(json(R"({"cmd":"respond","path":"/client/access_policies","status":200})")));
  ASSERT_TRUE(service->command(json(R"({"cmd":"respond","path":"/client/access_policies","silence":true,"times":1})")));
  EXPECT_TRUE(detect());
  EXPECT_EQ(probes(2), 2u);

  ASSERT_TRUE(service->command(json(R"({"cmd":"respond","path":"/client/access_policies","status":404})")));
  ASSERT_TRUE(service->command(json(R"({"cmd":"respond","path":"/client/access_policies","silence":true,"times":1})")));
  EXPECT_FALSE(detect());
  EXPECT_EQ(probes(4), 4u);
}

// Two detections queued to one object: the second arrives while the first one's probe waits, and
// answers offline at once without a probe of its own; the first goes on undisturbed.
TEST_F(NetworkDetectTest, DetectionDuringAProbeAnswersOfflineWithoutProbing) {
  ASSERT_TRUE(service->command(json(R"({"cmd":"respond","path":"/client/access_policies","silence":true,"times":1})")));
  std::mutex mutex;
  std::vector<bool> answers;
  QEventLoop loop;
  {
    QThreadTool<QThread, NetworkDetect> tool(nullptr, nullptr);
    NetworkDetect* detector = tool.Object();
    detector->moveTimerToThread(tool.Thread());
    QObject::connect(detector, &NetworkDetect::checkOver, detector, [&, detector] {
      std::lock_guard<std::mutex> lock(mutex);
      answers.push_back(detector->isOnline());
      if (answers.size() == 2) QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
    }, Qt::DirectConnection);
    QMetaObject::invokeMethod(detector, "detectNetwork", Qt::QueuedConnection);
    QMetaObject::invokeMethod(detector, "detectNetwork", Qt::QueuedConnection);
    loop.exec();
  }
  EXPECT_EQ(answers, (std::vector<bool>{false, true}));
  EXPECT_EQ(probes(2), 2u) << "the first detection's two probes, none for the second";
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
