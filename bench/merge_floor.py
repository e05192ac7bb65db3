#!/usr/bin/env python3
# The floor of merging a patch package into a package: the patch's data area
# (every chunk, headers included) copied by the system (copy_file_range) to
# the package's append point, where a merge puts it, and forced to the
# device with one fsync. No tables, no backup, no update protocol: what any
# merge of the format must at least do.
#
#   merge_floor.py PATCH PACKAGE
# Prints the seconds of the copy and the sync (no interpreter start).
import os
import struct
import sys
import time

from system_copy import copy_range

DATA_END = 32  # offset of dataEnd in the 40-byte header
HEADER = 40


def data_end(fd):
    return struct.unpack("<I", os.pread(fd, 4, DATA_END))[0]


def main():
    patch, package = sys.argv[1:3]
    src = os.open(patch, os.O_RDONLY)
    dst = os.open(package, os.O_RDWR)
    start = time.perf_counter()
    os.lseek(dst, data_end(dst), os.SEEK_SET)
    copy_range(src, dst, HEADER, data_end(src) - HEADER)
    os.fsync(dst)
    elapsed = time.perf_counter() - start
    os.close(src)
    os.close(dst)
    print(f"{elapsed:.9f}")


if __name__ == "__main__":
    main()
