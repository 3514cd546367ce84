// Starting, watching and stopping a connection; storing the login fields; quitting.
#include <string>

#include <QAction>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLabel>
#include <QMenu>
#include <QTimer>
#include <log4cpp/Category.hh>

#include "access/error_log.h"
#include "app/custom_style_manager.h"
#include "app/login_form.h"
#include "app/login_win.h"
#include "base/log.h"
#include "control/login_budget.h"
#include "control/mainmsg.h"
#include "dataplane/base/config.h"
#include "dataplane/base/password_scrambling.h"
#include "update/package_installation.h"
#include "update/update_client.h"
#include "widgets/connecting.h"
#include "widgets/desktop_tip.h"
#include "widgets/update_progress.h"

namespace {

constexpr int kWatchIntervalMs = 500;
// The watch gives up only after the engine's own bounds for a whole login have run out, and its
// last answer has had time to reach the window.
constexpr int kWatchGraceMs = 5000;
const int kWatchLimitTicks = (login_budget::loginBudgetMs() + kWatchGraceMs) / kWatchIntervalMs;
// How long a reconnect waits for the answer to its own stop: the engine ends the previous
// connection within this bound.
const int kStopAnswerWaitMs = login_budget::previousLoopMs();
// How long quitting waits for the engine to end a connection that is up.
constexpr int kExitWaitMs = 5000;
constexpr int kExitPollMs = 50;
// How long quitting waits, at most, for the user to close the tip of a package left in part.
constexpr int kRepairTipWaitMs = 10 * 60 * 1000;

void storeText(const char* key, const QString& value) {
  QByteArray bytes = value.toUtf8();
  setConfigItem(key, bytes.data(), 0, 1);
}

void storeInt(const char* key, int value) { setConfigItem(key, &value, 1, 1); }

}  // namespace

void LoginWin::startWatch() {
  checkconnect_timer->start(kWatchIntervalMs);
  connecting_time = 0;
}

void LoginWin::connectBtnClickedGoon(int msgType) {
  if (connected_status == 1 || quitting) return;
  MFA_flag = connected_status == 2 ? 1 : 0;
  ErrorLogNs::UploadErrorLog::Instance()->clear();
  mainmsgSend(msgType, 0, nullptr);
  startWatch();
  connected_status = 1;
  connected_button_change();
}

void LoginWin::endAttempt() {
  checkconnect_timer->stop();
  stopAnswerWait->stop();
  isReConnecting = false;
  if (connecting_widget) connecting_widget->hide();
}

// Back to the login page after the window stopped the connection itself.
void LoginWin::dropConnection() {
  endAttempt();
  chk_connected_timer->stop();
  connected_status = 0;
  connected_button_change();
  showPage(1);
  checkTunelRoute_timer->stop();
}

void LoginWin::checkconnect_timeout() {
  ++connecting_time;
  if (curpage_int == 1) return;
  if (connecting_time <= kWatchLimitTicks) return;
  mainmsgSend(MAINMSG_DISCONNECT, 0, nullptr);
  dropConnection();
  connecting_time = 0;
}

void LoginWin::on_pushButton_connect_p2_clicked() {
  if (quitting) return;
  if (connected_status == 2) {
    mainmsgSend(MAINMSG_DISCONNECT, 0, nullptr);
    dropConnection();
    return;
  }
  if (connected_status == 1) return;
  if (ui->tabWidget->currentIndex() == 2) {
    // The last login was by SMS code, which signs in once: the new login needs a new code, asked for
    // on the SMS tab. The previous connection is stopped; the answer to that stop is no news.
    mainmsgSend(MAINMSG_DISCONNECT, 0, nullptr);
    awaitingReconnectStop = true;
    dropConnection();
    ui->lineEdit_verifyCode->clear();
    showMessage(2, tr("An SMS code signs in only once. Please send a new code to connect again."));
    return;
  }
  // A new attempt from the failed page: the previous connection is stopped first, and the new
  // login starts once the engine has answered that stop (stoppedForReconnect), or the answer's
  // bound has run out. The event loop runs on meanwhile.
  if (connecting_widget) connecting_widget->show();
  isReConnecting = true;
  MFA_flag = 0;
  mainmsgSend(MAINMSG_DISCONNECT, 0, nullptr);
  awaitingReconnectStop = true;
  stopAnswerWait->start(kStopAnswerWaitMs);
  startWatch();
  connected_status = 1;
  connected_button_change();
}

void LoginWin::connectFromField() {
  // What a click on Connect would do, and only when a click would reach it: nothing in front of it
  // (a busy overlay, a dialog, the information menu).
  ConnectButton* button = ui->pushButton_connect;
  QWidget* front = childAt(button->mapTo(this, button->rect().center()));
  if (!button->isVisible() || !button->isEnabled() || !(front == button || button->isAncestorOf(front))) return;
  button->click();
}

void LoginWin::stoppedForReconnect() {
  stopAnswerWait->stop();
  if (quitting || connected_status != 1) return;
  mainmsgSend(MAINMSG_SELECT, 0, nullptr);
}

void LoginWin::connected_button_change() {
  switch (connected_status) {
    case 0:
      trayIcon->setIcon(custom_style_manager::disable_icon());
      ui->pushButton_connect->setEnabled(true);
      ui->pushButton_connect_p2->setEnabled(true);
      break;
    case 1:
      if (curpage_int == 1) ui->pushButton_connect->setEnabled(false);
      if (curpage_int == 2) ui->pushButton_connect_p2->setEnabled(false);
      break;
    case 2:
      trayIcon->setIcon(Http::getInstance()->hasDownload() ? QIcon(QStringLiteral(":/images/app_new.ico"))
                                                           : custom_style_manager::icon());
      ui->pushButton_connect->setEnabled(true);
      ui->pushButton_connect_p2->setEnabled(true);
      break;
    default: break;
  }
}

void LoginWin::showlog_timeout() {
  if (++showlog_time < 2) return;
  showlog_timer->stop();
  showPage(1);

  // A newer version found by now is installed before any automatic login.
  if (Http::getInstance()->hasDownload() && configInt("automatic_update", 1) != 0) {
    loginAfterUpdate = true;
    on_do_update();
    return;
  }
  automaticLogin();
}

void LoginWin::automaticLogin() {
  const bool remembered = configInt("remlogin", 0) == 1;
  const bool automatic = configInt("automatic_login", 0) == 1;
  if (!remembered || !automatic) return;
  if (ui->lineEdit_customer->text().isEmpty() || ui->lineEdit_username->text().isEmpty() ||
      ui->lineEdit_password->text().isEmpty())
    return;
  if (!connecting_widget) createBusyOverlay();
  connecting_widget->show();
  connectBtnClickedGoon(MAINMSG_SELECT);
}

void LoginWin::remloginInfo() {
  if (remlogin_bool != 0) {
    storeText("account", ui->lineEdit_username->text());
    std::string scrambled = get_encrypt_string(ui->lineEdit_password->text().toUtf8().toStdString());
    setConfigItem("password", scrambled.data(), 0, 1);
    storeText("customer", ui->lineEdit_customer->text());
  } else {
    storeText("account", QString());
    storeText("password", QString());
    storeText("customer", QString());
  }
  storeText("phoneNumber", ui->lineEdit_phoneNumber->text());
  storeText("tab2_customer", ui->lineEdit_EnterpriseID_tab2->text());
}

void LoginWin::on_closeApp() {
  if (quitting) return;
  // From here on neither the window nor the tray's entries take input: no second quit, no new
  // connection after the stop.
  quitting = true;
  setEnabled(false);
  // The tray's menu (a window of its own) still opens and closes; its entries take no click.
  trayIconMenu->setEnabled(true);
  for (QAction* action : trayIconMenu->actions()) action->setEnabled(false);
  endAttempt();
  // A download's end would start dpkg after the quit: it stops here, and its file goes.
  if (Http::getInstance()->downloadRunning()) {
    if (logger) logger->info("exit stops the running download");
    Http::getInstance()->stopDownLoad();
  }
  if (package_installation::installing()) {
    // Never quit under dpkg; the window, on screen, says why the program waits and how long at most.
    if (update_progress_widget)
      update_progress_widget->showExitWaiting(package_installation::installationDeadline());
    showNormal();
    raise();
  }
  package_installation::waitBeforeQuit();
  remloginInfo();
  stopNotified = false;
  mainmsgSend(MAINMSG_DISCONNECT, 0, nullptr);
  // Quitting while the engine still reports the end of a connection would leave its last
  // notification without a receiver: quit once the connection has ended and the engine has answered
  // the stop (it always answers with 1023), or when the bound has run out.
  QDeadlineTimer deadline(kExitWaitMs);
  // The installation Exit waited for left the package in part: the tip that names the repair stays
  // until the user closes it (within a bound), instead of going with the program.
  const bool keepRepairTip = package_installation::lastLeftInPart();
  QDeadlineTimer repairTipDeadline(kRepairTipWaitMs);
  auto* poll = new QTimer(this);
  connect(poll, &QTimer::timeout, this, [this, poll, deadline, keepRepairTip, repairTipDeadline] {
    if (!deadline.hasExpired() && !(stopNotified && mainmsgWaitConnectionEnded(0))) return;
    CRDesktopTip* tip = CRDesktopTip::current();
    if (keepRepairTip && tip && tip->isVisible() && !repairTipDeadline.hasExpired()) {
      showExitWaitsForTip();
      return;
    }
    poll->stop();
    if (logger) logger->info("exit: the program quits");
    QCoreApplication::quit();
  });
  poll->start(kExitPollMs);
}

void LoginWin::showExitWaitsForTip() {
  auto* notice = findChild<QLabel*>(QStringLiteral("label_exit_waits"));
  if (notice && notice->isVisible()) return;
  if (!notice) {
    notice = new QLabel(ui->centralwidget);
    notice->setObjectName(QStringLiteral("label_exit_waits"));
    // Its own colours: the window is disabled while it quits, and a disabled label's grey text
    // would not read.
    notice->setStyleSheet(QStringLiteral("#label_exit_waits{color: #3D3751; background: white; font: 14px "
                                         "\"Microsoft YaHei UI\"; border: 1px solid #7F42B8; "
                                         "border-radius: 8px; padding: 12px;}"));
    notice->setWordWrap(true);
    notice->setAlignment(Qt::AlignCenter);
    const QRect area = ui->centralwidget->rect();
    notice->setGeometry(area.left() + 24, area.center().y() - 60, area.width() - 48, 120);
  }
  notice->setText(tr("The program ends once you have closed the tip about the update at the bottom right of "
                     "the screen."));
  notice->show();
  notice->raise();
  showNormal();
  raise();
}

void LoginWin::on_pushButton_close_clicked() { hide(); }
void LoginWin::on_toolButton_close_p2_clicked() { hide(); }
void LoginWin::on_lineEdit_username_textChanged(const QString& text) { username_str = text; }
void LoginWin::on_lineEdit_password_textChanged(const QString& text) { passwd_str = text; }
void LoginWin::on_lineEdit_customer_textChanged(const QString& text) { customer_str = text; }

void LoginWin::on_checkBox_passwd_stateChanged(int state) {
  ui->lineEdit_password->setEchoMode(state != 0 ? QLineEdit::Normal : QLineEdit::Password);
  passwd_visable_bool = !passwd_visable_bool;
}

void LoginWin::on_checkBox_automatic_login_stateChanged(int state) {
  automatic_login_bool = state == 2 ? 1 : 0;
  storeInt("automatic_login", automatic_login_bool);
}

void LoginWin::on_checkBox_rember_stateChanged(int state) {
  remlogin_bool = state != 0 ? 1 : 0;
  storeInt("remlogin", remlogin_bool);
}
