// The SMS requests of the login page against the local access service, across two network
// namespaces: the code request and the code grant skip a candidate where nothing answers, carry
// their forms encoded once, and the controller's answers become the Connect button's tips.
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "../access/access_test_support.h"
#include "access/sdp_mtls_worker.h"
#include "control/pop_candidates.h"
#include "control/tolvar_interface.h"
#include "gui_test_support.h"
#include "support/netns.h"
#include "widgets/connect_button.h"
#include "widgets/sms_worker.h"

namespace {

using access_test::json;
using gui_test::tipFrame;
using gui_test::tipText;

// The negotiation port is always 443, and the knock port comes from the caller, which passes the
// running service's port.
Pop candidate(const std::string& ip, int knockPort) {
  Pop p;
  p.popIp = ip;
  p.negotiationPort = 443;
  p.knockPort = static_cast<uint16_t>(knockPort);
  p.mtlsDomain = deployment::kMtlsDomain;
  p.auth_domain = deployment::kAuthDomain;
  return p;
}

class SmsE2eTest : public testing::Test {
 protected:
  // Builds the client and server namespaces and starts the access point in the server one at the
  // service address, printing its output if it never becomes ready. The global pop and the SdpTask
  // finished flags are reset so nothing from an earlier test carries over.
  void SetUp() override {
    EDGE_REQUIRE_NAMESPACES();
    gui_test::dropTip();
    access_test::ServiceNamespaces namespaces;
    client = std::move(namespaces.client);
    server = std::move(namespaces.server);
    service = std::make_unique<edge_test::ServiceProcess>(access_test::role(
        "access-point", access_test::accessPointArgs(), server->name(), deployment::kServiceAddress));
    ASSERT_TRUE(service->waitReady()) << service->output();
    pop = Pop();
    SdpTask::setFinished(false, false, false);
    live = candidate(deployment::kServiceAddress, service->port());
  }
  // Empties the candidate list and removes any tip so these globals do not reach the next test.
  void TearDown() override {
    replacePopCandidates({});
    gui_test::dropTip();
  }

  // Returns the records the service logged for the controller role, waiting until at least atLeast
  // of them exist.
  std::vector<Json::Value> controllerRecords(size_t atLeast) { return access_test::recordsOf(*service, "controller", atLeast); }

  std::unique_ptr<edge_test::NetNs> client;
  std::unique_ptr<edge_test::NetNs> server;
  std::unique_ptr<edge_test::ServiceProcess> service;
  Pop live;
  // The fields are phone, customer name (with a leading space), area code (with a plus) and the
  // code. The first test shows the request carrying "acme" and "86" with the space and the plus
  // gone.
  const SmsFields fields{"13800138000", " acme", "+86", "123456"};
};

// Two calls: verifyFunc asks for the code and smsButtonClicked with 1 makes the grant. Both must
// pass over the address where nothing answers and reach the live candidate.
TEST_F(SmsE2eTest, CodeRequestAndGrantGoToTheCandidateThatAnswers) {
  // An address in the link's network where no host answers comes first.
  replacePopCandidates({candidate("10.77.0.3", service->port()), live});
  CBtnProgress worker;
  QSignalSpy hidden(&worker, &CBtnProgress::conHide);
  QSignalSpy reply(&worker, &CBtnProgress::sigHttpReply);
  QSignalSpy result(&worker, &CBtnProgress::smsAuthRet);

  // Runs inside the client namespace so the requests leave from the client side. The spies see
  // conHide once with "normal" as its second argument, and one sigHttpReply carrying true.
  edge_test::runInNetNs(*client, [&] { worker.verifyFunc("normal", fields); });
  ASSERT_EQ(hidden.count(), 1);
  EXPECT_EQ(hidden.at(0).at(1).toString(), "normal");
  ASSERT_EQ(reply.count(), 1);
  EXPECT_TRUE(reply.at(0).at(0).toBool());

  edge_test::runInNetNs(*client, [&] { worker.smsButtonClicked(1, fields); });
  ASSERT_EQ(result.count(), 1);
  EXPECT_EQ(result.at(0).at(0).toInt(), SUCCESS) << service->output();

  // Exactly two controller requests are expected: the code request first, then the token grant.
  const auto records = controllerRecords(2);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["path"].asString(), "/client/sms_code");
  EXPECT_EQ(records[0]["body"].asString(), "cellphone=13800138000&customerName=acme&internationalAreaCode=86");
  EXPECT_EQ(records[1]["path"].asString(), "/oauth/token");
  // The user name is "+86" + phone + "@acme" percent-encoded once: "+" becomes %2B and "@" becomes
  // %40, and neither is encoded a second time.
  EXPECT_EQ(records[1]["body"].asString(), std::string("grant_type=password&client_id=windows&client_secret=") +
                                               deployment::kOAuthClientSecret +
                                               "&username=%2B8613800138000%40acme&password=123456");
  // Every knock must come from the client's host address; the trailing colon makes the port the
  // only part left after it.
  for (const Json::Value& knock : access_test::recordsOf(*service, "knock"))
    EXPECT_EQ(knock["sender"].asString().rfind(std::string(deployment::kHostAddress) + ":", 0), 0u);

  // The second candidate is the access point now, and the grant's tokens are still there.
  EXPECT_EQ(pop.popIp, deployment::kServiceAddress);
  // The global pop now holds the live candidate's settings, so the candidate that answered is the
  // one kept.
  EXPECT_EQ(pop.knockPort, service->port());
  EXPECT_EQ(pop.negotiationPort, 443);
  EXPECT_EQ(pop.mtlsDomain, deployment::kMtlsDomain);
  EXPECT_EQ(pop.auth_domain, deployment::kAuthDomain);
  // Both tokens must be present with their prefixes, which shows the grant's answer was stored and
  // not cleared.
  EXPECT_EQ(pop.accessToken.rfind("access-", 0), 0u);
  EXPECT_EQ(pop.refreshToken.rfind("refresh-", 0), 0u);

  // The grant's secrets and tokens reach neither the cloud records nor the log in the clear.
  std::vector<std::string> texts = {access_test::logFileText()};
  for (const auto& record : access_test::cloudRecords()) texts.push_back(record.contentText);
  for (const std::string& text : texts) {
    for (const std::string& secret : {std::string(deployment::kOAuthClientSecret), std::string("123456"), pop.accessToken,
                                      pop.refreshToken})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text.substr(0, 2000);
  }
}

// For each case the service is told how the controller answers the token path, then a new button
// makes the grant. Results lists every outcome allowed for that answer: a silent controller may
// give FAILED or E006_ERROR.
TEST_F(SmsE2eTest, ControllerAnswersBecomeResultsAndTips) {
  replacePopCandidates({live});
  const struct {
    const char* answer;
    std::vector<int> results;  // the access worker's possible results for the answer
    const char* tip;  // null: no tip, the login goes on
  } cases[] = {
      {R"("status":200,"json":{"access_token":"a","refresh_token":"r"})", {SUCCESS}, nullptr},
      {R"("status":401,"json":{"error":"invalid_grant","error_description":"E012"})", {CODE_ERROR},
       "Connection Failed! Error Code: E012 Incorrect SMS Verification Code. Please Try Again"},
      {R"("status":400,"json":{"error":"bad_phone","error_description":"E014"})", {SERVER_ERROR},
       "Connection Failed! Error Code: E014 Incorrect Cellphone"},
      {R"("status":200,"body":"<html>maintenance</html>","content_type":"text/html")", {E006_ERROR},
       "Connection Failed! Error Code: E006 Internal Server Error"},
      {R"("silence":true)", {FAILED, E006_ERROR}, "Connection Failed! Error Code: E006 Internal Server Error"},
  };
  for (const auto& c : cases) {
    // Any tip left by the previous case is removed, so the tip checked below can only come from
    // this case.
    gui_test::dropTip();
    ASSERT_TRUE(service->command(json(std::string(R"({"cmd":"respond","role":"controller","path":"/oauth/token",)") +
                                      c.answer + "}")));
    // A new button is built for each case, so its spies and its worker start empty.
    ConnectButton button;
    QSignalSpy go(&button, &ConnectButton::goSig);
    QSignalSpy result(button.worker(), &CBtnProgress::smsAuthRet);
    edge_test::runInNetNs(*client, [&] { button.worker()->smsButtonClicked(1, fields); });
    ASSERT_EQ(result.count(), 1) << c.answer;
    EXPECT_NE(std::find(c.results.begin(), c.results.end(), result.at(0).at(0).toInt()), c.results.end())
        << c.answer << ": " << result.at(0).at(0).toInt();
    if (c.tip) {
      // The tip appears later than the result, so the test waits for it; its text is compared
      // inside the frame the tip adds, and no goSig may have been sent.
      EXPECT_TRUE(QTest::qWaitFor([] { return CRDesktopTip::current() != nullptr; }, 5000)) << c.answer;
      EXPECT_EQ(tipText(), tipFrame(c.tip)) << c.answer;
      EXPECT_EQ(go.count(), 0) << c.answer;
    } else {
      // On success no tip is shown and goSig is sent once with 1002 as its first argument.
      EXPECT_TRUE(QTest::qWaitFor([&] { return go.count() == 1; }, 5000)) << c.answer;
      EXPECT_EQ(go.at(0).at(0).toInt(), 1002);
    }
  }
}

}  // namespace
