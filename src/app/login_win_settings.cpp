// The settings page: transport protocol, route and access-control entries, language; the texts
// that follow the window's state after a language change.
#include <QCoreApplication>

#include "app/custom_style_manager.h"
#include "app/login_form.h"
#include "app/login_win.h"
#include "dataplane/base/config.h"

namespace {

struct LanguageSetting {
  const char* key;
  const char* file;
  int code;
};

LanguageSetting languageAt(int index) {
  if (index == 0) return {"zh_cn", ":/lang/Chinese.qm", 1};
  if (index == 2) return {"en_uk", ":/lang/English.qm", 2};
  return {"zh_tc", ":/lang/Translation_zh_Hant.qm", 3};
}

void storeText(const char* key, const char* value) { setConfigItem(key, const_cast<char*>(value), 0, 1); }
void storeInt(const char* key, int value) { setConfigItem(key, &value, 1, 1); }

}  // namespace

void LoginWin::markSettingsNote() {
  ui->label_warning_txt->setStyleSheet("color: rgb(204,0,0); font: 12px \"Microsoft YaHei UI\";");
}

void LoginWin::on_radioButton_tcp_clicked() {
  storeText("transport_protocol", "tcp");
  markSettingsNote();
}

void LoginWin::on_radioButton_udp_clicked() {
  storeText("transport_protocol", "udp");
  markSettingsNote();
}

void LoginWin::comboBox_IP_Route_currentIndexChanged(int index) { storeInt("enable_route", index == 0 ? 1 : 0); }

void LoginWin::comboBox_Access_Control_currentIndexChanged(int index) { storeInt("enable_acl", index == 0 ? 1 : 0); }

void LoginWin::on_comboBoxLanguageCurrentIndexChanged(int index) {
  if (unsetuplang == 0) return;
  const LanguageSetting language = languageAt(index);
  storeText("language", language.key);
  // Taken out first: the English translation is empty, and installing an empty translation
  // announces no language change, so the texts would stay in the language left.
  QCoreApplication::removeTranslator(&m);
  if (m.load(QString::fromLatin1(language.file))) QCoreApplication::installTranslator(&m);
  manualRetranslateUi();
  unsetuplang = language.code;
  markSettingsNote();
}

void LoginWin::manualRetranslateUi() {
  auto text = [](const char* source) { return QCoreApplication::translate("LoginWin", source); };
  if (connected_status == 0) {
    ui->label_status->setText(text("Disconnected"));
    ui->pushButton_connect_p2->setText(text("Reconnect"));
  } else if (connected_status == 2) {
    ui->label_status->setText(text("Connected"));
    ui->pushButton_connect_p2->setText(text("Disconnect"));
  } else {
    // Connecting: the connected page keeps the state it showed, in the new language.
    const bool failedShown = ui->widget_status_pic->property("failed").toBool();
    ui->label_status->setText(text(failedShown ? "Disconnected" : "Connected"));
    ui->pushButton_connect_p2->setText(text(failedShown ? "Reconnect" : "Disconnect"));
  }
  ui->label_MFA->setText(text(MFA_flag != 0 ? "Enabled" : "Disabled"));
  ui->label_acceleration->setText(text(pop_flag != 0 ? "Enabled" : "Disabled"));
  ui->label_2->setText(text("Jq YBEX"));
  ui->label_19->setText(text("Jq YBEX"));
  custom_style_manager::text_change(ui);
  // A country's name follows the language like the page's other texts.
  if (locationShown) ui->label_position->setText(locationText());
}
