// Writes a picture of every widget and dialog of this folder into gallery/ beside the build tree
// (build/gallery/ for the build in build/test), in the three languages and, where a widget has a
// customer theme, in both themes, for a reviewer to compare with the forms. Each picture is also
// checked for not being blank.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QTest>
#include <QTranslator>
#include <QVBoxLayout>

#include "gui_test_support.h"
#include "support/temp_dir.h"
#include "widgets/connect_button.h"
#include "widgets/connecting.h"
#include "widgets/country_combobox.h"
#include "widgets/desktop_tip.h"
#include "widgets/info_list.h"
#include "widgets/line_edits.h"
#include "widgets/location.h"
#include "widgets/tab_widget.h"
#include "widgets/upload_status.h"
#include "widgets/verify_button.h"
#include "widgets/verify_code.h"
#include "control/tolvar_interface.h"

namespace {

struct Language {
  const char* name;  // file-name part
  const char* qm;    // translation, or null for the English source texts
  int index;         // the window's language box index
};
const Language kLanguages[] = {{"en", nullptr, 2}, {"zh_cn", ":/lang/Chinese.qm", 0}, {"zh_tc", ":/lang/Translation_zh_Hant.qm", 1}};

// Beside the build tree, with the other pictures for review (build/screens/).
QString galleryDir() { return QDir::cleanPath(QStringLiteral(EDGE_BINARY_DIR "/../gallery")); }

// Grabs `widget` into gallery/<name>_<language>.png; false when the picture is one flat colour.
bool save(QWidget& widget, const QString& name, const Language& language) {
  widget.show();
  QCoreApplication::processEvents();
  const QImage image = widget.grab().toImage();
  image.save(galleryDir() + "/" + name + "_" + language.name + ".png");
  const QRgb first = image.pixel(0, 0);
  for (int y = 0; y < image.height(); y += 3)
    for (int x = 0; x < image.width(); x += 3)
      if (image.pixel(x, y) != first) return true;
  return false;
}

class Gallery : public testing::TestWithParam<Language> {
 protected:
  void SetUp() override {
    QDir().mkpath(galleryDir());
    if (GetParam().qm) {
      ASSERT_TRUE(translator.load(QString::fromLatin1(GetParam().qm)));
      QCoreApplication::installTranslator(&translator);
    }
    gui_test::dropTip();
  }
  void TearDown() override {
    QCoreApplication::removeTranslator(&translator);
    gui_test::dropTip();
  }
  QTranslator translator;
};

TEST_P(Gallery, Dialogs) {
  const Language& language = GetParam();
  for (const char* theme : {"", "marbeck"}) {
    const QString suffix = *theme ? QStringLiteral("_marbeck") : QString();
    CVerifyCode code(theme);
    code.findChild<QComboBox*>("comboBox")->setCurrentIndex(1);  // shows the "sent" line too
    code.box(1)->setText("1");
    code.box(2)->setText("2");
    EXPECT_TRUE(save(code, "verify_code" + suffix, language));

    QWidget window;
    window.resize(408, 762);
    auto* menu = new CInfoList(theme, &window);
    menu->changeCurrentText(language.index);
    EXPECT_TRUE(save(window, "info_list" + suffix, language));
  }

  pop.last_time = "2026/12/01 09:30";
  pop.last_countryCode = "CN";
  pop.last_province = "广东";
  pop.last_city = "深圳";
  CLocation location;
  EXPECT_TRUE(save(location, "location", language));

  Connecting busy;
  busy.resize(337, 617);
  EXPECT_TRUE(save(busy, "connecting", language));

  UploadStatus upload;
  upload.resize(350, 488);
  for (int code : {200, 500}) {
    QMetaObject::invokeMethod(&upload, "present", Q_ARG(int, code));
    EXPECT_TRUE(save(upload, code == 200 ? "upload_success" : "upload_failed", language));
  }

  CRDesktopTip::showTip({QCoreApplication::translate("ConnectButton", "Connection Failed! Error Code: E014 Incorrect Cellphone")}, 0);
  ASSERT_NE(CRDesktopTip::current(), nullptr);
  EXPECT_TRUE(save(*CRDesktopTip::current(), "desktop_tip", language));
}

TEST_P(Gallery, LoginWidgets) {
  const Language& language = GetParam();
  QWidget page;
  page.setStyleSheet("background: white;");
  auto* layout = new QVBoxLayout(&page);
  auto* tabs = new CTabWidget(&page);
  tabs->addTab(new QWidget, "Account");
  tabs->addTab(new QWidget, "|");
  tabs->addTab(new QWidget, "SMS");
  layout->addWidget(tabs);
  auto* phone = new CNumberLineEdit(&page);
  phone->setPlaceholderText(language.index == 2 ? YBEX_SPACE::_mobilePhone : language.index == 0
                                                                               ? YBEX_SPACE::_mobilePhone_str
                                                                               : YBEX_SPACE::_mobilePhone_str_tc);
  layout->addWidget(phone);
  auto* send = new CVerifyButton(&page);
  send->setText(QCoreApplication::translate("CVerifyButton", "Send"));
  layout->addWidget(send);
  auto* counting = new CVerifyButton(&page);
  counting->connectHide(true, "normal");
  counting->timeout_event();
  layout->addWidget(counting);
  auto* connectButton = new ConnectButton(&page);
  connectButton->setText("Connect");
  layout->addWidget(connectButton);
  page.resize(300, 260);
  EXPECT_TRUE(save(page, "login_widgets", language));
}

TEST_P(Gallery, CountryList) {
  const Language& language = GetParam();
  CountryCombobox box;
  box.initListTexts(static_cast<YBEX_SPACE::LanguageType>(language.index));
  ASSERT_TRUE(QTest::qWaitFor([&] { return box.itemView() != nullptr; }, 10000));
  box.resize(90, 34);
  EXPECT_TRUE(save(box, "country_box", language));
  box.showPopup();
  ItemView* list = box.itemView();
  list->scrollTo(list->model()->index(60, 0), QAbstractItemView::PositionAtTop);
  EXPECT_TRUE(save(*list->window(), "country_list", language));
  box.hidePopup();
}

INSTANTIATE_TEST_SUITE_P(Languages, Gallery, testing::ValuesIn(kLanguages),
                         [](const testing::TestParamInfo<Language>& info) { return std::string(info.param.name); });

}  // namespace
