// The local update service for the update tests: a client and a service namespace joined by a link,
// the service's update role listening at the deployment's update address on port 443 (and plain
// HTTP on port 80), its packages in a directory of their own, and the calling thread moved into the
// client's namespace, all for the lifetime of one test suite. Also the digest of the host's dpkg
// status file, which no update test may change.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QCryptographicHash>
#include <QFile>
#include <QTest>

#include "edge_deployment.h"
#include "support/netns.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace update_test {

struct UpdateService {
  UpdateService() {
    client.loopbackUp();
    server.loopbackUp();
    edge_test::connectVeth(client, std::string(deployment::kHostAddress) + "/24", server,
                           std::string(deployment::kUpdateAddress) + "/24");
    edge_test::ServiceProcess::Options options;
    options.role = "update";
    options.args = {"--domain", deployment::kUpdateDomain, "--package-dir", packages.path()};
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

  // A package the service built: "2.10.3", "2.10.1" (edge-update-probe) or "other".
  std::string packagePath(const std::string& which) const {
    if (which == "other") return packages.file("edge-update-other_2.10.3_amd64.deb");
    return packages.file("edge-update-probe_" + which + "_amd64.deb");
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

  edge_test::TempDir packages{"edge-update-packages"};
  edge_test::NetNs client;
  edge_test::NetNs server;
  std::unique_ptr<edge_test::ServiceProcess> service;
  std::unique_ptr<edge_test::EnterNetNs> inside;
};

// SHA-256 of the host's dpkg status file (empty when it cannot be read).
inline QByteArray hostStatusDigest() {
  QFile status(QStringLiteral("/var/lib/dpkg/status"));
  if (!status.open(QIODevice::ReadOnly)) return {};
  QCryptographicHash hash(QCryptographicHash::Sha256);
  hash.addData(&status);
  return hash.result().toHex();
}

}  // namespace update_test
