#!/usr/bin/env python3
"""The include rule of src/: every folder includes only from itself and from the folders before it.

Prints the include graph per folder (how many includes run from each folder to each other) and
fails, naming the file and the line, when an include runs upward. Inside the data plane its
subfolders are layers of their own, between src/base and the libraries above it.

Usage: include_layers.py [source root (default: src beside this script's folder)]
"""
import pathlib
import re
import sys
from collections import Counter

# Bottom first. A folder may include from any folder before it, and from itself.
LAYERS = [
    "base",
    "dataplane/base",
    "dataplane/channel",
    "dataplane/tun",
    "dataplane/routes",
    "dataplane/connection",
    "dataplane",  # the data plane's own top (nothing lives there but its map and build list)
    "access",
    "control",
    "update",
    "widgets",
    "app",
]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(path: str):
    """The layer a path under src/ belongs to: the longest layer name it starts with."""
    best = None
    for name in LAYERS:
        if path == name or path.startswith(name + "/"):
            if best is None or len(name) > len(best):
                best = name
    return best


def main() -> int:
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src"
    rank = {name: i for i, name in enumerate(LAYERS)}
    edges = Counter()
    upward = []
    unplaced = []
    for source in sorted(root.rglob("*")):
        if source.suffix not in (".h", ".cpp"):
            continue
        rel = source.relative_to(root).as_posix()
        own = layer_of(rel)
        if own is None:
            continue  # a program's own folder (e.g. the update's supervisor) follows its library
        for number, line in enumerate(source.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1)
            if not (root / target).exists():
                continue  # a header of a library, or one beside the file (its own folder)
            theirs = layer_of(target)
            if theirs is None:
                unplaced.append(f"{rel}:{number}: {target} is in no layer")
                continue
            if theirs != own:
                edges[(own, theirs)] += 1
            if rank[theirs] > rank[own]:
                upward.append(f"{rel}:{number}: {own} includes {target} ({theirs}, above it)")
    print("Layers, bottom first: " + " < ".join(LAYERS))
    for own in LAYERS:
        targets = [f"{theirs} ({count})" for (src, theirs), count in sorted(edges.items(), key=lambda e: rank[e[0][1]])
                   if src == own]
        if targets:
            print(f"  {own} -> " + ", ".join(targets))
    for line in unplaced + upward:
        print(line, file=sys.stderr)
    if upward or unplaced:
        print(f"{len(upward)} include(s) run upward", file=sys.stderr)
        return 1
    print("No include runs upward.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
