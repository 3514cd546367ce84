/*
 * Looks a domain up over an HTTP DNS service: getSlbVector asks the deployment's servers in turn
 * with signed, expiring URLs from httpDnsLookupUrl, and one HDNSIFAgency per request makes the
 * call, keeps the IPv4 literals of the answer and logs the outcome. The TLS trust is one shared
 * setting, copied under trustMutex when each agency is built and replaced by setHttpDnsTrust.
 */
#include "control/httpdns.h"

#include <log4cpp/Category.hh>

#include <mutex>

#include <QNetworkReply>
#include <QSslCertificate>

#include "access/cancel_token.h"
#include "access/error_log.h"
#include "access/form_encoding.h"
#include "access/json_text.h"
#include "base/log.h"
#include "dataplane/base/config.h"
#include "dataplane/base/digest.h"
#include "dataplane/base/text_utils.h"
#include "edge_deployment.h"

namespace {

// Seconds a signature stays valid: a lookup made at time 1000 carries t=4600.
constexpr std::time_t kSignatureLifetime = 3600;
constexpr const char* kLookupPath = "/sign_d";

std::mutex trustMutex;
// Agencies already built keep the configuration they copied from this.
HttpDnsTrust httpDnsTrust = deploymentHttpDnsTrust();

// Each lookup leaves one INFO record tagged HTTPDNS, its content compacted to a single JSON text.
void writeLookupRecord(const Json::Value& content) {
  LogSonArray pairs{{"log_content", compactJson(content)}};
  ErrorLogNs::UploadErrorLog::Instance()->write(pairs, "INFO", "HTTPDNS");
}

}  // namespace

std::string httpDnsLookupUrl(const std::string& serviceAddress, const std::string& accountId,
                             const std::string& secret, const std::string& domain, std::time_t expires) {
  // The signature is the MD5 of "domain-secret-t", so with t=4600 the signed text ends in "-4600";
  // the secret itself never enters the URL.
  const std::string t = std::to_string(expires);
  const std::string signature = md5(domain + "-" + secret + "-" + t);
  // The domain is the one outside part of the URL (the customer typed it): encoded, so it can only
  // ever be the value of "host".
  return "https://" + serviceAddress + "/" + formEncode(accountId) + kLookupPath + "?host=" + formEncode(domain) +
         "&t=" + t + "&s=" + signature;
}

void getSlbVector(std::string& domain, std::vector<std::string>& addresses) {
  const std::string accountId = configString("aliyun_httpdns_account_id");
  const std::string secret = configString("aliyun_httpdns_secret");
  // Without both settings no server is asked and addresses stays as it was.
  if (accountId.empty() || secret.empty()) {
    logger->warn("HTTP DNS account or secret not configured");
    return;
  }
  for (const char* serviceAddress : deployment::kHttpDnsServers) {
    if (cancelRequested()) return;  // a stop: no further address is asked
    // Each server gets a fresh expiry, so a slow earlier attempt does not shorten a later one's
    // lifetime.
    const std::time_t expires = std::time(nullptr) + kSignatureLifetime;
    REST_IF record;
    record.setUrl(httpDnsLookupUrl(serviceAddress, accountId, secret, domain, expires));
    record.setMethod("GET");
    record.setTimeout(kHttpDnsRequestMs);
    record.setRetry(0);
    {
      // The agency appends to addresses, which is never cleared here: the first server that leaves
      // it non-empty, or a list already non-empty, ends the search.
      HDNSIFAgency agency(&record, &addresses);
      agency.setDomain(domain);
      agency.callTolvarIF(0);
    }
    if (!addresses.empty()) return;
  }
}

HttpDnsTrust deploymentHttpDnsTrust() {
  HttpDnsTrust trust;
  // Any other kind leaves the trust as default-constructed.
  const std::string kind = deployment::kHttpDnsTrust;
  if (kind == "system") {
    trust.kind = HttpDnsTrust::SystemStore;
  } else if (kind == "file") {
    trust.kind = HttpDnsTrust::CaFile;
    trust.caPem = deployment::kHttpDnsCaPem;
  }
  return trust;
}

QSslConfiguration httpDnsSslConfiguration(const HttpDnsTrust& trust) {
  QSslConfiguration config = TolvarIFAgency::sslConfiguration();
  switch (trust.kind) {
    case HttpDnsTrust::DeploymentCa: break;  // the agency's own: the deployment's CA
    case HttpDnsTrust::SystemStore: config.setCaCertificates(QSslConfiguration::systemCaCertificates()); break;
    case HttpDnsTrust::CaFile:
      config.setCaCertificates(QSslCertificate::fromData(QByteArray::fromStdString(trust.caPem), QSsl::Pem));
      break;
  }
  return config;
}

void setHttpDnsTrust(const HttpDnsTrust& trust) {
  std::lock_guard lock(trustMutex);
  httpDnsTrust = trust;
}

HDNSIFAgency::HDNSIFAgency(REST_IF* record, std::vector<std::string>* addresses)
    : TolvarIFAgency(record, "Aliyun HTTP DNS"), m_popArray(addresses) {
  // Copied under the lock, so a concurrent setHttpDnsTrust gives either the old or the new trust,
  // never a mix.
  std::lock_guard lock(trustMutex);
  tlsConfiguration = httpDnsSslConfiguration(httpDnsTrust);
}

// False only when the body is no JSON object or lacks an "ips" array; an array with no usable
// entry still gives true and adds nothing.
bool HDNSIFAgency::parseAddresses(const std::string& body, std::vector<std::string>& addresses) {
  Json::Value root;
  if (!parseJsonText(body, root) || !root.isObject()) return false;
  const Json::Value& ips = root["ips"];
  if (!ips.isArray()) return false;
  for (const Json::Value& ip : ips) {
    // An address becomes the host of the load-balancer URL: nothing but a literal may get there.
    if (ip.isString() && isIpv4(ip.asString())) {
      addresses.push_back(ip.asString());
    } else {
      logger->warn("HTTP DNS answer entry skipped: not an IPv4 address");
    }
  }
  return true;
}

int HDNSIFAgency::respondParser(QNetworkReply* reply) {
  if (reply == nullptr) {
    logger->debug("Http Request Method Error...");
    return 0;
  }
  const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // A reply without a status attribute counts as 0.
  const int status = statusAttribute.isValid() ? statusAttribute.toInt() : 0;
  tolvarIF->setResCode(static_cast<uint16_t>(status));
  // A transport error records a failed lookup and returns 0 before the body is read.
  if (reply->error() != QNetworkReply::NoError) {
    Json::Value content;
    content["domainName"] = m_domain;
    content["status"] = "failed";
    writeLookupRecord(content);
    return 0;
  }
  const std::string body = reply->readAll().toStdString();
  logger->debug("%s Interface Code: %d", agencyName.c_str(), status);
  logger->debug("%s Interface Res: %s", agencyName.c_str(), body.c_str());

  const std::string& url = tolvarIF->getUrl();
  // The success record is written only for lookup-path URLs whose body parsed; 1 is returned even
  // when it did not.
  if (kmp(url.data(), static_cast<unsigned>(url.size()), kLookupPath,
          static_cast<unsigned>(std::char_traits<char>::length(kLookupPath))) >= 0 &&
      parseAddresses(body, *m_popArray)) {
    Json::Value result;
    ErrorLogNs::UploadErrorLog::jsonParse(body, result);
    Json::Value content;
    content["domainName"] = m_domain;
    content["result"] = result;
    content["status"] = "success";
    writeLookupRecord(content);
  }
  return 1;
}
