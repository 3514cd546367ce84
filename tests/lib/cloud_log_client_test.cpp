/*
 * Runs the log client against a local cloud_log service process and checks what the service
 * receives and what status the client returns. The fixture starts the service with a key id and
 * secret and waits until it is ready; each test builds a client for the service's port, gives it a
 * CA certificate and posts one log group. Received records come back as JSON, so the checks follow
 * that layout: groups, logs, and contents as key-value pairs.
 */
#include <string>

#include <gtest/gtest.h>

#include "cloudlog/log_client.h"
#include "edge_deployment.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

using edge_test::ServiceProcess;
using tencent_log_sdk_cpp_v2::LOGClient;

namespace {

cls::LogGroup oneRecord() {
  cls::LogGroup group;
  cls::Log* log = group.add_logs();
  log->set_time(1700000000);
  cls::Log_Content* c = log->add_contents();
  c->set_key("log_content");
  // The value holds a two-byte UTF-8 character and a newline, so the round trip shows the bytes
  // arrive unaltered.
  c->set_value("{\"x\":\"\xc3\xa9\"}\n");
  return group;
}

class CloudLogClientTest : public ::testing::Test {
 protected:
  // Every test of the fixture stops here if the service never becomes ready, with the service's
  // output attached.
  void SetUp() override { ASSERT_TRUE(service.waitReady()) << service.output(); }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(service.port()); }
  ServiceProcess service{{"cloud_log", {"--key-id", "AKIDtestkey", "--key", "test-secret"}}};
};

TEST_F(CloudLogClientTest, SignedPostArrivesIntactAndReturnsTheStatus) {
  LOGClient client(endpoint(), "AKIDtestkey", "test-secret", 10, 5, "", "", true);
  client.setCaCertPem(deployment::kCaCertPem);
  auto response = client.PostLogStoreLogs("topic-1", oneRecord());
  EXPECT_EQ(200, response.statusCode) << response.Printf();
  EXPECT_FALSE(response.requestId.empty());
  auto records = service.waitForRecords(1);
  ASSERT_EQ(1u, records.size());
  EXPECT_TRUE(records[0]["authorized"].asBool());
  EXPECT_EQ("topic-1", records[0]["topic"].asString());
  const Json::Value& log = records[0]["groups"][0]["logs"][0];
  EXPECT_EQ(1700000000, log["time"].asInt64());
  // contents[0][1] is the value of the first key-value pair.
  EXPECT_EQ("{\"x\":\"\xc3\xa9\"}\n", log["contents"][0][1].asString());
}

TEST_F(CloudLogClientTest, WrongSecretIsRefusedByTheService) {
  LOGClient client(endpoint(), "AKIDtestkey", "not-the-secret", 10, 5, "", "", true);
  client.setCaCertPem(deployment::kCaCertPem);
  EXPECT_EQ(401, client.PostLogStoreLogs("topic-1", oneRecord()).statusCode);
}

TEST_F(CloudLogClientTest, ServiceWithACertificateFromAnotherCaGetsNothing) {
  const std::string foreignCa = edge_test::readFile(ServiceProcess::pkiDir() + "/foreign-ca.crt");
  LOGClient client(endpoint(), "AKIDtestkey", "test-secret", 10, 5, "", "", true);
  client.setCaCertPem(foreignCa);
  auto response = client.PostLogStoreLogs("topic-1", oneRecord());
  // A failed certificate check gives status 0 with an error text in content, and no record reaches
  // the service.
  EXPECT_EQ(0, response.statusCode);
  EXPECT_FALSE(response.content.empty());
  EXPECT_TRUE(service.records().empty());
}

TEST(CloudLogClient, NoServiceGivesStatusZeroAndNeverThrows) {
  // Nothing listens on port 1 of loopback here, so the post fails to connect; an empty endpoint
  // must also end with status 0.
  LOGClient client("127.0.0.1:1", "id", "key", 2, 2, "", "", true);
  client.setCaCertPem(deployment::kCaCertPem);
  auto response = client.PostLogStoreLogs("t", oneRecord());
  EXPECT_EQ(0, response.statusCode);
  EXPECT_NE(response.Printf().find("status=0"), std::string::npos);
  LOGClient badHost("", "id", "key", 2, 2, "", "", true);
  EXPECT_EQ(0, badHost.PostLogStoreLogs("t", cls::LogGroup()).statusCode);
}

}  // namespace
