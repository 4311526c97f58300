#!/usr/bin/python3 -S
"""Writes the chunk manifest of an OVA as the service publishes it: one grain chunk
per grain marker of each stream-optimized disk in the archive, plain chunks of at
most 1 MiB for everything else (tar headers, the descriptor, metadata, tables).

usage: make_chunks.py IMAGE.ova OUT.json"""

import hashlib
import json
import struct
import sys
import tarfile

PLAIN_MAX = 1 << 20


def grain_spans(f, start, size):
    """(offset, length, lba, grain_len) of every grain of the disk at `start`."""
    f.seek(start)
    head = f.read(512)
    if head[:4] != b"KDMV":
        return
    overhead = struct.unpack_from("<Q", head, 4 + 4 + 4 + 8 + 8 + 8 + 8 + 4 + 8 + 8)[0]
    pos = start + overhead * 512
    end = start + size
    while pos + 16 <= end:
        f.seek(pos)
        lba, length = struct.unpack("<QI", f.read(12))
        if length > 0:
            span = (length + 12 + 511) & ~511
            yield pos, span, lba, length
            pos += span
            continue
        kind = struct.unpack("<I", f.read(4))[0]
        if kind == 0:  # end of stream
            return
        pos += 512 + lba * 512  # a metadata marker: its sector and `lba` sectors of tables


def plain(f, out, start, end):
    while start < end:
        n = min(PLAIN_MAX, end - start)
        f.seek(start)
        out.append([n, hashlib.sha256(f.read(n)).hexdigest()])
        start += n


def main():
    image, dest = sys.argv[1], sys.argv[2]
    with open(image, "rb") as f, tarfile.open(image, "r:") as tar:
        total = f.seek(0, 2)
        grains = []
        for m in tar.getmembers():
            if m.isfile() and m.name.lower().endswith(".vmdk"):
                grains.extend(grain_spans(f, m.offset_data, m.size))
        chunks, pos = [], 0
        for off, length, lba, glen in sorted(grains):
            plain(f, chunks, pos, off)
            f.seek(off + 12)
            chunks.append([length, hashlib.sha256(f.read(glen)).hexdigest(), lba, glen])
            pos = off + length
        plain(f, chunks, pos, total)
        f.seek(0)
        whole = hashlib.sha256()
        for block in iter(lambda: f.read(1 << 20), b""):
            whole.update(block)
    with open(dest, "w") as out:
        json.dump({"v": 1, "algo": "sha256", "size": total, "sha256": whole.hexdigest(), "chunks": chunks}, out,
                  separators=(",", ":"))


if __name__ == "__main__":
    main()
