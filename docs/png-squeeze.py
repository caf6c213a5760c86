#!/usr/bin/env python3
"""Rewrites PNG files with their image data deflated at the highest level.

The Windows build writes its pictures with stored (uncompressed) deflate blocks, as the DLL has no
compressor of its own; the pictures kept in the repository are squeezed with this afterwards.
Usage: png-squeeze.py FILE.png ...
"""
import struct
import sys
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"


def chunks(data):
    pos = len(SIGNATURE)
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        yield kind, data[pos + 8:pos + 8 + length]
        pos += 12 + length


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def squeeze(path):
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(SIGNATURE):
        sys.exit(f"{path}: not a PNG file")
    out, idat = [SIGNATURE], b""
    for kind, body in chunks(data):
        if kind == b"IDAT":
            idat += body
            continue
        if kind == b"IEND":
            out.append(chunk(b"IDAT", zlib.compress(zlib.decompress(idat), 9)))
        out.append(chunk(kind, body))
    with open(path, "wb") as f:
        f.write(b"".join(out))


for name in sys.argv[1:]:
    squeeze(name)
