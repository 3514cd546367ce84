// The notice the version button shows while it asks the update host, and then when no newer version
// is known: "up to date" after a check that the update host answered, otherwise that the check could
// not be made.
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

  // The check runs: the notice says so until its end.
  void showChecking();
  // The update host answered: no newer version.
  void showUpToDate();
  // No check has been answered: the notice says that the check could not be made.
  void showCheckNotMade();
  QString noticeText() const;

 private slots:
  void on_pushButton_update_tip_clicked();

 private:
  Ui::CNoUpdate* ui;
};
