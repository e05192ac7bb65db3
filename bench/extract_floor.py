#!/usr/bin/env python3
# The floor of extracting stored, unenciphered entries: every entry copied
# by the system (copy_file_range) from its place in the package into a new
# file of its own, with no library and nothing checked but the chunk chain.
# Entries must be one chunk each, as `mpk create` writes them.
#
#   extract_floor.py PACKAGE LISTING OUT_DIR
# LISTING is the output of `mpk list PACKAGE --long`. Prints the seconds of
# the copying alone (no interpreter start, no reading of the listing).
import os
import struct
import sys
import time

from system_copy import copy_range

CHUNK_HEADER = 12


def entries(listing):
    with open(listing, encoding="utf-8") as f:
        lines = f.read().splitlines()[1:]
    for line in lines:
        fields = line.split("\t")
        offset, packed, name = int(fields[2]), int(fields[4]), fields[8]
        yield offset, packed, name.split("\\")


def copy_entry(src, offset, size, path):
    _, _, next_chunk = struct.unpack("<III", os.pread(src, CHUNK_HEADER, offset))
    if next_chunk:
        sys.exit("an entry of several chunks: no floor figure")
    dst = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    copy_range(src, dst, offset + CHUNK_HEADER, size)
    os.close(dst)


def main():
    package, listing, out = sys.argv[1:4]
    work = [(o, n, os.path.join(out, *parts)) for o, n, parts in entries(listing)]
    start = time.perf_counter()
    src = os.open(package, os.O_RDONLY)
    made = set()
    for offset, size, path in work:
        folder = os.path.dirname(path)
        if folder not in made:
            os.makedirs(folder, exist_ok=True)
            made.add(folder)
        copy_entry(src, offset, size, path)
    os.close(src)
    print(f"{time.perf_counter() - start:.9f}")


if __name__ == "__main__":
    main()
