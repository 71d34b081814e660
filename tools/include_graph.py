#!/usr/bin/env python3
"""The rooms of src/ and which rooms each one includes, read from the #include lines.

    tools/include_graph.py [--check] [SRC]

Prints each room, top to bottom, with the rooms it includes and how many includes run
there. With --check it exits 1 when an include runs up (to a room above its own) or
sideways between the two systems' rooms, linux and windows, naming each such include.
SRC is the source folder, by default the src/ beside this tool's folder.
"""

import argparse
import re
import sys
from pathlib import Path

# From the top: each room may include itself and the rooms below it. Rooms of one rank
# stand side by side and include nothing of each other.
ROOMS = [
    ("src/cli", "cli", 0),
    ("src/swap", "swap", 1),
    ("src/checks", "checks", 2),
    ("src/run", "run", 3),
    ("src/records", "records", 4),
    ("src/platform/system", "platform/system", 5),
    ("src/platform/linux", "platform/linux", 6),
    ("src/platform/windows", "platform/windows", 6),
    ("src/platform/disk_image", "platform/disk_image", 7),
    ("src/platform", "platform", 8),  # the platform root: the seams and the path rules
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".in"}


def room_of(path_below_src):
    """The room a path below src/ belongs to: the longest room folder it lies in."""
    text = path_below_src.as_posix()
    best = None
    for name, folder, rank in ROOMS:
        if text == folder or text.startswith(folder + "/"):
            if best is None or len(folder) > len(best[1]):
                best = (name, folder, rank)
    return best


def includes_of(src):
    """Every quoted include of the files below src: (file, line, written, room of file, room included)."""
    found = []
    for file in sorted(src.rglob("*")):
        if not file.is_file() or file.suffix not in SOURCE_SUFFIXES:
            continue
        below = file.relative_to(src)
        own = room_of(below)
        for number, line in enumerate(file.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            written = match.group(1)
            # A name beside the including file wins, as the compiler takes it; else the name
            # is below src/ (the include folder of every target), generated headers included.
            beside = file.parent / written
            target = beside.relative_to(src) if beside.is_file() else Path(written)
            found.append((below, number, written, own, room_of(target)))
    return found


def wrong_way(own, included):
    """Why an include from room `own` to room `included` breaks the order, or None."""
    if own is None or included is None:
        return "runs outside the rooms"
    if own[0] == included[0]:
        return None
    if included[2] < own[2]:
        return "runs up, from %s to %s above it" % (own[0], included[0])
    if included[2] == own[2]:
        return "runs sideways, between %s and %s" % (own[0], included[0])
    return None


def main():
    parser = argparse.ArgumentParser(description="The include graph of src/'s rooms.")
    parser.add_argument("--check", action="store_true", help="exit 1 on an include that runs up or sideways")
    parser.add_argument("src", nargs="?", default=str(Path(__file__).resolve().parent.parent / "src"))
    arguments = parser.parse_args()
    src = Path(arguments.src)
    if not src.is_dir():
        print("include_graph: %s is no folder" % src, file=sys.stderr)
        return 2

    found = includes_of(src)
    edges = {}
    for _, _, _, own, included in found:
        if own is not None and included is not None and own[0] != included[0]:
            key = (own[0], included[0])
            edges[key] = edges.get(key, 0) + 1
    for name, _, _ in ROOMS:
        used = [(other, count) for (room, other), count in edges.items() if room == name]
        order = {room: place for place, (room, _, _) in enumerate(ROOMS)}
        used.sort(key=lambda edge: order[edge[0]])
        shown = ", ".join("%s (%d)" % (other, count) for other, count in used) or "nothing"
        root = " (the platform root)" if name == "src/platform" else ""
        print("%s%s -> %s" % (name, root, shown))

    if not arguments.check:
        return 0
    wrong = []
    for below, number, written, own, included in found:
        reason = wrong_way(own, included)
        if reason:
            wrong.append("src/%s:%d: #include \"%s\" %s" % (below.as_posix(), number, written, reason))
    for line in wrong:
        print(line, file=sys.stderr)
    if wrong:
        print("include_graph: %d include(s) against the order of the rooms" % len(wrong), file=sys.stderr)
        return 1
    print("Every include runs down or stays in its room.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
