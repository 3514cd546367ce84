// The connected page and the route, access-control and network-status pages.
#include <QBuffer>
#include <QByteArray>
#include <QDateTime>
#include <QImageReader>
#include <QPixmap>
#include <QStyle>
#include <QTableWidget>
#include <QTimer>

#include "app/custom_style_manager.h"
#include "app/login_form.h"
#include "app/login_win.h"
#include "app/status_texts.h"
#include "control/app_acceleration.h"
#include "control/tolvar_interface.h"
#include "dataplane/connection/heartbeat.h"
#include "dataplane/routes/tunnel_routes.h"
#include "widgets/country_strings.h"
#include "widgets/info_list.h"
#include "widgets/location.h"

namespace {

const char* const kActive = "color:#6bc839;";
const char* const kInactive = "color:#AAAAAA;";
const char* const kFailed = "color:#cb5b5b;";
// show_logo_name decodes the controller's logo only when the style manager's login logo is this
// sample picture; any other logo is loaded from its own path.
const QString kSampleLogo = QStringLiteral(":/images/logo_sample.png");

// Bounds on the controller's logo: its Base64 text and the picture it decodes to.
constexpr qsizetype kMaxLogoBase64 = 2 * 1024 * 1024;
// Checked against width times height from the picture's header: 2048×2048 = 4,194,304 pixels
// passes, while 2049×2048 is refused before any decoding.
constexpr qint64 kMaxLogoPixels = 2048LL * 2048LL;

// A nonzero flag shows "Enabled" in green; zero shows "Disabled", greyed and disabled.
void showFlag(QLabel* label, int on) {
  label->setText(on ? LoginWin::tr("Enabled") : LoginWin::tr("Disabled"));
  label->setEnabled(on != 0);
  label->setStyleSheet(on ? kActive : kInactive);
}

// The controller's logo, or a null pixmap when it is too large or no picture.
QPixmap decodeLogo(const std::string& base64) {
  // The text's length is checked before Base64 decoding, so text over 2 MiB is never decoded.
  if (static_cast<qsizetype>(base64.size()) > kMaxLogoBase64) return {};
  QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(base64));
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // size() reads only the header, so the pixel bound is applied before read() builds the image. An
  // invalid size, from an unknown format or an unreadable header, gives a null pixmap.
  const QSize size = reader.size();
  if (!size.isValid() || static_cast<qint64>(size.width()) * size.height() > kMaxLogoPixels) return {};
  const QImage image = reader.read();
  return image.isNull() ? QPixmap() : QPixmap::fromImage(image);
}

}  // namespace

// connected_time counts minutes: the first label shows whole hours and the other the rest. For
// example, 125 shows "02" and "05".
void LoginWin::showDuration() {
  ui->label_working_hours_01->setText(QString::asprintf("%02d", connected_time / 60));
  ui->label_working_hours_03->setText(QString::asprintf("%02d", connected_time % 60));
}

void LoginWin::on_connected_show_p2() {
  if (checkconnect_timer) checkconnect_timer->stop();
  // Splitting at the space yields the date and the time. value() gives an empty string if a part
  // is absent.
  const QStringList now = QDateTime::currentDateTime().toString("yy-MM-dd hh:mm:ss").split(QLatin1Char(' '));
  connect_date_str = now.value(0);
  connect_time_str = now.value(1);
  ui->label_connect_date->setText(connect_date_str);
  ui->label_connect_time->setText(connect_time_str);
  pop_flag = get_pop_enable_flag();
  showFlag(ui->label_acceleration, pop_flag);
  showFlag(ui->label_MFA, MFA_flag);
  ui->label_status->setText(tr("Connected"));
  ui->label_status->setStyleSheet(kActive);
  showStatusPicture(false);
  ui->pushButton_connect_p2->setText(tr("Disconnect"));
  showPage(2);
  // The attempt has come to its end: its busy overlay goes, also after a reconnect.
  isReConnecting = false;
  if (connecting_widget) connecting_widget->hide();
  show_logo_name();
  // Shows the present place and returns 1 when it differs from the previous login's place.
  const int moved = location_judge();
  // The acceleration flag is read again every 5 s. The duration restarts at zero and grows by one
  // each minute.
  chk_pop_flag_timer->start(5000);
  connected_time = 0;
  chk_connected_timer->start(60000);
  showDuration();

  // The shade is toggled: if hidden, it is sized to the central widget and shown; if already
  // shown, it is hidden. The notice is given the shade and deletes itself on close.
  if (moved == 1) {
    auto* notice = new CLocation(this);
    if (shade->isHidden()) {
      shade->setGeometry(ui->centralwidget->rect());
      shade->show();
    } else {
      shade->hide();
    }
    notice->setShade(shade);
    notice->setGeometry(ui->centralwidget->rect());
    notice->setAttribute(Qt::WA_DeleteOnClose);
    notice->show();
  }
}

void LoginWin::on_failed_show_p2() {
  ui->label_status->setText(tr("Disconnected"));
  ui->label_status->setStyleSheet(kFailed);
  showStatusPicture(true);
  ui->pushButton_connect_p2->setText(tr("Reconnect"));
  // The duration stays at what the connection had.
  chk_connected_timer->stop();
}

// The status picture shows the failure by the connection's state, not by the widget's enabled
// state alone: a window greyed while it quits keeps the picture of its connection.
void LoginWin::showStatusPicture(bool failed) {
  // Setting the "failed" property alone does not restyle the widget. Unpolish and polish make the
  // style sheet evaluate its property selectors again.
  QWidget* picture = ui->widget_status_pic;
  picture->setEnabled(!failed);
  picture->setProperty("failed", failed);
  picture->style()->unpolish(picture);
  picture->style()->polish(picture);
  picture->update();
}

// Ticks every 60 s, so each tick adds one minute to the shown duration.
void LoginWin::chk_connected_timeout() {
  ++connected_time;
  showDuration();
}

void LoginWin::chk_popflag_timeout() {
  pop_flag = get_pop_enable_flag();
  showFlag(ui->label_acceleration, pop_flag);
}

void LoginWin::show_logo_name() {
  // The enterprise's title as plain text: it comes from the controller.
  ui->label_url_name->setTextFormat(Qt::PlainText);
  if (!pop.customerTitle.empty()) ui->label_url_name->setText(QString::fromStdString(pop.customerTitle));
  const QString logo = custom_style_manager::login_logo();
  // If the picture fails to load, the label keeps the pixmap it had.
  if (logo != kSampleLogo || pop.customerLogo.empty()) {
    QPixmap picture;
    if (picture.load(logo)) ui->label_url_pic->setPixmap(picture);
    return;
  }
  QPixmap picture = decodeLogo(pop.customerLogo);
  // A picture of 400×200 becomes 100×50. A null pixmap, from a logo too large or not a picture,
  // clears the label.
  if (!picture.isNull()) picture = picture.scaled(100, 100, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  ui->label_url_pic->setAlignment(Qt::AlignCenter);
  ui->label_url_pic->setPixmap(picture);
}

// The present place as the connected page shows it: a country's name in the window's language
// (the language box: 0 simplified Chinese, 1 traditional Chinese, 2 English), or for China the
// province and city.
QString LoginWin::locationText() const {
  // A code other than CN is looked up by its A3 text. A code not in the table is shown as it
  // stands.
  QString text = QString::fromStdString(pop.cur_countryCode);
  if (pop.cur_countryCode != "CN") {
    for (const country_strings_t& row : country_strings) {
      if (text == QLatin1String(row.A3)) {
        const int language = ui->comboBox_language->currentIndex();
        text = language == 0 ? row.A1 : language == 1 ? row.A4 : row.A2;
        break;
      }
    }
    return text;
  }
  const QString province = QString::fromStdString(pop.cur_province);
  const QString city = QString::fromStdString(pop.cur_city);
  if (province == QString::fromUtf8("香港") || province == QString::fromUtf8("台湾") ||
      province == QString::fromUtf8("澳门"))
    return QString::fromStdString(pop.cur_country) + QLatin1Char(' ') + province;
  // When province and city are the same text, it is shown once.
  if (province == city) return province;
  return province + QLatin1Char(' ') + city;
}

int LoginWin::location_judge() {
  ui->label_position->setText(locationText());
  locationShown = true;
  const std::string present = pop.cur_country + pop.cur_province + pop.cur_city + pop.cur_county;
  const std::string previous = pop.last_country + pop.last_province + pop.last_city + pop.last_county;
  // An empty previous place, as at the first login, never counts as moved. Otherwise any
  // difference in the four joined fields gives 1.
  return !previous.empty() && previous != present ? 1 : 0;
}

void LoginWin::on_route_page_show() {
  openPage(5);
  curTunelRoute.clear();
  // The routes are read and shown at once. The timer then refreshes them while the page is open,
  // until its return button stops it.
  get_currentRouteVector(curTunelRoute);
  showTunelRoute();
  checkTunelRoute_time = 0;
  checkTunelRoute_timer->start(5000);
}

void LoginWin::on_acl_page_show() {
  openPage(6);
  curPacketFilterRules.clear();
  get_curpacketFilterRuleVector(curPacketFilterRules);
  showPacketFilterRules();
  checkPacketFilterRules_time = 0;
  checkPacketFilterRules_timer->start(5000);
}

// The first tick comes after 5 s with the counter at zero, so it queries at once. After that it
// queries every fifth tick, 25 s apart.
void LoginWin::on_networkstatus_page_show() {
  openPage(7);
  checkNetworkStatus_time = 0;
  chk_networkStatus_timer->start(5000);
}

void LoginWin::showTunelRoute() {
  QTableWidget* table = ui->tableWidget_IpRoute;
  table->clearContents();
  // The row count is set for every route first. Each duplicate then removes the last row. For
  // example, three routes where the second repeats the first leave two rows, and the third route
  // is written to row 1.
  table->setRowCount(static_cast<int>(curTunelRoute.size()));
  int row = 0;
  for (const TunnelRoute& route : curTunelRoute) {
    const QString text = routeText(route);
    // MatchFixedString compares whole cell texts without regard to case, in both columns of every
    // row already filled.
    if (!table->findItems(text, Qt::MatchFixedString).isEmpty()) {
      table->removeRow(table->rowCount() - 1);
      continue;
    }
    for (int column = 0; column < 2; ++column) {
      QTableWidgetItem* item = table->item(row, column);
      if (!item) {
        item = new QTableWidgetItem;
        table->setItem(row, column, item);
      }
      item->setText(column == 0 ? text : tr("Jq Networks PE"));
    }
    ++row;
  }
}

void LoginWin::showPacketFilterRules() {
  QTableWidget* table = ui->tableWidget_accessCtrl;
  table->clearContents();
  // Every row is removed before rebuilding, so the table ends with exactly one row per rule.
  for (int rows = table->rowCount(); rows > 0; --rows) table->removeRow(0);
  int row = 0;
  for (const PacketFilterRule2& rule : curPacketFilterRules) {
    table->insertRow(row);
    table->setItem(row, 0, new QTableWidgetItem(ruleCidrText(rule)));
    table->setItem(row, 1, new QTableWidgetItem(protocolName(rule.transportProtocol)));
    // The port cell is filled only when portCellText gives a value; otherwise that cell stays
    // empty.
    if (const auto port = portCellText(rule)) table->setItem(row, 2, new QTableWidgetItem(*port));
    ++row;
  }
}

void LoginWin::checkTunelRoute_timeout() {
  // With the counter reset to zero when the page opens, refreshes fall on the first tick and then
  // every tenth. That is 5 s, 55 s and 105 s after opening.
  if (checkTunelRoute_time % 10 == 0) {
    curTunelRoute.clear();
    get_currentRouteVector(curTunelRoute);
    showTunelRoute();
  }
  ++checkTunelRoute_time;
}

void LoginWin::checkPacketFilterRules_timeout() {
  if (checkPacketFilterRules_time % 10 == 0) {
    curPacketFilterRules.clear();
    get_curpacketFilterRuleVector(curPacketFilterRules);
    showPacketFilterRules();
  }
  ++checkPacketFilterRules_time;
}

void LoginWin::chk_networkStatus_timeout() {
  // While not connected, the labels are cleared and the counter does not advance. The next
  // connected tick therefore queries at once only if the counter sits on a multiple of 5.
  if (connected_status != 2) {
    ui->label_latency->clear();
    ui->label_loss->clear();
    return;
  }
  if (checkNetworkStatus_time % 5 == 0) {
    int latency = -1;
    float loss = 0;
    get_network_status(&latency, &loss);
    ui->label_latency->setText(latencyText(latency));
    ui->label_loss->setText(lossText(latency, loss));
  }
  ++checkNetworkStatus_time;
}

void LoginWin::ensureInfoList() {
  // The list is built once, hidden and sized to the central widget. Its page signals are connected
  // here, and both information buttons then show the same widget.
  if (infoList_widget) return;
  infoList_widget = new CInfoList(custom_style_manager::custom_name(), this);
  infoList_widget->hide();
  infoList_widget->setHiddenList(true);
  infoList_widget->setGeometry(ui->centralwidget->rect());
  connect(infoList_widget, &CInfoList::page_netStatusSignal, this, &LoginWin::on_networkstatus_page_show);
  connect(infoList_widget, &CInfoList::page_routeSignal, this, &LoginWin::on_route_page_show);
  connect(infoList_widget, &CInfoList::page_aclSignal, this, &LoginWin::on_acl_page_show);
  connect(infoList_widget, &CInfoList::page_settingSignal, this, &LoginWin::on_setting_page_show);
  connect(infoList_widget, &CInfoList::page_aboutSignal, this, &LoginWin::on_about_page_show);
}

void LoginWin::on_pushButton_info_clicked() {
  ensureInfoList();
  infoList_widget->show();
  infoList_widget->raise();
}

void LoginWin::on_pushButton_info_p2_clicked() {
  ensureInfoList();
  infoList_widget->show();
  infoList_widget->raise();
}

void LoginWin::on_toolButton_close_p3_clicked() { hide(); }
void LoginWin::on_toolButton_close_p4_clicked() { hide(); }
void LoginWin::on_toolButton_close_p5_clicked() { hide(); }
void LoginWin::on_toolButton_close_p6_clicked() { hide(); }
void LoginWin::on_toolButton_close_p7_clicked() { hide(); }
void LoginWin::on_pushButton_return_p3_clicked() { returnFromPage(); }
void LoginWin::on_pushButton_return_p4_clicked() { returnFromPage(); }

void LoginWin::on_pushButton_return_p5_clicked() {
  returnFromPage();
  // Pages 5, 6 and 7 each run a refresh timer that would otherwise keep polling after leaving.
  // Pages 3 and 4 have none.
  checkTunelRoute_timer->stop();
}

void LoginWin::on_pushButton_return_p6_clicked() {
  returnFromPage();
  checkPacketFilterRules_timer->stop();
}

void LoginWin::on_pushButton_return_p7_clicked() {
  returnFromPage();
  chk_networkStatus_timer->stop();
}
