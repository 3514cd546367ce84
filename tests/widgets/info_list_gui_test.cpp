// The information menu: rows hidden by the settings and their height, relabelling, the customer
// theme, and a click reaching the window's page slot.
#include <gtest/gtest.h>

#include <QListWidget>
#include <QTest>

#include "dataplane/base/config.h"
#include "widgets/info_list.h"

namespace {

// Stands in for the main window: the five page signals connected as the window connects them,
// counting the pages asked for.
class PageSlots : public QWidget {
 public:
  // Names of the page signals in the order they arrived; the click test compares this list with
  // the five rows taken top to bottom.
  QStringList calls;

  void listenTo(CInfoList& menu) {
    connect(&menu, &CInfoList::page_netStatusSignal, this, [this] { calls << "net"; });
    connect(&menu, &CInfoList::page_routeSignal, this, [this] { calls << "route"; });
    connect(&menu, &CInfoList::page_aclSignal, this, [this] { calls << "acl"; });
    connect(&menu, &CInfoList::page_settingSignal, this, [this] { calls << "setting"; });
    connect(&menu, &CInfoList::page_aboutSignal, this, [this] { calls << "about"; });
  }
};

// Writes an integer setting through setConfigItem, the same call the remember-box test uses for
// v_remlogin.
void setFlag(const char* key, int value) { setConfigItem(key, &value, 1, 1); }
// Removes the setting only when it exists, so a key that is already absent is left alone.
void dropFlag(const char* key) {
  if (kestanCfg.getRoot().exists(key)) kestanCfg.getRoot().remove(key);
}

class InfoListTest : public testing::Test {
 protected:
  // Both flags are removed before each test so the menu is built from settings that lack them;
  // TearDown repeats this so flags set by one test never reach the next.
  void SetUp() override {
    dropFlag("enable_route");
    dropFlag("enable_acl");
  }
  void TearDown() override { SetUp(); }
  PageSlots window;
};

// Heights traced from the expectations: with every row shown the list is 207, and each hidden row
// takes 36 off it (207 - 36 = 171 with one row hidden, 171 - 36 = 135 with two).
TEST_F(InfoListTest, SettingsDecideRowsAndHeight) {
  {
    // The inner block destroys this menu before the flags are written, so the second menu is the
    // only one that reads them.
    CInfoList menu("", &window);
    EXPECT_EQ(menu.listHeight(), 207);
    menu.setHiddenList(true);
    EXPECT_EQ(menu.listHeight(), 135);
  }
  // With enable_route at 0 and enable_acl at 1, only row 1 is hidden; setHiddenList(false) then
  // shows every row again whatever the settings say.
  setFlag("enable_route", 0);
  setFlag("enable_acl", 1);
  CInfoList menu("", &window);
  EXPECT_TRUE(menu.rowHidden(1));
  EXPECT_FALSE(menu.rowHidden(2));
  EXPECT_EQ(menu.listHeight(), 171);
  menu.setHiddenList(false);
  EXPECT_FALSE(menu.rowHidden(1));
  EXPECT_FALSE(menu.rowHidden(2));
  EXPECT_EQ(menu.listHeight(), 207);
}

// Any language code past the three listed falls back to the same texts as language 1, which the
// case for 7 checks.
TEST_F(InfoListTest, LanguagesRelabelEveryRow) {
  CInfoList menu("", &window);
  const struct {
    int language;
    QString row0, row4;
  } cases[] = {
      {0, "网络状态", "关于我们"},
      {1, "網路狀態", "關於我們"},
      {2, "Network Status", "About Jq YBEX"},
      {7, "網路狀態", "關於我們"},
  };
  // One menu is relabelled in turn, so each call has to replace the texts left by the previous
  // language.
  for (const auto& c : cases) {
    menu.changeCurrentText(c.language);
    EXPECT_EQ(menu.rowText(0), c.row0) << c.language;
    EXPECT_EQ(menu.rowText(4), c.row4) << c.language;
  }
}

// Only the exact lowercase word selects the branded colours; the capitalised word keeps the
// default background.
TEST_F(InfoListTest, OnlyTheExactCustomerWordBrands) {
  CInfoList plain("Marbeck", &window);
  EXPECT_TRUE(plain.listStyle().contains("#F7F8FC"));
  CInfoList branded("marbeck", &window);
  EXPECT_TRUE(branded.listStyle().contains("rgba(96, 231, 211, 0.1)"));
  EXPECT_FALSE(branded.listStyle().contains("#F7F8FC"));
}

// The menu hides itself on every click, so it is shown again before each row; the rows are clicked
// in order and must give the five page signals in that same order.
TEST_F(InfoListTest, ClickOpensThePageAndClosesTheMenu) {
  CInfoList menu("", &window);
  window.listenTo(menu);
  menu.show();
  auto* list = menu.findChild<QListWidget*>("listWidget");
  const QStringList expected = {"net", "route", "acl", "setting", "about"};
  for (int row = 0; row < 5; ++row) {
    menu.show();
    // The click goes to the viewport at the centre of the item's rectangle, because the list
    // widget takes its mouse events through its viewport.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(row)).center());
    EXPECT_FALSE(menu.isVisible()) << row;
  }
  EXPECT_EQ(window.calls, expected);
}

}  // namespace
