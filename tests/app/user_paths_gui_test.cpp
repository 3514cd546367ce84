// The main window driven as its user drives it (clicks and keys on the widgets shown), where the path
// needs no access service: the information menu from the login page, "Remember Me" and the settings
// file, the second-factor code dialog, the tray menu and the location in the chosen language, the
// connected page after a drop and while quitting, a reconnect that the watch gives up, and the quit
// (pressed twice, with Connect pressed while it runs; waiting for the engine's answer). The engine's
// notifications are scripted; the paths through the real engine are in engine_user_paths_gui_test.cpp.
#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMenu>
#include <QProcess>
#include <QTabBar>
#include <QTimer>
#include <gtest/gtest.h>
#include <libconfig.h++>

#include <atomic>
#include <filesystem>
#include <thread>

#include "access/error_log.h"
#include "app/login_form.h"
#include "control/pop_candidates.h"
#include "dataplane/base/password_scrambling.h"
#include "edge_deployment.h"
#include "support/service_process.h"
#include "user_path.h"
#include "widgets/connecting.h"
#include "widgets/upload_status.h"
#include "widgets/verify_code.h"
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

  // The password tab filled in and Connect clicked: the window asks the engine for a login.
  void connectWithPassword() {
    typeInto(ui->lineEdit_customer, "acme");
    typeInto(ui->lineEdit_username, "alice");
    typeInto(ui->lineEdit_password, "pw");
    ASSERT_TRUE(clickable(ui->pushButton_connect));
    click(ui->pushButton_connect);
    ASSERT_EQ(posted(), std::vector<int>{MAINMSG_SELECT});
  }

  // A login that the engine reports up: the connected page, its Disconnect in front.
  void signIn() {
    ASSERT_NO_FATAL_FAILURE(connectWithPassword());
    ASSERT_TRUE(notify(MAINMSG_CONNECTED));
    ASSERT_TRUE(QTest::qWaitFor([&] { return clickable(ui->pushButton_connect_p2); }, 5000));
    ASSERT_EQ(ui->stackedWidget->currentIndex(), 2);
  }

  // The engine asks for a second factor: the code dialog, shown over the window.
  CVerifyCode* askForACode() {
    connectWithPassword();
    if (!notify(MAINMSG_AUTH_FAILED, 403)) return nullptr;
    for (CVerifyCode* dialog : window->findChildren<CVerifyCode*>())
      if (dialog->isVisible()) return dialog;
    return nullptr;
  }

  // Picks a language on the settings page (opened from the information menu) and returns to the
  // page it came from.
  void chooseLanguage(int row) {
    const int from = ui->stackedWidget->currentIndex();
    ASSERT_TRUE(chooseMenuRowOfPage(*window, 4));
    ASSERT_TRUE(QTest::qWaitFor([&] { return ui->stackedWidget->currentIndex() == 4; }, 5000));
    ASSERT_NO_FATAL_FAILURE(chooseFromList(ui->comboBox_language, row));
    click(returnArrow(*window));
    ASSERT_TRUE(QTest::qWaitFor([&] { return ui->stackedWidget->currentIndex() == from; }, 5000));
    QCoreApplication::processEvents();  // the translator's language change
  }

  // The rows of the tray's menu as it opens.
  QStringList trayRows() {
    QMenu* menu = window->trayMenu();
    menu->popup(QPoint(900, 600));
    QStringList rows;
    if (!QTest::qWaitFor([menu] { return menu->isVisible(); }, 5000)) return rows;
    for (QAction* action : menu->actions()) rows << (action->isSeparator() ? QStringLiteral("-") : action->text());
    QTest::keyClick(menu, Qt::Key_Escape);
    (void)QTest::qWaitFor([menu] { return !menu->isVisible(); }, 5000);
    return rows;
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

// ---------------------------------------------------------------- the second-factor code dialog

// The code the window handed to the engine, or "" when it handed none (or more than one).
std::string codeSent() {
  std::vector<std::string> codes;
  for (const auto& [type, payload] : gui_test::takeEngineMessages())
    if (type == MAINMSG_SECOND_FACTOR) codes.push_back(payload);
  return codes.size() == 1 ? codes[0] : std::string();
}

QString boxesOf(CVerifyCode* dialog) {
  QString out;
  for (int i = 1; i <= 6; ++i) out += dialog->box(i)->text().isEmpty() ? QStringLiteral("_") : dialog->box(i)->text();
  return out;
}

// However the six boxes come to be complete (typed, typed over a digit the user clicked, a digit
// pasted or dropped into the last empty box, after a method was picked), the code goes out once.
TEST_F(UserPath, TheCodeDialogSendsEveryCompleteCodeOnce) {
  enum Step { Keys, Backspace, ClickBox, PasteKeys, MiddlePaste, Drop, ChooseMethod };
  struct Action {
    Step step;
    const char* text;  // keys, clipboard text or dropped text (UTF-8)
    int box;
  };
  const struct {
    const char* name;
    std::vector<Action> actions;
    const char* sent;
  } cases[] = {
      {"a filled box 5 clicked and typed over", {{Keys, "12345", 0}, {ClickBox, "", 5}, {Keys, "66", 0}}, "1234660"},
      {"a wrong digit clicked and the right one typed", {{Keys, "1295", 0}, {ClickBox, "", 3}, {Keys, "3456", 0}}, "1234560"},
      {"box 5 typed over, Backspace, then the last two digits",
       {{Keys, "12345", 0}, {ClickBox, "", 5}, {Keys, "6", 0}, {Backspace, "", 0}, {Keys, "56", 0}},
       "1234560"},
      {"a middle-click paste into the last empty box", {{Keys, "12345", 0}, {MiddlePaste, "6", 6}}, "1234560"},
      {"a middle-click paste of the whole code", {{Keys, "1", 0}, {MiddlePaste, "123 456", 3}}, "1234560"},
      {"a drop into the last empty box", {{Keys, "12345", 0}, {Drop, "6", 6}}, "1234560"},
      {"SMS chosen, then typed", {{Keys, "12", 0}, {ChooseMethod, "", 1}, {Keys, "3456", 0}}, "1234561"},
      {"SMS chosen, then pasted", {{ChooseMethod, "", 1}, {PasteKeys, "654 321", 0}}, "6543211"},
      {"circled and superscript digits are no code", {{Keys, "①②③④⑤⑥¹²³⁴⁵⁶", 0}, {Keys, "123456", 0}}, "1234560"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool middlePaste = false;
    for (const Action& action : c.actions) middlePaste |= action.step == MiddlePaste;
    if (middlePaste && !QGuiApplication::clipboard()->supportsSelection()) continue;  // no X selection here
    ASSERT_NO_FATAL_FAILURE(start());
    CVerifyCode* dialog = askForACode();
    ASSERT_NE(dialog, nullptr);
    QPointer<CVerifyCode> alive(dialog);
    for (const Action& action : c.actions) {
      if (alive.isNull() || !alive->isVisible()) {
        ADD_FAILURE() << "closed before the code was whole";
        break;
      }
      const QString text = QString::fromUtf8(action.text);
      switch (action.step) {
        case Keys: typeKeys(window.get(), text); break;
        case Backspace: pressKey(window.get(), Qt::Key_Backspace); break;
        case ClickBox: click(dialog->box(action.box)); break;
        case PasteKeys:
          QGuiApplication::clipboard()->setText(text);
          pressKey(window.get(), Qt::Key_V, Qt::ControlModifier);
          break;
        case MiddlePaste:
          QGuiApplication::clipboard()->setText(text, QClipboard::Selection);
          QTest::mouseClick(dialog->box(action.box), Qt::MiddleButton, Qt::NoModifier,
                            dialog->box(action.box)->rect().center());
          break;
        case Drop: gui_test::dropText(dialog->box(action.box), text); break;
        case ChooseMethod: {
          ASSERT_NO_FATAL_FAILURE(chooseFromList(dialog->findChild<QComboBox*>("comboBox"), action.box));
          break;
        }
      }
      if (!alive.isNull() && action.step == Keys && text.startsWith(QString::fromUtf8("①"))) {
        EXPECT_EQ(boxesOf(dialog), "______");
      }
    }
    const bool closed = QTest::qWaitFor([&] { return alive.isNull() || !alive->isVisible(); }, 5000);
    EXPECT_TRUE(closed) << "still open with " << boxesOf(dialog).toStdString();
    EXPECT_EQ(codeSent(), c.sent);
    // Nothing more goes out, whatever the user presses now.
    pressKey(window.get(), Qt::Key_Return);
    typeKeys(window.get(), "7");
    EXPECT_TRUE(codeSent().empty());
    close();
  }
}

// ---------------------------------------------------------------- language

// The tray's menu speaks the language the user picked, whichever way the change goes.
TEST_F(UserPath, TheTrayMenuFollowsEveryLanguageChange) {
  window_test::prepareSettings({{"language", std::string("en_uk")}});
  ASSERT_NO_FATAL_FAILURE(start());
  const QStringList english = {"&Min", "&Return ", "-", "&Exit"};
  EXPECT_EQ(trayRows(), english);
  ASSERT_NO_FATAL_FAILURE(chooseLanguage(0));
  EXPECT_EQ(trayRows(), (QStringList{QString::fromUtf8("最小化(&M)"), QString::fromUtf8("还原(&R) "), "-",
                                     QString::fromUtf8("退出(&E)")}));
  EXPECT_EQ(ui->label_3->text(), QString::fromUtf8("用户名"));
  ASSERT_NO_FATAL_FAILURE(chooseLanguage(2));
  EXPECT_EQ(trayRows(), english);
  EXPECT_EQ(ui->label_3->text(), "Username") << "the window's own texts come back to English too";
}

// The country of the present login is named in the window's language at the start and after a
// change of language (the country table has the three names).
TEST_F(UserPath, TheLocationIsNamedInTheWindowsLanguage) {
  const struct {
    const char* key;
    const char* name;
    int nextRow;  // the language chosen then on the settings page
    const char* nextName;
  } cases[] = {
      {"en_uk", "Timor-Leste", 1, "東帝汶"},
      {"zh_cn", "东帝汶", 2, "Timor-Leste"},
      {"zh_tc", "東帝汶", 0, "东帝汶"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    window_test::prepareSettings({{"language", std::string(c.key)}});
    ASSERT_NO_FATAL_FAILURE(start());
    pop.cur_countryCode = "TL";
    pop.cur_country = "Timor-Leste";
    ASSERT_NO_FATAL_FAILURE(signIn());
    EXPECT_EQ(ui->label_position->text(), QString::fromUtf8(c.name));
    ASSERT_NO_FATAL_FAILURE(chooseLanguage(c.nextRow));
    EXPECT_EQ(ui->label_position->text(), QString::fromUtf8(c.nextName));
    close();
  }
}

// ---------------------------------------------------------------- the connected page

// "Working Duration" stops when the connection drops and shows what the connection had.
TEST_F(UserPath, TheWorkingDurationStopsAtTheDrop) {
  window_test::prepareSettings({{"language", std::string("en_uk")}});
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(signIn());
  window->durationTimer()->setInterval(20);  // a minute goes by every 20 ms
  ASSERT_TRUE(QTest::qWaitFor([&] { return ui->label_working_hours_03->text() == "03"; }, 5000));
  ASSERT_TRUE(notify(MAINMSG_STOPPED, 1));  // the access point dropped the tunnel
  ASSERT_EQ(ui->label_status->text(), "Disconnected");
  const QString minutes = ui->label_working_hours_03->text();
  EXPECT_GE(minutes.toInt(), 3);
  QTest::qWait(300);
  EXPECT_EQ(ui->label_working_hours_03->text(), minutes);
  EXPECT_EQ(ui->label_working_hours_01->text(), "00");
}

// While the window quits a connected session (greyed, waiting for the engine), the status picture
// still goes with the "Connected" beside it.
TEST_F(UserPath, QuittingAConnectedSessionKeepsItsStatusPicture) {
  window_test::prepareSettings({{"language", std::string("en_uk")}});
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(signIn());
  const QImage connected = ui->widget_status_pic->grab().toImage();
  ASSERT_TRUE(exitFromTray(*window));
  ASSERT_TRUE(window->isQuitting());
  EXPECT_FALSE(clickable(ui->pushButton_connect_p2)) << "the window takes no input";
  EXPECT_EQ(ui->label_status->text(), "Connected");
  EXPECT_EQ(ui->widget_status_pic->grab().toImage(), connected);
  ASSERT_TRUE(notify(MAINMSG_STOPPED, 2));
}

// ---------------------------------------------------------------- reconnect

// A reconnect that gets no answer is given up by the watch; the next attempt's end takes the busy
// overlay with it (here an SMS code request that finds no access point).
TEST_F(UserPath, AfterAReconnectTheWatchGaveUpTheNextAttemptLeavesNoOverlay) {
  window_test::prepareSettings({{"language", std::string("en_uk")}});
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(signIn());
  ASSERT_TRUE(notify(MAINMSG_STOPPED, 1));
  ASSERT_TRUE(QTest::qWaitFor([&] { return clickable(ui->pushButton_connect_p2); }, 5000));
  click(ui->pushButton_connect_p2);
  ASSERT_TRUE(notify(MAINMSG_STOPPED, 2));  // the answer to the reconnect's own stop
  ASSERT_EQ(posted(), (std::vector<int>{MAINMSG_DISCONNECT, MAINMSG_SELECT}));
  // The engine never answers the login: time passes until the watch gives up.
  // (qWaitFor sleeps between its looks: an event loop of its own lets the watch tick at its pace.)
  window->connectWatch()->setInterval(1);
  QEventLoop loop;
  QObject::connect(ui->stackedWidget, &QStackedWidget::currentChanged, &loop, &QEventLoop::quit);
  QTimer::singleShot(30000, &loop, &QEventLoop::quit);
  loop.exec();
  ASSERT_EQ(ui->stackedWidget->currentIndex(), 1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return clickable(ui->pushButton_connect); }, 5000));
  posted();

  // The SMS tab: a code is asked for; the engine's selection finds no access point.
  QTabBar* tabs = ui->tabWidget->tabBar();
  clickAt(window.get(), tabs->mapTo(window.get(), tabs->tabRect(2).center()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return ui->tabWidget->currentIndex() == 2; }, 5000));
  typeInto(ui->lineEdit_EnterpriseID_tab2, "acme");
  typeInto(ui->lineEdit_phoneNumber, "13800000000");
  click(ui->pushButton_sendCode);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !posted().empty(); }, 5000)) << "the code request's selection";
  smsSelectionEnded(false);
  ASSERT_TRUE(notify(MAINMSG_AUTH_FAILED, 1));
  EXPECT_TRUE(QTest::qWaitFor([&] { return clickable(ui->pushButton_connect); }, 10000))
      << "a busy overlay stays in front of the login page";
  EXPECT_FALSE(window->busyOverlay() && window->busyOverlay()->isVisible());
}

// ---------------------------------------------------------------- Return in the login form

// Return in any field of either login tab does what a click on Connect does: the password tab asks
// the engine for a login, the SMS tab runs the SMS login (which finds no access point here), and
// an empty field is named. While the busy overlay is in front, Return starts nothing more.
TEST_F(UserPath, ReturnInAnyLoginFieldSignsInAsConnectDoes) {
  const struct {
    int tab;
    const char* field;
    const char* emptied;  // a field left empty, or null
    const char* tip;      // the tip that follows, or null
  } cases[] = {
      {0, "lineEdit_customer", nullptr, nullptr},
      {0, "lineEdit_username", nullptr, nullptr},
      {0, "lineEdit_password", nullptr, nullptr},
      {0, "lineEdit_username", "lineEdit_password", "Password cannot be empty!"},
      {2, "lineEdit_EnterpriseID_tab2", nullptr, "Connection Failed! Error Code: E006 Internal Server Error"},
      {2, "lineEdit_phoneNumber", nullptr, "Connection Failed! Error Code: E006 Internal Server Error"},
      {2, "lineEdit_verifyCode", nullptr, "Connection Failed! Error Code: E006 Internal Server Error"},
      {2, "lineEdit_verifyCode", "lineEdit_phoneNumber", "Mobile phone cannot be empty!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.field << (c.emptied ? " with an empty " : "") << (c.emptied ? c.emptied : ""));
    // Fresh settings: the window stores the SMS tab's fields when it goes.
    window_test::prepareSettings({{"language", std::string("en_uk")}});
    ASSERT_NO_FATAL_FAILURE(start());
    QTabBar* tabs = ui->tabWidget->tabBar();
    clickAt(window.get(), tabs->mapTo(window.get(), tabs->tabRect(c.tab).center()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return ui->tabWidget->currentIndex() == c.tab; }, 5000));
    const std::vector<std::pair<QLineEdit*, const char*>> fields =
        c.tab == 0 ? std::vector<std::pair<QLineEdit*, const char*>>{{ui->lineEdit_customer, "acme"},
                                                                      {ui->lineEdit_username, "alice"},
                                                                      {ui->lineEdit_password, "pw"}}
                   : std::vector<std::pair<QLineEdit*, const char*>>{{ui->lineEdit_EnterpriseID_tab2, "acme"},
                                                                      {ui->lineEdit_phoneNumber, "13800000000"},
                                                                      {ui->lineEdit_verifyCode, "123456"}};
    for (const auto& [field, text] : fields)
      if (!c.emptied || field->objectName() != c.emptied) typeInto(field, text);
    typeInto(window->findChild<QLineEdit*>(c.field), "");
    pressKey(window.get(), Qt::Key_Return);
    if (c.tab == 0 && !c.emptied) {
      EXPECT_EQ(posted(), std::vector<int>{MAINMSG_SELECT});
      EXPECT_EQ(window->connectionState(), 1);
      ASSERT_TRUE(window->busyOverlay() && window->busyOverlay()->isVisible());
      pressKey(window.get(), Qt::Key_Return);
      EXPECT_TRUE(posted().empty()) << "Return behind the busy overlay";
    } else {
      EXPECT_TRUE(QTest::qWaitFor([&] { return gui_test::tipText() == gui_test::tipFrame(c.tip); }, 10000))
          << gui_test::tipText().toStdString();
      EXPECT_TRUE(QTest::qWaitFor([&] { return clickable(ui->pushButton_connect); }, 10000));
      EXPECT_TRUE(posted().empty());
    }
    close();
    gui_test::dropTip();
  }
}

// ---------------------------------------------------------------- the log upload

// "Log Server" on the about page: the upload's card says that the upload runs, with the window
// usable meanwhile, and ends with a sentence: sent, or why not.
class LogUploadPath : public UserPath {
 protected:
  void SetUp() override {
    UserPath::SetUp();
    ErrorLogNs::UploadErrorLog::Instance()->waitForUpload();
    ErrorLogNs::UploadErrorLog::Instance()->clear();
    ASSERT_TRUE(service.waitReady()) << service.output();
    logServiceAt(service.port());
  }
  void TearDown() override {
    ErrorLogNs::UploadErrorLog::Instance()->waitForUpload();
    UserPath::TearDown();
  }

  static void logServiceAt(int port) {
    auto client = std::make_shared<tencent_log_sdk_cpp_v2::LOGClient>(
        "127.0.0.1:" + std::to_string(port), deployment::kLogKeyId, deployment::kLogKeySecret, 70, 40, "", "", true);
    client->setCaCertPem(deployment::kLogCaCertPem);
    ErrorLogNs::UploadErrorLog::Instance()->useLogClient(client);
  }

  static void aRecord() {
    LogSonArray pairs{{"log_content", "{\"step\":1}\n"}};
    ErrorLogNs::UploadErrorLog::Instance()->write(pairs, "ERROR", "SLB_REQ");
  }

  bool command(const char* name, int status = 0) {
    Json::Value c;
    c["cmd"] = name;
    if (status) c["status"] = status;
    return service.command(c);
  }

  UploadStatus* card() { return window->findChild<UploadStatus*>(); }

  // The card on screen with `sentence`.
  bool cardSays(const QString& sentence) {
    return QTest::qWaitFor([&] { return card() && card()->isVisible() && card()->sentence() == sentence; }, 30000);
  }

  edge_test::ServiceProcess service{
      {"cloud_log", {"--key-id", deployment::kLogKeyId, "--key", deployment::kLogKeySecret}}};
};

TEST_F(LogUploadPath, TheCardSaysThatTheUploadRunsAndHowItEnded) {
  window_test::prepareSettings({{"language", std::string("en_uk")}});
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(chooseMenuRowOfPage(*window, 3));
  ASSERT_TRUE(QTest::qWaitFor([&] { return ui->stackedWidget->currentIndex() == 3; }, 5000));
  QPushButton* logServer = ui->pushButton;
  const QString screens = QStringLiteral(EDGE_BINARY_DIR "/../screens");
  QDir().mkpath(screens);

  // Nothing logged yet.
  click(logServer);
  ASSERT_TRUE(cardSays("There is no log to send yet."));
  EXPECT_TRUE(service.records().empty());

  // The service holds the post (its answer: 200): the card says that it runs; the page stays usable.
  aRecord();
  ASSERT_TRUE(command("hold"));
  click(logServer);
  ASSERT_EQ(1u, service.waitForRecords(1).size());
  EXPECT_TRUE(cardSays("Sending the log to the log server…"));
  EXPECT_TRUE(card()->currentPicture().isEmpty()) << "the running animation, no result yet";
  EXPECT_TRUE(clickable(returnArrow(*window)));
  EXPECT_TRUE(clickable(logServer));
  window->grab().save(screens + QStringLiteral("/upload_running_window_en.png"));
  ASSERT_TRUE(command("release"));
  EXPECT_TRUE(cardSays("The log has been sent to the log server."));
  EXPECT_EQ(card()->currentPicture(), ":/images/upload_success.png");
  window->grab().save(screens + QStringLiteral("/upload_sent_window_en.png"));
  // It stays long enough to read, then goes.
  QTest::qWait(2000);
  EXPECT_TRUE(card()->isVisible());
  EXPECT_TRUE(QTest::qWaitFor([&] { return !card()->isVisible(); }, 10000));

  // Refused by the service, then no service at all.
  ASSERT_TRUE(command("respond", 500));
  aRecord();
  click(logServer);
  EXPECT_TRUE(cardSays("The log was not sent: the log server answered with error 500."));
  EXPECT_EQ(card()->currentPicture(), ":/images/upload_failed.png");
  ASSERT_TRUE(QTest::qWaitFor([] { return !ErrorLogNs::UploadErrorLog::Instance()->uploading(); }, 30000));
  service.finish();
  click(logServer);
  EXPECT_TRUE(cardSays("The log was not sent: the log server could not be reached."));
  EXPECT_EQ(card()->currentPicture(), ":/images/upload_failed.png");
  window->grab().save(screens + QStringLiteral("/upload_not_sent_window_en.png"));
}

// ---------------------------------------------------------------- start

// The window starts without a word about its connections: no slot named like an automatic
// connection lacks its sender, no connection by name misses its slot.
TEST_F(UserPath, TheWindowStartsWithoutConnectionWarnings) {
  static QStringList warnings;
  warnings.clear();
  const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
    if (text.contains("connectSlotsByName") || text.contains("No such slot") || text.contains("No such signal"))
      if (!text.contains("QPlatformNativeInterface")) warnings << text;  // Qt's own, offscreen
  });
  window_test::prepareSettings({{"language", std::string("en_uk")}});
  start();
  qInstallMessageHandler(previous);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

// ---------------------------------------------------------------- quit
// Each quit runs in a program of its own: it ends the event loop, which this test program shares.

// Runs the disabled child test `name` of this test program in a process of its own.
void runChildTest(const char* name) {
  QProcess child;
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(QString::fromStdString(std::filesystem::read_symlink("/proc/self/exe").string()),
              {"--gtest_also_run_disabled_tests", QStringLiteral("--gtest_filter=UserPathQuitChild.DISABLED_%1").arg(name)});
  ASSERT_TRUE(child.waitForFinished(120000));
  const QString output = QString::fromLocal8Bit(child.readAll());
  EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
  EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
  EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

// The engine's answer to the quit's stop (ended by the user), sent from a thread as the engine does.
void engineAnswersTheStop() {
  std::thread engine([] {
    int* reason = static_cast<int*>(std::malloc(sizeof(int)));
    *reason = 2;
    emitWindowMessage(MAINMSG_STOPPED, sizeof(int), reason);
  });
  engine.join();
}

// The program's event loop until it is ended, at most 30 s (then 3).
int runTheProgramLoop() {
  QTimer::singleShot(30000, [] { QCoreApplication::exit(3); });
  return QCoreApplication::exec();
}

TEST(UserPathQuit, ExitPressedTwiceAndConnectDuringTheQuitEndTheProgramOnceWithoutANewLogin) {
  runChildTest("ExitTwiceAndConnect");
}

// Without a connection the quit still waits for the engine's answer to its stop (the engine notes
// the stop; quitting earlier would leave that answer without its window).
TEST(UserPathQuit, ExitWithoutAConnectionEndsTheProgramOnlyAfterTheEnginesAnswer) {
  runChildTest("ExitWaitsForTheAnswer");
}

TEST(UserPathQuitChild, DISABLED_ExitWaitsForTheAnswer) {
  window_test::prepareSettings({{"language", std::string("en_uk")}});
  auto window = std::make_unique<LoginWin>();
  window_test::wire(*window);
  window->show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->form()->stackedWidget->currentIndex() == 1; }, 10000));
  QuitCounter counter;
  bool answered = false;
  // Exit is chosen while the program's loop runs; the engine answers the stop a second later.
  QTimer::singleShot(0, [&] {
    EXPECT_TRUE(exitFromTray(*window));
    QTimer::singleShot(1000, [&] {
      answered = true;
      engineAnswersTheStop();
    });
  });
  EXPECT_EQ(runTheProgramLoop(), 0);
  EXPECT_TRUE(answered) << "the program ended before the engine answered its stop";
  EXPECT_EQ(counter.quits, 1);
  EXPECT_EQ(posted(), std::vector<int>{MAINMSG_DISCONNECT});
  setWindowMessageSink(nullptr);
  window.reset();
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
  engineAnswersTheStop();
  EXPECT_EQ(runTheProgramLoop(), 0);
  EXPECT_EQ(counter.quits, 1);
  EXPECT_TRUE(posted().empty());
  setWindowMessageSink(nullptr);
  window.reset();
}

}  // namespace
