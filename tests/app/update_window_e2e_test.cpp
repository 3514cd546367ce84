// The main window's side of updating against the local update service (in a namespace of its own):
// the first check from the event loop, the version button's offer or notice, and the splash's
// automatic update. The installer here is /bin/false: nothing is ever installed on this machine.
#include <memory>

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "app/login_form.h"
#include "app/update_installer.h"
#include "dataplane/password_scrambling.h"
#include "edge_deployment.h"
#include "support/netns.h"
#include "support/service_process.h"
#include "../widgets/update_service_support.h"
#include "window_support.h"
#include "widgets/no_update.h"
#include "widgets/update_tip.h"

// The suites' names begin with "update" so that `ctest -R update` selects them.
namespace {

std::unique_ptr<update_test::UpdateService> g_update;

Json::Value command(const char* cmd) { return update_test::UpdateService::command(cmd); }

// The number of checks once it reached `count` (records may come in a little after the answer),
// or after five seconds whatever it is.
size_t checksAtLeast(size_t count) { return g_update->recordsAtLeast("check", count).size(); }
size_t checks() { return g_update->records("check").size(); }

class updateWindow : public testing::Test {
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
    update_installer::dpkgProgram() = QStringLiteral("/bin/false");
    gui_test::dropTip();
  }
  void TearDown() override {
    setWindowMessageSink(nullptr);
    window.reset();
    gui_test::flushDeletes();
    gui_test::dropTip();
  }

  void answer(const char* reply) {
    Json::Value version = command("version");
    version["reply"] = reply;
    ASSERT_TRUE(g_update->send(version));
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

// Order matters within one run: once found, an update stays found for the process.
TEST_F(updateWindow, NoUpdateShowsTheNoticeWithoutAsking) {
  answer("equal");
  openAndCheck();
  const size_t before = checks();
  window->form()->pushButton_version->click();
  QCoreApplication::processEvents();
  auto* notice = window->findChild<CNoUpdate*>();
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->geometry(), window->form()->centralwidget->rect());
  EXPECT_EQ(window->findChild<CUpdateTip*>(), nullptr);
  QTest::qWait(300);
  EXPECT_EQ(checks(), before);
}

TEST_F(updateWindow, AutomaticLoginWhenAutomaticUpdateIsOff) {
  answer("newer");
  std::string password = get_encrypt_string("pw");
  openAndCheck({{"automatic_update", 0}, {"remlogin", 1}, {"automatic_login", 1}, {"account", std::string("alice")},
                {"customer", std::string("acme")}, {"password", password}});
  ASSERT_TRUE(Http::getInstance()->hasDownload());
  window->showlog_timeout();
  window->showlog_timeout();
  EXPECT_EQ(window_test::posted(), std::vector<int>{MAINMSG_SELECT});
  EXPECT_EQ(window->updateProgress(), nullptr);
  window->form()->pushButton_version->click();
  EXPECT_NE(window->findChild<CUpdateTip*>(), nullptr);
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
  // The installer fails here: the card closes, a tip tells the user and the window stays.
  ASSERT_TRUE(finished.wait(20000));
  gui_test::flushDeletes();
  EXPECT_EQ(window->updateProgress(), nullptr);
  EXPECT_TRUE(QTest::qWaitFor([] { return gui_test::tipText().contains("Update failed"); }, 5000));
  EXPECT_TRUE(window->isVisible());
  // An update is known now: the next tick asks nothing and stops the timer.
  const size_t before = checks();
  window->checkupdate_timeout();
  EXPECT_FALSE(window->updateTimer()->isActive());
  EXPECT_EQ(checks(), before);
}

}  // namespace
