// The state machine's handlers that need no access point: the result check, stops and the
// transport's close without a tunnel, stale steps, the second factor on the SMS tab, and a stop
// around a tunnel set-up that outlived its starter's wait (on a loop thread whose set-up the test
// holds back).
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "access/cancel_token.h"
#include "control/connection_loop.h"
#include "control/login_budget.h"
#include "control/mainmsg.h"
#include "control/restful_client.h"
#include "dataplane/base/config.h"
#include "dataplane/base/pop.h"
#include "dataplane/base/transport_packet.h"
#include "dataplane/connection/transport.h"

namespace {

std::vector<std::string> windowMessages;

void capture(int type, int len, void* data) {
  std::string text = std::to_string(type);
  if (len == sizeof(int) && data) {
    text += ":" + std::to_string(*static_cast<int*>(data));
    std::free(data);
  }
  windowMessages.push_back(text);
}

// Runs the queued messages on the test's thread, as the message thread would.
std::vector<uint32_t> drain() {
  std::vector<uint32_t> handled;
  while (Message_s* m = mainmsgTryTakeNext()) {
    handled.push_back(m->type);
    mainmsgDispatch(m);
  }
  return handled;
}

void post(uint32_t type) { mainmsgSend(static_cast<int>(type), 0, nullptr); }

// A transport set-up that waits for the test's word, then fails.
std::shared_future<void> setUpReleased;
int heldSetUp(uv_loop_t*) {
  setUpReleased.wait();
  return 0;
}

class StateMachine : public testing::Test {
 protected:
  void SetUp() override {
    drain();
    setWindowMessageSink(capture);
    windowMessages.clear();
    cur_connect_status = CONNECT_STATUS_INIT;
    currentLoginType = 0;
  }
  void TearDown() override {
    drain();
    setWindowMessageSink(nullptr);
    currentLoginType = 0;
  }
};

TEST_F(StateMachine, ResultCheckTellsTheWindow) {
  struct Case {
    int tab;
    unsigned result;
    std::vector<std::string> window;
    std::vector<uint32_t> posted;
  } cases[] = {
      {0, REST_SUCCESS, {"1017"}, {MAINMSG_REAUTH}},
      {0, REST_TIMEOUT, {"1013:1"}, {}},
      {0, REST_SECRET_CODE_ERROR, {"1013:1"}, {}},
      {0, REST_USERFAULT, {"1013:3"}, {}},
      {0, REST_VERCODE, {"1013:403"}, {}},
      {2, REST_MSG, {"1013:5"}, {}},
      {2, REST_SUCCESS, {}, {}},  // the SMS tab's widget takes it from here: the machine rests
  };
  for (const Case& c : cases) {
    windowMessages.clear();
    auth_err = AUTH_ERR_NONE;
    currentLoginType = c.tab;
    auth_result = static_cast<int>(c.result);
    post(MAINMSG_AUTH_CHECK);
    Message_s* m = mainmsgTryTakeNext();
    ASSERT_NE(m, nullptr);
    mainmsgDispatch(m);
    EXPECT_EQ(windowMessages, c.window) << c.result;
    std::vector<uint32_t> posted;
    while (Message_s* next = mainmsgTryTakeNext()) {
      posted.push_back(next->type);
      mainmsgDispatch(next, [](Message_s*) {});
    }
    EXPECT_EQ(posted, c.posted) << c.result;
  }
}

TEST_F(StateMachine, StopDuringALoginCancelsItsQueuedSteps) {
  post(MAINMSG_NEGOTIATE);  // the login's next step, already queued
  post(MAINMSG_TUNNEL_START);
  post(MAINMSG_DISCONNECT);
  // The steps are taken first: hand the stop over before them, as if it had overtaken them.
  Message_s* negotiate = mainmsgTryTakeNext();
  Message_s* tunnel = mainmsgTryTakeNext();
  mainmsgDispatch(mainmsgTryTakeNext());
  EXPECT_EQ(windowMessages, (std::vector<std::string>{"1023:2"}));
  mainmsgDispatch(negotiate);
  mainmsgDispatch(tunnel);
  EXPECT_EQ(windowMessages, (std::vector<std::string>{"1023:2"}));
  EXPECT_EQ(cur_connect_status, CONNECT_STATUS_STOPPED);
}

TEST_F(StateMachine, TransportClosedWithoutATunnel) {
  for (const auto& [code, expected] : std::vector<std::pair<int, std::string>>{
           {CLOSE_USER_STOP, "1023:2"}, {CLOSE_PEER_DISCONNECT, "1023:1"}, {CLOSE_ABORT, "1023:1"}}) {
    windowMessages.clear();
    int value = code;
    mainmsgSend(MAINMSG_TRANSPORT_CLOSED, sizeof value, &value);
    drain();
    EXPECT_EQ(windowMessages, std::vector<std::string>{expected}) << code;
  }
}

TEST_F(StateMachine, EndMessagesOfAnEndedConnectionAreDropped) {
  int code = CLOSE_PEER_DISCONNECT;
  mainmsgSend(MAINMSG_TRANSPORT_CLOSED, sizeof code, &code);
  post(MAINMSG_LOOP_ENDED);
  Message_s* closed = mainmsgTryTakeNext();
  Message_s* ended = mainmsgTryTakeNext();
  mainmsgNewEpoch();  // a new login began meanwhile
  cur_connect_status = CONNECT_STATUS_SELECTED;
  mainmsgDispatch(closed);
  mainmsgDispatch(ended);
  EXPECT_TRUE(windowMessages.empty());
  EXPECT_EQ(cur_connect_status, CONNECT_STATUS_SELECTED);
}

TEST_F(StateMachine, SecondFactorOnTheSmsTabIsIgnored) {
  currentLoginType = 2;
  cur_connect_status = CONNECT_STATUS_AUTH_FAILED;
  const std::string code = "1234561";
  mainmsgSend(MAINMSG_SECOND_FACTOR, static_cast<int>(code.size()), const_cast<char*>(code.data()));
  drain();
  EXPECT_TRUE(windowMessages.empty());
  EXPECT_EQ(cur_connect_status, CONNECT_STATUS_AUTH_FAILED);
}

// The set-up outlives the wait of the tunnel start (which then reports a failed start) and fails
// later. A stop asked for before the loop thread has ended, or after, is answered with 1023.
TEST_F(StateMachine, StopAroundAnAbandonedTunnelSetUpIsAnswered) {
  for (const bool stopBeforeTheEnd : {true, false}) {
    SCOPED_TRACE(stopBeforeTheEnd ? "stop while the set-up runs" : "stop after the loop ended");
    windowMessages.clear();
    std::promise<void> release;
    setUpReleased = release.get_future().share();
    setTransportSetUp(heldSetUp);
    struct Release {
      std::promise<void>& p;
      ~Release() {
        try {
          p.set_value();
        } catch (const std::future_error&) {  // already released
        }
      }
    } releaseAtEnd{release};

    EXPECT_FALSE(startConnectionLoop(std::chrono::milliseconds(1)));  // held: the start gives up
    ASSERT_TRUE(connectionLoopExists());
    if (stopBeforeTheEnd) {
      post(MAINMSG_DISCONNECT);
      drain();
      EXPECT_TRUE(windowMessages.empty()) << "answered once the loop has ended";
    }
    release.set_value();
    ASSERT_TRUE(mainmsgWaitConnectionEnded(30000));
    EXPECT_EQ(drain(), std::vector<uint32_t>{MAINMSG_LOOP_ENDED});
    EXPECT_FALSE(connectionLoopExists());
    if (!stopBeforeTheEnd) {
      EXPECT_TRUE(windowMessages.empty()) << "the failed start was reported already";
      post(MAINMSG_DISCONNECT);
      drain();
    }
    EXPECT_EQ(windowMessages, std::vector<std::string>{"1023:2"});
  }
  setTransportSetUp(nullptr);
}

// A reconnect gave up waiting for the previous connection's loop: the new login's tunnel start
// finds that loop and says the start failed (1015), and the old loop's end, when it comes, is
// joined without a word to the window.
TEST_F(StateMachine, EarlierConnectionsLoopNeitherBlocksTheNewLoginNorSpeaksForIt) {
  std::promise<void> release;
  setUpReleased = release.get_future().share();
  setTransportSetUp(heldSetUp);
  EXPECT_FALSE(startConnectionLoop(std::chrono::milliseconds(1)));
  ASSERT_TRUE(connectionLoopExists());
  mainmsgNewEpoch();  // the new login
  post(MAINMSG_TUNNEL_START);
  drain();
  EXPECT_EQ(windowMessages, std::vector<std::string>{"1015"});

  release.set_value();
  ASSERT_TRUE(mainmsgWaitConnectionEnded(30000));
  EXPECT_EQ(drain(), std::vector<uint32_t>{MAINMSG_LOOP_ENDED});
  EXPECT_FALSE(connectionLoopExists());
  EXPECT_EQ(windowMessages, std::vector<std::string>{"1015"});
  EXPECT_EQ(cur_connect_status, CONNECT_STATUS_TUNNEL_FAILED);
  setTransportSetUp(nullptr);
}

// A stop during the tunnel start ends the start's wait soon after, however long its bound: the
// set-up (held here, as a handshake against a silent peer) is left to end by itself.
TEST_F(StateMachine, AStopCutsTheTunnelStartsWaitShort) {
  std::promise<void> release;
  setUpReleased = release.get_future().share();
  setTransportSetUp(heldSetUp);
  CancelToken stop;
  std::thread user([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.raise();
  });
  const auto began = std::chrono::steady_clock::now();
  bool up = true;
  {
    CancelScope scope(&stop);
    up = startConnectionLoop(std::chrono::seconds(120));
  }
  const auto waited = std::chrono::steady_clock::now() - began;
  user.join();
  EXPECT_FALSE(up);
  EXPECT_LT(waited, std::chrono::milliseconds(200 + login_budget::stoppedSetUpMs() + 5000));
  EXPECT_TRUE(connectionSetUpAbandoned());
  release.set_value();
  ASSERT_TRUE(mainmsgWaitConnectionEnded(30000));
  EXPECT_EQ(drain(), std::vector<uint32_t>{MAINMSG_LOOP_ENDED});
  EXPECT_FALSE(connectionLoopExists());
  setTransportSetUp(nullptr);
}

// A connection whose transport came up; its timers run (the policy's first tick after 300 ms).
int upSetUp(uv_loop_t*) { return 1; }

// A stop in the connection's first moments: the close it asks for takes a while (the device's
// release), and the loop's own stop comes after the close's message. The policy tick due meanwhile
// starts no request.
TEST_F(StateMachine, AStopBeforeThePolicysFirstTickStartsNoPolicyRequest) {
  const ConnectionTimerPeriods saved = connectionTimerPeriods();
  ConnectionTimerPeriods periods = saved;
  periods.policyFirst = 300;
  periods.refreshFirst = 300;
  setConnectionTimerPeriods(periods);
  setTransportSetUp(upSetUp);
  ASSERT_TRUE(startConnectionLoop(std::chrono::seconds(10)));
  requestConnectionClose(CLOSE_USER_STOP);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));  // the close's time, past the tick
  requestConnectionLoopStop();
  ASSERT_TRUE(joinConnectionLoop(10000));
  EXPECT_EQ(first_acl_update_count(), 0) << "a policy request started after the stop";
  drain();
  windowMessages.clear();
  setTransportSetUp(nullptr);
  setConnectionTimerPeriods(saved);
}

// Runs the queued messages until the window has heard `type`, at most `bound`; true when it has.
bool drainUntilWindowHears(const std::string& type, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    drain();
    for (const std::string& m : windowMessages)
      if (m.rfind(type, 0) == 0) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A protocol setting that names no channel is refused by the transport's own set-up: the tunnel
// start never says connected.
TEST_F(StateMachine, TheTransportSetUpRefusesAProtocolThatNamesNoChannel) {
  setTransportSetUp(nullptr);  // the real set-up
  for (const char* protocol : {"", "UDP", "sctp", "none"}) {
    SCOPED_TRACE(protocol);
    pop.transportProtocol = protocol;
    EXPECT_FALSE(startConnectionLoop(std::chrono::seconds(30)));
    EXPECT_FALSE(connectionLoopExists());
    EXPECT_FALSE(transport_connection_up());
  }
  drain();
  EXPECT_TRUE(windowMessages.empty());
  pop.transportProtocol.clear();
}

// The tunnel start refuses it before it makes anything, and tells the window why.
TEST_F(StateMachine, TunnelStartWithAProtocolThatNamesNoChannelFailsWithItsReason) {
  for (const char* protocol : {"", "TCP", "quic"}) {
    SCOPED_TRACE(protocol);
    windowMessages.clear();
    pop.transportProtocol = protocol;
    post(MAINMSG_TUNNEL_START);
    drain();
    EXPECT_EQ(windowMessages, std::vector<std::string>{"1015"});
    EXPECT_EQ(tunnel_err.load(), TUNNEL_ERR_PROTOCOL);
    EXPECT_FALSE(connectionLoopExists());
  }
  pop.transportProtocol.clear();
}

// The reason belongs to the start that failed for it: the next start that fails for another reason
// (here the previous connection's loop still runs) does not tell the window of a protocol error.
TEST_F(StateMachine, TheNextTunnelStartNoLongerCarriesTheProtocolErrorsReason) {
  pop.transportProtocol = "quic";
  post(MAINMSG_TUNNEL_START);
  drain();
  ASSERT_EQ(tunnel_err.load(), TUNNEL_ERR_PROTOCOL);

  std::promise<void> release;
  setUpReleased = release.get_future().share();
  setTransportSetUp(heldSetUp);
  EXPECT_FALSE(startConnectionLoop(std::chrono::milliseconds(1)));
  ASSERT_TRUE(connectionLoopExists());
  windowMessages.clear();
  pop.transportProtocol = "udp";
  post(MAINMSG_TUNNEL_START);
  drain();
  EXPECT_EQ(windowMessages, std::vector<std::string>{"1015"});
  EXPECT_EQ(tunnel_err.load(), TUNNEL_ERR_NONE);

  release.set_value();
  ASSERT_TRUE(mainmsgWaitConnectionEnded(30000));
  EXPECT_EQ(drain(), std::vector<uint32_t>{MAINMSG_LOOP_ENDED});
  setTransportSetUp(nullptr);
  pop.transportProtocol.clear();
}

// A connection whose channel does not run (as one whose channel has stopped): a user's stop still
// closes it at once as a user stop, not by the heartbeat's silence rule as a failure.
int channelLessSetUp(uv_loop_t* loop) { return init_transport_without_channel(loop); }

TEST_F(StateMachine, AStopEndsAConnectionWhoseChannelDoesNotRun) {
  setTransportSetUp(channelLessSetUp);
  ASSERT_TRUE(startConnectionLoop(std::chrono::seconds(30)));
  ASSERT_TRUE(transport_connection_up());
  post(MAINMSG_DISCONNECT);
  ASSERT_TRUE(drainUntilWindowHears("1023", std::chrono::seconds(90)));
  EXPECT_EQ(windowMessages, std::vector<std::string>{"1023:2"});
  EXPECT_FALSE(transport_connection_up());
  EXPECT_FALSE(connectionLoopExists());
  setTransportSetUp(nullptr);
}

// A step that waits on the network: it fails once the thread's cancel token is raised.
std::atomic<bool> stepWaiting{false};
void waitingStep(Message_s*) {
  stepWaiting = true;
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cancelRequested() && std::chrono::steady_clock::now() < bound)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auth_err = AUTH_ERR_FAILED;
  setwork_status(CONNECT_STATUS_AUTH_FAILED);
}

// A stop posted while a step runs reaches that step at once; what the cut-short step would have
// reported is left out, and the stop's own answer (1023 carrying 2) tells the window.
TEST_F(StateMachine, StopReachesTheRunningStepAndAnswersForIt) {
  post(MAINMSG_AUTH_CHECK);
  Message_s* step = mainmsgTryTakeNext();
  ASSERT_NE(step, nullptr);
  stepWaiting = false;
  std::thread messageThread([step] { mainmsgDispatch(step, waitingStep); });
  while (!stepWaiting) std::this_thread::yield();
  post(MAINMSG_DISCONNECT);
  messageThread.join();
  EXPECT_TRUE(windowMessages.empty());
  drain();
  EXPECT_EQ(windowMessages, std::vector<std::string>{"1023:2"});

  // Once the stop is taken, the next step runs as usual.
  windowMessages.clear();
  auth_result = REST_TIMEOUT;
  post(MAINMSG_AUTH_CHECK);
  drain();
  EXPECT_EQ(windowMessages, std::vector<std::string>{"1013:1"});
}

TEST_F(StateMachine, AbortWithoutATunnelAndExitWait) {
  post(MAINMSG_ABORT);
  drain();
  EXPECT_EQ(windowMessages, std::vector<std::string>{"1016"});
  // Nothing is up: the program's exit does not wait.
  EXPECT_TRUE(mainmsgWaitConnectionEnded(0));
}

}  // namespace
