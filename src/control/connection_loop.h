// The connection's loop thread and its timers: the transport's set-up, the token refresh, the
// access-policy update, the heartbeat, and the loop's orderly end (the transport's own KCP clock
// included). Each connection runs on a loop of its own, which is closed only after every handle on
// it has been closed and the transport's pool work has finished.
#pragma once

#include <chrono>
#include <cstdint>

#include <uv.h>

// Timer periods in milliseconds (first tick, then repeat). Tests shorten them.
struct ConnectionTimerPeriods {
  uint64_t refreshFirst = 10000;
  uint64_t refreshRepeat = 300000;
  uint64_t policyFirst = 1000;
  uint64_t policyRepeat = 60000;
  uint64_t heartbeatFirst = 1000;
  uint64_t heartbeatRepeat = 1000;
};
void setConnectionTimerPeriods(const ConnectionTimerPeriods& periods);
ConnectionTimerPeriods connectionTimerPeriods();

// The transport's set-up that the loop thread runs: init_transport, unless a test puts another in
// its place (null restores it).
using TransportSetUp = int (*)(uv_loop_t* loop);
void setTransportSetUp(TransportSetUp setUp);

// ---- the message thread's side ----

// Starts the loop thread for the connection described by `pop` and waits at most `bound` for its
// set-up; a stop (the calling thread's cancel token) cuts the channel's handshake short and ends
// the wait soon after. True when the transport came up (the timers then run). On false the loop
// thread has already cleaned up, or (bound exceeded) will clean up by itself once its set-up
// returns.
bool startConnectionLoop(std::chrono::milliseconds bound);
// Whether a loop thread exists (started and not yet joined).
bool connectionLoopExists();
// The epoch of the login that started the existing loop (0 without one): its close and end
// messages carry it.
uint32_t connectionLoopEpoch();
// Whether the existing loop's starter gave up waiting for its set-up (the window then heard of a
// failed tunnel start while the loop thread went on to its end).
bool connectionSetUpAbandoned();
// Asks the loop thread to close the transport with `code` when it is still up (the transport then
// posts its close message); does nothing without a loop.
void requestConnectionClose(int code);
// Asks the running loop to stop its timers and the default-route reader and to end; callable from
// any thread, does nothing without a loop.
void requestConnectionLoopStop();
// Waits at most timeoutMs for the loop thread to end, then joins it and forgets the connection.
// True when no loop thread remains.
bool joinConnectionLoop(int timeoutMs);
// Waits at most timeoutMs until no loop runs; true at once when none does.
bool waitConnectionLoopEnded(int timeoutMs);

// ---- the loop thread and its timers ----

void uvrunfunc(void* loop);
void init_task(uv_loop_t* loop);
// Loop-thread only.
void stop_token_refresh_timer();
void stop_acl_update_timer();
void stop_transport_heartbeat();
void token_refresh_timer_handler(uv_timer_t* timer);
void acl_update_timer_handler(uv_timer_t* timer);
// Thread bodies of the timer ticks.
void token_refresh(void* arg);
void acl_update(void* arg);

// Number of access-policy updates finished in the current connection.
int first_acl_update_count();
