// The notice the version button shows when no newer version is known: "up to date" after a check
// that the update host answered, otherwise that the check could not be made.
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

  // No check has been answered: the notice says that the check could not be made.
  void showCheckNotMade();
  QString noticeText() const;

 private slots:
  void on_pushButton_update_tip_clicked();

 private:
  Ui::CNoUpdate* ui;
};
