// The pieces of the access-point selection that need no network namespace: request bytes and
// signatures, answer parsing, the built-in table, and the load-balancer client against a local
// load balancer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../access/access_test_support.h"
#include "access/cancel_token.h"
#include "control/access_point_selection.h"
#include "control/httpdns.h"
#include "control/mainmsg.h"
#include "control/pop_candidates.h"
#include "control/slb_interface.h"
#include "control/tolvar_exception_if.h"
#include "dataplane/base/digest.h"

namespace {

using access_test::json;

// Per these cases only a leading GET or POST is swapped; HEAD and buffers shorter than a method
// word stay as they are.
TEST(SetHttpMethod, ReplacesOnlyTheLeadingMethodWord) {
  struct Case {
    std::string buffer, method, expected;
  };
  const Case cases[] = {
      {"GET /a HTTP/1.1\r\n", "PUT", "PUT /a HTTP/1.1\r\n"},
      {"POST /a HTTP/1.1\r\n", "PUT", "PUT /a HTTP/1.1\r\n"},
      {"POST /a HTTP/1.1\r\n", "DELETE", "DELETE /a HTTP/1.1\r\n"},
      {"HEAD /a HTTP/1.1\r\n", "PUT", "HEAD /a HTTP/1.1\r\n"},
      {"GE", "PUT", "GE"},
      {"", "PUT", ""},
  };
  for (const Case& c : cases) {
    std::string buffer = c.buffer;
    setHttpMethod(buffer, c.method);
    EXPECT_EQ(buffer, c.expected) << c.buffer;
  }
}

TEST(HttpDnsLookup, UrlIsSignedOverDomainSecretAndExpiry) {
  // s is the MD5 of domain, secret and expiry joined with hyphens, e.g.
  // "corp.pop.edge.test-k3y-1700003600"; the account id is the path's first segment and sign_d its
  // second.
  const std::string url = httpDnsLookupUrl("203.0.113.5", "100000", "k3y", "corp.pop.edge.test", 1700003600);
  EXPECT_EQ(url, "https://203.0.113.5/100000/sign_d?host=corp.pop.edge.test&t=1700003600&s=" +
                     md5("corp.pop.edge.test-k3y-1700003600"));
  // A customer's text stays inside the host value.
  const std::string hostile = httpDnsLookupUrl("203.0.113.5", "100000", "k3y", "a&t=1#x/y.pop", 5);
  // &, =, # and / are percent-encoded in the query while the signature is taken over the raw text.
  EXPECT_NE(hostile.find("host=a%26t%3D1%23x%2Fy.pop&t=5&s=" + md5("a&t=1#x/y.pop-k3y-5")), std::string::npos)
      << hostile;
}

TEST(HttpDnsLookup, AnswerAddressesKeepOrderAndOnlyIpv4Literals) {
  std::vector<std::string> addresses;
  // Addresses come back in the answer's order.
  EXPECT_TRUE(HDNSIFAgency::parseAddresses(R"({"host":"d","ips":["10.0.0.1","10.0.0.2"],"ttl":60})", addresses));
  EXPECT_EQ(addresses, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));

  addresses.clear();
  // Numbers, host names, empty strings, ports, IPv6 and objects are dropped; only a bare dotted
  // IPv4 address is kept.
  EXPECT_TRUE(HDNSIFAgency::parseAddresses(
      R"({"ips":[7,"evil.example/x?","10.0.0.3","","10.0.0.4:80","::1",{"a":1}]})", addresses));
  EXPECT_EQ(addresses, (std::vector<std::string>{"10.0.0.3"}));

  // No address, whether ips is empty, not an array or absent, or the body is not a JSON object.
  for (const char* body : {R"({"ips":[]})", R"({"ips":"10.0.0.1"})", R"({"host":"d"})", "[]", "not json", ""}) {
    addresses.clear();
    HDNSIFAgency::parseAddresses(body, addresses);
    EXPECT_TRUE(addresses.empty()) << body;
  }
  // True when an "ips" list was found, even an empty one; false when there is none.
  EXPECT_TRUE(HDNSIFAgency::parseAddresses(R"({"ips":[]})", addresses)) << "an empty list is still an answer";
  EXPECT_FALSE(HDNSIFAgency::parseAddresses(R"({"host":"d"})", addresses));
}

TEST(LoadBalancerAnswer, EdgesInAnswerOrder) {
  SlbProviderEdgesIF record;
  // source_ip is joined with dots from an array of four strings or numbers; a plain string or an
  // empty array gives "". Ports keep their low 16 bits: 70000 - 65536 = 4464, and 65536 gives 0.
  record.parseResBody(R"([
    {"ip":"10.1.0.1","port":8443,"sdpudp_port":8000,"domain":"a.edge.test","mtls_domain":"m.edge.test",
     "source_ip":["10","1","2","3"]},
    {"ip":"10.1.0.2","port":70000,"sdpudp_port":65536,"domain":"b.edge.test","mtls_domain":"",
     "source_ip":[10,1,2,4]},
    {"ip":"10.1.0.3","source_ip":[]},
    {"ip":"10.1.0.4","port":-1,"sdpudp_port":"80","source_ip":"10.1.2.3"}
  ])");
  const auto& edges = record.getResSlbProviderEdges();
  ASSERT_EQ(edges.size(), 4u);
  EXPECT_EQ(edges[0]->getIp(), "10.1.0.1");
  EXPECT_EQ(edges[0]->getPort(), 8443);
  EXPECT_EQ(edges[0]->getSdpPort(), 8000);
  EXPECT_EQ(edges[0]->getDomain(), "a.edge.test");
  EXPECT_EQ(edges[0]->getMtlsDomain(), "m.edge.test");
  EXPECT_EQ(edges[0]->getSrcIpAddr(), "10.1.2.3");
  EXPECT_EQ(edges[1]->getPort(), 4464) << "low 16 bits";
  EXPECT_EQ(edges[1]->getSdpPort(), 0);
  EXPECT_EQ(edges[1]->getSrcIpAddr(), "10.1.2.4");
  EXPECT_EQ(edges[2]->getSrcIpAddr(), "");
  EXPECT_EQ(edges[2]->getPort(), 0);
  EXPECT_EQ(edges[2]->getDomain(), "");
  EXPECT_EQ(edges[3]->getSdpPort(), 0) << "a port given as text is no port";
  EXPECT_EQ(edges[3]->getSrcIpAddr(), "");
}

TEST(LoadBalancerAnswer, UnusableEdgesAndBodiesAddNothing) {
  SlbProviderEdgesIF record;
  record.parseResBody(R"([
    "10.1.0.9", 5, null,
    {"ip":"evil.example/x","port":1},
    {"ip":"10.1.0.5/../x","port":1},
    {"ip":"10.1.0.6","domain":"a.edge.test/evil?"},
    {"ip":"10.1.0.7","mtls_domain":"m edge"},
    {"ip":"10.1.0.8","domain":"ok.edge.test"}
  ])");
  ASSERT_EQ(record.getResSlbProviderEdges().size(), 1u);
  EXPECT_EQ(record.getResSlbProviderEdges()[0]->getIp(), "10.1.0.8");
  // A body that is not an array, or an empty one, yields no edge.
  for (const char* body : {"{}", "{\"ip\":\"10.1.0.1\"}", "not json", "", "[]"}) {
    SlbProviderEdgesIF other;
    other.parseResBody(body);
    EXPECT_TRUE(other.getResSlbProviderEdges().empty()) << body;
  }
}

TEST(LoadBalancerRequest, HeadIsTheEmbeddedClientsBytes) {
  SlbProviderEdgesIF record;
  record.setUrl("https://10.77.0.2:18443/corp/provider_edges");
  // Request line from the method and the URL's path, Host from the URL, Content-Length from the
  // body, then fixed Accept and User-Agent headers.
  EXPECT_EQ(slbRequestHead(record, ""),
            "GET /corp/provider_edges HTTP/1.1\r\nHost: 10.77.0.2:18443\r\nContent-Length: 0\r\n"
            "Accept:application/json\r\nUser-Agent:Mongoose-HttpClient/6.18\r\n\r\n");
  record.setMethod("PUT");
  EXPECT_EQ(slbRequestHead(record, "").substr(0, 28), "PUT /corp/provider_edges HTT");
  record.setMethod("POST");
  // The "{}" body gives Content-Length 2.
  EXPECT_EQ(slbRequestHead(record, "{}"),
            "POST /corp/provider_edges HTTP/1.1\r\nHost: 10.77.0.2:18443\r\nContent-Length: 2\r\n"
            "Accept:application/json\r\nUser-Agent:Mongoose-HttpClient/6.18\r\n\r\n");
}

// authPopVector sends only to an address literal and percent-encodes the enterprise id into the
// path.
TEST(LoadBalancerRequest, OnlyAddressLiteralsAreAskedAndTheCustomerIsEncoded) {
  ErrorLogNs::UploadErrorLog::Instance()->clear();
  Pop stale;
  stale.popIp = "192.0.2.1";
  replacePopCandidates({stale});
  std::string hostile = "evil.example/x?";
  // A host name is refused before any request: REST_TIMEOUT, no SLB_REQ record, and the stale
  // candidate is dropped.
  EXPECT_EQ(authPopVector(hostile, "corp", false), static_cast<int>(REST_TIMEOUT));
  EXPECT_TRUE(access_test::cloudRecordsOf("SLB_REQ").empty()) << "no request";
  EXPECT_TRUE(popCandidatesCopy().empty());

  // Nothing listens there: refused at once, and the candidates stay empty.
  std::string loopback = "127.0.0.1";
  EXPECT_EQ(authPopVector(loopback, "a/b c?d", false), static_cast<int>(REST_TIMEOUT));
  const auto requests = access_test::cloudRecordsOf("SLB_REQ");
  ASSERT_EQ(requests.size(), 1u);
  // "a/b c?d" becomes "a%2Fb%20c%3Fd", so it stays one path segment.
  EXPECT_EQ(requests[0].content["url"].asString(), "https://127.0.0.1:18443/a%2Fb%20c%3Fd/provider_edges");
  const auto answers = access_test::cloudRecordsOf("SLB_RES");
  ASSERT_EQ(answers.size(), 1u);
  // A refused connection is logged as ERROR with code 0.
  EXPECT_EQ(answers[0].level, "ERROR");
  EXPECT_EQ(answers[0].content["code"].asInt(), 0);
  EXPECT_EQ(answers[0].content["status"].asString(), "connected");
  EXPECT_NE(access_test::logFileText().find("SLB Interface Error Connecting: 111"), std::string::npos);
  EXPECT_TRUE(popCandidatesCopy().empty());
}

// A request a stop cut short reports nothing of its own: its request record stays, no answer
// record follows, and the candidates are left empty.
TEST(LoadBalancerRequest, StopWritesNoAnswerRecord) {
  ErrorLogNs::UploadErrorLog::Instance()->clear();
  Pop stale;
  stale.popIp = "192.0.2.1";
  replacePopCandidates({stale});
  CancelToken token;
  // With the token raised inside this scope, the call below is stopped before any answer.
  CancelScope scope(&token);
  token.raise();
  std::string loopback = "127.0.0.1";
  EXPECT_EQ(authPopVector(loopback, "corp", false), static_cast<int>(REST_TIMEOUT));
  EXPECT_EQ(access_test::cloudRecordsOf("SLB_REQ").size(), 1u);
  EXPECT_TRUE(access_test::cloudRecordsOf("SLB_RES").empty());
  EXPECT_NE(access_test::logFileText().find("load balancer request ended by a stop"), std::string::npos);
  EXPECT_TRUE(popCandidatesCopy().empty());
}

TEST(ExceptionRecord, PostsItsBodyUnchangedWithJsonHeaders) {
  TolvarExceptionIF record;
  // A fresh record has the report path, POST and JSON headers; its body is empty until setBody.
  EXPECT_EQ(record.getUrl(), "/client/error_logs");
  EXPECT_EQ(record.getMethod(), "POST");
  EXPECT_EQ(record.genHeaders(), "Content-Type:application/json\r\nAccept:application/json\r\n");
  EXPECT_EQ(record.genReqBody(), "");
  record.setBody("[{\"errorCode\":\"E003\"}]\n");
  // The body is returned unchanged, trailing newline included.
  EXPECT_EQ(record.genReqBody(), "[{\"errorCode\":\"E003\"}]\n");
}

TEST(BuiltInAccessPoint, RowByDomainAndNoneForAnUnknownOne) {
  // The table is keyed by domain; unknown and empty domains give "".
  EXPECT_EQ(builtInPopAddress(deployment::kPopDomain), deployment::kProdPopAddress);
  EXPECT_EQ(builtInPopAddress(deployment::kDevPopDomain), deployment::kDevPopAddress);
  EXPECT_EQ(builtInPopAddress("other.pop.example"), "");
  EXPECT_EQ(builtInPopAddress(""), "");
}

TEST(BuiltInAccessPoint, NoRowIsASelectionFailureNotAKnock) {
  replacePopCandidates({});
  // An unknown domain gives REST_TIMEOUT whatever the flag, and adds no candidate.
  EXPECT_EQ(takeBuiltInAccessPoint("other.pop.example", false), static_cast<int>(REST_TIMEOUT));
  EXPECT_EQ(takeBuiltInAccessPoint("other.pop.example", true), static_cast<int>(REST_TIMEOUT));
  EXPECT_TRUE(popCandidatesCopy().empty());

  // A known domain with true gives REST_MSG and one candidate with ports 8443 and 8000 and the
  // deployment's domains.
  EXPECT_EQ(takeBuiltInAccessPoint(deployment::kPopDomain, true), static_cast<int>(REST_MSG));
  const auto candidates = popCandidatesCopy();
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].popIp, deployment::kProdPopAddress);
  EXPECT_EQ(candidates[0].negotiationPort, 8443);
  EXPECT_EQ(candidates[0].knockPort, 8000);
  EXPECT_EQ(candidates[0].mtlsDomain, deployment::kMtlsDomain);
  EXPECT_EQ(candidates[0].auth_domain, deployment::kAuthDomain);
  // Leaves the candidate list empty for later tests.
  replacePopCandidates({});
}

// Without the lookup's settings no request leaves the machine: the SMS tab's walk falls straight
// through to the built-in access point.
TEST(SmsTabSelection, EndsWithFreshCandidatesAndSignalsItsEnd) {
  // clearConfig removes the HTTP DNS settings, so no lookup is made.
  clearConfig();
  firstTime = false;
  currentLoginType = 2;
  Pop stale;
  stale.popIp = "192.0.2.1";
  // Two stale entries, both replaced by the fresh list.
  replacePopCandidates({stale, stale});
  selectAccessPoint();
  // Reset at once so a failing assertion below cannot leave the SMS tab set for later tests.
  currentLoginType = 0;
  bool gotCandidates = false;
  // Zero wait: the end was signalled before selectAccessPoint returned.
  ASSERT_TRUE(waitSmsSelectionEnd(std::chrono::milliseconds(0), &gotCandidates));
  EXPECT_TRUE(gotCandidates);
  EXPECT_TRUE(getEnd.load());
  EXPECT_EQ(auth_result, static_cast<int>(REST_MSG));
  EXPECT_EQ(cur_connect_status, CONNECT_STATUS_SELECTED);
  // popVector holds only the exception report address here too.
  EXPECT_EQ(popVector, (std::vector<std::string>{deployment::kExceptionReportAddress}));
  const auto candidates = popCandidatesCopy();
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].popIp, deployment::kProdPopAddress);
  replacePopCandidates({});
}

TEST(HostNames, OnlyLettersDigitsAndHyphensBetweenDots) {
  // Labels of letters, digits and hyphens between single dots; no empty label, no hyphen at a
  // label's ends, nothing else.
  for (const char* good : {"a", "pop.edge.test", "x-1.EDGE.test"}) EXPECT_TRUE(isHostName(good)) << good;
  for (const char* bad : {"", ".a", "a.", "a..b", "-a.b", "a-.b", "a/b", "a b", "a:80", "a?x", "a@b", "a%2e"})
    EXPECT_FALSE(isHostName(bad)) << bad;
}

// The load-balancer client against a local load balancer.
class LoadBalancerClientTest : public testing::Test {
 protected:
  void SetUp() override {
    // A load balancer answering with one edge.
    service = std::make_unique<edge_test::ServiceProcess>(access_test::role(
        "load-balancer", {"--edges", R"([{"ip":"10.9.0.1","port":8443,"sdpudp_port":8000,"domain":"a.edge.test"}])"}));
    ASSERT_TRUE(service->waitReady()) << service->output();
    record.setUrl("https://127.0.0.1:" + std::to_string(service->port()) + "/corp/provider_edges");
    // Retry 0: each call makes exactly one request.
    record.setRetry(0);
    record.setTimeout(5000);
  }
  // Waits for atLeast records, since they reach the test after callSlbIF returns.
  std::vector<Json::Value> requests(size_t atLeast) { return access_test::recordsOf(*service, "load_balancer", atLeast); }
  void script(const std::string& command) { ASSERT_TRUE(service->command(json(command))) << command; }

  std::unique_ptr<edge_test::ServiceProcess> service;
  SlbProviderEdgesIF record;
};

TEST_F(LoadBalancerClientTest, SendsExactlyTheHeadAndReadsTheEdges) {
  // One call; the result code and edge list come from the answer.
  callSlbIF(record);
  EXPECT_TRUE(record.isResSuccess());
  EXPECT_FALSE(record.isSocketTimeout());
  EXPECT_EQ(record.getResCode(), 200);
  EXPECT_EQ(record.getExitFlag(), 0);
  ASSERT_EQ(record.getResSlbProviderEdges().size(), 1u);
  EXPECT_EQ(record.getResSlbProviderEdges()[0]->getIp(), "10.9.0.1");
  const auto seen = requests(1);
  ASSERT_EQ(seen.size(), 1u);
  // The bytes the service saw equal slbRequestHead for this record and an empty body.
  EXPECT_EQ(seen[0]["raw"].asString(), slbRequestHead(record, ""));
  // The enterprise id is read from the URL path.
  EXPECT_EQ(seen[0]["enterprise"].asString(), "corp");
}

TEST_F(LoadBalancerClientTest, OtherMethodGoesOutAsThatMethod) {
  record.setMethod("PUT");
  callSlbIF(record);
  const auto seen = requests(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"].asString(), "PUT");
  EXPECT_EQ(seen[0]["raw"].asString(), slbRequestHead(record, ""));
}

TEST_F(LoadBalancerClientTest, FailuresLeaveTheRecordUnsuccessful) {
  struct Case {
    std::string answer;
    int code;
    bool timedOut;
  };
  const Case cases[] = {
      {R"("status":500)", 500, false},
      {R"("drop":true)", 0, false},
      {R"("silence":true)", 0, true},
  };
  size_t sent = 0;
  for (const Case& c : cases) {
    script(R"({"cmd":"respond",)" + c.answer + "}");
    SlbProviderEdgesIF attempt;
    attempt.setUrl(record.getUrl());
    // Retry 1 only for the 500 case, so that case makes two requests.
    attempt.setRetry(c.code == 500 ? 1 : 0);
    attempt.setTimeout(400);
    callSlbIF(attempt);
    EXPECT_FALSE(attempt.isResSuccess()) << c.answer;
    EXPECT_EQ(attempt.getResCode(), c.code) << c.answer;
    EXPECT_EQ(attempt.isSocketTimeout(), c.timedOut) << c.answer;
    EXPECT_TRUE(attempt.getResSlbProviderEdges().empty());
    // The service's records grow across cases, so the expected total adds 2 for the 500 and 1 for
    // each other case.
    sent += c.code == 500 ? 2 : 1;
    EXPECT_EQ(requests(sent).size(), sent) << c.answer << ": retry R gives R + 1 attempts";
  }
}

TEST_F(LoadBalancerClientTest, CertificateOutsideTheDeploymentsCaIsRefused) {
  // A controller serving a certificate from another CA, with no client certificate.
  auto foreign = std::make_unique<edge_test::ServiceProcess>(access_test::role("controller", {"--client-cert", "none", "--controller-cert", "foreign-server"}));
  ASSERT_TRUE(foreign->waitReady()) << foreign->output();
  SlbProviderEdgesIF attempt;
  attempt.setUrl("https://127.0.0.1:" + std::to_string(foreign->port()) + "/corp/provider_edges");
  attempt.setRetry(0);
  callSlbIF(attempt);
  EXPECT_FALSE(attempt.isResSuccess());
  // The failed handshake leaves code 0.
  EXPECT_EQ(attempt.getResCode(), 0);
}

}  // namespace

namespace {

// The lookup's agency against a local HTTP DNS service that checks the signature.
class HttpDnsAgencyTest : public testing::Test {
 protected:
  void SetUp() override {
    // Account 100000 with secret k3y; a valid signature is answered with two addresses.
    service = std::make_unique<edge_test::ServiceProcess>(access_test::role(
        "httpdns", {"--httpdns-account", "100000", "--httpdns-secret", "k3y", "--ips", "10.5.0.1,10.5.0.2"}));
    ASSERT_TRUE(service->waitReady()) << service->output();
    ErrorLogNs::UploadErrorLog::Instance()->clear();
  }
  // Builds the signed URL for the given secret and expiry, makes one attempt and returns what the
  // agency filled in.
  std::vector<std::string> lookup(const std::string& secret, std::time_t expires) {
    std::string domain = "corp.pop.edge.test";
    REST_IF record;
    record.setUrl(httpDnsLookupUrl("127.0.0.1:" + std::to_string(service->port()), "100000", secret, domain, expires));
    record.setMethod("GET");
    record.setRetry(0);
    std::vector<std::string> addresses;
    HDNSIFAgency agency(&record, &addresses);
    agency.setDomain(domain);
    // callTolvarIF(0) runs the request and writes the parsed addresses into the vector.
    agency.callTolvarIF(0);
    return addresses;
  }
  std::unique_ptr<edge_test::ServiceProcess> service;
};

TEST_F(HttpDnsAgencyTest, SignedLookupGivesTheListAndOneSuccessRecord) {
  EXPECT_EQ(lookup("k3y", std::time(nullptr) + 3600), (std::vector<std::string>{"10.5.0.1", "10.5.0.2"}));
  const auto seen = access_test::recordsOf(*service, "httpdns", 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0]["signature_ok"].asBool());
  EXPECT_EQ(seen[0]["host"].asString(), "corp.pop.edge.test");
  // The lookup goes out with this User-Agent header.
  EXPECT_EQ(access_test::headerOf(seen[0], "User-Agent"), "Qt-QsslHttpClient/Any");
  const auto records = access_test::cloudRecordsOf("HTTPDNS");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, "INFO");
  // The cloud record's text ends with a newline.
  EXPECT_EQ(records[0].contentText.back(), '\n');
  EXPECT_EQ(records[0].content["status"].asString(), "success");
  EXPECT_EQ(records[0].content["result"]["ips"].size(), 2u);
}

TEST_F(HttpDnsAgencyTest, RefusedSignatureGivesNothingAndAFailedRecord) {
  // A wrong secret fails the signature; an expiry 10 seconds past is refused as expired.
  EXPECT_TRUE(lookup("wrong", std::time(nullptr) + 3600).empty());
  EXPECT_TRUE(lookup("k3y", std::time(nullptr) - 10).empty()) << "expired";
  const auto seen = access_test::recordsOf(*service, "httpdns", 2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0]["signature_ok"].asBool());
  EXPECT_TRUE(seen[1]["expired"].asBool());
  const auto records = access_test::cloudRecordsOf("HTTPDNS");
  ASSERT_EQ(records.size(), 2u);
  // Both refused lookups leave a "failed" record naming the domain.
  EXPECT_EQ(records[0].content["status"].asString(), "failed");
  EXPECT_EQ(records[0].content["domainName"].asString(), "corp.pop.edge.test");
}

}  // namespace
