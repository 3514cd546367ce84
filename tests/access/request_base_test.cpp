// The Qt-network request of the certificate download, against the local certificate download.
#include <gtest/gtest.h>

#include <thread>

#include "access/request_base.h"
#include "access_test_support.h"
#include "support/netns.h"

namespace {

using access_test::json;

// Qt's complaints about objects used across threads.
std::vector<std::string> threadWarnings;
void collectWarnings(QtMsgType, const QMessageLogContext&, const QString& text) {
  if (text.contains("thread", Qt::CaseInsensitive)) threadWarnings.push_back(text.toStdString());
}

struct Seen {
  int calls = 0;
  int status = -1;
  QByteArray body;
};
Seen seen;

void onDone(int status, QByteArray body) {
  ++seen.calls;
  seen.status = status;
  seen.body = body;
}

class RequestBaseTest : public testing::Test {
 protected:
  void start(std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--bundle-password", deployment::kBundlePassword};
    args.insert(args.end(), more.begin(), more.end());
    service = std::make_unique<edge_test::ServiceProcess>(access_test::role("certdl", args));
    ASSERT_TRUE(service->waitReady()) << service->output();
  }
  void SetUp() override {
    seen = Seen();
    threadWarnings.clear();
    previousHandler = qInstallMessageHandler(&collectWarnings);
  }
  void TearDown() override {
    qInstallMessageHandler(previousHandler);
    EXPECT_TRUE(threadWarnings.empty()) << threadWarnings.front();
  }
  QtMessageHandler previousHandler = nullptr;

  // Runs the request from a plain thread, as the knock thread does.
  void run(const std::string& path, const char* method, int retry, int timeout = 6500) {
    RequestBase request(nullptr);
    request.setMaxRetry(retry);
    request.setTimeout(timeout);
    request.setCallback(&onDone);
    request.setMethod(method);
    request.setUrl(QString::fromStdString("https://127.0.0.1:" + std::to_string(service->port()) + path));
    request.setName("Sdp Task of TLS-request-p12");
    std::thread caller([&] { request.call(); });
    caller.join();
    failed = request.info().failed;
    finished = request.info().finished;
    timedOut = request.info().isTimeout;
  }

  // The requests that got through (records of refused handshakes carry no method).
  std::vector<Json::Value> requests(size_t atLeast = 0) {
    std::vector<Json::Value> out;
    for (const Json::Value& record : access_test::recordsOf(*service, "certdl", atLeast)) {
      if (record.isMember("method")) out.push_back(record);
    }
    return out;
  }

  std::unique_ptr<edge_test::ServiceProcess> service;
  bool failed = false;
  bool finished = false;
  bool timedOut = false;
};

TEST_F(RequestBaseTest, DownloadsTheBundleFromAVerifiedServer) {
  start();
  run("/get-cert?enterprise_name=acme", "GET", 0);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.status, 200);
  EXPECT_FALSE(json(seen.body.toStdString())["data"]["p12"].asString().empty());
  EXPECT_FALSE(failed);
  EXPECT_TRUE(finished);
}

TEST_F(RequestBaseTest, ErrorAnswersAreRetriedThenReportedOnce) {
  start();
  run("/elsewhere", "GET", 2);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.status, 404);
  EXPECT_TRUE(failed);
  EXPECT_EQ(requests(3).size(), 3u);

  seen = Seen();
  run("/elsewhere", "GET", 0);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(requests(4).size(), 4u) << "retry 0: one attempt";
}

TEST_F(RequestBaseTest, OtherMethodsAreSentAsPut) {
  start();
  run("/get-cert?enterprise_name=acme", "DELETE", 0);
  const auto sent = requests(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"].asString(), "PUT");
  EXPECT_EQ(seen.status, 405);
}

TEST_F(RequestBaseTest, ExpiredWaitIsNotRetried) {
  start();
  ASSERT_TRUE(service->command(json(R"({"cmd":"respond","silence":true})")));
  run("/get-cert?enterprise_name=acme", "GET", 2, 500);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.status, 0);
  EXPECT_TRUE(timedOut);
  EXPECT_TRUE(failed);
  EXPECT_EQ(requests(1).size(), 1u);
  EXPECT_NE(access_test::logFileText().find("Sdp Task of TLS-request-p12http request timeout"), std::string::npos);
}

// A redirect is the answer: the caller sees it, and the place it points to is never asked.
TEST_F(RequestBaseTest, RedirectsAreNotFollowed) {
  start();
  const std::string second = "https://127.0.0.1:" + std::to_string(service->port()) + "/second";
  ASSERT_TRUE(service->command(json(R"({"cmd":"respond","status":302,"location":")" + second + "\"}")));
  run("/get-cert?enterprise_name=acme", "GET", 0);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.status, 302);
  const auto asked = requests(1);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["target"].asString(), "/get-cert?enterprise_name=acme");
}

// A failed request is told on standard output and in the log with Qt's error text, which quotes
// the URL: a token in its query shows only as the mark.
TEST_F(RequestBaseTest, AFailedRequestIsReportedWithoutTheTokenInItsUrl) {
  start();
  testing::internal::CaptureStdout();
  run("/elsewhere?enterprise_name=acme&access_token=tok-4711-secret", "GET", 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(seen.status, 404);
  const std::string log = access_test::logFileText();
  const std::string shown = "Sdp Task of TLS-request-p12 Http Reply Error:";
  EXPECT_NE(out.find(shown), std::string::npos) << out;
  EXPECT_NE(log.find(shown), std::string::npos);
  EXPECT_NE(out.find("access_token=******"), std::string::npos) << out;
  EXPECT_EQ(out.find("tok-4711-secret"), std::string::npos) << out;
  EXPECT_EQ(log.find("tok-4711-secret"), std::string::npos);
}

// The bundle carries the client's private key: a server the deployment's CA does not vouch for (or
// vouches for under other names) never gets the request.
TEST_F(RequestBaseTest, UntrustedServersGetNoRequest) {
  for (const char* cert : {"foreign-server", "wrongname"}) {
    seen = Seen();
    start({"--certdl-cert", cert});
    run("/get-cert?enterprise_name=acme", "GET", 0);
    EXPECT_EQ(seen.calls, 1) << cert;
    EXPECT_EQ(seen.status, 0) << cert;
    EXPECT_TRUE(failed) << cert;
    EXPECT_TRUE(requests().empty()) << cert;
  }
}

// A server that speaks only TLS 1.0 (it does: an OpenSSL client gets through at that version)
// never gets the request.
TEST_F(RequestBaseTest, ServersLimitedToTls10GetNoRequest) {
  start({"--certdl-tls-only", "1.0"});
  const auto probe = edge_test::runCommand({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(service->port()),
                                            "-tls1", "-cipher", "DEFAULT@SECLEVEL=0"});
  ASSERT_TRUE(probe.ok()) << probe.output;
  run("/get-cert?enterprise_name=acme", "GET", 0);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.status, 0);
  EXPECT_TRUE(failed);
  EXPECT_TRUE(requests().empty());
}

}  // namespace
