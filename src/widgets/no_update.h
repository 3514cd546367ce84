// The "up to date" notice the version button shows when no newer version is known.
#pragma once

#include <QWidget>

namespace Ui {
class CNoUpdate;
}

class CNoUpdate : public QWidget {
  Q_OBJECT

 public:
  explicit CNoUpdate(QWidget* parent);
  ~CNoUpdate() override;

 private slots:
  void on_pushButton_update_tip_clicked();

 private:
  Ui::CNoUpdate* ui;
};
