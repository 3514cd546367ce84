// The Qt-network request trusts the deployment's CA alone, never the system's: in a private mount
// namespace whose system trust store holds the foreign CA, a server that only that CA vouches for
// gets no request. This test program runs itself again as the child inside the namespace.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <QSslConfiguration>

#include "access/request_base.h"
#include "access_test_support.h"
#include "support/netns.h"
#include "support/temp_dir.h"

namespace {

const char kPortVariable[] = "EDGE_TRUST_CHILD_PORT";
const char kForeignCaVariable[] = "EDGE_TRUST_CHILD_CA";

int answeredStatus = -1;
void onAnswer(int status, QByteArray) { answeredStatus = status; }

// The child's part: exit 0 when the system trusts the foreign CA here and the request still failed.
TEST(RequestTrustChild, DISABLED_Role) {
  const char* port = std::getenv(kPortVariable);
  const char* foreignCa = std::getenv(kForeignCaVariable);
  ASSERT_NE(port, nullptr);
  ASSERT_NE(foreignCa, nullptr);
  const QList<QSslCertificate> foreign = QSslCertificate::fromPath(foreignCa);
  ASSERT_EQ(foreign.size(), 1);
  const bool systemTrustsIt = QSslConfiguration::systemCaCertificates().contains(foreign.front());
  std::printf("system trusts the foreign CA: %d\n", systemTrustsIt ? 1 : 0);

  RequestBase request(nullptr);
  request.setMaxRetry(0);
  request.setTimeout(6500);
  request.setCallback(&onAnswer);
  request.setMethod("GET");
  request.setUrl(QString("https://127.0.0.1:%1/get-cert?enterprise_name=acme").arg(port));
  request.setName("Sdp Task of TLS-request-p12");
  std::thread caller([&] { request.call(); });
  caller.join();
  std::printf("status %d failed %d\n", answeredStatus, request.info().failed ? 1 : 0);
  std::fflush(stdout);
  std::_Exit(systemTrustsIt && answeredStatus == 0 && request.info().failed ? 0 : 1);
}

TEST(RequestTrust, AServerOnlyTheSystemTrustsGetsNoRequest) {
  EDGE_REQUIRE_NAMESPACES();
  edge_test::ServiceProcess service(access_test::role(
      "certdl", {"--bundle-password", deployment::kBundlePassword, "--certdl-cert", "foreign-server"}));
  ASSERT_TRUE(service.waitReady()) << service.output();

  edge_test::TempDir dir("edge-trust-e2e");
  edge_test::PrivateEtcChild child;
  const std::string foreignCa = std::string(deployment::kPkiDir) + "/foreign-ca.crt";
  // The foreign CA goes into the copy's trust store, so that the system trusts it there.
  const std::string trustError = child.addSystemTrust(foreignCa);
  ASSERT_EQ(trustError, "");

  const std::string out = dir.file("child.out");
  const int status = child.runOwnTest("RequestTrustChild.DISABLED_Role", out,
                                      {std::string(kPortVariable) + "=" + std::to_string(service.port()),
                                       std::string(kForeignCaVariable) + "=" + foreignCa, "QT_QPA_PLATFORM=offscreen"});
  const std::string output = edge_test::readFile(out);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_NE(output.find("system trusts the foreign CA: 1"), std::string::npos) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  for (const Json::Value& record : access_test::recordsOf(service, "certdl")) {
    EXPECT_FALSE(record.isMember("method")) << "no request got through";
  }
}

}  // namespace
