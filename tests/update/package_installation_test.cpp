// The installation tells its caller how it ended, and shows nothing: no download is no installation,
// and dpkg's database decides whether the client's own package was left in part. dpkg is a small
// shell script here that answers the status question.
#include <sys/stat.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QTest>

#include "edge_deployment.h"
#include "support/temp_dir.h"
#include "update/package_installation.h"

// The suite's name begins with "update" so that `ctest -R update` selects it.
namespace {

using package_installation::Outcome;

// Points the installation at a dpkg that prints `status` (a dpkg --status answer) and ends with `exitCode`.
void useDpkg(const edge_test::TempDir& dir, const std::string& status, int exitCode) {
  const std::string dpkg = dir.file("dpkg");
  edge_test::writeFile(dpkg, "#!/bin/sh\nprintf '" + status + "'\nexit " + std::to_string(exitCode) + "\n");
  ASSERT_EQ(::chmod(dpkg.c_str(), 0755), 0);
  package_installation::dpkgProgram() = QString::fromStdString(dpkg);
}

TEST(updateInstallation, DpkgsDatabaseDecidesWhetherThePackageWasLeftInPart) {
  const struct {
    const char* name;
    std::string status;
    int exitCode;
    bool leftInPart;
  } cases[] = {
      {"installed", "Package: edge-client\\nStatus: install ok installed\\nVersion: 2.10.3\\n", 0, false},
      {"half-configured", "Package: edge-client\\nStatus: install ok half-configured\\nVersion: 2.10.3\\n", 0,
       true},
      {"half-installed",
       "Package: edge-client\\nStatus: install reinstreq half-installed\\nVersion: 2.10.3\\n", 0, true},
      {"not known to dpkg", "", 1, false},
      {"no status field", "Package: edge-client\\nVersion: 2.10.3\\n", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    edge_test::TempDir dir;
    useDpkg(dir, c.status, c.exitCode);
    std::optional<bool> answer;
    QString package;
    package_installation::checkLeftInPart([&](bool leftInPart, const QString& asked) {
      answer = leftInPart;
      package = asked;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 60000));
    EXPECT_EQ(*answer, c.leftInPart);
    EXPECT_EQ(package, QString::fromLatin1(deployment::kUpdatePackage));
    // The question installs nothing: no installation runs, and none is waited for.
    EXPECT_FALSE(package_installation::installing());
    EXPECT_TRUE(package_installation::installationDeadline().hasExpired());
    // Nothing is on screen: telling the user is the window's part.
    EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty());
  }
}

// Without a complete, checked download nothing runs: the caller hears so at once, and dpkg is never
// started.
TEST(updateInstallation, NoDownloadIsNoInstallation) {
  edge_test::TempDir dir;
  const std::string ran = dir.file("ran");
  const std::string dpkg = dir.file("dpkg");
  edge_test::writeFile(dpkg, "#!/bin/sh\n: > '" + ran + "'\nexit 0\n");
  ASSERT_EQ(::chmod(dpkg.c_str(), 0755), 0);
  package_installation::dpkgProgram() = QString::fromStdString(dpkg);
  std::optional<Outcome> outcome;
  package_installation::installDownloaded([&](Outcome ended, const QString&) { outcome = ended; });
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, Outcome::NotStarted);
  EXPECT_FALSE(package_installation::installing());
  EXPECT_FALSE(package_installation::lastLeftInPart());
  QTest::qWait(200);
  EXPECT_FALSE(QFile::exists(QString::fromStdString(ran)));
  EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty());
}

}  // namespace
