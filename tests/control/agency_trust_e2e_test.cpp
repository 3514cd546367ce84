// The agency's controller and policy requests trust the deployment's CA alone, never the system's:
// in a private mount namespace whose system trust store holds the foreign CA, a controller that only
// that CA vouches for gets no request from the agency, while a request that trusts the system's
// store reaches it. This test program runs itself again as the child inside the namespace.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

#include "../access/access_test_support.h"
#include "control/tolvar_if_agency.h"
#include "support/netns.h"
#include "support/temp_dir.h"

namespace {

const char kPortVariable[] = "EDGE_AGENCY_TRUST_CHILD_PORT";
const char kForeignCaVariable[] = "EDGE_AGENCY_TRUST_CHILD_CA";

// A request that carries the access token, as the policy fetch does.
class PolicyFetch : public REST_IF {
 public:
  PolicyFetch() {
    method = "GET";
    heaAccept = "application/json";
  }
  std::string genHeaders() override { return "Accept:" + heaAccept + "\r\n"; }
  std::string genReqBody() override { return ""; }
  void parseResBody(const std::string&) override { ++parsed; }
  int parsed = 0;
};

// The HTTP status of a GET that trusts the system's store besides the deployment's CA (0: none).
int statusTrustingTheSystem(const QString& url) {
  QNetworkAccessManager manager;
  QNetworkRequest request{QUrl(url)};
  QSslConfiguration config = TolvarIFAgency::sslConfiguration();
  config.setCaCertificates(config.caCertificates() + QSslConfiguration::systemCaCertificates());
  request.setSslConfiguration(config);
  QNetworkReply* reply = manager.get(request);
  QEventLoop wait;
  QObject::connect(reply, &QNetworkReply::finished, &wait, &QEventLoop::quit);
  QTimer::singleShot(6500, &wait, &QEventLoop::quit);
  if (!reply->isFinished()) wait.exec();
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  delete reply;
  return status;
}

// The child's part: exit 0 when the system trusts the foreign CA here, the agency's request failed,
// and the one that trusts the system's store was answered.
TEST(AgencyTrustChild, DISABLED_Role) {
  const char* port = std::getenv(kPortVariable);
  const char* foreignCa = std::getenv(kForeignCaVariable);
  ASSERT_NE(port, nullptr);
  ASSERT_NE(foreignCa, nullptr);
  const QList<QSslCertificate> foreign = QSslCertificate::fromPath(foreignCa);
  ASSERT_EQ(foreign.size(), 1);
  const bool systemTrustsIt = QSslConfiguration::systemCaCertificates().contains(foreign.front());
  std::printf("system trusts the foreign CA: %d\n", systemTrustsIt ? 1 : 0);

  PolicyFetch record;
  record.setUrl(std::string("https://127.0.0.1:") + port + "/client/access_policies?access_token=secret-token");
  record.setRetry(0);
  record.setTimeout(6500);
  TolvarIFAgency agency(&record, "TolvarIF");
  agency.callTolvarIF(0);
  const int control = statusTrustingTheSystem(QString("https://127.0.0.1:%1/client/error_logs").arg(port));
  std::printf("status %d success %d parsed %d, trusting the system %d\n", record.getResCode(),
              record.isResSuccess() ? 1 : 0, record.parsed, control);
  std::fflush(stdout);
  const bool refused = record.getResCode() == 0 && !record.isResSuccess() && record.parsed == 0;
  std::_Exit(systemTrustsIt && refused && control > 0 ? 0 : 1);
}

TEST(AgencyTrust, AControllerOnlyTheSystemTrustsGetsNoRequest) {
  EDGE_REQUIRE_NAMESPACES();
  edge_test::ServiceProcess service(
      access_test::role("controller", {"--client-cert", "none", "--controller-cert", "foreign-server"}));
  ASSERT_TRUE(service.waitReady()) << service.output();

  edge_test::TempDir dir("edge-agency-trust-e2e");
  edge_test::PrivateEtcChild child;
  const std::string foreignCa = std::string(deployment::kPkiDir) + "/foreign-ca.crt";
  // The foreign CA goes into the copy's trust store, so that the system trusts it there.
  const std::string trustError = child.addSystemTrust(foreignCa);
  ASSERT_EQ(trustError, "");

  const std::string out = dir.file("child.out");
  const int status = child.runOwnTest("AgencyTrustChild.DISABLED_Role", out,
                                      {std::string(kPortVariable) + "=" + std::to_string(service.port()),
                                       std::string(kForeignCaVariable) + "=" + foreignCa, "QT_QPA_PLATFORM=offscreen"});
  const std::string output = edge_test::readFile(out);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_NE(output.find("system trusts the foreign CA: 1"), std::string::npos) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  // Only the request that trusts the system's store got through.
  for (const Json::Value& record : access_test::recordsOf(service, "controller", 1)) {
    if (!record.isMember("method")) continue;
    EXPECT_EQ(record["path"].asString(), "/client/error_logs") << "the agency's request got through";
  }
}

}  // namespace
