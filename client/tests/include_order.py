#!/usr/bin/env python3
"""Includes of the client's sources point down.

Each top folder of client/src is one room; ROOMS lists them from the top down, and a
room may include its own files and those of the rooms below it, never those above.
Rooms on one line are side by side and include neither other. A folder that is not
listed fails too, so a new area has to take its place here first.

Usage: include_order.py [SOURCE_DIR]   (default: client/src beside this file)
"""

import pathlib
import re
import sys

ROOMS = [
    ["shell"],
    ["clipbridge"],
    ["vm"],
    ["desktop"],
    ["chat"],
    ["updates"],
    ["hostproxy"],
    ["network", "hostlink"],
    ["service"],
    ["app"],
    ["platform"],
    ["util"],
]

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def main() -> int:
    default = pathlib.Path(__file__).resolve().parents[1] / "src"
    src = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else default
    level = {room: depth for depth, rooms in enumerate(ROOMS) for room in rooms}
    faults = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".hpp", ".cpp") or not path.is_file():
            continue
        rel = path.relative_to(src)
        if len(rel.parts) < 2:
            faults.append(f"{rel}: lies loose at the top; every file belongs to a room")
            continue
        room = rel.parts[0]
        if room not in level:
            faults.append(f"{rel}: the room {room}/ has no place in the order")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1)
            if not (src / target).is_file():
                continue  # a library's header or one beside the file
            other = target.split("/", 1)[0]
            if other == room or other not in level:
                continue
            if level[other] <= level[room]:
                how = "beside" if level[other] == level[room] else "above"
                faults.append(f'{rel}:{number}: #include "{target}" reaches {other}/, {how} {room}/')
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) against the order of rooms (top down): "
              + "; ".join(" and ".join(r) for r in ROOMS))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
