// The update flow against the local update service, which runs in a namespace of its own at the
// deployment's update address and is reached by name through that address (certificate checked for
// the update host's name).
//
// The version checks run in this process, through the one update client; their order matters, as an
// update once found stays found. The downloads and installations run in a fresh probe program each,
// inside the client's namespace and a private mount namespace whose /var/lib/dpkg and /srv are
// copies in memory: the host's package database never changes.
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QNetworkProxyFactory>
#include <QSignalSpy>
#include <QTest>

#include "app/update_checks.h"
#include "edge_deployment.h"
#include "support/netns.h"
#include "support/service_process.h"
#include "update_service_support.h"
#include "support/temp_dir.h"
#include "widgets/http.h"
#include "../dataplane/transport_test_support.h"

// The suites' names begin with "update" so that `ctest -R update` selects them.
namespace {

const char* const kPackage = "edge-update-probe";

std::unique_ptr<update_test::UpdateService> g_update;

QByteArray hostStatusDigest() {
  QFile status(QStringLiteral("/var/lib/dpkg/status"));
  if (!status.open(QIODevice::ReadOnly)) return {};
  QCryptographicHash hash(QCryptographicHash::Sha256);
  hash.addData(&status);
  return hash.result().toHex();
}

class updateE2e : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (edge_test::canMakeNamespaces()) g_update = std::make_unique<update_test::UpdateService>();
  }
  static void TearDownTestSuite() { g_update.reset(); }
  void SetUp() override {
    EDGE_REQUIRE_NAMESPACES();
    ASSERT_TRUE(g_update->service->waitReady()) << g_update->service->output();
    ASSERT_TRUE(g_update->inside->ok());
    ASSERT_TRUE(g_update->send(command("reset")));
  }

  static Json::Value command(const char* cmd) { return update_test::UpdateService::command(cmd); }
  static void answerChecks(const std::string& reply) {
    Json::Value version = command("version");
    version["reply"] = reply;
    ASSERT_TRUE(g_update->send(version));
  }
  static std::vector<Json::Value> records(const std::string& kind) { return g_update->records(kind); }
  static std::vector<Json::Value> recordsAtLeast(const std::string& kind, size_t count) {
    return g_update->recordsAtLeast(kind, count);
  }
  // Runs one check of the update client and waits for its end.
  static void checkOnce() {
    Http* http = Http::getInstance();
    QSignalSpy finished(http, &Http::checkFinished);
    http->sendGetRequest();
    ASSERT_TRUE(finished.wait(20000));
  }
};

// Runs before any update is found: the start check and the timer's ticks make eight checks in all.
TEST_F(updateE2e, TimerChecksEightTimesInAll) {
  Http* http = Http::getInstance();
  http->setCurVersion(210020);
  answerChecks("equal");
  const size_t before = records("check").size();
  checkOnce();
  int updateCheckTimes = 0;
  int ticks = 0;
  for (bool stop = false; !stop && ticks < 20; ++ticks) {
    QSignalSpy finished(http, &Http::checkFinished);
    stop = update_checks::tick(updateCheckTimes);
    ASSERT_TRUE(finished.wait(20000));
  }
  EXPECT_EQ(ticks, 7);
  EXPECT_EQ(recordsAtLeast("check", before + 8).size() - before, 8u);
  EXPECT_FALSE(http->hasDownload());
}

TEST_F(updateE2e, VersionChecksFindOnlyANewerIntegralCode) {
  Http* http = Http::getInstance();
  http->setCurVersion(210020);
  edge_test::LogCapture log;

  // Nothing is found in any of these; each check is one request with the update host's name.
  for (const char* reply : {"equal", "lower", "string-code", "no-version", "not-json", "error"}) {
    SCOPED_TRACE(reply);
    answerChecks(reply);
    const size_t before = records("check").size();
    checkOnce();
    EXPECT_FALSE(http->hasDownload());
    EXPECT_TRUE(http->getDownloadVer().isEmpty());
    const auto checks = recordsAtLeast("check", before + 1);
    ASSERT_EQ(checks.size(), before + 1);
    EXPECT_EQ(checks.back()["target"].asString(), "/zalvent/services/client_version_checking?platform=ubuntu22");
    bool hostNamed = false;
    for (const Json::Value& header : checks.back()["headers"])
      if (header[0].asString() == "Host") hostNamed = header[1].asString() == deployment::kUpdateDomain;
    EXPECT_TRUE(hostNamed);
  }
  EXPECT_EQ(log.count("[UPDATE ERROR] status code = 500"), 1);

  // No answer at all: the check ends by its time-out, and the next one is read normally.
  answerChecks("silence");
  http->setCheckTimeout(std::chrono::milliseconds(1500));
  checkOnce();
  http->setCheckTimeout(std::chrono::milliseconds(15000));
  EXPECT_EQ(log.count("[UPDATE ERROR] request timeout"), 1);
  EXPECT_FALSE(http->hasDownload());

  // While a check runs, another one is not started.
  answerChecks("newer");
  QSignalSpy finished(http, &Http::checkFinished);
  const size_t before = records("check").size();
  http->sendGetRequest();
  http->sendGetRequest();
  EXPECT_TRUE(http->checkRunning());
  ASSERT_TRUE(finished.wait(20000));
  QTest::qWait(200);
  EXPECT_EQ(finished.count(), 1);
  EXPECT_EQ(recordsAtLeast("check", before + 1).size(), before + 1);
  EXPECT_TRUE(http->hasDownload());
  EXPECT_EQ(http->getDownloadVer(), "2.10.3");

  // Once found, the update stays as found, and the timer's ticks ask no more.
  int ticks = 0;
  EXPECT_TRUE(update_checks::tick(ticks));
  EXPECT_FALSE(http->checkRunning());
  EXPECT_EQ(records("check").size(), before + 1);
}

// The update host is the deployment's own: neither the check nor the download looks up a proxy.
// (Qt asks the application's proxy factory, in place of the system's, for every request that may
// use one.)
TEST_F(updateE2e, ChecksAndDownloadsLookUpNoProxy) {
  class AskedFactory : public QNetworkProxyFactory {
   public:
    explicit AskedFactory(QList<QUrl>& asked) : m_asked(asked) {}
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
      m_asked.append(query.url());
      return {QNetworkProxy(QNetworkProxy::NoProxy)};
    }

   private:
    QList<QUrl>& m_asked;
  };
  QList<QUrl> asked;
  QNetworkProxyFactory::setApplicationProxyFactory(new AskedFactory(asked));  // owned by Qt

  Http* http = Http::getInstance();
  http->setCurVersion(210020);
  answerChecks("newer");
  checkOnce();
  ASSERT_TRUE(http->hasDownload());
  QSignalSpy ended(http, &Http::fileDownloadfinish);
  http->startDownLoad();
  ASSERT_TRUE(ended.wait(20000));
  EXPECT_FALSE(http->verifiedPackagePath().isEmpty());
  QNetworkProxyFactory::setApplicationProxyFactory(nullptr);
  EXPECT_TRUE(asked.isEmpty()) << asked.first().toString().toStdString();
}

// Runs the probe program in the client's namespace and a private mount namespace with a copy of the
// package database; returns its exit status, its output and the installed version seen inside.
struct ProbeRun {
  int status = -1;
  std::string output;
  std::string installed;
};

ProbeRun runProbe(const std::vector<std::string>& probeArgs) {
  edge_test::TempDir dir("edge-update-probe");
  std::string probe = "'" + edge_test::ServiceProcess::programPath("edge-update-probe") + "' --dir '" + dir.path() + "'";
  for (const std::string& arg : probeArgs) probe += " '" + arg + "'";
  const std::string d = dir.path();
  // Everything below happens inside the new mount namespace only.
  const std::string script =
      "set -e\n"
      "mkdir -p '" + d + "/dpkg-host'\n"
      "mount --bind /var/lib/dpkg '" + d + "/dpkg-host'\n"
      "mount -o remount,bind,ro '" + d + "/dpkg-host'\n"
      "mount -t tmpfs edge-dpkg /var/lib/dpkg\n"
      "cp -a '" + d + "/dpkg-host/.' /var/lib/dpkg/\n"
      "mount -t tmpfs edge-srv /srv\n"
      ": > '" + d + "/dpkg.log'\n"
      "if [ -e /var/log/dpkg.log ]; then mount --bind '" + d + "/dpkg.log' /var/log/dpkg.log; fi\n"
      "set +e\n"
      "ip netns exec '" + g_update->client.name() + "' " + probe + " > '" + d + "/probe.out' 2>&1\n"
      "rc=$?\n"
      "dpkg-query -W -f '${Version}' " + kPackage + " > '" + d + "/installed' 2>/dev/null\n"
      "exit $rc\n";
  edge_test::writeFile(d + "/run.sh", script);
  const edge_test::CommandResult result =
      edge_test::runCommand({"unshare", "--mount", "--propagation", "private", "--", "bash", d + "/run.sh"});
  ProbeRun run;
  run.status = result.status;
  run.output = edge_test::readFile(d + "/probe.out") + result.output;
  run.installed = edge_test::readFile(d + "/installed");
  return run;
}

TEST_F(updateE2e, SignedPackageIsInstalledInsideOnly) {
  const QByteArray hostStatus = hostStatusDigest();
  ASSERT_FALSE(hostStatus.isEmpty());
  const struct {
    const char* mode;
    const char* url;  // null: the service's own
  } cases[] = {
      {"length", nullptr},
      {"no-length", nullptr},
      {"slow", nullptr},
      {"length", "https://%s/downloads/edge-client_2.10.3_amd64.deb?name=evil.deb&x=%%3Brm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.url ? " with a query" : ""));
    ASSERT_TRUE(g_update->send(command("reset")));
    Json::Value package = command("package");
    package["mode"] = c.mode;
    ASSERT_TRUE(g_update->send(package));
    if (c.url) {
      Json::Value version = command("version");
      version["url"] = QString::asprintf(c.url, deployment::kUpdateDomain).toStdString();
      ASSERT_TRUE(g_update->send(version));
    }
    const ProbeRun run = runProbe({});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.installed, "2.10.3") << run.output;
    EXPECT_NE(run.output.find("FILE edge-client_2.10.3_amd64.deb\n"), std::string::npos) << run.output;
    const auto downloads = recordsAtLeast("package", 1);
    ASSERT_FALSE(downloads.empty());
    EXPECT_EQ(downloads.back()["path"].asString(), "/downloads/edge-client_2.10.3_amd64.deb");
  }
  EXPECT_EQ(hostStatusDigest(), hostStatus);
  EXPECT_NE(edge_test::runCommand({"dpkg-query", "-W", kPackage}).status, 0) << "installed on the host";
}

TEST_F(updateE2e, BadDownloadsInstallNothingAndLeaveATip) {
  const QByteArray hostStatus = hostStatusDigest();
  const std::string canary = "/tmp/edge-update-canary-" + std::to_string(::getpid());
  const std::string host = deployment::kUpdateDomain;
  const std::string good = "https://" + host + "/downloads/edge-client_2.10.3_amd64.deb";
  const struct {
    const char* name;
    std::string url;
    const char* mode;
    const char* digest;
    const char* signature;
    std::vector<std::string> probeArgs;
    bool reachesHost;  // the package is asked for
  } cases[] = {
      {"cut off", good, "cut", "good", "good", {}, true},
      {"wrong digest", good, "length", "wrong", "good", {}, true},
      {"wrong signature", good, "length", "good", "wrong", {}, true},
      {"no signature", good, "length", "good", "none", {}, false},
      {"http", "http://" + host + "/downloads/edge-client_2.10.3_amd64.deb", "length", "good", "good", {}, false},
      {"foreign host", "https://" + std::string(deployment::kUpdateAddress) + "/downloads/edge-client_2.10.3_amd64.deb",
       "length", "good", "good", {}, false},
      {"ends in /", "https://" + host + "/downloads/", "length", "good", "good", {}, false},
      {"shell characters", "https://" + host + "/p/a.deb;touch${IFS}" + canary, "length", "good", "good", {}, false},
      {"shell characters in the name", "https://" + host + "/p/a;touch%20" + canary + ";.deb", "length", "good", "good", {}, false},
      {"no temporary directory", good, "length", "good", "good", {"--tmpdir", ""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(g_update->send(command("reset")));
    Json::Value version = command("version");
    version["url"] = c.url;
    version["digest"] = c.digest;
    version["signature"] = c.signature;
    ASSERT_TRUE(g_update->send(version));
    Json::Value package = command("package");
    package["mode"] = c.mode;
    ASSERT_TRUE(g_update->send(package));
    const size_t before = records("package").size();
    const ProbeRun run = runProbe(c.probeArgs);
    EXPECT_EQ(run.status, 3) << run.output;
    EXPECT_TRUE(run.installed.empty()) << run.installed;
    EXPECT_NE(run.output.find("Update failed, please try again later.<br>"), std::string::npos) << run.output;
    const size_t expected = before + (c.reachesHost ? 1u : 0u);
    if (!c.reachesHost) QTest::qWait(100);
    EXPECT_EQ(recordsAtLeast("package", expected).size(), expected);
    struct stat st;
    EXPECT_NE(::stat(canary.c_str(), &st), 0) << "a shell ran";
  }
  EXPECT_EQ(hostStatusDigest(), hostStatus);
}

TEST_F(updateE2e, FailingInstallerLeavesATipAndTheProgramRunning) {
  const ProbeRun run = runProbe({"--dpkg", "/bin/false"});
  EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_TRUE(run.installed.empty());
  EXPECT_NE(run.output.find("Update failed, please try again later.<br>"), std::string::npos) << run.output;
}

}  // namespace
