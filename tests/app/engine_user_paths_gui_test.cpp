// The main window driven as its user drives it (clicks and keys on the widgets shown) with the real
// engine: its message thread runs against the local access service, across two network namespaces.
// Each path runs in a child of this test program with its own engine, in the client's namespace and
// with a private /etc (the engine replaces the resolver file); the child must end with status 0 and
// without a sanitizer's report (a leak at exit included).
#include <sys/wait.h>

#include <QApplication>
#include <QClipboard>
#include <QCryptographicHash>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTabBar>
#include <QTimer>
#include <gtest/gtest.h>

#include "app/login_form.h"
#include "local_access_service.h"
#include "support/netns.h"
#include "support/temp_dir.h"
#include "user_path.h"
#include "widgets/country_combobox.h"
#include "widgets/verify_code.h"
#include "window_support.h"

namespace {

using namespace user_path;

constexpr int kLoginMs = 60000;

// ---------------------------------------------------------------- this test program's side

void runPath(const std::string& path) {
  EDGE_REQUIRE_NAMESPACES();
  edge_test::TempDir logs("edge-user-path");
  const std::string out = logs.file("output.txt");
  int status = -1;
  {
    edge_test::PrivateEtcChild child;
    status = child.runOwnTest("EngineUserPathChild.DISABLED_" + path, out, {}, 240000);
  }
  const std::string output = edge_test::readFile(out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  for (const char* report : {"LeakSanitizer", "AddressSanitizer", "runtime error", "ThreadSanitizer"})
    EXPECT_EQ(output.find(report), std::string::npos) << output;
}

TEST(EngineUserPaths, SignInMenusDisconnectFailureLanguageReconnectAndExit) { runPath("SignIn"); }
TEST(EngineUserPaths, ReconnectAfterTheTransportServerRefused) { runPath("ReconnectAfterRefusal"); }
TEST(EngineUserPaths, SecondFactorCodeDialog) { runPath("CodeDialog"); }
TEST(EngineUserPaths, SmsLogin) { runPath("SmsLogin"); }
TEST(EngineUserPaths, ReconnectAfterEachKindOfLogin) { runPath("ReconnectAfterEachKindOfLogin"); }
TEST(EngineUserPaths, TheDemoSignsInOnlyWithItsPassword) { runPath("DemoPassword"); }

// ---------------------------------------------------------------- the child's side

bool eventually(const std::function<bool()>& condition, int timeoutMs = kLoginMs) {
  return QTest::qWaitFor(condition, timeoutMs);
}

QJsonArray exceptionRecords() {
  QFile file(QString::fromStdString(configFilePath("/all_exception_error.json")));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll()).array();
}

// The access service, the engine in the client's namespace, and the window after its splash.
class Session {
 public:
  Session(const std::string& language, const std::string& protocol, const std::string& onlyPassword = "")
      : service(protocol, onlyPassword) {
    std::string why;
    if (!service.start(&why)) {
      ADD_FAILURE() << why;
      return;
    }
    // The engine's threads start from here on: they live in the client's namespace.
    inside = std::make_unique<edge_test::EnterNetNs>(*service.client);
    if (!inside->ok()) {
      ADD_FAILURE() << "could not enter the client's namespace";
      return;
    }
    window_test::prepareSettings({{"language", language}, {"transport_protocol", protocol}});
    mainmsgInit();
    window = std::make_unique<LoginWin>();
    window_test::wire(*window);
    ui = window->form();
    window->show();
    ready = eventually([this] { return ui->stackedWidget->currentIndex() == 1; }, 10000);
  }

  ~Session() {
    setWindowMessageSink(nullptr);
    window.reset();
    gui_test::flushDeletes();
  }

  bool command(Json::Value cmd, edge_test::ServiceProcess* to = nullptr) {
    return (to ? to : service.service.get())->command(std::move(cmd));
  }

  // The controller answers the next password grant with `status` and its error fields.
  bool controllerAnswers(int status, const char* error, const char* description) {
    Json::Value answer;
    answer["cmd"] = "respond";
    answer["role"] = "controller";
    answer["path"] = "/oauth/token";
    answer["status"] = status;
    answer["times"] = 1;
    answer["json"]["error"] = error;
    answer["json"]["error_description"] = description;
    return command(answer);
  }

  // The password tab's three fields, typed.
  void typeLogin() {
    typeInto(ui->lineEdit_customer, "acme");
    typeInto(ui->lineEdit_username, "alice");
    typeInto(ui->lineEdit_password, "pw&=+Zq9x");
  }

  bool connected(const char* status) {
    return eventually([&] {
      return ui->stackedWidget->currentIndex() == 2 && ui->label_status->text() == QString::fromUtf8(status) &&
             clickable(ui->pushButton_connect_p2);
    });
  }

  // The second-factor code dialog shown over the window, if any.
  CVerifyCode* codeDialog() const {
    for (CVerifyCode* dialog : window->findChildren<CVerifyCode*>())
      if (dialog->isVisible()) return dialog;
    return nullptr;
  }

  // The controller's records for `path`.
  std::vector<Json::Value> controllerRecords(const char* path) {
    std::vector<Json::Value> out;
    for (const Json::Value& record : service.service->records())
      if (record["role"].asString() == "controller" && record["path"].asString() == path) out.push_back(record);
    return out;
  }

  // The second-factor grants the controller got with `code` (authenticator method: its MD5).
  int codeGrants(const QString& code = QString()) {
    int grants = 0;
    const std::string md5 =
        QCryptographicHash::hash(code.toLatin1(), QCryptographicHash::Md5).toHex().toStdString();
    for (const Json::Value& record : controllerRecords("/oauth/token"))
      for (const Json::Value& pair : record["form_decoded"]) {
        const std::string value = pair[1].asString();
        if (pair[0].asString() != "password" || value.size() < 33 || value[value.size() - 33] != '-') continue;
        if (code.isEmpty() || value.compare(value.size() - 32, 32, md5) == 0) ++grants;
      }
    return grants;
  }

  display_test::LocalAccessService service;
  std::unique_ptr<edge_test::EnterNetNs> inside;
  std::unique_ptr<LoginWin> window;
  Ui::LoginWin* ui = nullptr;
  bool ready = false;
};

// A press on a button once nothing stands in front of it (a user waits for the busy overlay too).
void press(QWidget* button) {
  ASSERT_TRUE(eventually([button] { return clickable(button); }, 15000)) << button->objectName().toStdString();
  click(button);
}

// Disconnect on the connected page: back to the login page.
void disconnect(Session& s) {
  ASSERT_NO_FATAL_FAILURE(press(s.ui->pushButton_connect_p2));
  ASSERT_TRUE(eventually([&] { return s.ui->stackedWidget->currentIndex() == 1; }));
}

// The tips shown while `condition` is waited for.
bool eventuallyNotingTips(const std::function<bool()>& condition, QStringList* tips) {
  return eventually([&] {
    const QString tip = gui_test::tipText();
    if (!tip.isEmpty() && !tips->contains(tip)) tips->append(tip);
    return condition();
  });
}

// The quit from the tray, pressed twice, with a click on Connect while it runs: the program's loop
// ends once, with 0.
void exitTwiceWithAClickOnConnect(Session& s) {
  QuitCounter counter;
  ASSERT_TRUE(exitFromTray(*s.window));
  ASSERT_TRUE(exitFromTray(*s.window));
  click(s.ui->stackedWidget->currentIndex() == 2 ? s.ui->pushButton_connect_p2 : s.ui->pushButton_connect);
  QTimer::singleShot(30000, [] { QCoreApplication::exit(3); });  // a bound on the loop's run
  EXPECT_EQ(QCoreApplication::exec(), 0);
  EXPECT_EQ(counter.quits, 1);
}

TEST(EngineUserPathChild, DISABLED_SignIn) {
  Session s("zh_cn", "udp");
  ASSERT_TRUE(s.ready);
  Ui::LoginWin* ui = s.ui;
  LoginWin& w = *s.window;

  // A wrong password first: the controller refuses the grant once; the record is in Chinese.
  ASSERT_TRUE(s.controllerAnswers(401, "invalid_grant", "E002"));
  s.typeLogin();
  ASSERT_NO_FATAL_FAILURE(press(ui->pushButton_connect));
  ASSERT_TRUE(eventually([] { return exceptionRecords().size() == 1; }));
  const QJsonObject record = exceptionRecords()[0].toObject();
  EXPECT_EQ(record["errorCode"].toString(), "E002");
  EXPECT_EQ(record["errorMessage"].toString(), QString::fromUtf8("用户名或密码错误"));
  ASSERT_TRUE(eventually([&] { return clickable(ui->pushButton_connect); }, 10000)) << "Connect is usable again";

  // Signed in: the connected page, its Disconnect in front.
  ASSERT_NO_FATAL_FAILURE(press(ui->pushButton_connect));
  ASSERT_TRUE(s.connected("已连接"));

  // Five quick clicks on the logo show the route and access-control rows as well; every row opens
  // its page and returns, from the connected page and from the login page.
  for (int i = 0; i < 5; ++i) click(ui->label_url_pic);
  expectEveryMenuRowReturns(w, 2, ui->pushButton_connect_p2, 5);
  gui_test::dropTip();
  ASSERT_NO_FATAL_FAILURE(disconnect(s));
  ASSERT_TRUE(eventually([] { return gui_test::tipText().contains(QString::fromUtf8("已断开")); }))
      << "the user's own stop is reported";
  expectEveryMenuRowReturns(w, 1, ui->pushButton_connect, 5);

  // Signed in again; the access point drops the tunnel: the failed page.
  ASSERT_NO_FATAL_FAILURE(press(ui->pushButton_connect));
  ASSERT_TRUE(s.connected("已连接"));
  Json::Value drop;
  drop["cmd"] = "disconnect";
  ASSERT_TRUE(s.command(drop, s.service.transport.get()));
  ASSERT_TRUE(eventually([&] { return ui->label_status->text() == QString::fromUtf8("已断开"); }));
  EXPECT_EQ(ui->pushButton_connect_p2->text(), QString::fromUtf8("重新连接"));

  // English, chosen on the settings page in the failed state, keeps the failed page's texts.
  ASSERT_TRUE(chooseMenuRow(w, 3));
  ASSERT_TRUE(eventually([&] { return ui->stackedWidget->currentIndex() == 4; }, 5000));
  ASSERT_NO_FATAL_FAILURE(chooseFromList(ui->comboBox_language, 2));
  click(returnArrow(w));
  ASSERT_TRUE(eventually([&] { return ui->stackedWidget->currentIndex() == 2; }, 5000));
  QCoreApplication::processEvents();
  EXPECT_EQ(ui->pushButton_connect_p2->text(), "Reconnect");
  EXPECT_EQ(ui->label_status->text(), "Disconnected");

  // Reconnect: the connected page comes back, with no "disconnected" tip, its Disconnect in front.
  gui_test::dropTip();
  ASSERT_TRUE(clickable(ui->pushButton_connect_p2));
  ASSERT_NO_FATAL_FAILURE(press(ui->pushButton_connect_p2));
  QStringList tips;
  ASSERT_TRUE(eventuallyNotingTips([&] { return ui->label_status->text() == "Connected"; }, &tips));
  ASSERT_TRUE(eventually([&] { return clickable(ui->pushButton_connect_p2); }, 10000));
  EXPECT_EQ(ui->pushButton_connect_p2->text(), "Disconnect");
  for (const QString& tip : tips) EXPECT_FALSE(tip.contains("disconnected")) << tip.toStdString();

  ASSERT_NO_FATAL_FAILURE(exitTwiceWithAClickOnConnect(s));
}

TEST(EngineUserPathChild, DISABLED_ReconnectAfterRefusal) {
  Session s("en_uk", "tcp");
  ASSERT_TRUE(s.ready);
  Ui::LoginWin* ui = s.ui;
  s.typeLogin();
  ASSERT_NO_FATAL_FAILURE(press(ui->pushButton_connect));
  ASSERT_TRUE(s.connected("Connected"));

  // The access point drops the tunnel and then refuses a new one.
  Json::Value drop;
  drop["cmd"] = "disconnect";
  ASSERT_TRUE(s.command(drop, s.service.transport.get()));
  ASSERT_TRUE(eventually([&] { return ui->label_status->text() == "Disconnected"; }));
  s.service.stopTransport();
  gui_test::dropTip();
  ASSERT_NO_FATAL_FAILURE(press(ui->pushButton_connect_p2));
  ASSERT_TRUE(eventually([] { return gui_test::tipText().contains("E007"); })) << gui_test::tipText().toStdString();
  // The failed page stays, and its Reconnect takes the next click.
  ASSERT_TRUE(eventually([&] { return clickable(ui->pushButton_connect_p2); }, 10000));
  EXPECT_EQ(ui->stackedWidget->currentIndex(), 2);
  EXPECT_EQ(ui->pushButton_connect_p2->text(), "Reconnect");

  std::string why;
  ASSERT_TRUE(s.service.startTransport(&why)) << why;
  ASSERT_NO_FATAL_FAILURE(press(ui->pushButton_connect_p2));
  ASSERT_TRUE(s.connected("Connected"));
  ASSERT_NO_FATAL_FAILURE(disconnect(s));
  ASSERT_NO_FATAL_FAILURE(exitTwiceWithAClickOnConnect(s));
}

TEST(EngineUserPathChild, DISABLED_CodeDialog) {
  Session s("en_uk", "udp");
  ASSERT_TRUE(s.ready);
  Ui::LoginWin* ui = s.ui;
  LoginWin& w = *s.window;
  s.typeLogin();
  auto askForACode = [&] {
    ASSERT_TRUE(s.controllerAnswers(403, "mfa_required", "E000"));
    ASSERT_NO_FATAL_FAILURE(press(ui->pushButton_connect));
    ASSERT_TRUE(eventually([&] { return s.codeDialog() != nullptr; }));
  };
  auto signedInAndOut = [&] {
    ASSERT_TRUE(s.connected("Connected"));
    ASSERT_NO_FATAL_FAILURE(disconnect(s));
  };

  // Digits out of order, a letter, a full-width digit and Backspace: one grant with the whole code.
  ASSERT_NO_FATAL_FAILURE(askForACode());
  CVerifyCode* dialog = s.codeDialog();
  typeKeys(&w, "12");
  click(dialog->box(6));
  typeKeys(&w, "9");
  EXPECT_TRUE(dialog->isVisible()) << "an incomplete code is not sent";
  EXPECT_EQ(w.focusWidget(), dialog->box(3)) << "the first empty box takes the next digit";
  typeKeys(&w, QString::fromUtf8("a３7"));
  pressKey(&w, Qt::Key_Backspace);  // on the empty box 5: clears box 4
  typeKeys(&w, "45");
  ASSERT_NO_FATAL_FAILURE(signedInAndOut());
  EXPECT_EQ(s.codeGrants("123459"), 1);
  EXPECT_EQ(s.codeGrants(), 1);

  // Six digits pasted.
  ASSERT_NO_FATAL_FAILURE(askForACode());
  QGuiApplication::clipboard()->setText("654 321");
  pressKey(&w, Qt::Key_V, Qt::ControlModifier);
  ASSERT_NO_FATAL_FAILURE(signedInAndOut());
  EXPECT_EQ(s.codeGrants("654321"), 1);
  EXPECT_EQ(s.codeGrants(), 2);

  // Closed: no grant, and Connect takes the next click.
  ASSERT_NO_FATAL_FAILURE(askForACode());
  typeKeys(&w, "12");
  click(s.codeDialog()->findChild<QWidget*>("toolButton_close_p7"));
  ASSERT_TRUE(eventually([&] { return s.codeDialog() == nullptr && clickable(ui->pushButton_connect); }, 10000));
  EXPECT_EQ(s.codeGrants(), 2);
  ASSERT_NO_FATAL_FAILURE(exitTwiceWithAClickOnConnect(s));
}

TEST(EngineUserPathChild, DISABLED_SmsLogin) {
  Session s("en_uk", "udp");
  ASSERT_TRUE(s.ready);
  Ui::LoginWin* ui = s.ui;
  LoginWin& w = *s.window;

  QTabBar* tabs = ui->tabWidget->tabBar();
  clickAt(&w, tabs->mapTo(&w, tabs->tabRect(2).center()));
  ASSERT_TRUE(eventually([&] { return ui->tabWidget->currentIndex() == 2; }, 5000));
  EXPECT_EQ(ui->comboBox->currentText(), "+86");
  ASSERT_TRUE(eventually([&] { return ui->comboBox->itemView() != nullptr; }, 10000));
  // The first row of the list: American Samoa, +1.
  ASSERT_NO_FATAL_FAILURE(chooseFromList(ui->comboBox, 0));
  EXPECT_EQ(ui->comboBox->currentText(), "+1");
  typeInto(ui->lineEdit_EnterpriseID_tab2, "acme");
  typeInto(ui->lineEdit_phoneNumber, "2015550123");
  ASSERT_NO_FATAL_FAILURE(press(ui->pushButton_sendCode));
  ASSERT_TRUE(eventually([&] { return !s.controllerRecords("/client/sms_code").empty(); }))
      << s.service.service->output();
  EXPECT_EQ(s.controllerRecords("/client/sms_code")[0]["body"].asString(),
            "cellphone=2015550123&customerName=acme&internationalAreaCode=1");

  // The busy overlay of the code request goes once the answer is in; then the code is typed.
  ASSERT_TRUE(eventually([&] { return clickable(ui->lineEdit_verifyCode) && clickable(ui->pushButton_connect); }));
  typeInto(ui->lineEdit_verifyCode, "123456");
  ASSERT_NO_FATAL_FAILURE(press(ui->pushButton_connect));
  ASSERT_TRUE(s.connected("Connected"));
  bool grantedToTheUser = false;
  for (const Json::Value& grant : s.controllerRecords("/oauth/token"))
    for (const Json::Value& pair : grant["form_decoded"])
      if (pair[0].asString() == "username" && pair[1].asString() == "+12015550123@acme") grantedToTheUser = true;
  EXPECT_TRUE(grantedToTheUser);
  ASSERT_NO_FATAL_FAILURE(disconnect(s));
  ASSERT_NO_FATAL_FAILURE(exitTwiceWithAClickOnConnect(s));
}

// The access point ends the session: the failed page, its Reconnect in front.
void sessionEnds(Session& s) {
  Json::Value drop;
  drop["cmd"] = "disconnect";
  ASSERT_TRUE(s.command(drop, s.service.transport.get()));
  ASSERT_TRUE(eventually([&] { return s.ui->label_status->text() == "Disconnected"; }));
  ASSERT_TRUE(eventually([&] { return clickable(s.ui->pushButton_connect_p2); }, 10000));
  EXPECT_EQ(s.ui->pushButton_connect_p2->text(), "Reconnect");
}

void chooseTab(Session& s, int tab) {
  QTabBar* tabs = s.ui->tabWidget->tabBar();
  clickAt(s.window.get(), tabs->mapTo(s.window.get(), tabs->tabRect(tab).center()));
  ASSERT_TRUE(eventually([&] { return s.ui->tabWidget->currentIndex() == tab; }, 5000));
}

// The SMS tab's code request, answered: the code field takes the code.
void requestSmsCode(Session& s, size_t requestsBefore) {
  ASSERT_NO_FATAL_FAILURE(press(s.ui->pushButton_sendCode));
  ASSERT_TRUE(eventually([&] { return s.controllerRecords("/client/sms_code").size() > requestsBefore; }))
      << s.service.service->output();
  ASSERT_TRUE(eventually([&] { return clickable(s.ui->lineEdit_verifyCode) && clickable(s.ui->pushButton_connect); }));
}

// Reconnect on the failed page after each kind of login. After a password login or one with a second
// factor the login runs again (the second factor asks for a new code in its dialog); an SMS code
// signs in once, so after an SMS login the SMS tab comes at once, with a tip to send a new code.
TEST(EngineUserPathChild, DISABLED_ReconnectAfterEachKindOfLogin) {
  const QString newCodeTip = "An SMS code signs in only once. Please send a new code to connect again.";
  Session s("en_uk", "udp");
  ASSERT_TRUE(s.ready);
  Ui::LoginWin* ui = s.ui;
  LoginWin& w = *s.window;

  // SMS.
  ASSERT_NO_FATAL_FAILURE(chooseTab(s, 2));
  typeInto(ui->lineEdit_EnterpriseID_tab2, "acme");
  typeInto(ui->lineEdit_phoneNumber, "13800000000");
  ASSERT_NO_FATAL_FAILURE(requestSmsCode(s, 0));
  typeInto(ui->lineEdit_verifyCode, "123456");
  ASSERT_NO_FATAL_FAILURE(press(ui->pushButton_connect));
  ASSERT_TRUE(s.connected("Connected"));
  ASSERT_NO_FATAL_FAILURE(sessionEnds(s));
  gui_test::dropTip();
  const size_t grants = s.controllerRecords("/oauth/token").size();
  click(ui->pushButton_connect_p2);
  ASSERT_TRUE(eventually([&] { return ui->stackedWidget->currentIndex() == 1 && clickable(ui->lineEdit_verifyCode); },
                         5000))
      << "page " << ui->stackedWidget->currentIndex();
  EXPECT_EQ(ui->tabWidget->currentIndex(), 2);
  EXPECT_TRUE(ui->lineEdit_verifyCode->text().isEmpty()) << "the used code is gone";
  EXPECT_EQ(gui_test::tipText(), gui_test::tipFrame(newCodeTip));
  EXPECT_FALSE(w.busyOverlay() && w.busyOverlay()->isVisible());
  EXPECT_FALSE(w.connectWatch()->isActive());
  EXPECT_EQ(w.connectionState(), 0);
  // Nothing goes to the controller for the used code; the page stays what it is.
  QTest::qWait(3000);
  EXPECT_EQ(s.controllerRecords("/oauth/token").size(), grants);
  EXPECT_EQ(ui->stackedWidget->currentIndex(), 1);
  EXPECT_EQ(gui_test::tipText(), gui_test::tipFrame(newCodeTip)) << "no tip of the stop";

  // Password, from the password tab.
  ASSERT_NO_FATAL_FAILURE(chooseTab(s, 0));
  s.typeLogin();
  ASSERT_NO_FATAL_FAILURE(press(ui->pushButton_connect));
  ASSERT_TRUE(s.connected("Connected"));
  ASSERT_NO_FATAL_FAILURE(sessionEnds(s));
  ASSERT_NO_FATAL_FAILURE(press(ui->pushButton_connect_p2));
  ASSERT_TRUE(s.connected("Connected"));
  ASSERT_NO_FATAL_FAILURE(sessionEnds(s));

  // Second factor: the controller asks for a code at the login (a Reconnect after the password
  // login) and again at the Reconnect after it; each time the code dialog comes over the page.
  const char* codes[] = {"246810", "135791"};
  for (const char* code : codes) {
    SCOPED_TRACE(code);
    ASSERT_TRUE(s.controllerAnswers(403, "mfa_required", "E000"));
    ASSERT_NO_FATAL_FAILURE(press(ui->pushButton_connect_p2));
    ASSERT_TRUE(eventually([&] { return s.codeDialog() != nullptr; }));
    typeKeys(&w, code);
    ASSERT_TRUE(s.connected("Connected"));
    EXPECT_EQ(s.codeGrants(code), 1);
    if (code == codes[0]) ASSERT_NO_FATAL_FAILURE(sessionEnds(s));  // the next Reconnect follows this login
  }
  ASSERT_NO_FATAL_FAILURE(disconnect(s));

  // And by SMS again, with a new code (once the Send button's count-down has run out); Return in the
  // code field signs in.
  ASSERT_NO_FATAL_FAILURE(chooseTab(s, 2));
  ASSERT_TRUE(eventually([&] { return clickable(ui->pushButton_sendCode); }, 70000));
  ASSERT_NO_FATAL_FAILURE(requestSmsCode(s, 1));
  typeInto(ui->lineEdit_verifyCode, "654321");
  pressKey(&w, Qt::Key_Return);
  ASSERT_TRUE(s.connected("Connected"));
  ASSERT_NO_FATAL_FAILURE(disconnect(s));
  ASSERT_NO_FATAL_FAILURE(exitTwiceWithAClickOnConnect(s));
}

// The demo's controller takes only the demo's password: a wrong one is refused as a real service
// refuses it (the tip the README names), and the login page takes the next try.
TEST(EngineUserPathChild, DISABLED_DemoPassword) {
  Session s("en_uk", "udp", display_test::demo::kPassword);
  ASSERT_TRUE(s.ready);
  Ui::LoginWin* ui = s.ui;
  typeInto(ui->lineEdit_customer, display_test::demo::kEnterprise);
  typeInto(ui->lineEdit_username, display_test::demo::kUser);
  typeInto(ui->lineEdit_password, "totally-wrong");
  ASSERT_NO_FATAL_FAILURE(press(ui->pushButton_connect));
  ASSERT_TRUE(eventually([&] { return !gui_test::tipText().isEmpty() || ui->stackedWidget->currentIndex() == 2; }));
  EXPECT_EQ(gui_test::tipText(),
            gui_test::tipFrame("Connection Failed! Error Code: E002 Incorrect Username or Password"));
  ASSERT_TRUE(eventually([&] { return clickable(ui->pushButton_connect); }, 10000));
  EXPECT_EQ(ui->stackedWidget->currentIndex(), 1);
  EXPECT_NE(s.window->connectionState(), 2);

  gui_test::dropTip();
  click(ui->lineEdit_password);
  pressKey(s.window.get(), Qt::Key_A, Qt::ControlModifier);  // the wrong one is typed over
  typeKeys(s.window.get(), display_test::demo::kPassword);
  ASSERT_NO_FATAL_FAILURE(press(ui->pushButton_connect));
  ASSERT_TRUE(s.connected("Connected"));
  ASSERT_NO_FATAL_FAILURE(disconnect(s));
  ASSERT_NO_FATAL_FAILURE(exitTwiceWithAClickOnConnect(s));
}

}  // namespace
