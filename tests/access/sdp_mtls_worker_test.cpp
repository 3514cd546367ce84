// The access worker against a whole local access point (knock, certificate download, controller).
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "access/channel_identity.h"
#include "access/sdp_mtls_worker.h"
#include "access_test_support.h"
#include "dataplane/base/password_scrambling.h"
#include "dataplane/base/pop.h"
#include "dataplane/channel/dtls_client.h"
#include "dataplane/channel/tls_client.h"

namespace {

using access_test::json;

const std::string kPassword = "p&ss=w+rd%#1";

std::string decode(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size() + 0 && i + 2 <= value.size() - 1) {
      out += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += value[i] == '+' ? ' ' : value[i];
    }
  }
  return out;
}

// The decoded value of one form field of a controller record.
std::string formValue(const Json::Value& record, const std::string& name) {
  for (const Json::Value& pair : record["form"]) {
    if (pair[0].asString() == name) return decode(pair[1].asString());
  }
  return "<absent>";
}

std::mutex identityMutex;
std::vector<std::vector<std::string>> identities;

class WorkerTest : public testing::Test {
 protected:
  void SetUp() override {
    identities.clear();
    channel_identity::setObserver([](const std::vector<Transport::TransportBufferPtr>& pair) {
      std::lock_guard<std::mutex> lock(identityMutex);
      std::vector<std::string> texts;
      for (const auto& buffer : pair) texts.emplace_back(buffer->data, buffer->len);
      identities.push_back(texts);
    });
    ErrorLogNs::UploadErrorLog::Instance()->clear();
    SdpTask::setFinished(false, false, false);
    pop = Pop();
    std::string account = "alice", customer = "acme", password = get_encrypt_string(kPassword);
    setConfigItem("account", account.data(), 0, 0);
    setConfigItem("customer", customer.data(), 0, 0);
    setConfigItem("password", password.data(), 0, 0);
  }
  void TearDown() override { channel_identity::setObserver(nullptr); }

  void startAccessPoint(std::vector<std::string> more = {}) {
    auto args = access_test::accessPointArgs();
    args.insert(args.end(), more.begin(), more.end());
    service = std::make_unique<edge_test::ServiceProcess>(access_test::role("access-point", args));
    ASSERT_TRUE(service->waitReady()) << service->output();
    edge.setIp("127.0.0.1");
    edge.setSdpPort(static_cast<uint16_t>(service->port()));
    edge.setSrcIp("10.1.2.3");
    edge.setDomain(deployment::kAuthDomain);
    worker = SdpMtlsWorkerV2::Instance();
    worker->init(&edge, "acme");
  }

  void script(const std::string& command) { ASSERT_TRUE(service->command(json(command))) << command; }
  std::vector<Json::Value> records(const std::string& role, size_t atLeast = 0) {
    return access_test::recordsOf(*service, role, atLeast);
  }

  std::unique_ptr<edge_test::ServiceProcess> service;
  ResSlbProviderEdge edge;
  std::shared_ptr<SdpMtlsWorkerV2> worker;
};

TEST_F(WorkerTest, PasswordLoginRefreshAndConnectingRequest) {
  startAccessPoint();
  ASSERT_EQ(worker->start(AUTH), SUCCESS);
  EXPECT_EQ(pop.accessToken, "access-1");
  EXPECT_EQ(pop.refreshToken, "refresh-1");

  // Knock for both ports, the bundle, a knock for the controller port, one grant: in that order.
  records("controller", 1);
  records("knock", 6);
  EXPECT_EQ(access_test::stepOrder(*service), (std::vector<std::string>{"knock3", "certdl", "knock2", "controller"}));
  const auto download = records("certdl", 1);
  ASSERT_EQ(download.size(), 1u);
  EXPECT_EQ(download[0]["target"].asString(), "/get-cert?enterprise_name=acme");
  const auto grants = records("controller", 1);
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0]["method"].asString(), "POST");
  EXPECT_EQ(grants[0]["path"].asString(), "/oauth/token");
  EXPECT_FALSE(grants[0]["client_subject"].asString().empty());
  EXPECT_EQ(formValue(grants[0], "grant_type"), "password");
  EXPECT_EQ(formValue(grants[0], "password"), kPassword) << "special characters reach the controller unchanged";
  EXPECT_EQ(formValue(grants[0], "username"), "alice@acme");
  EXPECT_EQ(formValue(grants[0], "client_id"), "windows");
  ASSERT_EQ(identities.size(), 1u);
  EXPECT_EQ(identities[0][0].rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(identities[0][1].rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  // Both tunnel channels hold the same identity.
  ASSERT_EQ(DtlsClient::authBuffArray.size(), 2u);
  ASSERT_EQ(TlsClient::authBuffArray.size(), 2u);
  EXPECT_EQ(std::string(DtlsClient::authBuffArray[1]->data, DtlsClient::authBuffArray[1]->len), identities[0][1]);
  EXPECT_EQ(std::string(TlsClient::authBuffArray[0]->data, TlsClient::authBuffArray[0]->len), identities[0][0]);
  EXPECT_EQ(worker->request()->timeOut, 10000);

  // A refresh right after: no knock, the remembered controller port.
  const size_t knocks = records("knock").size();
  ASSERT_EQ(worker->start(REAUTH), SUCCESS);
  EXPECT_EQ(records("knock").size(), knocks);
  auto controller = records("controller", 2);
  ASSERT_EQ(controller.size(), 2u);
  EXPECT_EQ(formValue(controller[1], "grant_type"), "refresh_token");
  EXPECT_EQ(formValue(controller[1], "refresh_token"), "refresh-1");
  EXPECT_EQ(pop.accessToken, "access-2");

  // The connecting request goes out as PUT with the current access token.
  worker->setHttpParams("{\n    \"encryption\": \"aes-gcm\"\n}\n");
  ASSERT_EQ(worker->start(NEGOTIATE), SUCCESS);
  controller = records("controller", 3);
  ASSERT_EQ(controller.size(), 3u);
  EXPECT_EQ(controller[2]["method"].asString(), "PUT");
  EXPECT_EQ(controller[2]["path"].asString(), "/client/services/connecting");
  EXPECT_TRUE(controller[2]["access_token_known"].asBool());
  EXPECT_EQ(worker->mtlsRes().code, 200);
  EXPECT_EQ(json(worker->mtlsRes().resBody)["token"].asString(), "tk01");

  // Nothing secret reached the log file or a cloud record.
  std::string cloud;
  for (const auto& record : access_test::cloudRecords()) cloud += record.contentText + "\n";
  const std::string log = access_test::logFileText();
  for (const std::string& secret : {std::string("p%26ss"), kPassword, std::string(deployment::kOAuthClientSecret),
                                    std::string("access-1"), std::string("refresh-1"), std::string("access-2"),
                                    std::string("00112233445566778899aabbccddeeff"), std::string("MII")}) {
    EXPECT_EQ(cloud.find(secret), std::string::npos) << secret;
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(access_test::cloudRecordsOf("CERT_DOWNLOAD_REQ").size(), 1u);
  EXPECT_EQ(access_test::cloudRecordsOf("PWD_LOGIN_REQ").size(), 2u);
  EXPECT_EQ(access_test::cloudRecordsOf("NEGOTIATION_REQ").size(), 1u);
}

TEST_F(WorkerTest, ControllerAnswersMapToResults) {
  startAccessPoint();
  ASSERT_EQ(worker->start(AUTH), SUCCESS);
  struct Case {
    AuthType kind;
    std::string answer;  // the respond command's members
    WorkResult expected;
    std::string errorDescription;
  };
  const Case cases[] = {
      {AUTH, R"("status":401,"json":{"error":"invalid_grant","error_description":"E002"})", SECRET_CODE_ERROR, "E002"},
      {AUTH, R"("status":401,"json":{"error":"locked","error_description":"E007"})", LOCKED, "E007"},
      {AUTH, R"("status":403,"json":{"error":"mfa","error_description":"E010"})", CODE_AUTH, "E010"},
      {AUTH, R"("status":500,"json":{"error":"boom","error_description":"E011"})", FAILED, "E011"},
      {AUTH2, R"("status":201,"json":{"access_token":"a2"})", SUCCESS, "E011"},
      {REAUTH, R"("status":401,"json":{"error":"x","error_description":"E002"})", FAILED, "E002"},
      {SMSAUTH, R"("status":200,"body":"")", E006_ERROR, "E002"},
      {SMSAUTH, R"("status":401,"json":{"error":"code","error_description":"E004"})", CODE_ERROR, "E004"},
      {SMSAUTH, R"("status":502,"json":{"error":"gw","error_description":"E005"})", SERVER_ERROR, "E005"},
  };
  for (const Case& c : cases) {
    script(R"({"cmd":"respond","role":"controller","path":"/oauth/token",)" + c.answer + "}");
    EXPECT_EQ(worker->start(c.kind), c.expected) << c.answer;
    EXPECT_EQ(pop.error_description, c.errorDescription) << c.answer;
  }
  EXPECT_EQ(pop.accessToken, "a2");
  EXPECT_EQ(pop.refreshToken, "") << "an answer without a refresh token leaves it empty";
}

TEST_F(WorkerTest, SilentControllerIsATimeout) {
  startAccessPoint();
  ASSERT_EQ(worker->start(AUTH), SUCCESS);
  script(R"({"cmd":"respond","role":"controller","path":"/oauth/token","silence":true})");
  EXPECT_EQ(worker->start(AUTH), TIMEOUT);
}

// A bundle that cannot become the client's identity ends the exchange: no grant is sent and the
// channels are given nothing.
TEST_F(WorkerTest, UnusableCertificateAnswersFailTheLogin) {
  startAccessPoint();
  const char* answers[] = {
      R"({"cmd":"respond","role":"certdl","bundle":"non_rsa"})",
      R"({"cmd":"respond","role":"certdl","bundle":"no_cert"})",
      R"({"cmd":"respond","role":"certdl","bundle":"garbage"})",
      R"({"cmd":"respond","role":"certdl","bundle":"wrong_password"})",
      R"({"cmd":"respond","role":"certdl","bundle":"empty"})",
      R"({"cmd":"respond","role":"certdl","code":7,"message":"no such enterprise"})",
      R"({"cmd":"respond","role":"certdl","status":500})",
      R"({"cmd":"respond","role":"certdl","json":{"code":0}})",
      // Codes no integer of the answer can hold: a failed exchange, never a crash.
      R"({"cmd":"respond","role":"certdl","json":{"code":18446744073709551615}})",
      R"({"cmd":"respond","role":"certdl","json":{"code":-9223372036854775809}})",
      R"({"cmd":"respond","role":"certdl","json":{"code":1e300}})",
      R"({"cmd":"respond","role":"certdl","json":{"code":0,"data":[1]}})",
      R"({"cmd":"respond","role":"certdl","json":[{"code":0}]})",
  };
  // Nested deeper than the JSON reader goes: it throws rather than failing the parse.
  const std::string deep = R"({"cmd":"respond","role":"certdl","body":")" + std::string(1200, '[') + "\"}";
  std::vector<std::string> all(std::begin(answers), std::end(answers));
  all.push_back(deep);
  for (const std::string& answer : all) {
    script(answer);
    worker->init(&edge, "");
    EXPECT_EQ(worker->start(AUTH), FAILED) << answer.substr(0, 80);
  }
  EXPECT_TRUE(records("controller").empty());
  EXPECT_TRUE(identities.empty());
  EXPECT_EQ(SdpMtlsWorkerV2::enterprise(), "acme") << "an empty name keeps the previous one";

  script(R"({"cmd":"respond","role":"certdl","bundle":"legacy"})");
  worker->init(&edge, "");
  EXPECT_EQ(worker->start(AUTH), SUCCESS) << "a bundle in the old RC2 form";
}

// The enterprise name goes into the download's query as it is: a blank reaches the access point
// (the network layer escapes it), a '&' starts a parameter of its own there. The record shows the
// name unchanged.
TEST_F(WorkerTest, EnterpriseNameGoesIntoTheDownloadQueryUnchanged) {
  startAccessPoint();
  struct Case {
    const char* name;
    const char* target;
  };
  for (const Case& c : {Case{"acme corp", "/get-cert?enterprise_name=acme%20corp"},
                        Case{"acme&co", "/get-cert?enterprise_name=acme&co"}}) {
    SCOPED_TRACE(c.name);
    ErrorLogNs::UploadErrorLog::Instance()->clear();
    const size_t before = records("certdl").size();
    worker->init(&edge, c.name);
    EXPECT_EQ(worker->start(AUTH), SUCCESS);
    const auto download = records("certdl", before + 1);
    ASSERT_EQ(download.size(), before + 1);
    EXPECT_EQ(download.back()["target"].asString(), c.target);
    const auto request = access_test::cloudRecordsOf("CERT_DOWNLOAD_REQ");
    ASSERT_EQ(request.size(), 1u);
    EXPECT_NE(request[0].content["url"].asString().find(std::string("enterprise_name=") + c.name), std::string::npos);
  }
  worker->init(&edge, "acme");
}

TEST_F(WorkerTest, CertificateDownloadVerifiesTheAccessPoint) {
  for (const char* cert : {"foreign-server", "wrongname"}) {
    startAccessPoint({"--certdl-cert", cert});
    EXPECT_EQ(worker->start(AUTH), FAILED) << cert;
    for (const Json::Value& record : records("certdl")) {
      EXPECT_FALSE(record.isMember("path")) << cert << ": the bundle was not handed out";
    }
    EXPECT_TRUE(records("controller").empty()) << cert;
  }
  EXPECT_TRUE(identities.empty());
}

TEST_F(WorkerTest, RefusedOrGarbledKnockEndsTheExchange) {
  startAccessPoint();
  for (const char* reply : {R"({"cmd":"reply","role":"knock","mode":"refuse","message":"no"})",
                            R"({"cmd":"reply","role":"knock","mode":"not_json"})",
                            R"({"cmd":"reply","role":"knock","mode":"short"})",
                            R"({"cmd":"reply","role":"knock","mode":"text","text":"{\"code\":3000000000}"})",
                            R"({"cmd":"reply","role":"knock","mode":"text","text":"{\"code\":0,\"tls_port\":\"4294967296\"}"})"}) {
    script(reply);
    worker->init(&edge, "acme");
    EXPECT_EQ(worker->start(AUTH), FAILED) << reply;
  }
  EXPECT_TRUE(records("certdl").empty());
}

}  // namespace
