/*
 * Asks a load balancer over HTTPS for an enterprise's access-point edges and turns them into
 * candidates. authPopVector builds an SlbProviderEdgesIF record, and callSlbIF runs it up to its
 * retry count. Each attempt builds the head with slbRequestHead and sends it through exchangeOnce,
 * which passes the head's method and header lines to libcurl and writes the outcome into the
 * record. On a 2xx answer, parseResBody keeps only edges with an IPv4 address and usable domains.
 * authPopVector then replaces the shared candidate list and, unless only collecting, authenticates
 * on the first edge and stores its address and port in pop under popMutex().
 */
#include "control/slb_interface.h"

#include <curl/curl.h>
#include <log4cpp/Category.hh>

#include <cctype>
#include <memory>

#include "access/curl_transfer.h"
#include "access/error_log.h"
#include "access/form_encoding.h"
#include "access/json_text.h"
#include "access/sdp_mtls_worker.h"
#include "base/console_line.h"
#include "base/log.h"
#include "control/pop_candidates.h"
#include "dataplane/base/config.h"
#include "dataplane/base/text_utils.h"

namespace {

// Sent as the User-Agent header of every load balancer request, after the record's own header
// lines.
constexpr const char* kUserAgent = "Mongoose-HttpClient/6.18";

// A JSON number as a 16-bit port: its low 16 bits; anything else is 0.
uint16_t portOf(const Json::Value& value) {
  // Non-negative numbers take this branch: 70000 keeps its low 16 bits and becomes 4464.
  if (value.isUInt64()) return static_cast<uint16_t>(value.asUInt64());
  // A negative number is made unsigned first, so -1 becomes 65535.
  if (value.isInt64()) return static_cast<uint16_t>(static_cast<uint64_t>(value.asInt64()));
  return 0;
}

// Turns a string or integer JSON value into text, decimal for numbers; anything else gives an
// empty string.
std::string textOf(const Json::Value& value) {
  if (value.isString()) return value.asString();
  if (value.isUInt64()) return std::to_string(value.asUInt64());
  if (value.isInt64()) return std::to_string(value.asInt64());
  return std::string();
}

// A missing member, or one that is not a string, reads as an empty string.
std::string stringMember(const Json::Value& object, const char* name) {
  const Json::Value& value = object[name];
  return value.isString() ? value.asString() : std::string();
}

// "10", "1", "2", "3" -> "10.1.2.3".
std::string sourceAddressOf(const Json::Value& parts) {
  // Each element becomes text plus a dot, and the last dot is dropped; an element that is neither
  // string nor integer leaves an empty piece, so [10, null] gives "10.". An empty array gives an
  // empty string.
  if (!parts.isArray()) return std::string();
  std::string text;
  for (const Json::Value& part : parts) text += textOf(part) + ".";
  if (!text.empty()) text.pop_back();
  return text;
}

struct UrlParts {
  std::string hostPort;  // as written in the URL, port included
  std::string path;      // from the first '/' after the host, query included
};

UrlParts splitUrl(const std::string& url) {
  UrlParts parts;
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  const size_t slash = url.find('/', start);
  parts.hostPort = url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
  parts.path = slash == std::string::npos ? "/" : url.substr(slash);
  return parts;
}

// libcurl's write callback: appends each chunk of the answer to the string at `out` and reports
// every byte as taken, since a smaller count makes curl fail the transfer.
size_t collectBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Uploads one log record whose content is the compact JSON text of `content`.
void writeSlbRecord(const Json::Value& content, const char* level, const char* type) {
  LogSonArray pairs{{"log_content", compactJson(content)}};
  ErrorLogNs::UploadErrorLog::Instance()->write(pairs, level, type);
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One exchange with libcurl; the outcome goes into the record as the embedded client's event
// handler would put it there. True when a stop cut the transfer short.
bool exchangeOnce(REST_IF& record, const std::string& head, const std::string& body) {
  // A handle that cannot be made counts as a failed attempt, not a stop, and leaves the exit flag
  // and response code as they were.
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    record.setResSuccess(false);
    return false;
  }
  // The head's request line gives the method, its other lines the headers in their order; curl
  // writes them as they stand, adds none of its own and sends nothing else.
  const size_t lineEnd = head.find("\r\n");
  // The method word is the request line's text before its first space: "GET" from "GET /x
  // HTTP/1.1".
  const std::string requestLine = head.substr(0, lineEnd);
  const std::string methodWord = requestLine.substr(0, requestLine.find(' '));
  std::unique_ptr<curl_slist, HeaderListDeleter> headers;
  size_t pos = lineEnd + 2;
  while (pos < head.size()) {
    const size_t end = head.find("\r\n", pos);
    // The loop ends at the blank line that closes the head, so only the lines between the request
    // line and it become headers.
    if (end == std::string::npos || end == pos) break;
    headers.reset(curl_slist_append(headers.release(), head.substr(pos, end - pos).c_str()));
    pos = end + 2;
  }
  if (!body.empty()) {
    // An empty "Name:" line removes a header curl would add itself: no Content-Type of its own for
    // the body and no Expect: 100-continue wait.
    for (const char* suppressed : {"Content-Type:", "Expect:"})
      headers.reset(curl_slist_append(headers.release(), suppressed));
  }

  std::string answer;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, record.getUrl().c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // A request without a body goes as GET; with a body, curl copies it, so the string need not
  // outlive this call.
  if (body.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
  }
  // A method is forced only when it differs from what curl would send anyway, such as DELETE from
  // a head that setHttpMethod rewrote.
  if (methodWord != (body.empty() ? "GET" : "POST")) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, methodWord.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // The load balancer is one of the deployment's servers: its certificate must come from the
  // deployment's CA.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Clearing the file and directory locations keeps curl's default CA bundle out, so only the blob
  // below is trusted.
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  // caCrt is read up to its terminating NUL, and CURL_BLOB_COPY makes curl keep its own copy.
  curl_blob ca{const_cast<char*>(caCrt), std::char_traits<char>::length(caCrt), CURL_BLOB_COPY};
  curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
  // Redirects are not followed: a 3xx answer ends as a non-2xx failure.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // The whole transfer, connecting included, is bounded by the record's time-out; authPopVector
  // sets 5000 ms.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(record.getTimeout()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);

  // CURLE_ABORTED_BY_CALLBACK from this call is the result treated below as a stop.
  const CURLcode result = performCancellable(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Marks the exchange as finished; callSlbIF sets the flag back to 0 right after it returns.
  record.setExitFlag(1);
  if (result == CURLE_OK) {
    consoleLinef(stdout, log4cpp::Priority::DEBUG, "slb resbody = %s\n", answer.c_str());
    logger->debug("SLB Interface Code: %ld", status);
    record.setResCode(static_cast<uint16_t>(status));
    // Only a 2xx status reaches the parser, and parsing runs before success is set.
    if (status >= 200 && status <= 299) {
      record.parseResBody(answer);
      record.setResSuccess(true);
    } else {
      record.setResSuccess(false);
    }
    return false;
  }
  record.setResSuccess(false);
  if (result == CURLE_ABORTED_BY_CALLBACK) {
    logger->info("load balancer request ended by a stop");
    return true;
  }
  // The time-out flag is sticky: a later successful attempt does not clear it.
  if (result == CURLE_OPERATION_TIMEDOUT) {
    record.setSocketTimeout(true);
    return false;
  }
  if (result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_HOST) {
    long osErrno = 0;
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &osErrno);
    logger->info("SLB Interface Error Connecting: %ld", osErrno);
    return false;
  }
  // A cut connection or truncated answer is logged as the server closing the connection; another
  // attempt may follow.
  if (result == CURLE_GOT_NOTHING || result == CURLE_RECV_ERROR || result == CURLE_PARTIAL_FILE ||
      result == CURLE_SEND_ERROR) {
    logger->info("Server closed connection");
    return false;
  }
  logger->info("SLB Interface Error: %s", curl_easy_strerror(result));
  return false;
}

}  // namespace

// Defaults only: authPopVector replaces the URL with the full https address before the request
// runs, and genHeaders sends only the Accept value.
SlbProviderEdgesIF::SlbProviderEdgesIF() {
  url = "/provider_edges";
  method = "GET";
  heaContentType = "application/json";
  heaAccept = "application/json";
}

// The record owns every edge it parsed, and copying is deleted, so each edge is freed once.
SlbProviderEdgesIF::~SlbProviderEdgesIF() {
  for (ResSlbProviderEdge* edge : resSlbProviderEdges) delete edge;
  resSlbProviderEdges.clear();
}

// The whole name has 1 to 253 characters; each dot-separated label has 1 to 63 letters, digits or
// hyphens and does not start or end with a hyphen. A trailing dot leaves an empty last label, so
// "host." is rejected, as is "a..b".
bool isHostName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  size_t labelStart = 0;
  while (true) {
    const size_t dot = name.find('.', labelStart);
    const std::string label = name.substr(labelStart, dot == std::string::npos ? std::string::npos : dot - labelStart);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char ch : label)
      if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-') return false;
    if (dot == std::string::npos) return true;
    labelStart = dot + 1;
  }
}

void SlbProviderEdgesIF::parseResBody(const std::string& body) {
  Json::Value root;
  // Invalid JSON, or a top-level value that is not an array, adds nothing; the list keeps what it
  // had.
  if (!parseJsonText(body, root) || !root.isArray()) return;
  for (const Json::Value& element : root) {
    if (!element.isObject()) continue;
    // unique_ptr frees a skipped edge; only kept edges are released into the raw-pointer list.
    auto edge = std::make_unique<ResSlbProviderEdge>();
    edge->setIp(stringMember(element, "ip"));
    edge->setPort(portOf(element["port"]));
    edge->setSdpPort(portOf(element["sdpudp_port"]));
    edge->setDomain(stringMember(element, "domain"));
    edge->setMtlsDomain(stringMember(element, "mtls_domain"));
    edge->setSrcIp(sourceAddressOf(element["source_ip"]));
    // An absent (empty) domain passes; a present one must pass isHostName.
    const bool domainsUsable = (edge->getDomain().empty() || isHostName(edge->getDomain())) &&
                               (edge->getMtlsDomain().empty() || isHostName(edge->getMtlsDomain()));
    if (!isIpv4(edge->getIp()) || !domainsUsable) {
      logger->warn("SLB edge skipped: its address or domain is not usable");
      continue;
    }
    resSlbProviderEdges.push_back(edge.release());
  }
}

std::string slbRequestHead(REST_IF& record, const std::string& body) {
  const UrlParts parts = splitUrl(record.getUrl());
  std::string head = std::string(body.empty() ? "GET" : "POST") + " " + parts.path + " HTTP/1.1\r\n" +
                     "Host: " + parts.hostPort + "\r\n" + "Content-Length: " + std::to_string(body.size()) +
                     "\r\n" + record.genHeaders() + "User-Agent:" + kUserAgent + "\r\n" + "\r\n";
  const std::string& method = record.getMethod();
  if (method != "POST" && method != "GET") setHttpMethod(head, method);
  return head;
}

bool callSlbIF(REST_IF& record) {
  int attempt = 0;
  return callSlbIF(record, attempt);
}

bool callSlbIF(REST_IF& record, int& attempt) {
  // retry counts extra attempts: retry 0 gives one attempt and retry 1 gives two. Body and head
  // are rebuilt for each attempt.
  while (attempt <= record.getRetry()) {
    const std::string body = record.genReqBody();
    const std::string head = slbRequestHead(record, body);
    logger->debug("SLB Interface URL: %s", record.getUrl().c_str());
    logger->debug("SLB Interface Method: %s", record.getMethod().c_str());
    logger->debug("SLB Interface Req: %s", body.c_str());
    const bool stopped = exchangeOnce(record, head, body);
    record.setExitFlag(0);
    if (stopped) return true;
    // Success ends the loop with false, as the last failed attempt does, so callers check
    // isResSuccess() to tell them apart.
    if (record.isResSuccess()) return false;
    ++attempt;
  }
  return false;
}

int authPopVector(std::string& address, std::string customer) {
  // Any nonzero login type means collecting candidates only; zero goes on to authenticate.
  return authPopVector(address, customer, currentLoginType.load() != 0);
}

int authPopVector(std::string& address, const std::string& customer, bool collectOnly) {
  if (!isIpv4(address)) {
    // Only an address literal may become the request's host.
    logger->warn("load balancer address skipped: not an IPv4 address");
    // A rejected address also clears the candidates and reads as no answer.
    replacePopCandidates({});
    return REST_TIMEOUT;
  }
  SlbProviderEdgesIF record;
  record.setUrl("https://" + address + ":" + std::to_string(kSlbPort) + "/" + formEncode(customer) + "/provider_edges");
  // One attempt per load balancer, of at most kSlbTimeoutMs.
  record.setRetry(0);
  record.setTimeout(kSlbTimeoutMs);
  const std::string& url = record.getUrl();

  Json::Value request;
  request["method"] = "GET";
  request["url"] = url;
  writeSlbRecord(request, "INFO", "SLB_REQ");
  logger->info("url is %s\n", url.c_str());

  // A request a stop cut short reports nothing of its own: no answer record.
  const bool stopped = callSlbIF(record);

  Json::Value answer;
  answer["method"] = "GET";
  answer["url"] = url;
  const char* level = "ERROR";
  // A time-out is logged without a code. Otherwise the code is logged, 0 when no answer arrived.
  // Only a 200 lowers the level from ERROR to INFO.
  if (record.isSocketTimeout()) {
    answer["status"] = "timeout";
  } else {
    answer["code"] = record.getResCode();
    answer["status"] = "connected";
    if (record.getResCode() == 200) {
      Json::Value responseBody;
      ErrorLogNs::UploadErrorLog::jsonParse(record.genReqBody(), responseBody);
      answer["responseBody"] = responseBody;
      level = "INFO";
    }
  }
  if (!stopped) writeSlbRecord(answer, level, "SLB_RES");

  const auto& edges = record.getResSlbProviderEdges();
  std::vector<Pop> candidates;
  // Edges become candidates only after a successful answer, in the answer's order; otherwise the
  // empty list clears the previous candidates.
  if (record.isResSuccess()) {
    for (ResSlbProviderEdge* edge : edges) {
      Pop candidate;
      candidate.popIp = edge->getIp();
      candidate.negotiationPort = edge->getPort();
      candidate.knockPort = edge->getSdpPort();
      candidate.mtlsDomain = edge->getMtlsDomain();
      candidate.auth_domain = edge->getDomain();
      candidates.push_back(candidate);
    }
  }
  replacePopCandidates(candidates);
  // Both no answer and an answer without usable edges end here.
  if (candidates.empty()) return REST_TIMEOUT;
  // Collecting stops before any authentication and leaves pop untouched.
  if (collectOnly) return REST_MSG;

  // Non-empty candidates mean at least one edge, so front() has an element.
  ResSlbProviderEdge* first = edges.front();
  auto worker = SdpMtlsWorkerV2::Instance();
  worker->smsSwitch(false);
  worker->init(first, customer);
  const WorkResult result = worker->start(AUTH);
  // SUCCESS and CODE_AUTH go on; any other worker result returns before pop is touched.
  if (result != SUCCESS && result != CODE_AUTH) return REST_SECRET_CODE_ERROR;
  {
    // The address and controller port are written under popMutex(), the lock controllerBaseUrl()
    // reads them under.
    std::lock_guard lock(popMutex());
    pop.popIp = first->getIp();
    pop.negotiationPort = first->getPort();
  }
  return result == SUCCESS ? REST_SUCCESS : REST_VERCODE;
}
