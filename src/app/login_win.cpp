// The main window's construction, frame, page switching and login tabs.
#include "app/login_win.h"

#include <initializer_list>
#include <string>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGraphicsDropShadowEffect>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPalette>
#include <QTimer>

#include "access/error_log.h"
#include "app/custom_style_manager.h"
#include "app/login_form.h"
#include "control/tolvar_interface.h"
#include "dataplane/base/config.h"
#include "dataplane/base/password_scrambling.h"
#include "widgets/connecting.h"
#include "widgets/info_list.h"
#include "widgets/upload_status.h"

// The about page shows this text after an "R " prefix, both at construction and after each
// language change.
const QString ver_str = QStringLiteral("2.10.2");
const int cur_versionCode = 210020;

namespace {

// The language box's items and the translation each one installs.
struct LanguageChoice {
  int boxIndex;
  const char* file;
};

// Maps the stored language key to a box item and its translation: "zh_cn" gives item 0, "en_uk"
// gives item 2, and any other key gives item 1 with the traditional Chinese file. That includes a
// missing or misspelt key such as "fr".
LanguageChoice languageOf(const std::string& key) {
  if (key == "zh_cn") return {0, ":/lang/Chinese.qm"};
  if (key == "en_uk") return {2, ":/lang/English.qm"};
  return {1, ":/lang/Translation_zh_Hant.qm"};
}

// The effect is parented to the widget it decorates. The zero offset with blur 10 spreads the pale
// shadow evenly on all four sides.
void addTableShadow(QWidget* widget) {
  auto* effect = new QGraphicsDropShadowEffect(widget);
  effect->setBlurRadius(10);
  effect->setColor(QColor(226, 220, 238, 255));
  effect->setOffset(0, 0);
  widget->setGraphicsEffect(effect);
}

// Reads a configuration string and converts it from UTF-8 to a QString.
QString configText(const char* key) { return QString::fromStdString(configString(key)); }

}  // namespace

LoginWin::LoginWin(QWidget* parent) : QMainWindow(parent), ui(new Ui::LoginWin) {
  // Language at start; the translator's LanguageChange event arrives once the event loop runs.
  const LanguageChoice language = languageOf(configString("language"));
  // The translator is installed only when its file loads. Otherwise the form keeps the texts it
  // was built with.
  if (m.load(QString::fromLatin1(language.file))) QCoreApplication::installTranslator(&m);

  // Runs before setupUi so the fields the form creates start with the class palette.
  readablePlaceholders();
  ui->setupUi(this);
  // The enterprise's title comes from the controller: never rich text, even before the first
  // show_logo_name (a language change writes it here too).
  ui->label_url_name->setTextFormat(Qt::PlainText);

  // Without a system frame, the window is dragged by the mouse handlers below. The minimize and
  // maximize hints keep those actions available from the system.
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowMaximizeButtonHint);
  setAttribute(Qt::WA_StyledBackground, true);
  // A translucent background leaves room around the window for the drop shadow from
  // setShadowEffect.
  setAttribute(Qt::WA_TranslucentBackground, true);
  setShadowEffect();
  ui->lineEdit_password->setAttribute(Qt::WA_InputMethodEnabled, false);

  // A half-transparent grey layer (alpha 128) over the window. It starts hidden and is raised
  // above the children that exist at this point.
  shade = new QWidget(this);
  QPalette palette = shade->palette();
  palette.setColor(QPalette::Window, QColor(216, 216, 216, 128));
  shade->setPalette(palette);
  shade->setAutoFillBackground(true);
  shade->hide();
  shade->raise();

  // Set before any of the language box's currentIndexChanged connections exist, so this first
  // selection triggers none of them.
  ui->comboBox_language->setCurrentIndex(language.boxIndex);
  ui->tabWidget->setCurrentIndex(0);
  ui->tabWidget->getLangCombox(ui->comboBox_language);

  // A missing "enable_route" counts as 1, which selects item 0; only a stored 0 selects item 1.
  // The handler is connected afterwards, so this initial value does not reach it. The ACL box
  // below works the same way.
  ui->comboBox_IP_Route->setCurrentIndex(configInt("enable_route", 1) != 0 ? 0 : 1);
  connect(ui->comboBox_IP_Route, &QComboBox::currentIndexChanged, this, &LoginWin::comboBox_IP_Route_currentIndexChanged);
  ui->comboBox_Access_Control->setCurrentIndex(configInt("enable_acl", 1) != 0 ? 0 : 1);
  connect(ui->comboBox_Access_Control, &QComboBox::currentIndexChanged, this,
          &LoginWin::comboBox_Access_Control_currentIndexChanged);

  remlogin_bool = configInt("remlogin", 0);
  // Saved account fields are restored only when "remember" is on. Empty stored values leave the
  // form's own text, and the password goes through get_clear_string before it is shown.
  if (remlogin_bool != 0) {
    ui->checkBox_rember->setCheckState(Qt::Checked);
    const QString account = configText("account");
    const std::string password = configString("password");
    const QString customer = configText("customer");
    custom_style_manager::qss_change(ui, customer, configText("tab2_customer"));
    if (!account.isEmpty()) ui->lineEdit_username->setText(account);
    if (!password.empty()) ui->lineEdit_password->setText(QString::fromStdString(get_clear_string(password)));
    if (!customer.isEmpty()) ui->lineEdit_customer->setText(customer);
  }
  custom_style_manager::text_change(ui);

  // The phone and enterprise fields of the second tab are filled whenever values are stored,
  // whether or not "remember" is on.
  remlogin_bool_tab2 = 1;
  if (const QString phone = configText("phoneNumber"); !phone.isEmpty()) ui->lineEdit_phoneNumber->setText(phone);
  if (const QString tab2 = configText("tab2_customer"); !tab2.isEmpty()) ui->lineEdit_EnterpriseID_tab2->setText(tab2);

  // Any value other than "tcp", including none, selects UDP.
  if (configString("transport_protocol") == "tcp")
    ui->radioButton_tcp->setChecked(true);
  else
    ui->radioButton_udp->setChecked(true);

  ui->label_version_code->setText(tr("R ") + ver_str);

  // createTrayIcon must have set trayIcon before the connect and calls below use it.
  createActions();
  createTrayIcon();
  connect(trayIcon, &QSystemTrayIcon::activated, this, &LoginWin::iconActivated);
  trayIcon->setIcon(custom_style_manager::icon());
  setWindowIcon(custom_style_manager::icon());
  trayIcon->setToolTip(tr("Va-Zizidero YBEX"));
  trayIcon->show();

  // A nonzero unsetuplang makes changeEvent run manualRetranslateUi. It is set before the event
  // loop can deliver the translator's LanguageChange.
  unsetuplang = 1;
  connected_status = 0;
  connected_button_change();

  curpage_int = 0;
  // Page 0 is the first page shown; curpage_int is set by hand here because
  // stackedWidgetChangeIndex does not record it.
  stackedWidgetChangeIndex(0);

  showlog_timer = new QTimer(this);
  showlog_time = 0;
  connect(showlog_timer, &QTimer::timeout, this, &LoginWin::showlog_timeout);
  // The one-second tick starts at construction and runs showlog_timeout from the first second.
  showlog_timer->start(1000);
  checkconnect_timer = new QTimer(this);
  connect(checkconnect_timer, &QTimer::timeout, this, &LoginWin::checkconnect_timeout);
  stopAnswerWait = new QTimer(this);
  // Single-shot, so each start of the wait leads to at most one stoppedForReconnect.
  stopAnswerWait->setSingleShot(true);
  connect(stopAnswerWait, &QTimer::timeout, this, &LoginWin::stoppedForReconnect);
  connect(this, &LoginWin::connect_success, this, &LoginWin::on_connected_show_p2);
  connect(this, &LoginWin::connect_failed, this, &LoginWin::on_failed_show_p2);
  chk_connected_timer = new QTimer(this);
  connect(chk_connected_timer, &QTimer::timeout, this, &LoginWin::chk_connected_timeout);
  chk_pop_flag_timer = new QTimer(this);
  connect(chk_pop_flag_timer, &QTimer::timeout, this, &LoginWin::chk_popflag_timeout);

  curTunelRoute.clear();
  curPacketFilterRules.clear();
  checkPacketFilterRules_time = checkTunelRoute_time = checkNetworkStatus_time = 0;
  checkPacketFilterRules_timer = new QTimer(this);
  connect(checkPacketFilterRules_timer, &QTimer::timeout, this, &LoginWin::checkPacketFilterRules_timeout);
  checkTunelRoute_timer = new QTimer(this);
  connect(checkTunelRoute_timer, &QTimer::timeout, this, &LoginWin::checkTunelRoute_timeout);
  chk_networkStatus_timer = new QTimer(this);
  connect(chk_networkStatus_timer, &QTimer::timeout, this, &LoginWin::chk_networkStatus_timeout);

  // Fixed widths for the leading columns; the last column takes whatever width remains.
  ui->tableWidget_accessCtrl->setColumnWidth(0, 150);
  ui->tableWidget_accessCtrl->setColumnWidth(1, 100);
  ui->tableWidget_accessCtrl->setColumnWidth(2, 50);
  ui->tableWidget_accessCtrl->horizontalHeader()->setStretchLastSection(true);
  ui->tableWidget_IpRoute->setColumnWidth(0, 180);
  ui->tableWidget_IpRoute->setColumnWidth(1, 100);
  ui->tableWidget_IpRoute->horizontalHeader()->setStretchLastSection(true);

  // The language box has several currentIndexChanged connections. For these direct connections
  // they run in the order they were made: this handler first, and the title refresh connected
  // last.
  connect(ui->comboBox_language, &QComboBox::currentIndexChanged, this, &LoginWin::on_comboBoxLanguageCurrentIndexChanged);

  // Only read here; construction itself starts no login.
  automatic_login_bool = configInt("automatic_login", 0);

  addTableShadow(ui->widget_48);
  addTableShadow(ui->tableWidget_accessCtrl);
  addTableShadow(ui->tableWidget_IpRoute);

  // Must follow the timer creation above, because it hands checkconnect_timer to the connect
  // button.
  tabControlsManager();
  startUpdateChecks();
}

LoginWin::~LoginWin() {
  // Runs first, while the form and its fields still exist.
  remloginInfo();
  delete connecting_widget;
  connecting_widget = nullptr;
  delete ui;
}

void LoginWin::tabControlsManager() {
  // A package left by an earlier update: removed from the program directory without a shell.
  const QString leftover = QCoreApplication::applicationDirPath() + QStringLiteral("/update.sh");
  // QFile::remove deletes the file directly, so nothing from it is run.
  if (QFile::exists(leftover)) QFile::remove(leftover);

  // Caps the verification code field at six characters.
  ui->lineEdit_verifyCode->setMaxLength(6);
  for (QWidget* widget : {static_cast<QWidget*>(ui->lineEdit_customer), static_cast<QWidget*>(ui->lineEdit_username),
                          static_cast<QWidget*>(ui->lineEdit_password),
                          static_cast<QWidget*>(ui->lineEdit_EnterpriseID_tab2),
                          static_cast<QWidget*>(ui->lineEdit_phoneNumber), static_cast<QWidget*>(ui->comboBox),
                          static_cast<QWidget*>(ui->lineEdit_verifyCode)})
    widget->setContextMenuPolicy(Qt::NoContextMenu);

  // Must come before infoList_widget is used as a connection receiver below. A null receiver would
  // leave that connection unmade.
  ensureInfoList();

  ConnectButton* button = ui->pushButton_connect;
  button->addRelatedLineEdit(0, ui->lineEdit_password);
  button->addRelatedLineEdit(0, ui->lineEdit_username);
  button->addRelatedLineEdit(0, ui->lineEdit_customer);
  button->addRelatedLineEdit(2, ui->lineEdit_verifyCode);
  button->addRelatedLineEdit(2, ui->lineEdit_phoneNumber);
  button->addRelatedLineEdit(2, ui->lineEdit_EnterpriseID_tab2);
  ui->pushButton_sendCode->setParentCentr(ui->centralwidget);
  ui->pushButton_sendCode->setRelateLineEdit(ui->lineEdit_phoneNumber, ui->lineEdit_verifyCode, ui->lineEdit_customer,
                                             ui->lineEdit_EnterpriseID_tab2, ui->lineEdit_username, ui->comboBox);
  button->setRelated(ui->tabWidget, &connected_status, &MFA_flag, &connecting_time, checkconnect_timer, ui->label_MFA,
                     ui->comboBox);

  setlineEditTypes(ui->comboBox_language->currentIndex());
  ui->comboBox_Access_Control->setFocusPolicy(Qt::NoFocus);
  ui->comboBox_IP_Route->setFocusPolicy(Qt::NoFocus);
  ui->comboBox_language->setFocusPolicy(Qt::NoFocus);
  ui->comboBox->initListTexts(static_cast<YBEX_SPACE::LanguageType>(ui->comboBox_language->currentIndex()));
  ui->comboBox->getPtr(this, ui->widget_username_2);

  connect(ui->comboBox_language, &QComboBox::currentIndexChanged, infoList_widget, &CInfoList::changeCurrentText);
  connect(ui->label_url_pic, &CToolLabel::hideList, this, [this](int) {
    if (infoList_widget) infoList_widget->setHiddenList(false);
  });
  // Records the selected login tab's index whenever the tab changes.
  connect(ui->tabWidget, &QTabWidget::currentChanged, this,
          [this](int) { currentLoginType.store(ui->tabWidget->currentIndex()); });
  // Return in any field of either login tab signs in as Connect does.
  for (QLineEdit* field : std::initializer_list<QLineEdit*>{ui->lineEdit_customer, ui->lineEdit_username,
                                                            ui->lineEdit_password, ui->lineEdit_EnterpriseID_tab2,
                                                            ui->lineEdit_phoneNumber, ui->lineEdit_verifyCode})
    connect(field, &QLineEdit::returnPressed, this, &LoginWin::connectFromField);
  connect(button, &ConnectButton::goSig, this, &LoginWin::connectBtnClickedGoon);
  connect(button, &ConnectButton::conShow, this, &LoginWin::showBusyOverlay);
  connect(ui->comboBox_language, &QComboBox::currentIndexChanged, this, &LoginWin::setlineEditTypes);
  // Registers the map type before the string-based connection that carries HttpKeyvalMap
  // arguments.
  YBEX_SPACE::registerHttpKeyvalMap();
  connect(ui->pushButton_sendCode, SIGNAL(sigHttpReply(QString, HttpKeyvalMap)), button,
          SLOT(recvHttpReply(QString, HttpKeyvalMap)));
  connect(ui->comboBox_language, &QComboBox::currentIndexChanged, ui->comboBox, &CountryCombobox::changeListTexts);
  connect(ui->comboBox_language, &QComboBox::currentIndexChanged, this, &LoginWin::combobox_language_index_change);
  // The log upload's card lies on the about page, in the free space below the version: it says
  // that the upload runs and how it ended, and leaves the window usable meanwhile (an upload may
  // take the log service's whole time-out).
  auto* uploadCard = new UploadStatus(ui->widget_12);
  // Fixed pixel geometry inside widget_12, below the version text.
  uploadCard->setGeometry(15, 278, 360, 200);
  ErrorLogNs::UploadErrorLog::Instance()->setStatus(uploadCard);
  // The lambda captures nothing and goes through the singleton on each click, so it does not
  // depend on this window's lifetime.
  connect(ui->pushButton, &QPushButton::clicked, this, [] { ErrorLogNs::UploadErrorLog::Instance()->upload(); });
}

// The login fields' hints in a grey that reads on their white boxes (4.5:1 at least; Qt's own hint
// colour, half-transparent text, gives 4:1). Given to the fields' class rather than to each field:
// a style sheet that changes later (the customer theme's) gives a field back the palette it had
// before its sheet, which a field's own colour would not survive.
void LoginWin::readablePlaceholders() {
  // Applies to every widget of class CBasicLineEdit rather than to single fields.
  QPalette palette = QApplication::palette("CBasicLineEdit");
  palette.setColor(QPalette::PlaceholderText, QColor(0x70, 0x70, 0x70));
  QApplication::setPalette(palette, "CBasicLineEdit");
}

void LoginWin::createBusyOverlay() {
  // Created lazily on first use and sized to the central widget's rect at that moment.
  connecting_widget = new Connecting(this);
  connecting_widget->setGeometry(ui->centralwidget->rect());
  connecting_widget->setAttribute(Qt::WA_DeleteOnClose);
  ui->pushButton_connect->setRelatedCon(connecting_widget);
}

void LoginWin::showBusyOverlay() {
  if (!connecting_widget) createBusyOverlay();
  connecting_widget->show();
  // Hands the overlay to the connect button again on every show, not only when it is created.
  ui->pushButton_connect->setRelatedCon(connecting_widget);
}

void LoginWin::setlineEditTypes(int index) {
  using namespace YBEX_SPACE;
  // The names go into the connect button's tips, whose other words follow the interface language:
  // the names follow it too (the language box's items: 0 simplified, 1 traditional Chinese, 2 English).
  auto name = [index](const QString& english, const QString& simplified, const QString& traditional) {
    // Index 2 (EN) picks the English name and index 1 (CN_TC) the traditional one. Index 0, or any
    // other value, falls back to simplified.
    return index == EN ? english : index == CN_TC ? traditional : simplified;
  };
  ui->lineEdit_phoneNumber->setType(name(_mobilePhone, _mobilePhone_str, _mobilePhone_str_tc));
  ui->lineEdit_verifyCode->setType(name(_code, _code_str, _code_str_tc));
  ui->lineEdit_EnterpriseID_tab2->setType(name(_enterpriseId, _enterpriseId_str, _enterpriseId_str_tc));
  ui->lineEdit_username->setType(name(_username, _username_str, _username_str_tc));
  ui->lineEdit_password->setType(name(_password, _password_str, _password_str_tc));
  // The first tab's customer field takes the same enterprise name as the second tab's enterprise
  // field.
  ui->lineEdit_customer->setType(name(_enterpriseId, _enterpriseId_str, _enterpriseId_str_tc));
}

void LoginWin::stackedWidgetChangeIndex(int _idx) {
  ui->stackedWidget->setCurrentIndex(_idx);
  // While the busy overlay is visible, a pending reconnect uses up its flag and keeps the overlay
  // up through this one page change. Any other page change hides the overlay.
  if (connecting_widget && !connecting_widget->isHidden()) {
    if (isReConnecting)
      isReConnecting = false;
    else
      connecting_widget->hide();
  }
}

void LoginWin::showPage(int page) {
  // The only place curpage_int follows the shown page, apart from the constructor.
  curpage_int = page;
  stackedWidgetChangeIndex(page);
}

void LoginWin::openPage(int page) {
  // Only one previous page is kept. From page 1, opening 3 and then 4 and returning lands on 3,
  // and returning again stays on 3, because lstpage_int is still 3.
  lstpage_int = curpage_int;
  showPage(page);
}

void LoginWin::returnFromPage() { showPage(lstpage_int); }

void LoginWin::on_about_page_show() { openPage(3); }
void LoginWin::on_setting_page_show() { openPage(4); }

void LoginWin::combobox_language_index_change(int) {
  // The label is plain text (set in the constructor), so a controller-supplied title is shown
  // literally.
  ui->label_url_name->setText(QString::fromStdString(pop.customerTitle));
}

void LoginWin::setShadowEffect() {
  auto* effect = new QGraphicsDropShadowEffect(this);
  effect->setOffset(0, 0);
  effect->setColor(QColor(QStringLiteral("#c8c8c8")));
  // The large blur with zero offset shades all four edges of the window.
  effect->setBlurRadius(30);
  setGraphicsEffect(effect);
}

void LoginWin::on_pushButton_2_clicked() { showMinimized(); }
void LoginWin::on_pushButton_3_clicked() { showMinimized(); }

void LoginWin::mousePressEvent(QMouseEvent* event) {
  // Stores the press point in window coordinates. Presses with other buttons leave the previous
  // value.
  if (event->button() == Qt::LeftButton) clickPos = event->position().toPoint();
  // Any press on the window closes the information list while that list is enabled.
  if (infoList_widget && infoList_widget->isEnabled()) infoList_widget->hide();
}

// A null clickPos stops mouseMoveEvent from dragging.
void LoginWin::mouseReleaseEvent(QMouseEvent*) { clickPos = QPoint(0, 0); }

void LoginWin::mouseMoveEvent(QMouseEvent* event) {
  if ((event->buttons() & Qt::LeftButton) && !clickPos.isNull()) {
    // Keeps the pressed point under the cursor. A press at (10, 20) with the cursor at global
    // (500, 300) moves the window to (490, 280).
    move(event->globalPosition().toPoint() - clickPos);
    event->accept();
  }
}

void LoginWin::changeEvent(QEvent* event) {
  // Every event except LanguageChange goes to the base class. LanguageChange is handled entirely
  // here.
  if (event->type() != QEvent::LanguageChange) {
    QMainWindow::changeEvent(event);
    return;
  }
  ui->retranslateUi(this);
  // retranslateUi puts the form's own texts back; the ones that follow the window's state are set
  // again here, after it, so a language change never shows a text of the wrong state.
  ui->label_version_code->setText(tr("R ") + ver_str);
  retranslateTray();
  // Only once the constructor has set unsetuplang; a zero value skips the manual texts.
  if (unsetuplang != 0) manualRetranslateUi();
}
