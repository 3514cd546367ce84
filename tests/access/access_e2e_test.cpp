// The access worker across two network namespaces: the client in one, a whole access point (knock,
// certificate download, controller) at the deployment's service address in the other.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/sdp_mtls_worker.h"
#include "access_test_support.h"
#include "dataplane/base/password_scrambling.h"
#include "dataplane/base/pop.h"
#include "support/netns.h"

namespace {

using access_test::json;

// Each test gets fresh client and server namespaces and an access-point process in the server
// namespace. SetUp fails with that process's output when the process never reports ready.
class AccessE2eTest : public testing::Test {
 protected:
  void SetUp() override {
    EDGE_REQUIRE_NAMESPACES();
    access_test::ServiceNamespaces namespaces;
    client = std::move(namespaces.client);
    server = std::move(namespaces.server);
    service = std::make_unique<edge_test::ServiceProcess>(access_test::role(
        "access-point", access_test::accessPointArgs(), server->name(), deployment::kServiceAddress));
    ASSERT_TRUE(service->waitReady()) << service->output();

    // Resets the shared pop and the task's finished flags, so tokens and errors from an earlier
    // exchange cannot satisfy this test's checks.
    pop = Pop();
    SdpTask::setFinished(false, false, false);
    // The password holds URL-reserved characters and is stored in its encrypted form. The
    // controller's body must still show the plain text percent-encoded, which is checked below.
    std::string account = "bob", customer = "corp", password = get_encrypt_string("s3cret&=+%#");
    setConfigItem("account", account.data(), 0, 0);
    setConfigItem("customer", customer.data(), 0, 0);
    setConfigItem("password", password.data(), 0, 0);
    edge.setIp(deployment::kServiceAddress);
    edge.setSdpPort(static_cast<uint16_t>(service->port()));
    // This is the source address that every knock must carry, and it is checked as src_ip below.
    edge.setSrcIp("192.0.2.77");
    edge.setDomain(deployment::kAuthDomain);  // resolved to the knocked address, not by the host
  }

  // Every exchange runs on a thread inside the client's namespace; the worker's own threads follow it.
  WorkResult exchange(AuthType kind) {
    WorkResult result = FAILED;
    edge_test::runInNetNs(*client, [&] { result = SdpMtlsWorkerV2::Instance()->start(kind); });
    return result;
  }

  std::vector<Json::Value> records(const std::string& role, size_t atLeast = 0) {
    return access_test::recordsOf(*service, role, atLeast);
  }
  void script(const std::string& command) { ASSERT_TRUE(service->command(json(command))) << command; }

  std::unique_ptr<edge_test::NetNs> client;
  std::unique_ptr<edge_test::NetNs> server;
  std::unique_ptr<edge_test::ServiceProcess> service;
  ResSlbProviderEdge edge;
};

TEST_F(AccessE2eTest, PasswordLoginRefreshConnectingAndResults) {
  // The controller's name is known to no resolver of the host: only the knocked address stands for it.
  ASSERT_EQ(edge_test::readFile("/etc/hosts").find(deployment::kAuthDomain), std::string::npos);
  SdpMtlsWorkerV2::Instance()->init(&edge, "corp");
  ASSERT_EQ(exchange(AUTH), SUCCESS) << service->output();

  records("controller", 1);
  records("knock", 6);
  // The access point must see the steps in exactly this order within a single login.
  EXPECT_EQ(access_test::stepOrder(*service), (std::vector<std::string>{"knock3", "certdl", "knock2", "controller"}));
  for (const Json::Value& knock : records("knock")) {
    EXPECT_TRUE(knock["valid"].asBool()) << knock["reason"];
    EXPECT_EQ(knock["src_ip"].asString(), "192.0.2.77");
    // rfind at position 0 is a prefix test: sender must start with the host address followed by a
    // colon and a port.
    EXPECT_EQ(knock["sender"].asString().rfind(std::string(deployment::kHostAddress) + ":", 0), 0u);
    EXPECT_EQ(knock["body_text"].asString(), "{\n    \"enterprise\": \"corp\",\n    \"version\": 1\n}\n");
  }
  const auto download = records("certdl", 1);
  ASSERT_EQ(download.size(), 1u);
  EXPECT_EQ(download[0]["target"].asString(), "/get-cert?enterprise_name=corp");
  auto controller = records("controller");
  ASSERT_EQ(controller.size(), 1u);
  EXPECT_EQ(controller[0]["method"].asString(), "POST");
  EXPECT_EQ(controller[0]["target"].asString(), "/oauth/token");
  // The username is account@customer, with the @ encoded as %40. The password's &=+%# become
  // %26%3D%2B%25%23, and the fields appear in alphabetical order.
  EXPECT_EQ(controller[0]["body"].asString(),
            std::string("client_id=windows&client_secret=") + deployment::kOAuthClientSecret +
                "&grant_type=password&password=s3cret%26%3D%2B%25%23&username=bob%40corp");
  EXPECT_FALSE(controller[0]["client_subject"].asString().empty()) << "sent with the downloaded client certificate";
  EXPECT_EQ(pop.accessToken, "access-1");
  EXPECT_EQ(pop.refreshToken, "refresh-1");

  // A refresh within 59 s: no knock.
  const size_t knocks = records("knock").size();
  // A REAUTH right after the login uses the stored refresh token, so the knock count must stay the
  // same.
  ASSERT_EQ(exchange(REAUTH), SUCCESS);
  EXPECT_EQ(records("knock").size(), knocks);
  controller = records("controller", 2);
  ASSERT_EQ(controller.size(), 2u);
  // The refresh posts to the same path, with an empty query.
  EXPECT_EQ(controller[1]["target"].asString(), "/oauth/token?");
  EXPECT_EQ(controller[1]["body"].asString(), std::string("client_id=windows&client_secret=") +
                                                  deployment::kOAuthClientSecret +
                                                  "&grant_type=refresh_token&refresh_token=refresh-1");
  EXPECT_EQ(pop.accessToken, "access-2");

  // The connecting request goes out as PUT.
  SdpMtlsWorkerV2::Instance()->setHttpParams("{\n    \"encryption\": \"aes-gcm\"\n}\n");
  ASSERT_EQ(exchange(NEGOTIATE), SUCCESS);
  controller = records("controller", 3);
  ASSERT_EQ(controller.size(), 3u);
  EXPECT_EQ(controller[2]["method"].asString(), "PUT");
  EXPECT_EQ(controller[2]["target"].asString(), "/client/services/connecting?access_token=access-2");
  EXPECT_EQ(SdpMtlsWorkerV2::Instance()->mtlsRes().code, 200);

  // The controller's answers and what they mean.
  struct Case {
    std::string answer;
    WorkResult expected;
  };
  // Each answer is scripted as the controller's next reply on /oauth/token, and the exchange must
  // map it to the expected WorkResult. A 401 is told apart by its error field, and "silence" sends
  // no answer, so the exchange ends in TIMEOUT.
  const Case cases[] = {
      {R"("status":401,"json":{"error":"locked","error_description":"E009"})", LOCKED},
      {R"("status":401,"json":{"error":"invalid_grant","error_description":"E002"})", SECRET_CODE_ERROR},
      {R"("status":403,"json":{"error":"second_factor","error_description":"E010"})", CODE_AUTH},
      {R"("silence":true)", TIMEOUT},
  };
  for (const Case& c : cases) {
    script(R"({"cmd":"respond","role":"controller","path":"/oauth/token",)" + c.answer + "}");
    SdpMtlsWorkerV2::Instance()->init(&edge, "");  // as the selection does before every password grant
    EXPECT_EQ(exchange(AUTH), c.expected) << c.answer;
  }
  EXPECT_EQ(pop.error_description, "") << "a time-out's empty answer leaves empty error texts";
}

}  // namespace
