/*
 * Fills the login-location notice once, at construction, from pop's last-login fields (place and
 * time) and the system's product name. The close button hides the shade the owner set, then closes
 * the notice. The text getters read back what the labels show.
 */
#include "widgets/location.h"

#include <QSysInfo>

#include "control/tolvar_interface.h"
#include "ui_location.h"

CLocation::CLocation(QWidget* parent) : QWidget(parent), ui(new Ui::CLocation) {
  ui->setupUi(this);
  const QString province = QString::fromStdString(pop.last_province);
  const QString city = QString::fromStdString(pop.last_city);
  QString place;
  // For CN, a province equal to its city shows once ("A"/"A" gives "A", "A"/"B" gives "A B"); any
  // other country shows its country name.
  if (pop.last_countryCode == "CN")
    place = province == city ? province : province + QLatin1Char(' ') + city;
  else
    place = QString::fromStdString(pop.last_country);
  ui->label_location_text->setText(place);
  ui->label_time_text->setText(QString::fromStdString(pop.last_time));
  ui->label_device_text->setText(QSysInfo::prettyProductName());
}

CLocation::~CLocation() { delete ui; }

void CLocation::on_pushButton_notification_clicked() {
  if (shade) shade->hide();
  close();
}

QString CLocation::timeText() const { return ui->label_time_text->text(); }
QString CLocation::deviceText() const { return ui->label_device_text->text(); }
QString CLocation::locationText() const { return ui->label_location_text->text(); }
