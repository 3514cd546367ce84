// Controller requests over mutual TLS (libcurl) against the local controller.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "access/cancel_token.h"
#include "access/mtls_task.h"
#include "access_test_support.h"
#include "support/netns.h"

namespace {

using access_test::json;

struct Callback {
  int calls = 0;
  int status = -1;
  std::string body;
};
Callback seen;

void onAnswer(int status, std::string body) {
  ++seen.calls;
  seen.status = status;
  seen.body = body;
}

std::string pki(const std::string& name) { return edge_test::readFile(std::string(deployment::kPkiDir) + "/" + name); }

std::vector<std::string> controllerArgs(std::vector<std::string> more = {}) {
  std::vector<std::string> args{"--client-id", deployment::kOAuthClientId, "--client-secret",
                                deployment::kOAuthClientSecret};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

const std::string kPassword = "p&ss=w+rd%#1";
const std::string kForm = std::string("client_id=windows&client_secret=") + deployment::kOAuthClientSecret +
                          "&grant_type=password&password=p%26ss%3Dw%2Brd%25%231&username=alice%40acme";

class MtlsTaskTest : public testing::Test {
 protected:
  void startController(std::vector<std::string> more = {}) {
    service = std::make_unique<edge_test::ServiceProcess>(access_test::role("controller", controllerArgs(more)));
    ASSERT_TRUE(service->waitReady()) << service->output();
  }

  void SetUp() override {
    seen = Callback();
    ErrorLogNs::UploadErrorLog::Instance()->clear();
    request = std::make_shared<RequestInfo>();
    cert = std::make_shared<CertInfo>();
    cert->certType = "P12";
    cert->certBytes = caCrt;
    cert->cert_len = static_cast<uint32_t>(strlen(caCrt));
    const std::string bundle = pki("client.p12");
    auto* bytes = new unsigned char[bundle.size()];
    memcpy(bytes, bundle.data(), bundle.size());
    cert->pkcs12Cert->assign(bytes, static_cast<uint32_t>(bundle.size()));
    cert->pkcs12Cert->p12Pwd = deployment::kBundlePassword;
  }

  // The controller's name, resolved to the loopback address the way the worker resolves it to the
  // knocked address.
  void aim(const std::string& path, const std::string& method) {
    const std::string host = std::string(deployment::kAuthDomain) + ":" + std::to_string(service->port());
    request->url = "https://" + host + path;
    request->requestType = method;
    cert->certSni->csName = host;
    cert->certSni->rSourceIp = "127.0.0.1";
  }

  void call() {
    MtlsTaskV2 task(request, cert);
    task.setCallback(&onAnswer);
    task.call();
    finished = task.isFinished();
    failed = task.appearError();
  }

  std::vector<Json::Value> controllerRecords(size_t atLeast = 0) {
    return access_test::recordsOf(*service, "controller", atLeast);
  }

  std::unique_ptr<edge_test::ServiceProcess> service;
  std::shared_ptr<RequestInfo> request;
  std::shared_ptr<CertInfo> cert;
  bool finished = false;
  bool failed = false;
};

TEST_F(MtlsTaskTest, PasswordGrantWithClientCertificate) {
  startController();
  aim("/oauth/token", "POST");
  request->param = kForm;
  request->authType = " [AUTH] ";
  request->reslogType = "PWD_LOGIN_RES";
  request->timeOut = 10000;
  call();
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.status, 200);
  EXPECT_EQ(json(seen.body)["access_token"].asString(), "access-1");
  EXPECT_TRUE(finished);
  EXPECT_FALSE(failed);

  const auto records = controllerRecords(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["method"].asString(), "POST");
  EXPECT_EQ(records[0]["body"].asString(), kForm);
  EXPECT_FALSE(records[0]["client_subject"].asString().empty()) << "the bundle's certificate was presented";
  EXPECT_EQ(access_test::headerOf(records[0], "Content-Type"), "application/x-www-form-urlencoded");

  // Neither the log file nor the cloud record shows the password, the client secret or a token.
  const auto answer = access_test::cloudRecordsOf("PWD_LOGIN_RES");
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].level, "INFO");
  EXPECT_EQ(answer[0].content["status"].asString(), "connected");
  EXPECT_EQ(answer[0].content["code"].asInt(), 200);
  EXPECT_EQ(answer[0].content["respondBody"]["access_token"].asString(), "******");
  EXPECT_EQ(answer[0].content["respondBody"]["token_type"].asString(), "bearer");
  const std::string log = access_test::logFileText();
  for (const std::string& secret : {std::string("p%26ss"), std::string(deployment::kOAuthClientSecret),
                                    std::string("access-1"), std::string("refresh-1")}) {
    EXPECT_EQ(answer[0].contentText.find(secret), std::string::npos) << secret;
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(log.find(" [AUTH]  request Success"), std::string::npos);
}

TEST_F(MtlsTaskTest, ErrorStatusesAreRetriedAndReportedOnce) {
  startController();
  ASSERT_TRUE(service->command(json(R"({"cmd":"respond","path":"/oauth/token","status":500,"json":{"error":"x"}})")));
  aim("/oauth/token", "POST");
  request->param = "grant_type=refresh_token&refresh_token=r";
  request->retry = 2;
  request->reslogType = "PWD_LOGIN_RES";
  call();
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.status, 500);
  EXPECT_EQ(controllerRecords(3).size(), 3u);
  const auto records = access_test::cloudRecordsOf("PWD_LOGIN_RES");
  ASSERT_EQ(records.size(), 3u);
  for (const auto& record : records) {
    EXPECT_EQ(record.level, "ERROR");
    EXPECT_EQ(record.content["code"].asInt(), 500);
  }
  EXPECT_FALSE(failed) << "an HTTP status is an answer, not a transport failure";
}

// A redirect is the answer: the caller sees it, and the place it points to is never asked.
TEST_F(MtlsTaskTest, RedirectsAreNotFollowed) {
  startController();
  const std::string second = "https://" + std::string(deployment::kAuthDomain) + ":" + std::to_string(service->port()) +
                             "/client/second";
  ASSERT_TRUE(service->command(json(R"({"cmd":"respond","path":"/oauth/token","status":302,"location":")" + second +
                                    "\"}")));
  aim("/oauth/token", "POST");
  request->param = "grant_type=refresh_token&refresh_token=r";
  request->reslogType = "PWD_LOGIN_RES";
  call();
  EXPECT_EQ(seen.status, 302);
  const auto records = controllerRecords(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["path"].asString(), "/oauth/token");
}

// Every 2xx is the answer: a connecting request answered 201 is not sent again.
TEST_F(MtlsTaskTest, AnySuccessStatusEndsTheAttempts) {
  startController();
  ASSERT_TRUE(service->command(json(R"({"cmd":"respond","path":"/client/services/connecting","status":201})")));
  aim("/client/services/connecting?access_token=t", "PUT");
  request->param = "{\n    \"encryption\": \"aes-gcm\"\n}\n";
  request->retry = 2;
  request->authType = " [NEGOTIATE] ";
  request->reslogType = "NEGOTIATION_RES";
  call();
  EXPECT_EQ(seen.status, 201);
  const auto records = controllerRecords(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["method"].asString(), "PUT");
  EXPECT_EQ(access_test::headerOf(records[0], "Content-Type"), "application/json");
  const auto cloud = access_test::cloudRecordsOf("NEGOTIATION_RES");
  ASSERT_EQ(cloud.size(), 1u);
  EXPECT_FALSE(cloud[0].content.isMember("respondBody")) << "the connecting answer holds keys";
  EXPECT_EQ(cloud[0].content["url"].asString().find("access_token=t"), std::string::npos);
}

TEST_F(MtlsTaskTest, SilentControllerTimesOutAs408) {
  startController();
  ASSERT_TRUE(service->command(json(R"({"cmd":"respond","path":"/oauth/token","silence":true})")));
  aim("/oauth/token", "POST");
  request->param = "grant_type=password";
  request->timeOut = 1000;
  request->reslogType = "PWD_LOGIN_RES";
  call();
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.status, 408);
  EXPECT_TRUE(seen.body.empty());
  const auto records = access_test::cloudRecordsOf("PWD_LOGIN_RES");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, "ERROR");
  EXPECT_EQ(records[0].content["status"].asString(), "timeout");
  EXPECT_FALSE(records[0].content.isMember("code"));
}

// A stop while the controller keeps silent ends the request at once and reports nothing of its
// own: no failure, no further attempt, no cloud record.
TEST_F(MtlsTaskTest, StopDuringTheRequestReportsNothing) {
  startController();
  ASSERT_TRUE(service->command(json(R"({"cmd":"respond","path":"/oauth/token","silence":true})")));
  aim("/oauth/token", "POST");
  request->param = "grant_type=password";
  request->timeOut = 30000;
  request->retry = 2;
  request->reslogType = "PWD_LOGIN_RES";
  CancelToken token;
  CancelScope scope(&token);
  std::thread stopper([&] {
    controllerRecords(1);  // the request has arrived (bounded wait)
    token.raise();
  });
  call();
  stopper.join();
  EXPECT_EQ(seen.calls, 1);
  EXPECT_TRUE(finished);
  EXPECT_FALSE(failed);
  EXPECT_TRUE(access_test::cloudRecordsOf("PWD_LOGIN_RES").empty());
  EXPECT_EQ(controllerRecords().size(), 1u) << "no further attempt";
  EXPECT_EQ(access_test::logFileText().find("curl_wasy_perform error"), std::string::npos);
}

// Only the deployment's CA vouches for the controller: a server certificate from another CA or for
// other names fails the request, and without a CA nothing is sent at all.
TEST_F(MtlsTaskTest, ServerIsVerifiedAgainstTheDeploymentCaOnly) {
  for (const char* serverCert : {"foreign-server", "wrongname"}) {
    seen = Callback();
    startController({"--controller-cert", serverCert});
    aim("/oauth/token", "POST");
    request->param = "grant_type=password";
    call();
    EXPECT_EQ(seen.calls, 1) << serverCert;
    EXPECT_EQ(seen.status, 0) << serverCert;
    EXPECT_TRUE(failed) << serverCert;
    for (const Json::Value& record : controllerRecords()) {
      EXPECT_FALSE(record.isMember("path")) << serverCert << ": no request got through";
    }
  }

  seen = Callback();
  startController();
  aim("/oauth/token", "POST");
  cert->certBytes = nullptr;
  cert->cert_len = 0;
  call();
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.status, 0);
  EXPECT_TRUE(failed);
  EXPECT_TRUE(controllerRecords().empty()) << "no CA, no connection";
}

// A controller that speaks only TLS 1.0 (it does: an OpenSSL client gets through at that version)
// never gets the request.
TEST_F(MtlsTaskTest, ControllerLimitedToTls10GetsNoRequest) {
  startController({"--controller-tls-only", "1.0", "--client-cert", "optional"});
  const auto probe = edge_test::runCommand({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(service->port()),
                                            "-tls1", "-cipher", "DEFAULT@SECLEVEL=0"});
  ASSERT_TRUE(probe.ok()) << probe.output;
  aim("/oauth/token", "POST");
  request->param = "grant_type=password";
  call();
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.status, 0);
  EXPECT_TRUE(failed);
  for (const Json::Value& record : controllerRecords()) EXPECT_FALSE(record.isMember("path")) << "no request got through";
}

TEST_F(MtlsTaskTest, ClientWithoutTheBundleIsRefusedByTheController) {
  startController();
  cert->pkcs12Cert->release();
  aim("/oauth/token", "POST");
  request->param = "grant_type=password";
  call();
  EXPECT_EQ(seen.status, 0);
  EXPECT_TRUE(failed);
}

}  // namespace
