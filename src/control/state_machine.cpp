// The connection's state machine: one handler per engine message, each leaving a status that the
// message thread's mapping turns into the next step or a window message.
#include <unistd.h>

#include <cstring>
#include <string>

#include <log4cpp/Category.hh>

#include "access/error_log.h"
#include "access/sdp_mtls_worker.h"
#include "base/log.h"
#include "control/access_point_selection.h"
#include "control/connection_loop.h"
#include "control/login_budget.h"
#include "control/mainmsg.h"
#include "control/tolvar_connecting.h"
#include "control/tolvar_interface.h"
#include "control/tolvar_oauth.h"
#include "dataplane/base/config.h"
#include "dataplane/base/digest.h"
#include "dataplane/base/password_scrambling.h"
#include "dataplane/base/pop.h"
#include "dataplane/connection/transport.h"
#include "dataplane/tun/tun_device.h"

namespace {

// How long the tunnel start waits for the loop thread's set-up (channel handshake included), and
// how long a new login waits for the previous connection's loop to end.
const std::chrono::milliseconds kTunnelSetUpBound{login_budget::tunnelSetUpMs()};
const int kPreviousLoopBoundMs = login_budget::previousLoopMs();

// A stop (1022) that found a connection's loop: the window hears 1023 when that loop has ended.
bool stopAnswerOwed = false;

bool passwordTab() { return currentLoginType.load() == 0; }

// Steps and end messages of an earlier login or connection.
bool stale(const Message_s* message) {
  switch (message->type) {
    case MAINMSG_AUTH_CHECK:
    case MAINMSG_REAUTH:
    case MAINMSG_NEGOTIATE:
    case MAINMSG_SECOND_FACTOR:
    case MAINMSG_TUNNEL_START:
    case MAINMSG_TRANSPORT_CLOSED:
    case MAINMSG_LOOP_ENDED: return message->epoch != mainmsgEpoch();
    default: return false;
  }
}

// A reconnect: the previous connection's loop ends before the new login starts.
void endPreviousConnection() {
  if (!connectionLoopExists()) return;
  if (logger) logger->info("ending the previous connection before a new login");
  requestConnectionClose(CLOSE_USER_STOP);
  requestConnectionLoopStop();
  if (!joinConnectionLoop(kPreviousLoopBoundMs) && logger) logger->error("previous connection did not end in time");
  stopAnswerOwed = false;
}

void onSelect() {
  endPreviousConnection();
  mainmsgNewEpoch();
  exit_reason = EXIT_REASON_NONE;
  auth_err = AUTH_ERR_NONE;
  selectAccessPoint();
}

void onAuthCheck() {
  switch (auth_result) {
    case static_cast<int>(REST_SUCCESS):
      // On the SMS tab the SMS widget obtains the token itself: the machine rests here.
      if (passwordTab()) setwork_status(CONNECT_STATUS_AUTH_OK);
      return;
    case static_cast<int>(REST_TIMEOUT):
    case static_cast<int>(REST_SECRET_CODE_ERROR):
      auth_err = AUTH_ERR_FAILED;
      if (logger) logger->error("AUTH ERROR");
      break;
    case static_cast<int>(REST_USERFAULT):
      auth_err = AUTH_ERR_LOCATION;
      if (logger) logger->error("Location ERROR");
      break;
    case static_cast<int>(REST_VERCODE): {
      auth_err = AUTH_ERR_SECOND_FACTOR_REQUIRED;
      std::string method = "account+password+code";
      ErrorLogNs::UploadErrorLog::Instance()->setHdrAuthMethod(method);
      if (logger) logger->info("AUTH require twice");
      break;
    }
    case static_cast<int>(REST_MSG): auth_err = AUTH_ERR_SMS_LOGIN; break;
    default: break;
  }
  setwork_status(CONNECT_STATUS_AUTH_FAILED);
}

void onReauth() {
  if (SdpMtlsWorkerV2::Instance()->start(REAUTH) == SUCCESS) {
    setwork_status(CONNECT_STATUS_REAUTH_OK);
  } else {
    if (logger) logger->error("REAUTH ERROR");
    setwork_status(CONNECT_STATUS_REAUTH_FAILED);
  }
}

void onNegotiate() {
  TolvarConnectingIF record = makeConnectingRequest();
  auto worker = SdpMtlsWorkerV2::Instance();
  worker->setHttpParams(record.genReqBody());
  if (worker->start(NEGOTIATE) == SUCCESS) {
    const MtlsRes answer = worker->mtlsRes();
    // An answer that cannot be read leaves no tunnel to start.
    if (negotiateV2(answer.code, answer.resBody) == 1) {
      setwork_status(CONNECT_STATUS_NEGOTIATED);
      return;
    }
  }
  if (logger) logger->error("NEGOTIATION ERROR");
  setwork_status(CONNECT_STATUS_NEGOTIATION_FAILED);
}

void onTunnelStart() {
  tunnel_err = TUNNEL_ERR_NONE;
  transport_close_reason = 0;
  if (!transport_protocol_known(pop.transportProtocol)) {
    // Refused before anything is made: no channel would carry the tunnel.
    if (logger) logger->error("tunnel start: unknown \"transport_protocol\" \"%s\"", pop.transportProtocol.c_str());
    tunnel_err = TUNNEL_ERR_PROTOCOL;
    setwork_status(CONNECT_STATUS_TUNNEL_FAILED);
    return;
  }
  if (connectionLoopExists()) {
    // The previous connection's loop has not ended (a reconnect gave up waiting for it): no second
    // tunnel beside it.
    if (logger) logger->error("tunnel start while the previous connection's loop still runs");
    setwork_status(CONNECT_STATUS_TUNNEL_FAILED);
    return;
  }
  if (init_tun() != 1) {
    if (logger) logger->error("TUN INTERFACE ERROR");
    setwork_status(CONNECT_STATUS_TUNNEL_FAILED);
    return;
  }
  is_runfunc_end = false;
  if (startConnectionLoop(kTunnelSetUpBound)) {
    setwork_status(CONNECT_STATUS_CONNECTED);
    return;
  }
  // The failed set-up closed its transport; a TUN device it did not reach goes here.
  if (!connectionLoopExists() && fd_tun > 0) close_tun();
  setwork_status(CONNECT_STATUS_TUNNEL_FAILED);
}

void onSecondFactor(const Message_s* message) {
  if (!passwordTab()) return;
  const std::string user = configString("account") + "@" + configString("customer");
  std::string code = message->cmd ? std::string(message->cmd, static_cast<size_t>(message->len)) : std::string();
  std::string password;
  if (!code.empty() && (code.back() == '1' || code.back() == '0')) {
    const bool bySms = code.back() == '1';
    code.pop_back();
    password = get_clear_string(configString("password")) + "-" + (bySms ? code : md5(code));
  }
  TolvarOauthIF grant;
  grant.setReqClientId(CLIENT_ID);
  grant.setReqClientSecret(CLIENT_SECRET);
  grant.setReqGrantType("password");
  grant.setReqUsername(user);
  grant.setReqPassword(password);
  auto worker = SdpMtlsWorkerV2::Instance();
  worker->setHttpParams(grant.genReqBody());
  if (worker->start(AUTH2) == SUCCESS) {
    setwork_status(CONNECT_STATUS_AUTH_OK);
  } else {
    auth_err = AUTH_ERR_SECOND_FACTOR;
    if (logger) logger->error("AUTH 2th ERROR ");
    setwork_status(CONNECT_STATUS_AUTH_FAILED);
  }
}

void onTransportClosed(const Message_s* message) {
  int code = 0;
  if (message->len >= static_cast<int>(sizeof code) && message->cmd) std::memcpy(&code, message->cmd, sizeof code);
  if (logger) logger->info("close reason 0x%x", code);
  transport_close_reason = code;
  exit_reason = code == CLOSE_USER_STOP ? EXIT_REASON_DISCONNECTED : EXIT_REASON_FAILED;
  if (!connectionLoopExists()) {
    if (logger) logger->info("direct out the work!!");
    setwork_status(CONNECT_STATUS_STOPPED);
    return;
  }
  if (logger) logger->info("ready to close loop:1");
  // The loop thread stops the default-route reader, the timers and the loop itself.
  requestConnectionLoopStop();
  if (logger) logger->info("ready to close loop:2");
  setwork_status(CONNECT_STATUS_STOPPING);
}

// A stop while no tunnel runs cancels the login in progress: its queued steps become stale and
// the window hears that the connection ended.
void cancelLogin() {
  mainmsgNewEpoch();
  exit_reason = EXIT_REASON_DISCONNECTED;
  setwork_status(CONNECT_STATUS_STOPPED);
}

// Whether the existing loop is the current login's own (not one a reconnect left ending).
bool loopOfThisLogin() { return connectionLoopExists() && connectionLoopEpoch() == mainmsgEpoch(); }

// A loop a reconnect left behind is asked once more to end; its end is not the window's news.
void endEarlierLoop() {
  if (!connectionLoopExists()) return;
  requestConnectionClose(CLOSE_USER_STOP);
  requestConnectionLoopStop();
}

void onDisconnect() {
  if (!loopOfThisLogin()) {
    endEarlierLoop();
    cancelLogin();
    return;
  }
  exit_reason = EXIT_REASON_DISCONNECTED;
  stopAnswerOwed = true;
  requestConnectionClose(CLOSE_USER_STOP);
  setwork_status(CONNECT_STATUS_STOPPING);
}

void onAbort() {
  if (loopOfThisLogin()) {
    exit_reason = EXIT_REASON_DISCONNECTED;
    requestConnectionClose(CLOSE_ABORT);
  } else {
    endEarlierLoop();
    mainmsgNewEpoch();
  }
  setwork_status(CONNECT_STATUS_ABORTED);
}

void onLoopEnded() {
  // A set-up given up on was reported as a failed tunnel start (1015): its end is news to the
  // window only when a stop has been asked for since.
  const bool reported = connectionSetUpAbandoned() && !stopAnswerOwed;
  joinConnectionLoop(-1);
  stopAnswerOwed = false;
  if (reported) {
    if (logger) logger->info("the abandoned tunnel set-up has ended");
    return;
  }
  setwork_status(CONNECT_STATUS_STOPPED);
}

// The end of a loop whose login has been left behind (a reconnect gave up waiting for it): nothing
// for the window about that connection, but its loop is joined.
void onEarlierLoopEnded(const Message_s* message) {
  if (!connectionLoopExists() || connectionLoopEpoch() != message->epoch) return;
  joinConnectionLoop(-1);
  if (logger) logger->info("the previous connection's loop has ended");
}

}  // namespace

void msgproc(Message_s* message) {
  if (stale(message)) {
    if (logger) logger->debug("message %u of an ended login or connection dropped", message->type);
    if (message->type == MAINMSG_LOOP_ENDED) onEarlierLoopEnded(message);
    return;
  }
  switch (message->type) {
    case MAINMSG_SELECT: onSelect(); break;
    case MAINMSG_AUTH_CHECK: onAuthCheck(); break;
    case MAINMSG_REAUTH: onReauth(); break;
    case MAINMSG_NEGOTIATE: onNegotiate(); break;
    case MAINMSG_TUNNEL_START: onTunnelStart(); break;
    case MAINMSG_SECOND_FACTOR: onSecondFactor(message); break;
    case MAINMSG_TRANSPORT_CLOSED: onTransportClosed(message); break;
    case MAINMSG_ABORT: onAbort(); break;
    case MAINMSG_LOOP_ENDED: onLoopEnded(); break;
    case MAINMSG_DISCONNECT: onDisconnect(); break;
    default: break;  // no handler: dropped
  }
}
