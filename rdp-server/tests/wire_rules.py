"""The plug-in's two layering rules, checked over its sources (not its tests):

- bytes are read through the bounded cursor of wire.h: no fixed-position read
  (crdpGetU8/U16/U32/U16BE) at a literal offset into a buffer outside the wire layer;
- server.h belongs to the server and its API: only server.cpp and crdpapi.cpp include
  it, everything else reaches the server through the interfaces of desktop.h.

Usage: wire_rules.py RDP_SERVER_DIR. Prints each breach and exits 1 when there is one."""
import pathlib
import re
import sys

LITERAL_OFFSET = re.compile(r"crdpGet(?:U8|U16|U32|U16BE)\(\s*(?:[\w.>-]+\s*\+\s*\d|&\s*[\w.>-]+\s*\[\s*\d+\s*\])")
SERVER_HEADER = re.compile(r'^\s*#\s*include\s+"(?:[^"]*/)?server\.h"')
WIRE_LAYER = {"wire.h", "wire.cpp"}
SERVER_FILES = {"server.cpp", "crdpapi.cpp"}


def sources(root):
    return sorted(p for p in root.rglob("*") if p.suffix in (".cpp", ".h") and "tests" not in p.relative_to(root).parts)


def breaches(root):
    for path in sources(root):
        name = path.relative_to(root)
        for number, line in enumerate(path.read_text().splitlines(), 1):
            if path.name not in WIRE_LAYER and LITERAL_OFFSET.search(line):
                yield f"{name}:{number}: read at a literal offset; use CRDPReader: {line.strip()}"
            if path.name not in SERVER_FILES and SERVER_HEADER.match(line):
                yield f"{name}:{number}: includes server.h; reach the server through desktop.h"


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    found = list(breaches(pathlib.Path(sys.argv[1])))
    for line in found:
        print(line)
    print(f"{len(found)} breaches of the wire layer's rules")
    sys.exit(1 if found else 0)


if __name__ == "__main__":
    main()
