// The main window against a scripted engine: notifications delivered on the real queue path,
// the messages the window posts read back from the engine's queue, the settings it reads and
// writes, its pages and its tray.
#include <sys/stat.h>

#include <memory>

#include <QAction>
#include <QBuffer>
#include <QComboBox>
#include <QDate>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTableWidget>
#include <QTimer>
#include <gtest/gtest.h>

#include "app/exception_records.h"
#include "app/login_form.h"
#include "app/status_texts.h"
#include "dataplane/base/password_scrambling.h"
#include "dataplane/base/transport_packet.h"
#include "dataplane/routes/acl_rules.h"
#include "dataplane/routes/tunnel_routes.h"
#include "support/login_waits.h"
#include "support/temp_dir.h"
#include "widgets/location.h"
#include "widgets/verify_code.h"
#include "window_support.h"

using gui_test::tipFrame;
using gui_test::tipText;
using window_test::notify;
using window_test::posted;

// Readable failure messages for Qt texts.
void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

// Path of the exception-record file, built by configFilePath under whichever configuration folder
// is current when it is called, so the window tests and the ExceptionFile-style checks read the
// file the window itself writes to.
std::string exceptionFile() { return configFilePath("/all_exception_error.json"); }

// Gives the file's top-level JSON array. A missing or unopenable file gives an empty array, and so
// does a file whose top level is not an array, because QJsonDocument::array() is empty then. Tests
// can therefore use isEmpty() to mean "no record written".
QJsonArray records() {
  QFile file(QString::fromStdString(exceptionFile()));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll()).array();
}

// Each test builds a fresh LoginWin through open(). Looping tests call TearDown() themselves at
// the end of each case, so every case starts with no window, no message sink and no tip. The
// fixture's own TearDown then runs once more after the test body.
class WindowTest : public testing::Test {
 protected:
  // Drops any tip left over from an earlier test, so tipText() only reports tips this test
  // produced.
  void SetUp() override { gui_test::dropTip(); }

  // The window in English unless the settings say otherwise.
  void open(std::map<std::string, window_test::Setting> settings = {}) {
    // emplace never overwrites, so a "language" the caller passed wins and English is only the
    // default.
    settings.emplace("language", std::string("en_uk"));
    window_test::prepareSettings(settings);
    window_test::resetPop();
    // Drains the engine's queue before the window exists, so the next posted() returns only what
    // this window sends.
    posted();
    window = std::make_unique<LoginWin>();
    window_test::wire(*window);
    // ui points into the window's form and is valid only while window lives. After TearDown resets
    // window, ui must not be used until open() sets it again.
    ui = window->form();
  }

  // The splash's two ticks: the login page (and the automatic login when configured).
  void pastSplash() {
    // The first tick leaves the splash page (page 0) and the second shows the login page (page 1).
    // AutomaticLoginMatrix checks both steps, and a configured automatic login is posted on the
    // second.
    window->showlog_timeout();
    window->showlog_timeout();
  }

  // An attempt under way from the login page.
  void connecting() {
    pastSplash();
    // The attempt must post exactly one SELECT and set state 1 (an attempt under way). These are
    // ASSERTs, so a refused click stops the test here instead of failing later checks confusingly.
    window->connectBtnClickedGoon(MAINMSG_SELECT);
    ASSERT_EQ(posted(), std::vector<int>{MAINMSG_SELECT});
    ASSERT_EQ(window->connectionState(), 1);
  }

  void TearDown() override {
    // Order: the sink is detached, then the window is destroyed, then deferred deletions are
    // processed and the tip is dropped. unique_ptr::reset on an empty pointer does nothing, so the
    // second TearDown after a looping test only repeats the other steps.
    setWindowMessageSink(nullptr);
    window.reset();
    gui_test::flushDeletes();
    gui_test::dropTip();
  }

  std::unique_ptr<LoginWin> window;
  Ui::LoginWin* ui = nullptr;
};

// Expected tip for a coded failure. For example, tipOf("E004", "Internal Server Error") frames the
// text "Connection Failed! Error Code: E004 Internal Server Error".
QString tipOf(const char* code, const char* message) {
  return tipFrame(QStringLiteral("Connection Failed! Error Code: %1 %2").arg(code, message));
}

// One notification scenario. Inputs are the type, an optional payload, the controller code put in
// pop.error_description, and the login tab. Expected results are the tip, the connection state (0
// idle, 1 attempt, 2 connected), whether the connect watch runs, the page, whether a visible
// verification dialog exists, and the errorCode of the single record.
struct NotificationCase {
  int type;
  // Empty means notify is called without a payload.
  std::optional<int> payload;
  std::string controllerCode;
  int tab;
  QString tip;  // empty: no tip
  int status;
  bool watchRuns;
  int page;
  bool dialog;
  const char* recordCode;  // null: no record
};

// For every row a new window starts an attempt on the row's tab and receives one notification.
// Then the tip, state, watch, page (both currentPage and the stacked widget's index), dialog and
// record are checked, and the window must have posted nothing back.
TEST_F(WindowTest, NotificationsSetStateTipPageAndRecord) {
  const char* internal = "Internal Server Error";
  const QString disconnected = tipFrame("Va-Zizidero YBEX disconnected");
  // Rows worth tracing with 1013. Payload 1 turns controller code E002 into an E002 tip with a
  // record, but turns E003 into an E006 tip with no record. Payload 3 passes the controller's code
  // through, and the unknown E012 shows pop.error escaped. Payload 403 opens the dialog only on
  // tab 0. Payload 0 on tab 2 shows nothing. With 1023, payload 0 leaves an attempt running; 1020
  // reaches state 2 on page 2.
  const NotificationCase cases[] = {
      {1011, {}, "", 0, tipOf("E004", internal), 0, false, 1, false, "E004"},
      {1012, {}, "", 0, tipOf("E001", internal), 0, false, 1, false, "E001"},
      {1014, {}, "", 0, tipOf("E008", internal), 0, false, 1, false, "E008"},
      {1015, {}, "", 0, tipOf("E007", internal), 0, false, 1, false, "E007"},
      {1016, {}, "", 0, tipOf("E005", internal), 0, false, 1, false, "E005"},
      {1013, 1, "E002", 0, tipOf("E002", "Incorrect Username or Password"), 0, false, 1, false, "E002"},
      {1013, 1, "E003", 0, tipOf("E006", internal), 0, false, 1, false, nullptr},
      {1013, 2, "", 0, tipOf("E003", "Incorrect Verification Code. Please Try Again"), 0, false, 1, false, "E003"},
      {1013, 3, "E002", 0, tipOf("E002", "Incorrect Username or Password"), 0, false, 1, false, "E002"},
      {1013, 3, "E003", 0, tipOf("E003", "Incorrect Verification Code. Please Try Again"), 0, false, 1, false, "E003"},
      {1013, 3, "E009", 0, tipOf("E009", "Not In the Authentication Area"), 0, false, 1, false, "E009"},
      {1013, 3, "E010", 0, tipOf("E010", "Account Locked. Please Contact the Administrator"), 0, false, 1, false,
       "E010"},
      {1013, 3, "E011", 0, tipOf("E011", "Account Expired. Please Contact the Administrator"), 0, false, 1, false,
       "E011"},
      {1013, 3, "E012", 0, tipFrame("&lt;b&gt;locked&lt;/b&gt; by policy"), 0, false, 1, false, nullptr},
      {1013, 5, "", 0, "", 0, true, 1, false, nullptr},
      {1013, 403, "", 0, "", 0, true, 1, true, nullptr},
      {1013, 403, "", 2, "", 0, true, 1, false, nullptr},
      {1013, 0, "", 0, tipOf("E006", internal), 0, false, 1, false, nullptr},
      {1013, 0, "", 2, "", 0, false, 1, false, nullptr},
      {1023, 0, "", 0, "", 1, true, 1, false, nullptr},
      {1023, 1, "", 0, "", 0, false, 1, false, nullptr},
      {1023, 2, "", 0, disconnected, 0, false, 1, false, nullptr},
      {1020, {}, "", 0, "", 2, false, 2, false, nullptr},
      {1017, {}, "", 0, "", 1, true, 1, false, nullptr},
      {1018, {}, "", 0, "", 0, false, 1, false, nullptr},
  };
  for (const NotificationCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " " << c.payload.value_or(-1) << " " << c.controllerCode << " tab "
                                    << c.tab);
    open();
    ui->tabWidget->setCurrentIndex(c.tab);
    connecting();
    // Both pop fields are set after connecting() and before the notification, because the window
    // reads them only when the notification arrives.
    pop.error_description = c.controllerCode;
    // pop.error holds markup. The E012 row expects it in the tip as escaped text (&lt;b&gt;), so
    // it must not be rendered as rich text.
    pop.error = "<b>locked</b> by policy";
    ASSERT_TRUE(notify(c.type, c.payload));
    EXPECT_EQ(tipText(), c.tip);
    EXPECT_EQ(window->connectionState(), c.status);
    EXPECT_EQ(window->connectWatch()->isActive(), c.watchRuns);
    EXPECT_EQ(window->currentPage(), c.page);
    EXPECT_EQ(ui->stackedWidget->currentIndex(), c.page);
    // A dialog counts only if it exists and is not hidden, so a hidden CVerifyCode left among the
    // children counts as no dialog.
    const auto dialogs = window->findChildren<CVerifyCode*>();
    EXPECT_EQ(!dialogs.isEmpty() && !dialogs.first()->isHidden(), c.dialog);
    const QJsonArray written = records();
    if (c.recordCode) {
      // The count is exact, so the record file must hold nothing from an earlier case when this
      // case's notification arrives.
      ASSERT_EQ(written.size(), 1);
      EXPECT_EQ(written[0].toObject()["errorCode"].toString(), c.recordCode);
    } else {
      EXPECT_TRUE(written.isEmpty());
    }
    EXPECT_TRUE(posted().empty());
    // Ends this case's window before the next row opens a new one.
    TearDown();
  }
}

// A tunnel start refused for its protocol setting names that reason, under the tunnel's code.
TEST_F(WindowTest, ATunnelStartRefusedForItsProtocolSaysWhy) {
  const char* reason = "Unknown Transport Protocol. Please Choose UDP or TCP in the Settings";
  open();
  connecting();
  // The global is set only around the notification and restored before the ASSERT. A failing
  // assertion then cannot leave TUNNEL_ERR_PROTOCOL set for later tests.
  tunnel_err = TUNNEL_ERR_PROTOCOL;
  const bool notified = notify(MAINMSG_TUNNEL_ERROR);
  tunnel_err = TUNNEL_ERR_NONE;
  ASSERT_TRUE(notified);
  // This is the same code E007 as the plain 1015 row, but the protocol reason replaces "Internal
  // Server Error". The record's errorMessage carries the same reason text.
  EXPECT_EQ(tipText(), tipOf("E007", reason));
  EXPECT_EQ(window->connectionState(), 0);
  EXPECT_FALSE(window->connectWatch()->isActive());
  const QJsonArray written = records();
  ASSERT_EQ(written.size(), 1);
  EXPECT_EQ(written[0].toObject()["errorCode"].toString(), "E007");
  EXPECT_EQ(written[0].toObject()["errorMessage"].toString(), reason);
}

// A connection that ended because its keys could not be renewed says so; another failure does not.
TEST_F(WindowTest, AConnectionEndedByItsKeyLimitSaysWhy) {
  // CLOSE_HEARTBEAT_TIMEOUT is the control case: only CLOSE_KEY_LIMIT may produce the key-limit
  // tip.
  for (const int reason : {CLOSE_KEY_LIMIT, CLOSE_HEARTBEAT_TIMEOUT}) {
    SCOPED_TRACE(reason);
    open();
    connecting();
    // The connection has to be up (1020) before it can end. The close reason is set only around
    // the STOPPED notification and cleared before the assertion, for the same reason as tunnel_err
    // above.
    ASSERT_TRUE(notify(1020));
    transport_close_reason = reason;
    const bool notified = notify(MAINMSG_STOPPED, 1);
    transport_close_reason = 0;
    ASSERT_TRUE(notified);
    EXPECT_EQ(ui->label_status->text(), "Disconnected");
    const QString keyLimit = tipFrame("Disconnected: the connection's keys could not be renewed in time. Please Reconnect");
    // Comparing two booleans covers both loop values in one check: the key-limit tip appears
    // exactly when the reason is CLOSE_KEY_LIMIT.
    EXPECT_EQ(tipText() == keyLimit, reason == CLOSE_KEY_LIMIT) << tipText().toStdString();
    TearDown();
  }
}

// A message from a second instance only brings the window back. The attempt under way keeps its
// state 1, its disabled connect button and its running watch.
TEST_F(WindowTest, OtherInstanceOnlyShowsTheWindow) {
  open();
  connecting();
  window->hide();
  // 28 is the length of the text without its terminating NUL. const_cast is needed because
  // receiveMessage takes a non-const char pointer.
  window->receiveMessage(MAINMSG_OTHER_INSTANCE, 28, const_cast<char*>("message from other instance."));
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->connectionState(), 1);
  EXPECT_FALSE(ui->pushButton_connect->isEnabled());
  EXPECT_TRUE(window->connectWatch()->isActive());
}

// Two failures in a row give two records in arrival order, E004 before E001. Each record takes its
// account fields from the settings the window opened with.
TEST_F(WindowTest, RecordsCarryTheAccountAndGrowOldestFirst) {
  open({{"customer", std::string("acme")}, {"account", std::string("alice")}});
  connecting();
  // popIp is set before the failures, so each record copies the value current when it is written.
  pop.popIp = "10.1.2.3";
  ASSERT_TRUE(notify(1011));
  ASSERT_TRUE(notify(1012));
  const QJsonArray written = records();
  ASSERT_EQ(written.size(), 2);
  const QJsonObject first = written[0].toObject();
  // QJsonObject keeps its keys sorted, so this list checks that exactly these nine fields are
  // present, in alphabetical order.
  EXPECT_EQ(first.keys(), (QStringList{"accountName", "appVersion", "clientType", "clientVersion", "errorCode",
                                       "errorMessage", "popIp", "reportTime", "userName"}));
  EXPECT_EQ(first["errorCode"].toString(), "E004");
  EXPECT_EQ(written[1].toObject()["errorCode"].toString(), "E001");
  EXPECT_EQ(first["clientType"].toString(), "Windows");
  // userName carries the "customer" setting and accountName the "account" setting.
  EXPECT_EQ(first["userName"].toString(), "acme");
  EXPECT_EQ(first["accountName"].toString(), "alice");
  EXPECT_EQ(first["popIp"].toString(), "10.1.2.3");
  EXPECT_EQ(first["appVersion"].toString(), "2.10.2");
  struct stat info {};
  ASSERT_EQ(::stat(exceptionFile().c_str(), &info), 0);
  // Only the permission bits are compared: the file must be readable and writable by its owner
  // alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Checked for each language: the empty-fields tip, once with the language set in the settings and
// once chosen later in the combo box; and a record's errorMessage in that language with the code
// unchanged.
TEST_F(WindowTest, ATipAndARecordAreInTheInterfaceLanguage) {
  const struct {
    const char* language;
    // The combo index for the language: zh_cn 0, zh_tc 1, en_uk 2, the same order
    // ConstructionFollowsTheSettings expects.
    int box;
    const char* emptyFields;
    const char* recordMessage;
  } cases[] = {
      {"en_uk", 2, "Enterprise ID,Username and Password cannot be empty!", "Internal Server Error"},
      {"zh_cn", 0, "企业号、用户名和密码不能为空！", "服务器内部错误"},
      {"zh_tc", 1, "企業號、使用者名和密碼不能為空！", "伺服器內部錯誤"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    for (const bool chosenLater : {false, true}) {
      // In the chosenLater pass the window starts in English and switches only through the box, so
      // the tip must follow a runtime change as well as the saved setting.
      open({{"language", std::string(chosenLater ? "en_uk" : c.language)}});
      pastSplash();
      if (chosenLater) ui->comboBox_language->setCurrentIndex(c.box);
      // Connecting with all fields empty is refused locally: a tip and no message to the engine.
      QTest::mouseClick(ui->pushButton_connect, Qt::LeftButton);
      EXPECT_EQ(tipText(), tipFrame(QString::fromUtf8(c.emptyFields))) << chosenLater;
      EXPECT_TRUE(posted().empty());
      TearDown();
    }
    open({{"language", std::string(c.language)}});
    connecting();
    ASSERT_TRUE(notify(1011));
    ASSERT_EQ(records().size(), 1);
    EXPECT_EQ(records()[0].toObject()["errorMessage"].toString(), QString::fromUtf8(c.recordMessage));
    EXPECT_EQ(records()[0].toObject()["errorCode"].toString(), "E004");
    TearDown();
  }
}

// ---------------------------------------------------------------- exception file
QJsonObject fixedRecord(const char* code) {
  // Four fields, inserted out of alphabetical order. The golden text below lists them sorted, as
  // QJsonObject orders keys.
  QJsonObject record;
  record.insert("userName", "acme");
  record.insert("errorCode", code);
  record.insert("accountName", "alice");
  record.insert("clientType", "Windows");
  return record;
}

// Whatever the file held at the start, two appends give exactly the golden two-element array. The
// start may be nothing, empty, truncated JSON, or an object instead of an array. Earlier content
// that is not a valid array is dropped, so the E009 object does not survive.
TEST(ExceptionFile, GoldenTextAndWhatItStartsFrom) {
  edge_test::TempDir dir("edge-exception");
  const QString path = QString::fromStdString(dir.file("all_exception_error.json"));
  // The golden text has four-space indentation, one object per record and a final newline, the
  // layout of QJsonDocument's indented output.
  const std::string golden =
      "[\n"
      "    {\n"
      "        \"accountName\": \"alice\",\n"
      "        \"clientType\": \"Windows\",\n"
      "        \"errorCode\": \"E001\",\n"
      "        \"userName\": \"acme\"\n"
      "    },\n"
      "    {\n"
      "        \"accountName\": \"alice\",\n"
      "        \"clientType\": \"Windows\",\n"
      "        \"errorCode\": \"E002\",\n"
      "        \"userName\": \"acme\"\n"
      "    }\n"
      "]\n";
  struct Start {
    const char* name;
    std::optional<std::string> content;
  };
  for (const Start& start : {Start{"missing", std::nullopt}, Start{"empty", std::string()},
                             Start{"damaged", std::string("[{\"errorCode\": ")},
                             Start{"object", std::string("{\"errorCode\": \"E009\"}")}}) {
    SCOPED_TRACE(start.name);
    // Removes the previous start's file. A failure because the file is already missing is ignored.
    std::remove(path.toStdString().c_str());
    // A nullopt content leaves the file absent, which is the "missing" start.
    if (start.content) edge_test::writeFile(path.toStdString(), *start.content);
    ASSERT_TRUE(appendExceptionRecord(path, fixedRecord("E001")));
    ASSERT_TRUE(appendExceptionRecord(path, fixedRecord("E002")));
    EXPECT_EQ(edge_test::readFile(path.toStdString()), golden);
  }
}

// A directory at the record path makes the append return false. The directory is still there
// afterwards, so the failed write neither replaced nor deleted what occupied the path.
TEST(ExceptionFile, UnwritablePlaceLosesOnlyTheRecord) {
  edge_test::TempDir dir("edge-exception");
  // A directory where the file should be: it can neither be read as a file nor replaced.
  const std::string path = dir.file("all_exception_error.json");
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  EXPECT_FALSE(appendExceptionRecord(QString::fromStdString(path), fixedRecord("E001")));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
}

// ---------------------------------------------------------------- connect flow
TEST_F(WindowTest, ASecondConnectDuringAnAttemptIsDropped) {
  open();
  connecting();
  // While state is 1, a second connect posts nothing and leaves the connect button disabled.
  window->connectBtnClickedGoon(MAINMSG_SELECT);
  EXPECT_TRUE(posted().empty());
  EXPECT_FALSE(ui->pushButton_connect->isEnabled());
}

// Two phases. On the login page the watch never gives up, but it keeps counting: after 1000 silent
// ticks, a single tick behind the settings page sends DISCONNECT at once. A fresh attempt made
// behind the settings page must then survive engineTicks ticks, and give up within as many again.
TEST_F(WindowTest, TheWatchGivesUpOnlyAwayFromTheLoginPageAndAfterTheEnginesBound) {
  open();
  connecting();
  for (int tick = 0; tick < 1000; ++tick) window->checkconnect_timeout();
  EXPECT_TRUE(posted().empty()) << "the login page has no limit";
  window->on_setting_page_show();
  window->checkconnect_timeout();
  EXPECT_EQ(posted(), std::vector<int>{MAINMSG_DISCONNECT}) << "the count went on behind the login page";
  EXPECT_EQ(window->currentPage(), 1);

  window->connectBtnClickedGoon(MAINMSG_SELECT);
  // Drains the SELECT the new attempt posted, so the later checks see only the watch's DISCONNECT.
  posted();
  window->on_setting_page_show();
  // Never before the engine's waits of a whole login (a reconnect's included) have run out.
  const int engineTicks = login_waits::loginMs() / window->connectWatch()->interval();
  for (int tick = 0; tick < engineTicks; ++tick) window->checkconnect_timeout();
  EXPECT_TRUE(posted().empty());
  int ticks = engineTicks;
  // Stops as soon as the watch stops. The upper bound of twice engineTicks makes a watch that
  // never gives up fail here instead of looping on.
  for (; ticks < 2 * engineTicks && window->connectWatch()->isActive(); ++ticks) window->checkconnect_timeout();
  EXPECT_EQ(posted(), std::vector<int>{MAINMSG_DISCONNECT});
  EXPECT_EQ(window->connectionState(), 0);
  EXPECT_EQ(window->currentPage(), 1);
  EXPECT_FALSE(window->connectWatch()->isActive());
}

TEST_F(WindowTest, AnEndedAttemptLeavesNoWatchToSendAStrayStop) {
  open();
  connecting();
  // A refused login (1013 with payload 1) ends the attempt and must stop the watch right away.
  // Otherwise moving to the settings page would let it count down and send a stray DISCONNECT.
  ASSERT_TRUE(notify(1013, 1));
  window->on_setting_page_show();
  EXPECT_FALSE(window->connectWatch()->isActive());
  // The body runs only if the watch is still active, so this loop matters only when the check
  // above has already failed.
  for (int tick = 0; tick < 1000 && window->connectWatch()->isActive(); ++tick) window->checkconnect_timeout();
  EXPECT_TRUE(posted().empty());
  // on_setting_page_show leads to page 4, and nothing moved the window from there.
  EXPECT_EQ(window->currentPage(), 4);
}

TEST_F(WindowTest, DisconnectReconnectAndExit) {
  // remlogin is on, so the final close stores the typed account and password instead of clearing
  // them.
  open({{"remlogin", 1}});
  connecting();
  ASSERT_TRUE(notify(1020));
  ASSERT_EQ(window->currentPage(), 2);
  EXPECT_EQ(ui->pushButton_connect_p2->text(), "Disconnect");

  // Disconnecting from the connected page posts DISCONNECT and goes back to the login page (page
  // 1) with state 0.
  ui->pushButton_connect_p2->click();
  EXPECT_EQ(posted(), std::vector<int>{MAINMSG_DISCONNECT});
  EXPECT_EQ(window->currentPage(), 1);
  EXPECT_EQ(window->connectionState(), 0);

  // A failed connection: the page stays and its button reconnects.
  window->connectBtnClickedGoon(MAINMSG_SELECT);
  ASSERT_TRUE(notify(1020));
  // A connection lost after 1020 (1023 with payload 1) keeps page 2 and turns its button into
  // Reconnect.
  ASSERT_TRUE(notify(1023, 1));
  posted();
  EXPECT_EQ(ui->pushButton_connect_p2->text(), "Reconnect");
  EXPECT_EQ(ui->label_status->text(), "Disconnected");
  ui->pushButton_connect_p2->click();
  // The new login starts once the engine has answered the stop; that answer is no tip.
  EXPECT_EQ(posted(), std::vector<int>{MAINMSG_DISCONNECT});
  EXPECT_EQ(window->connectionState(), 1);
  ASSERT_TRUE(notify(1023, 2));
  EXPECT_EQ(posted(), std::vector<int>{MAINMSG_SELECT});
  EXPECT_EQ(tipText(), "");
  EXPECT_EQ(window->connectionState(), 1);
  EXPECT_TRUE(window->connectWatch()->isActive());
  EXPECT_EQ(window->currentPage(), 2);

  ui->lineEdit_customer->setText("acme");
  ui->lineEdit_username->setText("alice");
  ui->lineEdit_password->setText("s3cret");
  ui->lineEdit_phoneNumber->setText("13800000000");
  // Closing posts DISCONNECT and saves the fields. The password is stored scrambled: it differs
  // from the typed text, and get_clear_string recovers it.
  window->on_closeApp();
  EXPECT_EQ(posted(), std::vector<int>{MAINMSG_DISCONNECT});
  EXPECT_EQ(gui_test::setting("account"), "alice");
  EXPECT_EQ(gui_test::setting("customer"), "acme");
  EXPECT_NE(gui_test::setting("password"), "s3cret");
  EXPECT_EQ(get_clear_string(gui_test::setting("password")), "s3cret");
  EXPECT_EQ(gui_test::setting("phoneNumber"), "13800000000");
}

TEST_F(WindowTest, AReconnectStartsItsLoginAfterTheAnswerToItsStopOrItsBound) {
  open();
  connecting();
  ASSERT_TRUE(notify(1020));
  ASSERT_TRUE(notify(1023, 1));
  posted();
  // No answer: the bound runs out and the login starts all the same; the window never stood still.
  QElapsedTimer clock;
  clock.start();
  ui->pushButton_connect_p2->click();
  EXPECT_LT(clock.elapsed(), 500) << "the click returns at once";
  EXPECT_EQ(posted(), std::vector<int>{MAINMSG_DISCONNECT});
  EXPECT_TRUE(window->connectWatch()->isActive());
  QList<QTimer*> waits;
  // Only direct children that are single-shot and active are counted. The reconnect's bound has to
  // be the only such timer, so the test can drive that one timer.
  for (QTimer* timer : window->findChildren<QTimer*>(QString(), Qt::FindDirectChildrenOnly))
    if (timer->isSingleShot() && timer->isActive()) waits << timer;
  ASSERT_EQ(waits.size(), 1);
  EXPECT_GE(waits.first()->interval(), login_waits::previousLoopMs()) << "the engine's waits on ending a connection";
  // Restarting the timer with 1 ms makes it fire on the next pass of the event loop instead of
  // after its real bound.
  waits.first()->start(1);  // the bound runs out
  std::vector<int> sent;
  // Spins the event loop until something is posted, for at most 5 seconds. Everything posted
  // meanwhile is collected, so a DISCONNECT sent before the SELECT would show up in sent.
  ASSERT_TRUE(QTest::qWaitFor([&] {
    for (int type : posted()) sent.push_back(type);
    return !sent.empty();
  }, 5000));
  EXPECT_EQ(sent, std::vector<int>{MAINMSG_SELECT});
  // The answer to the stop comes after all: it is no end of the attempt just started, and no tip.
  ASSERT_TRUE(notify(1023, 2));
  EXPECT_EQ(window->connectionState(), 1);
  EXPECT_TRUE(window->connectWatch()->isActive());
  EXPECT_EQ(window->currentPage(), 2);
  EXPECT_EQ(tipText(), "");
  EXPECT_TRUE(posted().empty());

  // Exit while a reconnect waits for its answer: only the quit's stop goes out.
  ASSERT_TRUE(notify(1023, 1));
  posted();
  ui->pushButton_connect_p2->click();
  window->on_closeApp();
  ASSERT_TRUE(notify(1023, 2));
  EXPECT_EQ(posted(), (std::vector<int>{MAINMSG_DISCONNECT, MAINMSG_DISCONNECT}));
}

TEST_F(WindowTest, WhileQuittingNoInputIsTakenAndNoSecondStopGoesOut) {
  open();
  pastSplash();
  // After the close the whole window and every tray action are disabled. A second close and a
  // connect request add nothing to the single DISCONNECT.
  window->on_closeApp();
  EXPECT_TRUE(window->isQuitting());
  EXPECT_FALSE(window->isEnabled());
  for (QAction* action : window->trayMenu()->actions()) EXPECT_FALSE(action->isEnabled()) << action->text().toStdString();
  window->on_closeApp();
  window->connectBtnClickedGoon(MAINMSG_SELECT);
  EXPECT_EQ(posted(), std::vector<int>{MAINMSG_DISCONNECT});
  // The engine's answer to the quit's stop arrives while the window goes, and it must not raise a
  // tip.
  ASSERT_TRUE(notify(1023, 2));
  EXPECT_EQ(tipText(), "") << "no tip while the window goes";
}

TEST_F(WindowTest, ExitWithoutRememberClearsTheAccountButKeepsTheSmsFields) {
  // remlogin is 0: closing empties the stored account and password, even though "alice" was stored
  // and "bob" typed. The SMS tab's enterprise ID is still saved as tab2_customer.
  open({{"remlogin", 0}, {"account", std::string("alice")}});
  ui->lineEdit_username->setText("bob");
  ui->lineEdit_EnterpriseID_tab2->setText("acme");
  window->on_closeApp();
  EXPECT_EQ(posted(), std::vector<int>{MAINMSG_DISCONNECT});
  EXPECT_EQ(gui_test::setting("account"), "");
  EXPECT_EQ(gui_test::setting("password"), "");
  EXPECT_EQ(gui_test::setting("tab2_customer"), "acme");
}

// The automatic login fires on the second splash tick only when remlogin and automatic_login are
// both 1 and the customer is filled. Every other row reaches the login page with nothing posted
// and state 0.
TEST_F(WindowTest, AutomaticLoginMatrix) {
  struct Case {
    int remlogin;
    int automatic;
    bool filled;
    bool connects;
  };
  for (const Case& c : {Case{1, 1, true, true}, Case{1, 1, false, false}, Case{0, 1, true, false},
                        Case{1, 0, true, false}, Case{0, 0, true, false}}) {
    SCOPED_TRACE(testing::Message() << c.remlogin << c.automatic << c.filled);
    // Stored scrambled, as the window itself stores passwords.
    std::string password = get_encrypt_string("pw");
    open({{"remlogin", c.remlogin},
          {"automatic_login", c.automatic},
          {"account", std::string("alice")},
          {"customer", std::string(c.filled ? "acme" : "")},
          {"password", password}});
    // The first tick must stay on the splash page (page 0), so the automatic login can come only
    // with the second.
    window->showlog_timeout();
    EXPECT_EQ(window->currentPage(), 0);
    window->showlog_timeout();
    EXPECT_EQ(window->currentPage(), 1);
    EXPECT_EQ(posted(), c.connects ? std::vector<int>{MAINMSG_SELECT} : std::vector<int>{});
    EXPECT_EQ(window->connectionState(), c.connects ? 1 : 0);
    TearDown();
  }
}

// ---------------------------------------------------------------- construction
TEST_F(WindowTest, ConstructionFollowsTheSettings) {
  // The language key, the expected combo index and the username caption. The unknown key "fr"
  // falls back to index 1 and that index's caption.
  struct Language {
    const char* key;
    int box;
    const char* usernameCaption;
  };
  for (const Language& l : {Language{"zh_cn", 0, "用户名"}, Language{"zh_tc", 1, "使用者名"},
                            Language{"en_uk", 2, "Username"}, Language{"fr", 1, "使用者名"}}) {
    SCOPED_TRACE(l.key);
    open({{"language", std::string(l.key)}});
    // Delivers the LanguageChange event the translator posts, which retranslates label_3 before it
    // is read.
    QCoreApplication::processEvents();  // the translator's LanguageChange
    EXPECT_EQ(ui->comboBox_language->currentIndex(), l.box);
    EXPECT_EQ(ui->label_3->text(), QString::fromUtf8(l.usernameCaption));
    // Size, starting page and languageState 1 are the same whichever language is loaded at
    // construction.
    EXPECT_EQ(window->size(), QSize(408, 762));
    EXPECT_EQ(ui->stackedWidget->currentIndex(), 0);
    EXPECT_EQ(window->languageState(), 1);
    TearDown();
  }
  // Only the exact lowercase "tcp" selects TCP; "TCP" and "udp" both select UDP.
  for (const auto& [protocol, tcp] : {std::pair{"tcp", true}, std::pair{"TCP", false}, std::pair{"udp", false}}) {
    open({{"transport_protocol", std::string(protocol)}});
    EXPECT_EQ(ui->radioButton_tcp->isChecked(), tcp) << protocol;
    EXPECT_EQ(ui->radioButton_udp->isChecked(), !tcp) << protocol;
    TearDown();
  }
  // Route and access-control settings: absent or 1 selects index 0, and 0 selects index 1. In the
  // absent case, prepareSettings runs first and forget then removes both keys.
  for (const std::optional<int> value : {std::optional<int>{}, std::optional<int>{0}, std::optional<int>{1}}) {
    std::map<std::string, window_test::Setting> settings;
    if (value) settings = {{"enable_route", *value}, {"enable_acl", *value}};
    window_test::prepareSettings(settings);
    if (!value) {
      gui_test::forget("enable_route");
      gui_test::forget("enable_acl");
    }
    // Built without open() and wire(), so the combo boxes show only what construction read from
    // the settings.
    window = std::make_unique<LoginWin>();
    ui = window->form();
    // value_or(1) treats a missing key as 1. For example, {} gives index 0, {0} gives 1 and {1}
    // gives 0.
    const int expected = value.value_or(1) != 0 ? 0 : 1;
    EXPECT_EQ(ui->comboBox_IP_Route->currentIndex(), expected);
    EXPECT_EQ(ui->comboBox_Access_Control->currentIndex(), expected);
    TearDown();
  }
}

// The form's margins: what the Parts give, and the style's default (-1) where they give none.
TEST_F(WindowTest, LayoutsKeepTheirMarginsAndTheStylesDefaultWhereNoneIsGiven) {
  open();
  // D marks a side the form leaves to the style. expected() swaps it for the style's
  // PM_Layout*Margin value, asked of the layout's parent widget, since that widget's style decides
  // the default.
  constexpr int D = -1;
  const struct {
    const char* layout;
    int left, top, right, bottom;
  } cases[] = {
      {"verticalLayout_16", 0, 0, 0, 0},     {"verticalLayout_15", 0, 12, 0, 40},   {"horizontalLayout_4", 114, 0, 20, 0},
      {"verticalLayout_5", 1, 11, 1, 1},     {"horizontalLayout", 12, 0, 12, 0},    {"verticalLayout_14", 44, D, 0, 16},
      {"horizontalLayout_2", 0, 0, 20, 0},   {"verticalLayout_20", D, D, D, D},     {"verticalLayout_2", 0, 0, 0, 0},
      {"horizontalLayout_7", 7, 2, D, 2},    {"horizontalLayout_5", D, D, D, D},    {"horizontalLayout_6", D, D, D, D},
      {"horizontalLayout_3", D, D, D, D},    {"verticalLayout_22", 0, 0, 0, 0},     {"horizontalLayout_22", 7, 2, 11, 2},
      {"horizontalLayout_20", 7, 2, D, 2},   {"horizontalLayout_23", 0, 1, 0, 1},   {"horizontalLayout_21", 7, 1, 2, 1},
      {"horizontalLayout_24", D, D, D, D},   {"verticalLayout_4", 20, 0, 20, 0},    {"verticalLayout_8", 0, D, 0, 0},
      {"horizontalLayout_14", 12, 0, 12, 0}, {"horizontalLayout_16", 20, 0, 20, 0}, {"verticalLayout_36", 20, 0, 20, 0},
      {"horizontalLayout_11", 10, 1, 1, 1},  {"horizontalLayout_10", D, 0, D, 2},   {"gridLayout_12", 2, 10, 2, 2},
      {"gridLayout_13", 5, 5, 5, 5},         {"verticalLayout_29", 20, 0, 20, 0},   {"horizontalLayout_26", 24, 0, 24, 0},
      {"horizontalLayout_8", D, D, D, D},    {"horizontalLayout_17", 12, 0, 12, 0}, {"verticalLayout_21", D, 40, D, D},
      {"verticalLayout_41", 0, 12, 0, 0},    {"verticalLayout_39", D, D, D, D},     {"gridLayout", D, D, D, D},
      {"horizontalLayout_18", D, D, D, D},   {"verticalLayout_40", 20, D, 20, 40},  {"verticalLayout_19", D, D, D, D},
      {"verticalLayout_43", 20, D, 20, 40},  {"horizontalLayout_12", D, D, D, D},
      // Chosen here: the time tile's caption column and page 3 (see the form).
      {"verticalLayout_7", 0, 0, 0, 0},      {"verticalLayout_3", 0, D, 0, 0},
  };
  for (const auto& c : cases) {
    auto* layout = window->findChild<QLayout*>(c.layout);
    ASSERT_NE(layout, nullptr) << c.layout;
    QStyle* style = layout->parentWidget()->style();
    auto expected = [&](int given, QStyle::PixelMetric metric) {
      return given != D ? given : style->pixelMetric(metric, nullptr, layout->parentWidget());
    };
    const QMargins m = layout->contentsMargins();
    EXPECT_EQ(m, QMargins(expected(c.left, QStyle::PM_LayoutLeftMargin), expected(c.top, QStyle::PM_LayoutTopMargin),
                          expected(c.right, QStyle::PM_LayoutRightMargin),
                          expected(c.bottom, QStyle::PM_LayoutBottomMargin)))
        << c.layout;
  }
  // gridLayout is listed with D on every side. This line also requires the style's default left
  // margin there to be above zero.
  EXPECT_GT(ui->gridLayout->contentsMargins().left(), 0) << "the settings labels keep off the panel's border";
}

// With remlogin 1, username, the unscrambled password "pw" and customer are filled, and with 0
// they stay empty. The phone number and the SMS tab's enterprise ID are filled either way.
TEST_F(WindowTest, RememberedLoginFillsThePasswordTabOnlyWhenOn) {
  const std::string scrambled = get_encrypt_string("pw");
  for (int remlogin : {0, 1}) {
    open({{"remlogin", remlogin},
          {"account", std::string("alice")},
          {"password", scrambled},
          {"customer", std::string("acme")},
          {"phoneNumber", std::string("13800000000")},
          {"tab2_customer", std::string("acme2")}});
    EXPECT_EQ(ui->checkBox_rember->isChecked(), remlogin == 1);
    EXPECT_EQ(ui->lineEdit_username->text(), remlogin ? "alice" : "");
    EXPECT_EQ(ui->lineEdit_password->text(), remlogin ? "pw" : "");
    EXPECT_EQ(ui->lineEdit_customer->text(), remlogin ? "acme" : "");
    EXPECT_EQ(ui->lineEdit_phoneNumber->text(), "13800000000");
    EXPECT_EQ(ui->lineEdit_EnterpriseID_tab2->text(), "acme2");
    EXPECT_EQ(ui->label_2->text(), "Jq YBEX");
    TearDown();
  }
}

TEST_F(WindowTest, ALeftoverUpdateScriptGoesOnlyFromTheProgramDirectory) {
  // No shell runs: the file is removed in the program directory, never in the current one.
  edge_test::TempDir elsewhere("edge-cwd");
  const QString here = QDir::currentPath();
  // The current directory moves to elsewhere, so a removal relative to the current directory would
  // hit elsewhere's update.sh, which must survive.
  ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(elsewhere.path())));
  // The program directory is applicationDirPath. The test writes its own leftover there before the
  // window starts.
  const std::string programScript = QCoreApplication::applicationDirPath().toStdString() + "/update.sh";
  edge_test::writeFile(programScript, "echo left over\n");
  edge_test::writeFile(elsewhere.file("update.sh"), "echo not ours\n");
  open();
  EXPECT_FALSE(QFile::exists(QString::fromStdString(programScript)));
  EXPECT_TRUE(QFile::exists(QString::fromStdString(elsewhere.file("update.sh"))));
  QDir::setCurrent(here);
}

TEST_F(WindowTest, TheLoginTabIsHandedToTheEngine) {
  open();
  ui->tabWidget->setCurrentIndex(2);
  // Switching tabs writes the tab index into the atomic currentLoginType at once, with no connect
  // needed.
  EXPECT_EQ(currentLoginType.load(), 2);
  ui->tabWidget->setCurrentIndex(0);
  EXPECT_EQ(currentLoginType.load(), 0);
}

// ---------------------------------------------------------------- connected page
TEST_F(WindowTest, ConnectedPageShowsDateDurationFlagsAndColours) {
  open();
  connecting();
  const QDate before = QDate::currentDate();
  ASSERT_TRUE(notify(1020));
  const QString date = ui->label_connect_date->text();
  // Either the date read before 1020 or the date read after is accepted, so a run that crosses
  // midnight still passes.
  EXPECT_TRUE(date == before.toString("yy-MM-dd") || date == QDate::currentDate().toString("yy-MM-dd")) << date.toStdString();
  EXPECT_TRUE(QTime::fromString(ui->label_connect_time->text(), "hh:mm:ss").isValid());
  EXPECT_EQ(ui->label_status->text(), "Connected");
  EXPECT_EQ(ui->label_status->styleSheet(), "color:#6bc839;");
  EXPECT_EQ(ui->label_acceleration->text(), "Disabled");
  EXPECT_EQ(ui->label_acceleration->styleSheet(), "color:#AAAAAA;");
  EXPECT_EQ(ui->label_MFA->text(), "Disabled");
  EXPECT_EQ(ui->label_working_hours_01->text(), "00");
  // Each tick counts one second: label 01 shows minutes and label 03 seconds. After 61 ticks that
  // is 1 min 1 s, so "01" and "01". After 6000 ticks it is 100 min 0 s, so "100" and "00". Minutes
  // are zero-padded to two digits and not capped at 59.
  for (int tick = 0; tick < 61; ++tick) window->chk_connected_timeout();
  EXPECT_EQ(ui->label_working_hours_01->text(), "01");
  EXPECT_EQ(ui->label_working_hours_03->text(), "01");
  for (int tick = 61; tick < 6000; ++tick) window->chk_connected_timeout();
  EXPECT_EQ(ui->label_working_hours_01->text(), "100");
  EXPECT_EQ(ui->label_working_hours_03->text(), "00");

  // A lost connection (1023 with payload 1) turns the status red and disables the status picture.
  ASSERT_TRUE(notify(1023, 1));
  EXPECT_EQ(ui->label_status->styleSheet(), "color:#cb5b5b;");
  EXPECT_FALSE(ui->widget_status_pic->isEnabled());
}

TEST_F(WindowTest, SecondFactorShowsEnabledInGreen) {
  open();
  connecting();
  ASSERT_TRUE(notify(1020));
  // A connect request while connected marks the second factor as in use.
  window->connectBtnClickedGoon(MAINMSG_REAUTH);
  ASSERT_TRUE(notify(1020));
  EXPECT_EQ(ui->label_MFA->text(), "Enabled");
  EXPECT_EQ(ui->label_MFA->styleSheet(), "color:#6bc839;");
}

TEST_F(WindowTest, EnterpriseNameIsPlainTextAndTheLogoIsChecked) {
  open();
  // A language change writes the title before any connected page has shown it.
  pop.customerTitle = "<img src=x>Acme";
  // Index 1 is zh_tc. The handler must still set the title as plain text, so the markup in
  // customerTitle shows as characters instead of an image.
  window->combobox_language_index_change(1);
  EXPECT_EQ(ui->label_url_name->textFormat(), Qt::PlainText);
  EXPECT_EQ(ui->label_url_name->text(), "<img src=x>Acme");

  connecting();
  // A logo that is not base64 leaves the picture empty, while the title stays as plain text.
  pop.customerLogo = "not base64 at all!";
  ASSERT_TRUE(notify(1020));
  EXPECT_EQ(ui->label_url_name->textFormat(), Qt::PlainText);
  EXPECT_EQ(ui->label_url_name->text(), "<img src=x>Acme");
  EXPECT_TRUE(ui->label_url_pic->pixmap().isNull());

  // A real picture is scaled into 100 x 100.
  QImage image(300, 150, QImage::Format_RGB32);
  image.fill(Qt::red);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  pop.customerLogo = png.toBase64().toStdString();
  window->show_logo_name();
  // A 300 by 150 picture scaled into 100 by 100 keeps its 2:1 ratio, giving 100 by 50.
  EXPECT_EQ(ui->label_url_pic->pixmap().size(), QSize(100, 50));

  // Too many pixels: refused before it is decoded.
  QImage huge(5000, 5000, QImage::Format_Mono);
  // A monochrome picture filled with zeros keeps the PNG small while its pixel count is
  // 25,000,000. The refusal therefore rests on the dimensions, not on the size of the data.
  huge.fill(0);
  QByteArray hugePng;
  QBuffer hugeBuffer(&hugePng);
  hugeBuffer.open(QIODevice::WriteOnly);
  huge.save(&hugeBuffer, "PNG");
  pop.customerLogo = hugePng.toBase64().toStdString();
  window->show_logo_name();
  EXPECT_TRUE(ui->label_url_pic->pixmap().isNull());
}

TEST_F(WindowTest, LocationTextAndNotice) {
  struct Case {
    const char* code;
    const char* country;
    const char* province;
    const char* city;
    const char* lastCity;
    const char* text;
    bool notice;
  };
  // The last location is filled only where lastCity is set. JP shows the English name and the
  // unknown ZZ shows its code. Hong Kong gives country and city, and Shanghai, with a matching
  // last city, gives only the city. Only the Guangdong row, whose last city differs from the
  // current one, raises the notice.
  const Case cases[] = {
      {"JP", "日本", "", "", "", "Japan", false},  // the window's language (English here)
      {"ZZ", "", "", "", "", "ZZ", false},
      {"CN", "中国", "香港", "香港", "", "中国 香港", false},
      {"CN", "中国", "上海", "上海", "上海", "上海", false},
      {"CN", "中国", "广东", "深圳", "广州", "广东 深圳", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    open();
    connecting();
    pop.cur_countryCode = c.code;
    pop.cur_country = c.country;
    pop.cur_province = c.province;
    pop.cur_city = c.city;
    // An empty lastCity leaves the last-location fields as resetPop left them.
    if (*c.lastCity) {
      pop.last_country = c.country;
      pop.last_province = c.province;
      pop.last_city = c.lastCity;
    }
    ASSERT_TRUE(notify(1020));
    EXPECT_EQ(ui->label_position->text(), QString::fromUtf8(c.text));
    const auto notices = window->findChildren<CLocation*>();
    EXPECT_EQ(!notices.isEmpty(), c.notice);
    // The shade overlay is visible exactly when a CLocation notice exists.
    EXPECT_EQ(!window->shadeOverlay()->isHidden(), c.notice);
    TearDown();
  }
}

// ---------------------------------------------------------------- status pages
TEST_F(WindowTest, RoutePageDropsDuplicates) {
  open();
  for (const auto& [address, prefix] : {std::pair{"10.0.0.0", 8}, std::pair{"10.0.0.0", 8},
                                        std::pair{"192.168.1.0", 24}}) {
    // Routes are heap objects in the global vector, and this test deletes them itself before
    // clearing the vector.
    auto* route = new TunnelRoute{};
    // Copying at most size minus one bytes keeps the value-initialised last byte zero, so dst_ip
    // stays terminated.
    std::strncpy(route->dst_ip, address, sizeof route->dst_ip - 1);
    route->prefix = static_cast<uint8_t>(prefix);
    currentRouteVector.push_back(route);
  }
  window->on_route_page_show();
  QTableWidget* table = ui->tableWidget_IpRoute;
  ASSERT_EQ(table->rowCount(), 2);
  EXPECT_EQ(table->item(0, 0)->text(), "10.0.0.0/8");
  EXPECT_EQ(table->item(1, 0)->text(), "192.168.1.0/24");
  EXPECT_EQ(table->item(1, 1)->text(), "Jq Networks PE");
  EXPECT_EQ(window->currentPage(), 5);
  currentRouteVector.push_back(new TunnelRoute{"172.16.0.0", 12});
  // The first tick after the page shows refills at once and picks up the route pushed after it.
  window->checkTunelRoute_timeout();  // the first tick refills
  EXPECT_EQ(table->rowCount(), 3);
  for (TunnelRoute* route : currentRouteVector) delete route;
  currentRouteVector.clear();
  // The nine ticks here leave the three rows even though the vector is now empty. The tick after
  // them, ten after the refill above, empties the table.
  for (int tick = 1; tick < 10; ++tick) window->checkTunelRoute_timeout();
  EXPECT_EQ(table->rowCount(), 3) << "refilled only every tenth tick";
  window->checkTunelRoute_timeout();
  EXPECT_EQ(table->rowCount(), 0);
  // Return from the route page (page 5) goes to page 0.
  ui->pushButton_return_p5->click();
  EXPECT_EQ(window->currentPage(), 0);
}

TEST_F(WindowTest, AccessControlPageCells) {
  open();
  // Builds a filter rule from an address, a mask, a protocol number and port ranges. An empty
  // range list gives a null ports array and a size of 0.
  auto rule = [](uint32_t ip, uint32_t mask, uint8_t protocol, std::vector<std::pair<int, int>> ranges) {
    auto* r = new PacketFilterRule{};
    r->ip = ip;
    r->netmask = mask;
    r->transportProtocol = protocol;
    r->portFilterRuleSize = static_cast<int>(ranges.size());
    r->ports = ranges.empty() ? nullptr : new PortFilterRule*[ranges.size()];
    for (size_t i = 0; i < ranges.size(); ++i) r->ports[i] = new PortFilterRule{ranges[i].first, ranges[i].second};
    return r;
  };
  // Rows: TCP with the single port 443 shows "443", and UDP with 1000 to 2000 shows "1000,2000".
  // The mask 0xFF00FF00 gives /8 and its two ranges an empty port cell. Protocol 0 shows ALL with
  // an empty cell, and 47 shows UNKNOW_47. TCP with no ranges has no port item at all.
  auto* rules = new std::vector<PacketFilterRule*>{
      rule(0x0A000000, 0xFF000000, 6, {{443, 443}}), rule(0xC0A80100, 0xFFFFFF00, 17, {{1000, 2000}}),
      rule(0x0A010000, 0xFF00FF00, 6, {{1, 2}, {3, 4}}), rule(0x0A020000, 0xFFFF0000, 0, {{80, 80}}),
      rule(0x0A030000, 0xFFFF0000, 47, {}), rule(0x0A040000, 0xFFFF0000, 6, {})};
  updatePacketFilterRules(rules);
  delete rules;
  window->on_acl_page_show();
  QTableWidget* table = ui->tableWidget_accessCtrl;
  ASSERT_EQ(table->rowCount(), 6);
  EXPECT_EQ(table->item(0, 0)->text(), "10.0.0.0/8");
  EXPECT_EQ(table->item(0, 1)->text(), "TCP");
  EXPECT_EQ(table->item(0, 2)->text(), "443");
  EXPECT_EQ(table->item(1, 0)->text(), "192.168.1.0/24");
  EXPECT_EQ(table->item(1, 2)->text(), "1000,2000");
  EXPECT_EQ(table->item(2, 0)->text(), "10.1.0.0/8");
  EXPECT_EQ(table->item(2, 2)->text(), "");
  EXPECT_EQ(table->item(3, 1)->text(), "ALL");
  EXPECT_EQ(table->item(3, 2)->text(), "");
  EXPECT_EQ(table->item(4, 1)->text(), "UNKNOW_47");
  EXPECT_EQ(table->item(5, 2), nullptr);
  // An empty list at the end leaves no rules for the tests that follow.
  std::vector<PacketFilterRule*> none;
  updatePacketFilterRules(&none);
}

TEST(StatusTexts, PrefixesProtocolsAndFigures) {
  // prefixFromNetmask counts one bits from the top and stops at the first zero. So 0xFFFFFF00
  // gives 24, 0 gives 0, all ones gives 32, and 0xFF00FF00 gives 8, not 16.
  for (const auto& [mask, prefix] : {std::pair{0xFFFFFF00u, 24}, std::pair{0u, 0}, std::pair{0xFF00FF00u, 8},
                                     std::pair{0xFFFFFFFFu, 32}})
    EXPECT_EQ(prefixFromNetmask(mask), prefix) << mask;
  EXPECT_EQ(protocolName(1), "ICMP");
  EXPECT_EQ(protocolName(17), "UDP");
  EXPECT_EQ(protocolName(47), "UNKNOW_47");
  // A latency of -1 shows "0 ms", and with it the loss reads "0 %" whatever loss is passed (7.0
  // here). With a real latency the loss keeps one decimal, so 0.0 shows as "0.0 %".
  EXPECT_EQ(latencyText(-1), "0 ms");
  EXPECT_EQ(lossText(-1, 7.0f), "0 %");
  EXPECT_EQ(latencyText(35), "35 ms");
  EXPECT_EQ(lossText(35, 2.5f), "2.5 %");
  EXPECT_EQ(lossText(12, 0.0f), "0.0 %");
}

TEST_F(WindowTest, NetworkStatusPageEmptiesWhileDisconnectedAndReadsWhileConnected) {
  open();
  // While disconnected, showing the page writes "- ms", and the first tick then empties both
  // labels.
  window->on_networkstatus_page_show();
  EXPECT_EQ(ui->label_latency->text(), "- ms");
  window->chk_networkStatus_timeout();
  EXPECT_EQ(ui->label_latency->text(), "");
  EXPECT_EQ(ui->label_loss->text(), "");
  // The attempt starts without pastSplash: only the 1020 matters here. Once connected, the tick
  // fills the labels with the "0 ms" and "0 %" forms.
  window->connectBtnClickedGoon(MAINMSG_SELECT);
  ASSERT_TRUE(notify(1020));
  window->on_networkstatus_page_show();
  window->chk_networkStatus_timeout();
  EXPECT_EQ(ui->label_latency->text(), "0 ms");
  EXPECT_EQ(ui->label_loss->text(), "0 %");
}

// ---------------------------------------------------------------- settings and language
TEST_F(WindowTest, SettingsControlsStoreTheirChoice) {
  open({{"transport_protocol", std::string("udp")}});
  // Each control writes its setting as soon as it changes. Choosing TCP also turns the warning
  // text red.
  ui->radioButton_tcp->click();
  EXPECT_EQ(gui_test::setting("transport_protocol"), "tcp");
  EXPECT_TRUE(ui->label_warning_txt->styleSheet().contains("rgb(204,0,0)"));
  ui->radioButton_udp->click();
  EXPECT_EQ(gui_test::setting("transport_protocol"), "udp");
  // Route and access-control indices map inversely: index 1 stores 0 and index 0 stores 1. The
  // default of -1 in configInt tells a missing key apart from a stored value.
  ui->comboBox_IP_Route->setCurrentIndex(1);
  EXPECT_EQ(configInt("enable_route", -1), 0);
  ui->comboBox_IP_Route->setCurrentIndex(0);
  EXPECT_EQ(configInt("enable_route", -1), 1);
  ui->comboBox_Access_Control->setCurrentIndex(1);
  EXPECT_EQ(configInt("enable_acl", -1), 0);
  ui->checkBox_rember->setChecked(true);
  EXPECT_EQ(configInt("remlogin", -1), 1);
  // Ticking the show-password box switches the password field to plain echo.
  ui->checkBox_passwd->setChecked(true);
  EXPECT_EQ(ui->lineEdit_password->echoMode(), QLineEdit::Normal);

  struct Language {
    int index;
    const char* key;
    int state;
  };
  // The states after a change are zh_cn 1, en_uk 2 and zh_tc 3, while construction gives 1 for
  // every language.
  for (const Language& l : {Language{1, "zh_tc", 3}, Language{2, "en_uk", 2}, Language{0, "zh_cn", 1}}) {
    ui->comboBox_language->setCurrentIndex(l.index);
    EXPECT_EQ(gui_test::setting("language"), l.key);
    EXPECT_EQ(window->languageState(), l.state);
  }
}

TEST_F(WindowTest, ALanguageChangeKeepsTheTextsOfTheState) {
  struct Case {
    const char* name;
    // Zero means the last notification is the 1020 itself.
    int finalNotification;  // after a connection: 0 none, else the notification
    std::optional<int> payload;
    bool reconnect;
    const char* button;
    const char* status;
  };
  // Connected shows the Chinese disconnect and connected texts. A failed connection shows
  // reconnect and disconnected. A reconnect under way after a failure keeps the failed texts.
  for (const Case& c : {Case{"connected", 0, {}, false, "断开连接", "已连接"},
                        Case{"failed", 1023, 1, false, "重新连接", "已断开"},
                        Case{"connecting after a failure", 1023, 1, true, "重新连接", "已断开"}}) {
    SCOPED_TRACE(c.name);
    open({{"language", std::string("en_uk")}});
    connecting();
    ASSERT_TRUE(notify(1020));
    if (c.finalNotification) {
      ASSERT_TRUE(notify(c.finalNotification, c.payload));
    }
    if (c.reconnect) ui->pushButton_connect_p2->click();
    posted();
    ui->comboBox_language->setCurrentIndex(0);
    // The box's handler sets the state texts first, then processEvents delivers LanguageChange.
    // The state's texts must survive that retranslation.
    QCoreApplication::processEvents();  // the translator's LanguageChange, after the box's handler
    EXPECT_EQ(ui->pushButton_connect_p2->text(), QString::fromUtf8(c.button));
    EXPECT_EQ(ui->label_status->text(), QString::fromUtf8(c.status));
    EXPECT_EQ(ui->label_3->text(), QString::fromUtf8("用户名"));
    EXPECT_EQ(ui->label_9->text(), QString::fromUtf8("欢迎使用 Jq YBEX！"));
    TearDown();
  }
}

// ---------------------------------------------------------------- tray
TEST_F(WindowTest, TrayMenuAndActivation) {
  open({{"language", std::string("en_uk")}});
  QStringList entries;
  for (QAction* action : window->trayMenu()->actions()) entries << (action->isSeparator() ? "-" : action->text());
  // Entries keep their mnemonics, and "&Return " keeps its trailing space. A separator is listed
  // as "-".
  EXPECT_EQ(entries, (QStringList{"&Min", "&Return ", "-", "&Exit"}));
  EXPECT_EQ(window->tray()->toolTip(), "Va-Zizidero YBEX");
  // Trigger and DoubleClick show the hidden window; MiddleClick and Context leave it hidden.
  for (const auto& [reason, shows] : {std::pair{QSystemTrayIcon::Trigger, true},
                                      std::pair{QSystemTrayIcon::DoubleClick, true},
                                      std::pair{QSystemTrayIcon::MiddleClick, false},
                                      std::pair{QSystemTrayIcon::Context, false}}) {
    window->hide();
    window->iconActivated(reason);
    EXPECT_EQ(window->isVisible(), shows) << reason;
  }
  window->show();
  // The first entry (&Min) hides the window.
  window->trayMenu()->actions().first()->trigger();
  EXPECT_FALSE(window->isVisible());
}

TEST_F(WindowTest, TrayIconFollowsTheConnection) {
  open();
  // Icons are compared as their 16-pixel images. The ASSERT_NE makes sure the two resources really
  // differ, so the later equalities can tell them apart.
  const QImage idleImage = QIcon(":/images/app_disable.ico").pixmap(16).toImage();
  const QImage connectedImage = QIcon(":/images/app.ico").pixmap(16).toImage();
  ASSERT_NE(idleImage, connectedImage);
  EXPECT_EQ(window->tray()->icon().pixmap(16).toImage(), idleImage);
  connecting();
  ASSERT_TRUE(notify(1020));
  EXPECT_EQ(window->tray()->icon().pixmap(16).toImage(), connectedImage);
  // The answer to a stop (1023 with payload 2) puts the idle icon back.
  ASSERT_TRUE(notify(1023, 2));
  EXPECT_EQ(window->tray()->icon().pixmap(16).toImage(), idleImage);
}

}  // namespace
