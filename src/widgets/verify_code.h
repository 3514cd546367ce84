// The second-factor panel: the user picks the authenticator app or an SMS code and types (or
// pastes) six digits; the complete code goes to the engine (message 1005).
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

class QLineEdit;
class QRegularExpressionValidator;
class Connecting;

namespace Ui {
class CVerifyCode;
}

class CVerifyCode : public QWidget {
  Q_OBJECT

 public:
  CVerifyCode(QString custom_name, QWidget* parent = nullptr);
  ~CVerifyCode() override;

  void setConnectWidget(Connecting* widget) { m_connect = widget; }
  void change_qss(QString custom_name);

  // The six boxes, 1 to 6 (for the window and the tests).
  QLineEdit* box(int number) const;

 signals:
  void verify(QString type);

 public slots:
  void comboxIndexChangeEvent(int index);

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private slots:
  void on_toolButton_close_p7_clicked();

 private:
  int focusedBox() const;
  void focusBox(int number);
  void focusFirstEmptyBox();
  bool codeComplete() const;
  void pasteCode(const QString& text, int into);
  void sendIfComplete();
  void sendCode();

  Ui::CVerifyCode* ui;
  QString ps2_str;
  QRegularExpressionValidator* latitude = nullptr;
  QPointer<Connecting> m_connect;
  bool is_verify_code = false;
  bool sent = false;  // the code went to the engine; the panel is closing
};
