// The update flow against the local update service, which runs in a namespace of its own at the
// deployment's update address and is reached by name through that address (certificate checked for
// the update host's name).
//
// The version checks run in this process, through the one update client; their order matters, as an
// update once found stays found. The downloads and installations run in a fresh probe program each,
// inside the client's namespace and a private mount namespace whose /var/lib/dpkg and /srv are
// copies in memory, without the caller's DEBIAN_FRONTEND: the host's package database never
// changes, and every test checks what of it the test could have changed.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <QDateTime>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QNetworkProxyFactory>
#include <QSignalSpy>
#include <QTest>

#include "app/update_checks.h"
#include "edge_deployment.h"
#include "../widgets/gui_test_support.h"
#include "support/netns.h"
#include "support/service_process.h"
#include "update_service_support.h"
#include "support/temp_dir.h"
#include "update/manifest_record.h"
#include "update/update_client.h"
#include "../dataplane/transport_test_support.h"

// The suites' names begin with "update" so that `ctest -R update` selects them.
namespace {

const char* const kPackage = "edge-client";
const char* const kTip = "Update failed, please try again later.<br>";
// Refusals are said as such: trying again cannot help.
const char* const kAddressRefusedTip =
    "Update refused: the update host named a download address this client does not accept. Trying again "
    "cannot help: please tell your administrator.<br>";
const char* const kWrongPackageTip =
    "Update refused: the package that arrived is not the one the update host announced. Trying again "
    "cannot help: please tell your administrator.<br>";
const char* const kNoSpaceTip =
    "Update failed: the disk has no room for the update. Please free some space and try again.<br>";
const char* const kUncontainedTip =
    "Update not installed: this system gives the installer neither a PID namespace nor a cgroup of its own, "
    "so what the package's scripts start could not be ended with it.<br>";
const char* const kLeftInPartTip =
    "Update incomplete: edge-client is half-installed. Repair it with:<br>"
    "sudo dpkg --configure -a<br>sudo apt-get install -f<br>";

using update_test::g_update;

Json::Value command(const char* cmd) { return update_test::UpdateService::command(cmd); }

// What a probe run did: its exit status, its output, its log, the package's version and dpkg status
// in its mount namespace afterwards, the process id a maintainer script's detached child wrote (if
// any), the most memory the probe held and how long the run took.
struct ProbeRun {
  std::string dir;  // the run's own directory (gone by now)
  std::string after;
  int status = -1;
  std::string output;
  std::string log;
  std::string installed;
  std::string dpkgStatus;
  std::string setsidChild;
  long long peakKb = -1;
  qint64 ms = 0;
  bool said(const std::string& text) const { return output.find(text) != std::string::npos; }
  bool logged(const std::string& text) const { return log.find(text) != std::string::npos; }
};

struct Probe {
  std::vector<std::string> args;  // "@D@" in an argument stands for the run's own directory
  // Shell lines run inside the mount namespace before the probe; $D is the run's own directory.
  std::string before;
  std::string tmpdir;  // the probe's system temporary directory (TMPDIR) when set; "@D@" as above
  bool terminal = false;  // the probe runs with a pseudo-terminal as its controlling terminal
  std::string updateDir = "@D@/update";  // the probe's package folder; "@D@" as above
  std::string recordDir;  // the probe's record of the newest manifest (its own unless given); "@D@" as above
  bool noPidNamespace = false;  // the probe runs where no PID namespace can be made
  // Shell lines run inside the mount namespace after the probe (their output is ProbeRun::after).
  std::string after;
};

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Runs the probe program in the client's namespace and a private mount namespace with a copy of the
// package database (and /srv) in memory.
ProbeRun runProbe(const Probe& probe = {}) {
  edge_test::TempDir dir("edge-probe-run");
  const std::string d = dir.path();
  const auto inRun = [&d](std::string text) {
    if (const size_t at = text.find("@D@"); at != std::string::npos) text.replace(at, 3, d);
    return text;
  };
  // The caller's DEBIAN_FRONTEND must not decide how an installation asks.
  // Qt makes its runtime folder below TMPDIR when XDG_RUNTIME_DIR is not set: the run's own is set.
  std::string command =
      "env -u DEBIAN_FRONTEND XDG_RUNTIME_DIR=\"$D/run\" EDGE_PROBE_UPDATE_DIR='" + inRun(probe.updateDir) +
      "' " + (probe.recordDir.empty() ? "" : "EDGE_PROBE_RECORD_DIR='" + inRun(probe.recordDir) + "' ") +
      (probe.tmpdir.empty() ? "" : "TMPDIR='" + inRun(probe.tmpdir) + "' ") +
      (probe.noPidNamespace ? "'" + edge_test::ServiceProcess::programPath("edge-no-pid-namespace") + "' "
                            : std::string()) +
      "'" + edge_test::ServiceProcess::programPath("edge-update-probe") + "' --dir \"$D\"";
  for (const std::string& arg : probe.args) command += " '" + inRun(arg) + "'";
  // Everything below happens inside the new mount namespace only.
  const std::string script =
      "set -e\n"
      "D='" + d + "'\n"
      "mkdir -p \"$D/dpkg-host\"\n"
      "mkdir -m 0700 \"$D/run\"\n"
      "mount --bind /var/lib/dpkg \"$D/dpkg-host\"\n"
      "mount -o remount,bind,ro \"$D/dpkg-host\"\n"
      "mount -t tmpfs edge-dpkg /var/lib/dpkg\n"
      "cp -a \"$D/dpkg-host/.\" /var/lib/dpkg/\n"
      "mount -t tmpfs edge-srv /srv\n"
      ": > \"$D/dpkg.log\"\n"
      "if [ -e /var/log/dpkg.log ]; then mount --bind \"$D/dpkg.log\" /var/log/dpkg.log; fi\n" +
      probe.before +
      "set +e\n" +
      // script(1) gives the probe a session whose controlling terminal is a pseudo-terminal.
      (probe.terminal ? "script -qefc \"bash $D/probe.sh\" /dev/null < /dev/null > \"$D/probe.out\" 2>&1\n"
                      : "bash \"$D/probe.sh\" > \"$D/probe.out\" 2>&1\n") +
      "rc=$?\n" +
      (probe.after.empty() ? "" : "( " + probe.after + " ) > \"$D/after.out\" 2>&1\n") +
      "dpkg-query -W -f '${Version}' " + kPackage + " > \"$D/installed\" 2>/dev/null\n"
      "dpkg-query -W -f '${Status}' " + kPackage + " > \"$D/dpkg-status\" 2>/dev/null\n"
      "cp /srv/" + kPackage + "/setsid-child \"$D/\" 2>/dev/null\n"
      "exit $rc\n";
  // ip netns exec mounts a sysfs of its own, without the cgroup file systems below /sys/fs/cgroup:
  // where the installer may need a cgroup, only the network namespace is entered.
  const std::string enter = probe.noPidNamespace ? "nsenter --net='" + g_update->client.path() + "'"
                                                 : "ip netns exec '" + g_update->client.name() + "'";
  edge_test::writeFile(d + "/probe.sh", "D='" + d + "'\nexec " + enter + " " + command + "\n");
  edge_test::writeFile(d + "/run.sh", script);
  QElapsedTimer clock;
  clock.start();
  const edge_test::CommandResult result =
      edge_test::runCommand({"timeout", "-s", "KILL", "150", "unshare", "--mount", "--propagation", "private",
                             "--", "bash", d + "/run.sh"});
  ProbeRun run;
  run.dir = d;
  run.after = edge_test::readFile(d + "/after.out");
  run.ms = clock.elapsed();
  run.status = result.status;
  run.output = edge_test::readFile(d + "/probe.out") + result.output;
  run.log = edge_test::readFile(d + "/JqYbex.log");
  run.installed = edge_test::readFile(d + "/installed");
  run.dpkgStatus = edge_test::readFile(d + "/dpkg-status");
  run.setsidChild = firstLine(edge_test::readFile(d + "/setsid-child"));
  if (const size_t at = run.output.find("PEAK_KB "); at != std::string::npos)
    run.peakKb = std::atoll(run.output.c_str() + at + 8);
  return run;
}

// The processes whose command line or environment names `text` (the supervisor, dpkg and what they
// run have the package folder's tmp as TMPDIR).
std::vector<std::string> processesNaming(const std::string& text) {
  std::vector<std::string> found;
  const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  for (const QString& pid : pids) {
    if (pid.toInt() <= 0 || pid.toInt() == ::getpid()) continue;
    const std::string at = "/proc/" + pid.toStdString();
    if (edge_test::readFile(at + "/cmdline").find(text) != std::string::npos ||
        edge_test::readFile(at + "/environ").find(text) != std::string::npos)
      found.push_back(pid.toStdString());
  }
  return found;
}

// The line "DIR <path>" of a probe's output.
std::string probeDir(const ProbeRun& run) {
  const std::string text = "\n" + run.output;
  const size_t at = text.find("\nDIR ");
  if (at == std::string::npos) return {};
  return text.substr(at + 5, text.find('\n', at + 1) - at - 5);
}

// A stand-in for dpkg in `dir`: a shell script with `body`; returns its path.
std::string standInDpkg(const edge_test::TempDir& dir, const std::string& body) {
  const std::string dpkg = dir.file("dpkg");
  edge_test::writeFile(dpkg, "#!/bin/sh\n" + body);
  EXPECT_EQ(::chmod(dpkg.c_str(), 0755), 0);
  return dpkg;
}

class updateE2e : public update_test::UpdateServiceSuite {
 protected:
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
  // Serves that variant of the package and runs the probe with that installer bound; the probe gets
  // a signal once `marker` exists (`option` is "--kill-when" or "--term-when"). `after` as in Probe.
  static ProbeRun runClientEndedAt(const char* variant, const char* bound, const char* option,
                                   const char* marker, const std::string& after) {
    EXPECT_TRUE(g_update->send(command("reset")));
    servePackage("length", variant);
    Probe p;
    p.args = {"--install-bound", bound, option, marker};
    p.after = after;
    return runProbe(p);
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

  // Nothing is found in any of these; each check is one request with the update host's name. A
  // redirect carries the newer version in its body, which is not read. Only a signed version
  // document that names no newer version is an answer ("up to date"); anything else, a bare
  // unsigned document included, is a failed check.
  const struct {
    const char* reply;
    Http::CheckResult result;
  } replies[] = {
      {"equal", Http::CheckResult::Answered},     {"lower", Http::CheckResult::Answered},
      {"string-code", Http::CheckResult::Failed}, {"no-version", Http::CheckResult::Failed},
      {"not-json", Http::CheckResult::Failed},    {"bare", Http::CheckResult::Failed},
      {"error", Http::CheckResult::Failed},       {"redirect", Http::CheckResult::Failed},
  };
  for (const auto& [reply, result] : replies) {
    SCOPED_TRACE(reply);
    answerChecks(reply);
    const size_t before = records("check").size();
    checkOnce();
    EXPECT_EQ(http->lastCheckResult(), result);
    EXPECT_FALSE(http->hasDownload());
    EXPECT_TRUE(http->getDownloadVer().isEmpty());
    const auto checks = recordsAtLeast("check", before + 1);
    ASSERT_EQ(checks.size(), before + 1);
    EXPECT_EQ(checks.back()["target"].asString(),
              "/zalvent/services/client_version_checking?platform=ubuntu22");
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
    EXPECT_TRUE(
        run.logged("update cmd is /usr/bin/dpkg --refuse-downgrade --force-confdef --force-confold -i "))
        << run.log;
    EXPECT_TRUE(run.logged("update installed: edge-client 2.10.3")) << run.log;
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
    const char* updateDir;  // the probe's package folder; null: its own
    bool reachesHost;  // the package is asked for
    const char* why;   // the log line that says why
  } cases[] = {
      {"cut off", good, "cut", "good", "good", nullptr, nullptr, true, "download incomplete: "},
      {"not found", good, "missing", "good", "good", nullptr, nullptr, true, "download failed: status 404"},
      {"wrong digest", good, "length", "wrong", "good", nullptr, nullptr, true, "the digest does not match"},
      {"wrong signature", good, "length", "good", "wrong", nullptr, nullptr, false,
       "the signature does not match"},
      {"no signature", good, "length", "good", "none", nullptr, nullptr, false, "no usable signature"},
      {"no digest", good, "length", "none", "good", nullptr, nullptr, false, "names no usable digest"},
      {"package name with a blank", good, "length", "good", "good", "edge probe", nullptr, false,
       "names no usable package"},
      {"package name that is an option", good, "length", "good", "good", "-Bevil", nullptr, false,
       "names no usable package"},
      // A plain-http URL: the plain listener at the same address must get nothing.
      {"http", "http://" + host + "/downloads/edge-client_2.10.3_amd64.deb", "length", "good", "good",
       nullptr, nullptr, false, "not on the update host over https"},
      {"foreign host",
       "https://" + std::string(deployment::kUpdateAddress) + "/downloads/edge-client_2.10.3_amd64.deb",
       "length", "good", "good", nullptr, nullptr, false, "not on the update host over https"},
      {"ends in /", on, "length", "good", "good", nullptr, nullptr, false, "file name is not acceptable"},
      // The whole name must match: nothing after ".deb", not even a final line feed.
      {"line feed after .deb", on + "edge-client_2.10.3_amd64.deb%0A", "length", "good", "good", nullptr,
       nullptr, false, "file name is not acceptable"},
      {"text after .deb", on + "a.deb;x", "length", "good", "good", nullptr, nullptr, false,
       "file name is not acceptable"},
      {"second suffix", on + "pkg.deb.sh", "length", "good", "good", nullptr, nullptr, false,
       "file name is not acceptable"},
      // "{" makes the URL invalid: it is refused as not naming the update host.
      {"shell characters", "https://" + host + "/p/a.deb;touch${IFS}" + canary, "length", "good", "good",
       nullptr, nullptr, false, "not on the update host over https"},
      {"shell characters in the name", "https://" + host + "/p/a;touch%20" + canary + ";.deb", "length",
       "good", "good", nullptr, nullptr, false, "file name is not acceptable"},
      {"no package folder", good, "length", "good", "good", nullptr, "relative/update", false,
       "download refused: no update folder"},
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
    const ProbeRun run = runProbe({.updateDir = c.updateDir ? c.updateDir : "@D@/update"});
    // A manifest that fails its checks makes the version check fail: no update is found at all.
    const bool manifestRefused =
        std::string(c.signature) != "good" || std::string(c.digest) == "none" || c.package;
    EXPECT_EQ(run.status, manifestRefused ? 4 : 3) << run.output;
    EXPECT_TRUE(run.installed.empty()) << run.installed;
    if (!manifestRefused) {
      const std::string why = c.why;
      const bool addressRefused = why.find("not on the update host") != std::string::npos ||
                                  why.find("file name is not acceptable") != std::string::npos;
      const char* tip = addressRefused                       ? kAddressRefusedTip
                        : why == "the digest does not match" ? kWrongPackageTip
                                                             : kTip;
      EXPECT_TRUE(run.said(tip)) << run.output;
    }
    EXPECT_FALSE(run.said("PACKAGE kept")) << run.output;
    EXPECT_TRUE(run.logged(c.why)) << run.log;
    if (manifestRefused) {
      EXPECT_TRUE(run.logged("[UPDATE ERROR] no usable answer: ")) << run.log;
    }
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
      {"newer version announced with 2.10.1's signature", "2.10.4", 210040, "good", "replay", false, 4,
       "no usable answer: the update's manifest: the signature does not match"},
      {"signed manifest of 2.10.4 naming another file", "2.10.4", 210040, "wrong", "good", true, 3,
       "package refused: the digest does not match"},
      {"signed manifest of 2.10.4 naming 2.10.1's file", "2.10.4", 210040, "good", "good", true, 2,
       "package refused: it is edge-client 2.10.1 (amd64), the update names edge-client 2.10.4 (amd64)"},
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
    // A refused manifest finds no update (nothing to tell the user beyond "could not check"); a
    // package refused for its digest is said as a refusal.
    EXPECT_EQ(run.said(std::string(c.digest) == "wrong" ? kWrongPackageTip : kTip), c.status != 4)
        << run.output;
    EXPECT_TRUE(run.logged(c.why)) << run.log;
    EXPECT_EQ(recordsAtLeast("package", before + (c.downloaded ? 1 : 0)).size(),
              before + (c.downloaded ? 1 : 0));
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
      {"digest named", "2.10.3", "length", "good", 0, "update installed: edge-client 2.10.3"},
      {"no digest", "2.10.3", "length", "none", 0, "update installed: edge-client 2.10.3"},
      {"wrong digest", "2.10.3", "length", "wrong", 3, "package refused: the digest does not match"},
      {"another package's file", "other", "length", "none", 2,
       "package refused: it is edge-update-other 2.10.3"},
      {"another version", "2.10.1", "length", "none", 2, "package refused: it is edge-client 2.10.1"},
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
      EXPECT_TRUE(run.said(std::string(c.digest) == "wrong" ? kWrongPackageTip : kTip)) << run.output;
    }
  }
}

// An answer whose manifest is not signed finds no update, however high its version code: the check
// fails, and the next one is still sent. Here the first check gets an unsigned update of a huge
// version code, the second the genuine signed one, which is then installed by the same client.
TEST_F(updateE2e, AnUnsignedUpdateNeverHoldsBackTheGenuineOne) {
  Json::Value forged = command("version");
  forged["announce"]["versionCode"] = 2000000000;
  forged["signature"] = "none";
  forged["times"] = 1;
  ASSERT_TRUE(g_update->send(forged));
  servePackage("length");
  const size_t before = records("check").size();
  const ProbeRun run = runProbe({{"--checks", "2"}});
  EXPECT_EQ(run.status, 0) << run.output << run.log;
  EXPECT_EQ(run.installed, "2.10.3") << run.output;
  EXPECT_TRUE(run.logged("[UPDATE ERROR] no usable answer: the update's manifest: no usable signature"))
      << run.log;
  EXPECT_TRUE(run.logged("update installed: edge-client 2.10.3")) << run.log;
  EXPECT_EQ(recordsAtLeast("check", before + 2).size(), before + 2);
}

// The download's time bounds act on what arrives: a package that comes in pieces 0.5 s apart for
// 4 s in all is downloaded whole under a stall bound of 2 s (each piece restarts it), and a head that
// never ends is stopped at the head deadline given, long before the stall bound.
TEST_F(updateE2e, DownloadTimeBoundsFollowWhatArrives) {
  const struct {
    const char* name;
    const char* mode;
    std::vector<std::string> args;
    int status;
    const char* logged;
  } cases[] = {
      {"pieces closer than the stall bound", "slow", {"--stall-timeout", "2000", "--dpkg", "/bin/false"}, 2,
       "update cmd is /bin/false --refuse-downgrade"},
      {"a head that never ends", "head-hold", {"--head-deadline", "1000", "--stall-timeout", "10000"}, 3,
       "[UPDATE ERROR] download failed: no complete head within 1000 ms of the connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(g_update->send(command("reset")));
    Json::Value package = command("package");
    package["mode"] = c.mode;
    package["interval"] = 0.5;
    ASSERT_TRUE(g_update->send(package));
    const ProbeRun run = runProbe({c.args});
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_TRUE(run.logged(c.logged)) << run.log;
    EXPECT_FALSE(run.logged("download stalled")) << run.log;
    std::printf("[ figures  ] %s: the probe ran %lld ms\n", c.name, static_cast<long long>(run.ms));
  }
}

// A package larger than the bound (512 MiB here, lowered for the endless streams) or than the free
// space is refused as soon as its length is announced; one without a length is stopped where it
// passes the bound; a head that never ends is stopped at its own bound. The file goes each time,
// and the client closes the connection while the host would still send.
TEST_F(updateE2e, OversizedDownloadsAreStopped) {
  const struct {
    const char* name;
    const char* mode;
    Probe probe;
    const char* why;
    const char* tip;
  } cases[] = {
      {"announced above the bound", "huge", {},
       "download stopped: the announced length 629145600 is above the bound of 536870912 bytes", kTip},
      // The package is about 150 KB.
      {"announced above the free space", "length",
       {.before = "mkdir \"$D/small\"\nmount -t tmpfs -o size=64k,mode=0700 edge-small \"$D/small\"\n",
        .updateDir = "@D@/small/update"},
       "is above the free space of 65536 bytes", kNoSpaceTip},
      // Nothing announced: the download stops where the file system would keep less than the margin.
      {"no length, endless, on a small file system", "endless",
       {.before = "mkdir \"$D/small\"\nmount -t tmpfs -o size=16m,mode=0700 edge-small \"$D/small\"\n",
        .updateDir = "@D@/small/update"},
       ", the free space less a margin of 8388608", kNoSpaceTip},
      {"no length, endless", "endless", {{"--download-bound", "1048576"}},
       "download stopped: the download passes 1048576 bytes", kTip},
      {"chunked, endless", "endless-chunked", {{"--download-bound", "1048576"}},
       "download stopped: the download passes 1048576 bytes", kTip},
      {"endless head", "endless-headers", {}, "download failed: the headers pass 16384 bytes", kTip},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(g_update->send(command("reset")));
    servePackage(c.mode);
    const size_t ends = records("package-end").size();
    const ProbeRun run = runProbe(c.probe);
    EXPECT_EQ(run.status, 3) << run.output;
    EXPECT_TRUE(run.installed.empty());
    EXPECT_TRUE(run.logged(c.why)) << run.log;
    EXPECT_TRUE(run.said("PACKAGE gone")) << run.output;
    EXPECT_TRUE(run.said(c.tip)) << run.output;
    std::printf("[ figures  ] %s: probe's peak memory %lld kB\n", c.name, run.peakKb);
    if (std::string(c.mode) == "length") continue;
    // The held answer saw the client close its connection, long before the host's own limit.
    const auto held = recordsAtLeast("package-end", ends + 1);
    ASSERT_EQ(held.size(), ends + 1);
    EXPECT_TRUE(held.back()["client_closed"].asBool()) << held.back();
    EXPECT_LT(held.back()["sent"].asInt64(), 64LL << 20) << held.back();
  }
}

// The disk fills while the package arrives (another program takes the room the free-space check
// saw): the write's failure is named for what it is, in the log and in the tip, and the file goes.
TEST_F(updateE2e, AFullDiskIsNamed) {
  Json::Value package = command("package");
  package["mode"] = "slow";
  package["interval"] = 0.5;
  ASSERT_TRUE(g_update->send(package));
  // The package folder on a file system of its own, filled up once the first bytes are in the file.
  const std::string file = "$D/small/update/edge-client_2.10.3_amd64.deb";
  Probe probe;
  probe.before = "mkdir \"$D/small\"\nmount -t tmpfs -o size=9m,mode=0700 edge-small \"$D/small\"\n"
                 "( for i in $(seq 400); do [ -s \"" + file + "\" ] && break; sleep 0.01; done\n"
                 "  dd if=/dev/zero of=\"$D/small/filler\" bs=64k 2>/dev/null ) &\n";
  probe.updateDir = "@D@/small/update";
  const ProbeRun run = runProbe(probe);
  EXPECT_EQ(run.status, 3) << run.output;
  EXPECT_TRUE(run.logged("download stopped: the package file cannot be written: No space left on device"))
      << run.log;
  EXPECT_FALSE(run.logged("Unknown error")) << run.log;
  EXPECT_TRUE(run.said("PACKAGE gone")) << run.output;
  EXPECT_TRUE(run.said(kNoSpaceTip)) << run.output;
}

// Signed times. The answers here run through this process's one update client, whose record of the
// newest manifest taken is its own (below the test program's folder): a manifest past the
// deployment's maximum age, or older than the newest one taken (an old answer played again), is no
// answer, neither "up to date" nor an update; the same manifest again and later ones are taken, and
// the newest one decides the offer, which it replaces or withdraws.
TEST_F(updateE2e, OnlyAFreshManifestIsTaken) {
  Http* http = Http::getInstance();
  http->setCurVersion(210020);
  const long long now = QDateTime::currentSecsSinceEpoch();
  const long long day = 24 * 3600;
  const long long none = -1;
  const struct {
    const char* name;
    const char* reply;
    long long issued;  // none: the answer names no time
    const char* signature;
    Http::CheckResult result;
    const char* offer;  // the offered version afterwards; empty: none
    const char* why;    // why it was refused
  } steps[] = {
      {"past the maximum age", "equal", now - 7 * day - 60, "good", Http::CheckResult::Failed, "",
       "more than 7 days before now"},
      {"an update past the maximum age", "newer", now - 8 * day, "good", Http::CheckResult::Failed, "",
       "more than 7 days before now"},
      {"within the maximum age", "equal", now - 6 * day, "good", Http::CheckResult::Answered, "", nullptr},
      {"now", "equal", now, "good", Http::CheckResult::Answered, "", nullptr},
      {"an update issued before the newest taken", "newer", now - 60, "good", Http::CheckResult::Failed, "",
       "before the newest one taken"},
      {"no update issued before the newest taken", "equal", now - 1, "good", Http::CheckResult::Failed, "",
       "before the newest one taken"},
      {"the same manifest again", "equal", now, "good", Http::CheckResult::Answered, "", nullptr},
      {"no time", "equal", none, "good", Http::CheckResult::Failed, "", "the update names no usable time"},
      {"signed without the time", "equal", now + 1, "second-form", Http::CheckResult::Failed, "",
       "the update's manifest: the signature does not match"},
      {"an update, later", "newer", now + 60, "good", Http::CheckResult::Answered, "2.10.3", nullptr},
      {"a later update replaces the offer", "2.10.4", now + 120, "good", Http::CheckResult::Answered,
       "2.10.4", nullptr},
      {"an earlier update played again", "newer", now + 60, "good", Http::CheckResult::Failed, "2.10.4",
       "before the newest one taken"},
      {"no update later withdraws the offer", "equal", now + 180, "good", Http::CheckResult::Answered, "",
       nullptr},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    edge_test::LogCapture log;
    Json::Value version = command("version");
    if (std::string(step.reply) == "2.10.4") {
      version["announce"]["version"] = "2.10.4";
      version["announce"]["versionCode"] = 210040;
    } else {
      version["reply"] = step.reply;
    }
    version["issued"] = step.issued == none ? Json::Value("none") : Json::Value(Json::Int64(step.issued));
    version["signature"] = step.signature;
    ASSERT_TRUE(g_update->send(version));
    checkOnce();
    EXPECT_EQ(http->lastCheckResult(), step.result);
    EXPECT_EQ(http->hasDownload(), *step.offer != '\0');
    EXPECT_EQ(http->getDownloadVer().toStdString(), step.offer);
    if (step.why) {
      bool named = false;
      for (const std::string& line : log.lines())
        named = named || (line.find("[UPDATE ERROR] no usable answer: ") == 0 &&
                          line.find(step.why) != std::string::npos);
      EXPECT_TRUE(named) << step.why;
    }
  }
  EXPECT_EQ(edge_test::readFile(ManifestRecord::folderPath().toStdString() + "/" + ManifestRecord::kFileName),
            std::to_string(now + 180) + "\n");
  EXPECT_EQ(downloadRequests(), 0u);
}

// The newest time taken outlives the client: a run that took a manifest leaves it behind, and the
// next run refuses an older signed update played to it (nothing is downloaded, nothing installed),
// while a later one is installed (with dpkg, in the run's own copy of the package database).
TEST_F(updateE2e, AnOldUpdatePlayedAfterARestartIsNotInstalled) {
  edge_test::TempDir shared("edge-update-record-runs");
  const Probe probe{.recordDir = shared.file("record")};
  const long long now = QDateTime::currentSecsSinceEpoch();
  const auto answerAt = [](const char* reply, long long issued) {
    Json::Value version = command("version");
    version["reply"] = reply;
    version["issued"] = Json::Int64(issued);
    ASSERT_TRUE(g_update->send(version));
  };
  answerAt("equal", now);
  const ProbeRun first = runProbe(probe);
  EXPECT_EQ(first.status, 4) << first.output;
  EXPECT_EQ(edge_test::readFile(shared.file("record/newest-update-manifest")), std::to_string(now) + "\n");

  answerAt("newer", now - 3600);
  const size_t before = downloadRequests();
  const ProbeRun replayed = runProbe(probe);
  EXPECT_EQ(replayed.status, 4) << replayed.output;
  EXPECT_TRUE(replayed.logged("before the newest one taken")) << replayed.log;
  EXPECT_TRUE(replayed.installed.empty()) << replayed.installed;
  QTest::qWait(200);
  EXPECT_EQ(downloadRequests(), before);

  answerAt("newer", now + 1);
  const ProbeRun genuine = runProbe(probe);
  EXPECT_EQ(genuine.status, 0) << genuine.output << genuine.log;
  EXPECT_EQ(genuine.installed, "2.10.3");
  EXPECT_EQ(edge_test::readFile(shared.file("record/newest-update-manifest")),
            std::to_string(now + 1) + "\n");
}

// dpkg that outlives its bound is ended together with what it started: SIGTERM to all of it, the
// whole grace period, then SIGKILL to whatever is left, also when dpkg itself ends at SIGTERM and
// leaves a child that ignores it.
TEST_F(updateE2e, InstallerPastItsBoundIsEndedWithItsWholeGroup) {
  const struct {
    const char* name;
    const char* leaderTrap;  // how the stand-in for dpkg takes SIGTERM
    bool leaderKilled;
  } cases[] = {
      {"both ignore SIGTERM", "trap '' TERM\n", true},
      {"dpkg ends at SIGTERM, its child does not", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    edge_test::TempDir dir("edge-update-fake-dpkg");
    const std::string dpkg = dir.file("dpkg");
    edge_test::writeFile(dpkg,
                         "#!/bin/sh\n"
                         "if [ \"$1\" = --status ]; then exit 1; fi\n" +
                         std::string(c.leaderTrap) +
                         // Process ids as the machine's /proc names them (not the namespace's).
                         "sh -c \"trap '' TERM; read -r pid rest < /proc/self/stat; echo \\$pid > '" +
                         dir.file("child") + "'; exec sleep 600\" &\n"
                         "read -r pid rest < /proc/self/stat\n"
                         "echo $pid > '" + dir.file("leader") + "'\n"
                         "wait\n");
    ASSERT_EQ(::chmod(dpkg.c_str(), 0755), 0);
    const ProbeRun run = runProbe({{"--dpkg", dpkg, "--install-bound", "1000"}});
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_TRUE(run.said(kTip)) << run.output;
    EXPECT_TRUE(run.logged("[UPDATE ERROR] the installer did not end within its bound")) << run.log;
    const std::string child = firstLine(edge_test::readFile(dir.file("child")));
    const std::string leader = firstLine(edge_test::readFile(dir.file("leader")));
    ASSERT_FALSE(child.empty());
    // The log names both at SIGTERM, and at SIGKILL what ignored it.
    const std::string ended = " ended: " + leader + " (dpkg), " + child + " (sleep)";
    EXPECT_TRUE(run.logged(ended)) << run.log;
    EXPECT_TRUE(run.logged(c.leaderKilled ? " killed: " + leader + " (dpkg), " + child + " (sleep)"
                                          : " killed: " + child + " (sleep)"))
        << run.log;
    // Nothing of it runs on (a zombie waiting for its reaper has ended too).
    EXPECT_FALSE(edge_test::processRuns(child));
    EXPECT_FALSE(edge_test::processRuns(leader));
  }
}

// A maintainer script that asks a question reads end of file at once: dpkg gets no standard input,
// debconf is told not to ask, and the package is installed well within the bound.
TEST_F(updateE2e, AnInstallationThatAsksIsAnsweredByEndOfFile) {
  edge_test::TempDir dir("edge-update-asking-dpkg");
  // Stands in for dpkg running a postinst that reads its answer; then the real dpkg installs.
  const std::string dpkg = standInDpkg(dir,
                                       "read answer\n"
                                       "echo \"asked: read ended with $?, DEBIAN_FRONTEND=$DEBIAN_FRONTEND,"
                                       " TMPDIR=$TMPDIR\"\n"
                                       "exec /usr/bin/dpkg \"$@\"\n");
  servePackage("length");
  const ProbeRun run = runProbe({{"--dpkg", dpkg, "--install-bound", "30000"}});
  EXPECT_EQ(run.status, 0) << run.output << run.log;
  EXPECT_EQ(run.installed, "2.10.3") << run.output;
  // dpkg's own temporary files go to the package folder, not below the caller's TMPDIR.
  EXPECT_TRUE(run.logged("asked: read ended with 1, DEBIAN_FRONTEND=noninteractive, TMPDIR=" + run.dir +
                         "/update/tmp\n"))
      << run.log;
  EXPECT_FALSE(run.logged("did not end within its bound")) << run.log;
}

// A client killed during a download leaves the partial package in the package folder; the next start
// removes it. While a client runs, its folder is its own: another client's start takes nothing of it
// (and downloads nothing).
TEST_F(updateE2e, PackageOfAKilledClientIsRemovedAtTheNextStart) {
  edge_test::TempDir shared("edge-update-folder");
  const std::string folder = shared.file("update");
  const std::string partial = folder + "/edge-client_2.10.3_amd64.deb";
  servePackage("stall");
  const ProbeRun killed = runProbe({.args = {"--die-during-download"}, .updateDir = folder});
  EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.output;
  EXPECT_EQ(probeDir(killed), folder) << killed.output;
  EXPECT_TRUE(QFile::exists(QString::fromStdString(partial)));

  // A client that still runs holds the folder.
  const int lock = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  servePackage("length");
  const size_t before = downloadRequests();
  const ProbeRun refused = runProbe({.args = {"--dpkg", "/bin/false"}, .updateDir = folder});
  EXPECT_EQ(refused.status, 3) << refused.output;
  EXPECT_TRUE(
      refused.logged("download refused: no update folder: " + folder + " is in use by another client or its "
                     "installation"))
      << refused.log;
  EXPECT_TRUE(QFile::exists(QString::fromStdString(partial)));
  EXPECT_EQ(downloadRequests(), before);
  ::close(lock);

  const ProbeRun next = runProbe({.args = {"--dpkg", "/bin/false"}, .updateDir = folder});
  EXPECT_TRUE(next.logged(" of " + folder + ", left behind by a client that ended during an update"))
      << next.log;
  EXPECT_TRUE(next.logged("update cmd is /bin/false")) << next.log;
  // The client's own end leaves the folder empty too.
  EXPECT_TRUE(
      QDir(QString::fromStdString(folder)).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
}

// The update names what it is for; the client takes only its own package (the deployment's package
// name), for its own platform and architecture, and only in the manifest's current form. Each makes
// the version check fail (no update is found, nothing is downloaded), with or without a signing key.
TEST_F(updateE2e, OnlyItsOwnPackageForItsPlatformIsTaken) {
  const struct {
    const char* name;
    const char* member;  // announced in place of the service's own value
    const char* value;
    const char* serve;
    const char* signature;
    bool signingKey;
    const char* why;
  } cases[] = {
      {"another package, validly signed", "package", "edge-update-other", "other", "good", true,
       "the update names another package: edge-update-other (this client is edge-client)"},
      {"another package, no signing key", "package", "edge-update-other", "other", "none", false,
       "the update names another package: edge-update-other (this client is edge-client)"},
      {"another platform", "platform", "ubuntu24", "2.10.3", "good", true,
       "the update is for another platform: ubuntu24 (this client runs on ubuntu22)"},
      {"another architecture", "architecture", "arm64", "2.10.3", "good", true,
       "the update is for another architecture: arm64 (this client is amd64)"},
      {"no platform", "platform", "", "2.10.3", "good", true, "the update names no usable platform"},
      {"no architecture", "architecture", "", "2.10.3", "good", false,
       "the update names no usable architecture"},
      // The earlier form named neither platform nor architecture: its signature covers less.
      {"manifest signed in its earlier form", nullptr, nullptr, "2.10.3", "first-form", true,
       "the update's manifest: the signature does not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(g_update->send(command("reset")));
    Json::Value version = command("version");
    if (c.member) version["announce"][c.member] = c.value;
    version["signature"] = c.signature;
    ASSERT_TRUE(g_update->send(version));
    servePackage("length", c.serve);
    const size_t before = downloadRequests();
    Probe probe;
    if (!c.signingKey) probe.args = {"--no-signing-key"};
    const ProbeRun run = runProbe(probe);
    EXPECT_EQ(run.status, 4) << run.output;
    EXPECT_TRUE(run.installed.empty()) << run.installed;
    EXPECT_TRUE(run.logged(std::string("[UPDATE ERROR] no usable answer: ") + c.why)) << run.log;
    EXPECT_FALSE(run.logged("we found the new version data")) << run.log;
    QTest::qWait(200);
    EXPECT_EQ(downloadRequests(), before);
  }
}

// The answer to a version check is small: one that passes 64 KiB, announced or not, one packed with
// gzip (none is asked for), and one whose head never ends find no update, and the client closes
// the connection at once, holding only a bounded part of what the host sends. A chunked answer is
// read.
TEST_F(updateE2e, UnboundedAnswersFindNoUpdate) {
  const struct {
    const char* reply;
    const char* why;
  } cases[] = {
      {"huge", "no usable answer: the answer announces "},
      {"huge-unannounced", "no usable answer: the answer passes 65536 bytes"},
      {"gzip", "no usable answer: the answer is encoded (gzip)"},
      {"endless-headers", "no usable answer: the headers pass 16384 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    ASSERT_TRUE(g_update->send(command("reset")));
    answerChecks(c.reply);
    const size_t checks = records("check").size();
    const size_t ends = records("check-end").size();
    const ProbeRun run = runProbe();
    EXPECT_EQ(run.status, 4) << run.output;
    EXPECT_TRUE(run.logged("[UPDATE ERROR] " + std::string(c.why))) << run.log;
    EXPECT_FALSE(run.logged("we found the new version data")) << run.log;
    const auto asked = recordsAtLeast("check", checks + 1);
    ASSERT_EQ(asked.size(), checks + 1);
    bool identity = false;
    for (const Json::Value& header : asked.back()["headers"])
      if (header[0].asString() == "Accept-Encoding") identity = header[1].asString() == "identity";
    EXPECT_TRUE(identity) << asked.back()["headers"];
    std::printf("[ figures  ] check answer %s: probe's peak memory %lld kB, run %lld ms\n", c.reply,
                run.peakKb, static_cast<long long>(run.ms));
    if (std::string(c.reply) != "endless-headers") continue;
    const auto held = recordsAtLeast("check-end", ends + 1);
    ASSERT_EQ(held.size(), ends + 1);
    EXPECT_TRUE(held.back()["client_closed"].asBool()) << held.back();
    EXPECT_LT(held.back()["sent"].asInt64(), 64LL << 20) << held.back();
    std::printf("[ figures  ] endless head: the host sent %lld bytes before the client closed\n",
                static_cast<long long>(held.back()["sent"].asInt64()));
  }

  // Chunks, a chunk extension and a trailer: the answer is read, and so is a chunked package.
  ASSERT_TRUE(g_update->send(command("reset")));
  answerChecks("chunked");
  servePackage("chunked");
  const ProbeRun run = runProbe({{"--dpkg", "/bin/false"}});
  EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_TRUE(run.logged("we found the new version data")) << run.log;
  EXPECT_TRUE(run.logged("update cmd is /bin/false --refuse-downgrade")) << run.log;
}

// The host sends one byte every 25 s, so that the time without data never reaches its bound: the
// download ends at its whole deadline (shortened here), with the tip that says so, and the file goes.
TEST_F(updateE2e, TrickleEndsAtTheDownloadDeadline) {
  Json::Value package = command("package");
  package["mode"] = "trickle";
  package["interval"] = 25;
  ASSERT_TRUE(g_update->send(package));
  const size_t ends = records("package-end").size();
  const ProbeRun run = runProbe({{"--download-deadline", "5000"}});
  EXPECT_EQ(run.status, 3) << run.output;
  EXPECT_TRUE(run.installed.empty());
  EXPECT_TRUE(run.logged("[UPDATE ERROR] download stopped: it did not end within 5 s")) << run.log;
  EXPECT_FALSE(run.logged("download stalled")) << run.log;
  EXPECT_TRUE(run.said("The download took too long and was stopped. Please try again later.")) << run.output;
  EXPECT_TRUE(run.said("PACKAGE gone")) << run.output;
  const auto held = recordsAtLeast("package-end", ends + 1);
  ASSERT_EQ(held.size(), ends + 1);
  EXPECT_TRUE(held.back()["client_closed"].asBool()) << held.back();
  std::printf("[ figures  ] trickle of one byte every 25 s, deadline 5 s: the probe ran %lld ms\n",
              static_cast<long long>(run.ms));
}

// A maintainer script's child in a session of its own ends with the installation: when dpkg passes
// its bound (the package is then left half-configured, and the tip says how to repair it) and when
// dpkg ends well but leaves the child behind.
TEST_F(updateE2e, NothingAMaintainerScriptStartedOutlivesTheInstallation) {
  const struct {
    const char* serve;
    int status;
    const char* installedStatus;
    const char* why;
  } cases[] = {
      {"setsid-hang", 2, "install ok half-configured",
       "[UPDATE ERROR] the installer did not end within its bound"},
      {"setsid-daemon", 0, "install ok installed", "update installed: edge-client 2.10.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serve);
    ASSERT_TRUE(g_update->send(command("reset")));
    servePackage("length", c.serve);
    const ProbeRun run = runProbe({{"--install-bound", "3000"}});
    EXPECT_EQ(run.status, c.status) << run.output << run.log;
    EXPECT_EQ(run.dpkgStatus, c.installedStatus) << run.output;
    EXPECT_TRUE(run.logged(c.why)) << run.log;
    ASSERT_FALSE(run.setsidChild.empty()) << run.output;
    EXPECT_TRUE(run.logged("ended: ")) << run.log;
    EXPECT_TRUE(run.logged(run.setsidChild + " (sleep)")) << run.log;
    EXPECT_FALSE(edge_test::processRuns(run.setsidChild)) << "the maintainer script's child runs on";
    if (c.status != 0) {
      EXPECT_TRUE(run.logged("[UPDATE ERROR] the installation did not complete: "
                             "dpkg reports edge-client 2.10.3 (install ok half-configured)"))
          << run.log;
      EXPECT_TRUE(run.said(kLeftInPartTip)) << run.output;
    }
  }
}

// dpkg leaves a package whose dependency is missing unpacked: the tip says so and how to repair it.
TEST_F(updateE2e, MissingDependencyLeavesTheRepairTip) {
  servePackage("length", "needs-missing");
  const ProbeRun run = runProbe();
  EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_EQ(run.dpkgStatus, "install ok unpacked");
  EXPECT_TRUE(run.logged("[UPDATE ERROR] the installer ended with status 1")) << run.log;
  EXPECT_TRUE(run.said(kLeftInPartTip)) << run.output;
  EXPECT_FALSE(run.said(kTip)) << run.output;
}

// Started from a terminal, the client still installs in a session of its own: a postinst cannot even
// open /dev/tty (a read would fail at the end of input as well, so only the open tells), and is not
// stopped until the installer's bound.
TEST_F(updateE2e, AMaintainerScriptCannotReadTheTerminal) {
  servePackage("length", "tty");
  Probe probe;
  probe.args = {"--install-bound", "60000"};
  probe.terminal = true;
  const ProbeRun run = runProbe(probe);
  EXPECT_EQ(run.status, 0) << run.output << run.log;
  EXPECT_EQ(run.installed, "2.10.3") << run.output;
  EXPECT_TRUE(run.logged("postinst: no terminal to open")) << run.log;
  EXPECT_FALSE(run.logged("did not end within its bound")) << run.log;
  std::printf("[ figures  ] postinst reading /dev/tty under a pseudo-terminal: the probe ran %lld ms\n",
              static_cast<long long>(run.ms));
}

// The package waits for dpkg in its folder, and dpkg opens it by its path: a folder that another user
// could reach (a level they can write to without the sticky bit, a link on the way, a folder of
// theirs) is refused, and nothing is downloaded.
TEST_F(updateE2e, APackageFolderOthersCouldReachIsRefused) {
  const struct {
    const char* name;
    std::string before;
    std::string updateDir;
    std::string why;  // after the folder's path as the run names it
  } cases[] = {
      {"below a level others can write to", "mkdir \"$D/open\"\nchmod 0777 \"$D/open\"\n", "@D@/open/update",
       "/open can be written by other users"},
      {"through a link", "mkdir \"$D/real\"\nln -s real \"$D/link\"\n", "@D@/link/update",
       "/link is not a directory of its own"},
      {"a folder of another user", "mkdir \"$D/theirs\"\nchown 65534 \"$D/theirs\"\n", "@D@/theirs",
       "/theirs does not belong to this user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = downloadRequests();
    const ProbeRun run = runProbe({.before = c.before, .updateDir = c.updateDir});
    EXPECT_EQ(run.status, 3) << run.output;
    EXPECT_TRUE(run.logged("download refused: no update folder: " + run.dir + c.why)) << run.log;
    QTest::qWait(200);
    EXPECT_EQ(downloadRequests(), before);
  }
}

// Root's TMPDIR runs through a link that another user flips between a directory of root's and one of
// theirs while the client starts, downloads and installs: the package and dpkg's own temporary files
// stay in the package folder, and not a byte lands in the other user's directory.
TEST_F(updateE2e, AFlippingTemporaryRootNeverGetsTheUpdate) {
  edge_test::TempDir dir("edge-update-flip");
  const std::string theirs = dir.file("theirs");
  const std::string ours = dir.file("ours");
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(theirs)));
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(ours)));
  ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
  const std::string link = dir.file("tmp");
  // Stands in for dpkg: writes into its temporary folder, as dpkg-deb extracting would.
  const std::string dpkg = dir.file("dpkg");
  edge_test::writeFile(dpkg,
                       "#!/bin/sh\nif [ \"$1\" = --status ]; then exit 1; fi\n"
                       "echo x > \"$TMPDIR/extracted\"\necho \"TMPDIR=$TMPDIR\"\nexit 1\n");
  ASSERT_EQ(::chmod(dpkg.c_str(), 0755), 0);
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    const std::string next = link + ".next";
    for (bool toTheirs = false; !stop; toTheirs = !toTheirs) {
      ::unlink(next.c_str());
      if (::symlink((toTheirs ? theirs : ours).c_str(), next.c_str()) == 0)
        ::rename(next.c_str(), link.c_str());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  servePackage("length");
  int installed = 0;
  for (int start = 0; start < 50; ++start) {
    const ProbeRun run = runProbe({.args = {"--dpkg", dpkg}, .tmpdir = link});
    if (run.logged("TMPDIR=" + run.dir + "/update/tmp\n") && run.said("FILE edge-client_2.10.3_amd64.deb"))
      ++installed;
  }
  stop = true;
  flipper.join();
  EXPECT_EQ(installed, 50);
  // The race detector's runtime keeps files of its own below TMPDIR (tsan.rodata.*): not the client's.
  QStringList landed =
      QDir(QString::fromStdString(theirs)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
  landed.removeIf([](const QString& name) { return name.startsWith(QLatin1String("tsan.rodata.")); });
  EXPECT_TRUE(landed.isEmpty()) << landed.join(' ').toStdString();
}

// The package dpkg opens by its path must be the one downloaded and checked: one put in its place
// after the download (renamed over it, or written into the same file) is refused before dpkg runs,
// even when it names the same package, version and architecture.
TEST_F(updateE2e, APackageSwappedAfterTheDownloadIsRefused) {
  const std::string impostor = g_update->packages.file("edge-client_2.10.3_amd64+setsid-daemon.deb");
  const struct {
    const char* option;
    const char* why;
  } cases[] = {
      {"--swap-package", "package refused: the package file was replaced after its download"},
      {"--overwrite-package", "package refused: the package changed after its download"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    ASSERT_TRUE(g_update->send(command("reset")));
    servePackage("length");
    const ProbeRun run = runProbe({.args = {c.option, impostor}});
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_TRUE(run.installed.empty()) << run.installed;
    EXPECT_TRUE(run.logged(c.why)) << run.log;
    EXPECT_FALSE(run.logged("update cmd is /usr/bin/dpkg --refuse-downgrade")) << run.log;
    EXPECT_TRUE(run.said(kTip)) << run.output;
  }
}

// dpkg reads the package through the descriptor that was checked, never its path: a package renamed
// into the path after the last check (here by the stand-in for dpkg itself, just before it runs the
// real one) is not what gets installed.
TEST_F(updateE2e, DpkgInstallsTheBytesThatWereChecked) {
  const std::string impostor = g_update->packages.file("edge-client_2.10.3_amd64+setsid-daemon.deb");
  edge_test::TempDir dir("edge-update-swapping-dpkg");
  const std::string dpkg =
      standInDpkg(dir, "if [ \"$1\" != --status ]; then\n"
                       "  package=\"${TMPDIR%/tmp}/edge-client_2.10.3_amd64.deb\"\n"
                       "  cp '" + impostor + "' \"$package.new\"\n"
                       "  mv \"$package.new\" \"$package\" && echo swapped\n"
                       "fi\n"
                       "exec /usr/bin/dpkg \"$@\"\n");
  servePackage("length");
  const ProbeRun run = runProbe({{"--dpkg", dpkg}});
  EXPECT_EQ(run.status, 0) << run.output << run.log;
  EXPECT_EQ(run.installed, "2.10.3");
  EXPECT_TRUE(run.logged("update installer output: swapped")) << run.log;
  EXPECT_TRUE(run.setsidChild.empty()) << "the package put in its place was installed";
}

// The client ends while a maintainer script hangs: killed, it is gone at once, and the installer's
// supervisor lives on; told to end (SIGTERM), it waits for the installation within its bound. Either
// way the installation is ended whole at its bound, and the next start names the package dpkg left
// in part.
TEST_F(updateE2e, AClientEndedDuringAnInstallationLeavesNothingRunning) {
  const struct {
    const char* name;
    const char* option;
    bool waits;
  } cases[] = {
      {"SIGKILL", "--kill-when", false},
      {"SIGTERM", "--term-when", true},
  };
  const std::string probe = edge_test::ServiceProcess::programPath("edge-update-probe");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Past the bound and the grace period, a second start asks dpkg's database.
    const ProbeRun run =
        runClientEndedAt("setsid-hang", "3000", c.option, "/srv/edge-client/setsid-child",
                         "sleep 8\nmkdir -p \"$D/next\"\nEDGE_PROBE_UPDATE_DIR=\"$D/next/update\" '" + probe +
                             "' --dir \"$D/next\" --left-in-part\necho \"NEXT_STATUS $?\"\n");
    EXPECT_EQ(run.logged("waits for the running installation to end"), c.waits) << run.log;
    EXPECT_EQ(run.logged("[UPDATE ERROR] the installer did not end within its bound"), c.waits) << run.log;
    ASSERT_FALSE(run.setsidChild.empty()) << run.output;
    EXPECT_FALSE(edge_test::processRuns(run.setsidChild)) << "the maintainer script's child runs on";
    EXPECT_EQ(processesNaming(run.dir), std::vector<std::string>{})
        << "something of the installation runs on";
    EXPECT_EQ(run.dpkgStatus, "install ok half-configured");
    EXPECT_NE(run.after.find(kLeftInPartTip), std::string::npos) << run.after;
    EXPECT_NE(run.after.find("NEXT_STATUS 5"), std::string::npos) << run.after;
  }
}

// The client goes (killed, or told to end) while a postinst waits; the postinst then writes to its
// standard output and error, and dpkg goes on to its end: the installation completes all the same.
// Told to end, the client waits for it and says so in its log.
TEST_F(updateE2e, AClientGoneDuringAPostinstThatPrintsLeavesItInstalled) {
  const struct {
    const char* name;
    const char* option;
    int status;  // the probe's
  } cases[] = {
      {"SIGKILL", "--kill-when", 128 + SIGKILL},
      {"SIGTERM", "--term-when", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // dpkg holds its lock until it has ended.
    const ProbeRun run =
        runClientEndedAt("late-words", "60000", c.option, "/srv/edge-client/postinst-started",
                         "timeout 90 python3 -c 'import fcntl; fcntl.lockf(open(\"/var/lib/dpkg/lock\", "
                         "\"a\"), fcntl.LOCK_EX)'\n"
                         "echo \"LOCK $?\"\n");
    EXPECT_EQ(run.status, c.status) << run.output << run.log;
    EXPECT_NE(run.after.find("LOCK 0"), std::string::npos) << run.after;
    EXPECT_EQ(run.dpkgStatus, "install ok installed") << run.output << run.log;
    EXPECT_EQ(run.installed, "2.10.3");
    std::printf("[ figures  ] client ended by %s during a postinst that prints afterwards: %s\n", c.name,
                run.dpkgStatus.c_str());
    if (c.status != 0) continue;
    EXPECT_TRUE(run.logged("waits for the running installation")) << run.log;
    // What dpkg and the postinst wrote after the signal still reached the client.
    EXPECT_TRUE(run.logged("postinst: late word 10")) << run.log;
    EXPECT_TRUE(run.logged("postinst: late warning 10")) << run.log;
  }
}

// The client is killed during a postinst, and a second client, started meanwhile, takes the same
// package folder for its own download: the installation's supervisor still holds the folder's lock,
// so the second client leaves the folder as it is (and says so) instead of removing dpkg's
// temporary files and the package as a dead client's. The postinst finds its files still there and
// the installation completes.
TEST_F(updateE2e, AClientStartedDuringAnInstallationLeavesItsFilesAlone) {
  const std::string next = "ip netns exec '" + g_update->client.name() +
                           "' env -u DEBIAN_FRONTEND XDG_RUNTIME_DIR=\"$D/run\" "
                           "EDGE_PROBE_UPDATE_DIR=\"$D/update\" '" +
                           edge_test::ServiceProcess::programPath("edge-update-probe") +
                           "' --dir \"$D/next\" --install-bound 20000";
  const ProbeRun run = runClientEndedAt(
      "held-files", "60000", "--kill-when", "/srv/edge-client/postinst-started",
      "mkdir -p \"$D/next\"\n" + next + " > \"$D/next.out\" 2>&1\necho \"NEXT_STATUS $?\"\n"
      "grep -h 'update folder\\|entries of' \"$D/next/JqYbex.log\" | sed 's/^/NEXT_LOG /'\n"
      ": > /srv/edge-client/go-on\n"
      "timeout 90 python3 -c 'import fcntl; fcntl.lockf(open(\"/var/lib/dpkg/lock\", \"a\"), "
      "fcntl.LOCK_EX)'\n"
      "echo \"LOCK $?\"\necho \"FILES $(cat /srv/edge-client/files)\"\n");
  EXPECT_EQ(run.status, 128 + SIGKILL) << run.output << run.log;
  EXPECT_NE(run.after.find("NEXT_STATUS 3"), std::string::npos) << run.after;
  EXPECT_NE(run.after.find("no update folder: " + run.dir + "/update is in use by another client or its "
                           "installation: it is left as it is"),
            std::string::npos)
      << run.after;
  EXPECT_EQ(run.after.find("entries of"), std::string::npos) << run.after;
  EXPECT_NE(run.after.find("LOCK 0"), std::string::npos) << run.after;
  EXPECT_NE(run.after.find("FILES kept"), std::string::npos) << run.after;
  EXPECT_EQ(run.dpkgStatus, "install ok installed") << run.output << run.log;
  EXPECT_EQ(run.installed, "2.10.3");
  std::printf("[ figures  ] client killed during a postinst, a second client started meanwhile: %s, "
              "files %s\n",
              run.dpkgStatus.c_str(), run.after.find("FILES kept") != std::string::npos ? "kept" : "removed");
}

// Where no PID namespace can be made, the installation runs in a cgroup of its own, and a
// maintainer script's fork-hopping child ends with it; where no cgroup can be made either, nothing
// is installed and the tip says why.
TEST_F(updateE2e, WithoutAPidNamespaceTheInstallationIsContainedOrRefused) {
  const struct {
    const char* name;
    std::string before;
    int status;
  } cases[] = {
      {"a cgroup of its own", "", 0},
      {"no cgroup either",
       "for m in $(findmnt -rn -t cgroup2 -o TARGET); do mount -o remount,bind,ro \"$m\"; done\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(g_update->send(command("reset")));
    servePackage("length", "fork-hopper");
    Probe p;
    p.noPidNamespace = true;
    p.before = c.before;
    p.args = {"--install-bound", "30000"};
    // Hops after the installation's end are a hopper that outlived it; then whatever hops stops.
    p.after = "a=$(cat /srv/edge-client/hops 2>/dev/null | wc -l)\nsleep 1\n"
              "b=$(cat /srv/edge-client/hops 2>/dev/null | wc -l)\necho \"HOPS $a $b\"\n"
              ": > /srv/edge-client/stop-hopping\nsleep 0.2\n";
    const ProbeRun run = runProbe(p);
    EXPECT_EQ(run.status, c.status) << run.output << run.log;
    EXPECT_TRUE(run.logged("no PID namespace of its own")) << run.log;
    int before = -1;
    int after = -1;
    const size_t at = run.after.find("HOPS ");
    ASSERT_NE(at, std::string::npos) << run.after;
    ASSERT_EQ(std::sscanf(run.after.c_str() + at, "HOPS %d %d", &before, &after), 2) << run.after;
    std::printf("[ figures  ] fork-hopper without a PID namespace, %s: %d hops before the end, %d after\n",
                c.name, before, after - before);
    if (c.status == 0) {
      EXPECT_EQ(run.dpkgStatus, "install ok installed") << run.output;
      EXPECT_GT(before, 0);
      EXPECT_EQ(after, before) << "the hopper outlived the installation";
    } else {
      EXPECT_EQ(before, 0) << "a maintainer script ran";
      EXPECT_EQ(after, 0);
      EXPECT_TRUE(run.installed.empty()) << run.installed;
      EXPECT_FALSE(run.logged("update cmd is /usr/bin/dpkg --refuse-downgrade")) << run.log;
      EXPECT_TRUE(run.said(kUncontainedTip)) << run.output;
    }
  }
}

}  // namespace
