#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the fuzz targets into fuzz/seeds/.

Each target's input layout is described at the top of its source file.
Run again after changing a layout; the demo package's patches are added to
seeds/read_head and seeds/patch by copying them in (see fuzz/README).
"""
import lzma
import os
import struct
import subprocess
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def crc(data):
    return zlib.crc32(data) & 0xFFFFFFFF


def zpf(old_crc, new_crc, block_size, new_size, control, data, block_count,
        author=b"", old_name=b"", new_name=b"", comment=b"", magic=b"ZPF\0",
        version=b"1.50\0\0", password_crc=0, comment_length=None):
    strings = author + old_name + new_name + comment
    data_offset = 128 + len(strings) + len(control)
    h = bytearray(128)
    h[0:4] = magic
    h[4:10] = version
    h[0x0A] = len(author)
    struct.pack_into("<I", h, 0x0B, old_crc)
    h[0x13] = len(old_name)
    struct.pack_into("<III", h, 0x14, 0x60000000, 0x60000000, 0x60000000)
    struct.pack_into("<I", h, 0x20, new_crc)
    h[0x28] = len(new_name)
    struct.pack_into("<H", h, 0x29, block_size)
    struct.pack_into("<IIII", h, 0x2B, new_size, len(control), block_count, data_offset)
    struct.pack_into("<H", h, 0x3B, len(comment) if comment_length is None else comment_length)
    struct.pack_into("<I", h, 0x3D, password_crc)
    h[0x46:0x46 + 12] = b"seed builder"
    return bytes(h) + strings + control + data


def worked_example():
    """blockSize 4, newSize 6, three blocks: a jump to 16, a substitution, an empty block."""
    old = bytes(range(32))
    new = old[16:21] + b"D"
    patch = zpf(crc(old), crc(new), 4, 6, bytes([0x41, 0, 0, 0x18]), b"D", 3,
                author=b"seed", old_name=b"OLD.DLL", new_name=b"OLD.DLL")
    return old, patch


def literal_patch(old, new):
    """Every block a literal (code 3: bits 1, 1)."""
    blocks = (len(new) + 3) // 4 + 1
    bits = [1, 1] * blocks
    control = bytearray((len(bits) + 7) // 8)
    for n, bit in enumerate(bits):
        control[n // 8] |= bit << (n % 8)
    return zpf(crc(old), crc(new), 4, len(new), bytes(control), new, blocks)


def write(target, name, content):
    folder = os.path.join(HERE, "seeds", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(content)


def patch_input(switches, old, patch):
    return bytes([switches]) + struct.pack("<H", len(old)) + old + patch


def zstd(body):
    """A bare zstd frame, as the packer stores a resource (the zstd tool does the work)."""
    # Its size given, zstd fits the window to it, as the reader requires.
    return subprocess.run(["zstd", "-q", "-19", "--no-check", "--no-content-size", "--stream-size=%d" % len(body),
                           "-c"], input=body,
                          stdout=subprocess.PIPE, check=True).stdout


def lzma2(body):
    """A raw LZMA2 stream as the packer stores a resource (its dictionary from the size)."""
    dictionary = 4096
    while dictionary < len(body) and dictionary < 1 << 24:
        dictionary *= 2
    return lzma.compress(body, format=lzma.FORMAT_RAW, filters=[
        {"id": lzma.FILTER_LZMA2, "preset": 9 | lzma.PRESET_EXTREME, "dict_size": dictionary, "lc": 1, "lp": 0,
         "pb": 0}])


def stream_lzma2(body):
    """A stream of a patch stored as streams: its dictionary never over 4 MiB."""
    dictionary = 4096
    while dictionary < len(body) and dictionary < 1 << 22:
        dictionary *= 2
    return lzma.compress(body, format=lzma.FORMAT_RAW, filters=[
        {"id": lzma.FILTER_LZMA2, "preset": 9 | lzma.PRESET_EXTREME, "dict_size": dictionary, "lc": 1, "lp": 0,
         "pb": 0}])


def literal_streams(patch, blocks, literals):
    """literal_patch's patch as streams (method 3): the head stored as it is, the codes in LZMA2, the
    bitmap's spare bits (flags) as they are and the literals in zstd."""
    head = patch[:128]
    codes = bytearray((blocks + 3) // 4)
    for block in range(blocks):
        codes[block // 4] |= 3 << (2 * (block % 4))
    control_bits = 8 * ((2 * blocks + 7) // 8)
    flags = bytes((control_bits - 2 * blocks + 7) // 8)
    streams = [head, bytes(codes), b"", flags, b"", literals]
    methods = [0, 2, 0, 0, 0, 1]
    encoders = {0: lambda body: body, 1: zstd, 2: stream_lzma2}
    forms = [encoders[m](body) if body else b"" for body, m in zip(streams, methods)]
    return (struct.pack("<6I", *map(len, streams)) + struct.pack("<6I", *map(len, forms)) + bytes(methods) +
            bytes(2) + b"".join(forms))


def bundle(resources, stub=b"#!stub\n"):
    """Version 3; a resource (type, id, bytes, method) is stored by method 1 (zstd) or 2 (LZMA2) when asked;
    one of method 3 (streams) is given as (type, id, bytes, 3, stored form)."""
    encoders = {1: zstd, 2: lzma2}
    methods = [r[3] if len(r) > 3 else 0 for r in resources]
    stored = [r[4] if m == 3 else encoders[m](r[2]) if m else r[2] for r, m in zip(resources, methods)]
    data = b"".join(stored)
    table = b""
    offset = 0
    for (kind, ident, body, *rest), form, method in zip(resources, stored, methods):
        table += struct.pack("<IIIIIIII", kind, ident, offset, len(form), crc(form), method, len(body), crc(body))
        offset += len(form)
    size = len(data) + len(table) + 32
    trailer = b"MNDRBNDL" + struct.pack("<IIQII", 3, len(resources), size, 0, crc(table))
    return stub + data + table + trailer


def main():
    old, example = worked_example()
    write("read_head", "worked_example.zpf", example)
    write("read_head", "lower_case_magic.zpf", zpf(0, 0, 4, 0, b"", b"", 1, magic=b"zpf\0"))
    write("read_head", "version_1_40.zpf", zpf(0, 0, 4, 0, b"", b"", 1, version=b"1.40\0\0"))
    write("read_head", "short_header.zpf", example[:60])
    write("read_head", "comment_too_long.zpf", zpf(0, 0, 4, 0, b"", b"", 1, comment=b"c" * 40,
                                                   comment_length=0xFFFF))
    write("read_head", "strings_cut_short.zpf", example[:140])
    write("read_head", "empty.zpf", b"")

    write("patch", "worked_example", patch_input(0, old, example))
    write("patch", "worked_example_repeat", patch_input(8, old, example))
    lit_old, lit_new = b"abcdefgh" * 8, b"ABCDEFGHIJ" * 5
    write("patch", "literals", patch_input(0, lit_old, literal_patch(lit_old, lit_new)))
    write("patch", "same_file_other_form", patch_input(2 | 16, old, example))
    write("patch", "password_set", patch_input(2, old, zpf(crc(old), 0, 4, 6, b"\x41\0\0\x18", b"D", 3,
                                                         password_crc=0x12345678)))
    write("patch", "block_size_over_limit", patch_input(3, old, zpf(crc(old), 0, 4000, 6, b"\xff" * 8,
                                                                  b"D", 3)))
    write("patch", "short_control", patch_input(3, old, zpf(crc(old), 0, 4, 64, b"\x03", b"", 17)))

    base = bytes((i * 7) & 0xFF for i in range(300))
    changed = base[:100] + b"inserted text" + base[100:250] + bytes(20)
    write("round_trip", "insert_and_tail", bytes([4, 3]) + struct.pack("<H", len(base)) + base + changed)
    write("round_trip", "auto_block_size", bytes([0, 0x81]) + struct.pack("<H", 40) + base[:40] + base[10:60])
    write("round_trip", "empty_new", bytes([1, 0]) + struct.pack("<H", 10) + base[:10])

    for name, text in [("drive_case", "C:\\sub\\FILE.txt"), ("forward", "c:/abc"), ("root", "D:\\"),
                       ("unmapped", "Q:\\x"), ("relative", "sub\\.\\..\\Sub"), ("twin", "C:\\twin\\x"),
                       ("long", "C:\\" + "d\\" * 140)]:
        write("path_map", name, bytes([130]) + text.encode())

    good = bundle([(256, 1000, b"ZPF\0" + bytes(20)), (256, 10000, b"/* rexx */\r\n")])
    write("bundle", "two_resources", bytes([4]) + good)
    write("bundle", "truncated", bytes([0]) + good[:-5])
    write("bundle", "empty_resource", bytes([0]) + bundle([(256, 1001, b"")]))
    write("bundle", "no_bundle", bytes([0]) + b"just an executable")
    text = b"".join(b"say 'line %d'\r\n" % (i % 37) for i in range(400))
    write("bundle", "compressed", bytes([1 | 2 | 16]) + bundle([(256, 1000, text, 1), (256, 10000, b"/* rexx */\r\n")]))
    write("bundle", "compressed_lzma2", bytes([1 | 2 | 16]) + bundle([(256, 1000, text, 2), (256, 1001, b"ZPF\0" * 30, 2)]))
    write("bundle", "compressed_damaged", bytes([32]) + bytes([0, 40, 1, 0, 90, 0x80, 1, 7, 4]))
    write("bundle", "lzma2_damaged", bytes([32 | 64]) + bytes([0, 40, 1, 0, 90, 0x80, 1, 7, 4]))
    new_text = text[:3000]
    lit = literal_patch(b"", new_text)
    lit_blocks = (len(new_text) + 3) // 4 + 1
    write("bundle", "streams", bytes([1 | 2 | 16]) + bundle([(256, 1000, lit, 3, literal_streams(lit, lit_blocks,
                                                                                               new_text))]))
    # kStreams: a method byte (codes LZMA2, jumps zstd, the rest stored), then a patch: block size 8,
    # 7 blocks, a 4-byte bitmap (copy, substitute, jump, literal), the data.
    bitmap = bytes([0b00000100, 0x80, 0x00, 0x00])
    write("bundle", "streams_round_trip", bytes([128, 0x14, 8, 7, 0, 4, 0]) + bitmap + bytes(range(40)))
    write("bundle", "streams_damaged", bytes([128 | 32]) + bytes([0, 40, 1, 0, 90, 0x80, 1, 7, 4]))


if __name__ == "__main__":
    main()
