#!/usr/bin/env python3
"""Appends a version 3 resource bundle of a package folder to a stub with
every resource in LZMA2, as mendra-pack writes LZMA2 (raw stream, preset 9e,
lc 1, lp 0, pb 0, the dictionary from the size), whether or not LZMA2 saves
enough over zstd for the packer to choose it: what decoding everything in
LZMA2 would cost.

    lzma2bundle.py STUB PACKAGE_DIR OUT
"""
import lzma
import os
import struct
import sys
import zlib


def dictionary(size):
    """The reader's dictionary for a resource: a power of two from 4 KiB, at least the size, at most 16 MiB."""
    d = 4096
    while d < size and d < 1 << 24:
        d *= 2
    return d


def main():
    stub, folder, out = sys.argv[1:4]
    resources = sorted((int(name.split(".")[0]), os.path.join(folder, name)) for name in os.listdir(folder))
    data = b""
    table = b""
    for ident, path in resources:
        with open(path, "rb") as f:
            body = f.read()
        stored = lzma.compress(body, format=lzma.FORMAT_RAW, filters=[
            {"id": lzma.FILTER_LZMA2, "preset": 9 | lzma.PRESET_EXTREME, "dict_size": dictionary(len(body)),
             "lc": 1, "lp": 0, "pb": 0}])
        table += struct.pack("<IIIIIIII", 256, ident, len(data), len(stored), zlib.crc32(stored), 2, len(body),
                             zlib.crc32(body))
        data += stored
    size = len(data) + len(table) + 32
    trailer = b"MNDRBNDL" + struct.pack("<IIQII", 3, len(resources), size, 0, zlib.crc32(table))
    with open(stub, "rb") as f:
        image = f.read()
    with open(out, "wb") as f:
        f.write(image + data + table + trailer)
    os.chmod(out, 0o755)


if __name__ == "__main__":
    main()
