// The dialling-prefix box: the list file in its forms (present, missing, not JSON, an object, an
// element without "prefix"), choosing a row, relabelling before and after the list exists, and a
// box destroyed while its reader runs.
#include <fstream>

#include <gtest/gtest.h>

#include <QFrame>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>

#include "gui_test_support.h"
#include "support/temp_dir.h"
#include "widgets/country_combobox.h"

namespace {

using YBEX_SPACE::CN;
using YBEX_SPACE::CN_TC;
using YBEX_SPACE::EN;

// There are two countries, one with an extra key that is ignored, and a string element that yields
// no row: names() expects exactly two.
const char* const kTwoCountries =
    R"([{"cn":"中国","en":"China","cn_tc":"中國","prefix":"86"},)"
    R"({"cn":"法国","en":"France","cn_tc":"法國","prefix":"33","extra":1},)"
    R"("not an object"])";

class CountryBoxTest : public testing::Test {
 protected:
  // Each test reads its own file in a fresh directory. TearDown clears the path so the
  // installed-list test, which has no fixture, is not pointed at this one.
  void SetUp() override { CountryCombobox::setListPath(QString::fromStdString(dir.path() + "/prefixSorted.json")); }
  void TearDown() override { CountryCombobox::setListPath(QString()); }

  // The temporary stream is flushed and closed at the end of the statement, before the box is made
  // and its reader opens the file.
  void writeList(const std::string& text) { std::ofstream(dir.path() + "/prefixSorted.json") << text; }

  // A box whose reader has finished (true when its list was built).
  static bool waitForList(CountryCombobox& box) {
    // itemView stays null until the reader has built the list, which takes up to five seconds
    // here.
    return QTest::qWaitFor([&] { return box.itemView() != nullptr; }, 5000);
  }

  static QStringList names(CountryCombobox& box) {
    QStringList out;
    // Each row reads "name prefix", such as "China +86": the plus comes from the box, since the
    // file holds "86".
    for (ItemEditor* row : box.itemView()->rows()) out << row->nameText() + " " + row->prefixText();
    return out;
  }

  edge_test::TempDir dir{"country-box"};
};

TEST_F(CountryBoxTest, RowsFollowTheFileAndTheLanguage) {
  writeList(kTwoCountries);
  CountryCombobox box;
  box.changeListTexts(EN);  // asked before the list exists: the list is built in it
  ASSERT_TRUE(waitForList(box));
  EXPECT_EQ(box.currentText(), "+86");
  EXPECT_EQ(names(box), QStringList({"China +86", "France +33"}));
  box.changeListTexts(CN);
  EXPECT_EQ(names(box), QStringList({"中国 +86", "法国 +33"}));
  box.initListTexts(CN_TC);
  EXPECT_EQ(names(box), QStringList({"中國 +86", "法國 +33"}));
  // Ten rows are visible, and the popup frame, found as a child, is at least 260 wide.
  EXPECT_EQ(box.maxVisibleItems(), 10);
  QFrame* popup = box.findChild<QFrame*>();
  ASSERT_NE(popup, nullptr);
  EXPECT_GE(popup->minimumWidth(), 260);
}

TEST_F(CountryBoxTest, ChoosingARowShowsItsPrefixAndAnEmptyTextComesBack) {
  writeList(kTwoCountries);
  CountryCombobox box;
  ASSERT_TRUE(waitForList(box));
  box.setCurrentIndex(1);
  EXPECT_EQ(box.currentText(), "+33");
  // An empty edit text brings back the chosen prefix, here "+33", rather than leaving no area
  // code.
  box.setEditText("");
  EXPECT_EQ(box.currentText(), "+33");
}

TEST_F(CountryBoxTest, TheDefaultStandsUntilARowIsChosenAndTheListMarksTheBoxsRow) {
  writeList(R"([{"cn":"美属萨摩亚","en":"American Samoa","cn_tc":"美屬薩摩亞","prefix":"1"},)"
            R"({"cn":"中国","en":"China","cn_tc":"中國","prefix":"86"}])");
  CountryCombobox box;
  EXPECT_EQ(box.currentText(), "+86") << "while the list is read";
  ASSERT_TRUE(waitForList(box));
  EXPECT_EQ(box.currentText(), "+86");
  // China is the file's second row, so the box's "+86" is index 1 and not the first row.
  EXPECT_EQ(box.currentIndex(), 1) << "the open list marks the row the box shows";
  box.setCurrentIndex(0);  // the first row is a choice like any other
  EXPECT_EQ(box.currentText(), "+1");
  box.showPopup();
  // The open view's current row follows the choice of row 0.
  EXPECT_EQ(box.view()->currentIndex().row(), 0);
  box.hidePopup();
}

TEST_F(CountryBoxTest, BrokenFilesGiveAnEmptyListAndAMissingPrefixAPlus) {
  struct Case {
    const char* name;
    std::string text;
    int rows;
  };
  // Not JSON and a top-level object give no rows. The array gives two, and its prefix-less element
  // shows "+" alone. The box keeps "+86" in every case.
  const Case cases[] = {
      {"not JSON", "{oops", 0},
      {"top-level object", R"({"cn":"中国","prefix":"86"})", 0},
      {"element without prefix", R"([{"prefix":"86"},{"cn":"无","en":"Nowhere","cn_tc":"無"}])", 2},
  };
  for (const Case& c : cases) {
    writeList(c.text);
    CountryCombobox box;
    ASSERT_TRUE(waitForList(box)) << c.name;
    EXPECT_EQ(box.itemView()->getModel()->rowCount(), c.rows) << c.name;
    EXPECT_EQ(box.currentText(), "+86") << c.name;
    if (c.rows == 2) {
      EXPECT_EQ(box.itemView()->rows()[1]->prefixText(), "+");
      box.setCurrentIndex(1);
      EXPECT_EQ(box.currentText(), "+") << c.name;
    }
  }
}

TEST_F(CountryBoxTest, MissingFileKeepsTheDefaultAndTheBoxGoesCleanly) {
  auto* box = new CountryCombobox;
  QSignalSpy ready(box, &CountryCombobox::listReady);
  // With no file, listReady is not emitted within 300 ms and no list exists.
  EXPECT_FALSE(ready.wait(300));
  EXPECT_EQ(box->itemView(), nullptr);
  EXPECT_EQ(box->currentText(), "+86") << "the SMS requests read the box: never an empty area code";
  box->changeListTexts(EN);  // no list: remembered, no fault
  box->showPopup();
  box->hidePopup();
  delete box;  // quits and joins its reader thread
}

TEST_F(CountryBoxTest, DestroyedWhileReading) {
  // A list of 20001 elements keeps the reader busy while three boxes are deleted. flushDeletes
  // then runs any deferred deletion inside this test.
  std::string big = "[";
  for (int i = 0; i < 20000; ++i) big += R"({"cn":"国","en":"Land","cn_tc":"國","prefix":"1"},)";
  big += R"({"prefix":"2"}])";
  writeList(big);
  for (int i = 0; i < 3; ++i) {
    auto* box = new CountryCombobox;
    delete box;
  }
  gui_test::flushDeletes();
}

TEST(CountryBoxInstalled, ProgramDirectoryListHasChina) {
  CountryCombobox box;
  // The installed list gets ten seconds. The loop keeps the last "China" entry's check of prefix
  // 86, and more than 200 entries are expected.
  ASSERT_TRUE(QTest::qWaitFor([&] { return box.itemView() != nullptr; }, 10000));
  bool china = false;
  for (const auto& entry : box.entries())
    if (entry.en_name == "China") china = entry._prefix == "86";
  EXPECT_TRUE(china);
  EXPECT_GT(box.entries().size(), 200);
}

}  // namespace
