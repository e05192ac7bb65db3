# The bare system copy the floor scripts measure: `size` bytes of the file
# src from `offset` to the file dst at its position, inside the kernel
# (copy_file_range), with no buffer of ours.
import os
import sys


def copy_range(src, dst, offset, size):
    while size:
        n = os.copy_file_range(src, dst, size, offset)
        if n <= 0:
            sys.exit("copy_file_range failed")
        offset += n
        size -= n
