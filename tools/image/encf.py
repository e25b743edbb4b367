#!/usr/bin/python3
"""Writes an ENCF encrypted image.

Layout (little-endian): "ENCF", major 1, minor 1, plain size, block size, 16-byte IV,
HMAC-SHA256(key, first 32 bytes); then the AES-256-CBC ciphertext of the PKCS#7-padded image cut
into pieces of block-size bytes, each followed by HMAC-SHA256(key, piece + piece number as u32),
pieces numbered from 1. The same 32-byte key serves AES and every HMAC.
"""
import hashlib
import hmac
import os
import struct
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import cli  # noqa: E402


def encf(plain: bytes, key: bytes, block: int, iv: bytes) -> bytes:
    header = b"ENCF" + struct.pack("<HHII", 1, 1, len(plain), block) + iv
    out = [header, hmac.new(key, header, hashlib.sha256).digest()]
    padder = padding.PKCS7(128).padder()
    padded = padder.update(plain) + padder.finalize()
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    ct = enc.update(padded) + enc.finalize()
    for number, off in enumerate(range(0, len(ct), block), start=1):
        piece = ct[off:off + block]
        out.append(piece)
        out.append(hmac.new(key, piece + struct.pack("<I", number), hashlib.sha256).digest())
    return b"".join(out)


def main() -> int:
    ap = cli.Parser(description=__doc__.splitlines()[0])
    ap.add_argument("input")
    ap.add_argument("output")
    ap.add_argument("--key", required=True, type=cli.hex_bytes(32), help="32-byte key as 64 hex digits")
    ap.add_argument("--block", type=cli.positive, default=4096)
    ap.add_argument("--iv", type=cli.hex_bytes(16), help="16-byte IV as hex (random when absent)")
    a = ap.parse_args()
    iv = a.iv or os.urandom(16)
    with open(a.input, "rb") as f:
        plain = f.read()
    with open(a.output, "wb") as f:
        f.write(encf(plain, a.key, a.block, iv))
    return 0


if __name__ == "__main__":
    cli.run(main)
