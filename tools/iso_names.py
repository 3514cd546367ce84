"""Country names from Debian's iso-codes: English from its JSON, Chinese from its translations."""
import gettext
import json

ISO_JSON = "/usr/share/iso-codes/json"
LOCALES = "/usr/share/locale"


def _translator(domain, language):
    return gettext.translation(domain, localedir=LOCALES, languages=[language])


# Simplified Chinese names that iso-codes' translations give in forms no reader uses: misspellings,
# Taiwanese transcriptions in the mainland list, the capital's name for the country, or the wrong
# number of islands. These are the standard names (those of China's Ministry of Foreign Affairs).
CORRECTIONS = {
    ("BD", "zh_CN"): "孟加拉国",  # "孟加拉" is the region, the country is "...国"
    ("BO", "zh_CN"): "玻利维亚",  # "波利维亚": misspelt
    ("BV", "zh_CN"): "布韦岛",  # "布维群岛": one island, not a group
    ("BW", "zh_CN"): "博茨瓦纳",  # "博兹瓦那": misspelt
    ("GT", "zh_CN"): "危地马拉",  # "瓜地马拉": the Taiwanese form
    ("KG", "zh_CN"): "吉尔吉斯斯坦",  # "吉尔吉斯坦": a syllable missing
    ("KH", "zh_CN"): "柬埔寨",  # "柬埔塞": misspelt
    ("LC", "zh_CN"): "圣卢西亚",  # "圣路西亚": misspelt
    ("MS", "zh_CN"): "蒙特塞拉特",  # "蒙塞拉特岛": misspelt
    ("MT", "zh_CN"): "马耳他",  # "马尔他": the Taiwanese form
    ("PF", "zh_CN"): "法属波利尼西亚",  # "法属玻利尼西亚": misspelt
    ("PN", "zh_CN"): "皮特凯恩群岛",  # "皮特克恩": misspelt
    ("SM", "zh_CN"): "圣马力诺",  # "圣马力诺市": the capital city
    ("VA", "zh_CN"): "梵蒂冈",  # "梵地冈": misspelt
}


class IsoNames:
    def __init__(self):
        self.current = {e["alpha_2"]: e for e in json.load(open(f"{ISO_JSON}/iso_3166-1.json"))["3166-1"]}
        self.withdrawn = {e["alpha_2"]: e for e in json.load(open(f"{ISO_JSON}/iso_3166-3.json"))["3166-3"]
                          if "alpha_2" in e}
        self.tr = {(d, l): _translator(d, l) for d in ("iso_3166-1", "iso_3166-3") for l in ("zh_CN", "zh_TW")}

    def entry(self, alpha2):
        """(entry, domain) of a current code, else of a withdrawn one."""
        if alpha2 in self.current:
            return self.current[alpha2], "iso_3166-1"
        return self.withdrawn[alpha2], "iso_3166-3"

    def chinese(self, alpha2, language):
        """The country's name in zh_CN or zh_TW; the short common name when it is translated."""
        if (alpha2, language) in CORRECTIONS:
            return CORRECTIONS[(alpha2, language)]
        entry, domain = self.entry(alpha2)
        tr = self.tr[(domain, language)]
        for key in ("common_name", "name"):
            if key in entry:
                text = tr.gettext(entry[key])
                if text != entry[key]:
                    return text
        return entry["name"]

    def english(self, alpha2):
        entry, _ = self.entry(alpha2)
        return entry.get("common_name", entry["name"])
