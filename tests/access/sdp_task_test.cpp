// The single-packet knock against the local access service's knock listener.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "access/sdp_task.h"
#include "access_test_support.h"

namespace {

using access_test::json;

struct Answer {
  unsigned char type;
  std::string address;
  int tls;
  int tolvar;
};

std::mutex answersMutex;
std::vector<Answer> answers;
SdpTask* nestedTask = nullptr;  // when set, a type-3 answer knocks again with type 2 on it

void record(unsigned char type, std::string address, int tls, int tolvar) {
  {
    std::lock_guard<std::mutex> lock(answersMutex);
    answers.push_back({type, address, tls, tolvar});
  }
  if (type == 3 && nestedTask != nullptr) {
    nestedTask->setMessageType(2);
    nestedTask->knock();
  }
}

class KnockTest : public testing::Test {
 protected:
  void SetUp() override {
    answers.clear();
    nestedTask = nullptr;
    SdpTask::setFinished(false, false, false);
    ErrorLogNs::UploadErrorLog::Instance()->clear();
    service = std::make_unique<edge_test::ServiceProcess>(access_test::role(
        "knock", [] {
          auto args = access_test::knockArgs();
          args.insert(args.end(), {"--reply-tls-port", "1111", "--reply-tolvar-port", "2222"});
          return args;
        }()));
    ASSERT_TRUE(service->waitReady()) << service->output();
    task = std::make_unique<SdpTask>("127.0.0.1", static_cast<unsigned short>(service->port()));
    task->setCurrentKnockTimestamp(0);
    unsigned int src = inet_addr("10.9.8.7");
    task->setSrcIpaddr(src);
    std::string body = "{\n    \"enterprise\": \"acme\",\n    \"version\": 1\n}\n";
    task->setMessageInfo(body);
    task->setCallback(&record);
  }

  void script(const std::string& command) { ASSERT_TRUE(service->command(json(command))) << command; }

  std::vector<Json::Value> packets() { return access_test::recordsOf(*service, "knock"); }

  std::unique_ptr<edge_test::ServiceProcess> service;
  std::unique_ptr<SdpTask> task;
};

TEST(KnockPacket, LayoutTimeCodeAndMac) {
  SdpTask task("127.0.0.1", 9);
  std::string body(40, 'b');
  task.setMessageInfo(body);
  task.setMessageType(3);
  unsigned int src = inet_addr("192.0.2.10");
  task.setSrcIpaddr(src);
  ASSERT_TRUE(task.pack());
  ASSERT_EQ(SdpTask::packetLength(), 126u);
  const std::string first(reinterpret_cast<const char*>(task.packet()), 126);

  EXPECT_EQ(first[0], '{');
  EXPECT_EQ(std::count(first.begin(), first.begin() + 32, '-'), 4);
  EXPECT_EQ(first.substr(42, 4), std::string("\xc0\x00\x02\x0a", 4));
  EXPECT_EQ(first[46], 3);
  EXPECT_EQ(static_cast<unsigned char>(first[47]), 40);
  EXPECT_EQ(first.substr(48, 40), body);
  uint64_t stamp = 0;
  for (int i = 7; i >= 0; --i) stamp = (stamp << 8) | static_cast<unsigned char>(first[34 + i]);
  const std::string stampText = std::to_string(stamp);
  unsigned char sha1[20];
  unsigned int len = 0;
  EVP_Digest(stampText.data(), stampText.size(), sha1, &len, EVP_sha1(), nullptr);
  EXPECT_EQ(first.substr(88, 6), std::string(reinterpret_cast<char*>(sha1), 6));
  const std::string keyed = std::string(deployment::kKnockKey) + first.substr(0, 94) + deployment::kKnockKeySuffix;
  unsigned char mac[32];
  EVP_Digest(keyed.data(), keyed.size(), mac, &len, EVP_sha256(), nullptr);
  EXPECT_EQ(first.substr(94, 32), std::string(reinterpret_cast<char*>(mac), 32));

  ASSERT_TRUE(task.pack());
  const std::string second(reinterpret_cast<const char*>(task.packet()), 126);
  EXPECT_NE(first.substr(0, 32), second.substr(0, 32)) << "a fresh client id per packet";
  EXPECT_EQ(first.substr(32, 2), second.substr(32, 2)) << "one nonce per task";
  EXPECT_NE(first.substr(94), second.substr(94));
}

TEST(KnockPacket, BodyLongerThan255BytesIsRefused) {
  SdpTask task("127.0.0.1", 9);
  std::string body(256, 'x');
  task.setMessageInfo(body);
  EXPECT_FALSE(task.pack());
  task.setMessageType(2);
  task.knock();
  EXPECT_TRUE(SdpTask::appearError());
}

TEST_F(KnockTest, BothPortsAnswerReachTheCallbackAndTheRecords) {
  task->setMessageType(3);
  task->knock();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].type, 3);
  EXPECT_EQ(answers[0].address, "127.0.0.1");
  EXPECT_EQ(answers[0].tls, 1111);
  EXPECT_EQ(answers[0].tolvar, 2222);
  EXPECT_TRUE(SdpTask::isFinished());
  EXPECT_FALSE(SdpTask::appearError());
  EXPECT_EQ(SdpTask::knockTimestamp(), 0u) << "only a controller-port knock is remembered";

  const auto seen = service->waitForRecords(3);
  ASSERT_GE(seen.size(), 3u);
  for (const Json::Value& packet : seen) {
    EXPECT_TRUE(packet["valid"].asBool()) << packet["reason"];
    EXPECT_EQ(packet["msg_type"].asInt(), 3);
    EXPECT_EQ(packet["src_ip"].asString(), "10.9.8.7");
    EXPECT_EQ(packet["body"]["enterprise"].asString(), "acme");
  }
  const auto echo = access_test::cloudRecordsOf("SPA_ECHO");
  ASSERT_EQ(echo.size(), 1u);
  EXPECT_EQ(echo[0].content["sdpudp_port"].asInt(), service->port());
  EXPECT_EQ(echo[0].contentText, "{\"ip\":\"127.0.0.1\",\"sdpudp_port\":" + std::to_string(service->port()) + "}\n")
      << "jsoncpp's compact text, ending in a line feed";
  const auto reply = access_test::cloudRecordsOf("SPA_REPLY");
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0].level, "INFO");
  EXPECT_EQ(reply[0].content["sdpudp_port"].asInt(), 8000);
  EXPECT_EQ(reply[0].content["status"].asString(), "replied");
}

TEST_F(KnockTest, ControllerPortKnockIsReusedWithin59Seconds) {
  task->setMessageType(2);
  task->knock();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].tolvar, 2222);
  EXPECT_NE(SdpTask::knockTimestamp(), 0u);
  const size_t sent = service->waitForRecords(3).size();

  task->knock();  // answered from memory
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].tolvar, 2222);
  EXPECT_EQ(service->records().size(), sent) << "no packet for a reused knock";

  task->setCurrentKnockTimestamp(static_cast<unsigned long>(time(nullptr)) - 60);
  task->knock();
  EXPECT_GT(service->waitForRecords(sent + 3).size(), sent) << "a knock 60 s later is sent";
}

// Replies that do not open anything must end the knock as a failure at once (no callback, no
// further tries, nothing remembered), or the worker waits for a flag that never comes.
TEST_F(KnockTest, UnusableRepliesFailTheKnock) {
  const char* scripts[] = {
      R"({"cmd":"reply","mode":"not_json"})",
      R"({"cmd":"reply","mode":"no_code"})",
      R"({"cmd":"reply","mode":"short"})",
      R"({"cmd":"reply","mode":"refuse","code":1,"message":"denied"})",
      R"({"cmd":"reply","mode":"json","json":[1,2]})",
      R"({"cmd":"reply","mode":"ok","length":250})",
      // Values beyond what the reply's fields can hold: a failed exchange, never a crash.
      R"({"cmd":"reply","mode":"text","text":"{\"code\":3000000000}"})",
      R"({"cmd":"reply","mode":"text","text":"{\"code\":-3000000000}"})",
      R"({"cmd":"reply","mode":"text","text":"{\"code\":18446744073709551615}"})",
      R"({"cmd":"reply","mode":"text","text":"{\"code\":1e300}"})",
      R"({"cmd":"reply","mode":"text","text":"{\"code\":0,\"tolvar_port\":\"99999999999999999999\"}"})",
      R"({"cmd":"reply","mode":"text","text":"{\"code\":0,\"tolvar_port\":\"65536\"}"})",
      R"({"cmd":"reply","mode":"text","text":"{\"code\":0,\"tls_port\":\"-1\"}"})",
  };
  for (const char* command : scripts) {
    script(command);
    SdpTask::setFinished(false, false, false);
    task->setCurrentKnockTimestamp(0);
    const size_t before = service->records().size();
    task->setMessageType(2);
    task->knock();
    EXPECT_TRUE(SdpTask::appearError()) << command;
    EXPECT_TRUE(answers.empty()) << command;
    EXPECT_EQ(SdpTask::knockTimestamp(), 0u) << command << ": a refused knock is not reused";
    EXPECT_EQ(service->waitForRecords(before + 3).size(), before + 3) << command << ": one try only";
  }
}

TEST_F(KnockTest, RepliesFromAnotherSenderAreIgnored) {
  for (const char* origin : {"other_port", "other_address"}) {
    answers.clear();
    task->setCurrentKnockTimestamp(0);
    script(std::string(R"({"cmd":"reply","mode":"ok","tolvar_port":"9999","times":1,"from":")") + origin + "\"}");
    task->setMessageType(2);
    task->knock();
    ASSERT_EQ(answers.size(), 1u) << origin;
    EXPECT_EQ(answers[0].tolvar, 2222) << origin << ": the knocked address and port answer, not a stranger";
  }
}

// The second knock, sent from within the first one's answer, gets its own reply although late
// copies of the first knock's reply arrive before it.
TEST_F(KnockTest, NestedKnockKeepsItsOwnReply) {
  script(R"({"cmd":"reply","mode":"ok","times":1})");
  script(R"({"cmd":"reply","mode":"ok","delay":0.3,"tolvar_port":"7777","times":2})");
  script(R"({"cmd":"reply","mode":"ok","delay":0.8,"times":3})");
  nestedTask = task.get();
  task->setMessageType(3);
  task->knock();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].type, 3);
  EXPECT_EQ(answers[1].type, 2);
  EXPECT_EQ(answers[1].tolvar, 2222);
  EXPECT_FALSE(SdpTask::appearError());
  EXPECT_EQ(service->waitForRecords(6).size(), 6u) << "each knock answered at its first try";
}

TEST_F(KnockTest, LongRepliesAndNumericPorts) {
  script(R"({"cmd":"reply","mode":"ok","pad_to":200,"times":1})");
  task->setMessageType(3);
  task->knock();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].tolvar, 2222);

  script(R"({"cmd":"reply","mode":"ok","ports_as_numbers":true})");
  task->setMessageType(3);
  task->knock();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].tls, 0);
  EXPECT_EQ(answers[1].tolvar, 0);
}

TEST_F(KnockTest, SilentAccessPointFailsAfterThreeTries) {
  script(R"({"cmd":"reply","mode":"silent"})");
  task->setMessageType(2);
  task->knock();
  EXPECT_TRUE(SdpTask::appearError());
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(service->waitForRecords(9).size(), 9u);
  const auto silent = access_test::cloudRecordsOf("SPA_REPLY");
  ASSERT_EQ(silent.size(), 3u);
  for (const auto& record : silent) {
    EXPECT_EQ(record.level, "WARN");
    EXPECT_EQ(record.content["status"].asString(), "timeout");
  }
}

}  // namespace
