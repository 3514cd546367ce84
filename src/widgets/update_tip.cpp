/*
 * Wraps the update offer's form: the update button emits do_update and then closes the tip, while
 * the close button only closes it.
 */
#include "widgets/update_tip.h"

#include "ui_update_tip.h"

CUpdateTip::CUpdateTip(QWidget* parent) : QWidget(parent), ui(new Ui::CUpdateTip) { ui->setupUi(this); }

CUpdateTip::~CUpdateTip() { delete ui; }

void CUpdateTip::on_pushButton_update_clicked() {
  emit do_update();
  close();
}

void CUpdateTip::on_toolButton_close_p8_clicked() { close(); }
