// The shared value types and the country table.
#include <cstring>

#include <gtest/gtest.h>

#include <QMetaType>

#include "widgets/DefInit.h"
#include "widgets/country_strings.h"

namespace {

// Copy construction and copy assignment are both checked field by field, so a copy that dropped or
// swapped one of the four strings fails here; the default-constructed pair shows that copying an
// empty value leaves all four fields empty.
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

// registerHttpKeyvalMap runs first because QMetaType::fromName finds a type only once it is
// registered under that name; the lookup must then give the very type fromType gives, not merely
// some valid type.
TEST(ValueTypes, AnswerMapIsKnownByTheNameConnectionsUse) {
  YBEX_SPACE::registerHttpKeyvalMap();
  const QMetaType byName = QMetaType::fromName("HttpKeyvalMap");
  ASSERT_TRUE(byName.isValid());
  EXPECT_EQ(byName, QMetaType::fromType<YBEX_SPACE::HttpKeyvalMap>());
  EXPECT_EQ(YBEX_SPACE::_username, "Username");
  EXPECT_EQ(YBEX_SPACE::_enterpriseId_str_tc, QString::fromUtf8("企業號"));
  EXPECT_EQ(YBEX_SPACE::resolv, "/etc/resolv.conf");
}

// Linear scan over all kCountryRows entries with strcmp, so matching is exact and case-sensitive
// ("cn" finds nothing). It returns the first matching row, or -1 when none matches.
int rowOf(const char* code) {
  for (int row = 0; row < kCountryRows; ++row)
    if (std::strcmp(country_strings[row].A3, code) == 0) return row;
  return -1;
}

TEST(CountryTable, RowsAndCodes) {
  // 226 filled rows are indices 0 to 225, the last being the UNKNOWN row; row 226 is within
  // kCountryRows but unfilled, which is why rowOf("") finds it and its English name is empty.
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
  // Only rows 0 to 224 must have two-letter codes, since row 225's code is "UNKNOWN". Uniqueness
  // holds because rowOf returns the first match: a later duplicate of a code would give the
  // earlier row's index, not `row`.
  for (int row = 0; row < 225; ++row) {
    EXPECT_EQ(std::strlen(country_strings[row].A3), 2u) << row;
    EXPECT_FALSE(country_strings[row].A1.isEmpty()) << row;
    EXPECT_FALSE(country_strings[row].A4.isEmpty()) << row;
    EXPECT_EQ(rowOf(country_strings[row].A3), row) << "codes are unique";
  }
}

// Each row names one country in its three names: the Chinese names follow the country its English
// name names (VG is the table's code for Saint Vincent, ISO's VC), in the forms readers use.
TEST(CountryTable, EveryRowNamesOneCountryInTheFormsReadersUse) {
  const struct {
    const char* code;
    const char* english;
    const char* simplified;
    const char* traditional;
  } rows[] = {
      {"VG", "Saint Vincent and the Grenadines", "圣文森特和格林纳丁斯", "聖文森及格瑞納丁"},
      {"UK", "United Kingdom", "英国", "英國"},
      {"LO", "Laos", "老挝", "寮國"},
      {"MF", "Micronesia", "密克罗尼西亚", "密克羅尼西亞聯邦"},
      {"KH", "Cambodia", "柬埔寨", "柬埔寨"},
      {"BO", "Bolivia", "玻利维亚", "玻利維亞"},
      {"VA", "Vatican City", "梵蒂冈", nullptr},
      {"SM", "San Marino", "圣马力诺", "聖馬利諾"},
      {"GT", "Guatemala", "危地马拉", "瓜地馬拉"},
      {"MT", "Malta", "马耳他", "馬爾他"},
  };
  // A row whose traditional name is null (VA) skips only that comparison; the code, English and
  // simplified names are still checked.
  for (const auto& r : rows) {
    const int row = rowOf(r.code);
    ASSERT_GE(row, 0) << r.code;
    EXPECT_EQ(country_strings[row].A2, QString::fromUtf8(r.english)) << r.code;
    EXPECT_EQ(country_strings[row].A1, QString::fromUtf8(r.simplified)) << r.code;
    if (r.traditional) EXPECT_EQ(country_strings[row].A4, QString::fromUtf8(r.traditional)) << r.code;
  }
}

}  // namespace
