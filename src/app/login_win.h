// The program's main window: a frameless 408 x 762 window with eight pages (splash, login,
// connected, about, settings, routes, access control, network status), the tray icon, and the
// window's side of starting, watching and stopping a connection.
#pragma once

#include <vector>

#include <QMainWindow>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <QTranslator>

#include "dataplane/routes/acl_rules.h"
#include "dataplane/routes/route_netlink.h"
#include "widgets/update_progress.h"

class QAction;
class QMenu;
class QTimer;
class CInfoList;
class Connecting;


namespace Ui {
class LoginWin;
}

// The client version as shown on the about page and sent with exception records, and as a number.
extern const QString ver_str;
extern const int cur_versionCode;

class LoginWin : public QMainWindow {
  Q_OBJECT

 public:
  explicit LoginWin(QWidget* parent = nullptr);
  ~LoginWin() override;

  void setKestan(QString path) { kestan_path = std::move(path); }
  void stackedWidgetChangeIndex(int _idx);
  void tabControlsManager();
  void setShadowEffect();
  void connected_button_change();
  void remloginInfo();
  void showMessage(int kind, const QString& text);
  void manualRetranslateUi();
  void showTunelRoute();
  void showPacketFilterRules();
  void show_logo_name();
  int location_judge();
  QString locationText() const;
  // Exit waits for the user to close the tip of an update left in part: a notice over the page says so.
  void showExitWaitsForTip();

  // For the tests: the form and the window's state.
  Ui::LoginWin* form() const { return ui; }
  int connectionState() const { return connected_status; }
  int currentPage() const { return curpage_int; }
  int mfaFlag() const { return MFA_flag; }
  int languageState() const { return unsetuplang; }
  QTimer* connectWatch() const { return checkconnect_timer; }
  QTimer* durationTimer() const { return chk_connected_timer; }
  bool isQuitting() const { return quitting; }
  QSystemTrayIcon* tray() const { return trayIcon; }
  QMenu* trayMenu() const { return trayIconMenu; }
  Connecting* busyOverlay() const { return connecting_widget; }
  QWidget* shadeOverlay() const { return shade; }
  QTimer* updateTimer() const { return checkupdate_timer; }
  QTimer* splashTimer() const { return showlog_timer; }
  CUpdateProgress* updateProgress() const { return update_progress_widget; }

 signals:
  void connect_success();
  void connect_failed();

 public slots:
  void receiveMessage(int msg_type, int msg_len, void* msg_param);
  void connectBtnClickedGoon(int msgType);
  void checkconnect_timeout();
  void showlog_timeout();
  void on_closeApp();
  void iconActivated(QSystemTrayIcon::ActivationReason reason);
  void chk_connected_timeout();
  void chk_popflag_timeout();
  void checkPacketFilterRules_timeout();
  void checkTunelRoute_timeout();
  void chk_networkStatus_timeout();
  void combobox_language_index_change(int index);
  void setlineEditTypes(int index);
  void comboBox_IP_Route_currentIndexChanged(int index);
  void comboBox_Access_Control_currentIndexChanged(int index);
  void on_comboBoxLanguageCurrentIndexChanged(int index);
  void checkupdate_timeout();
  void onFileDownloadfinish();
  void onDownloadProgress(qint64 bytesRead, qint64 totalBytes);

  // Bound by name to the form's objects.
  void on_pushButton_2_clicked();
  void on_pushButton_3_clicked();
  void on_pushButton_close_clicked();
  void on_toolButton_close_p2_clicked();
  void on_pushButton_connect_p2_clicked();
  void on_lineEdit_username_textChanged(const QString& text);
  void on_lineEdit_password_textChanged(const QString& text);
  void on_lineEdit_customer_textChanged(const QString& text);
  void on_checkBox_passwd_stateChanged(int state);
  void on_checkBox_rember_stateChanged(int state);
  void on_pushButton_info_clicked();
  void on_pushButton_info_p2_clicked();
  void on_toolButton_close_p3_clicked();
  void on_toolButton_close_p4_clicked();
  void on_toolButton_close_p5_clicked();
  void on_toolButton_close_p6_clicked();
  void on_toolButton_close_p7_clicked();
  void on_pushButton_return_p3_clicked();
  void on_pushButton_return_p4_clicked();
  void on_pushButton_return_p5_clicked();
  void on_pushButton_return_p6_clicked();
  void on_pushButton_return_p7_clicked();
  void on_radioButton_tcp_clicked();
  void on_radioButton_udp_clicked();
  void on_pushButton_version_clicked();

 public:
  // Named like the form's by-name bindings (on_, object, signal) without such an object: they are
  // no slots, so that the form's automatic connection does not look at them; each is connected by
  // member pointer where it is used (the window's own signals, the information menu's, the update
  // offer's). The automatic-login box does not exist, so its handler is connected to nothing.
  void on_connected_show_p2();
  void on_failed_show_p2();
  void on_about_page_show();
  void on_setting_page_show();
  void on_route_page_show();
  void on_acl_page_show();
  void on_networkstatus_page_show();
  void on_do_update();
  void on_checkBox_automatic_login_stateChanged(int state);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void createActions();
  void createTrayIcon();
  void retranslateTray();
  void showPage(int page);
  void openPage(int page);
  void returnFromPage();
  void readablePlaceholders();
  void createBusyOverlay();
  void showBusyOverlay();
  void ensureInfoList();
  void dropConnection();
  void endAttempt();
  void stoppedForReconnect();
  // Return in a field of the login form.
  void connectFromField();
  void startWatch();
  void markSettingsNote();
  void showDuration();
  void showStatusPicture(bool failed);
  void startUpdateChecks();
  // The remembered account logs in by itself when the settings ask for it.
  void automaticLogin();

  QString kestan_path;
  QSystemTrayIcon* trayIcon = nullptr;
  QMenu* trayIconMenu = nullptr;
  QAction* minimizeAction = nullptr;
  QAction* maximizeAction = nullptr;
  QAction* restoreAction = nullptr;
  QAction* quitAction = nullptr;
  QPoint clickPos;
  QTranslator m;
  int unsetuplang = 0;
  QWidget* shade = nullptr;
  int curpage_int = 0;
  int lstpage_int = 0;
  int connected_status = 0;
  QTimer* showlog_timer = nullptr;
  int showlog_time = 0;
  QString username_str, passwd_str;
  bool passwd_visable_bool = false;
  QString customer_str;
  int remlogin_bool = 0;
  int remlogin_bool_tab2 = 0;
  int automatic_login_bool = 0;
  int connecting_time = 0;
  QTimer* checkconnect_timer = nullptr;
  Connecting* connecting_widget = nullptr;
  QString connect_date_str, connect_time_str;
  int pop_flag = 0;
  int MFA_flag = 0;
  QTimer* chk_connected_timer = nullptr;
  int connected_time = 0;
  QTimer* chk_pop_flag_timer = nullptr;
  int pop_flag_time = 0;
  CInfoList* infoList_widget = nullptr;
  int checkPacketFilterRules_time = 0;
  QTimer* checkPacketFilterRules_timer = nullptr;
  int checkTunelRoute_time = 0;
  QTimer* checkTunelRoute_timer = nullptr;
  int checkNetworkStatus_time = 0;
  QTimer* chk_networkStatus_timer = nullptr;
  bool isReConnecting = false;
  bool locationShown = false;  // the connected page shows a location (it follows the language)
  bool stopNotified = false;  // the engine answered a stop request (quit waits for it)
  bool quitting = false;      // Exit was chosen: the window takes no more input
  // Runs while a reconnect waits for the engine's answer to its stop (bounded).
  QTimer* stopAnswerWait = nullptr;
  // The engine has not yet answered a reconnect's stop: its answer, however late, ends nothing.
  bool awaitingReconnectStop = false;
  std::vector<PacketFilterRule2> curPacketFilterRules;
  std::vector<TunnelRoute> curTunelRoute;
  QTimer* checkupdate_timer = nullptr;
  int updateCheckTimes = 0;
  QString update_version;
  QPointer<CUpdateProgress> update_progress_widget;
  // The automatic update came first: the automatic login follows when it did not install.
  bool loginAfterUpdate = false;
  QString fileName_only;
  Ui::LoginWin* ui;
};
