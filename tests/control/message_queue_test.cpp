/*
 * Tests the main message queue and the mapping from connection status to the next step by driving
 * both on the test's thread. Messages are posted with mainmsgSend, taken in order with
 * mainmsgTakeNext and passed to mainmsgDispatch, with a lambda as the step handler. Messages for
 * the window go to a sink that the fixture installs, which records them in a shared vector under a
 * mutex. Each test sets the globals that the mapping reads (cur_connect_status, auth_err,
 * exit_reason) before it acts. A last test checks removeBlank on its own.
 */
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control/mainmsg.h"

namespace {

// One record per message that reached the window sink; value stays 0 unless the payload was
// exactly one int.
struct WindowMessage {
  int type;
  int len;
  int value;  // the int payload, when there is one
};

// Guards windowMessages, because the sink may run on the message thread while the test reads the
// vector.
std::mutex windowMutex;
std::vector<WindowMessage> windowMessages;

// Takes ownership of an int-sized payload and frees it; payloads of any other size are neither
// read nor freed.
void captureWindowMessage(int type, int len, void* data) {
  std::lock_guard lock(windowMutex);
  int value = 0;
  if (len == sizeof(int) && data) {
    value = *static_cast<int*>(data);
    std::free(data);
  }
  windowMessages.push_back({type, len, value});
}

// Drives the queue on the test's thread: no message thread runs in this program.
class MessageQueueTest : public ::testing::Test {
 protected:
  // cur_connect_status is a global shared by every test, so it is reset to INIT here to keep one
  // test's mapping out of the next.
  void SetUp() override {
    setWindowMessageSink(captureWindowMessage);
    windowMessages.clear();
    cur_connect_status = CONNECT_STATUS_INIT;
  }
  // Removes the sink so that nothing reaches the capture after the test ends.
  void TearDown() override { setWindowMessageSink(nullptr); }
};

TEST_F(MessageQueueTest, PayloadIsCopiedAndZeroTerminated) {
  // The two literals join into "1234561": 7 characters plus a terminator. The len of 7 leaves the
  // terminator out, so EXPECT_STREQ shows the queue adds its own.
  char text[] = "123456" "1";
  mainmsgSend(MAINMSG_SECOND_FACTOR, 7, text);
  // Overwrites all 7 characters after posting; the later check on first->cmd passes only if the
  // queue kept its own copy.
  std::memset(text, 'x', sizeof text - 1);  // the poster's bytes change right after posting
  mainmsgSend(MAINMSG_SELECT, 0, nullptr);

  Message_s* first = mainmsgTakeNext();
  EXPECT_EQ(MAINMSG_SECOND_FACTOR, first->type);
  EXPECT_EQ(7, first->len);
  EXPECT_STREQ("1234561", first->cmd);
  Message_s* second = mainmsgTakeNext();
  EXPECT_EQ(MAINMSG_SELECT, second->type);
  // A zero len with null data arrives as a null cmd.
  EXPECT_EQ(nullptr, second->cmd);
  mainmsgDispatch(first, [](Message_s*) {});
  mainmsgDispatch(second, [](Message_s*) {});
}

TEST_F(MessageQueueTest, MessagesFromManyThreadsAllArriveInEachPostersOrder) {
  // 4 threads × 200 = 800 messages. The type 5000 + t names the poster, and the value t*1000 + i
  // carries its sequence; for example, thread 2's 37th message is type 5002 with value 2037.
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        int value = t * 1000 + i;
        // &value points at a local that changes on the next turn, so the test depends on the send
        // copying the bytes.
        mainmsgSend(5000 + t, sizeof value, &value);
      }
    });
  for (auto& p : posters) p.join();
  // Starts at -1 so that the first value expected from each poster is 0.
  std::vector<int> last(kThreads, -1);
  for (int n = 0; n < kThreads * kEach; ++n) {
    Message_s* m = mainmsgTakeNext();
    int value;
    std::memcpy(&value, m->cmd, sizeof value);
    int t = static_cast<int>(m->type) - 5000;
    // value % 1000 recovers i because i < 1000. Interleaving between threads is allowed; only each
    // poster's own order is checked.
    EXPECT_EQ(last[t] + 1, value % 1000);
    last[t] = value % 1000;
    mainmsgDispatch(m, [](Message_s*) {});
  }
  // Each poster's last value must be 199, so no message was lost.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(kEach - 1, last[t]);
}

TEST_F(MessageQueueTest, StatusMappingPostsTheNextStepOrTellsTheWindow) {
  struct Case {
    int status;
    int postedMessage;  // 0: none
    int windowMessage;  // 0: none
  } cases[] = {
      {CONNECT_STATUS_INIT, MAINMSG_SELECT, 0},
      {CONNECT_STATUS_SELECTED, MAINMSG_AUTH_CHECK, 0},
      {CONNECT_STATUS_SELECT_FAILED, 0, MAINMSG_SELECT_FAILED},
      {CONNECT_STATUS_AUTH_OK, MAINMSG_REAUTH, MAINMSG_AUTH_OK},
      {CONNECT_STATUS_AUTH_FAILED, 0, MAINMSG_AUTH_FAILED},
      {CONNECT_STATUS_REAUTH_OK, MAINMSG_NEGOTIATE, 0},
      {CONNECT_STATUS_REAUTH_FAILED, 0, MAINMSG_REAUTH_ERROR},
      {CONNECT_STATUS_NEGOTIATED, MAINMSG_TUNNEL_START, 0},
      {CONNECT_STATUS_NEGOTIATION_FAILED, 0, MAINMSG_NEGOTIATION_ERROR},
      {CONNECT_STATUS_CONNECTED, 0, MAINMSG_CONNECTED},
      {CONNECT_STATUS_TUNNEL_FAILED, 0, MAINMSG_TUNNEL_ERROR},
      {CONNECT_STATUS_STOPPED, 0, MAINMSG_STOPPED},
      {CONNECT_STATUS_STOPPING, 0, 0},
      {CONNECT_STATUS_ABORTED, 0, MAINMSG_ABORT},
      {1999, 0, 0},
  };
  // Set once before the loop: the only two window messages with a payload carry these values,
  // AUTH_FAILED carrying auth_err and STOPPED carrying exit_reason.
  auth_err = AUTH_ERR_SECOND_FACTOR_REQUIRED;
  exit_reason = EXIT_REASON_DISCONNECTED;
  for (const Case& c : cases) {
    windowMessages.clear();
    cur_connect_status = c.status;
    state_change_post();
    if (c.postedMessage) {
      Message_s* m = mainmsgTakeNext();
      EXPECT_EQ(static_cast<uint32_t>(c.postedMessage), m->type) << c.status;
      EXPECT_EQ(0, m->len);
      mainmsgDispatch(m, [](Message_s*) {});
    }
    if (c.windowMessage) {
      // ASSERT, so that windowMessages[0] is read only when exactly one message arrived.
      ASSERT_EQ(1u, windowMessages.size()) << c.status;
      EXPECT_EQ(c.windowMessage, windowMessages[0].type);
      if (c.windowMessage == MAINMSG_AUTH_FAILED) {
        // A len of 4 is the int payload that the sink decodes into value.
        EXPECT_EQ(4, windowMessages[0].len);
        EXPECT_EQ(AUTH_ERR_SECOND_FACTOR_REQUIRED, windowMessages[0].value);
      } else if (c.windowMessage == MAINMSG_STOPPED) {
        EXPECT_EQ(4, windowMessages[0].len);
        EXPECT_EQ(EXIT_REASON_DISCONNECTED, windowMessages[0].value);
      } else {
        EXPECT_EQ(0, windowMessages[0].len);
      }
    } else {
      EXPECT_TRUE(windowMessages.empty()) << c.status;
    }
  }
}

TEST_F(MessageQueueTest, MappingRunsOnlyAfterAHandlerSetAStatus) {
  // A message the state machine ignores must not repeat the last status's action: after a tunnel
  // start (status 2007 posts 1004) an ignored message would otherwise start a second tunnel.
  cur_connect_status = CONNECT_STATUS_NEGOTIATED;
  // With the status still NEGOTIATED, dispatching this ignored type must post nothing, so the next
  // message taken has to be the marker.
  mainmsgSend(1009, 0, nullptr);
  mainmsgDispatch(mainmsgTakeNext(), [](Message_s*) {});
  mainmsgSend(MAINMSG_SELECT, 0, nullptr);  // a marker: the next message in the queue
  Message_s* next = mainmsgTakeNext();
  EXPECT_EQ(static_cast<uint32_t>(MAINMSG_SELECT), next->type);
  mainmsgDispatch(next, [](Message_s*) {});

  mainmsgSend(MAINMSG_NEGOTIATE, 0, nullptr);
  // The handler sets a status, so the mapping runs and posts the tunnel start.
  mainmsgDispatch(mainmsgTakeNext(), [](Message_s*) { setwork_status(CONNECT_STATUS_NEGOTIATED); });
  Message_s* posted = mainmsgTakeNext();
  EXPECT_EQ(static_cast<uint32_t>(MAINMSG_TUNNEL_START), posted->type);
  mainmsgDispatch(posted, [](Message_s*) {});
}

// Each step throws twice, once a std::exception and once a plain int, and dispatch must contain
// both.
TEST_F(MessageQueueTest, AStepThatThrowsEndsAsThatStepsFailureAndTheNextMessageIsHandled) {
  struct Case {
    uint32_t type;
    int windowMessage;  // 0: none
    int value;          // the int payload of 1013 and 1023
  } cases[] = {
      {MAINMSG_SELECT, MAINMSG_SELECT_FAILED, 0},
      {MAINMSG_AUTH_CHECK, MAINMSG_AUTH_FAILED, AUTH_ERR_FAILED},
      {MAINMSG_SECOND_FACTOR, MAINMSG_AUTH_FAILED, AUTH_ERR_SECOND_FACTOR},
      {MAINMSG_REAUTH, MAINMSG_REAUTH_ERROR, 0},
      {MAINMSG_NEGOTIATE, MAINMSG_NEGOTIATION_ERROR, 0},
      {MAINMSG_TUNNEL_START, MAINMSG_TUNNEL_ERROR, 0},
      {MAINMSG_LOOP_ENDED, MAINMSG_STOPPED, EXIT_REASON_FAILED},
      {MAINMSG_DISCONNECT, 0, 0},  // no failure of its own: logged only
  };
  for (const Case& c : cases) {
    for (bool standardError : {true, false}) {
      windowMessages.clear();
      auth_err = AUTH_ERR_NONE;
      exit_reason = EXIT_REASON_NONE;
      mainmsgSend(static_cast<int>(c.type), 0, nullptr);
      // The status set before the throw would post the tunnel start: it must not count.
      if (standardError) {
        mainmsgDispatch(mainmsgTakeNext(), [](Message_s*) {
          setwork_status(CONNECT_STATUS_NEGOTIATED);
          throw std::runtime_error("answer out of range");
        });
      } else {
        mainmsgDispatch(mainmsgTakeNext(), [](Message_s*) {
          setwork_status(CONNECT_STATUS_NEGOTIATED);
          throw 7;
        });
      }
      // Nothing was posted: the NEGOTIATED status set before the throw did not lead to a tunnel
      // start.
      EXPECT_EQ(mainmsgPending(), 0u) << c.type;
      if (c.windowMessage == 0) {
        EXPECT_TRUE(windowMessages.empty()) << c.type;
      } else {
        ASSERT_EQ(windowMessages.size(), 1u) << c.type;
        EXPECT_EQ(windowMessages[0].type, c.windowMessage) << c.type;
        // Cases with no int payload expect 0, the value the sink leaves when len is not an int's
        // size.
        EXPECT_EQ(windowMessages[0].value, c.value) << c.type;
      }
      // The queue goes on: the next message runs its handler and its status mapping as usual.
      mainmsgSend(MAINMSG_NEGOTIATE, 0, nullptr);
      mainmsgDispatch(mainmsgTakeNext(), [](Message_s*) { setwork_status(CONNECT_STATUS_NEGOTIATED); });
      // Exactly one message is pending, the tunnel start that the mapping posted.
      ASSERT_EQ(mainmsgPending(), 1u) << c.type;
      Message_s* posted = mainmsgTakeNext();
      EXPECT_EQ(posted->type, static_cast<uint32_t>(MAINMSG_TUNNEL_START)) << c.type;
      mainmsgDispatch(posted, [](Message_s*) {});
    }
  }
}

TEST_F(MessageQueueTest, TheMessageThreadHandlesPostedMessages) {
  // Types the state machine does not know: the thread takes and drops them, and nothing reaches
  // the window.
  mainmsgInit();
  // The test expects the environment to hold UV_THREADPOOL_SIZE = "16" once mainmsgInit has run.
  EXPECT_STREQ("16", std::getenv("UV_THREADPOOL_SIZE"));
  mainmsgSend(987653, 0, nullptr);
  int payload = 7;
  mainmsgSend(987654, sizeof payload, &payload);
  // The thread takes one message at a time: once a last one is taken, the two were handled.
  mainmsgSend(987655, 0, nullptr);
  // Polls every 2 ms for at most 30 s; a pending count of 0 means the thread has taken the last
  // marker.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (mainmsgPending() > 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(mainmsgPending(), 0u) << "the message thread took the messages";
  // Locked, because the message thread may still be calling the sink.
  std::lock_guard lock(windowMutex);
  EXPECT_TRUE(windowMessages.empty());
}

// Only spaces are trimmed: "\tx " keeps its tab and gives "\tx", and an all-space string becomes
// empty.
TEST(RemoveBlank, TrimsOnlyLeadingAndTrailingSpaces) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"  word  ", "word"}, {"in side ", "in side"}, {"   ", ""}, {"", ""}, {"\tx ", "\tx"}};
  for (const Case& c : cases) {
    std::string s = c.in;
    removeBlank(s);
    EXPECT_EQ(c.out, s) << '"' << c.in << '"';
  }
}

}  // namespace
