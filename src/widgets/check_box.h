// The remember-login box bound to the setting "v_remlogin".
#pragma once

#include <QCheckBox>

class QLineEdit;

class CheckBox : public QCheckBox {
  Q_OBJECT

 public:
  explicit CheckBox(QWidget* parent = nullptr);

 public slots:
  void setLocalRemState(int state);

 private:
  QLineEdit* phoneNumber = nullptr;
  QLineEdit* enterprise = nullptr;
  int bo_remlogin = 0;
};
