#!/usr/bin/env python3
"""Appends a resource bundle of a package folder to a stub, in a form the
packer does not write itself, for the benchmark to compare against:

    bundle.py v2 STUB PACKAGE_DIR OUT
        version 2, every resource stored as it is: the utility as packers
        wrote it before resources were compressed;
    bundle.py lzma2 STUB PACKAGE_DIR OUT
        version 4, every resource in LZMA2 as mendra-pack writes LZMA2 (raw
        stream, preset 9e, lc 1, lp 0, pb 0, the dictionary from the size),
        whether or not LZMA2 saves enough over zstd for the packer to choose
        it: what decoding everything in LZMA2 would cost.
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


def v2_entry(ident, offset, body):
    return body, struct.pack("<IIIII", 256, ident, offset, len(body), zlib.crc32(body))


def new_size(body):
    """A ZPF patch's newSize, as the table carries it; 0 for other bytes."""
    return struct.unpack_from("<I", body, 0x2B)[0] if len(body) >= 128 and body[:4] == b"ZPF\0" else 0


def lzma2_entry(ident, offset, body):
    stored = lzma.compress(body, format=lzma.FORMAT_RAW, filters=[
        {"id": lzma.FILTER_LZMA2, "preset": 9 | lzma.PRESET_EXTREME, "dict_size": dictionary(len(body)),
         "lc": 1, "lp": 0, "pb": 0}])
    return stored, struct.pack("<IIIIIIIII", 256, ident, offset, len(stored), zlib.crc32(stored), 2, len(body),
                               zlib.crc32(body), new_size(body))


FORMS = {"v2": (2, v2_entry), "lzma2": (4, lzma2_entry)}


def main():
    if len(sys.argv) != 5 or sys.argv[1] not in FORMS:
        sys.exit(__doc__)
    version, entry = FORMS[sys.argv[1]]
    stub, folder, out = sys.argv[2:5]
    resources = sorted((int(name.split(".")[0]), os.path.join(folder, name)) for name in os.listdir(folder))
    data = b""
    table = b""
    for ident, path in resources:
        with open(path, "rb") as f:
            stored, row = entry(ident, len(data), f.read())
        table += row
        data += stored
    size = len(data) + len(table) + 32
    trailer = b"MNDRBNDL" + struct.pack("<IIQII", version, len(resources), size, 0, zlib.crc32(table))
    with open(stub, "rb") as f:
        image = f.read()
    with open(out, "wb") as f:
        f.write(image + data + table + trailer)
    os.chmod(out, 0o755)


if __name__ == "__main__":
    main()
