#include "widgets/no_update.h"

#include "ui_no_update.h"

CNoUpdate::CNoUpdate(QWidget* parent) : QWidget(parent), ui(new Ui::CNoUpdate) { ui->setupUi(this); }

CNoUpdate::~CNoUpdate() { delete ui; }

void CNoUpdate::showChecking() { ui->label_18->setText(tr("Checking for updates……")); }

void CNoUpdate::showUpToDate() { ui->label_18->setText(tr("You software is up to date!")); }

void CNoUpdate::showCheckNotMade() {
  // The longer text wraps inside the card, which grows in height to hold it (its picture stretched
  // with it) but keeps its width.
  ui->widget_27->setFixedWidth(ui->widget_27->minimumWidth());
  ui->widget_27->setStyleSheet(QStringLiteral("#widget_27{border-image: url(:/images/260x160.png);}"));
  const QMargins margins = ui->verticalLayout_27->contentsMargins();
  ui->verticalLayout_27->setContentsMargins(24, margins.top(), 24, margins.bottom());
  ui->label_18->setWordWrap(true);
  ui->label_18->setText(tr("The check for updates could not be made. Please try again later."));
}

QString CNoUpdate::noticeText() const { return ui->label_18->text(); }

void CNoUpdate::on_pushButton_update_tip_clicked() { close(); }
