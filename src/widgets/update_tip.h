// The update offer the version button shows when a newer version is known.
#pragma once

#include <QWidget>

namespace Ui {
class CUpdateTip;
}

class CUpdateTip : public QWidget {
  Q_OBJECT

 public:
  explicit CUpdateTip(QWidget* parent);
  ~CUpdateTip() override;

 signals:
  void do_update();

 private slots:
  void on_pushButton_update_clicked();
  void on_toolButton_close_p8_clicked();

 private:
  Ui::CUpdateTip* ui;
};
