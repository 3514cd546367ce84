// The login's waits added up (login_waits.h); the engine's headers stay out of the window's tests.
#include "support/login_waits.h"

#include <iterator>

#include "access/sdp_mtls_worker.h"
#include "access/sdp_task.h"
#include "control/access_point_selection.h"
#include "control/httpdns.h"
#include "control/restful_client.h"
#include "control/slb_interface.h"
#include "dataplane/base/bounded_queue.h"
#include "dataplane/channel/secure_channel.h"
#include "dataplane/connection/transport.h"
#include "edge_deployment.h"

namespace login_waits {

namespace {
// Every knock try waits out its full receive time-out, so tries times seconds, in milliseconds.
int knockMs() { return SdpTask::kTries * SdpTask::kReceiveTimeoutSeconds * 1000; }
}  // namespace

int previousLoopMs() {
  // Each of the three queue workers is waited for at the full queue stop wait, one after another.
  const int queueWorkers = 3;
  return queueWorkers * Transport::kQueueStopWaitMs + kChannelReaderStopWaitMs + kTunReaderStopWaitMs + kTunReleaseMs;
}

int tunnelSetUpMs() { return kChannelReaderStopWaitMs + kChannelHandshakeTries * kChannelHandshakeMs; }

int stoppedSetUpMs() { return kTunReleaseMs; }

int exchangeMs(uint8_t kind, bool afterInit) {
  // After init the knock comes twice with the certificate download between.
  const int knocks = afterInit ? knockMs() + kCertificateDownloadMs + knockMs() : knockMs();
  // Attempts are the retries plus the first try.
  const int attempts = requestRetries(static_cast<AuthType>(kind)) + 1;
  return knocks + attempts * kControllerAttemptMs;
}

int selectionMs() {
  // Every HTTP DNS server is asked in turn; the sum is doubled below for the two lookups.
  const int lookup = static_cast<int>(std::size(deployment::kHttpDnsServers)) * kHttpDnsRequestMs;
  const int loadBalancers = kLoadBalancersPerLookup * kSlbTimeoutMs;
  const int exceptionReport = (kRestRetries + 1) * kRestTimeoutMs;
  return 2 * (lookup + loadBalancers) + exchangeMs(AUTH, true) + exceptionReport;
}

int loginMs() {
  return previousLoopMs() + selectionMs() + exchangeMs(AUTH2, false) + exchangeMs(REAUTH, false) +
         exchangeMs(NEGOTIATE, false) + tunnelSetUpMs();
}

}  // namespace login_waits
