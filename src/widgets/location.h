// The security notice shown when the account's login location has changed: when, from which
// device and from where the last login was.
#pragma once

#include <QWidget>

namespace Ui {
class CLocation;
}

class CLocation : public QWidget {
  Q_OBJECT

 public:
  explicit CLocation(QWidget* parent = nullptr);
  ~CLocation() override;

  // The window's dimming overlay, hidden with the notice.
  void setShade(QWidget* shade) { this->shade = shade; }
  QString timeText() const;
  QString deviceText() const;
  QString locationText() const;

 private slots:
  void on_pushButton_notification_clicked();

 private:
  QWidget* shade = nullptr;
  Ui::CLocation* ui;
};
