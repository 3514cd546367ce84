// The main window driven as its user drives it (clicks and keys on the widgets shown), where the path
// needs no access service: the information menu from the login page, "Remember Me" and the settings
// file, and a quit pressed twice with Connect pressed while it runs. The engine's answer to the
// quit's stop is scripted; the paths through the real engine are in engine_user_paths_gui_test.cpp.
#include <QCoreApplication>
#include <QProcess>
#include <QTimer>
#include <gtest/gtest.h>
#include <libconfig.h++>

#include <atomic>
#include <filesystem>
#include <thread>

#include "app/login_form.h"
#include "dataplane/password_scrambling.h"
#include "user_path.h"
#include "window_support.h"

namespace {

using namespace user_path;
using window_test::notify;
using window_test::posted;

class UserPath : public testing::Test {
 protected:
  void SetUp() override { gui_test::dropTip(); }
  void TearDown() override {
    close();
    gui_test::dropTip();
  }

  // A start of the program with the settings file as it is; the login page comes after the splash.
  void start() {
    window_test::resetPop();
    posted();
    window = std::make_unique<LoginWin>();
    window_test::wire(*window);
    ui = window->form();
    window->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ui->stackedWidget->currentIndex() == 1; }, 10000));
  }

  void close() {
    setWindowMessageSink(nullptr);
    window.reset();
    gui_test::flushDeletes();
    posted();
  }

  // The quit of the tray's "&Exit", with the engine's answer to its stop.
  void exitFromTheTray() {
    ASSERT_TRUE(exitFromTray(*window));
    ASSERT_TRUE(window->isQuitting());
    ASSERT_TRUE(notify(MAINMSG_STOPPED, 2));
  }

  std::unique_ptr<LoginWin> window;
  Ui::LoginWin* ui = nullptr;
};

// What the settings file holds under `key` (read from the file, not from the program's memory).
std::string storedText(const char* key) {
  libconfig::Config file;
  file.readFile(configFilePath("/JqYBEX.conf").c_str());
  std::string value = "<absent>";
  file.lookupValue(key, value);
  return value;
}

TEST_F(UserPath, EveryRowOfTheLoginPagesMenuOpensItsPageAndItsArrowReturns) {
  window_test::prepareSettings({{"language", std::string("en_uk")}});
  ASSERT_NO_FATAL_FAILURE(start());
  // Until the hidden gesture on the connected page, the menu shows three rows.
  expectEveryMenuRowReturns(*window, 1, ui->pushButton_connect, 3);
}

TEST_F(UserPath, UntickingRememberMeTakesTheStoredPasswordOutOfTheSettingsFile) {
  window_test::prepareSettings({{"language", std::string("en_uk")}, {"remlogin", 1}});
  ASSERT_NO_FATAL_FAILURE(start());
  typeInto(ui->lineEdit_customer, "acme");
  typeInto(ui->lineEdit_username, "alice");
  typeInto(ui->lineEdit_password, "s3cret pw");
  ASSERT_NO_FATAL_FAILURE(exitFromTheTray());
  EXPECT_EQ(get_clear_string(storedText("password")), "s3cret pw") << "remembered: stored scrambled";
  EXPECT_NE(storedText("password"), "s3cret pw");
  close();

  // The next start fills the fields from the file; the user unticks the box and quits.
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(ui->lineEdit_password->text(), "s3cret pw");
  ASSERT_TRUE(ui->checkBox_rember->isChecked());
  click(ui->checkBox_rember);
  ASSERT_FALSE(ui->checkBox_rember->isChecked());
  ASSERT_NO_FATAL_FAILURE(exitFromTheTray());
  EXPECT_EQ(storedText("password"), "");
  EXPECT_EQ(storedText("account"), "");
  EXPECT_EQ(storedText("customer"), "");
}

// The quit in a program of its own: it ends the event loop, which this test program shares.
TEST(UserPathQuit, ExitPressedTwiceAndConnectDuringTheQuitEndTheProgramOnceWithoutANewLogin) {
  QProcess child;
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(QString::fromStdString(std::filesystem::read_symlink("/proc/self/exe").string()),
              {"--gtest_also_run_disabled_tests", "--gtest_filter=UserPathQuitChild.DISABLED_ExitTwiceAndConnect"});
  ASSERT_TRUE(child.waitForFinished(120000));
  const QString output = QString::fromLocal8Bit(child.readAll());
  EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
  EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
  EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

TEST(UserPathQuitChild, DISABLED_ExitTwiceAndConnect) {
  std::string scrambled = get_encrypt_string("pw");
  window_test::prepareSettings({{"language", std::string("en_uk")},
                                {"remlogin", 1},
                                {"customer", std::string("acme")},
                                {"account", std::string("alice")},
                                {"password", scrambled}});
  auto window = std::make_unique<LoginWin>();
  window_test::wire(*window);
  Ui::LoginWin* ui = window->form();
  window->show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return ui->stackedWidget->currentIndex() == 1; }, 10000));
  ASSERT_TRUE(clickable(ui->pushButton_connect)) << "the fields are filled: Connect would start a login";

  QuitCounter counter;

  ASSERT_TRUE(exitFromTray(*window));
  ASSERT_TRUE(exitFromTray(*window)) << "the menu opens; its Exit takes no click now";
  EXPECT_FALSE(clickable(ui->pushButton_connect));
  click(ui->pushButton_connect);
  EXPECT_EQ(posted(), std::vector<int>{MAINMSG_DISCONNECT}) << "one stop, and no new login";

  // The engine answers the stop; the program's loop ends once.
  std::thread engine([] {
    int* reason = static_cast<int*>(std::malloc(sizeof(int)));
    *reason = 2;
    emitWindowMessage(MAINMSG_STOPPED, sizeof(int), reason);
  });
  engine.join();
  QTimer::singleShot(30000, [] { QCoreApplication::exit(3); });  // a bound on the loop's run
  EXPECT_EQ(QCoreApplication::exec(), 0);
  EXPECT_EQ(counter.quits, 1);
  EXPECT_TRUE(posted().empty());
  setWindowMessageSink(nullptr);
  window.reset();
}

}  // namespace
