// The shared value types and the country table.
#include <cstring>

#include <gtest/gtest.h>

#include <QMetaType>

#include "widgets/DefInit.h"
#include "widgets/country_strings.h"

namespace {

TEST(ValueTypes, CountryInfoCopiesAllFourFieldsInOrder) {
  YBEX_SPACE::CountryInfo china("86", "China", "中国", "中國");
  YBEX_SPACE::CountryInfo copy(china);
  EXPECT_EQ(copy._prefix, "86");
  EXPECT_EQ(copy.en_name, "China");
  EXPECT_EQ(copy.cn_name, QString::fromUtf8("中国"));
  EXPECT_EQ(copy.cntc_name, QString::fromUtf8("中國"));
  YBEX_SPACE::CountryInfo assigned;
  assigned = copy;
  EXPECT_EQ(assigned.cntc_name, copy.cntc_name);
  YBEX_SPACE::CountryInfo empty, emptyCopy(empty);
  EXPECT_TRUE(emptyCopy._prefix.isEmpty() && emptyCopy.en_name.isEmpty() && emptyCopy.cn_name.isEmpty() &&
              emptyCopy.cntc_name.isEmpty());
}

TEST(ValueTypes, AnswerMapIsKnownByTheNameConnectionsUse) {
  YBEX_SPACE::registerHttpKeyvalMap();
  const QMetaType byName = QMetaType::fromName("HttpKeyvalMap");
  ASSERT_TRUE(byName.isValid());
  EXPECT_EQ(byName, QMetaType::fromType<YBEX_SPACE::HttpKeyvalMap>());
  EXPECT_EQ(YBEX_SPACE::_username, "Username");
  EXPECT_EQ(YBEX_SPACE::_enterpriseId_str_tc, QString::fromUtf8("企業號"));
  EXPECT_EQ(YBEX_SPACE::resolv, "/etc/resolv.conf");
}

int rowOf(const char* code) {
  for (int row = 0; row < kCountryRows; ++row)
    if (std::strcmp(country_strings[row].A3, code) == 0) return row;
  return -1;
}

TEST(CountryTable, RowsAndCodes) {
  EXPECT_EQ(countryFilledRows(), 226);
  EXPECT_EQ(rowOf("AF"), 0);
  EXPECT_EQ(country_strings[0].A1, QString::fromUtf8("阿富汗"));
  EXPECT_EQ(rowOf("CN"), 50);
  EXPECT_EQ(country_strings[50].A1, QString::fromUtf8("中国"));
  EXPECT_EQ(country_strings[50].A2, "China");
  EXPECT_EQ(country_strings[50].A4, QString::fromUtf8("中國"));
  EXPECT_EQ(rowOf("UNKNOWN"), 225);
  EXPECT_EQ(country_strings[225].A1, QString::fromUtf8("未知"));
  EXPECT_EQ(country_strings[225].A2, "unknown");
  EXPECT_EQ(rowOf("UK"), 211);
  EXPECT_EQ(rowOf("GB"), -1);
  EXPECT_EQ(rowOf("cn"), -1);
  EXPECT_EQ(rowOf(""), 226);
  EXPECT_TRUE(country_strings[226].A2.isEmpty());
  for (int row = 0; row < 225; ++row) {
    EXPECT_EQ(std::strlen(country_strings[row].A3), 2u) << row;
    EXPECT_FALSE(country_strings[row].A1.isEmpty()) << row;
    EXPECT_FALSE(country_strings[row].A4.isEmpty()) << row;
    EXPECT_EQ(rowOf(country_strings[row].A3), row) << "codes are unique";
  }
}

}  // namespace
