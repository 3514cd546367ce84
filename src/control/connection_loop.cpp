#include "control/connection_loop.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <log4cpp/Category.hh>

#include "access/cancel_token.h"
#include "access/sdp_mtls_worker.h"
#include "access/secret_mask.h"
#include "base/console_line.h"
#include "base/log.h"
#include "base/thread_entry.h"
#include "base/thread_name.h"
#include "control/access_policy_rules.h"
#include "control/app_acceleration.h"
#include "control/login_budget.h"
#include "control/mainmsg.h"
#include "control/pop_candidates.h"
#include "control/tolvar_access_policies.h"
#include "control/tolvar_interface.h"
#include "dataplane/base/config.h"
#include "dataplane/channel/dtls_client.h"
#include "dataplane/channel/tls_client.h"
#include "dataplane/connection/heartbeat.h"
#include "dataplane/connection/transport.h"
#include "dataplane/routes/acl_rules.h"
#include "dataplane/routes/tunnel_routes.h"

uv_timer_t token_refresh_timer;
uv_timer_t acl_update_timer;
uv_timer_t transport_heartbeat_timer;

namespace {

std::mutex periodsMutex;
ConnectionTimerPeriods periods;
std::atomic<TransportSetUp> transportSetUp{init_transport};
std::atomic<int> first_acl_update{0};

// The tunnel start looks for its set-up's result, and for a stop, this often; after a stop it waits
// this long for the cut-short set-up to end before it leaves the loop thread to end by itself.
constexpr std::chrono::milliseconds kSetUpLookSlice{20};
const std::chrono::milliseconds kStoppedSetUpWait{login_budget::stoppedSetUpMs()};

// One tick's worker thread: a tick starts one only when the previous one has finished. Its
// controller calls honour `cancel`, which the connection's end raises.
struct TickThread {
  std::thread thread;
  std::atomic<bool> running{false};

  void start(const char* name, void (*body)(void*), CancelToken* cancel) {
    if (running) {
      if (logger) logger->debug("%s: the previous tick is still at work, this one is skipped", name);
      return;
    }
    if (thread.joinable()) thread.join();
    running = true;
    // Runs on the loop thread: a thread that cannot be started skips this tick.
    runStepGuarded(name, [&] {
      thread = std::thread([this, name, body, cancel] {
        CancelScope scope(cancel);
        // A failed tick is logged; the next tick tries again.
        runThreadGuarded(name, [body] { body(nullptr); }, [] {});
        running = false;
      });
    }, [this] { running = false; });
  }
  void join() {
    if (thread.joinable()) thread.join();
  }
};

// The policy update installs routes and rules only while its connection runs: a tick thread that
// outlives the stop finds this cleared.
std::mutex policyInstallMutex;
bool policiesInstallable = false;

// One connection's loop and the handles the loop thread owns besides the timers, and the threads
// of its ticks.
struct LoopConnection {
  uv_loop_t uvLoop{};
  uv_async_t control{};  // wakes the loop thread for requests from other threads
  std::thread thread;
  std::promise<bool> setUp;
  uint32_t epoch = 0;  // the connection's: its close and end messages carry it
  // Raised at the connection's end: the tick threads' requests give up at once.
  CancelToken ticksCancel;
  TickThread refreshTick;
  TickThread policyTick;

  // Guards the two fields below, the sends on `control`, and the set-up's result: the loop thread
  // gives the result and the starter gives up waiting under it, so that both agree on which
  // happened first.
  std::mutex controlMutex;
  bool controlOpen = false;
  bool abandoned = false;  // the starter stopped waiting for the set-up
  std::atomic<bool> stopRequested{false};
  std::atomic<int> closeCode{0};  // a transport close asked for by another thread
};

// The message thread's connection; the loop thread gets its own pointer at start.
LoopConnection* current = nullptr;

std::mutex endMutex;
std::condition_variable endChanged;
bool loopRunning = false;

void setLoopRunning(bool running) {
  {
    std::lock_guard lock(endMutex);
    loopRunning = running;
  }
  endChanged.notify_all();
}

uv_handle_t* handle(void* h) { return reinterpret_cast<uv_handle_t*>(h); }

void closeIfOpen(void* h) {
  if (!uv_is_closing(handle(h))) uv_close(handle(h), nullptr);
}

// Loop thread: stops the timers and closes every handle of ours, and whatever handle the
// transport still holds on this loop (its KCP clock); the loop then ends once the transport's
// close has closed its own handle and its pool work has finished.
void closeConnectionHandles(LoopConnection* c) {
  stop_transport_heartbeat();
  stop_token_refresh_timer();
  stop_acl_update_timer();
  for (void* timer : {static_cast<void*>(&token_refresh_timer), static_cast<void*>(&acl_update_timer),
                      static_cast<void*>(&transport_heartbeat_timer)}) {
    closeIfOpen(timer);
  }
  transport_loop_closing();
  std::lock_guard lock(c->controlMutex);
  if (c->controlOpen) {
    uv_close(handle(&c->control), nullptr);
    c->controlOpen = false;
  }
}

void onControl(uv_async_t* async) {
  auto* c = static_cast<LoopConnection*>(async->data);
  const int code = c->closeCode.exchange(0);
  if (code != 0) {
    // The connection ends: a tick due meanwhile (the close takes a while) starts no request, and a
    // tick's request under way gives up.
    stop_token_refresh_timer();
    stop_acl_update_timer();
    c->ticksCancel.raise();
    if (transport_connection_up()) transport_error_close(code);
  }
  if (!c->stopRequested) return;
  // A transport still up is closed first (this posts its close message as usual), whether its
  // channel still runs or not.
  if (transport_connection_up()) transport_error_close(CLOSE_USER_STOP);
  closeConnectionHandles(c);
}

// Loop thread, after an unexpected error in one of the loop's callbacks: the connection ends as a
// transport failure ends it (the window hears the close, then the loop's end).
void failConnection(LoopConnection* c) {
  c->stopRequested = true;
  transport_error_close(CLOSE_ABORT);
  closeConnectionHandles(c);
}

// Runs the loop until every handle is closed (the stop request closes ours, the transport's close
// its own) and the transport's pool work has completed. A callback that throws fails the
// connection and the loop runs on to finish the closes, a bounded number of times.
void runUntilClosed(LoopConnection* c) {
  constexpr int kTries = 3;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    if (runStepGuarded("Connection loop", [c] { uv_run(&c->uvLoop, UV_RUN_DEFAULT); }, [c] { failConnection(c); }))
      return;
  }
  if (logger) logger->error("connection loop kept failing after %d tries: left as it is", kTries);
}

void initTimers(LoopConnection* c) {
  for (uv_timer_t* timer : {&token_refresh_timer, &acl_update_timer, &transport_heartbeat_timer}) {
    uv_timer_init(&c->uvLoop, timer);
    timer->data = c;
  }
}

// What a connection leaves in the system besides its TUN device: the policy routes through it,
// the host route to the access point, the rules. The ticks still at work give up their requests
// first.
void withdrawPolicies(LoopConnection* c) {
  {
    std::lock_guard lock(policyInstallMutex);
    policiesInstallable = false;
  }
  c->ticksCancel.raise();
  c->refreshTick.join();
  c->policyTick.join();
  std::vector<PacketFilterRule*> none;
  updatePacketFilterRules(&none);
  clearTunnelRoutes();
}

}  // namespace

void setConnectionTimerPeriods(const ConnectionTimerPeriods& value) {
  std::lock_guard lock(periodsMutex);
  periods = value;
}

ConnectionTimerPeriods connectionTimerPeriods() {
  std::lock_guard lock(periodsMutex);
  return periods;
}

void setTransportSetUp(TransportSetUp setUp) { transportSetUp = setUp != nullptr ? setUp : init_transport; }

int first_acl_update_count() { return first_acl_update.load(); }

// ---- loop thread ----

void init_task(uv_loop_t* l) {
  (void)l;
  first_acl_update = 0;
  {
    std::lock_guard lock(policyInstallMutex);
    policiesInstallable = true;
  }
  const ConnectionTimerPeriods p = connectionTimerPeriods();
  uv_timer_start(&token_refresh_timer, token_refresh_timer_handler, p.refreshFirst, p.refreshRepeat);
  uv_timer_start(&acl_update_timer, acl_update_timer_handler, p.policyFirst, p.policyRepeat);
  uv_timer_start(&transport_heartbeat_timer, transport_heartbeat, p.heartbeatFirst, p.heartbeatRepeat);
  if (pop.enableAppAcceleration) acl_default_update_begin();
}

void stop_token_refresh_timer() { uv_timer_stop(&token_refresh_timer); }
void stop_acl_update_timer() { uv_timer_stop(&acl_update_timer); }
void stop_transport_heartbeat() { uv_timer_stop(&transport_heartbeat_timer); }

void token_refresh_timer_handler(uv_timer_t* timer) {
  auto* c = static_cast<LoopConnection*>(timer->data);
  c->refreshTick.start("Token refresh", token_refresh, &c->ticksCancel);
}
void acl_update_timer_handler(uv_timer_t* timer) {
  auto* c = static_cast<LoopConnection*>(timer->data);
  c->policyTick.start("Access policy update", acl_update, &c->ticksCancel);
}

void token_refresh(void*) {
  auto worker = SdpMtlsWorkerV2::Instance();
  const bool first = worker->start(REAUTH) == SUCCESS;
  if (!first) {
    if (logger) logger->error("REAUTH ERROR");
    if (worker->start(REAUTH) != SUCCESS && logger) logger->error("AUTH ERROR");
  }
  consoleLine(stdout, log4cpp::Priority::INFO,
              first ? "reauthhhhhhhhhhhhhhhhhhhhh  success\n" : "reauthhhhhhhhhhhhhhhhhhhhh  failed\n");
}

void acl_update(void*) {
  PolicyTunnelView view;
  std::string url;
  {
    // The fields the connecting step left; the access point under the selection's lock, the token
    // through the worker's.
    TolvarAccessPoliciesIF probe;
    url = controllerBaseUrl() + probe.getUrl() + "?access_token=" + SdpMtlsWorkerV2::currentAccessToken();
    view = {pop.dns1, pop.dns2, pop.serverIp, pop.tunnelCidr};
  }
  TolvarAccessPoliciesIF record;
  record.setUrl(url);
  if (logger) logger->info("acl_update url = :%s", secret_mask::maskUrl(url).c_str());
  callTolvarIF(record);
  if (!record.isResSuccess()) {
    if (logger) logger->crit("first_update_ERR %d", first_acl_update.load());
  } else {
    std::vector<PacketFilterRule*> rules = buildPolicyRules(record.getResTolvarAccessPolicies(), view);
    std::vector<TunnelRoute*> routes = buildPolicyRoutes(record.getResTolvarAccessPolicies(), view);
    std::lock_guard lock(policyInstallMutex);
    if (policiesInstallable) {
      updateTunnelRoute(&routes);
      updatePacketFilterRules(&rules);
    } else {
      if (logger) logger->info("access policies arrived after the connection ended: not installed");
      freePolicyRules(rules);
      freePolicyRoutes(routes);
    }
  }
  ++first_acl_update;
}

void uvrunfunc(void* arg) {
  const ScopedThreadName name("edge-conn-loop");
  auto* c = static_cast<LoopConnection*>(arg);
  uv_loop_t* l = &c->uvLoop;
  if (multithreading) ::setenv("UV_THREADPOOL_SIZE", "16", 1);
  initTimers(c);
  // The transport's close reaches the state machine as this connection's.
  const uint32_t epoch = c->epoch;
  transport_set_closed_handler([epoch](int code) {
    mainmsgSendStamped(MAINMSG_TRANSPORT_CLOSED, sizeof code, &code, epoch);
  });
  {
    std::lock_guard lock(c->controlMutex);
    uv_async_init(l, &c->control, onControl);
    c->control.data = c;
    c->controlOpen = true;
  }
  bool up = false;
  runStepGuarded("Connection set-up", [l, &up] {
    // Whatever a previous connection left up is stopped first.
    DtlsClient::Instance()->stop();
    TlsClient::Instance()->stop();
    is_transport_init_success = transportSetUp.load()(l) == 1;
    up = is_transport_init_success;
    if (up) init_task(l);
  }, [] {
    // A set-up that failed is reported by its result alone, as a channel that never came up.
    is_transport_init_success = false;
    transport_error_close(CLOSE_CHANNEL_INIT_FAILED);
  });

  bool abandoned = false;
  is_runfunc_end = true;
  {
    std::lock_guard lock(c->controlMutex);
    abandoned = c->abandoned;
    c->setUp.set_value(up);
  }
  if (!up || abandoned) {
    runStepGuarded("Connection set-up", [c, abandoned] {
      c->stopRequested = true;
      if (abandoned && transport_connection_up()) transport_error_close(CLOSE_USER_STOP);
      closeConnectionHandles(c);
    }, [c] { failConnection(c); });
  }

  runUntilClosed(c);
  if (logger) logger->info("out of the loop!");

  runStepGuarded("Connection end", [c, l] {
    acl_default_update_stop();
    withdrawPolicies(c);
    uv_run(l, UV_RUN_DEFAULT);
    if (uv_loop_close(l) != 0 && logger) logger->error("connection loop still busy at close");
  }, [] {});
  if (logger) logger->info("send to work out!");
  // A set-up that failed while its starter waited is reported and joined by the starter. Every
  // other loop announces its end, a set-up the starter gave up on included: until then the
  // connection exists, and a stop asked for meanwhile is answered when it ends. The end is posted
  // before the loop counts as ended, so that whoever waits for that finds the message queued.
  if (up || abandoned) mainmsgSendStamped(MAINMSG_LOOP_ENDED, 0, nullptr, c->epoch);
  setLoopRunning(false);
}

// ---- message thread ----

bool startConnectionLoop(std::chrono::milliseconds bound) {
  if (current != nullptr) return false;
  current = new LoopConnection();
  current->epoch = mainmsgEpoch();
  uv_loop_init(&current->uvLoop);
  loop = &current->uvLoop;
  std::future<bool> setUp = current->setUp.get_future();
  setLoopRunning(true);
  current->thread = std::thread(uvrunfunc, current);
  m_thread = &current->thread;

  // Waits for the set-up's result in short slices: a stop cuts the channel's handshake short (the
  // abort acts on a handshake under way, so it is repeated until the set-up has ended) and waits
  // only a little longer.
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + bound;
  bool stopped = false;
  while (setUp.wait_for(kSetUpLookSlice) != std::future_status::ready) {
    if (!stopped && cancelRequested()) {
      stopped = true;
      deadline = std::min(deadline, Clock::now() + kStoppedSetUpWait);
      if (logger) logger->info("stop during the transport set-up: the channel's handshake is cut short");
    }
    if (stopped) transport_abort_set_up();
    if (Clock::now() < deadline) continue;
    std::lock_guard lock(current->controlMutex);
    // The result may have come since: the loop thread gives it under this lock.
    if (setUp.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      current->abandoned = true;
      if (logger) logger->error(stopped ? "transport set-up left to end by itself after a stop"
                                        : "transport set-up did not finish in time");
      return false;  // the loop thread ends by itself and posts its end
    }
    break;
  }
  const bool up = setUp.get();
  if (!up) joinConnectionLoop(-1);
  return up;
}

bool connectionLoopExists() { return current != nullptr; }

uint32_t connectionLoopEpoch() { return current != nullptr ? current->epoch : 0; }

bool connectionSetUpAbandoned() {
  LoopConnection* c = current;
  if (c == nullptr) return false;
  std::lock_guard lock(c->controlMutex);
  return c->abandoned;
}

void requestConnectionLoopStop() {
  LoopConnection* c = current;
  if (c == nullptr) return;
  c->stopRequested = true;
  std::lock_guard lock(c->controlMutex);
  if (c->controlOpen) uv_async_send(&c->control);
}

void requestConnectionClose(int code) {
  LoopConnection* c = current;
  if (c == nullptr) return;
  c->closeCode = code;
  std::lock_guard lock(c->controlMutex);
  if (c->controlOpen) uv_async_send(&c->control);
}

bool waitConnectionLoopEnded(int timeoutMs) {
  std::unique_lock lock(endMutex);
  return endChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                             [] { return !loopRunning; });
}

bool joinConnectionLoop(int timeoutMs) {
  if (current == nullptr) return true;
  if (timeoutMs >= 0 && !waitConnectionLoopEnded(timeoutMs)) return false;
  if (current->thread.joinable()) current->thread.join();
  delete current;
  current = nullptr;
  loop = nullptr;
  m_thread = nullptr;
  return true;
}
