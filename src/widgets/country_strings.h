// The fixed table of countries: names in simplified Chinese, English and traditional Chinese, and
// a short code. The connected page turns the reported country code into a name with it.
#pragma once

#include <QString>

typedef struct tag_country_strings_s {
  QString A1;      // simplified Chinese
  QString A2;      // English
  QString A4;      // traditional Chinese
  char A3[16]{};   // country code, NUL-terminated, upper case
} country_strings_t;

inline constexpr int kCountryRows = 512;

// Rows 0 to countryFilledRows()-1 are filled at start; the rest are empty.
extern country_strings_t country_strings[kCountryRows];
int countryFilledRows();
