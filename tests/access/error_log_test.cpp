#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QWidget>
#include <gtest/gtest.h>

#include "access/error_log.h"
#include "edge_deployment.h"
#include "support/service_process.h"
#include "widgets/upload_status.h"

using ErrorLogNs::UploadErrorLog;
using edge_test::ServiceProcess;

namespace {

std::vector<std::pair<std::string, std::string>> contents(const cls::Log& log) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& c : log.contents()) out.emplace_back(c.key(), c.value());
  return out;
}

void writeOne(const std::string& content, const std::string& level = "INFO", const std::string& tag = "SLB_REQ") {
  LogSonArray pairs{{"log_content", content}};
  UploadErrorLog::Instance()->write(pairs, level, tag);
}

void setHeaders(std::string method, std::string customer, std::string account) {
  UploadErrorLog::Instance()->setHdrAuthMethod(method);
  UploadErrorLog::Instance()->setHdrCustomer(customer);
  UploadErrorLog::Instance()->setHdrAccount(account);
}

Json::Value respond(int status) {
  Json::Value c;
  c["cmd"] = "respond";
  c["status"] = status;
  return c;
}

Json::Value delay(double seconds) {
  Json::Value c;
  c["cmd"] = "delay";
  c["seconds"] = seconds;
  return c;
}

class ErrorLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UploadErrorLog::Instance()->waitForUpload();
    UploadErrorLog::Instance()->clear();
    setHeaders("", "", "");
  }
};

TEST_F(ErrorLogTest, RecordsCarryTheHeadersThenTheWritersPairs) {
  writeOne("{\"before\":\"login\"}\n");
  setHeaders("account+password", "acme", "alice");
  writeOne("{\"a\":1}\n", "ERROR", "SLB_RES");

  cls::LogGroup group = UploadErrorLog::Instance()->snapshot();
  ASSERT_EQ(2, group.logs_size());
  auto first = contents(group.logs(0));
  ASSERT_EQ(7u, first.size());
  const char* keys[] = {"log_level", "auth_method", "customer", "account", "os_info", "log_type", "log_content"};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(keys[i], first[i].first);
  EXPECT_EQ("", first[1].second);
  EXPECT_EQ("", first[2].second);
  EXPECT_EQ("", first[3].second);
  EXPECT_FALSE(first[4].second.empty());

  auto second = contents(group.logs(1));
  EXPECT_EQ("ERROR", second[0].second);
  EXPECT_EQ("account+password", second[1].second);
  EXPECT_EQ("acme", second[2].second);
  EXPECT_EQ("alice", second[3].second);
  EXPECT_EQ("SLB_RES", second[5].second);
  EXPECT_EQ("{\"a\":1}\n", second[6].second);
}

TEST_F(ErrorLogTest, TimeStampsStrictlyIncreaseWithinOneBatch) {
  const int64_t before = std::time(nullptr);
  for (int i = 0; i < 3; ++i) writeOne("{}\n");
  cls::LogGroup group = UploadErrorLog::Instance()->snapshot();
  ASSERT_EQ(3, group.logs_size());
  EXPECT_GE(group.logs(0).time(), before);
  EXPECT_EQ(group.logs(0).time() + 1, group.logs(1).time());
  EXPECT_EQ(group.logs(1).time() + 1, group.logs(2).time());
}

TEST_F(ErrorLogTest, ConcurrentWritersLoseNoRecord) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([] {
      for (int i = 0; i < 250; ++i) writeOne("{}\n");
    });
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < 250; ++i) setHeaders("m" + std::to_string(t), "c", "a");
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(1000, UploadErrorLog::Instance()->snapshot().logs_size());
}

TEST(HostDescription, PiecesAreCutFromTheCommandsOutput) {
  EXPECT_EQ("Debian GNU/Linux 12 (bookworm)", ErrorLogNs::prettyNameFrom("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"));
  EXPECT_EQ("Ubuntu 22.04.3 LTS", ErrorLogNs::prettyNameFrom("PRETTY_NAME=\"Ubuntu 22.04.3 LTS\"\n"));
  EXPECT_EQ("", ErrorLogNs::prettyNameFrom(""));
  EXPECT_EQ("", ErrorLogNs::prettyNameFrom("NAME=plain\n"));
  EXPECT_EQ("Linux 6.1.0-13-amd64", ErrorLogNs::kernelTextFrom("          Kernel: Linux 6.1.0-13-amd64\n"));
  EXPECT_EQ("", ErrorLogNs::kernelTextFrom(""));
  std::string s = "a:b";
  EXPECT_EQ(1u, ErrorLogNs::wordIndex(':', s));
  EXPECT_EQ(std::string::npos, ErrorLogNs::wordIndex('"', s));
}

TEST(HostDescription, NeverEmptyOnAMachineWithoutHostControl) {
  std::string description;
  UploadErrorLog::Instance()->windowsVersionTxt(description);
  // The kernel text comes from uname when hostnamectl does not answer.
  EXPECT_NE(description.find("Linux "), std::string::npos) << description;
}

TEST(JsonParse, AcceptsJsonAndRejectsTheRest) {
  Json::Value v;
  EXPECT_TRUE(UploadErrorLog::jsonParse("{\"code\":0}", v));
  EXPECT_EQ(0, v["code"].asInt());
  EXPECT_FALSE(UploadErrorLog::jsonParse("not json", v));
}

// Upload against the local cloud log service.
class ErrorLogUploadTest : public ErrorLogTest {
 protected:
  void SetUp() override {
    ErrorLogTest::SetUp();
    ASSERT_TRUE(service.waitReady()) << service.output();
    auto client = std::make_shared<tencent_log_sdk_cpp_v2::LOGClient>(
        "127.0.0.1:" + std::to_string(service.port()), deployment::kLogKeyId, deployment::kLogKeySecret, 70, 40, "",
        "", true);
    client->setCaCertPem(deployment::kLogCaCertPem);
    UploadErrorLog::Instance()->useLogClient(client);
  }

  void uploadAndWait() {
    UploadErrorLog::Instance()->upload();
    UploadErrorLog::Instance()->waitForUpload();
  }

  ServiceProcess service{{"cloud_log", {"--key-id", deployment::kLogKeyId, "--key", deployment::kLogKeySecret}}};
};

TEST_F(ErrorLogUploadTest, AcceptedUploadPostsEveryRecordAndClearsThem) {
  setHeaders("account+password", "acme", "alice");
  writeOne("{\"step\":1}\n");
  writeOne("{\"step\":2}\n", "WARN", "SPA_REPLY");
  uploadAndWait();

  auto records = service.waitForRecords(1);
  ASSERT_EQ(1u, records.size());
  const Json::Value& post = records[0];
  EXPECT_TRUE(post["authorized"].asBool());
  EXPECT_EQ(deployment::kLogTopic, post["topic"].asString());
  EXPECT_EQ("application/x-protobuf", post["content_type"].asString());
  const Json::Value& logs = post["groups"][0]["logs"];
  ASSERT_EQ(2u, logs.size());
  EXPECT_EQ("log_level", logs[1]["contents"][0][0].asString());
  EXPECT_EQ("WARN", logs[1]["contents"][0][1].asString());
  EXPECT_EQ("alice", logs[0]["contents"][3][1].asString());
  EXPECT_EQ("{\"step\":2}\n", logs[1]["contents"][6][1].asString());
  EXPECT_EQ(logs[0]["time"].asInt64() + 1, logs[1]["time"].asInt64());

  EXPECT_EQ(0, UploadErrorLog::Instance()->snapshot().logs_size());
  const int64_t now = std::time(nullptr);
  writeOne("{}\n");
  EXPECT_LE(UploadErrorLog::Instance()->snapshot().logs(0).time(), now + 1);  // the offset starts again
}

TEST_F(ErrorLogUploadTest, RefusedUploadKeepsTheRecordsForTheNextTry) {
  ASSERT_TRUE(service.command(respond(500)));
  writeOne("{\"n\":1}\n");
  writeOne("{\"n\":2}\n");
  uploadAndWait();
  ASSERT_EQ(1u, service.waitForRecords(1).size());
  EXPECT_EQ(2, UploadErrorLog::Instance()->snapshot().logs_size());

  ASSERT_TRUE(service.command(respond(200)));
  uploadAndWait();
  auto records = service.waitForRecords(2);
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ(2u, records[1]["groups"][0]["logs"].size());
  EXPECT_EQ(0, UploadErrorLog::Instance()->snapshot().logs_size());
}

TEST_F(ErrorLogUploadTest, NothingToSendPostsNothing) {
  uploadAndWait();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(service.records().empty());
  EXPECT_FALSE(UploadErrorLog::Instance()->uploading());
}

TEST_F(ErrorLogUploadTest, UploadPressedTwiceQuicklyPostsOnce) {
  ASSERT_TRUE(service.command(delay(0.5)));
  writeOne("{}\n");
  UploadErrorLog::Instance()->upload();
  UploadErrorLog::Instance()->upload();
  EXPECT_TRUE(UploadErrorLog::Instance()->uploading());
  UploadErrorLog::Instance()->waitForUpload();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(1u, service.records().size());
}

TEST_F(ErrorLogUploadTest, RecordWrittenDuringAPostGoesIntoTheNextBatch) {
  ASSERT_TRUE(service.command(delay(0.5)));
  writeOne("{\"batch\":1}\n");
  UploadErrorLog::Instance()->upload();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  writeOne("{\"batch\":2}\n");
  UploadErrorLog::Instance()->waitForUpload();
  ASSERT_EQ(1u, service.waitForRecords(1)[0]["groups"][0]["logs"].size());
  cls::LogGroup left = UploadErrorLog::Instance()->snapshot();
  ASSERT_EQ(1, left.logs_size());
  EXPECT_EQ("{\"batch\":2}\n", left.logs(0).contents(6).value());
}

TEST_F(ErrorLogUploadTest, BusyIndicatorAndResultPopupRunOnTheGuiThread) {
  ASSERT_TRUE(service.command(respond(500)));
  QWidget busy;
  UploadStatus popup;
  popup.show();
  UploadErrorLog::Instance()->setLoading(&busy);
  UploadErrorLog::Instance()->setStatus(&popup);
  EXPECT_FALSE(popup.isVisible());  // hidden as soon as it is handed over

  writeOne("{}\n");
  UploadErrorLog::Instance()->upload();
  bool popupSeen = false;
  for (int i = 0; i < 400 && UploadErrorLog::Instance()->uploading(); ++i) {
    QCoreApplication::processEvents();
    popupSeen = popupSeen || popup.isVisible();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  UploadErrorLog::Instance()->waitForUpload();
  QCoreApplication::processEvents();
  EXPECT_TRUE(popupSeen);
  EXPECT_EQ(":/images/upload_failed.png", popup.currentPicture().toStdString());
  EXPECT_FALSE(popup.isVisible());
  EXPECT_FALSE(busy.isVisible());
  UploadErrorLog::Instance()->setLoading(nullptr);
  UploadErrorLog::Instance()->setStatus(nullptr);
}

}  // namespace
