#include "widgets/no_update.h"

#include "ui_no_update.h"

CNoUpdate::CNoUpdate(QWidget* parent) : QWidget(parent), ui(new Ui::CNoUpdate) { ui->setupUi(this); }

CNoUpdate::~CNoUpdate() { delete ui; }

void CNoUpdate::on_pushButton_update_tip_clicked() { close(); }
