// The customer theme. The theme is never reset once chosen, so every test of this program runs
// the window under the customer theme (the default theme is covered by the window's own tests).
#include <memory>

#include <QLabel>
#include <QPushButton>
#include <QTabBar>
#include <QToolButton>
#include <gtest/gtest.h>

#include "app/custom_style_manager.h"
#include "app/login_form.h"
#include "window_support.h"

namespace {

// Going by the cases, only a lowercase "marbeck" anywhere in the customer selects the theme
// ("xmarbeck-sh" does, "Marbeck" does not), and tab2 counts only when the customer is empty:
// "a-marbeck" alone selects it, but a non-empty customer without the mark wins over a matching
// tab2.
TEST(CustomerTheme, WhichEnterpriseIdsSelectIt) {
  struct Case {
    const char* customer;
    const char* tab2;
    bool themed;
  };
  for (const Case& c : {Case{"marbeck", "", true}, Case{"xmarbeck-sh", "", true}, Case{"Marbeck", "", false},
                        Case{"MARBECK", "marbeck", false}, Case{"acme", "marbeck", false},
                        Case{"", "a-marbeck", true}, Case{"", "", false}})
    EXPECT_EQ(custom_style_manager::customer_theme_applies(c.customer, c.tab2), c.themed)
        << c.customer << " / " << c.tab2;
}

// The settings are prepared before the window is constructed; the customer "corp-marbeck" holds
// the lowercase mark, so the window is built under the customer theme.
class ThemedWindow : public testing::Test {
 protected:
  void SetUp() override {
    window_test::prepareSettings({{"remlogin", 1}, {"customer", std::string("corp-marbeck")}});
    window = std::make_unique<LoginWin>();
    ui = window->form();
  }
  std::unique_ptr<LoginWin> window;
  Ui::LoginWin* ui = nullptr;
};

TEST_F(ThemedWindow, RestylesTheFormAndItsTexts) {
  ASSERT_EQ(custom_style_manager::custom_name(), "marbeck");
  // Each widget paired with a piece its style sheet must contain after restyling: an image name, a
  // font family or a colour.
  const std::pair<QWidget*, const char*> changes[] = {
      {ui->page_1, "marbeck_background_radio.png"},   {ui->page_2, "marbeck_page3_background.png"},
      {ui->pushButton_3, "marbeck_small.png"},        {ui->pushButton_2, "marbeck_small.png"},
      {ui->widget_19, "marbeck_logo_bigger.png"},     {ui->label_7, "PingFangSC"},
      {ui->label_9, "PingFangSC"},                    {ui->pushButton_info, "marbeck_infolist.png"},
      {ui->tabWidget->tabBar(), "#000000"},           {ui->label_5, "#000000"},
      {ui->label_3, "#000000"},                       {ui->label_4, "#000000"},
      {ui->checkBox_rember, "marbeck_ok.png"},        {ui->label_EnterpriseID_2, "#000000"},
      {ui->label_20, "#000000"},                      {ui->label_21, "#000000"},
      {ui->pushButton_sendCode, "#AAAAAA"},           {ui->pushButton_connect, "#60E7D3"},
      {ui->comboBox, "rgba(96, 231, 211, 0.1)"},      {ui->pushButton_close, "marbeck_close.png"},
      {ui->toolButton_close_p2, "marbeck_close.png"}, {ui->label_19, "#000000"},
      {ui->pushButton_info_p2, "marbeck_infolist.png"}, {ui->widget_position_pic, "marbeck_pos.png"},
      {ui->label_position, "#01938D"},                {ui->label_url_name, "#000000"},
      {ui->widget_65, "marbeck_connect_time.png"},    {ui->widget_67, "marbeck_connect_times.png"},
      {ui->widget_69, "marbeck_authentication.png"},  {ui->widget_71, "marbeck_speed.png"},
  };
  for (const auto& [widget, mark] : changes)
    EXPECT_TRUE(widget->styleSheet().contains(mark)) << widget->objectName().toStdString() << " " << mark;
  EXPECT_EQ(ui->label_url_pic->minimumHeight(), 100);
  EXPECT_EQ(ui->label_url_pic->maximumHeight(), 100);
  // Either the widget's current width or its minimum width may carry the 129, so the check holds
  // whether or not the layout has sized it yet.
  EXPECT_EQ(ui->widget_19->width() == 129 || ui->widget_19->minimumWidth() == 129, true);

  // The theme empties one text and puts its own name into the titles and the welcome line.
  EXPECT_EQ(ui->label_2->text(), "");
  EXPECT_EQ(ui->label_19->text(), "MRBCN YBEX");
  EXPECT_EQ(ui->label_9->text(), QString::fromUtf8("欢迎使用 MRBCN YBEX！"));
  EXPECT_EQ(custom_style_manager::login_logo(), ":/images/marbeck_logo.png");
}

TEST_F(ThemedWindow, IconsDoNotFollowTheConnectionAndTheControllersLogoIsIgnored) {
  // The normal and the disabled icon give the same 32-pixel image, so the icon cannot show whether
  // a connection is up.
  EXPECT_EQ(custom_style_manager::icon().pixmap(32).toImage(), custom_style_manager::disable_icon().pixmap(32).toImage());
  window_test::wire(*window);
  window->connectBtnClickedGoon(MAINMSG_SELECT);
  // A non-empty logo from the controller is set before the connected message, so the check below
  // proves that it is not shown.
  pop.customerLogo = "AAAA";
  ASSERT_TRUE(window_test::notify(MAINMSG_CONNECTED));
  EXPECT_EQ(ui->label_url_pic->pixmap().toImage(), QPixmap(":/images/marbeck_logo.png").toImage());
  // Detaches the message sink before the fixture destroys the window, then handles what is still
  // posted.
  setWindowMessageSink(nullptr);
  window_test::posted();
}

}  // namespace
