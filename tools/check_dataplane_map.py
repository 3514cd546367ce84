#!/usr/bin/env python3
"""Checks the data plane's map (src/dataplane/README.md) against the code, so that it cannot rot.

In the map, a path in backticks (`connection/transport.cpp`, relative to src/dataplane) names a file,
which must exist; a name in backticks followed by () (`transport_data_send()`,
`SecureChannel::write()`) names a function that the file named last before it, in the same step
(list item, table row or paragraph), must define; any other name in backticks (`sslMutex`) must
appear as a word in that file. Prints every miss and fails when there is one.

Usage: check_dataplane_map.py [map (default: src/dataplane/README.md beside this script's folder)]
"""
import pathlib
import re
import sys

TOKEN = re.compile(r"`([^`]+)`")
IDENTIFIER = re.compile(r"^[A-Za-z_]\w*(::[A-Za-z_]\w*)*$")
KEYWORDS = {"return", "if", "while", "for", "switch", "else", "case", "do", "sizeof", "delete", "new", "throw"}


def steps(text):
    """The map's units: list items, table rows and paragraphs, each as one string."""
    unit = []
    for line in text.splitlines():
        starts = re.match(r"^\s*(\d+\.|-|\|)\s", line) is not None
        if not line.strip() or starts or line.startswith("#"):
            if unit:
                yield " ".join(unit)
            unit = []
        if line.strip() and not line.startswith("#"):
            unit.append(line.strip())
    if unit:
        yield " ".join(unit)


def defines(source: str, name: str) -> bool:
    """Whether `source` defines function `name` (Class::method, or a free function or member)."""
    scope, _, member = name.rpartition("::")
    lines = source.splitlines()
    definition = re.compile(r"^\s*(template\s*<[^>]*>\s*)?[A-Za-z_][\w:<>,\*&\s]*?[\s\*&:]" + re.escape(member) + r"\s*\(")
    for line in lines:
        stripped = line.rstrip()
        if stripped.endswith(";") and not stripped.endswith("{}") and "{" not in stripped:
            continue  # a call or a bare declaration
        if scope and re.search(r"\b" + re.escape(scope) + r"::" + re.escape(member) + r"\s*\(", line):
            return True
        match = definition.match(line)
        if match and line.split()[0] not in KEYWORDS and "=" not in line.split("(")[0]:
            if not scope or re.search(r"\b(class|struct)\s+" + re.escape(scope.split("::")[-1]) + r"\b", source):
                return True
    return False


def main() -> int:
    here = pathlib.Path(__file__).resolve().parent.parent
    map_path = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else here / "src" / "dataplane" / "README.md"
    root = map_path.parent
    misses = []
    checked = 0
    for step in steps(map_path.read_text()):
        current = None
        for token in TOKEN.findall(step):
            if "/" in token or re.search(r"\.(h|cpp|py|md)$", token):
                path = root / token
                if not path.exists():
                    path = here / token
                if not path.exists():
                    misses.append(f"no file {token}")
                    continue
                current = path if path.is_file() else None
                continue
            if current is None:
                continue
            source = current.read_text(errors="replace")
            name = token[:-2] if token.endswith("()") else token
            if not IDENTIFIER.match(name):
                continue
            checked += 1
            if token.endswith("()"):
                if not defines(source, name):
                    misses.append(f"{current.relative_to(here)} defines no function {name}")
            elif not re.search(r"\b" + re.escape(name.split("::")[-1]) + r"\b", source):
                misses.append(f"{current.relative_to(here)} has no {name}")
    for miss in misses:
        print(miss, file=sys.stderr)
    print(f"{checked} names checked, {len(misses)} missing")
    return 1 if misses or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
