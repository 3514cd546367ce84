#include "control/access_point_selection.h"

#include <log4cpp/Category.hh>

#include <cstdio>
#include <mutex>
#include <vector>

#include "access/cancel_token.h"
#include "access/sdp_mtls_worker.h"
#include "base/log.h"
#include "control/exception_report.h"
#include "control/httpdns.h"
#include "control/mainmsg.h"
#include "control/pop_candidates.h"
#include "control/slb_interface.h"
#include "control/tolvar_exception_if.h"
#include "control/tolvar_interface.h"
#include "dataplane/base/config.h"
#include "edge_deployment.h"

namespace {

// An access point named in the settings or built in: fixed ports and the customer name its
// controller knows the client by.
constexpr uint16_t kDirectNegotiationPort = 8443;
constexpr uint16_t kDirectKnockPort = 8000;
constexpr const char* kDirectCustomer = "Va-zizidero";

struct BuiltInPop {
  const char* domain;
  const char* address;
};
constexpr BuiltInPop kBuiltInPops[] = {
    {deployment::kDevPopDomain, deployment::kDevPopAddress},
    {deployment::kPopDomain, deployment::kProdPopAddress},
};

// Sends one record to the controller over Qt Network, one controller call at a time.
void sendControllerRecord(REST_IF& record) { callTolvarIF(record); }

// The SMS tab waits for the end of its selection: this signals it on every way out.
class SmsSelectionSignal {
 public:
  explicit SmsSelectionSignal(bool active) : active_(active) {
    if (active_) smsSelectionStarted();
  }
  ~SmsSelectionSignal() { end(false); }
  SmsSelectionSignal(const SmsSelectionSignal&) = delete;
  SmsSelectionSignal& operator=(const SmsSelectionSignal&) = delete;
  void end(bool gotCandidates) {
    if (active_) smsSelectionEnded(gotCandidates);
    active_ = false;
  }

 private:
  bool active_;
};

Pop directCandidate(const std::string& address) {
  Pop candidate;
  candidate.popIp = address;
  candidate.negotiationPort = kDirectNegotiationPort;
  candidate.knockPort = kDirectKnockPort;
  candidate.mtlsDomain = deployment::kMtlsDomain;
  candidate.auth_domain = deployment::kAuthDomain;
  return candidate;
}

void appendCandidate(const Pop& candidate) {
  std::lock_guard lock(popMutex());
  m_popVector.push_back(new Pop(candidate));
}

// The first authentication on an access point named in the settings or built in, and its result
// as the selection reports it.
int authDirect(const std::string& address, const std::string& edgeDomain) {
  ResSlbProviderEdge edge;
  edge.setIp(address);
  edge.setPort(kDirectNegotiationPort);
  edge.setSdpPort(kDirectKnockPort);
  edge.setDomain(edgeDomain);
  edge.setMtlsDomain(deployment::kMtlsDomain);
  auto worker = SdpMtlsWorkerV2::Instance();
  worker->smsSwitch(false);
  worker->init(&edge, kDirectCustomer);
  switch (worker->start(AUTH)) {
    case SUCCESS:
      setPopAccessPoint(directCandidate(address));
      return REST_SUCCESS;
    case TIMEOUT:
      return REST_TIMEOUT;
    case CODE_AUTH:
      setPopAccessPoint(directCandidate(address));
      return REST_VERCODE;
    case LOCKED:
      return REST_USERFAULT;
    default:
      return REST_SECRET_CODE_ERROR;
  }
}

bool stopsWalk(int result) {
  return result == static_cast<int>(REST_SUCCESS) || result == static_cast<int>(REST_VERCODE) ||
         result == static_cast<int>(REST_SECRET_CODE_ERROR);
}

// Asks every load balancer of `domain` in turn; true when one of them ended the walk.
bool walkLoadBalancers(std::string domain, const std::string& customer, bool collectOnly, const char* emptyLine,
                       const std::string& authLine) {
  std::vector<std::string> addresses;
  getSlbVector(domain, addresses);
  if (addresses.empty()) {
    logger->warn("%s", emptyLine);
    return false;
  }
  logger->info("%s", authLine.c_str());
  int asked = 0;
  for (std::string& address : addresses) {
    if (cancelRequested()) return false;
    if (asked++ == kLoadBalancersPerLookup) {
      logger->warn("%zu load balancers offered: only the first %d are asked", addresses.size(),
                   kLoadBalancersPerLookup);
      break;
    }
    auth_result = authPopVector(address, customer, collectOnly);
    if (stopsWalk(auth_result)) return true;
  }
  return false;
}

}  // namespace

int takeBuiltInAccessPoint(const std::string& popDomain, bool collectOnly) {
  logger->info("----------- auth on e -----------");
  const std::string address = builtInPopAddress(popDomain);
  if (address.empty()) {
    // Knocking an empty address would only time out: this is a selection that found nothing.
    logger->error("no built-in access point for %s", popDomain.c_str());
    return REST_TIMEOUT;
  }
  if (collectOnly) {
    appendCandidate(directCandidate(address));
    return REST_MSG;
  }
  return authDirect(address, deployment::kMtlsDomain);
}

std::string builtInPopAddress(const std::string& popDomain) {
  for (const BuiltInPop& row : kBuiltInPops)
    if (popDomain == row.domain) return row.address;
  return std::string();
}

void selectAccessPoint() {
  popVector.clear();
  const bool collectOnly = currentLoginType.load() != 0;  // the tab as it was when the step began
  SmsSelectionSignal smsSignal(collectOnly);
  // Candidates of an earlier selection never mix with this one's.
  replacePopCandidates({});

  std::string customer = configString(collectOnly ? "tab2_customer" : "customer");
  removeBlank(customer);

  if (configHas("pop_ip")) {
    const std::string address = configString("pop_ip");
    if (collectOnly) {
      appendCandidate(directCandidate(address));
      auth_result = REST_MSG;
    } else {
      auth_result = authDirect(address, deployment::kAuthDomain);
    }
  } else {
    auth_result = REST_TIMEOUT;
    bool walking = !walkLoadBalancers(customer + "." + popDomain_name, customer, collectOnly, "customer SLB is Empty!",
                                      "----------- auth on " + customer + " -------------");
    if (walking && !cancelRequested())
      walking = !walkLoadBalancers(popDomain_name, "default", collectOnly, "SLB is Empty!",
                                   "----------- auth on default -----------");
    if (walking && !cancelRequested()) auth_result = takeBuiltInAccessPoint(popDomain_name, collectOnly);
    if (collectOnly) auth_result = popCandidatesCopy().empty() ? REST_TIMEOUT : REST_MSG;
  }

  smsSignal.end(auth_result == static_cast<int>(REST_MSG));
  const bool succeeded = auth_result == static_cast<int>(REST_SUCCESS) || auth_result == static_cast<int>(REST_VERCODE);
  if (auth_result != static_cast<int>(REST_MSG) && !succeeded) {
    logger->error("AUTH ERROR");
  }
  popVector.push_back(deployment::kExceptionReportAddress);
  setwork_status(CONNECT_STATUS_SELECTED);
  // A selection a stop cut short leaves the report to the next one.
  if (firstTime && !cancelRequested()) {
    firstTime = false;
    reportException();
  }
}

void reportException() {
  if (popVector.empty()) return;
  // The records go to the deployment's report address only, whatever access point was chosen.
  sendExceptionRecords([](const std::string& records) {
    TolvarExceptionIF record;
    record.setUrl("https://" + std::string(deployment::kExceptionReportAddress) + ":" +
                  std::to_string(kExceptionReportPort) + record.getUrl());
    record.setBody(records);
    sendControllerRecord(record);
    return record.isResSuccess();
  });
}
