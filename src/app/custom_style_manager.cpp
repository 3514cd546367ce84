/*
 * Restyles the login window for one customer theme and answers which texts, logo and icons go with
 * the active theme. qss_change is the only place that records the theme in current_custom_name.
 * text_change, login_logo, icon and disable_icon read that name through customerTheme, so they
 * give the default texts and images until qss_change has applied the customer theme. Nothing here
 * clears the name or the style sheets afterwards, so the theme stays for the rest of the run.
 */
#include "app/custom_style_manager.h"

#include <QCoreApplication>

#include "app/login_form.h"

// Empty at start; only qss_change sets it to the customer word.
QString custom_style_manager::current_custom_name;

namespace {

const QString kCustomerWord = QStringLiteral("marbeck");

// True when the stored name contains the word, compared case-sensitively.
bool customerTheme() { return custom_style_manager::custom_name().contains(kCustomerWord); }

// QSize() registers the file for any size, in the Normal mode and Off state only.
QIcon iconOf(const QString& file) {
  QIcon icon;
  icon.addFile(file, QSize(), QIcon::Normal, QIcon::Off);
  return icon;
}

// Example: ("QToolButton", ":/x.png") yields a rule for every QToolButton showing x.png, with a
// transparent 2 px border and a transparent background, so only the image shows.
QString imageButton(const char* cls, const char* image) {
  return QStringLiteral("%1{image: url(%2); border: 2px solid transparent; background: transparent;}")
      .arg(QLatin1String(cls), QLatin1String(image));
}

// Shared by both welcome labels so they look the same.
const char* const kWelcomeFont =
    "font-family: PingFangSC; font-weight: 500; font-size: 28px; color: #000000; font-style: normal;"
    " text-decoration: none; text-align: left;";

}  // namespace

bool custom_style_manager::customer_theme_applies(const QString& customer, const QString& tab2_customer) {
  // A non-empty password-tab ID decides alone: "acme" gives false even when the SMS-tab ID holds
  // the word. Only an empty password-tab ID lets the SMS-tab ID decide.
  return customer.contains(kCustomerWord) || (customer.isEmpty() && tab2_customer.contains(kCustomerWord));
}

void custom_style_manager::qss_change(Ui::LoginWin* ui, QString customer, QString tab2_customer) {
  if (!customer_theme_applies(customer, tab2_customer)) return;
  marbeck_qss(ui);
  // Storing the word is what makes customerTheme true for the later text, logo and icon calls.
  current_custom_name = kCustomerWord;
}

void custom_style_manager::marbeck_qss(Ui::LoginWin* ui) {
  // Each setStyleSheet below replaces the widget's whole previous sheet, including one set in the
  // form file, and nothing here restores it.
  ui->label_url_pic->setFixedHeight(100);
  ui->page_1->setStyleSheet(
      "#page_1{border-image: url(:/images/marbeck_background_radio.png); border-radius: 10px;}");
  ui->page_2->setStyleSheet(
      "#page_2{border-image: url(:/images/marbeck_page3_background.png); border-radius: 10px;}");
  ui->pushButton_3->setStyleSheet(imageButton("QPushButton", ":/images/marbeck_small.png"));
  ui->pushButton_2->setStyleSheet(imageButton("QPushButton", ":/images/marbeck_small.png"));
  ui->widget_19->setFixedWidth(129);
  ui->widget_19->setStyleSheet("image: url(:/images/marbeck_logo_bigger.png);");
  ui->label_7->setStyleSheet(kWelcomeFont);
  ui->label_9->setStyleSheet(kWelcomeFont);
  ui->pushButton_info->setStyleSheet(imageButton("QPushButton", ":/images/marbeck_infolist.png"));
  // The sheet goes on the tab bar, not the tab widget. The middle tab is drawn 2 px wide and 30 px
  // high with a grey rounded background, a divider between the first and last tabs, and the
  // selected tab turns black and bold.
  ui->tabWidget->tabBar()->setStyleSheet(
      "QTabBar::tab{border: none; color: rgb(120, 100, 111);}\n"
      "QTabBar::tab:first{font: 8pt \"Microsoft YaHei UI\"; margin-top: 5px; margin-right: 1px; margin-left: 2px;}\n"
      "QTabBar::tab:middle{min-width: 2px; max-width: 2px; min-height: 30px; max-height: 30px; padding: 0px;"
      " background: rgb(221,221,221); border-radius: 2px; margin-top: 14px;}\n"
      "QTabBar::tab:last{font: 8pt \"Microsoft YaHei UI\"; border-color: #C2C7CB; margin-top: 5px;"
      " margin-right: 1px;}\n"
      "QTabBar::tab:selected{color: #000000; font-weight: bold; font: 9pt \"Microsoft YaHei UI\";}");
  // One caption style shared by three labels; smsCaption below differs only in its weight, 400.
  const QString loginCaption = "color: #000000; font: 500 16px \"Microsoft YaHei UI\";";
  ui->label_5->setStyleSheet(loginCaption);
  ui->label_3->setStyleSheet(loginCaption);
  ui->label_4->setStyleSheet(loginCaption);
  // The unchecked box keeps the shared check image; only the checked state uses a theme image.
  ui->checkBox_rember->setStyleSheet(
      "QCheckBox{color: #000000; font: 400 12px \"Microsoft YaHei UI\";}\n"
      "QCheckBox::indicator:unchecked{image: url(:/images/check.png);}\n"
      "QCheckBox::indicator:checked{image: url(:/images/marbeck_ok.png);}");
  const QString smsCaption = "color: #000000; font: 400 16px \"Microsoft YaHei UI\";";
  ui->label_EnterpriseID_2->setStyleSheet(smsCaption);
  ui->label_20->setStyleSheet(smsCaption);
  ui->label_21->setStyleSheet(smsCaption);
  // The disabled state greys the text and border, so the button looks inactive while it can't be
  // pressed.
  ui->pushButton_sendCode->setStyleSheet(
      "QPushButton{font: 8pt \"Microsoft YaHei UI\"; border-radius: 8px; background-color: #FFFFFF;"
      " border: 1px solid #AAAAAA;}\n"
      "QPushButton:hover{color: #b8b8b8; border-color: #b8b8b8; text-decoration: underline;}\n"
      "QPushButton:disabled{font: 8pt \"Microsoft YaHei UI\"; background-color: white; color: rgb(180, 180, 180);"
      " border-color: rgb(180, 180, 180);}");
  // Hover and pressed share one darker shade, and the disabled state uses a darker one still.
  ui->pushButton_connect->setStyleSheet(
      "QPushButton{font: 700 16px \"Microsoft YaHei UI\"; color: #000000; border: none; border-radius: 5px;"
      " background-color: #60E7D3;}\n"
      "QPushButton:hover, QPushButton:pressed{background-color: #6dcfbf;}\n"
      "QPushButton:disabled{background-color: #4b8f84;}");
  // The sheet also styles the drop-down list and its vertical scroll bar, which open as separate
  // widgets. Each item is 24 px high with a rule below it.
  ui->comboBox->setStyleSheet(
      "QComboBox{font: 9pt \"Microsoft YaHei UI\"; background: white; border: none; padding-left: 4px;"
      " padding-right: 8px;}\n"
      "QComboBox::drop-down{subcontrol-position: center right; margin-right: 10px; border: none;}\n"
      "QComboBox::down-arrow{width: 16px; height: 16px; image: url(:/images/combox_down.png);}\n"
      "QScrollBar:vertical{width: 8px; background: transparent;}\n"
      "QScrollBar::handle:vertical{background: rgb(166, 166, 166);}\n"
      "QComboBox QAbstractItemView{color: #4A538A; border: 1px solid rgb(218, 224, 246);"
      " gridline-color: rgb(218, 224, 246); background: white; border-top-left-radius: 20px;"
      " border-top-right-radius: 20px; padding: 12px 8px 12px 8px; font: 9pt \"Microsoft YaHei UI\";}\n"
      "QComboBox QAbstractItemView::item:hover{background: rgba(96, 231, 211, 0.1); color: #FFFFF0;}\n"
      "QComboBox QAbstractItemView::item:selected{background: rgba(96, 231, 211, 0.1); color: #000000;}\n"
      "QComboBox QAbstractItemView::item{height: 24px; padding-top: 10px;"
      " border-bottom: 1px solid rgb(218, 224, 246);}");
  // One close button is a QPushButton and the other a QToolButton, so each gets the class its
  // selector must match.
  ui->pushButton_close->setStyleSheet(imageButton("QPushButton", ":/images/marbeck_close.png"));
  ui->toolButton_close_p2->setStyleSheet(imageButton("QToolButton", ":/images/marbeck_close.png"));
  ui->label_19->setStyleSheet("color: #000000; font: 16px \"Microsoft YaHei UI\";");
  ui->pushButton_info_p2->setStyleSheet(imageButton("QPushButton", ":/images/marbeck_infolist.png"));
  ui->widget_position_pic->setStyleSheet("image: url(:/images/marbeck_pos.png);");
  ui->label_position->setStyleSheet("color: #01938D; font: 12px \"Microsoft YaHei UI\";");
  ui->label_url_name->setStyleSheet("color: #000000; font: 400 14px \"Microsoft YaHei UI\";");
  ui->widget_65->setStyleSheet("image: url(:/images/marbeck_connect_time.png);");
  ui->widget_67->setStyleSheet("image: url(:/images/marbeck_connect_times.png);");
  ui->widget_69->setStyleSheet("image: url(:/images/marbeck_authentication.png);");
  ui->widget_71->setStyleSheet("image: url(:/images/marbeck_speed.png);");
}

void custom_style_manager::text_change(Ui::LoginWin* ui) {
  // Depends on qss_change having run first; before that, the default texts are used even for the
  // customer's IDs.
  if (customerTheme()) {
    marbeck_textchange(ui);
    return;
  }
  // These go through tr, so a loaded translation can replace them.
  ui->label_2->setText(tr("Jq YBEX"));
  ui->label_9->setText(tr("Welcome to Jq YBEX!"));
  ui->label_19->setText(tr("Jq YBEX"));
}

void custom_style_manager::marbeck_textchange(Ui::LoginWin* ui) {
  // Under the customer theme label_2 is emptied rather than retitled. The label_19 text bypasses
  // tr, so it is never translated.
  ui->label_2->clear();
  ui->label_9->setText(tr("Welcome to MRBCN YBEX!"));
  ui->label_19->setText(QStringLiteral("MRBCN YBEX"));
}

QString custom_style_manager::login_logo() {
  // Chosen from the stored theme at call time, so a caller that fetched the logo before qss_change
  // keeps the default one.
  return customerTheme() ? QStringLiteral(":/images/marbeck_logo.png") : QStringLiteral(":/images/logo_sample.png");
}

QIcon custom_style_manager::icon() {
  return iconOf(customerTheme() ? QStringLiteral(":/images/marbeck_logo_bigger_2.png") : QStringLiteral(":/images/app.ico"));
}

QIcon custom_style_manager::disable_icon() {
  // Under the customer theme the disabled icon is the same image as the normal icon; only the
  // default theme has a separate disabled image.
  return iconOf(customerTheme() ? QStringLiteral(":/images/marbeck_logo_bigger_2.png")
                                : QStringLiteral(":/images/app_disable.ico"));
}
