// The Connect button: empty-field tips, what a click stores and emits on each tab, the SMS login's
// results, and a button that goes away with its worker thread.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>

#include "control/pop_candidates.h"
#include "dataplane/base/password_scrambling.h"
#include "gui_test_support.h"
#include "widgets/DefInit.h"
#include "widgets/connect_button.h"
#include "widgets/connecting.h"
#include "widgets/country_combobox.h"
#include "widgets/line_edits.h"
#include "widgets/sms_worker.h"

namespace {

using gui_test::setting;
using gui_test::tipFrame;
using gui_test::tipText;

// The login page's parts the button works with, registered as the window does.
struct LoginPage {
  // Three tabs are added so that indexes 0 and 2 exist. The fields registered under 0 are the
  // password login's, which is the tab a new page shows. Those under 2 are the SMS login's, which
  // the tests reach with setCurrentIndex(2).
  LoginPage() {
    for (int i = 0; i < 3; ++i) tabs.addTab(new QWidget, QString::number(i));
    customer.setType(YBEX_SPACE::_enterpriseId);
    username.setType(YBEX_SPACE::_username);
    password.setType(YBEX_SPACE::_password);
    enterprise2.setType(YBEX_SPACE::_enterpriseId);
    phone.setType(YBEX_SPACE::_mobilePhone);
    code.setType(YBEX_SPACE::_code);
    code.setMaxLength(6);
    // The tab widget and the three ints are handed over by address, so a later change is seen on
    // the next click. ClickWhileConnectingDoesNothing relies on this when it sets page.state to 1
    // after construction.
    button.setRelated(&tabs, &state, &mfa, &times, nullptr, nullptr, nullptr);
    button.addRelatedLineEdit(0, &password);
    button.addRelatedLineEdit(0, &username);
    button.addRelatedLineEdit(0, &customer);
    button.addRelatedLineEdit(2, &code);
    button.addRelatedLineEdit(2, &phone);
    button.addRelatedLineEdit(2, &enterprise2);
    // The progress worker's fields are set through a static call, so the destructor clears them
    // again. Otherwise the next page's worker would still point at this page's destroyed line
    // edits.
    CBtnProgress::setRelateLineEdit(&phone, &customer, &enterprise2, &code, &username, nullptr);
    // conShow shows the busy widget and hands it to the button as the window does. A click's login
    // can then hide it again. SmsLoginResults sets it by hand because it calls authResult without
    // a click.
    QObject::connect(&button, &ConnectButton::conShow, &button, [this] {
      busy.show();
      button.setRelatedCon(&busy);
    });
  }
  ~LoginPage() { CBtnProgress::setRelateLineEdit(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); }

  // Members are destroyed in reverse order, so the button, declared last, goes before the tabs,
  // fields, ints and busy widget it was given.
  QTabWidget tabs;
  CBasicLineEdit customer, username, password, enterprise2;
  CNumberLineEdit phone, code;
  int state = 0, mfa = 0, times = 0;
  Connecting busy;
  ConnectButton button;
};

class ConnectButtonTest : public testing::Test {
 protected:
  // The stored keys are forgotten so each "<absent>" check sees only what this test stored. The
  // access point candidates are emptied, which the SMS test without any access point depends on.
  void SetUp() override {
    gui_test::dropTip();
    for (const char* key : {"customer", "account", "password", "phoneNumber", "tab2_customer"}) gui_test::forget(key);
    replacePopCandidates({});
  }
  void TearDown() override { gui_test::dropTip(); }
};

TEST_F(ConnectButtonTest, EmptyFieldsAreNamedInTheTip) {
  // a, b and c fill the customer, username and password on tab 0, and the enterprise, phone and
  // code on tab 2. The " ", " " row shows that blanks count as filled: only the password is named.
  const struct {
    int tab;
    const char* a;
    const char* b;
    const char* c;
    const char* tip;
  } cases[] = {
      {0, "", "", "", "Enterprise ID,Username and Password cannot be empty!"},
      {0, "", "", "pw", "Username and Enterprise ID cannot be empty!"},
      {0, "acme", "bob", "", "Password cannot be empty!"},
      {0, " ", " ", "", "Password cannot be empty!"},
      {2, "", "138", "", "Code and Enterprise ID cannot be empty!"},
      {2, "", "", "", "Enterprise ID,Mobile phone and Code cannot be empty!"},
  };
  for (const auto& c : cases) {
    LoginPage page;
    // Customer and enterprise2 share a class, but the username and phone edits do not. That is why
    // the two conditionals below cast to QLineEdit&, so both branches have one type.
    page.tabs.setCurrentIndex(c.tab);
    (c.tab == 0 ? page.customer : page.enterprise2).setText(c.a);
    (c.tab == 0 ? static_cast<QLineEdit&>(page.username) : page.phone).setText(c.b);
    (c.tab == 0 ? static_cast<QLineEdit&>(page.password) : page.code).setText(c.c);
    QSignalSpy go(&page.button, &ConnectButton::goSig);
    QSignalSpy shown(&page.button, &ConnectButton::conShow);
    QTest::mouseClick(&page.button, Qt::LeftButton);
    EXPECT_EQ(tipText(), tipFrame(c.tip)) << c.tip;
    EXPECT_EQ(go.count(), 0) << c.tip;
    EXPECT_EQ(shown.count(), 0) << c.tip;
    // A refused click stores nothing: the customer setting is still absent.
    EXPECT_EQ(setting("customer"), "<absent>") << c.tip;
  }
}

TEST_F(ConnectButtonTest, PasswordTabStoresTheFieldsAndAsksForALogin) {
  LoginPage page;
  page.customer.setText("  acme");
  page.username.setText("bob ");
  page.password.setText(" p w ");
  QSignalSpy go(&page.button, &ConnectButton::goSig);
  QTest::mouseClick(&page.button, Qt::LeftButton);
  ASSERT_EQ(go.count(), 1);
  EXPECT_EQ(go.at(0).at(0).toInt(), 1000);
  EXPECT_TRUE(page.busy.isVisible());
  EXPECT_EQ(setting("customer"), "acme");
  EXPECT_EQ(setting("account"), "bob");
  // Customer and account are stored trimmed ("  acme" becomes "acme"). The password is stored
  // scrambled by get_encrypt_string from the untrimmed " p w ".
  EXPECT_EQ(setting("password"), get_encrypt_string(" p w "));

  // Blanks only pass the check, but store nothing: the earlier values stay.
  page.customer.setText("   ");
  page.username.setText(" ");
  QTest::mouseClick(&page.button, Qt::LeftButton);
  EXPECT_EQ(go.count(), 2);
  EXPECT_EQ(setting("customer"), "acme");
  EXPECT_EQ(setting("account"), "bob");
}

TEST_F(ConnectButtonTest, ClickWhileConnectingDoesNothing) {
  LoginPage page;
  // With state nonzero the click neither emits goSig nor raises a tip.
  page.state = 1;
  QSignalSpy go(&page.button, &ConnectButton::goSig);
  QTest::mouseClick(&page.button, Qt::LeftButton);
  EXPECT_EQ(go.count(), 0);
  EXPECT_EQ(CRDesktopTip::current(), nullptr);
}

TEST_F(ConnectButtonTest, SmsLoginWithoutAnyAccessPointFailsWithATip) {
  LoginPage page;
  page.tabs.setCurrentIndex(2);
  page.enterprise2.setText("acme");
  page.phone.setText("13800138000");
  page.code.setText("123456");
  QSignalSpy go(&page.button, &ConnectButton::goSig);
  gui_test::ThreadSpy result(page.button.worker(), &CBtnProgress::smsAuthRet);  // the worker's thread emits it
  QSignalSpy shown(&page.button, &ConnectButton::conShow);
  QTest::mouseClick(&page.button, Qt::LeftButton);
  // The tip text is printed on failure, so a refused click explains a missing conShow.
  EXPECT_EQ(shown.count(), 1) << tipText().toStdString();
  ASSERT_TRUE(result.waitFor(1));
  EXPECT_EQ(result.at(0).at(0).toInt(), 0);
  // The failure tip appears only after the worker's result comes back, so it is waited for rather
  // than read at once.
  EXPECT_TRUE(QTest::qWaitFor([] { return CRDesktopTip::current() != nullptr; }, 5000));
  EXPECT_EQ(tipText(), tipFrame("Connection Failed! Error Code: E006 Internal Server Error"));
  EXPECT_FALSE(page.busy.isVisible());
  EXPECT_EQ(go.count(), 0);
  EXPECT_EQ(setting("phoneNumber"), "<absent>");
}

// 4 and 5 have tips of their own. The other values tried (3, 0 and 9) all give E006, and none of
// them stores the phone number.
TEST_F(ConnectButtonTest, SmsLoginResults) {
  const struct {
    int result;
    const char* tip;
  } cases[] = {
      {4, "Connection Failed! Error Code: E012 Incorrect SMS Verification Code. Please Try Again"},
      {5, "Connection Failed! Error Code: E014 Incorrect Cellphone"},
      {3, "Connection Failed! Error Code: E006 Internal Server Error"},
      {0, "Connection Failed! Error Code: E006 Internal Server Error"},
      {9, "Connection Failed! Error Code: E006 Internal Server Error"},
  };
  for (const auto& c : cases) {
    LoginPage page;
    page.phone.setText("138");
    page.enterprise2.setText("acme");
    page.busy.show();
    page.button.setRelatedCon(&page.busy);
    QSignalSpy go(&page.button, &ConnectButton::goSig);
    // authResult is reached by name through the meta-object, so it must stay a slot or invokable.
    // Since the button lives in this thread the call runs at once, and the checks below see its
    // effect.
    QMetaObject::invokeMethod(&page.button, "authResult", Q_ARG(int, c.result));
    EXPECT_EQ(tipText(), tipFrame(c.tip)) << c.result;
    EXPECT_FALSE(page.busy.isVisible()) << c.result;
    EXPECT_EQ(go.count(), 0) << c.result;
    EXPECT_EQ(setting("phoneNumber"), "<absent>") << c.result;
  }
  // The last failure's tip is dropped first; otherwise the check that no tip shows after a success
  // would fail.
  gui_test::dropTip();
  LoginPage page;
  page.phone.setText("13800138000");
  page.enterprise2.setText(" acme");
  QSignalSpy go(&page.button, &ConnectButton::goSig);
  QMetaObject::invokeMethod(&page.button, "authResult", Q_ARG(int, 1));
  ASSERT_EQ(go.count(), 1);
  EXPECT_EQ(go.at(0).at(0).toInt(), 1002);
  EXPECT_EQ(setting("phoneNumber"), "13800138000");
  // The tab-2 enterprise is stored untrimmed (" acme"), unlike the tab-0 customer.
  EXPECT_EQ(setting("tab2_customer"), " acme");
  EXPECT_EQ(CRDesktopTip::current(), nullptr);
}

}  // namespace
