#!/usr/bin/python3
"""Writes a ".vecc" error-correction companion for a stored file.

Layout: "H15E", SHA-256 of the file, the file's name NUL-terminated, then one 16-bit little-endian
code word per 4094-byte block (the last block padded with zeros). The 32752 data bits of a block
(bit b of byte i is data bit 8i+b) sit in order on the positions 1..32767 that are not powers of
two; bits 0-14 of a code word are the XOR of the positions of the 1 bits, bit 15 is the parity of
those 15 bits and of all data bits.
"""
import hashlib
import os
import struct
import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import cli  # noqa: E402

BLOCK = 4094


def positions():
    pos, p = [], 1
    while len(pos) < BLOCK * 8:
        if p & (p - 1):
            pos.append(p)
        p += 1
    return pos


def byte_tables():
    pos = positions()
    tables = []
    for i in range(BLOCK):
        bits = pos[8 * i:8 * i + 8]
        t = [0] * 256
        for v in range(1, 256):
            low = v & -v
            t[v] = t[v ^ low] ^ bits[low.bit_length() - 1]
        tables.append(t)
    return tables


def code_word(block: bytes, tables) -> int:
    block = block.ljust(BLOCK, b"\0")
    s = 0
    for i, v in enumerate(block):
        s ^= tables[i][v]
    ones = int.from_bytes(block, "little").bit_count()
    parity = (bin(s).count("1") + ones) & 1
    return s | (parity << 15)


def vecc(data: bytes, name: str) -> bytes:
    tables = byte_tables()
    words = [code_word(data[o:o + BLOCK], tables) for o in range(0, len(data), BLOCK)]
    return (b"H15E" + hashlib.sha256(data).digest() + name.encode() + b"\0" +
            b"".join(struct.pack("<H", w) for w in words))


def main() -> int:
    ap = cli.Parser(description=__doc__.splitlines()[0])
    ap.add_argument("input")
    ap.add_argument("output")
    ap.add_argument("--name", help="name recorded in the companion (default: the input's base name)")
    a = ap.parse_args()
    with open(a.input, "rb") as f:
        data = f.read()
    name = a.name or a.input.rsplit("/", 1)[-1]
    with open(a.output, "wb") as f:
        f.write(vecc(data, name))
    return 0


if __name__ == "__main__":
    cli.run(main)
