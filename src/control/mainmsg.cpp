#include "control/mainmsg.h"

#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <chrono>

#include <log4cpp/Category.hh>

#include "access/cancel_token.h"
#include "access/sdp_task.h"
#include "base/log.h"
#include "base/signal_manager.h"
#include "base/thread_entry.h"
#include "control/connection_loop.h"
#include "control/login_budget.h"
#include "control/tolvar_interface.h"
#include "dataplane/connection/transport.h"
#include "dataplane/routes/acl_rules.h"

int cur_connect_status = CONNECT_STATUS_INIT;
int auth_result = -1;
int auth_err = AUTH_ERR_NONE;
int exit_reason = EXIT_REASON_NONE;
std::atomic<int> tunnel_err{TUNNEL_ERR_NONE};
std::atomic<int> transport_close_reason{0};
uv_loop_t* loop = nullptr;
std::thread* m_thread = nullptr;
std::atomic<bool> is_runfunc_end{false};
std::atomic<bool> is_transport_init_success{false};
bool firstTime = true;
std::vector<std::string> popVector;
std::atomic<bool> getEnd{false};
std::atomic<bool> tempOK{false};
bool bo_init_tun = false;

namespace {

// The queue lives as long as the process: the message thread is never stopped, and destroying a
// condition variable it waits on would block the program's exit.
struct MessageQueue {
  std::deque<Message_s*> msgq;
  std::mutex m_mutex_msg;
  std::condition_variable m_conVar;
};
MessageQueue& queue() {
  static MessageQueue* q = new MessageQueue;
  return *q;
}
std::thread* m_msgRecvThread = nullptr;
std::mutex shutdownMutex;  // one end at a time (the window's and a signal's may meet)

std::atomic<WindowMessageSink> windowSink{nullptr};
std::atomic<uint32_t> connectionEpoch{0};

// Raised from the moment a stop is posted until the message thread takes it: the step running
// meanwhile (its knocks, requests and waits) ends early, and what it would have reported is left
// to the stop's answer. Never destroyed: a stop may be posted while the program ends.
CancelToken& stepCancel() {
  static CancelToken* token = new CancelToken;
  return *token;
}

bool isStop(uint32_t type) { return type == MAINMSG_DISCONNECT || type == MAINMSG_ABORT; }

// The message thread's own messages at the program's end: a mark that every message posted before
// it has been handled, and the last message it takes.
constexpr uint32_t kEarlierMessagesHandled = 0xfffffffeu;
constexpr uint32_t kQuitMessageThread = 0xffffffffu;
std::mutex receiverMutex;
std::condition_variable receiverChanged;
bool receiverRunning = false;  // under receiverMutex
bool earlierMessagesHandled = false;  // under receiverMutex

// Waits at most timeoutMs for the message thread's state to satisfy `done`.
template <typename Done>
bool waitReceiver(int timeoutMs, Done done) {
  std::unique_lock lock(receiverMutex);
  return receiverChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
}

// The status mapping acts only after a handler has set a status: repeating the last status's
// action for a message that changed nothing would, for example, start a second tunnel.
bool statusSetByHandler = false;

void postStep(uint32_t type) { mainmsgSend(static_cast<int>(type), 0, nullptr); }

void emitWithInt(int type, int value) {
  int* payload = static_cast<int*>(std::malloc(sizeof(int)));
  *payload = value;
  emitWindowMessage(type, sizeof(int), payload);
}

// A step whose handler threw ends as that step ends when it fails, so the window hears of it; a
// message with no failure of its own (a stop, a close) is only logged.
void failStep(uint32_t type) {
  if (logger) logger->error("message %u failed", type);
  switch (type) {
    case MAINMSG_SELECT: setwork_status(CONNECT_STATUS_SELECT_FAILED); break;
    case MAINMSG_AUTH_CHECK:
      auth_err = AUTH_ERR_FAILED;
      setwork_status(CONNECT_STATUS_AUTH_FAILED);
      break;
    case MAINMSG_SECOND_FACTOR:
      auth_err = AUTH_ERR_SECOND_FACTOR;
      setwork_status(CONNECT_STATUS_AUTH_FAILED);
      break;
    case MAINMSG_REAUTH: setwork_status(CONNECT_STATUS_REAUTH_FAILED); break;
    case MAINMSG_NEGOTIATE: setwork_status(CONNECT_STATUS_NEGOTIATION_FAILED); break;
    case MAINMSG_TUNNEL_START: setwork_status(CONNECT_STATUS_TUNNEL_FAILED); break;
    case MAINMSG_LOOP_ENDED:  // the loop has ended whatever its join did
      exit_reason = EXIT_REASON_FAILED;
      setwork_status(CONNECT_STATUS_STOPPED);
      break;
    default: break;
  }
}

}  // namespace

void setWindowMessageSink(WindowMessageSink sink) { windowSink = sink; }

void emitWindowMessage(int type, int len, void* data) {
  WindowMessageSink sink = windowSink.load();
  if (sink) {
    sink(type, len, data);
  } else if (type == MAINMSG_AUTH_FAILED || type == MAINMSG_STOPPED) {
    std::free(data);  // nobody to hand it to
  }
}

void mainmsgInit() {
  // libuv reads the pool size once, at its first use; the data plane needs more than its default.
  ::setenv("UV_THREADPOOL_SIZE", "16", 1);
  tolvarInit();
  init_transponder_var();
  transport_set_closed_handler(postTransportClosed);
  if (m_msgRecvThread == nullptr) {
    init_tun_var();
    {
      std::lock_guard lock(receiverMutex);
      receiverRunning = true;
    }
    std::lock_guard once(shutdownMutex);
    m_msgRecvThread = new std::thread(mainmsgreceiver);
  }
  // A termination signal ends the connection as a stop does before the process ends. Installed
  // once the message thread exists: the signal watcher's end reads it.
  CLinuxSignalManager::setBeforeExit([] { mainmsgShutdown(kEngineShutdownMs); });
}

void postTransportClosed(int code) { mainmsgSend(MAINMSG_TRANSPORT_CLOSED, sizeof code, &code); }

void mainmsgSend(int type, int len, void* data) {
  mainmsgSendStamped(type, len, data, connectionEpoch.load());
}

void mainmsgSendStamped(int type, int len, void* data, uint32_t epoch) {
  // A stop reaches the step under way at once, not only when its turn in the queue comes.
  if (isStop(static_cast<uint32_t>(type))) stepCancel().raise();
  auto* msg = static_cast<Message_s*>(std::calloc(1, sizeof(Message_s)));
  msg->type = static_cast<uint32_t>(type);
  msg->len = len;
  msg->epoch = epoch;
  if (len != 0) {
    msg->cmd = static_cast<char*>(std::calloc(static_cast<size_t>(len) + 1, 1));
    std::memcpy(msg->cmd, data, static_cast<size_t>(len));
  }
  MessageQueue& q = queue();
  {
    std::lock_guard lock(q.m_mutex_msg);
    q.msgq.push_back(msg);
  }
  q.m_conVar.notify_one();
}

Message_s* mainmsgTakeNext() {
  MessageQueue& q = queue();
  std::unique_lock lock(q.m_mutex_msg);
  q.m_conVar.wait(lock, [&q] { return !q.msgq.empty(); });
  Message_s* msg = q.msgq.front();
  q.msgq.pop_front();
  return msg;
}

size_t mainmsgPending() {
  MessageQueue& q = queue();
  std::lock_guard lock(q.m_mutex_msg);
  return q.msgq.size();
}

Message_s* mainmsgTryTakeNext() {
  MessageQueue& q = queue();
  std::lock_guard lock(q.m_mutex_msg);
  if (q.msgq.empty()) return nullptr;
  Message_s* msg = q.msgq.front();
  q.msgq.pop_front();
  return msg;
}

void mainmsgDispatch(Message_s* msg, MessageHandler handler) {
  statusSetByHandler = false;
  const uint32_t type = msg->type;
  if (isStop(type)) stepCancel().lower();  // this stop is taken: it no longer cuts steps short
  {
    CancelScope scope(&stepCancel());
    // A step that threw counts as failed, whatever status it had set before.
    runStepGuarded("Message", [&] { handler(msg); }, [type] {
      statusSetByHandler = false;
      failStep(type);
    });
  }
  std::free(msg->cmd);
  std::free(msg);
  if (statusSetByHandler && stepCancel().raised()) {
    // A stop came while the step ran and cut it short: its answer says how the attempt ended.
    if (logger) logger->info("message %u cut short by a stop", type);
    statusSetByHandler = false;
  }
  if (statusSetByHandler) runStepGuarded("Status mapping", state_change_post, [] {});
}

uint32_t mainmsgEpoch() { return connectionEpoch.load(); }
void mainmsgNewEpoch() { ++connectionEpoch; }

bool mainmsgWaitConnectionEnded(int timeoutMs) { return waitConnectionLoopEnded(timeoutMs); }

const int kEngineShutdownMs = login_budget::previousLoopMs();

bool mainmsgShutdown(int boundMs) {
  std::lock_guard once(shutdownMutex);
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(boundMs < 0 ? 0 : boundMs);
  const auto left = [&deadline] {
    return static_cast<int>(std::max<Clock::rep>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
  };
  if (m_msgRecvThread == nullptr) return mainmsgWaitConnectionEnded(left());
  {
    std::lock_guard lock(receiverMutex);
    earlierMessagesHandled = false;
  }
  // The stop cuts the step under way short; once it has been handled, a loop that runs is ending.
  mainmsgSend(MAINMSG_DISCONNECT, 0, nullptr);
  mainmsgSend(static_cast<int>(kEarlierMessagesHandled), 0, nullptr);
  bool ended = waitReceiver(left(), [] { return earlierMessagesHandled || !receiverRunning; }) &&
               mainmsgWaitConnectionEnded(left());
  // The loop's end message is queued by now: the message thread takes it, then its own end.
  mainmsgSend(static_cast<int>(kQuitMessageThread), 0, nullptr);
  if (waitReceiver(left(), [] { return !receiverRunning; })) {
    m_msgRecvThread->join();
    delete m_msgRecvThread;
    m_msgRecvThread = nullptr;
  } else {
    ended = false;
  }
  SdpTask::endDrain();
  if (!ended && logger) logger->error("the engine did not end within %d ms", boundMs);
  return ended;
}

void mainmsgreceiver() {
  for (;;) {
    Message_s* msg = mainmsgTakeNext();
    const uint32_t type = msg->type;
    if (type == kEarlierMessagesHandled || type == kQuitMessageThread) {
      std::free(msg->cmd);
      std::free(msg);
      {
        std::lock_guard lock(receiverMutex);
        if (type == kEarlierMessagesHandled) earlierMessagesHandled = true;
        if (type == kQuitMessageThread) receiverRunning = false;
      }
      receiverChanged.notify_all();
      if (type == kQuitMessageThread) return;
      continue;
    }
    mainmsgDispatch(msg);
  }
}

void setwork_status(int status) {
  cur_connect_status = status;
  statusSetByHandler = true;
}

void state_change_post() {
  switch (cur_connect_status) {
    case CONNECT_STATUS_INIT: postStep(MAINMSG_SELECT); break;
    case CONNECT_STATUS_SELECTED: postStep(MAINMSG_AUTH_CHECK); break;
    case CONNECT_STATUS_SELECT_FAILED: emitWindowMessage(MAINMSG_SELECT_FAILED, 0, nullptr); break;
    case CONNECT_STATUS_AUTH_OK:
      emitWindowMessage(MAINMSG_AUTH_OK, 0, nullptr);
      postStep(MAINMSG_REAUTH);
      break;
    case CONNECT_STATUS_AUTH_FAILED: emitWithInt(MAINMSG_AUTH_FAILED, auth_err); break;
    case CONNECT_STATUS_REAUTH_OK: postStep(MAINMSG_NEGOTIATE); break;
    case CONNECT_STATUS_REAUTH_FAILED: emitWindowMessage(MAINMSG_REAUTH_ERROR, 0, nullptr); break;
    case CONNECT_STATUS_NEGOTIATED: postStep(MAINMSG_TUNNEL_START); break;
    case CONNECT_STATUS_NEGOTIATION_FAILED: emitWindowMessage(MAINMSG_NEGOTIATION_ERROR, 0, nullptr); break;
    case CONNECT_STATUS_CONNECTED: emitWindowMessage(MAINMSG_CONNECTED, 0, nullptr); break;
    case CONNECT_STATUS_TUNNEL_FAILED: emitWindowMessage(MAINMSG_TUNNEL_ERROR, 0, nullptr); break;
    case CONNECT_STATUS_STOPPED: emitWithInt(MAINMSG_STOPPED, exit_reason); break;
    case CONNECT_STATUS_ABORTED: emitWindowMessage(MAINMSG_ABORT, 0, nullptr); break;
    default: break;  // CONNECT_STATUS_STOPPING and unknown values: nothing
  }
}

void removeBlank(std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) {
    text.clear();
    return;
  }
  const size_t last = text.find_last_not_of(' ');
  text = text.substr(first, last - first + 1);
}
