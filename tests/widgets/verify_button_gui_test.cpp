// The SMS-code button: the empty-field tip, a click that asks the shared worker (message 1000, the
// wait for the selection, the failure tip by reachability), the countdown, and replies that cross
// from the worker's thread.
#include <gtest/gtest.h>

#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include "access/network_detect.h"
#include "control/pop_candidates.h"
#include "gui_test_support.h"
#include "widgets/connecting.h"
#include "update/update_client.h"
#include "widgets/line_edits.h"
#include "widgets/sms_worker.h"
#include "widgets/sms_worker_thread.h"
#include "widgets/verify_button.h"

namespace {

using gui_test::setting;
using gui_test::tipFrame;
using gui_test::tipText;

// Answers every request with 200, so the reachability probe finds the network usable.
class OkServer : public QTcpServer {
 public:
  // Listens on a free localhost port. Each accepted socket answers once its request arrives, with
  // a complete 200 whose two-byte body matches Content-Length, and then closes, so every probe
  // gets its own connection and a finished answer.
  OkServer() {
    listen(QHostAddress::LocalHost);
    connect(this, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, socket, [socket] {
          socket->readAll();
          socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
          socket->disconnectFromHost();
        });
      }
    });
  }
  // The port is known only after listen, so the URL is built on each call from serverPort.
  QString url() const { return QStringLiteral("http://127.0.0.1:%1/").arg(serverPort()); }
};

// The button is declared last so it is destroyed before centre, its parent; otherwise centre's
// destructor would delete it as a child and the member's own destructor would delete it again.
struct SmsTab {
  SmsTab() {
    centre.resize(400, 700);
    centre.show();
    button.setParentCentr(&centre);
    button.setRelateLineEdit(&phone, &code, &customer, &enterprise, &username, nullptr);
  }
  // setRelateLineEdit here is static and the shared worker outlives the tab, so the registration
  // is cleared before the line edits go and no later test reads widgets already destroyed.
  ~SmsTab() { CBtnProgress::setRelateLineEdit(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); }
  QWidget centre;
  CNumberLineEdit phone, code;
  CBasicLineEdit customer, enterprise, username;
  CVerifyButton button{&centre};
};

class VerifyButtonTest : public testing::Test {
 protected:
  // Each test starts with no tip, no saved tab2_customer setting, an empty engine message queue
  // and no candidates; the probe points at port 1 so reachability reports offline unless a test
  // changes it.
  void SetUp() override {
    gui_test::dropTip();
    gui_test::forget("tab2_customer");
    gui_test::takeEngineMessages();
    replacePopCandidates({});
    NetworkDetect::setProbeUrl("https://127.0.0.1:1/");  // nothing answers: offline
  }
  void TearDown() override {
    // Restores the 60 s selection bound that tests shorten and clears the probe URL, so no test's
    // settings leak into the next.
    CBtnProgress::setSelectionWaitBound(std::chrono::milliseconds(60000));
    NetworkDetect::setProbeUrl(QString());
    gui_test::dropTip();
  }
};

TEST_F(VerifyButtonTest, EmptyPhoneOrEnterpriseShowsATipAndSendsNothing) {
  // Each pair leaves one required field empty; either one alone is enough to show the tip, keep
  // the setting absent, create no busy widget and send nothing to the engine.
  for (const auto& [phone, enterprise] : {std::pair{"138", ""}, std::pair{"", "acme"}}) {
    SmsTab tab;
    tab.phone.setText(phone);
    tab.enterprise.setText(enterprise);
    QTest::mouseClick(&tab.button, Qt::LeftButton);
    EXPECT_EQ(tipText(), tipFrame("Mobile phone and Enterprise ID cannot be empty!"));
    EXPECT_EQ(setting("tab2_customer"), "<absent>");
    EXPECT_EQ(tab.button.busyWidget(), nullptr);
  }
  EXPECT_TRUE(gui_test::takeEngineMessages().empty());
}

TEST_F(VerifyButtonTest, FailedSelectionEndsTheWaitWithTheOfflineTip) {
  SmsTab tab;
  tab.phone.setText("13800138000");
  tab.enterprise.setText("acme");
  gui_test::ThreadSpy reply(CVerifyButton::btnEventShared(), &CBtnProgress::sigHttpReply);  // emitted on its thread
  QTest::mouseClick(&tab.button, Qt::LeftButton);
  ASSERT_NE(tab.button.busyWidget(), nullptr);
  EXPECT_TRUE(tab.button.busyWidget()->isVisible());
  EXPECT_EQ(setting("tab2_customer"), "acme");  // saved before the request
  // The engine's selection ends without candidates (load balancer failed).
  ASSERT_TRUE(QTest::qWaitFor([] { return !gui_test::takeEngineMessages().empty(); }, 5000));
  // Reports the selection as ended without candidates, which ends the worker's wait with a
  // failure.
  smsSelectionEnded(false);
  // The failure tip is chosen by reachability: with the probe at port 1 the network counts as
  // offline and the tip is E006, while the bounded-wait test, with a reachable probe, gets E013.
  ASSERT_TRUE(QTest::qWaitFor([&] { return CRDesktopTip::current() != nullptr; }, 15000));
  EXPECT_EQ(tipText(), tipFrame("Connection Failed! Error Code: E006 Internal Server Error"));
  ASSERT_TRUE(reply.waitFor(1));
  EXPECT_EQ(reply.count(), 1);
  EXPECT_FALSE(reply.at(0).at(0).toBool());
  EXPECT_FALSE(tab.button.busyWidget()->isVisible());
  EXPECT_FALSE(tab.button.countdownRunning());
  EXPECT_TRUE(tab.button.isEnabled());
}

TEST_F(VerifyButtonTest, SelectionThatNeverEndsIsBounded) {
  // With a 200 ms bound the wait ends without any smsSelectionEnded call, and OkServer makes the
  // probe succeed, so the online branch gives the E013 tip.
  CBtnProgress::setSelectionWaitBound(std::chrono::milliseconds(200));
  OkServer server;
  NetworkDetect::setProbeUrl(server.url());
  SmsTab tab;
  tab.phone.setText("13800138000");
  tab.enterprise.setText("acme");
  QTest::mouseClick(&tab.button, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return CRDesktopTip::current() != nullptr; }, 15000));
  EXPECT_EQ(tipText(),
            tipFrame("Connection Failed! Error Code: E013 Failed To Get the SMS Verification Code. Please Try Agai"));
  EXPECT_FALSE(tab.button.busyWidget()->isVisible());
  // Drains the request message this click posted so the next test starts with an empty queue.
  gui_test::takeEngineMessages();
}

TEST_F(VerifyButtonTest, SuccessCountsDownSixtySeconds) {
  SmsTab tab;
  tab.button.setText("Send");
  CBtnProgress* worker = CVerifyButton::btnEventShared();
  QSignalSpy passedOn(&tab.button, &CVerifyButton::sigHttpReply);
  // The worker's replies, sent from its own thread as a successful request sends them.
  QMetaObject::invokeMethod(worker, [worker] {
    emit worker->conHide(true, "normal");
    emit worker->sigHttpReply(true, "", YBEX_SPACE::HttpKeyvalMap{{"k", "v"}});
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return passedOn.count() == 1; }, 5000));
  EXPECT_EQ(passedOn.at(0).at(1).value<YBEX_SPACE::HttpKeyvalMap>().value("k"), "v");
  // The first text is "Resend 60s"; each tick then shows "Resend: Ns", so 59 ticks give 59 down to
  // 1 and the 60th restores "Send" and enables the button again.
  EXPECT_EQ(tab.button.text(), "Resend 60s");
  EXPECT_FALSE(tab.button.isEnabled());
  EXPECT_TRUE(tab.button.countdownRunning());
  for (int left = 59; left >= 1; --left) {
    tab.button.timeout_event();
    ASSERT_EQ(tab.button.text(), QStringLiteral("Resend: %1s").arg(left));
  }
  tab.button.timeout_event();
  EXPECT_EQ(tab.button.text(), "Send");
  EXPECT_TRUE(tab.button.isEnabled());
  EXPECT_FALSE(tab.button.countdownRunning());
  EXPECT_EQ(CRDesktopTip::current(), nullptr);
}

TEST_F(VerifyButtonTest, SecondFactorRequestStartsNoCountdown) {
  SmsTab tab;
  // Neither a success in "twice" mode nor a failure in the normal mode starts the countdown.
  tab.button.connectHide(true, "twice");
  EXPECT_FALSE(tab.button.countdownRunning());
  EXPECT_TRUE(tab.button.isEnabled());
  tab.button.connectHide(false, "normal");
  EXPECT_FALSE(tab.button.countdownRunning());
}

// Each isNetworkOnline call probes the URL set at that moment, so moving the URL to port 1 turns
// the answer false; a cached result would have stayed true.
TEST(Reachability, EachCheckRunsItsOwnProbe) {
  OkServer server;
  NetworkDetect::setProbeUrl(server.url());
  EXPECT_TRUE(Http::getInstance()->isNetworkOnline());
  EXPECT_TRUE(Http::getInstance()->isNetworkOnline());
  NetworkDetect::setProbeUrl("https://127.0.0.1:1/");
  EXPECT_FALSE(Http::getInstance()->isNetworkOnline());
  NetworkDetect::setProbeUrl(QString());
  EXPECT_EQ(Http::getInstance(), Http::getInstance());
}

TEST(SmsWorker, CodeRequestWithoutCandidatesAnswersFalseOnTheGuiThread) {
  replacePopCandidates({});
  CBtnProgress* worker = CVerifyButton::btnEventShared();
  QThread* guiThread = QThread::currentThread();
  QThread* seenOn = nullptr;
  bool success = true;
  QObject receiver;
  // The receiver lives on the GUI thread, so the slot runs there; seenOn records the thread that
  // delivered the reply and success the flag it carried.
  QObject::connect(worker, &CBtnProgress::sigHttpReply, &receiver,
                   [&](bool ok, QString, YBEX_SPACE::HttpKeyvalMap) {
                     seenOn = QThread::currentThread();
                     success = ok;
                   });
  QMetaObject::invokeMethod(worker, [worker] { worker->verifyFunc("normal", SmsFields{"138", "acme", "+86", ""}); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return seenOn != nullptr; }, 5000));
  EXPECT_EQ(seenOn, guiThread);
  EXPECT_FALSE(success);
  QMetaObject::invokeMethod(worker, [worker] { worker->smsButtonClicked(2, SmsFields{}); });  // does nothing
}

TEST(SmsWorker, FieldsAreReadOnTheGuiThreadForEachMode) {
  CNumberLineEdit phone;
  CBasicLineEdit customer, enterprise, code, username;
  CBtnProgress::setRelateLineEdit(&phone, &customer, &enterprise, &code, &username, nullptr);
  phone.setText("13800138000");
  customer.setText("acct-corp");
  enterprise.setText(" sms-corp");
  code.setText("654321");
  username.setText("13900139000");
  // Normal mode takes phone and enterprise untrimmed (the leading blank stays) and no code; twice
  // takes username as phone, falling back to the phone field when it is empty, and customer as
  // enterprise; login takes the code.
  SmsFields normal = CBtnProgress::collectFields("normal");
  EXPECT_EQ(normal.phone, "13800138000");
  EXPECT_EQ(normal.enterprise, " sms-corp");
  EXPECT_EQ(normal.code, "");
  SmsFields twice = CBtnProgress::collectFields("twice");
  EXPECT_EQ(twice.phone, "13900139000");
  EXPECT_EQ(twice.enterprise, "acct-corp");
  username.clear();
  EXPECT_EQ(CBtnProgress::collectFields("twice").phone, "13800138000");
  EXPECT_EQ(CBtnProgress::collectFields("login").code, "654321");
  CBtnProgress::setRelateLineEdit(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The application deletes the shared worker's owner at shutdown, perhaps while the worker waits for
// a selection that will never end (the message thread is already gone). The wait ends at once and
// the worker and its thread go with the owner; the next use makes a new shared worker. Without the
// stop the owner would give up after its 10 s stop wait and leave both behind.
TEST(SmsWorker, SharedWorkerDeletedWhileWaitingForTheSelectionGoesWithItsThread) {
  CBtnProgress::setSelectionWaitBound(std::chrono::hours(1));  // only a stop ends this wait
  gui_test::takeEngineMessages();
  QPointer<CBtnProgress> worker = CVerifyButton::btnEventShared();
  // Exactly one SmsWorkerThread under the application must own the shared worker; QPointers to the
  // worker and its thread then show whether deleting the owner removed them.
  const QList<SmsWorkerThread*> owners = QCoreApplication::instance()->findChildren<SmsWorkerThread*>();
  ASSERT_EQ(owners.size(), 1);
  ASSERT_EQ(owners.first()->worker(), worker.data());
  QPointer<QThread> thread = owners.first()->thread();

  QMetaObject::invokeMethod(worker, [w = worker.data()] { w->smsButtonClicked(0, SmsFields{"138", "acme", "+86", ""}); });
  // 1000 is posted right before the wait begins.
  ASSERT_TRUE(QTest::qWaitFor(
      [] {
        for (const auto& message : gui_test::takeEngineMessages())
          if (message.first == 1000) return true;
        return false;
      },
      15000));
  // The checks right after the delete process no events, so the stop and the deletion of worker
  // and thread must finish inside the owner's destructor.
  delete owners.first();
  EXPECT_TRUE(worker.isNull());
  EXPECT_TRUE(thread.isNull());

  // With the old owner gone, the next call builds a new shared worker whose thread is running.
  CBtnProgress* fresh = CVerifyButton::btnEventShared();
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(fresh->thread()->isRunning());
  smsSelectionEnded(false);
  CBtnProgress::setSelectionWaitBound(std::chrono::milliseconds(60000));
}

}  // namespace
