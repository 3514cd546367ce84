// The update flow against the local update service, which runs in a namespace of its own at the
// deployment's update address and is reached by name through that address (certificate checked for
// the update host's name).
//
// The version checks run in this process, through the one update client; their order matters, as an
// update once found stays found. The downloads and installations run in a fresh probe program each,
// inside the client's namespace and a private mount namespace whose /var/lib/dpkg and /srv are
// copies in memory: the host's package database never changes, and every test checks that.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QNetworkProxyFactory>
#include <QSignalSpy>
#include <QTest>

#include "app/update_checks.h"
#include "edge_deployment.h"
#include "gui_test_support.h"
#include "support/netns.h"
#include "support/service_process.h"
#include "update_service_support.h"
#include "support/temp_dir.h"
#include "widgets/http.h"
#include "../dataplane/transport_test_support.h"

// The suites' names begin with "update" so that `ctest -R update` selects them.
namespace {

const char* const kPackage = "edge-update-probe";
const char* const kTip = "Update failed, please try again later.<br>";

std::unique_ptr<update_test::UpdateService> g_update;

Json::Value command(const char* cmd) { return update_test::UpdateService::command(cmd); }

// What a probe run did: its exit status, its output, its log, and the package's version installed
// in its mount namespace afterwards.
struct ProbeRun {
  int status = -1;
  std::string output;
  std::string log;
  std::string installed;
  bool said(const std::string& text) const { return output.find(text) != std::string::npos; }
  bool logged(const std::string& text) const { return log.find(text) != std::string::npos; }
};

struct Probe {
  std::vector<std::string> args;  // "@D@" in an argument stands for the run's own directory
  // Shell lines run inside the mount namespace before the probe; $D is the run's own directory.
  std::string before;
  std::string tmpdir;  // the probe's system temporary directory (TMPDIR) when set
};

// Runs the probe program in the client's namespace and a private mount namespace with a copy of the
// package database (and /srv) in memory.
ProbeRun runProbe(const Probe& probe = {}) {
  edge_test::TempDir dir("edge-probe-run");
  const std::string d = dir.path();
  std::string command = (probe.tmpdir.empty() ? "" : "env TMPDIR='" + probe.tmpdir + "' ") + "'" +
                        edge_test::ServiceProcess::programPath("edge-update-probe") + "' --dir \"$D\"";
  for (std::string arg : probe.args) {
    if (const size_t at = arg.find("@D@"); at != std::string::npos) arg.replace(at, 3, d);
    command += " '" + arg + "'";
  }
  // Everything below happens inside the new mount namespace only.
  const std::string script =
      "set -e\n"
      "D='" + d + "'\n"
      "mkdir -p \"$D/dpkg-host\"\n"
      "mount --bind /var/lib/dpkg \"$D/dpkg-host\"\n"
      "mount -o remount,bind,ro \"$D/dpkg-host\"\n"
      "mount -t tmpfs edge-dpkg /var/lib/dpkg\n"
      "cp -a \"$D/dpkg-host/.\" /var/lib/dpkg/\n"
      "mount -t tmpfs edge-srv /srv\n"
      ": > \"$D/dpkg.log\"\n"
      "if [ -e /var/log/dpkg.log ]; then mount --bind \"$D/dpkg.log\" /var/log/dpkg.log; fi\n" +
      probe.before +
      "set +e\n"
      "ip netns exec '" + g_update->client.name() + "' " + command + " > \"$D/probe.out\" 2>&1\n"
      "rc=$?\n"
      "dpkg-query -W -f '${Version}' " + kPackage + " > \"$D/installed\" 2>/dev/null\n"
      "exit $rc\n";
  edge_test::writeFile(d + "/run.sh", script);
  const edge_test::CommandResult result = edge_test::runCommand(
      {"timeout", "-s", "KILL", "150", "unshare", "--mount", "--propagation", "private", "--", "bash", d + "/run.sh"});
  ProbeRun run;
  run.status = result.status;
  run.output = edge_test::readFile(d + "/probe.out") + result.output;
  run.log = edge_test::readFile(d + "/JqYbex.log");
  run.installed = edge_test::readFile(d + "/installed");
  return run;
}

// The line "DIR <path>" of a probe's output.
std::string probeDir(const ProbeRun& run) {
  const std::string text = "\n" + run.output;
  const size_t at = text.find("\nDIR ");
  if (at == std::string::npos) return {};
  return text.substr(at + 5, text.find('\n', at + 1) - at - 5);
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
    hostStatus = update_test::hostStatusDigest();
    ASSERT_FALSE(hostStatus.isEmpty());
  }
  void TearDown() override {
    if (hostStatus.isEmpty()) return;
    EXPECT_EQ(update_test::hostStatusDigest(), hostStatus) << "the host's package database changed";
    EXPECT_NE(edge_test::runCommand({"dpkg-query", "-W", kPackage}).status, 0) << "installed on the host";
  }

  static void answerChecks(const std::string& reply) {
    Json::Value version = command("version");
    version["reply"] = reply;
    ASSERT_TRUE(g_update->send(version));
  }
  static void servePackage(const char* mode, const char* serve = "2.10.3") {
    Json::Value package = command("package");
    package["mode"] = mode;
    package["serve"] = serve;
    ASSERT_TRUE(g_update->send(package));
  }
  static std::vector<Json::Value> records(const std::string& kind) { return g_update->records(kind); }
  static std::vector<Json::Value> recordsAtLeast(const std::string& kind, size_t count) {
    return g_update->recordsAtLeast(kind, count);
  }
  // Every request that reached the update host for anything but a version check, on either port.
  static size_t downloadRequests() {
    return records("package").size() + records("other").size() + records("plain").size();
  }
  // Runs one check of the update client and waits for its end.
  static void checkOnce() {
    Http* http = Http::getInstance();
    QSignalSpy finished(http, &Http::checkFinished);
    http->sendGetRequest();
    ASSERT_TRUE(finished.wait(20000));
  }

  QByteArray hostStatus;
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

  // Nothing is found in any of these; each check is one request with the update host's name. A
  // redirect carries the newer version in its body, which is not read.
  for (const char* reply : {"equal", "lower", "string-code", "no-version", "not-json", "error", "redirect"}) {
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
  EXPECT_EQ(log.count("[UPDATE ERROR] status code = 302"), 1);
  EXPECT_EQ(downloadRequests(), 0u);

  // No answer at all: the check ends by its time-out, its reply is released (the connection closes
  // at the service), and the next one is read normally.
  answerChecks("silence");
  http->setCheckTimeout(std::chrono::milliseconds(1500));
  checkOnce();
  http->setCheckTimeout(std::chrono::milliseconds(15000));
  EXPECT_EQ(log.count("[UPDATE ERROR] request timeout"), 1);
  EXPECT_FALSE(http->hasDownload());
  gui_test::flushDeletes();
  EXPECT_EQ(http->heldCheckReplies(), 0);
  const auto ends = recordsAtLeast("check-end", 1);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_TRUE(ends[0]["client_closed"].asBool());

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
  gui_test::flushDeletes();
  EXPECT_EQ(http->heldCheckReplies(), 0);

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

TEST_F(updateE2e, SignedPackageIsInstalledInsideOnly) {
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
    servePackage(c.mode);
    if (c.url) {
      Json::Value version = command("version");
      version["url"] = QString::asprintf(c.url, deployment::kUpdateDomain).toStdString();
      ASSERT_TRUE(g_update->send(version));
    }
    const ProbeRun run = runProbe();
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.installed, "2.10.3") << run.output;
    EXPECT_TRUE(run.said("FILE edge-client_2.10.3_amd64.deb\n")) << run.output;
    // The package's own fields were read before dpkg ran, and dpkg was told to refuse a downgrade.
    EXPECT_TRUE(run.logged("update cmd is /usr/bin/dpkg-deb -f ")) << run.log;
    EXPECT_TRUE(run.logged("update cmd is /usr/bin/dpkg --refuse-downgrade --force-confdef --force-confold -i ")) << run.log;
    EXPECT_TRUE(run.logged("update installed: edge-update-probe 2.10.3")) << run.log;
    const auto downloads = recordsAtLeast("package", 1);
    ASSERT_FALSE(downloads.empty());
    EXPECT_EQ(downloads.back()["path"].asString(), "/downloads/edge-client_2.10.3_amd64.deb");
  }
}

TEST_F(updateE2e, BadDownloadsInstallNothingAndLeaveATip) {
  const std::string canary = "/tmp/edge-update-canary-" + std::to_string(::getpid());
  const std::string host = deployment::kUpdateDomain;
  const std::string good = "https://" + host + "/downloads/edge-client_2.10.3_amd64.deb";
  const std::string on = "https://" + host + "/downloads/";
  const struct {
    const char* name;
    std::string url;
    const char* mode;
    const char* digest;
    const char* signature;
    const char* package;  // the announced package name; null: the service's own
    std::vector<std::string> probeArgs;
    bool reachesHost;  // the package is asked for
    const char* why;   // the log line that says why
  } cases[] = {
      {"cut off", good, "cut", "good", "good", nullptr, {}, true, "download incomplete: "},
      {"not found", good, "missing", "good", "good", nullptr, {}, true, "download failed: status 404"},
      {"wrong digest", good, "length", "wrong", "good", nullptr, {}, true, "the digest does not match"},
      {"wrong signature", good, "length", "good", "wrong", nullptr, {}, false, "the signature does not match"},
      {"no signature", good, "length", "good", "none", nullptr, {}, false, "no usable signature"},
      {"no digest", good, "length", "none", "good", nullptr, {}, false, "names no usable digest"},
      {"package name with a blank", good, "length", "good", "good", "edge probe", {}, false, "names no usable package"},
      {"package name that is an option", good, "length", "good", "good", "-Bevil", {}, false, "names no usable package"},
      // A plain-http URL: the plain listener at the same address must get nothing.
      {"http", "http://" + host + "/downloads/edge-client_2.10.3_amd64.deb", "length", "good", "good", nullptr, {}, false,
       "not on the update host over https"},
      {"foreign host", "https://" + std::string(deployment::kUpdateAddress) + "/downloads/edge-client_2.10.3_amd64.deb",
       "length", "good", "good", nullptr, {}, false, "not on the update host over https"},
      {"ends in /", on, "length", "good", "good", nullptr, {}, false, "file name is not acceptable"},
      // The whole name must match: nothing after ".deb", not even a final line feed.
      {"line feed after .deb", on + "edge-client_2.10.3_amd64.deb%0A", "length", "good", "good", nullptr, {}, false,
       "file name is not acceptable"},
      {"text after .deb", on + "a.deb;x", "length", "good", "good", nullptr, {}, false, "file name is not acceptable"},
      {"second suffix", on + "pkg.deb.sh", "length", "good", "good", nullptr, {}, false, "file name is not acceptable"},
      // "{" makes the URL invalid: it is refused as not naming the update host.
      {"shell characters", "https://" + host + "/p/a.deb;touch${IFS}" + canary, "length", "good", "good", nullptr, {}, false,
       "not on the update host over https"},
      {"shell characters in the name", "https://" + host + "/p/a;touch%20" + canary + ";.deb", "length", "good", "good",
       nullptr, {}, false, "file name is not acceptable"},
      {"no temporary directory", good, "length", "good", "good", nullptr, {"--tmpdir", ""}, false, "no temporary directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(g_update->send(command("reset")));
    Json::Value version = command("version");
    version["url"] = c.url;
    version["digest"] = c.digest;
    version["signature"] = c.signature;
    if (c.package) version["announce"]["package"] = c.package;
    ASSERT_TRUE(g_update->send(version));
    servePackage(c.mode);
    const size_t before = downloadRequests();
    const ProbeRun run = runProbe({c.probeArgs});
    EXPECT_EQ(run.status, 3) << run.output;
    EXPECT_TRUE(run.installed.empty()) << run.installed;
    EXPECT_TRUE(run.said(kTip)) << run.output;
    EXPECT_FALSE(run.said("PACKAGE kept")) << run.output;
    EXPECT_TRUE(run.logged(c.why)) << run.log;
    // Records come in a little after the answers; the probe's run is long over by now.
    const size_t expected = before + (c.reachesHost ? 1u : 0u);
    (void)QTest::qWaitFor([&] { return downloadRequests() >= expected; }, 2000);
    EXPECT_EQ(downloadRequests(), expected);
    struct stat st;
    EXPECT_NE(::stat(canary.c_str(), &st), 0) << "a shell ran";
  }
  EXPECT_TRUE(records("plain").empty());
}

TEST_F(updateE2e, FailingInstallerLeavesATipAndTheProgramRunning) {
  const ProbeRun run = runProbe({{"--dpkg", "/bin/false"}});
  EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_TRUE(run.installed.empty());
  EXPECT_TRUE(run.said(kTip)) << run.output;
  EXPECT_TRUE(run.logged("[UPDATE ERROR] the installer ended with status 1")) << run.log;
}

// The client runs 2.10.3 and 2.10.3 is installed. Whoever holds the update host has the older
// package 2.10.1 and its genuinely signed manifest; each case gets one check further, and every one
// ends with nothing installed, a tip and the program still running (it prints the tip from its
// event loop afterwards).
TEST_F(updateE2e, OlderPackageIsNeverInstalled) {
  const struct {
    const char* name;
    const char* version;  // announced
    int code;             // announced
    const char* digest;
    const char* signature;
    bool downloaded;
    int status;
    const char* why;
  } cases[] = {
      {"newer version announced with 2.10.1's signature", "2.10.4", 210040, "good", "replay", false, 3,
       "the update's manifest: the signature does not match"},
      {"signed manifest of 2.10.4 naming another file", "2.10.4", 210040, "wrong", "good", true, 3,
       "package refused: the digest does not match"},
      {"signed manifest of 2.10.4 naming 2.10.1's file", "2.10.4", 210040, "good", "good", true, 2,
       "package refused: it is edge-update-probe 2.10.1, the update names edge-update-probe 2.10.4"},
      // Name, version and digest all agree and the code is higher: dpkg's own refusal stops it.
      {"signed manifest of 2.10.1 with a higher code", "2.10.1", 210040, "good", "good", true, 2,
       "the package was not installed: dpkg reports version 2.10.3 (install ok installed)"},
  };
  const std::string installFirst = "dpkg -i '" + g_update->packagePath("2.10.3") + "' > /dev/null\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(g_update->send(command("reset")));
    Json::Value version = command("version");
    version["announce"]["version"] = c.version;
    version["announce"]["versionCode"] = c.code;
    version["digest"] = c.digest;
    version["signature"] = c.signature;
    ASSERT_TRUE(g_update->send(version));
    servePackage("length", "2.10.1");
    const size_t before = records("package").size();
    const ProbeRun run = runProbe({{"--version-code", "210030"}, installFirst});
    EXPECT_EQ(run.installed, "2.10.3") << run.output;
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_TRUE(run.said(kTip)) << run.output;
    EXPECT_TRUE(run.logged(c.why)) << run.log;
    EXPECT_EQ(recordsAtLeast("package", before + (c.downloaded ? 1 : 0)).size(), before + (c.downloaded ? 1 : 0));
  }

  // The genuine manifest of 2.10.1 as it was signed: not above the running version, so no update.
  ASSERT_TRUE(g_update->send(command("reset")));
  Json::Value version = command("version");
  version["announce"]["version"] = "2.10.1";
  version["announce"]["versionCode"] = 210010;
  ASSERT_TRUE(g_update->send(version));
  servePackage("length", "2.10.1");
  const ProbeRun run = runProbe({{"--version-code", "210030"}, installFirst});
  EXPECT_EQ(run.status, 4) << run.output;
  EXPECT_EQ(run.installed, "2.10.3");
}

// A deployment that names no signing key keeps the checks that need none: the package's name and
// version are the announced ones, the code is above the running one, and the digest matches when the
// reply names one.
TEST_F(updateE2e, WithoutASigningKeyNameVersionAndDigestStillDecide) {
  const struct {
    const char* name;
    const char* serve;
    const char* mode;
    const char* digest;
    int status;
    const char* why;
  } cases[] = {
      {"digest named", "2.10.3", "length", "good", 0, "update installed: edge-update-probe 2.10.3"},
      {"no digest", "2.10.3", "length", "none", 0, "update installed: edge-update-probe 2.10.3"},
      {"wrong digest", "2.10.3", "length", "wrong", 3, "package refused: the digest does not match"},
      {"another package", "other", "length", "none", 2, "package refused: it is edge-update-other 2.10.3"},
      {"another version", "2.10.1", "length", "none", 2, "package refused: it is edge-update-probe 2.10.1"},
      // Cut inside its contents: its control fields still read, no digest to compare; only the
      // length check can tell.
      {"cut off", "2.10.3", "cut", "none", 3, "download incomplete: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(g_update->send(command("reset")));
    Json::Value version = command("version");
    version["digest"] = c.digest;
    version["signature"] = "none";
    ASSERT_TRUE(g_update->send(version));
    servePackage(c.mode, c.serve);
    const ProbeRun run = runProbe({{"--no-signing-key"}});
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_EQ(run.installed, c.status == 0 ? "2.10.3" : "") << run.output;
    EXPECT_TRUE(run.logged(c.why)) << run.log;
    if (c.status != 0) {
      EXPECT_TRUE(run.said(kTip)) << run.output;
    }
  }
}

// A package larger than the bound (512 MiB here, lowered for the endless stream) or than the free
// space is refused as soon as its length is announced; one without a length is stopped where it
// passes the bound. The file goes each time.
TEST_F(updateE2e, OversizedDownloadsAreStopped) {
  const struct {
    const char* name;
    const char* mode;
    Probe probe;
    const char* why;
  } cases[] = {
      {"announced above the bound", "huge", {}, "the announced length 629145600 is above the bound of 536870912 bytes"},
      // The package is about 150 KB.
      {"announced above the free space", "length",
       {{"--tmpdir", "@D@/small"}, "mkdir \"$D/small\"\nmount -t tmpfs -o size=64k,mode=0700 edge-small \"$D/small\"\n"},
       "is above the free space of 65536 bytes"},
      {"no length, endless", "endless", {{"--download-bound", "1048576"}}, "the download passes 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(g_update->send(command("reset")));
    servePackage(c.mode);
    const ProbeRun run = runProbe(c.probe);
    EXPECT_EQ(run.status, 3) << run.output;
    EXPECT_TRUE(run.installed.empty());
    EXPECT_TRUE(run.logged("[UPDATE ERROR] download stopped: ")) << run.log;
    EXPECT_TRUE(run.logged(c.why)) << run.log;
    EXPECT_TRUE(run.said("PACKAGE gone")) << run.output;
    EXPECT_TRUE(run.said(kTip)) << run.output;
  }
  // The held answers saw the client close its connection.
  for (const Json::Value& end : recordsAtLeast("package-end", 2)) EXPECT_TRUE(end["client_closed"].asBool()) << end;
}

// dpkg that outlives its bound is ended together with what it started: a maintainer script's child
// that ignores SIGTERM included.
TEST_F(updateE2e, InstallerPastItsBoundIsEndedWithItsWholeGroup) {
  edge_test::TempDir dir("edge-update-fake-dpkg");
  const std::string dpkg = dir.file("dpkg");
  edge_test::writeFile(dpkg,
                       "#!/bin/sh\n"
                       "trap '' TERM\n"
                       "sleep 600 &\n"
                       "echo $! > '" + dir.file("child") + "'\n"
                       "echo $$ > '" + dir.file("leader") + "'\n"
                       "wait\n");
  ASSERT_EQ(::chmod(dpkg.c_str(), 0755), 0);
  const ProbeRun run = runProbe({{"--dpkg", dpkg, "--install-bound", "1000"}});
  EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_TRUE(run.said(kTip)) << run.output;
  EXPECT_TRUE(run.logged("[UPDATE ERROR] the installer did not end within its bound")) << run.log;
  const std::string child = edge_test::readFile(dir.file("child")).substr(0, edge_test::readFile(dir.file("child")).find('\n'));
  const std::string leader = edge_test::readFile(dir.file("leader")).substr(0, edge_test::readFile(dir.file("leader")).find('\n'));
  ASSERT_FALSE(child.empty());
  // The log names both, first at SIGTERM (ignored by both) and then at SIGKILL.
  EXPECT_TRUE(run.logged(" ended: ")) << run.log;
  EXPECT_TRUE(run.logged(" killed: ")) << run.log;
  EXPECT_TRUE(run.logged(child + " (sleep)")) << run.log;
  EXPECT_TRUE(run.logged(leader + " (dpkg)")) << run.log;
  // Nothing of the group runs on (a zombie waiting for its reaper has ended too).
  const auto running = [](const std::string& pid) {
    const std::string stat = edge_test::readFile("/proc/" + pid + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && stat.compare(close + 2, 1, "Z") != 0;
  };
  EXPECT_TRUE(QTest::qWaitFor([&] { return !running(child) && !running(leader); }, 5000));
}

// A maintainer script that asks a question reads end of file at once: dpkg gets no standard input,
// debconf is told not to ask, and the package is installed well within the bound.
TEST_F(updateE2e, AnInstallationThatAsksIsAnsweredByEndOfFile) {
  edge_test::TempDir dir("edge-update-asking-dpkg");
  const std::string dpkg = dir.file("dpkg");
  // Stands in for dpkg running a postinst that reads its answer; then the real dpkg installs.
  edge_test::writeFile(dpkg,
                       "#!/bin/sh\n"
                       "read answer\n"
                       "echo \"asked: read ended with $?, DEBIAN_FRONTEND=$DEBIAN_FRONTEND\"\n"
                       "exec /usr/bin/dpkg \"$@\"\n");
  ASSERT_EQ(::chmod(dpkg.c_str(), 0755), 0);
  servePackage("length");
  const ProbeRun run = runProbe({{"--dpkg", dpkg, "--install-bound", "30000"}});
  EXPECT_EQ(run.status, 0) << run.output << run.log;
  EXPECT_EQ(run.installed, "2.10.3") << run.output;
  EXPECT_TRUE(run.logged("asked: read ended with 1, DEBIAN_FRONTEND=noninteractive")) << run.log;
  EXPECT_FALSE(run.logged("did not end within its bound")) << run.log;
}

// A client killed during a download leaves its directory with the partial package; the next start
// removes it, and leaves the directory of a client that still runs alone.
TEST_F(updateE2e, PackageOfAKilledClientIsRemovedAtTheNextStart) {
  // The two probes share a temporary directory of their own, which no other program looks into.
  edge_test::TempDir tmp("edge-update-tmp");
  servePackage("stall");
  const ProbeRun killed = runProbe({{"--die-during-download"}, "", tmp.path()});
  EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.output;
  const std::string left = probeDir(killed);
  ASSERT_FALSE(left.empty()) << killed.output;
  EXPECT_TRUE(QFile::exists(QString::fromStdString(left + "/edge-client_2.10.3_amd64.deb")));

  // A client that still runs keeps its directory.
  const std::string running = tmp.file("edge-client-update-running");
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(running)));
  const int lock = ::open((running + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

  servePackage("length");
  const ProbeRun next = runProbe({{"--dpkg", "/bin/false"}, "", tmp.path()});
  EXPECT_FALSE(QDir(QString::fromStdString(left)).exists()) << next.log;
  EXPECT_TRUE(next.logged("update: removed " + left)) << next.log;
  EXPECT_TRUE(QDir(QString::fromStdString(running)).exists());
  ::close(lock);
}

}  // namespace
