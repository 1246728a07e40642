#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/seed-*.

Seeds are small valid BMP files and files broken in one header field each. The inputs of
seed_images_fuzzer are pairs: a 4-byte little-endian length, the low-resolution file, then the
high-resolution file. Files found by fuzzing are kept beside the seeds under other names.
"""
import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent


def stride(width):
    return (3 * width + 3) // 4 * 4


def pattern(width, height, salt):
    """Packed R, G, B pixels with a gentle gradient, rows in file order."""
    out = bytearray()
    for r in range(height):
        for c in range(width):
            out += bytes(((r * 37 + c * 11 + salt) % 256,
                          (r * 13 + c * 29 + 2 * salt) % 256,
                          (r * 7 + c * 3 + 3 * salt) % 256))
    return bytes(out)


def gray_pattern(width, height):
    out = bytearray()
    for r in range(height):
        for c in range(width):
            v = 40 + (r * 7 + c * 3) % 180
            out += bytes((v, v, v))
    return bytes(out)


def bmp(width, height, pixels=None, bits=24, offset=54, magic=b"BM", info_size=40,
        trailing=b"", rows=None, offset_field=None):
    """A BMP file whose pixel block starts at `offset`. `rows` overrides how many rows follow
    the headers and `offset_field` the pixel block offset that the header states."""
    rows = height if rows is None else rows
    w = max(width, 0)
    pixels = pixels if pixels is not None else pattern(w, max(rows, 0), 0)
    block = bytearray()
    for r in range(max(rows, 0)):
        row = bytearray()
        for c in range(w):
            i = 3 * (r * w + c)
            red, green, blue = pixels[i:i + 3] if i + 3 <= len(pixels) else (0, 0, 0)
            row += bytes((blue, green, red))
        row += bytes(stride(w) - len(row))
        block += row
    stated = offset if offset_field is None else offset_field
    head = struct.pack("<2sIHHI", magic, offset + len(block), 0, 0, stated)
    head += struct.pack("<IiiHHIIiiII", info_size, width, height, 1, bits, 0, 0, 2834, 2834, 0, 0)
    head += bytes(max(offset - len(head), 0))
    return bytes(head) + bytes(block) + trailing


def core_bmp(width, height):
    """A 24-bit file of the oldest BMP version: a 12-byte information header with a 16-bit
    width and height, the pixels from byte 26."""
    block = bmp(width, height)[54:]
    head = struct.pack("<2sIHHI", b"BM", 26 + len(block), 0, 0, 26)
    head += struct.pack("<IHHHH", 12, width, height, 1, 24)
    return head + block


def pair(low, high):
    return struct.pack("<I", len(low)) + low + high


def load_bmp_seeds():
    valid = bmp(5, 3)
    return {
        "valid-1x1": bmp(1, 1),
        "valid-2x2": bmp(2, 2),
        "valid-4x4": bmp(4, 4),
        "valid-5x3": valid,
        "valid-6x2": bmp(6, 2),
        "colour-table": bmp(5, 3, offset=54 + 64),
        "large-info-header": bmp(3, 3, offset=14 + 124, info_size=124),
        "core-header": core_bmp(3, 2),
        "trailing-bytes": bmp(2, 3, trailing=b"\x01\x02\x03\x04\x05"),
        "offset-inside-headers": bmp(2, 2, offset_field=0),
        "block-one-byte-short": valid[:-1],
        "header-cut": valid[:30],
        "bits-32": bmp(2, 2, bits=32),
        "bits-8": bmp(2, 2, bits=8),
        "top-down": bmp(3, -2, rows=2),
        "zero-width": bmp(0, 3, rows=0),
        "huge-size": bmp(0x40000000, 4, rows=0),
        "offset-beyond-end": bmp(2, 2, offset_field=4096),
        "wrong-magic": bmp(2, 2, magic=b"MB"),
    }


def seed_images_seeds():
    def low(w, h, salt=5):
        return bmp(w, h, pattern(w, h, salt))

    def high(w, h):
        return bmp(w, h, gray_pattern(w, h))

    return {
        "zoom-2": pair(low(3, 2), high(6, 4)),
        "zoom-3": pair(low(2, 2), high(6, 6)),
        "zoom-4": pair(low(4, 3), high(16, 12)),
        "zoom-8-padded": pair(low(5, 3), high(40, 24)),
        "zoom-64": pair(low(1, 1), high(64, 64)),
        "zoom-not-whole": pair(low(2, 2), high(3, 3)),
        "ratios-differ": pair(low(2, 2), high(4, 6)),
        "not-smaller": pair(low(4, 4), high(4, 4)),
        "high-truncated": pair(low(2, 2), high(4, 4)[:-3]),
        "low-bits-32": pair(bmp(2, 2, bits=32), high(4, 4)),
        "length-past-end": struct.pack("<I", 1000) + low(2, 2),
    }


def write(target, seeds):
    folder = HERE / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in seeds.items():
        (folder / f"seed-{name}").write_bytes(data)


def main():
    write("load_bmp_fuzzer", load_bmp_seeds())
    write("seed_images_fuzzer", seed_images_seeds())


if __name__ == "__main__":
    main()
