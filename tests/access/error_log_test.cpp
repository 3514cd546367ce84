/*
 * Tests the upload error log, a singleton that keeps records in memory until it uploads them. Each
 * record copies header values set beforehand, and each record's time in a batch is one second
 * after the one before. The upload tests run a local cloud_log service that can be told to answer
 * with a given status, or to hold a post until it is released. They also check that pending
 * records are bounded and that the busy and result widgets follow an upload. Because the singleton
 * lives across tests, every fixture waits for any upload thread to end and clears the records and
 * headers first.
 */
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include "access/error_log.h"
#include "edge_deployment.h"
#include "support/service_process.h"
#include "support/temp_dir.h"
#include "widgets/upload_status.h"

using ErrorLogNs::UploadErrorLog;
using edge_test::ServiceProcess;

namespace {

// Flattens a record's key/value contents in order, so tests can check each field by its position.
std::vector<std::pair<std::string, std::string>> contents(const cls::Log& log) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& c : log.contents()) out.emplace_back(c.key(), c.value());
  return out;
}

// Each record gets a single writer pair, log_content. The tag ends up as the record's log_type, at
// position 5.
void writeOne(const std::string& content, const std::string& level = "INFO", const std::string& tag = "SLB_REQ") {
  LogSonArray pairs{{"log_content", content}};
  UploadErrorLog::Instance()->write(pairs, level, tag);
}

// Every record written afterwards copies these three values; records already written keep the
// values they had.
void setHeaders(std::string method, std::string customer, std::string account) {
  UploadErrorLog::Instance()->setHdrAuthMethod(method);
  UploadErrorLog::Instance()->setHdrCustomer(customer);
  UploadErrorLog::Instance()->setHdrAccount(account);
}

// A command that makes the cloud_log service answer each post with the given HTTP status.
Json::Value respond(int status) {
  Json::Value c;
  c["cmd"] = "respond";
  c["status"] = status;
  return c;
}

// A command with no arguments, such as "hold" or "release".
Json::Value command(const char* name) {
  Json::Value c;
  c["cmd"] = name;
  return c;
}

class ErrorLogTest : public ::testing::Test {
 protected:
  // Waiting comes first so that an upload thread left from an earlier test cannot remove records
  // after clear.
  void SetUp() override {
    UploadErrorLog::Instance()->waitForUpload();
    UploadErrorLog::Instance()->clear();
    setHeaders("", "", "");
  }
};

TEST_F(ErrorLogTest, RecordsCarryTheHeadersThenTheWritersPairs) {
  writeOne("{\"before\":\"login\"}\n");
  // The first record was written before this call, so its header fields stay empty.
  setHeaders("account+password", "acme", "alice");
  writeOne("{\"a\":1}\n", "ERROR", "SLB_RES");

  cls::LogGroup group = UploadErrorLog::Instance()->snapshot();
  ASSERT_EQ(2, group.logs_size());
  auto first = contents(group.logs(0));
  ASSERT_EQ(7u, first.size());
  // The fixed layout of a record: the level, the three headers and os_info, then the writer's tag
  // and content, seven pairs in all.
  const char* keys[] = {"log_level", "auth_method", "customer", "account", "os_info", "log_type", "log_content"};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(keys[i], first[i].first);
  EXPECT_EQ("", first[1].second);
  EXPECT_EQ("", first[2].second);
  EXPECT_EQ("", first[3].second);
  // The log fills os_info itself, even while the headers are empty.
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
  // Three writes in the same second still get distinct times: T, T+1, T+2, each at least the time
  // read before writing.
  const int64_t before = std::time(nullptr);
  for (int i = 0; i < 3; ++i) writeOne("{}\n");
  cls::LogGroup group = UploadErrorLog::Instance()->snapshot();
  ASSERT_EQ(3, group.logs_size());
  EXPECT_GE(group.logs(0).time(), before);
  EXPECT_EQ(group.logs(0).time() + 1, group.logs(1).time());
  EXPECT_EQ(group.logs(1).time() + 1, group.logs(2).time());
}

TEST_F(ErrorLogTest, ConcurrentWritersLoseNoRecord) {
  // Four threads write 250 records each, 1000 in all, while four more threads change the headers;
  // the count must come out exact.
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
  // prettyNameFrom takes the quoted PRETTY_NAME value and gives empty text when there is none.
  // kernelTextFrom takes what follows "Kernel: ". wordIndex gives the position of a character, or
  // npos.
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

// A host-control service that never answers. In a fresh process (the test program run again), the
// first record is written without running any description command, and gathering the description
// ends at its time bound with the kernel's own text.
TEST(HostDescriptionDeathTest, FirstRecordRunsNoCommandAndTheGatheringIsBounded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  edge_test::TempDir bin("edge-fakebin");
  const std::string marker = bin.file("ran");
  // The fake hostnamectl leaves a mark in the marker file and then sleeps for 600 s. A run shows
  // up as the file, and the gathering must give up on it at its time bound.
  edge_test::writeFile(bin.file("hostnamectl"), "#!/bin/sh\necho ran >> " + marker + "\nexec sleep 600\n");
  ASSERT_EQ(0, ::chmod(bin.file("hostnamectl").c_str(), 0755));
  // Each exit code names one failure: 1 means writing a record ran a command, 2 means describeHost
  // never tried hostnamectl, 3 means there was no kernel text. _Exit skips destructors, so the
  // child's singleton is never torn down.
  EXPECT_EXIT(
      {
        const std::string path = bin.path() + ":" + std::getenv("PATH");
        ::setenv("PATH", path.c_str(), 1);
        writeOne("{}\n");
        if (std::filesystem::exists(marker)) std::_Exit(1);
        const std::string description = ErrorLogNs::describeHost();
        if (!std::filesystem::exists(marker)) std::_Exit(2);
        std::_Exit(description.find("Linux ") != std::string::npos ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

TEST(JsonParse, AcceptsJsonAndRejectsTheRest) {
  Json::Value v;
  // jsonParse reports success and fills the value only when the text is JSON.
  EXPECT_TRUE(UploadErrorLog::jsonParse("{\"code\":0}", v));
  EXPECT_EQ(0, v["code"].asInt());
  EXPECT_FALSE(UploadErrorLog::jsonParse("not json", v));
}

// Upload against the local cloud log service.
class ErrorLogUploadTest : public ErrorLogTest {
 protected:
  void SetUp() override {
    ErrorLogTest::SetUp();
    // The service member is built before SetUp runs; waiting here makes sure it is listening
    // before any upload.
    ASSERT_TRUE(service.waitReady()) << service.output();
    auto client = std::make_shared<tencent_log_sdk_cpp_v2::LOGClient>(
        "127.0.0.1:" + std::to_string(service.port()), deployment::kLogKeyId, deployment::kLogKeySecret, 70, 40, "",
        "", true);
    // The service's CA certificate lets the client trust the local service over TLS.
    client->setCaCertPem(deployment::kLogCaCertPem);
    UploadErrorLog::Instance()->useLogClient(client);
  }

  // The log is a singleton that outlives the test: no test leaves its upload thread behind.
  void TearDown() override {
    UploadErrorLog::Instance()->waitForUpload();
    ErrorLogTest::TearDown();
  }

  // upload starts a thread and waitForUpload joins it, so any post has been answered when this
  // returns.
  void uploadAndWait() {
    UploadErrorLog::Instance()->upload();
    UploadErrorLog::Instance()->waitForUpload();
  }

  // The service gets the same key id and secret, so it can check the post's authorization, read
  // back as "authorized".
  ServiceProcess service{{"cloud_log", {"--key-id", deployment::kLogKeyId, "--key", deployment::kLogKeySecret}}};
};

TEST_F(ErrorLogUploadTest, AcceptedUploadPostsEveryRecordAndClearsThem) {
  setHeaders("account+password", "acme", "alice");
  writeOne("{\"step\":1}\n");
  writeOne("{\"step\":2}\n", "WARN", "SPA_REPLY");
  uploadAndWait();

  // Both records go in one post and one group, in the order they were written, with the field
  // positions of the record layout.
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

  // An accepted upload clears the records.
  EXPECT_EQ(0, UploadErrorLog::Instance()->snapshot().logs_size());
  const int64_t now = std::time(nullptr);
  writeOne("{}\n");
  EXPECT_LE(UploadErrorLog::Instance()->snapshot().logs(0).time(), now + 1);  // the offset starts again
}

TEST_F(ErrorLogUploadTest, RefusedUploadKeepsTheRecordsForTheNextTry) {
  // While posts are refused the records stay. The retry sends the same two records in one batch
  // and clears them only once the post is accepted.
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

// Once the upload's thread has ended, a post it made has been recorded by the service (it records
// before it answers): no waiting is needed to see that nothing was posted.
TEST_F(ErrorLogUploadTest, NothingToSendPostsNothing) {
  uploadAndWait();
  EXPECT_TRUE(service.records().empty());
  EXPECT_FALSE(UploadErrorLog::Instance()->uploading());
}

// The service holds each post (recorded as received) until it is released: the test acts while the
// post is known to be under way.
TEST_F(ErrorLogUploadTest, UploadPressedTwiceQuicklyPostsOnce) {
  // hold makes the service record a post when it arrives and answer only on release. The second
  // upload, made while the first runs, starts no post of its own.
  ASSERT_TRUE(service.command(command("hold")));
  writeOne("{}\n");
  UploadErrorLog::Instance()->upload();
  ASSERT_EQ(1u, service.waitForRecords(1).size());  // received, not yet answered
  UploadErrorLog::Instance()->upload();
  EXPECT_TRUE(UploadErrorLog::Instance()->uploading());
  ASSERT_TRUE(service.command(command("release")));
  UploadErrorLog::Instance()->waitForUpload();
  EXPECT_EQ(2u, service.waitForRecords(2).size()) << "one post: its arrival and its answer";
}

TEST_F(ErrorLogUploadTest, RecordWrittenDuringAPostGoesIntoTheNextBatch) {
  // The post is held, so the second record is written after the batch was taken. Acceptance
  // removes only the batch's records, so the later record is left alone.
  ASSERT_TRUE(service.command(command("hold")));
  writeOne("{\"batch\":1}\n");
  UploadErrorLog::Instance()->upload();
  ASSERT_EQ(1u, service.waitForRecords(1).size());
  writeOne("{\"batch\":2}\n");
  ASSERT_TRUE(service.command(command("release")));
  UploadErrorLog::Instance()->waitForUpload();
  ASSERT_EQ(1u, service.waitForRecords(2)[1]["groups"][0]["logs"].size());
  cls::LogGroup left = UploadErrorLog::Instance()->snapshot();
  ASSERT_EQ(1, left.logs_size());
  EXPECT_EQ("{\"batch\":2}\n", left.logs(0).contents(6).value());
}

// While uploads fail the records wait, but only so many: the oldest go first, and are counted.
TEST_F(ErrorLogUploadTest, PendingRecordsAreBoundedDroppingTheOldest) {
  // Only writes happen here. With kMaxPendingRecords kept, the first five writes are dropped, so
  // the oldest kept record is n=5. The dropped counter runs across tests, so it is compared with
  // its value before.
  ASSERT_TRUE(service.command(respond(500)));
  const uint64_t droppedBefore = UploadErrorLog::Instance()->droppedRecords();
  const int limit = UploadErrorLog::kMaxPendingRecords;
  for (int k = 0; k < limit + 5; ++k) writeOne("{\"n\":" + std::to_string(k) + "}\n");
  cls::LogGroup kept = UploadErrorLog::Instance()->snapshot();
  ASSERT_EQ(limit, kept.logs_size());
  EXPECT_EQ("{\"n\":5}\n", kept.logs(0).contents(6).value());
  EXPECT_EQ(droppedBefore + 5, UploadErrorLog::Instance()->droppedRecords());

  // Dropped while a post is held: the accepted batch removes only what is still there of it.
  ASSERT_TRUE(service.command(respond(200)));
  // Worked case: the held post carries all `limit` pending records. The three late writes push out
  // three of that batch's records, and acceptance removes the limit-3 still present, leaving just
  // the three late ones.
  ASSERT_TRUE(service.command(command("hold")));
  UploadErrorLog::Instance()->upload();
  ASSERT_EQ(1u, service.waitForRecords(1).size());  // received, not yet answered
  for (int k = 0; k < 3; ++k) writeOne("{\"late\":" + std::to_string(k) + "}\n");
  ASSERT_TRUE(service.command(command("release")));
  UploadErrorLog::Instance()->waitForUpload();
  cls::LogGroup left = UploadErrorLog::Instance()->snapshot();
  ASSERT_EQ(3, left.logs_size());
  EXPECT_EQ("{\"late\":0}\n", left.logs(0).contents(6).value());
}

TEST_F(ErrorLogUploadTest, BusyIndicatorAndResultPopupFollowTheUploadOnTheGuiThread) {
  // A refused post gives the failure picture and a finished code of 500.
  ASSERT_TRUE(service.command(respond(500)));
  QWidget busy;
  UploadStatus popup;
  popup.show();
  UploadErrorLog::Instance()->setLoading(&busy);
  UploadErrorLog::Instance()->setStatus(&popup);
  EXPECT_FALSE(popup.isVisible());  // hidden as soon as it is handed over

  std::vector<int> codes;
  QObject receiver;
  QObject::connect(UploadErrorLog::Instance()->uploadEvents(), &ErrorLogNs::UploadSignals::finished, &receiver,
                   [&](int code) { codes.push_back(code); });
  ASSERT_TRUE(service.command(command("hold")));
  writeOne("{}\n");
  UploadErrorLog::Instance()->upload();
  ASSERT_EQ(1u, service.waitForRecords(1).size());
  // The widgets change through queued events, so the test runs the event loop for up to about 30 s
  // until the busy indicator shows.
  for (int i = 0; i < 3000 && !busy.isVisible(); ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  EXPECT_TRUE(busy.isVisible()) << "shown while the post is under way";
  ASSERT_TRUE(service.command(command("release")));
  UploadErrorLog::Instance()->waitForUpload();
  for (int i = 0; i < 3000 && codes.empty(); ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_EQ(codes, std::vector<int>{500});
  EXPECT_TRUE(popup.isVisible());
  EXPECT_FALSE(busy.isVisible());
  EXPECT_EQ(":/images/upload_failed.png", popup.currentPicture().toStdString());
}

// The result card holds the upload until it has taken the result off the screen (a few seconds):
// an upload asked for meanwhile is dropped, and its records wait for the next one.
TEST_F(ErrorLogUploadTest, UploadRunsUntilItsResultIsOffTheScreen) {
  // No hold here, so the post completes, but the upload stays running while the card shows its
  // result. An upload asked for meanwhile posts nothing, so the service still holds one record and
  // n=2 stays pending.
  UploadStatus popup;
  UploadErrorLog::Instance()->setStatus(&popup);
  writeOne("{\"n\":1}\n");
  UploadErrorLog::Instance()->upload();
  // The card shows the upload running, then its result.
  ASSERT_TRUE(QTest::qWaitFor([&] { return popup.isVisible() && !popup.currentPicture().isEmpty(); }, 30000));
  EXPECT_EQ(":/images/upload_success.png", popup.currentPicture().toStdString());
  writeOne("{\"n\":2}\n");
  UploadErrorLog::Instance()->upload();  // dropped
  EXPECT_TRUE(UploadErrorLog::Instance()->uploading());
  ASSERT_TRUE(QTest::qWaitFor([] { return !UploadErrorLog::Instance()->uploading(); }, 30000));
  EXPECT_FALSE(popup.isVisible());
  EXPECT_EQ(1u, service.records().size());

  // With the card gone, a new upload sends the pending n=2 record and leaves nothing behind.
  UploadErrorLog::Instance()->upload();
  ASSERT_EQ(2u, service.waitForRecords(2).size());
  ASSERT_TRUE(QTest::qWaitFor([] { return !UploadErrorLog::Instance()->uploading(); }, 30000));
  EXPECT_TRUE(UploadErrorLog::Instance()->snapshot().logs().empty());
}

// A busy indicator handed over later replaces the earlier one, which no upload shows any more.
TEST_F(ErrorLogUploadTest, OnlyTheLatestBusyIndicatorIsShown) {
  // Only the second indicator is shown for the upload; the first stays hidden all through.
  QWidget first, second;
  UploadErrorLog::Instance()->setLoading(&first);
  UploadErrorLog::Instance()->setLoading(&second);
  ASSERT_TRUE(service.command(command("hold")));
  writeOne("{}\n");
  UploadErrorLog::Instance()->upload();
  ASSERT_EQ(1u, service.waitForRecords(1).size());
  ASSERT_TRUE(QTest::qWaitFor([&] { return second.isVisible(); }, 30000));
  EXPECT_FALSE(first.isVisible());
  ASSERT_TRUE(service.command(command("release")));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !second.isVisible(); }, 30000));
  UploadErrorLog::Instance()->waitForUpload();
  EXPECT_FALSE(first.isVisible());
}

// The widgets may be gone before the upload ends (a closed window): the upload goes on and tells
// no one. Under AddressSanitizer a use of a deleted widget fails the program.
TEST_F(ErrorLogUploadTest, WidgetsDeletedDuringAnUploadAreNotUsed) {
  ASSERT_TRUE(service.command(command("hold")));
  auto* busy = new QWidget;
  auto* popup = new UploadStatus;
  UploadErrorLog::Instance()->setLoading(busy);
  UploadErrorLog::Instance()->setStatus(popup);
  writeOne("{}\n");
  UploadErrorLog::Instance()->upload();
  ASSERT_EQ(1u, service.waitForRecords(1).size());
  // Events already queued for the widgets are handled while the widgets still exist.
  QCoreApplication::processEvents();
  delete popup;
  delete busy;
  ASSERT_TRUE(service.command(command("release")));
  UploadErrorLog::Instance()->waitForUpload();
  QCoreApplication::processEvents();
  // Two records are the held post's arrival and its answer: the upload finished after its widgets
  // were deleted.
  EXPECT_EQ(2u, service.waitForRecords(2).size());
}

}  // namespace
