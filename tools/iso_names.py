"""Country names from Debian's iso-codes: English from its JSON, Chinese from its translations."""
import gettext
import json

ISO_JSON = "/usr/share/iso-codes/json"
LOCALES = "/usr/share/locale"


def _translator(domain, language):
    return gettext.translation(domain, localedir=LOCALES, languages=[language])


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
