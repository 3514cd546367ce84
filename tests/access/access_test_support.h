// Shared pieces of the access layer's tests: the local access service's roles with the deployment's
// keys, the cloud records written so far, and the client's log file.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "access/error_log.h"
#include "access/json_text.h"
#include "dataplane/base/config.h"
#include "edge_deployment.h"
#include "support/netns.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace access_test {

inline Json::Value json(const std::string& text) {
  Json::Value value;
  parseJsonText(text, value);
  return value;
}

inline std::vector<std::string> knockArgs() {
  return {"--knock-key", deployment::kKnockKey, "--knock-key-suffix", deployment::kKnockKeySuffix};
}

inline std::vector<std::string> accessPointArgs() {
  std::vector<std::string> args = knockArgs();
  args.insert(args.end(), {"--bundle-password", deployment::kBundlePassword, "--client-id", deployment::kOAuthClientId,
                           "--client-secret", deployment::kOAuthClientSecret});
  return args;
}

// The HTTP DNS service's addresses, joined by commas (the access point's --httpdns-hosts).
inline std::string httpDnsHosts() {
  std::string hosts;
  for (const char* address : deployment::kHttpDnsServers) hosts += (hosts.empty() ? "" : ",") + std::string(address);
  return hosts;
}

// The access point's options that make it play the HTTP DNS service at the deployment's HTTP DNS
// addresses (see addHttpDnsAddresses), with the deployment's account.
inline std::vector<std::string> httpDnsArgs() {
  return {"--httpdns-port", "443", "--httpdns-hosts", httpDnsHosts(), "--httpdns-account",
          deployment::kHttpDnsAccountId, "--httpdns-secret", deployment::kHttpDnsSecret};
}

// Gives the service's end of the link the HTTP DNS addresses as well, so the service can play them.
inline void addHttpDnsAddresses(const edge_test::NetNs& server, const std::string& device) {
  for (const char* address : deployment::kHttpDnsServers)
    server.execOk({"ip", "addr", "add", std::string(address) + "/24", "dev", device});
}

// The client's namespace and the service's, joined by a veth pair: the host's address on the client's
// side, the deployment's service address and the HTTP DNS addresses on the service's.
struct ServiceNamespaces {
  std::unique_ptr<edge_test::NetNs> client = std::make_unique<edge_test::NetNs>();
  std::unique_ptr<edge_test::NetNs> server = std::make_unique<edge_test::NetNs>();
  ServiceNamespaces() {
    client->loopbackUp();
    server->loopbackUp();
    const edge_test::VethLink link = edge_test::connectVeth(*client, std::string(deployment::kHostAddress) + "/24",
                                                            *server, std::string(deployment::kServiceAddress) + "/24");
    addHttpDnsAddresses(*server, link.nameB);
  }
};

inline edge_test::ServiceProcess::Options role(const std::string& name, std::vector<std::string> args,
                                               const std::string& netns = std::string(),
                                               const std::string& host = "127.0.0.1") {
  edge_test::ServiceProcess::Options options;
  options.role = name;
  options.args = std::move(args);
  options.netns = netns;
  options.host = host;
  return options;
}

// Records whose role ("knock", "certdl", "controller") matches, once at least `atLeast` of them have
// arrived (a record may reach the test after the answer reached the client) or 10 s have passed.
inline std::vector<Json::Value> recordsOf(edge_test::ServiceProcess& service, const std::string& roleName,
                                          size_t atLeast = 0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    std::vector<Json::Value> out;
    for (const Json::Value& record : service.records()) {
      if (record["role"].asString() == roleName) out.push_back(record);
    }
    if (out.size() >= atLeast || std::chrono::steady_clock::now() > deadline) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The value of a header in a service record's "headers" ([name, value] pairs); empty when absent.
inline std::string headerOf(const Json::Value& record, const std::string& name) {
  for (const Json::Value& header : record["headers"]) {
    if (header[0].asString() == name) return header[1].asString();
  }
  return {};
}

// The roles in the order the service saw them, runs of one step folded into one; a knock counts as
// "knock<msg_type>" so the two kinds of knock stay apart.
inline std::vector<std::string> stepOrder(edge_test::ServiceProcess& service) {
  std::vector<std::string> order;
  for (const Json::Value& record : service.records()) {
    const std::string role = record["role"].asString();
    const std::string step = role == "knock" ? "knock" + std::to_string(record["msg_type"].asInt()) : role;
    if (order.empty() || order.back() != step) order.push_back(step);
  }
  return order;
}

struct CloudRecord {
  std::string level;
  std::string type;
  std::string contentText;
  Json::Value content;
};

inline std::vector<CloudRecord> cloudRecords() {
  std::vector<CloudRecord> out;
  const cls::LogGroup group = ErrorLogNs::UploadErrorLog::Instance()->snapshot();
  for (int i = 0; i < group.logs_size(); ++i) {
    CloudRecord record;
    for (int j = 0; j < group.logs(i).contents_size(); ++j) {
      const auto& pair = group.logs(i).contents(j);
      if (pair.key() == "log_level") record.level = pair.value();
      if (pair.key() == "log_type") record.type = pair.value();
      if (pair.key() == "log_content") record.contentText = pair.value();
    }
    record.content = json(record.contentText);
    out.push_back(record);
  }
  return out;
}

inline std::vector<CloudRecord> cloudRecordsOf(const std::string& type) {
  std::vector<CloudRecord> out;
  for (CloudRecord& record : cloudRecords()) {
    if (record.type == type) out.push_back(record);
  }
  return out;
}

inline std::string logFileText() { return edge_test::readFile(configFilePath(log_file_name)); }

}  // namespace access_test
