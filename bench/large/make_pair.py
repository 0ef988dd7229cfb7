#!/usr/bin/env python3
"""Writes one large benchmark pair OLD, NEW of pseudo-random bytes with one
kind of edit, reproducibly (seeded):
  make_pair.py KIND SIZE_MIB OLD NEW
KIND: insert-near (10,000 bytes at 10 MiB, where a jump reaches),
insert-far (10,000 bytes at 30 MiB), insert-odd (10,007 bytes at 30 MiB:
only blocks of 1, 7, 1429 divide it), two-inserts (1,000 bytes at 20 MiB and
3,000 at 30 MiB), scattered (a changed byte every 64 KiB), delete-far (1,000
bytes at 30 MiB), move-far (64 KiB from 20 MiB to 30 MiB). Offsets past the
end of OLD are scaled to it."""
import random
import sys

MIB = 1 << 20


def main():
    kind, size_mib, old_path, new_path = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4]
    rng = random.Random(22)
    size = int(size_mib * MIB)
    old = rng.randbytes(size)

    def at(mib):  # an offset of the 40 MiB layout, scaled to this size
        return int(mib * MIB * min(1.0, size / (40 * MIB)))

    new = bytearray(old)
    if kind == "insert-near":
        new[at(10):at(10)] = rng.randbytes(10000)
    elif kind == "insert-far":
        new[at(30):at(30)] = rng.randbytes(10000)
    elif kind == "insert-odd":
        new[at(30):at(30)] = rng.randbytes(10007)
    elif kind == "two-inserts":
        new[at(30):at(30)] = rng.randbytes(3000)
        new[at(20):at(20)] = rng.randbytes(1000)
    elif kind == "scattered":
        for offset in range(12345, size, 64 * 1024):
            new[offset] ^= 0x5A
    elif kind == "delete-far":
        del new[at(30):at(30) + 1000]
    elif kind == "move-far":
        piece = bytes(new[at(20):at(20) + 65536])
        del new[at(20):at(20) + 65536]
        new[at(30):at(30)] = piece
    else:
        sys.exit("unknown kind " + kind)
    with open(old_path, "wb") as f:
        f.write(old)
    with open(new_path, "wb") as f:
        f.write(new)


main()
