// Message 1000's selection across two network namespaces: the client in one, the whole local
// access service (HTTP DNS, load balancer, knock, certificate download, controller, exception
// reports) at the deployment's service address in the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../access/access_test_support.h"
#include "access/error_log.h"
#include "access/sdp_mtls_worker.h"
#include "control/access_point_selection.h"
#include "control/exception_file.h"
#include "control/mainmsg.h"
#include "control/pop_candidates.h"
#include "control/slb_interface.h"
#include "control/tolvar_interface.h"
#include "dataplane/base/digest.h"
#include "dataplane/base/password_scrambling.h"
#include "support/netns.h"

namespace {

using access_test::json;

// Host of the password tab's lookup. The settings hold " corp " with spaces, yet this host and the
// "load_balancer:corp" step carry the id without them.
const std::string kCustomerDomain = std::string("corp.") + deployment::kPopDomain;
// Host of the SMS tab's lookup, built from "tab2_customer" in the same way.
const std::string kSmsCustomerDomain = std::string("smsco.") + deployment::kPopDomain;

// Each test gets a fresh access-point service in the server namespace and reset selection globals;
// the selection itself runs in the client namespace through select().
class SelectionE2eTest : public testing::Test {
 protected:
  void SetUp() override {
    EDGE_REQUIRE_NAMESPACES();
    access_test::ServiceNamespaces namespaces;
    client = std::move(namespaces.client);
    server = std::move(namespaces.server);
    std::vector<std::string> args = access_test::accessPointArgs();
    // Port 8000 is the knock port the tests expect whenever the address comes from the settings or
    // the built-in table.
    args.insert(args.end(), {"--port", "8000", "--lb-port", std::to_string(kSlbPort), "--exception-port",
                             std::to_string(kExceptionReportPort), "--edge-domain", deployment::kAuthDomain});
    const std::vector<std::string> httpDns = access_test::httpDnsArgs();
    args.insert(args.end(), httpDns.begin(), httpDns.end());
    // The service binds the deployment's service address inside the server namespace; a test runs
    // only once it reports ready, and otherwise its output is shown.
    service = std::make_unique<edge_test::ServiceProcess>(
        access_test::role("access-point", args, server->name(), deployment::kServiceAddress));
    ASSERT_TRUE(service->waitReady()) << service->output();

    // The selection works on process-wide globals, so the chosen access point, the candidate list,
    // the SDP flags and the cloud-record log are reset here to keep one test's result out of the
    // next.
    pop = Pop();
    replacePopCandidates({});
    SdpTask::setFinished(false, false, false);
    ErrorLogNs::UploadErrorLog::Instance()->clear();
    // Login type 0 is the password tab; firstTime false keeps the exception report off unless a
    // test turns it on.
    currentLoginType = 0;
    firstTime = false;
    // No test expects -1, so a selection that never writes auth_result cannot pass.
    auth_result = -1;
    clearConfig();
    // Each tab has its own enterprise id: the selection takes the one of the tab it runs for.
    std::string account = "bob", customer = " corp ", smsCustomer = " smsco ", password = get_encrypt_string("s3cret");
    setConfigItem("account", account.data(), 0, 0);
    setConfigItem("customer", customer.data(), 0, 0);
    setConfigItem("tab2_customer", smsCustomer.data(), 0, 0);
    // The password is stored in the form get_encrypt_string returns.
    setConfigItem("password", password.data(), 0, 0);
    std::string accountId = deployment::kHttpDnsAccountId, secret = deployment::kHttpDnsSecret;
    // Without the HTTP DNS account id and secret no lookup leaves the machine; with them the walk
    // begins at the lookup.
    setConfigItem("aliyun_httpdns_account_id", accountId.data(), 0, 0);
    setConfigItem("aliyun_httpdns_secret", secret.data(), 0, 0);
  }
  void TearDown() override {
    currentLoginType = 0;
    replacePopCandidates({});  // the list owns its records until the next selection
    // Deleting the file keeps one report test's leftover from being sent by a later test that sets
    // firstTime.
    std::remove(exceptionFilePath().c_str());
  }

  void select() {
    // Runs synchronously in the client namespace, so the globals checked after select() hold this
    // selection's outcome.
    edge_test::runInNetNs(*client, [] { selectAccessPoint(); });
  }
  void script(const std::string& role, const std::string& command) {
    // command is a list of JSON members without braces; e.g. "status":500 for role load_balancer
    // becomes {"cmd":"respond","role":"load_balancer","status":500}.
    ASSERT_TRUE(service->command(json(R"({"cmd":"respond","role":")" + role + "\"," + command + "}"))) << command;
  }
  std::vector<Json::Value> records(const std::string& role, size_t atLeast = 0) {
    // atLeast waits for that many records of the role, since the service's records reach the test
    // after the selection has returned.
    return access_test::recordsOf(*service, role, atLeast);
  }
  // The steps of the selection as the service saw them (knocks folded into "knock").
  std::vector<std::string> steps() {
    // Only repeats in a row are folded: four lookups of one host give one "httpdns:<host>", while
    // the two knocks around the certificate download stay two steps.
    std::vector<std::string> order;
    for (const Json::Value& record : service->records()) {
      std::string role = record["role"].asString();
      // Lookups and load-balancer requests are told apart by host and enterprise id, so a move to
      // the default domain shows as a new step.
      if (role == "httpdns") role += ":" + record["host"].asString();
      if (role == "load_balancer") role += ":" + record["enterprise"].asString();
      if (order.empty() || order.back() != role) order.push_back(role);
    }
    return order;
  }
  // One load-balancer edge as JSON with negotiation port 8443; e.g. edge(8001) gives the service
  // address with "sdpudp_port":8001 and the deployment's auth and mTLS domains.
  static std::string edge(int knockPort, const std::string& ip = deployment::kServiceAddress) {
    return R"({"ip":")" + ip + R"(","port":8443,"sdpudp_port":)" + std::to_string(knockPort) +
           R"(,"domain":")" + deployment::kAuthDomain + R"(","mtls_domain":")" + deployment::kMtlsDomain + "\"}";
  }
  void writeExceptionFile(const std::string& text) {
    // Binary mode writes the text byte for byte, so the report body can be compared with it
    // unchanged.
    std::ofstream(exceptionFilePath(), std::ios::binary) << text;
  }
  static bool exceptionFileExists() { return std::ifstream(exceptionFilePath()).good(); }

  std::unique_ptr<edge_test::NetNs> client;
  std::unique_ptr<edge_test::NetNs> server;
  std::unique_ptr<edge_test::ServiceProcess> service;
};

// With nothing scripted every role answers with success, and the password tab authenticates at the
// first edge.
TEST_F(SelectionE2eTest, PasswordTabWalksHttpDnsThenLoadBalancerThenAuthenticates) {
  select();
  EXPECT_EQ(auth_result, 0);
  EXPECT_EQ(cur_connect_status, CONNECT_STATUS_SELECTED);
  // Waits for the controller's record before steps() reads the record list.
  records("controller", 1);
  // Knock, certificate download, then a second knock before the controller.
  EXPECT_EQ(steps(), (std::vector<std::string>{"httpdns:" + kCustomerDomain, "load_balancer:corp", "knock", "certdl",
                                               "knock", "controller"}));

  const auto lookups = records("httpdns");
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_TRUE(lookups[0]["signature_ok"].asBool());
  EXPECT_TRUE(lookups[0]["account_ok"].asBool());
  EXPECT_FALSE(lookups[0]["expired"].asBool());
  const auto balancer = records("load_balancer");
  ASSERT_EQ(balancer.size(), 1u);
  // The head must match these bytes exactly, port 18443 and the header order included.
  EXPECT_EQ(balancer[0]["raw"].asString(),
            std::string("GET /corp/provider_edges HTTP/1.1\r\nHost: ") + deployment::kServiceAddress +
                ":18443\r\nContent-Length: 0\r\nAccept:application/json\r\nUser-Agent:Mongoose-HttpClient/6.18\r\n\r\n");
  EXPECT_EQ(pop.popIp, deployment::kServiceAddress);
  // The negotiation port comes from the edge the load balancer returned, which points at the
  // service's controller.
  EXPECT_EQ(pop.negotiationPort, service->port("controller")) << "the edge's port";
  EXPECT_EQ(pop.accessToken, "access-1");
  const auto candidates = popCandidatesCopy();
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].auth_domain, deployment::kAuthDomain);
  // popVector ends holding only the exception report address.
  EXPECT_EQ(popVector, (std::vector<std::string>{deployment::kExceptionReportAddress}));

  // The cloud records of the lookup and the load-balancer request.
  const auto dns = access_test::cloudRecordsOf("HTTPDNS");
  // One HTTPDNS cloud record per lookup; its result lists the address the load balancer is then
  // asked at.
  ASSERT_EQ(dns.size(), 1u);
  EXPECT_EQ(dns[0].content["status"].asString(), "success");
  EXPECT_EQ(dns[0].content["domainName"].asString(), kCustomerDomain);
  EXPECT_EQ(dns[0].content["result"]["ips"][0].asString(), deployment::kServiceAddress);
  const auto slbRes = access_test::cloudRecordsOf("SLB_RES");
  ASSERT_EQ(slbRes.size(), 1u);
  // A 200 answer is logged at INFO level, unlike the ERROR a dropped connection gives.
  EXPECT_EQ(slbRes[0].level, "INFO");
  EXPECT_EQ(slbRes[0].content["code"].asInt(), 200);
  EXPECT_EQ(access_test::cloudRecordsOf("SLB_REQ").size(), 1u);
}

// A "pop_ip" in the settings skips lookup and load balancer; the fixed ports 8443 and 8000 and the
// deployment's domains complete the access point.
TEST_F(SelectionE2eTest, PopIpInTheSettingsAsksNoLookupAndNoLoadBalancer) {
  std::string address = deployment::kServiceAddress;
  setConfigItem("pop_ip", address.data(), 0, 0);
  select();
  EXPECT_EQ(auth_result, 0);
  records("controller", 1);
  EXPECT_EQ(steps(), (std::vector<std::string>{"knock", "certdl", "knock", "controller"}));
  EXPECT_EQ(pop.popIp, address);
  EXPECT_EQ(pop.negotiationPort, 8443);
  EXPECT_EQ(pop.knockPort, 8000);
  EXPECT_EQ(pop.auth_domain, deployment::kAuthDomain);
  EXPECT_EQ(pop.mtlsDomain, deployment::kMtlsDomain);
  const auto knocks = records("knock");
  ASSERT_FALSE(knocks.empty());
  // The first knock's body must carry this marker text.
  EXPECT_NE(knocks[0]["body_text"].asString().find("Va-zizidero"), std::string::npos);
}

// A 403 from the token request ends the selection with that status as its result.
TEST_F(SelectionE2eTest, SecondFactorAnswerStopsTheWalk) {
  script("controller", R"("path":"/oauth/token","status":403,"json":{"error":"second_factor","error_description":"E010"})");
  select();
  EXPECT_EQ(auth_result, 403);
  EXPECT_EQ(pop.popIp, deployment::kServiceAddress);
  records("controller", 1);
  // One lookup and one load-balancer request: the walk does not move on to the default domain.
  EXPECT_EQ(records("httpdns").size(), 1u) << "the default domain is not asked";
  EXPECT_EQ(records("load_balancer").size(), 1u);
}

// Two edges, the first refused at the token request with 401: the second edge is never tried.
TEST_F(SelectionE2eTest, FailedFirstEdgeStopsTheWalkAndKeepsEveryCandidate) {
  script("load_balancer", R"("edges":[)" + edge(8000) + "," + edge(8001) + "]");
  script("controller", R"("path":"/oauth/token","status":401,"json":{"error":"invalid_client","error_description":"E001"})");
  select();
  EXPECT_EQ(auth_result, 7);
  records("controller", 1);
  EXPECT_EQ(records("httpdns").size(), 1u);
  // Both edges stay in the candidate list although the walk stopped at the first.
  EXPECT_EQ(popCandidatesCopy().size(), 2u);
}

TEST_F(SelectionE2eTest, WhenEveryLoadBalancerFailsTheBuiltInAccessPointIsTried) {
  // The customer's load balancer closes without an answer, the default one answers 500.
  script("load_balancer", R"("drop":true,"times":1)");
  // The drop carries "times":1, so it takes only the first request and this 500 is left for the
  // next one.
  script("load_balancer", R"("status":500)");
  select();
  EXPECT_EQ(auth_result, 0);
  records("controller", 1);
  // After both load balancers fail, the walk reaches the built-in access point, whose knock and
  // controller steps follow.
  EXPECT_EQ(steps(), (std::vector<std::string>{"httpdns:" + kCustomerDomain, "load_balancer:corp",
                                               std::string("httpdns:") + deployment::kPopDomain, "load_balancer:default",
                                               "knock", "certdl", "knock", "controller"}));
  // The chosen address is the built-in table's row for the default domain, with knock port 8000.
  EXPECT_EQ(pop.popIp, builtInPopAddress(deployment::kPopDomain));
  EXPECT_EQ(pop.knockPort, 8000);
  // On the password tab the built-in access point adds no candidate.
  EXPECT_TRUE(popCandidatesCopy().empty());
  const auto slbRes = access_test::cloudRecordsOf("SLB_RES");
  ASSERT_EQ(slbRes.size(), 2u);
  // The dropped connection is logged as ERROR with code 0, the 500 with its code.
  EXPECT_EQ(slbRes[0].level, "ERROR");
  EXPECT_EQ(slbRes[0].content["code"].asInt(), 0);
  EXPECT_EQ(slbRes[1].content["code"].asInt(), 500);
}

// The customer's lookup gives nothing at any of the four service addresses (the first of them
// silent in the last case, the others empty): the default domain is looked up next.
TEST_F(SelectionE2eTest, EmptyOrFailedLookupTakesTheDefaultDomain) {
  struct Case {
    std::string answer;        // at every service address, or at the first one when `firstOnly`
    bool firstOnly;
    std::vector<std::string> cloudStatuses;  // of the customer's lookups (a time-out leaves none)
  };
  // An empty list everywhere, a 500 everywhere, or silence at the first address and empty lists
  // after it.
  const Case cases[] = {{R"("ips":[])", false, {"success", "success", "success", "success"}},
                        {R"("status":500)", false, {"failed", "failed", "failed", "failed"}},
                        {R"("silence":true)", true, {"success", "success", "success"}}};
  const std::string firstAddress = deployment::kHttpDnsServers[0];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // Counting records from before reads only this case's, whatever earlier cases left.
    ASSERT_TRUE(service->command(json(R"({"cmd":"reset"})")));
    ErrorLogNs::UploadErrorLog::Instance()->clear();
    const size_t before = service->records().size();
    if (c.firstOnly) {
      // The first script answers only the first address; the second gives the other asks for the
      // customer's domain an empty list.
      script("httpdns", R"("domain":")" + kCustomerDomain + R"(","address":")" + firstAddress + "\"," + c.answer);
      script("httpdns", R"("domain":")" + kCustomerDomain + R"(","ips":[])");
    } else {
      script("httpdns", R"("domain":")" + kCustomerDomain + "\"," + c.answer);
    }
    select();
    EXPECT_EQ(auth_result, 0);
    std::vector<std::string> asked;
    for (size_t i = before; i < service->records().size(); ++i) {
      const Json::Value record = service->records()[i];
      if (record["role"].asString() == "httpdns") asked.push_back(record["host"].asString());
      if (record["role"].asString() == "load_balancer") asked.push_back("lb:" + record["enterprise"].asString());
    }
    // All four addresses are asked for the customer's domain, then the default domain once and its
    // load balancer; the customer's load balancer is never asked since no address came back.
    EXPECT_EQ(asked, (std::vector<std::string>{kCustomerDomain, kCustomerDomain, kCustomerDomain, kCustomerDomain,
                                               deployment::kPopDomain, "lb:default"}));
    std::vector<std::string> statuses;
    for (const auto& record : access_test::cloudRecordsOf("HTTPDNS")) {
      if (record.content["domainName"].asString() == kCustomerDomain)
        statuses.push_back(record.content["status"].asString());
    }
    EXPECT_EQ(statuses, c.cloudStatuses);
  }
}

// The first service address answers late with an error, the second refuses at once, the third gives
// the addresses: the walk stops there, each request signed with a fresh expiry time.
TEST_F(SelectionE2eTest, HttpDnsWalkGoesOnToTheNextServiceAddressWithAFreshTime) {
  const auto address = [](int i) { return std::string(deployment::kHttpDnsServers[i]); };
  // A 500 after 1.1 seconds at the first address, then a 403 at once at the second.
  script("httpdns", R"("address":")" + address(0) + R"(","status":500,"delay":1.1)");
  script("httpdns", R"("address":")" + address(1) + R"(","status":403,"json":{"code":"Refused"})");
  select();
  EXPECT_EQ(auth_result, 0);
  const auto lookups = records("httpdns", 3);
  // The third address answers with addresses, so the walk stops before the fourth.
  ASSERT_EQ(lookups.size(), 3u) << "the fourth address is not asked";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lookups[i]["address"].asString(), address(i));
    EXPECT_EQ(lookups[i]["host"].asString(), kCustomerDomain);
    EXPECT_TRUE(lookups[i]["signature_ok"].asBool()) << i;
  }
  // The first answer came after more than a second: the later requests' t was taken anew.
  EXPECT_GT(std::stoll(lookups[2]["t"].asString()), std::stoll(lookups[0]["t"].asString()));
  EXPECT_EQ(pop.popIp, deployment::kServiceAddress);
}

// Login type 2 is the SMS tab, which only collects candidates and signals its end.
TEST_F(SelectionE2eTest, SmsTabCollectsCandidatesAndAlwaysSignalsItsEnd) {
  currentLoginType = 2;
  // Two edges, the second at another address with knock port 8002.
  script("load_balancer", R"("edges":[)" + edge(8000) + "," + edge(8002, "10.77.0.9") + "]");
  replacePopCandidates({Pop{"192.0.2.1"}});  // left from an earlier selection
  select();
  bool gotCandidates = false;
  // A zero wait suffices: select() returns only after the end has been signalled.
  ASSERT_TRUE(waitSmsSelectionEnd(std::chrono::seconds(0), &gotCandidates));
  EXPECT_TRUE(gotCandidates);
  EXPECT_TRUE(getEnd.load());
  EXPECT_EQ(auth_result, 5);
  // The service's records reach the test through its output after the answers: wait for the last.
  EXPECT_EQ(records("load_balancer", 2).size(), 2u) << "5 never stops the walk";
  EXPECT_TRUE(records("knock").empty()) << "the SMS tab only collects";
  // The SMS tab asks the customer's and then the default domain's load balancer, and appends the
  // built-in access point.
  EXPECT_EQ(steps(), (std::vector<std::string>{"httpdns:" + kSmsCustomerDomain, "load_balancer:smsco",
                                               std::string("httpdns:") + deployment::kPopDomain, "load_balancer:default"}))
      << "the SMS tab's enterprise id";
  auto candidates = popCandidatesCopy();
  // Two edges in answer order, then the built-in access point; the stale entry is gone.
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0].popIp, deployment::kServiceAddress);
  EXPECT_EQ(candidates[1].popIp, "10.77.0.9");
  EXPECT_EQ(candidates[1].knockPort, 8002);
  EXPECT_EQ(candidates[2].popIp, builtInPopAddress(deployment::kPopDomain));
  EXPECT_EQ(candidates[2].knockPort, 8000);

  // No load balancer at all: only the built-in access point, nothing of before.
  script("httpdns", R"("ips":[])");
  // Every lookup answers with an empty list, so no load balancer is asked.
  select();
  ASSERT_TRUE(waitSmsSelectionEnd(std::chrono::seconds(0), &gotCandidates));
  EXPECT_TRUE(gotCandidates);
  candidates = popCandidatesCopy();
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].popIp, builtInPopAddress(deployment::kPopDomain));

  // The address from the settings replaces the list too.
  std::string address = "10.77.0.7";
  // The settings address skips lookups and replaces the list with that one address, negotiation
  // port 8443.
  setConfigItem("pop_ip", address.data(), 0, 0);
  select();
  ASSERT_TRUE(waitSmsSelectionEnd(std::chrono::seconds(0), &gotCandidates));
  candidates = popCandidatesCopy();
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].popIp, address);
  EXPECT_EQ(candidates[0].negotiationPort, 8443);
  EXPECT_EQ(auth_result, 5);
}

// The user changes the login tab while the selection waits for HTTP DNS: the selection goes on as
// the tab it began on asks (its enterprise id, authentication or only candidates).
TEST_F(SelectionE2eTest, TabChangedMidSelectionKeepsTheTabItBeganOn) {
  struct Case {
    int startTab, laterTab;
    std::string domain, balancer;
    int result;
    bool knocks;
  } cases[] = {{0, 2, kCustomerDomain, "load_balancer:corp", 0, true},
               {2, 0, kSmsCustomerDomain, "load_balancer:smsco", 5, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.startTab);
    ASSERT_TRUE(service->command(json(R"({"cmd":"reset"})")));
    const size_t before = service->records().size();
    // The first lookup waits one second, time enough to change the tab while it is in flight.
    script("httpdns", R"("delay":1.0,"times":1)");
    currentLoginType = c.startTab;
    // The selection runs on its own thread so the tab can be changed under it.
    std::thread selection([this] { select(); });
    // The change comes once the lookup has reached the service and waits for its answer.
    EXPECT_EQ(service->waitForRecords(before + 1, std::chrono::seconds(10)).size(), before + 1);
    currentLoginType = c.laterTab;
    // Joined before any check, so the globals hold the finished selection.
    selection.join();
    EXPECT_EQ(auth_result, c.result);
    const std::vector<Json::Value> all = service->records();
    const std::vector<Json::Value> mine(all.begin() + static_cast<long>(before), all.end());
    ASSERT_FALSE(mine.empty());
    // The first record is the lookup, whose host shows the start tab's enterprise id.
    EXPECT_EQ(mine[0]["host"].asString(), c.domain);
    bool knocked = false, balancerAsked = false;
    for (const Json::Value& record : mine) {
      knocked |= record["role"].asString() == "knock";
      balancerAsked |= "load_balancer:" + record["enterprise"].asString() == c.balancer;
    }
    EXPECT_TRUE(balancerAsked);
    // Knocks happen only when the selection began on the password tab.
    EXPECT_EQ(knocked, c.knocks);
    // Only a selection begun on the SMS tab is waited on for its end.
    if (c.startTab != 0) {
      bool gotCandidates = false;
      EXPECT_TRUE(waitSmsSelectionEnd(std::chrono::seconds(0), &gotCandidates));
    }
  }
}

// The exception file is sent at a selection with firstTime set and removed only after a 2xx
// answer.
TEST_F(SelectionE2eTest, StoredExceptionRecordsAreSentOnceAndDeletedAfterAcceptance) {
  const std::string records_text = R"([{"errorCode":"E003","errorMessage":"x","popIp":"10.0.0.1"}])";
  writeExceptionFile(records_text);
  std::string address = deployment::kServiceAddress;
  setConfigItem("pop_ip", address.data(), 0, 0);
  // Only with firstTime set does the selection report, and it clears the flag.
  firstTime = true;
  select();
  auto reports = records("exception_report", 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["method"].asString(), "POST");
  // The file's text is posted byte for byte.
  EXPECT_EQ(reports[0]["body"].asString(), records_text);
  EXPECT_EQ(access_test::headerOf(reports[0], "Content-Type"), "application/json");
  EXPECT_FALSE(exceptionFileExists());
  EXPECT_FALSE(firstTime);

  // Any 2xx is an acceptance.
  writeExceptionFile(records_text);
  // A 204 with an empty body still counts as acceptance.
  script("exception_report", R"("status":204,"body":"")");
  firstTime = true;
  select();
  EXPECT_EQ(records("exception_report", 2).size(), 2u);
  EXPECT_FALSE(exceptionFileExists());

  // Only the first selection of the process reports.
  writeExceptionFile(records_text);
  // firstTime was cleared by the last selection, so this one does not report and the file stays.
  select();
  // Waiting for the third controller record makes sure this selection finished before the report
  // count is read.
  records("controller", 3);
  EXPECT_EQ(records("exception_report").size(), 2u);
  EXPECT_TRUE(exceptionFileExists());
}

// A 500 to the report gives one retry, and the file is then kept.
TEST_F(SelectionE2eTest, RefusedExceptionReportKeepsTheFile) {
  writeExceptionFile("[]");
  script("exception_report", R"("status":500)");
  firstTime = true;
  // With empty lookup answers the selection ends at the built-in access point.
  script("httpdns", R"("ips":[])");  // the selection's own outcome does not matter
  select();
  EXPECT_EQ(records("exception_report", 2).size(), 2u) << "one attempt and its retry";
  EXPECT_TRUE(exceptionFileExists());

  // No file: nothing is sent.
  std::remove(exceptionFilePath().c_str());
  // firstTime set but no file: no report request goes out.
  firstTime = true;
  select();
  EXPECT_EQ(records("exception_report").size(), 2u);
}

}  // namespace
