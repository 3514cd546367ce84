// The engine's message queue and message thread, the connection statuses and the globals the
// handlers leave for the window and the widgets.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct uv_loop_s;
typedef struct uv_loop_s uv_loop_t;

struct Message_s {
  uint32_t type;
  int len;
  char* cmd;  // len bytes and a zero byte, or null when len is 0
  uint32_t epoch;  // the connection epoch when it was posted (see mainmsgNewEpoch)
};

// Engine messages.
enum : uint32_t {
  MAINMSG_SELECT = 1000,
  MAINMSG_AUTH_CHECK = 1001,
  MAINMSG_REAUTH = 1002,
  MAINMSG_NEGOTIATE = 1003,
  MAINMSG_TUNNEL_START = 1004,
  MAINMSG_SECOND_FACTOR = 1005,
  MAINMSG_TRANSPORT_CLOSED = 1010,
  MAINMSG_LOOP_ENDED = 1021,
  MAINMSG_DISCONNECT = 1022,
};

// Window messages (engine to window).
enum : int {
  MAINMSG_OTHER_INSTANCE = 0,
  MAINMSG_NEGOTIATION_ERROR = 1011,
  MAINMSG_SELECT_FAILED = 1012,
  MAINMSG_AUTH_FAILED = 1013,
  MAINMSG_REAUTH_ERROR = 1014,
  MAINMSG_TUNNEL_ERROR = 1015,
  MAINMSG_ABORT = 1016,
  MAINMSG_AUTH_OK = 1017,
  MAINMSG_CODE_DIALOG_CLOSED = 1018,
  MAINMSG_CONNECTED = 1020,
  MAINMSG_STOPPED = 1023,
};

enum : int {
  CONNECT_STATUS_INIT = 2000,
  CONNECT_STATUS_SELECTED = 2001,
  CONNECT_STATUS_SELECT_FAILED = 2002,
  CONNECT_STATUS_AUTH_OK = 2003,
  CONNECT_STATUS_AUTH_FAILED = 2004,
  CONNECT_STATUS_REAUTH_OK = 2005,
  CONNECT_STATUS_REAUTH_FAILED = 2006,
  CONNECT_STATUS_NEGOTIATED = 2007,
  CONNECT_STATUS_NEGOTIATION_FAILED = 2008,
  CONNECT_STATUS_CONNECTED = 2009,
  CONNECT_STATUS_TUNNEL_FAILED = 2010,
  CONNECT_STATUS_STOPPED = 2011,
  CONNECT_STATUS_STOPPING = 2012,
  CONNECT_STATUS_ABORTED = 2013,
};

enum : int {
  AUTH_ERR_NONE = 0,
  AUTH_ERR_FAILED = 1,
  AUTH_ERR_SECOND_FACTOR = 2,
  AUTH_ERR_LOCATION = 3,
  AUTH_ERR_SMS_LOGIN = 5,
  AUTH_ERR_SECOND_FACTOR_REQUIRED = 403,
};

enum : int {
  EXIT_REASON_NONE = 0,
  EXIT_REASON_FAILED = 1,
  EXIT_REASON_DISCONNECTED = 2,
};

// Why a tunnel start failed, for the window's report of 1015.
enum : int {
  TUNNEL_ERR_NONE = 0,
  TUNNEL_ERR_PROTOCOL = 1,  // "transport_protocol" names no channel
};

// Connection globals; the message thread writes them (see each one's comment for other users).
extern int cur_connect_status;
extern int auth_result;
extern int auth_err;
extern int exit_reason;
// Set by the tunnel start before it reports 1015; the window reads it when 1015 arrives.
extern std::atomic<int> tunnel_err;
// The last connection's close reason (CLOSE_*, 0 while none ended since the tunnel's start): set
// before the stop is reported; the window reads it when the failed stop arrives.
extern std::atomic<int> transport_close_reason;
extern uv_loop_t* loop;
extern std::thread* m_thread;
extern std::atomic<bool> is_runfunc_end;            // set by the loop thread once its set-up is done
extern std::atomic<bool> is_transport_init_success;  // the loop thread's transport set-up result
extern bool firstTime;
extern std::vector<std::string> popVector;
// Set when an SMS-tab selection ends (getEnd: with candidates); see control/pop_candidates.h.
extern std::atomic<bool> getEnd;
extern std::atomic<bool> tempOK;
extern bool bo_init_tun;

// How the engine reaches the window: the program installs SingleApplication::emitMessage here.
// Payloads of 1013 and 1023 are malloc'ed ints the receiver frees.
using WindowMessageSink = void (*)(int type, int len, void* data);
void setWindowMessageSink(WindowMessageSink sink);
void emitWindowMessage(int type, int len, void* data);

void mainmsgInit();
// Posts the transport's close message (1010 with its close code): what mainmsgInit makes the
// transport call when a connection closes.
void postTransportClosed(int code);
void mainmsgSend(int type, int len, void* data);
void mainmsgreceiver();
void setwork_status(int status);
void state_change_post();
void removeBlank(std::string& text);

// The state machine's handler, run by the message thread for every message.
void msgproc(Message_s* message);

// The message thread's parts, also used by tests to drive the queue without the thread:
// blocks until a message is queued and takes it; runs a handler on a message, frees it and, when
// the handler set a status, runs the status mapping.
using MessageHandler = void (*)(Message_s* message);
Message_s* mainmsgTakeNext();
// How many messages wait to be taken.
size_t mainmsgPending();
// Takes the next message when one is queued, or returns null at once.
Message_s* mainmsgTryTakeNext();
void mainmsgDispatch(Message_s* message, MessageHandler handler = msgproc);

// Connection epochs: a new login or a stop during a login starts a new epoch, and the steps and
// end messages posted in an earlier one are stale (the state machine drops them).
uint32_t mainmsgEpoch();
void mainmsgNewEpoch();

// For the program's exit: waits at most timeoutMs until a connection in progress has ended (its
// loop has closed). True at once when no connection is up; false when the bound ran out.
bool mainmsgWaitConnectionEnded(int timeoutMs);

// Posts a message that counts as posted in `epoch` (a connection's close and end carry the epoch
// of the login that started the connection).
void mainmsgSendStamped(int type, int len, void* data, uint32_t epoch);

// The engine's end, before the program's: a stop (which cuts the step under way short), the
// connection's end, then the message thread's, all within boundMs; the knock's reply drain ends
// too. True when nothing of the engine runs any more. A termination signal runs it as well.
bool mainmsgShutdown(int boundMs);
// What the program's end gives the engine: the end of a connection.
extern const int kEngineShutdownMs;
