// The location notice: the place by country code, the time as given, the device, and the button.
#include <gtest/gtest.h>

#include <QPointer>
#include <QPushButton>
#include <QSysInfo>
#include <QTest>

#include "control/tolvar_interface.h"
#include "gui_test_support.h"
#include "widgets/location.h"

namespace {

// The place follows the upper-case code "CN": when province and city are equal one name is shown,
// when they differ both are shown with a space between. A lower-case "cn", any other code or an
// empty code shows the country.
TEST(LocationNotice, PlaceFollowsTheCountryCode) {
  const struct {
    const char* code;
    const char* province;
    const char* city;
    QString shown;
  } cases[] = {
      {"CN", "北京", "北京", "北京"},
      {"CN", "广东", "深圳", "广东 深圳"},
      {"cn", "广东", "深圳", "Somewhere"},
      {"FR", "", "", "Somewhere"},
      {"", "", "", "Somewhere"},
  };
  for (const auto& c : cases) {
    pop.last_countryCode = c.code;
    pop.last_province = c.province;
    pop.last_city = c.city;
    pop.last_country = "Somewhere";
    pop.last_time = "2026/01/02 03:04";
    // A new notice is built for each case, so it picks up the fields written just above.
    CLocation notice;
    EXPECT_EQ(notice.locationText(), c.shown) << c.code << c.city;
    EXPECT_EQ(notice.timeText(), "2026/01/02 03:04");
    EXPECT_EQ(notice.deviceText(), QSysInfo::prettyProductName());
  }
  // Once every field is empty, the notice shows an empty place instead of falling back to
  // anything.
  pop.last_countryCode = pop.last_province = pop.last_city = pop.last_country = pop.last_time = "";
  CLocation empty;
  EXPECT_EQ(empty.locationText(), "");
}

// The button hides the shade at once, but WA_DeleteOnClose only posts the deletion; the QPointer
// turns null only after flushDeletes runs it.
TEST(LocationNotice, ButtonHidesTheShadeAndDeletesTheNotice) {
  QWidget window;
  auto* shade = new QWidget(&window);
  QPointer<CLocation> notice = new CLocation(&window);
  notice->setShade(shade);
  notice->setAttribute(Qt::WA_DeleteOnClose);
  window.show();
  shade->show();
  notice->show();
  QTest::mouseClick(notice->findChild<QPushButton*>("pushButton_notification"), Qt::LeftButton);
  EXPECT_FALSE(shade->isVisible());
  gui_test::flushDeletes();
  EXPECT_TRUE(notice.isNull());
}

}  // namespace
