#!/usr/bin/env python3
"""Appends a version 2 resource bundle (every resource stored as it is) of a
package folder to a stub: the utility as packers wrote it before resources
were compressed.

    v2bundle.py STUB PACKAGE_DIR OUT
"""
import os
import struct
import sys
import zlib


def main():
    stub, folder, out = sys.argv[1:4]
    resources = sorted((int(name.split(".")[0]), os.path.join(folder, name)) for name in os.listdir(folder))
    data = b""
    table = b""
    for ident, path in resources:
        with open(path, "rb") as f:
            body = f.read()
        table += struct.pack("<IIIII", 256, ident, len(data), len(body), zlib.crc32(body))
        data += body
    size = len(data) + len(table) + 32
    trailer = b"MNDRBNDL" + struct.pack("<IIQII", 2, len(resources), size, 0, zlib.crc32(table))
    with open(stub, "rb") as f:
        image = f.read()
    with open(out, "wb") as f:
        f.write(image + data + table + trailer)
    os.chmod(out, 0o755)


if __name__ == "__main__":
    main()
