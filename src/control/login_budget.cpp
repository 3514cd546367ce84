// The login's step bounds, added up from the waits' own values.
#include "control/login_budget.h"

#include "access/sdp_mtls_worker.h"
#include "control/access_point_selection.h"
#include "control/httpdns.h"
#include "control/restful_client.h"
#include "control/slb_interface.h"
#include "dataplane/base/bounded_queue.h"
#include "dataplane/channel/secure_channel.h"
#include "dataplane/connection/transport.h"

namespace login_budget {

namespace {

// How long a wait goes on after a stop reached it: the Qt-network waits look at their cancel token
// every 20 ms, the knock and the libcurl requests wake at once; this leaves room for the request's
// own close.
constexpr int kStopReachMs = 1000;

// A reconnect first ends the previous connection: the transport's close waits for the channel's
// three queue workers (receive, send, channel read) and its reader, then the TUN reader, and gives
// the system time to release the TUN device; the ticks' requests still in flight are given up.
constexpr int kPreviousLoopMs = 3 * Transport::kQueueStopWaitMs + kChannelReaderStopWaitMs + kTunReaderStopWaitMs +
                                kTunReleaseMs + kStopReachMs;

// Access-point selection (1000): the customer's and the default domain's HTTP DNS lookups, each
// over every service address and followed by up to kLoadBalancersPerLookup load-balancer requests;
// at most one first authentication (knock, bundle download, knock, password grant); on the first
// selection of the process the exception report (a controller request and its retry).
constexpr int kLoadBalancersMs = kLoadBalancersPerLookup * kSlbTimeoutMs;
constexpr int kFirstAuthenticationMs = exchangeBoundMs(AUTH, true);
constexpr int kExceptionReportMs = (kRestRetries + 1) * kRestTimeoutMs;
constexpr int kSelectionMs = 2 * (kHttpDnsLookupBoundMs + kLoadBalancersMs) + kFirstAuthenticationMs + kExceptionReportMs;

// The second factor's code grant (1005), the refresh-token grant (1002) and the connecting request
// (1003): a knock each when the last one is older than a minute, then their attempts.
constexpr int kSecondFactorMs = exchangeBoundMs(AUTH2, false);
constexpr int kRefreshGrantMs = exchangeBoundMs(REAUTH, false);
constexpr int kConnectingMs = exchangeBoundMs(NEGOTIATE, false);

// The tunnel start (1004): the previous channel's stop, then the channel's handshakes.
constexpr int kTunnelSetUpMs = kChannelReaderStopWaitMs + kChannelHandshakeTries * kChannelHandshakeMs;
// After a stop during the tunnel start, how long the start waits for the cut-short set-up to end
// (its close releases the TUN device) before leaving the loop thread to end by itself.
constexpr int kStoppedSetUpMs = kTunReleaseMs + kStopReachMs;

constexpr int kLoginBudgetMs =
    kPreviousLoopMs + kSelectionMs + kSecondFactorMs + kRefreshGrantMs + kConnectingMs + kTunnelSetUpMs;

}  // namespace

int previousLoopMs() { return kPreviousLoopMs; }
int tunnelSetUpMs() { return kTunnelSetUpMs; }
int stoppedSetUpMs() { return kStoppedSetUpMs; }
int loginBudgetMs() { return kLoginBudgetMs; }

}  // namespace login_budget
