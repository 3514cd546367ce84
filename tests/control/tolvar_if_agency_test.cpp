// One REST record carried out over Qt Network by the agency, against the local controller.
#include <gtest/gtest.h>

#include "../access/access_test_support.h"
#include "control/tolvar_if_agency.h"

namespace {

using access_test::json;

// A REST_IF record for the agency to carry out. It supplies the headers and the body that are
// sent, and counts each parseResBody call, so a test can tell whether an answer reached the
// parser.
class ErrorReport : public REST_IF {
 public:
  ErrorReport() {
    url = "/client/error_logs";
    method = "POST";
    heaContentType = "application/json";
    heaAccept = "application/json";
  }
  // When a test sets headerText, it is sent as it stands, which lets a test feed malformed header
  // lines. Otherwise two CRLF-ended lines are built from the content-type and accept fields.
  std::string genHeaders() override {
    return headerText.empty() ? "Content-Type:" + heaContentType + "\r\n" + "Accept:" + heaAccept + "\r\n" : headerText;
  }
  std::string genReqBody() override { return "{\"records\":[]}"; }
  void parseResBody(const std::string& body) override {
    ++parsed;
    lastBody = body;
  }
  int parsed = 0;
  std::string lastBody;
  std::string headerText;
};

class AgencyTest : public testing::Test {
 protected:
  void SetUp() override {
    service = std::make_unique<edge_test::ServiceProcess>(access_test::role("controller", {"--client-cert", "none"}));
    ASSERT_TRUE(service->waitReady()) << service->output();
  }
  std::string base() { return "https://127.0.0.1:" + std::to_string(service->port()); }
  // Builds an agency around the record and makes one call. The tests then read the result from the
  // record: status, success, exit flag and timeout.
  void run(ErrorReport& record) {
    TolvarIFAgency agency(&record, "TolvarIF");
    agency.callTolvarIF(0);
  }
  // Waits until the controller has recorded at least atLeast requests and returns them. The tests
  // compare the size to count how many attempts were sent.
  std::vector<Json::Value> requests(size_t atLeast) { return access_test::recordsOf(*service, "controller", atLeast); }

  std::unique_ptr<edge_test::ServiceProcess> service;
};

// The controller answers 500 once and then succeeds. With the default retry the agency sends
// again, the second answer is parsed exactly once, and two requests are recorded.
TEST_F(AgencyTest, FailedAttemptIsFollowedByOneMore) {
  ASSERT_TRUE(service->command(json(R"({"cmd":"respond","path":"/client/error_logs","status":500,"times":1})")));
  ErrorReport record;
  record.setUrl(base() + "/client/error_logs");
  run(record);
  EXPECT_TRUE(record.isResSuccess());
  EXPECT_EQ(record.getResCode(), 200);
  EXPECT_EQ(record.getExitFlag(), 1);
  EXPECT_EQ(record.parsed, 1);
  EXPECT_EQ(json(record.lastBody)["message"].asString(), "success");
  EXPECT_EQ(requests(2).size(), 2u);
}

// A 401 keeps only its status: the body never reaches parseResBody and the exit flag stays 0. The
// retry is still spent, so two requests arrive.
TEST_F(AgencyTest, ErrorAnswerKeepsOnlyItsStatus) {
  ASSERT_TRUE(service->command(json(R"({"cmd":"respond","path":"/client/error_logs","status":401,"json":{"error":"x"}})")));
  ErrorReport record;
  record.setUrl(base() + "/client/error_logs");
  run(record);
  EXPECT_FALSE(record.isResSuccess());
  EXPECT_EQ(record.getResCode(), 401);
  EXPECT_EQ(record.getExitFlag(), 0);
  EXPECT_EQ(record.parsed, 0);
  EXPECT_EQ(requests(2).size(), 2u) << "retry 1 sends it twice";
}

// The controller never answers. With a timeout of 300 and no retry, the record reports a socket
// timeout and status 0 after exactly one request.
TEST_F(AgencyTest, SilentServerTimesOut) {
  ASSERT_TRUE(service->command(json(R"({"cmd":"respond","path":"/client/error_logs","silence":true})")));
  ErrorReport record;
  record.setUrl(base() + "/client/error_logs");
  record.setTimeout(300);
  record.setRetry(0);
  run(record);
  EXPECT_TRUE(record.isSocketTimeout());
  EXPECT_FALSE(record.isResSuccess());
  EXPECT_EQ(record.getResCode(), 0);
  EXPECT_EQ(requests(1).size(), 1u);
}

TEST_F(AgencyTest, HeaderLinesAndMethods) {
  ErrorReport record;
  // This text holds an empty line, a value containing colons and a line without a colon. Only
  // well-formed name:value pairs arrive, split at the first colon, along with the client's own
  // User-Agent.
  record.headerText = "Accept:application/json\r\n\r\nX-A:b:c\r\nno colon here\r\n";
  record.setUrl(base() + "/client/error_logs");
  record.setMethod("post");  // not "POST": sent as PUT
  record.setRetry(0);
  run(record);
  const auto sent = requests(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"].asString(), "PUT");
  std::map<std::string, std::string> headers;
  // Each recorded header is a name and value pair. The map keeps the last value for each name.
  for (const Json::Value& header : sent[0]["headers"]) headers[header[0].asString()] = header[1].asString();
  EXPECT_EQ(headers["Accept"], "application/json");
  EXPECT_EQ(headers["X-A"], "b:c");  // the whole value, colons included
  EXPECT_EQ(headers["User-Agent"], "Qt-QsslHttpClient/Any");
  EXPECT_EQ(headers.count("no colon here"), 0u);
}

// The controller presents a certificate the agency's trusted CAs do not cover. The connection is
// refused before any answer, so there is no status and no success.
TEST(AgencyTls, ServerOutsideTheTrustedCasIsRefused) {
  edge_test::ServiceProcess service(access_test::role("controller", {"--client-cert", "none", "--controller-cert", "foreign-server"}));
  ASSERT_TRUE(service.waitReady()) << service.output();
  ErrorReport record;
  record.setUrl("https://127.0.0.1:" + std::to_string(service.port()) + "/client/error_logs");
  record.setRetry(0);
  TolvarIFAgency agency(&record, "TolvarIF");
  agency.callTolvarIF(0);
  EXPECT_FALSE(record.isResSuccess());
  EXPECT_EQ(record.getResCode(), 0);
}

}  // namespace
