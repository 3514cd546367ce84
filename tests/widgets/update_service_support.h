// The local update service for the update tests: a client and a service namespace joined by a link,
// the service's update role listening at the deployment's update address on port 443, and the
// calling thread moved into the client's namespace, all for the lifetime of one test suite.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QTest>

#include "edge_deployment.h"
#include "support/netns.h"
#include "support/service_process.h"

namespace update_test {

struct UpdateService {
  UpdateService() {
    client.loopbackUp();
    server.loopbackUp();
    edge_test::connectVeth(client, std::string(deployment::kHostAddress) + "/24", server,
                           std::string(deployment::kUpdateAddress) + "/24");
    edge_test::ServiceProcess::Options options;
    options.role = "update";
    options.args = {"--domain", deployment::kUpdateDomain};
    options.host = deployment::kUpdateAddress;
    options.port = 443;
    options.netns = server.name();
    service = std::make_unique<edge_test::ServiceProcess>(options);
    // This thread (and the network threads it starts) talks from the client's namespace.
    inside = std::make_unique<edge_test::EnterNetNs>(client);
  }
  ~UpdateService() {
    inside.reset();
    service.reset();
  }

  static Json::Value command(const char* cmd) {
    Json::Value value;
    value["cmd"] = cmd;
    return value;
  }
  bool send(const Json::Value& cmd) { return service->command(cmd); }

  std::vector<Json::Value> records(const std::string& kind) {
    std::vector<Json::Value> out;
    for (const Json::Value& r : service->records())
      if (r["kind"].asString() == kind) out.push_back(r);
    return out;
  }
  // The records of a kind once there are at least `count` of them (they may come in a little after
  // the answer reached the client), or after five seconds whatever there is.
  std::vector<Json::Value> recordsAtLeast(const std::string& kind, size_t count) {
    std::vector<Json::Value> out;
    (void)QTest::qWaitFor([&] { return (out = records(kind)).size() >= count; }, 5000);
    return out;
  }

  edge_test::NetNs client;
  edge_test::NetNs server;
  std::unique_ptr<edge_test::ServiceProcess> service;
  std::unique_ptr<edge_test::EnterNetNs> inside;
};

}  // namespace update_test
