// The main window's side of updating against the local update service (in a namespace of its own):
// the first check from the event loop, the version button's offer or notice, the splash's automatic
// update, the progress card through a stalled download and an installation, and the tray icon of a
// known update. The installer here is /bin/false or a stand-in script: nothing is ever installed
// on this machine, and every test checks that what of the host's package database it could change is
// unchanged.
#include <sys/stat.h>

#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QTimer>
#include <QEventLoop>
#include <QDateTime>

#include "../dataplane/transport_test_support.h"
#include "../update/update_service_support.h"
#include "app/login_form.h"
#include "dataplane/base/password_scrambling.h"
#include "edge_deployment.h"
#include "support/netns.h"
#include "support/service_process.h"
#include "support/temp_dir.h"
#include "update/package_installation.h"
#include "widgets/desktop_tip.h"
#include "widgets/no_update.h"
#include "widgets/update_progress.h"
#include "widgets/update_tip.h"
#include "window_support.h"

// The suites' names begin with "update" so that `ctest -R update` selects them.
namespace {

using update_test::g_update;

Json::Value command(const char* cmd) { return update_test::UpdateService::command(cmd); }

// The number of checks once it reached `count` (records may come in a little after the answer),
// or after five seconds whatever it is.
size_t checksAtLeast(size_t count) { return g_update->recordsAtLeast("check", count).size(); }
size_t checks() { return g_update->records("check").size(); }

class updateWindow : public update_test::UpdateServiceSuite {
 protected:
  void SetUp() override {
    UpdateServiceSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    package_installation::dpkgProgram() = QStringLiteral("/bin/false");
    gui_test::dropTip();
  }
  void TearDown() override {
    setWindowMessageSink(nullptr);
    window.reset();
    gui_test::flushDeletes();
    gui_test::dropTip();
    UpdateServiceSuite::TearDown();
  }

  // The answer to the next checks, made at `issued` (seconds since the epoch; 0: at each check).
  void answer(const char* reply, long long issued = 0) {
    Json::Value version = command("version");
    version["reply"] = reply;
    if (issued != 0) version["issued"] = Json::Int64(issued);
    ASSERT_TRUE(g_update->send(version));
  }
  // Clicks "Check for Updates": a notice says the check runs until it has ended, then the offer or the
  // notice shows. Returns the offer, or null with `notice` the notice's text then.
  CUpdateTip* clickCheckForUpdates(QString* notice = nullptr) {
    gui_test::flushDeletes();  // notices closed before
    QTest::mouseClick(window->form()->pushButton_version, Qt::LeftButton);
    QPointer<CNoUpdate> shown = window->findChild<CNoUpdate*>();
    EXPECT_NE(shown, nullptr);
    if (shown) EXPECT_EQ(shown->noticeText(), "Checking for updates……");
    EXPECT_TRUE(QTest::qWaitFor([] { return !Http::getInstance()->checkRunning(); }, 20000));
    gui_test::flushDeletes();
    auto* offer = window->findChild<CUpdateTip*>();
    if (offer) EXPECT_TRUE(shown.isNull()) << "the notice stays beside the offer";
    if (notice) *notice = shown ? shown->noticeText() : QString("no notice");
    return offer;
  }
  void servePackage(const char* mode) {
    Json::Value package = command("package");
    package["mode"] = mode;
    ASSERT_TRUE(g_update->send(package));
  }

  // Past the splash to the about page, where the user clicks "Check for Updates" and then the
  // offer's "Update Now"; returns the progress card.
  CUpdateProgress* clickUpdateNow() {
    window->showlog_timeout();
    window->showlog_timeout();
    window->on_about_page_show();
    auto* offer = clickCheckForUpdates();
    if (!offer) return nullptr;
    QTest::mouseClick(offer->findChild<QPushButton*>("pushButton_update"), Qt::LeftButton);
    return window->updateProgress();
  }

  // Builds the window as main does and lets its first check run from the event loop.
  void openAndCheck(std::map<std::string, window_test::Setting> settings = {}) {
    settings.emplace("language", std::string("en_uk"));
    window_test::prepareSettings(settings);
    Http::getInstance()->suspendChecks(false);
    window_test::posted();
    const size_t before = checks();
    QSignalSpy finished(Http::getInstance(), &Http::checkFinished);
    window = std::make_unique<LoginWin>();
    window_test::wire(*window);
    // The tests tick the splash themselves, once the check has ended.
    window->splashTimer()->stop();
    EXPECT_EQ(checks(), before) << "the constructor waited for a check";
    window->show();
    ASSERT_TRUE(finished.wait(20000));
    EXPECT_EQ(checksAtLeast(before + 1), before + 1);
    EXPECT_TRUE(window->updateTimer()->isActive());
  }

  std::unique_ptr<LoginWin> window;
};

// Stands in for dpkg: "--status" shows `status` for 2.10.3 (only once an installation has started
// when `onceStarted`, failing before); an installation writes its arguments to "args" and the bytes
// of the package it was given to "package", marks "started", waits (30 s at most) for "release",
// marks "ended" and ends with `exitCode`.
void useHeldDpkg(const edge_test::TempDir& dir, const char* status, bool onceStarted, int exitCode) {
  const std::string d = dir.path();
  const std::string dpkg = dir.file("dpkg");
  edge_test::writeFile(dpkg,
                       "#!/bin/sh\n"
                       "if [ \"$1\" = --status ]; then\n" +
                       std::string(onceStarted ? "  [ -e '" + d + "/started' ] || exit 1\n" : "") +
                       "  printf 'Package: edge-client\\nStatus: " + status + "\\nVersion: 2.10.3\\n'\n"
                       "  exit 0\n"
                       "fi\n"
                       "echo \"$@\" > '" + d + "/args'\n"
                       "cat \"$5\" > '" + d + "/package'\n"
                       ": > '" + d + "/started'\n"
                       "i=0\n"
                       "while [ ! -e '" + d + "/release' ] && [ $i -lt 300 ]; do\n"
                       "  sleep 0.1; i=$((i + 1))\n"
                       "done\n"
                       ": > '" + d + "/ended'\n"
                       "exit " + std::to_string(exitCode) + "\n");
  ASSERT_EQ(::chmod(dpkg.c_str(), 0755), 0);
  package_installation::dpkgProgram() = QString::fromStdString(dpkg);
}

// Order matters within one run: once found, an update stays found for the process.
// Clicks the tray menu's "&Exit" where it shows; returns once the click has been handled (the quit
// included).
void clickTrayExit(LoginWin& window) {
  QMenu* menu = window.trayMenu();
  menu->popup(window.mapToGlobal(QPoint(40, 40)));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
  QAction* exit = menu->actions().last();
  ASSERT_EQ(exit->text(), "&Exit");
  QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(exit).center());
}

// "Up to date" only when the update host answered the last check that ended: while the first check
// still runs, and after a failed one, the notice says the check could not be made. (First in this
// file: no check may have ended in the process before.)
TEST_F(updateWindow, UpToDateOnlyAfterAnAnsweredCheck) {
  Http* http = Http::getInstance();
  http->setCheckTimeout(std::chrono::milliseconds(2000));
  answer("silence");
  window_test::prepareSettings({{"language", std::string("en_uk")}});
  http->suspendChecks(false);
  QSignalSpy finished(http, &Http::checkFinished);
  window = std::make_unique<LoginWin>();
  window_test::wire(*window);
  window->splashTimer()->stop();
  window->show();
  ASSERT_TRUE(QTest::qWaitFor([http] { return http->checkRunning(); }, 5000));
  window->showlog_timeout();
  window->showlog_timeout();
  window->on_about_page_show();
  const QString notMade = "The check for updates could not be made. Please try again later.";
  const QString screens = QStringLiteral(EDGE_BINARY_DIR "/../screens");
  // Clicks "Check for Updates" and returns the notice's text once the check has ended; closes the
  // notice with its button.
  const auto noticeAfterClick = [&](const char* screen) {
    QString text;
    EXPECT_EQ(clickCheckForUpdates(&text), nullptr);
    QPointer<CNoUpdate> notice = window->findChild<CNoUpdate*>();
    if (!notice) return QString("no notice");
    if (QDir().mkpath(screens)) window->grab().save(screens + "/" + screen);
    QTest::mouseClick(notice->findChild<QPushButton*>("pushButton_update_tip"), Qt::LeftButton);
    gui_test::flushDeletes();
    EXPECT_TRUE(notice.isNull());
    return text;
  };
  // The first check still runs: the click waits for it (the silent host's check ends by its
  // time-out), the notice saying meanwhile that it checks.
  QTest::mouseClick(window->form()->pushButton_version, Qt::LeftButton);
  QPointer<CNoUpdate> running = window->findChild<CNoUpdate*>();
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(running->noticeText(), "Checking for updates……");
  if (QDir().mkpath(screens)) window->grab().save(screens + "/update_check_running_window_en.png");
  ASSERT_TRUE(finished.wait(10000));
  EXPECT_EQ(http->lastCheckResult(), Http::CheckResult::Failed);
  ASSERT_FALSE(running.isNull());
  EXPECT_EQ(running->noticeText(), notMade);
  QTest::mouseClick(running->findChild<QPushButton*>("pushButton_update_tip"), Qt::LeftButton);
  EXPECT_EQ(noticeAfterClick("update_check_failed_window_en.png"), notMade);

  answer("error");
  EXPECT_EQ(noticeAfterClick("update_check_error_window_en.png"), notMade);

  // An unsigned "no update" is no answer.
  answer("bare");
  EXPECT_EQ(noticeAfterClick("update_check_unsigned_window_en.png"), notMade);
  EXPECT_EQ(http->lastCheckResult(), Http::CheckResult::Failed);

  answer("equal");
  EXPECT_EQ(noticeAfterClick("update_up_to_date_window_en.png"), "You software is up to date!");
  EXPECT_EQ(http->lastCheckResult(), Http::CheckResult::Answered);
  http->setCheckTimeout(Http::kCheckTimeout);
}

// Each click on "Check for Updates" asks the update host again and shows what it answers now; an old
// answer played again (signed, but older than the newest one taken) is no answer, neither "up to
// date" nor an update.
TEST_F(updateWindow, CheckForUpdatesAsksAgainAndAnOldAnswerIsNone) {
  const long long now = QDateTime::currentSecsSinceEpoch();
  answer("equal", now);
  openAndCheck();
  ASSERT_EQ(Http::getInstance()->lastCheckResult(), Http::CheckResult::Answered);
  window->showlog_timeout();
  window->showlog_timeout();
  window->on_about_page_show();
  const auto closeNotice = [this] {
    if (auto* notice = window->findChild<CNoUpdate*>())
      QTest::mouseClick(notice->findChild<QPushButton*>("pushButton_update_tip"), Qt::LeftButton);
    gui_test::flushDeletes();
  };

  size_t before = checks();
  QString text;
  EXPECT_EQ(clickCheckForUpdates(&text), nullptr);
  EXPECT_EQ(text, "You software is up to date!");
  EXPECT_EQ(window->findChild<CNoUpdate*>()->geometry(), window->form()->centralwidget->rect());
  EXPECT_EQ(checksAtLeast(before + 1), before + 1);
  closeNotice();

  // An older "no update" played again while the host has more to say.
  answer("equal", now - 600);
  before = checks();
  EXPECT_EQ(clickCheckForUpdates(&text), nullptr);
  EXPECT_EQ(text, "The check for updates could not be made. Please try again later.");
  EXPECT_EQ(checksAtLeast(before + 1), before + 1);
  EXPECT_FALSE(Http::getInstance()->hasDownload());
  closeNotice();

  // The host names the update now: the next click shows the offer.
  answer("newer", now + 1);
  before = checks();
  CUpdateTip* offer = clickCheckForUpdates(&text);
  ASSERT_NE(offer, nullptr) << text.toStdString();
  EXPECT_EQ(checksAtLeast(before + 1), before + 1);
  EXPECT_EQ(window->findChild<CNoUpdate*>(), nullptr);
  QTest::mouseClick(offer->findChild<QToolButton*>("toolButton_close_p8"), Qt::LeftButton);
  gui_test::flushDeletes();
}

TEST_F(updateWindow, AutomaticLoginWhenAutomaticUpdateIsOff) {
  answer("newer");
  std::string password = get_encrypt_string("pw");
  openAndCheck({{"automatic_update", 0},
                {"remlogin", 1},
                {"automatic_login", 1},
                {"account", std::string("alice")},
                {"customer", std::string("acme")},
                {"password", password}});
  ASSERT_TRUE(Http::getInstance()->hasDownload());
  window->showlog_timeout();
  window->showlog_timeout();
  EXPECT_EQ(window_test::posted(), std::vector<int>{MAINMSG_SELECT});
  EXPECT_EQ(window->updateProgress(), nullptr);
  window->on_about_page_show();
  EXPECT_NE(clickCheckForUpdates(), nullptr);
}

TEST_F(updateWindow, AutomaticUpdateComesBeforeTheAutomaticLogin) {
  answer("newer");
  Json::Value package = command("package");
  package["mode"] = "slow";
  ASSERT_TRUE(g_update->send(package));
  std::string password = get_encrypt_string("pw");
  openAndCheck({{"remlogin", 1}, {"automatic_login", 1}, {"account", std::string("alice")},
                {"customer", std::string("acme")}, {"password", password}});
  ASSERT_TRUE(Http::getInstance()->hasDownload());
  QSignalSpy finished(Http::getInstance(), &Http::fileDownloadfinish);
  window->showlog_timeout();
  window->showlog_timeout();
  EXPECT_TRUE(window_test::posted().empty());
  ASSERT_NE(window->updateProgress(), nullptr);
  EXPECT_TRUE(Http::getInstance()->downloadRunning());
  // The installer fails here: the card closes, a tip tells the user and the window stays; the
  // automatic login the update came before follows.
  ASSERT_TRUE(finished.wait(20000));
  EXPECT_TRUE(QTest::qWaitFor([this] { return window->updateProgress() == nullptr; }, 10000));
  EXPECT_TRUE(QTest::qWaitFor([] { return gui_test::tipText().contains("Update failed"); }, 5000));
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window_test::posted(), std::vector<int>{MAINMSG_SELECT});
  // An update is known now: the next tick asks nothing and stops the timer.
  const size_t before = checks();
  window->checkupdate_timeout();
  EXPECT_FALSE(window->updateTimer()->isActive());
  EXPECT_EQ(checks(), before);
}

// A known update marks the tray icon while connected (and only then).
TEST_F(updateWindow, TrayShowsTheNewVersionWhileConnected) {
  answer("newer");
  openAndCheck({{"automatic_update", 0}});
  ASSERT_TRUE(Http::getInstance()->hasDownload());
  const QImage newVersion = QIcon(QStringLiteral(":/images/app_new.ico")).pixmap(16).toImage();
  const QImage idle = QIcon(QStringLiteral(":/images/app_disable.ico")).pixmap(16).toImage();
  ASSERT_NE(newVersion, QIcon(QStringLiteral(":/images/app.ico")).pixmap(16).toImage());
  EXPECT_EQ(window->tray()->icon().pixmap(16).toImage(), idle);
  window->showlog_timeout();
  window->showlog_timeout();
  window->connectBtnClickedGoon(MAINMSG_SELECT);
  ASSERT_EQ(window_test::posted(), std::vector<int>{MAINMSG_SELECT});
  ASSERT_TRUE(window_test::notify(1020));
  EXPECT_EQ(window->tray()->icon().pixmap(16).toImage(), newVersion);
  ASSERT_TRUE(window_test::notify(1023, 2));
  EXPECT_EQ(window->tray()->icon().pixmap(16).toImage(), idle);
}

// The host sends a quarter of the package and then nothing. The card shows what arrived; 30 s after
// the last byte the download is abandoned: the card closes, a tip says why, the partial file goes,
// and a second try downloads the package.
TEST_F(updateWindow, StalledDownloadClosesTheCardAndCanBeTriedAgain) {
  answer("newer");
  servePackage("stall");
  openAndCheck({{"automatic_update", 0}});
  Http* http = Http::getInstance();
  edge_test::LogCapture log;
  struct Event {
    qint64 at;
    QString what;
  };
  std::vector<Event> events;
  QElapsedTimer clock;
  clock.start();
  qint64 lastByte = -1;
  const auto progress =
      QObject::connect(http, &Http::fileDownloadProgress, [&](qint64 received, qint64 total) {
        lastByte = clock.elapsed();
        events.push_back({lastByte, QStringLiteral("progress %1/%2").arg(received).arg(total)});
      });
  QPointer<CUpdateProgress> card = clickUpdateNow();
  ASSERT_NE(card, nullptr);
  QObject::connect(card, &QObject::destroyed, [&] {
    events.push_back({clock.elapsed(), QStringLiteral("card closed")});
  });

  // The card moves with what arrived: a quarter of the package, in a burst of small pieces, of which
  // the last ones come within the interval between two reports and are reported at its end.
  ASSERT_TRUE(QTest::qWaitFor([&] { return lastByte >= 0; }, 10000));
  QLabel* percent = card->findChild<QLabel*>("label_s_progressbar");
  EXPECT_TRUE(QTest::qWaitFor([&] { return percent->text() == "25%"; }, 3000))
      << percent->text().toStdString();
  // Bounded: 35 s after the last byte at most.
  while (card && clock.elapsed() - lastByte < 35000) QTest::qWait(100);
  ASSERT_TRUE(card.isNull()) << "the card is still up 35 s after the last byte";
  QObject::disconnect(progress);

  ASSERT_GE(events.size(), 2u);
  EXPECT_TRUE(events.front().what.startsWith("progress ")) << events.front().what.toStdString();
  EXPECT_EQ(events.back().what, "card closed");
  // No byte came between the last report and the close, and the close waited for the whole 30 s.
  EXPECT_TRUE(events[events.size() - 2].what.startsWith("progress "))
      << events[events.size() - 2].what.toStdString();
  EXPECT_GE(events.back().at - lastByte, 29000);
  EXPECT_EQ(log.count("[UPDATE ERROR] download stalled: no data for 30 s"), 1);
  EXPECT_TRUE(gui_test::tipText().contains("The download stopped: nothing arrived for 30 seconds."))
      << gui_test::tipText().toStdString();
  EXPECT_EQ(http->lastDownloadEnd(), Http::DownloadEnd::Stalled);
  EXPECT_FALSE(http->downloadRunning());
  EXPECT_TRUE(QDir(http->update_tmp_dir).entryList({"*.deb"}, QDir::Files).isEmpty());
  const auto ends = g_update->recordsAtLeast("package-end", 1);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_TRUE(ends[0]["client_closed"].asBool());

  // The next try gets the whole package (the installer, /bin/false, then fails with its own tip).
  gui_test::dropTip();
  servePackage("length");
  QSignalSpy finished(http, &Http::fileDownloadfinish);
  ASSERT_NE(clickUpdateNow(), nullptr);
  ASSERT_TRUE(finished.wait(20000));
  EXPECT_EQ(http->lastDownloadEnd(), Http::DownloadEnd::Verified);
  EXPECT_TRUE(QTest::qWaitFor([] { return gui_test::tipText().contains("Update failed"); }, 10000));
  EXPECT_EQ(window->updateProgress(), nullptr);
}

// dpkg runs while the window goes on: the card says the package is being installed, and a click on
// the tray's "&Exit" during the installation waits for dpkg's end before the program quits.
TEST_F(updateWindow, InstallationKeepsTheWindowLiveAndExitWaitsForIt) {
  edge_test::TempDir dir("edge-update-window-dpkg");
  const std::string d = dir.path();
  ASSERT_NO_FATAL_FAILURE(useHeldDpkg(dir, "install ok installed", false, 0));
  const auto exists = [&](const char* name) { return QFile::exists(QString::fromStdString(d + "/" + name)); };

  answer("newer");
  openAndCheck({{"automatic_update", 0}});
  edge_test::LogCapture log;
  QPointer<CUpdateProgress> card = clickUpdateNow();
  ASSERT_NE(card, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return exists("started"); }, 20000));
  // The event loop runs while dpkg does: the card has turned into the installation's note.
  ASSERT_TRUE(QTest::qWaitFor([&] { return card && card->installingShown(); }, 5000));
  EXPECT_FALSE(exists("ended"));
  EXPECT_TRUE(package_installation::installing());
  EXPECT_EQ(card->findChild<QLabel*>("label_new_version")->text(),
            "      Installing the new version of YBEX. The program closes once it is installed……");
  // dpkg reads the package through the descriptor that was checked, not by its path.
  EXPECT_TRUE(
      QRegularExpression("^--refuse-downgrade --force-confdef --force-confold -i /proc/self/fd/\\d+\n$")
          .match(QString::fromStdString(edge_test::readFile(d + "/args")))
          .hasMatch())
      << edge_test::readFile(d + "/args");
  EXPECT_EQ(edge_test::readFile(d + "/package"),
            edge_test::readFile(Http::getInstance()->verifiedPackagePath().toStdString()));
  const QString screens = QStringLiteral(EDGE_BINARY_DIR "/../screens");
  if (QDir().mkpath(screens))
    window->grab().save(screens + QStringLiteral("/update_installing_window_en.png"));

  // dpkg ends two seconds after the click on "&Exit"; the click returns only after that. Meanwhile
  // the card, on screen, says why the program waits and how long at most.
  QString waitingNote;
  bool waitingShown = false;
  QTimer::singleShot(1000, [&] {
    waitingShown = card && window->isVisible() && card->isVisible();
    if (card) waitingNote = card->noteText();
    if (QDir().mkpath(screens))
      window->grab().save(screens + QStringLiteral("/update_exit_waits_window_en.png"));
  });
  QTimer::singleShot(2000, [&] { edge_test::writeFile(d + "/release", ""); });
  ASSERT_NO_FATAL_FAILURE(clickTrayExit(*window));
  EXPECT_TRUE(waitingShown);
  const QRegularExpression waiting(
      "^      The program exits once the installation has ended, in (\\d+) s at most……$");
  const QRegularExpressionMatch seconds = waiting.match(waitingNote);
  ASSERT_TRUE(seconds.hasMatch()) << waitingNote.toStdString();
  // Counted from what is left: dpkg's own bound (300 s here, with the supervisor's grace and backstop)
  // and the status query after it, not the fields query already done.
  EXPECT_GT(seconds.captured(1).toInt(), 300);
  EXPECT_LE(seconds.captured(1).toInt(), 300 + 7 + 60 + 7);
  EXPECT_TRUE(exists("ended"));
  EXPECT_FALSE(package_installation::installing());
  const int waited = log.indexOf("exit waits for the running installation to end");
  const int installed = log.indexOf("update installed: edge-client 2.10.3");
  EXPECT_GE(waited, 0);
  EXPECT_GT(installed, waited);
  EXPECT_EQ(window_test::posted(), std::vector<int>{MAINMSG_DISCONNECT});
}

// Once the update is installed the program closes for it, but never without a word: the card and a
// tip (seen also when the window is hidden) say that it is installed and the program closes now, for
// "Update Now" and for the automatic update at start alike; then the program quits.
void expectTheLastWordThenTheQuit(LoginWin& window, CUpdateProgress* shownCard, edge_test::LogCapture& log,
                                  const char* screen) {
  QPointer<CUpdateProgress> card = shownCard;
  ASSERT_NE(card, nullptr);
  const QString installed =
      "The new version of YBEX is installed. The program closes now: please start it again.";
  // What the card and the tip show, looked at until the program quits (a test's event loop does not
  // end by it: its log line says when).
  QString note;
  QString tip;
  bool shot = false;
  QElapsedTimer clock;
  clock.start();
  while (log.count("update: the program quits for the installed update") == 0 && clock.elapsed() < 60000) {
    note = card ? card->noteText() : QString();
    tip = gui_test::tipText();
    const QString screens = QStringLiteral(EDGE_BINARY_DIR "/../screens");
    if (note.endsWith(installed) && !std::exchange(shot, true) && QDir().mkpath(screens))
      window.grab().save(screens + "/" + screen);
    QTest::qWait(20);
  }
  EXPECT_EQ(log.count("update: the program quits for the installed update"), 1)
      << "the program did not quit once the update was installed";
  EXPECT_EQ(log.count("update: installed, the program closes in 3 s"), 1);
  EXPECT_EQ(note, "      " + installed);
  EXPECT_EQ(tip, gui_test::tipFrame(installed));
}

TEST_F(updateWindow, UpdateNowSaysTheProgramClosesBeforeItDoes) {
  edge_test::TempDir dir("edge-update-window-last-word");
  ASSERT_NO_FATAL_FAILURE(useHeldDpkg(dir, "install ok installed", false, 0));
  edge_test::writeFile(dir.file("release"), "");  // dpkg ends at once
  answer("newer");
  openAndCheck({{"automatic_update", 0}});
  edge_test::LogCapture log;
  CUpdateProgress* card = clickUpdateNow();
  expectTheLastWordThenTheQuit(*window, card, log, "update_installed_window_en.png");
}

TEST_F(updateWindow, TheAutomaticUpdateAtStartSaysTheProgramClosesBeforeItDoes) {
  edge_test::TempDir dir("edge-update-window-last-word-start");
  ASSERT_NO_FATAL_FAILURE(useHeldDpkg(dir, "install ok installed", false, 0));
  edge_test::writeFile(dir.file("release"), "");
  answer("newer");
  openAndCheck();
  ASSERT_TRUE(Http::getInstance()->hasDownload());
  edge_test::LogCapture log;
  window->showlog_timeout();
  window->showlog_timeout();
  expectTheLastWordThenTheQuit(*window, window->updateProgress(), log,
                               "update_installed_at_start_window_en.png");
}

// Exit during an installation that dpkg leaves in part: the tip that names the repair stays up after
// the installation's end, and the program quits only once the user closes it.
TEST_F(updateWindow, ExitKeepsTheRepairTipUntilItIsClosed) {
  edge_test::TempDir dir("edge-update-window-part-dpkg");
  const std::string d = dir.path();
  // Half-configured once the installation has started; it fails when released.
  ASSERT_NO_FATAL_FAILURE(useHeldDpkg(dir, "install ok half-configured", true, 1));
  answer("newer");
  openAndCheck({{"automatic_update", 0}});
  edge_test::LogCapture log;
  ASSERT_NE(clickUpdateNow(), nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(QString::fromStdString(d + "/started")); }, 20000));
  QTimer::singleShot(1000, [&] { edge_test::writeFile(d + "/release", ""); });
  ASSERT_NO_FATAL_FAILURE(clickTrayExit(*window));
  ASSERT_FALSE(package_installation::installing());
  CRDesktopTip* tip = CRDesktopTip::current();
  ASSERT_NE(tip, nullptr);
  EXPECT_TRUE(tip->contentText().contains("edge-client is half-installed"))
      << tip->contentText().toStdString();
  // Well past the engine's bound for the exit (5 s from the click), the program has not quit, and
  // the window says what it waits for.
  QTest::qWait(7000);
  EXPECT_EQ(log.count("exit: the program quits"), 0) << "the program quit with the repair tip up";
  auto* notice = window->findChild<QLabel*>("label_exit_waits");
  ASSERT_NE(notice, nullptr) << "nothing on the page says that Exit waits for the tip";
  EXPECT_TRUE(notice->isVisible() && window->isVisible());
  EXPECT_EQ(notice->text(),
            "The program ends once you have closed the tip about the update at the bottom right of the screen.");
  const QString screens = QStringLiteral(EDGE_BINARY_DIR "/../screens");
  if (QDir().mkpath(screens)) window->grab().save(screens + QStringLiteral("/exit_waits_for_tip_window_en.png"));
  ASSERT_EQ(CRDesktopTip::current(), tip);
  ASSERT_TRUE(tip->isVisible());
  QTest::mouseClick(tip->findChild<QToolButton*>("btnClose"), Qt::LeftButton);
  EXPECT_TRUE(QTest::qWaitFor([&] { return log.count("exit: the program quits") == 1; }, 5000))
      << "the program did not quit once the tip was closed";
}

// Exit during a download stops it: the card closes, the partial file goes, and no installer runs
// after the quit (nor a tip of the ended download).
TEST_F(updateWindow, ExitDuringADownloadStopsItAndInstallsNothing) {
  edge_test::TempDir dir("edge-update-window-exit-dpkg");
  const std::string ran = dir.file("ran");
  const std::string dpkg = dir.file("dpkg");
  // The start's question to dpkg's database (--status) is no installation.
  edge_test::writeFile(dpkg,
                       "#!/bin/sh\nif [ \"$1\" = --status ]; then exit 1; fi\n: > '" + ran + "'\nexit 1\n");
  ASSERT_EQ(::chmod(dpkg.c_str(), 0755), 0);
  package_installation::dpkgProgram() = QString::fromStdString(dpkg);

  answer("newer");
  servePackage("stall");
  openAndCheck({{"automatic_update", 0}});
  Http* http = Http::getInstance();
  edge_test::LogCapture log;
  bool progressed = false;
  const auto progress = QObject::connect(http, &Http::fileDownloadProgress, [&] { progressed = true; });
  QPointer<CUpdateProgress> card = clickUpdateNow();
  ASSERT_NE(card, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return progressed; }, 10000));
  QObject::disconnect(progress);
  ASSERT_TRUE(http->downloadRunning());

  ASSERT_NO_FATAL_FAILURE(clickTrayExit(*window));
  EXPECT_FALSE(http->downloadRunning());
  EXPECT_TRUE(QTest::qWaitFor([&] { return card.isNull(); }, 5000));
  EXPECT_TRUE(QDir(http->update_tmp_dir).entryList({"*.deb"}, QDir::Files).isEmpty());
  EXPECT_EQ(window_test::posted(), std::vector<int>{MAINMSG_DISCONNECT});
  // The download ended with the click: no installer ran, and no tip tells of its end.
  EXPECT_FALSE(package_installation::installing());
  EXPECT_FALSE(QFile::exists(QString::fromStdString(ran)));
  EXPECT_EQ(log.count("update cmd is"), 0);
  EXPECT_EQ(gui_test::tipText(), "");
}

}  // namespace
