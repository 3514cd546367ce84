#!/usr/bin/env python3
"""Writes the dialling list resources/prefixSorted.json (run by hand; its output is committed).

Usage: make_dialling_list.py [OUTPUT]  (default: the committed file; a test writes elsewhere to compare)

Every current ISO 3166-1 country with a dialling code: English, simplified and traditional Chinese
names from iso-codes, the code from python3-phonenumbers. Sorted by code, then English name.
Needs Debian's python3 (iso-codes and python3-phonenumbers installed).
"""
import json
import os
import sys

import phonenumbers

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from iso_names import IsoNames  # noqa: E402

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "resources", "prefixSorted.json")


def main():
    names = IsoNames()
    rows = []
    for alpha2 in names.current:
        code = phonenumbers.country_code_for_region(alpha2)
        if code == 0:
            continue
        rows.append({"cn": names.chinese(alpha2, "zh_CN"), "en": names.english(alpha2),
                     "cn_tc": names.chinese(alpha2, "zh_TW"), "prefix": str(code)})
    rows.sort(key=lambda r: (int(r["prefix"]), r["en"]))
    with open(sys.argv[1] if len(sys.argv) > 1 else OUT, "w", encoding="utf-8") as f:
        json.dump(rows, f, ensure_ascii=False, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
