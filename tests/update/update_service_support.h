// The local update service for the update tests: a client and a service namespace joined by a link,
// the service's update role listening at the deployment's update address on port 443 (and plain
// HTTP on port 80), its packages in a directory of their own, and the calling thread moved into the
// client's namespace, all for the lifetime of one test suite. Also what of the host's dpkg database
// an update test could change, which none may.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QFile>
#include <QTest>
#include <gtest/gtest.h>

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

  // A package the service built: "2.10.3", "2.10.1" (edge-client) or "other".
  std::string packagePath(const std::string& which) const {
    if (which == "other") return packages.file("edge-update-other_2.10.3_amd64.deb");
    return packages.file("edge-client_" + which + "_amd64.deb");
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

// The packages the update service builds: the only ones an update test could install.
inline const std::vector<std::string>& testPackages() {
  static const std::vector<std::string> names{"edge-client", "edge-update-other"};
  return names;
}

// What of the host's dpkg database an update test could change: the status entries of the test
// packages and their file lists (absent ones included). Whatever other programs on the machine
// change in the database meanwhile is not looked at.
inline std::string hostPackageRecords() {
  std::string records;
  QFile status(QStringLiteral("/var/lib/dpkg/status"));
  if (!status.open(QIODevice::ReadOnly)) return {};
  const QByteArray whole = status.readAll();
  for (const std::string& name : testPackages()) {
    const QByteArray start = "Package: " + QByteArray::fromStdString(name) + "\n";
    qsizetype at = whole.startsWith(start) ? 0 : whole.indexOf("\n" + start);
    if (at > 0) ++at;
    const qsizetype end = at < 0 ? -1 : whole.indexOf("\n\n", at);
    records += "status " + name + ": " +
               (at < 0 ? std::string("none") : whole.mid(at, end < 0 ? -1 : end - at).toStdString()) + "\n";
    QFile list(QString::fromStdString("/var/lib/dpkg/info/" + name + ".list"));
    records += "list " + name + ": " +
               (list.open(QIODevice::ReadOnly) ? list.readAll().toStdString() : std::string("none")) + "\n";
  }
  return records;
}

// The service of the test program's update suites (one suite's at a time).
inline std::unique_ptr<UpdateService> g_update;

// A suite against the update service: the service lives as long as the suite, each test starts
// with it ready and reset, and ends with the host's package database as it found it.
class UpdateServiceSuite : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (edge_test::canMakeNamespaces()) g_update = std::make_unique<UpdateService>();
  }
  static void TearDownTestSuite() { g_update.reset(); }
  void SetUp() override {
    EDGE_REQUIRE_NAMESPACES();
    ASSERT_TRUE(g_update->service->waitReady()) << g_update->service->output();
    ASSERT_TRUE(g_update->inside->ok());
    ASSERT_TRUE(g_update->send(UpdateService::command("reset")));
    hostRecords = hostPackageRecords();
    ASSERT_FALSE(hostRecords.empty());
  }
  void TearDown() override {
    if (hostRecords.empty()) return;
    EXPECT_EQ(hostPackageRecords(), hostRecords) << "the host's package database changed";
  }

  std::string hostRecords;
};

}  // namespace update_test
