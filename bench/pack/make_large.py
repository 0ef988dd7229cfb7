#!/usr/bin/env python3
"""Turns the demo trees into a large installation, reproducibly (seeded):
  make_large.py TREES TOTAL_MIB
Every file that differs between TREES/old and TREES/new is replaced: OLD by
pseudo-random bytes, NEW by OLD with 40 edits (inserted, deleted, replaced
and copied runs of 10 to 1,000 bytes). The OLD sizes run evenly from half to
one and a half times their mean and add up to TOTAL_MIB."""
import os
import random
import sys


def edited(rng, data):
    out = bytearray(data)
    for _ in range(40):
        at = rng.randrange(len(out))
        length = rng.randint(10, 1000)
        kind = rng.randrange(4)
        if kind == 0:
            out[at:at] = rng.randbytes(length)
        elif kind == 1:
            del out[at:at + length]
        elif kind == 2:
            out[at:at + length] = rng.randbytes(min(length, len(out) - at))
        else:
            source = rng.randrange(len(data) - length)
            out[at:at] = data[source:source + length]
    return bytes(out)


def main():
    trees, total_mib = sys.argv[1], float(sys.argv[2])
    old_root, new_root = os.path.join(trees, "old"), os.path.join(trees, "new")
    changed = []
    for folder, _, names in os.walk(old_root):
        for name in names:
            old_path = os.path.join(folder, name)
            new_path = os.path.join(new_root, os.path.relpath(old_path, old_root))
            if os.path.isfile(new_path) and open(old_path, "rb").read() != open(new_path, "rb").read():
                changed.append((old_path, new_path))
    changed.sort()
    count = len(changed)
    mean = total_mib * (1 << 20) / count
    rng = random.Random(4)
    for i, (old_path, new_path) in enumerate(changed):
        size = int(mean * (0.5 + i / max(1, count - 1)))
        old = rng.randbytes(size)
        with open(old_path, "wb") as f:
            f.write(old)
        with open(new_path, "wb") as f:
            f.write(edited(rng, old))
    print(f"{count} files, largest {int(mean * 1.5) >> 20} MiB")


main()
