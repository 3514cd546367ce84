#!/usr/bin/env python3
"""Writes src/widgets/country_strings.cpp, the country table (run by hand; its output is committed).

Usage: make_country_table.py [OUTPUT]  (default: the committed file; a test writes elsewhere to compare)

The codes and English names are the table's own. Every row takes its Chinese names from the ISO code
of the country its English name names: mostly the table's code itself, but UK, LO and MF stand for GB,
LA and FM, and VG (ISO's British Virgin Islands) is the table's code for Saint Vincent and the
Grenadines, VC; FX and YU are withdrawn codes. The Chinese names come from iso-codes' translations
(with the corrections in iso_names.py).
Needs Debian's python3 with iso-codes installed.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from iso_names import IsoNames  # noqa: E402

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "widgets", "country_strings.cpp")

# The table's own codes that differ from the ISO 3166-1 code of the country the row names.
ISO_CODE = {"UK": "GB", "LO": "LA", "MF": "FM", "VG": "VC"}

ROWS = [
    ("AF", "Afghanistan"),
    ("AX", "Aland Islands"),
    ("AL", "Albania"),
    ("DZ", "Algeria"),
    ("AS", "American Samoa"),
    ("AD", "Andorra"),
    ("AO", "Angola"),
    ("AI", "Anguilla"),
    ("AG", "Antigua and Barbuda"),
    ("AR", "Argentina"),
    ("AM", "Armenia"),
    ("AW", "Aruba"),
    ("AU", "Australia"),
    ("AT", "Austria"),
    ("AZ", "Azerbaijan"),
    ("BD", "Bangladesh"),
    ("BH", "Bahrain"),
    ("BS", "Bahamas"),
    ("BB", "Barbados"),
    ("BY", "Belarus"),
    ("BE", "Belgium"),
    ("BZ", "Belize"),
    ("BJ", "Benin"),
    ("BM", "Bermuda"),
    ("BT", "Bhutan"),
    ("BO", "Bolivia"),
    ("BA", "Bosnia and Herzegovina"),
    ("BW", "Botswana"),
    ("BV", "Bouvet Island"),
    ("BR", "Brazil"),
    ("BN", "Brunei"),
    ("BG", "Bulgaria"),
    ("BF", "Burkina Faso"),
    ("BI", "Burundi"),
    ("KH", "Cambodia"),
    ("CM", "Cameroon"),
    ("CA", "Canada"),
    ("CV", "Cape Verde"),
    ("CF", "Central African Republic"),
    ("TD", "Chad"),
    ("CL", "Chile"),
    ("CX", "Christmas Islands"),
    ("CC", "Cocos (keeling) Islands"),
    ("CO", "Colombia"),
    ("KM", "Comoros"),
    ("CD", "Congo (Congo-Kinshasa)"),
    ("CG", "Congo"),
    ("CK", "Cook Islands"),
    ("CR", "Costa Rica"),
    ("CI", "Cote D'Ivoire"),
    ("CN", "China"),
    ("HR", "Croatia"),
    ("CU", "Cuba"),
    ("CZ", "Czech"),
    ("CY", "Cyprus"),
    ("DK", "Denmark"),
    ("DJ", "Djibouti"),
    ("DM", "Dominica"),
    ("EC", "Ecuador"),
    ("EG", "Egypt"),
    ("GQ", "Equatorial Guinea"),
    ("ER", "Eritrea"),
    ("EE", "Estonia"),
    ("ET", "Ethiopia"),
    ("FO", "Faroe Islands"),
    ("FJ", "Fiji"),
    ("FI", "Finland"),
    ("FR", "France"),
    ("FX", "MetropolitanFrance"),
    ("GF", "French Guiana"),
    ("PF", "French Polynesia"),
    ("GA", "Gabon"),
    ("GM", "Gambia"),
    ("GE", "Georgia"),
    ("DE", "Germany"),
    ("GH", "Ghana"),
    ("GI", "Gibraltar"),
    ("GR", "Greece"),
    ("GD", "Grenada"),
    ("GP", "Guadeloupe"),
    ("GU", "Guam"),
    ("GT", "Guatemala"),
    ("GG", "Guernsey"),
    ("GW", "Guinea-Bissau"),
    ("GN", "Guinea"),
    ("GY", "Guyana"),
    ("HT", "Haiti"),
    ("HN", "Honduras"),
    ("HU", "Hungary"),
    ("IS", "Iceland"),
    ("IN", "India"),
    ("ID", "Indonesia"),
    ("IR", "Iran"),
    ("IQ", "Iraq"),
    ("IE", "Ireland"),
    ("IM", "Isle of Man"),
    ("IL", "Israel"),
    ("IT", "Italy"),
    ("JM", "Jamaica"),
    ("JP", "Japan"),
    ("JE", "Jersey"),
    ("JO", "Jordan"),
    ("KZ", "Kazakhstan"),
    ("KE", "Kenya"),
    ("KI", "Kiribati"),
    ("KR", "Korea (South)"),
    ("KP", "Korea (North)"),
    ("KW", "Kuwait"),
    ("KG", "Kyrgyzstan"),
    ("LO", "Laos"),
    ("LV", "Latvia"),
    ("LB", "Lebanon"),
    ("LS", "Lesotho"),
    ("LR", "Liberia"),
    ("LY", "Libya"),
    ("LI", "Liechtenstein"),
    ("LT", "Lithuania"),
    ("LU", "Luxembourg"),
    ("MK", "Macedonia"),
    ("MW", "Malawi"),
    ("MY", "Malaysia"),
    ("MG", "Madagascar"),
    ("MV", "Maldives"),
    ("ML", "Mali"),
    ("MT", "Malta"),
    ("MH", "Marshall Islands"),
    ("MQ", "Martinique"),
    ("MR", "Mauritania"),
    ("MU", "Mauritius"),
    ("YT", "Mayotte"),
    ("MX", "Mexico"),
    ("MF", "Micronesia"),
    ("MD", "Moldova"),
    ("MC", "Monaco"),
    ("MN", "Mongolia"),
    ("ME", "Montenegro"),
    ("MS", "Montserrat"),
    ("MA", "Morocco"),
    ("MZ", "Mozambique"),
    ("MM", "Myanmar"),
    ("NA", "Namibia"),
    ("NR", "Nauru"),
    ("NP", "Nepal"),
    ("NL", "Netherlands"),
    ("NC", "New Caledonia"),
    ("NZ", "New Zealand"),
    ("NI", "Nicaragua"),
    ("NE", "Niger"),
    ("NG", "Nigeria"),
    ("NU", "Niue"),
    ("NF", "Norfolk Island"),
    ("NO", "Norway"),
    ("OM", "Oman"),
    ("PK", "Pakistan"),
    ("PW", "Palau"),
    ("PS", "Palestine"),
    ("PA", "Panama"),
    ("PG", "Papua New Guinea"),
    ("PE", "Peru"),
    ("PH", "Philippines"),
    ("PN", "Pitcairn Islands"),
    ("PL", "Poland"),
    ("PT", "Portugal"),
    ("PR", "Puerto Rico"),
    ("QA", "Qatar"),
    ("RE", "Reunion"),
    ("RO", "Romania"),
    ("RW", "Rwanda"),
    ("RU", "Russian Federation"),
    ("SH", "Saint Helena"),
    ("KN", "Saint Kitts-Nevis"),
    ("LC", "Saint Lucia"),
    ("VG", "Saint Vincent and the Grenadines"),
    ("SV", "El Salvador"),
    ("WS", "Samoa"),
    ("SM", "San Marino"),
    ("ST", "Sao Tome and Principe"),
    ("SA", "Saudi Arabia"),
    ("SN", "Senegal"),
    ("SC", "Seychelles"),
    ("SL", "Sierra Leone"),
    ("SG", "Singapore"),
    ("RS", "Serbia"),
    ("SK", "Slovakia"),
    ("SI", "Slovenia"),
    ("SB", "Solomon Islands"),
    ("SO", "Somalia"),
    ("ZA", "South Africa"),
    ("ES", "Spain"),
    ("LK", "Sri Lanka"),
    ("SD", "Sudan"),
    ("SR", "Suriname"),
    ("SZ", "Swaziland"),
    ("SE", "Sweden"),
    ("CH", "Switzerland"),
    ("SY", "Syria"),
    ("TJ", "Tajikistan"),
    ("TZ", "Tanzania"),
    ("TH", "Thailand"),
    ("TT", "Trinidad and Tobago"),
    ("TL", "Timor-Leste"),
    ("TG", "Togo"),
    ("TK", "Tokelau"),
    ("TO", "Tonga"),
    ("TN", "Tunisia"),
    ("TR", "Turkey"),
    ("TM", "Turkmenistan"),
    ("TV", "Tuvalu"),
    ("UG", "Uganda"),
    ("UA", "Ukraine"),
    ("AE", "United Arab Emirates"),
    ("UK", "United Kingdom"),
    ("US", "United States"),
    ("UY", "Uruguay"),
    ("UZ", "Uzbekistan"),
    ("VU", "Vanuatu"),
    ("VA", "Vatican City"),
    ("VE", "Venezuela"),
    ("VN", "Vietnam"),
    ("WF", "Wallis and Futuna"),
    ("EH", "Western Sahara"),
    ("YE", "Yemen"),
    ("YU", "Yugoslavia"),
    ("ZM", "Zambia"),
    ("ZW", "Zimbabwe"),
    ("UNKNOWN", "unknown"),]

HEADER = """// Generated by tools/make_country_table.py; edit the script, not this file.
#include "widgets/country_strings.h"

#include <cstring>

namespace {

struct CountryRow {
  const char* cn;
  const char* en;
  const char* cnTc;
  const char* code;
};

constexpr CountryRow kRows[] = {
"""

FOOTER = """};

country_strings_t row(const CountryRow& r) {
  country_strings_t out;
  out.A1 = QString::fromUtf8(r.cn);
  out.A2 = QString::fromUtf8(r.en);
  out.A4 = QString::fromUtf8(r.cnTc);
  std::strncpy(out.A3, r.code, sizeof(out.A3) - 1);
  return out;
}

struct TableFiller {
  TableFiller() {
    int i = 0;
    for (const CountryRow& r : kRows) country_strings[i++] = row(r);
  }
};

}  // namespace

country_strings_t country_strings[kCountryRows];
static TableFiller fillCountryStrings;

int countryFilledRows() { return static_cast<int>(sizeof(kRows) / sizeof(kRows[0])); }
"""


def c_string(text):
    return '"' + text.replace('\\', '\\\\').replace('"', '\\"') + '"'


def main():
    names = IsoNames()
    lines = []
    for code, english in ROWS:
        if code == "UNKNOWN":
            cn = tc = "未知"
        else:
            iso = ISO_CODE.get(code, code)
            cn, tc = names.chinese(iso, "zh_CN"), names.chinese(iso, "zh_TW")
        lines.append(f"    {{{c_string(cn)}, {c_string(english)}, {c_string(tc)}, {c_string(code)}}},\n")
    with open(sys.argv[1] if len(sys.argv) > 1 else OUT, "w", encoding="utf-8") as f:
        f.write(HEADER + "".join(lines) + FOOTER)


if __name__ == "__main__":
    main()
