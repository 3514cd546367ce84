// The customer theme of the main window: which theme is active, the restyling of the form for it,
// the title and welcome texts, the login logo and the tray icons.
#pragma once

#include <map>
#include <string>

#include <QIcon>
#include <QObject>
#include <QString>

namespace Ui {
class LoginWin;
}

class custom_style_manager : public QObject {
  Q_OBJECT

 public:
  explicit custom_style_manager(QObject* parent = nullptr) : QObject(parent) {}
  ~custom_style_manager() override = default;

  // Applies the customer theme when the password tab's enterprise ID holds the customer word, or
  // when it is empty and the SMS tab's ID holds it. Never returns to the default theme.
  // Whether these enterprise IDs select the customer theme (the word, case-sensitive, anywhere).
  static bool customer_theme_applies(const QString& customer, const QString& tab2_customer);
  static void qss_change(Ui::LoginWin* ui, QString customer, QString tab2_customer);
  static void marbeck_qss(Ui::LoginWin* ui);
  // The product title and welcome texts of the active theme.
  static void text_change(Ui::LoginWin* ui);
  static void marbeck_textchange(Ui::LoginWin* ui);
  static QString login_logo();
  static QIcon icon();
  static QIcon disable_icon();
  static QString custom_name() { return current_custom_name; }

 private:
  static QString current_custom_name;
  std::map<std::string, QString> custom_qss;
};
