"""A PNG writer for RGBA pictures, with nothing but the standard library."""

from __future__ import annotations

import struct
import zlib


def _chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def write_png(path, rgba, width: int | None = None, height: int | None = None, level: int = 6) -> None:
    """Writes 8-bit RGBA rows as a PNG file. rgba: an array of shape (height, width, 4) (what
    Frame.rgba() returns), or packed bytes with width and height given."""
    if hasattr(rgba, "shape"):
        if len(rgba.shape) != 3 or rgba.shape[2] != 4 or str(rgba.dtype) != "uint8":
            raise ValueError("an RGBA picture is a (height, width, 4) uint8 array")
        height, width = int(rgba.shape[0]), int(rgba.shape[1])
        data = rgba.tobytes()
    else:
        data = bytes(rgba)
        if width is None or height is None:
            raise TypeError("give width and height with packed bytes")
    if width <= 0 or height <= 0 or len(data) != width * height * 4:
        raise ValueError(f"{len(data)} bytes are not a {width}x{height} RGBA picture")
    row = width * 4
    raw = b"".join(b"\x00" + data[y * row:(y + 1) * row] for y in range(height))
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)))
        out.write(_chunk(b"IDAT", zlib.compress(raw, level)))
        out.write(_chunk(b"IEND", b""))
